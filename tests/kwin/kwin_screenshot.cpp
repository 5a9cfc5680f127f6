// What grim is on sway, for KWin: writes the pixels of one KWin output (or of the whole
// workspace) as a binary PPM, read through KWin's own screenshot service. KWin answers only to
// a program whose desktop file lists org.kde.KWin.ScreenShot2 in
// X-KDE-DBUS-Restricted-Interfaces and names this binary in Exec; the tests write one.
//   gd_kwin_screenshot OUTPUT|--workspace FILE.ppm
// Written independently of the program's own KWin capture, so that a fault there cannot hide
// itself in the tests' reading of the screen. Exit status 0 on success; 1 with the reason.

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int fail(const std::string& why)
{
    std::fprintf(stderr, "gd_kwin_screenshot: %s\n", why.c_str());
    return 1;
}

bool lookupUint(GVariant* results, const char* key, guint32& out)
{
    return g_variant_lookup(results, key, "u", &out);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) return fail("usage: gd_kwin_screenshot OUTPUT|--workspace FILE.ppm");
    const std::string output = argv[1];
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return fail(std::string("no session bus: ") + error->message);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    GUnixFDList* list = g_unix_fd_list_new();
    const int handle = g_unix_fd_list_append(list, fds[1], &error);
    close(fds[1]);
    if (handle < 0) return fail(std::string("fd list: ") + error->message);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "include-cursor", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "native-resolution", g_variant_new_boolean(TRUE));
    const bool workspace = output == "--workspace";
    GVariant* parameters = workspace ? g_variant_new("(a{sv}h)", &options, handle)
                                     : g_variant_new("(sa{sv}h)", output.c_str(), &options, handle);
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2",
        workspace ? "CaptureWorkspace" : "CaptureScreen", parameters, G_VARIANT_TYPE("(a{sv})"),
        G_DBUS_CALL_FLAGS_NONE, 20000, list, nullptr, nullptr, &error);
    g_object_unref(list);
    if (!reply) return fail(std::string("KWin refused: ") + error->message);

    GVariant* results = g_variant_get_child_value(reply, 0);
    guint32 width = 0, height = 0, stride = 0, format = 0;
    if (!lookupUint(results, "width", width) || !lookupUint(results, "height", height) ||
        !lookupUint(results, "stride", stride) || !lookupUint(results, "format", format))
        return fail("KWin's answer lacks the image's size or format");
    // QImage formats 4 (RGB32), 5 (ARGB32) and 6 (ARGB32 premultiplied): 0xAARRGGBB words,
    // little-endian here, so B G R A in memory.
    if (format != 4 && format != 5 && format != 6) return fail("KWin sent a format this reader does not know: " + std::to_string(format));
    if (stride < width * 4) return fail("KWin's stride is shorter than a row");

    // KWin writes after it has answered; the end of the pipe is the end of the picture.
    std::vector<uint8_t> bytes;
    bytes.reserve(size_t(stride) * height);
    uint8_t buf[1 << 16];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    close(fds[0]);
    if (bytes.size() < size_t(stride) * height) return fail("KWin sent " + std::to_string(bytes.size()) + " bytes, fewer than the picture");

    FILE* out = std::fopen(argv[2], "wb");
    if (!out) return fail(std::string("cannot write ") + argv[2]);
    std::fprintf(out, "P6\n%u %u\n255\n", width, height);
    std::vector<uint8_t> row(size_t(width) * 3);
    for (guint32 y = 0; y < height; ++y) {
        const uint8_t* p = bytes.data() + size_t(y) * stride;
        for (guint32 x = 0; x < width; ++x) {
            row[x * 3] = p[x * 4 + 2];
            row[x * 3 + 1] = p[x * 4 + 1];
            row[x * 3 + 2] = p[x * 4];
        }
        std::fwrite(row.data(), 1, row.size(), out);
    }
    const bool ok = std::fclose(out) == 0;
    g_variant_unref(results);
    g_variant_unref(reply);
    g_object_unref(bus);
    return ok ? 0 : fail(std::string("cannot write ") + argv[2]);
}
