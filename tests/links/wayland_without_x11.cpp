// Linked from every object of the GTK and Wayland backend libraries and nothing of X11 (see
// CMakeLists.txt): a call into X11 from either is an undefined symbol here, at build time.
int main() { return 0; }
