/*
 * Stores settings as strings in one group of a GLib key file. Reads parse the file anew and look
 * up a single key; writes parse it, change one key in memory and replace the file with the result.
 * The mutex is held over that whole sequence, so threads sharing one object cannot undo each
 * other's changes. Booleans are a thin layer over the string methods.
 */
#include "platform/linux/KeyFileDefaults.h"

#include "platform/DurableFile.h"
#include "platform/Log.h"
#include "platform/Paths.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <memory>

namespace gd {

namespace {
constexpr const char* kGroup = "Glimmerdock";

struct KeyFileDeleter {
    void operator()(GKeyFile* f) const { g_key_file_unref(f); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileDeleter>;

KeyFilePtr load(const std::string& path)
{
    KeyFilePtr file(g_key_file_new());
    // A missing or damaged file reads as empty defaults.
    g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    return file;
}

// Before a write: a file that is there but cannot be read (a slip in a hand edit) would be
// replaced by the one key being written, so it is kept beside the new one for the user.
KeyFilePtr loadForWriting(const std::string& path)
{
    KeyFilePtr file(g_key_file_new());
    GError* error = nullptr;
    // A file that does not exist yet is the normal first write, so that error alone is not treated
    // as damage.
    if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_KEEP_COMMENTS, &error)
        && !g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
        const std::string kept = path + ".damaged";
        if (g_rename(path.c_str(), kept.c_str()) == 0)
            log("Glimmerdock: could not read the settings " + path + " (" + (error ? error->message : "unknown error")
                + "); kept them as " + kept);
    }
    g_clear_error(&error);
    return file;
}

void save(GKeyFile* file, const std::string& path)
{
    gchar* dir = g_path_get_dirname(path.c_str());
    const std::string folder = dir;
    g_mkdir_with_parents(dir, 0700);
    g_free(dir);
    gsize length = 0;
    gchar* data = g_key_file_to_data(file, &length, nullptr);
    const std::string text(data, length);
    g_free(data);
    // Takes the part after the last slash, such as "defaults.ini". Without a slash, rfind gives
    // npos and adding 1 wraps to 0, so the whole path is the name.
    durable::removeTemporaries(folder, path.substr(path.rfind('/') + 1));
    // A failed mkdir shows up here as the write's failure.
    if (Outcome written = durable::replaceFile(path, text); !written)
        log("Glimmerdock: could not save the settings: " + written.error());
}
}  // namespace

std::string KeyFileDefaults::path() const
{
    return fixedPath_.empty() ? paths::configHome() + "/glimmerdock/defaults.ini" : fixedPath_;
}

// Only the exact texts "true" and "1" count, so a missing key, "TRUE" or "yes" reads as false. No
// lock is taken here: stringForKey takes it, and the mutex is not recursive.
bool KeyFileDefaults::boolForKey(const std::string& key) const
{
    auto value = stringForKey(key);
    return value && (*value == "true" || *value == "1");
}

void KeyFileDefaults::setBool(const std::string& key, bool value) { setString(key, value ? "true" : "false"); }

std::optional<std::string> KeyFileDefaults::stringForKey(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    auto file = load(path());
    gchar* value = g_key_file_get_string(file.get(), kGroup, key.c_str(), nullptr);
    // Null means there is no usable value. A key that is present but empty still returns an
    // engaged optional holding an empty string.
    if (!value) return std::nullopt;
    std::string out(value);
    g_free(value);
    return out;
}

void KeyFileDefaults::setString(const std::string& key, const std::string& value)
{
    // Taken before the load, not just before the save: otherwise two threads could read the same
    // old file and the later save would drop the other's key.
    std::lock_guard lock(mutex_);
    std::string p = path();
    auto file = loadForWriting(p);
    g_key_file_set_string(file.get(), kGroup, key.c_str(), value.c_str());
    save(file.get(), p);
}

void KeyFileDefaults::removeKey(const std::string& key)
{
    std::lock_guard lock(mutex_);
    std::string p = path();
    auto file = loadForWriting(p);
    // Removing a key that is not there reports false, and the file is then not rewritten.
    if (g_key_file_remove_key(file.get(), kGroup, key.c_str(), nullptr)) save(file.get(), p);
}

}  // namespace gd
