/*
 * Switches start at login on and off by writing or deleting one desktop entry in the user's
 * autostart folder. Registration asks for the executable's path, encodes it for the Exec line and
 * replaces the entry as a whole. The status comes from reading that entry back, so no state about
 * it is kept in memory and changes made by other programs are seen.
 */
#include "platform/linux/LoginItemAutostart.h"

#include "platform/Bundle.h"
#include "platform/DurableFile.h"
#include "platform/Paths.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>

namespace gd {

LoginItemAutostart::LoginItemAutostart(std::function<std::string()> executable) : executable_(std::move(executable)) {}

LoginItemAutostart::LoginItemAutostart() : LoginItemAutostart([] { return mainBundle().executable(); }) {}

std::string LoginItemAutostart::entryPath()
{
    return paths::configHome() + "/autostart/org.glimmerdock.Glimmerdock.desktop";
}

// Escapes in two layers, and the order matters because the second must also double the backslashes
// added by the first. For /opt/a$b the first gives "/opt/a\$b" and the second "/opt/a\\$b", both
// with the quotes included. A backslash in the path ends up as four.
std::string LoginItemAutostart::execValue(const std::string& path)
{
    std::string quoted = "\"";
    // Unsigned, so that bytes of UTF-8 names from 0x80 up are not negative and mistaken for
    // control characters.
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) return {};
        // Inside double quotes, these four need a backslash; '%' is a field code unless doubled.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += static_cast<char>(c);
    }
    quoted += '"';
    // The value is also a key-file string, whose own escape is the backslash.
    std::string value;
    for (char c : quoted) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

int LoginItemAutostart::status() const
{
    GKeyFile* file = g_key_file_new();
    bool enabled = g_key_file_load_from_file(file, entryPath().c_str(), G_KEY_FILE_NONE, nullptr);
    if (enabled) {
        GError* error = nullptr;
        // A missing Hidden key also returns false, which rightly leaves the item enabled; its
        // error has to be cleared before the pointer is used again.
        if (g_key_file_get_boolean(file, "Desktop Entry", "Hidden", &error)) enabled = false;
        g_clear_error(&error);
        gboolean on = g_key_file_get_boolean(file, "Desktop Entry", "X-GNOME-Autostart-enabled", &error);
        // A missing key and an explicit false both return false, so the error tells them apart:
        // absent leaves the item enabled, false switches it off.
        if (!error && !on) enabled = false;
        g_clear_error(&error);
    }
    g_key_file_free(file);
    return enabled ? kEnabled : 0;
}

Outcome LoginItemAutostart::registerItem()
{
    const std::string exec = execValue(executable_());
    if (exec.empty()) return Outcome::failure("the program's path cannot be written into an autostart entry");
    const std::string path = entryPath();
    const std::string folder = path.substr(0, path.rfind('/'));
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return Outcome::fromErrno(errno).prefixed(folder + ": ");
    const std::string contents =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Glimmerdock\n"
        "Comment=Drawing overlay and screenshot library\n"
        "Exec=" + exec + "\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        "X-GNOME-Autostart-enabled=true\n";
    // The folder is shared with every other program's entries: only our own temporaries go.
    const std::string name = path.substr(folder.size() + 1);
    durable::removeTemporaries(folder, name);
    // A link under the entry's name is replaced, never written through.
    return durable::replaceFile(path, contents).prefixed(path + ": ");
}

Outcome LoginItemAutostart::unregisterItem()
{
    const std::string path = entryPath();
    // An entry that is already gone counts as success, so unregistering twice does no harm.
    if (g_unlink(path.c_str()) != 0 && errno != ENOENT) return Outcome::fromErrno(errno).prefixed(path + ": ");
    return {};
}

}  // namespace gd
