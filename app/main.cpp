// STUB: placeholder so the tree links; replaced by the real implementation.
int main() { return 0; }
