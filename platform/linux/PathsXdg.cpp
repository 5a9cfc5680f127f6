#include "platform/Paths.h"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace gd::paths {

namespace {
std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string();
}
}  // namespace

std::string home()
{
    std::string h = env("HOME");
    if (!h.empty()) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string pictures()
{
    // GLib caches the special folders for the life of the process, so read user-dirs
    // ourselves only through GLib when HOME is unchanged; tests that move HOME get ~/Pictures.
    static const std::string homeAtStart = home();
    if (home() == homeAtStart) {
        if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES); dir && *dir
            && std::string(dir) != homeAtStart)
            return dir;
    }
    return home() + "/Pictures";
}

std::string dataHome()
{
    std::string d = env("XDG_DATA_HOME");
    return d.empty() || d[0] != '/' ? home() + "/.local/share" : d;
}

std::string configHome()
{
    std::string d = env("XDG_CONFIG_HOME");
    return d.empty() || d[0] != '/' ? home() + "/.config" : d;
}

}  // namespace gd::paths
