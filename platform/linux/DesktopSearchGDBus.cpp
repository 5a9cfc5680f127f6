/*
 * Answers the searches of GNOME Shell and KRunner over D-Bus by turning their method calls into
 * calls of the program's handlers. Starting it requests a bus name; once the bus is there, one
 * object is registered for each desktop, and both share one context that leads to the handlers.
 * Incoming calls are told apart by method name, and results go back in the shape that desktop
 * expects. GNOME asks in two steps, ids first and details later, so its last query is remembered
 * between them; KRunner gets everything in one answer.
 */
#include "platform/linux/DesktopSearchGDBus.h"

#include "platform/Log.h"

#include <gio/gio.h>

#include <memory>

namespace gd {

namespace {

// The methods and signatures here must agree with the names and GVariant formats used in
// onGnomeCall: GDBus checks incoming arguments against this description before the callback sees
// them.
constexpr const char* kGnomeInterface = R"xml(<node>
  <interface name="org.gnome.Shell.SearchProvider2">
    <method name="GetInitialResultSet"><arg type="as" name="terms" direction="in"/><arg type="as" name="results" direction="out"/></method>
    <method name="GetSubsearchResultSet"><arg type="as" name="previous_results" direction="in"/><arg type="as" name="terms" direction="in"/><arg type="as" name="results" direction="out"/></method>
    <method name="GetResultMetas"><arg type="as" name="identifiers" direction="in"/><arg type="aa{sv}" name="metas" direction="out"/></method>
    <method name="ActivateResult"><arg type="s" name="identifier" direction="in"/><arg type="as" name="terms" direction="in"/><arg type="u" name="timestamp" direction="in"/></method>
    <method name="LaunchSearch"><arg type="as" name="terms" direction="in"/><arg type="u" name="timestamp" direction="in"/></method>
  </interface>
</node>)xml";

// The counterpart for onKRunnerCall. A match is the tuple (sssida{sv}): id, text, icon name, match
// type, relevance and a dictionary of extras.
constexpr const char* kKRunnerInterface = R"xml(<node>
  <interface name="org.kde.krunner1">
    <method name="Actions"><arg type="a(sss)" name="matches" direction="out"/></method>
    <method name="Match"><arg type="s" name="query" direction="in"/><arg type="a(sssida{sv})" name="matches" direction="out"/></method>
    <method name="Run"><arg type="s" name="matchId" direction="in"/><arg type="s" name="actionId" direction="in"/></method>
    <method name="Teardown"/>
  </interface>
</node>)xml";

// GNOME Shell shows a handful; KRunner mixes ours with every other runner's.
constexpr size_t kGnomeLimit = 20;
constexpr size_t kKRunnerLimit = 10;
// KRunner's match type for a result that matched what was typed, but not exactly.
constexpr int kKRunnerPossibleMatch = 30;

// User data of both registered objects. Calls arrive in the main context that start() ran under,
// one after another, so the query needs no lock.
struct Context {
    // Borrowed from the DesktopSearchGDBus object, which therefore has to live as long as the
    // objects stay registered.
    DesktopSearch::Handlers* handlers;
    // The terms of the last GNOME query, to say which line of text matched in GetResultMetas.
    std::string lastQuery;
};

// Makes one query of an array of terms: "red" and "car" become "red car", and an empty array an
// empty string.
std::string joined(GVariant* terms)
{
    std::string query;
    GVariantIter iter;
    g_variant_iter_init(&iter, terms);
    const char* term = nullptr;
    // "&s" lends a pointer into `terms` instead of copying, so there is nothing to free; the text
    // is copied into `query` at once.
    while (g_variant_iter_next(&iter, "&s", &term)) {
        if (!query.empty()) query += ' ';
        query += term;
    }
    return query;
}

// Keeps the order of the results. The returned variant is floating, and the "@as" it is passed to
// takes it over.
GVariant* idList(const std::vector<DesktopSearch::Result>& results)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& r : results) g_variant_builder_add(&builder, "s", r.id.c_str());
    return g_variant_builder_end(&builder);
}

// Strings from the index go out as D-Bus strings, which must be valid UTF-8.
std::string valid(const std::string& s)
{
    // Replaces invalid bytes with U+FFFD. The length is passed along, so the string is not read
    // past its own end.
    char* made = g_utf8_make_valid(s.data(), gssize(s.size()));
    std::string out(made);
    g_free(made);
    return out;
}

// Each branch has to answer the invocation exactly once: the return call takes ownership of it,
// and without one the shell would wait until its own time-out. Handlers run before the answer, so
// a slow one delays the shell.
void onGnomeCall(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
                 GDBusMethodInvocation* invocation, gpointer data)
{
    auto* context = static_cast<Context*>(data);
    DesktopSearch::Handlers& handlers = *context->handlers;
    const std::string name = method;
    if (name == "GetInitialResultSet" || name == "GetSubsearchResultSet") {
        // A subsearch carries the earlier results as argument 0 and the terms as argument 1; the
        // earlier results are not used.
        GVariant* terms = g_variant_get_child_value(parameters, name == "GetInitialResultSet" ? 0 : 1);
        // Stored before the search, because the GetResultMetas that follows brings only ids. Both
        // kinds of search overwrite it.
        context->lastQuery = joined(terms);
        g_variant_unref(terms);
        // A narrower query over the whole library is as fast as over the earlier answer, and
        // sees files added meanwhile.
        auto results = handlers.find ? handlers.find(context->lastQuery, kGnomeLimit) : std::vector<DesktopSearch::Result>{};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@as)", idList(results)));
    } else if (name == "GetResultMetas") {
        GVariant* ids = g_variant_get_child_value(parameters, 0);
        GVariantBuilder metas;
        g_variant_builder_init(&metas, G_VARIANT_TYPE("aa{sv}"));
        GVariantIter iter;
        g_variant_iter_init(&iter, ids);
        const char* id = nullptr;
        while (g_variant_iter_next(&iter, "&s", &id)) {
            // `id` points into `ids`, which is why `ids` is released only after the loop. An empty
            // Result, also the answer when there is no handler, leaves the id out.
            DesktopSearch::Result r = handlers.describe ? handlers.describe(id, context->lastQuery) : DesktopSearch::Result{};
            if (r.id.empty()) continue;  // gone meanwhile: GNOME Shell drops ids without metas
            GVariantBuilder meta;
            g_variant_builder_init(&meta, G_VARIANT_TYPE("a{sv}"));
            // g_variant_new_string copies its text, so the temporary string from valid() only has
            // to last for this statement.
            g_variant_builder_add(&meta, "{sv}", "id", g_variant_new_string(valid(r.id).c_str()));
            g_variant_builder_add(&meta, "{sv}", "name", g_variant_new_string(valid(r.name).c_str()));
            g_variant_builder_add(&meta, "{sv}", "description", g_variant_new_string(valid(r.description).c_str()));
            if (!r.iconFile.empty()) {
                // A file icon's serialised form: GNOME Shell turns it back with g_icon_new_for_string.
                GFile* file = g_file_new_for_path(r.iconFile.c_str());
                GIcon* icon = g_file_icon_new(file);
                gchar* text = g_icon_to_string(icon);
                if (text) g_variant_builder_add(&meta, "{sv}", "gicon", g_variant_new_string(text));
                g_free(text);
                g_object_unref(icon);
                g_object_unref(file);
            }
            // Ending the inner builder gives a floating dictionary that the outer one takes over,
            // so neither needs an unref.
            g_variant_builder_add_value(&metas, g_variant_builder_end(&meta));
        }
        g_variant_unref(ids);
        // "aa{sv}" takes the builder itself, ends it and frees its contents. With no id left the
        // answer is an empty array.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(aa{sv})", &metas));
    } else if (name == "ActivateResult") {
        // Borrowed from `parameters`, which outlives this call; a handler that needs the id later
        // must copy it. The terms and the timestamp are ignored.
        const char* chosen = nullptr;
        g_variant_get_child(parameters, 0, "&s", &chosen);
        if (handlers.activate) handlers.activate(chosen);
        // A null value stands for the empty tuple, the right answer for a method with no out
        // arguments.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "LaunchSearch") {
        GVariant* terms = g_variant_get_child_value(parameters, 0);
        std::string query = joined(terms);
        g_variant_unref(terms);
        if (handlers.launch) handlers.launch(query);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                              method);
    }
}

// Same contract as onGnomeCall, with one answer per invocation, but it keeps nothing between
// calls: text, icon and relevance all leave with the match.
void onKRunnerCall(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
                   GDBusMethodInvocation* invocation, gpointer data)
{
    auto* context = static_cast<Context*>(data);
    DesktopSearch::Handlers& handlers = *context->handlers;
    const std::string name = method;
    if (name == "Actions") {
        // A null builder is allowed for an array of a definite type and gives an empty one: no
        // extra actions are offered. Run accordingly ignores its action id.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(sss))", nullptr));
    } else if (name == "Match") {
        const char* query = nullptr;
        g_variant_get_child(parameters, 0, "&s", &query);
        auto results = handlers.find ? handlers.find(query, kKRunnerLimit) : std::vector<DesktopSearch::Result>{};
        GVariantBuilder matches;
        g_variant_builder_init(&matches, G_VARIANT_TYPE("a(sssida{sv})"));
        for (const auto& r : results) {
            GVariantBuilder properties;
            g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&properties, "{sv}", "subtext", g_variant_new_string(valid(r.description).c_str()));
            if (!r.iconFile.empty()) {
                // Null when the path cannot be made a URI, for example because it is relative; the
                // match then goes out without "urls".
                gchar* uri = g_filename_to_uri(r.iconFile.c_str(), nullptr, nullptr);
                if (uri) {
                    const char* urls[] = {uri, nullptr};
                    g_variant_builder_add(&properties, "{sv}", "urls", g_variant_new_strv(urls, 1));
                }
                g_free(uri);
            }
            // The generic image icon is sent for every match, while the file itself is named in
            // "urls". Adding the tuple also ends and clears `properties`, so each round starts a
            // fresh builder.
            g_variant_builder_add(&matches, "(sssida{sv})", valid(r.id).c_str(), valid(r.name).c_str(), "image-x-generic",
                                  kKRunnerPossibleMatch, r.relevance, &properties);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(sssida{sv}))", &matches));
    } else if (name == "Run") {
        const char* chosen = nullptr;
        g_variant_get_child(parameters, 0, "&s", &chosen);
        if (handlers.activate) handlers.activate(chosen);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Teardown") {
        // Nothing is held for a KRunner session, so there is nothing to release, but the call
        // still needs its answer.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                              method);
    }
}

// Registers the first interface described in `xml` at `path`. A failure is logged and goes no
// further, so one desktop can still be served when the other's object could not be registered.
void exportInterface(GDBusConnection* bus, const char* xml, const char* path, GDBusInterfaceMethodCallFunc call,
                     Context* context)
{
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
    if (!node) {
        log(std::string("Glimmerdock: could not offer the desktop search: ") + (error ? error->message : "bad interface"));
        g_clear_error(&error);
        return;
    }
    // No property getter or setter, as neither interface declares properties. GDBus copies this
    // table, so a local one will do.
    GDBusInterfaceVTable vtable{call, nullptr, nullptr, {}};
    if (!g_dbus_connection_register_object(bus, path, node->interfaces[0], &vtable, context, nullptr, &error)) {
        log(std::string("Glimmerdock: could not offer the desktop search: ") + (error ? error->message : "unknown error"));
        g_clear_error(&error);
    }
    // The registration holds its own reference to the interface description, so ours can go
    // whether it succeeded or not.
    g_dbus_node_info_unref(node);
}

}  // namespace

// Returns at once; the bus is reached later from the main loop. A second call changes nothing, and
// its handlers are dropped.
void DesktopSearchGDBus::start(Handlers handlers)
{
    if (started_) return;
    started_ = true;
    handlers_ = std::move(handlers);
    // Lives as long as the process, as the bus name does.
    auto* context = new Context{&handlers_, {}};
    // The first callback runs once the bus is connected but before the name is requested, so both
    // objects are in place when a call to that name can arrive. The returned owner id is not kept,
    // as the name is never given up.
    g_bus_own_name(
        G_BUS_TYPE_SESSION, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection* bus, const char*, gpointer data) {
            auto* context = static_cast<Context*>(data);
            exportInterface(bus, kGnomeInterface, kGnomePath, onGnomeCall, context);
            exportInterface(bus, kKRunnerInterface, kKRunnerPath, onKRunnerCall, context);
        },
        nullptr,
        [](GDBusConnection* bus, const char*, gpointer) {
            // Without a bus at all there is no desktop search to offer; another owner is
            // another copy of the program, which answers in our stead.
            if (!bus) log("Glimmerdock: could not offer the desktop search: no session bus");
        },
        context, nullptr);
}

}  // namespace gd
