// A test host for the overlay page in WebKitGTK, the engine the page ships in: one window with
// one web view, driven by tests/page/webkit.mjs through JSON lines on stdin and stdout.
//
//   page_host WIDTH HEIGHT        (the scale comes from GDK_SCALE, as on a real screen)
//
// Requests are {"id": N, "op": ..., ...}; each gets {"id": N, ...} back once it is done.
//   load        url, init (a script run before the page's own ones)
//   call        body (a JS function body; its result, awaited, comes back as "value")
//   mouse       kind (move, down, up), x, y (CSS pixels), buttons (held after), modifiers
//   key         kind (down, up), key (a keyval name, as gdk_keyval_from_name reads it), modifiers
//   wheel       x, y (CSS pixels), dx, dy (notches of a mouse wheel; positive is down or right),
//               buttons (held), modifiers
//   resize      width, height (the window's new size in CSS pixels; answered after the page's
//               resize event)
// Without an id, the host reports what the page does: {"event": "request", "url"},
// {"event": "posted", "body"} (what reached the native "bridge" handler), {"event": "error"}.
//
// Input goes in as GDK events through gtk_main_do_event, the path a real X event takes from GTK
// on, so WebKit's own input handling (and its input method filter) sees it. Unlike real input it
// never depends on the window manager's focus or pointer position, so several hosts can share
// one display. Each input request is answered once the page has seen the DOM event it causes,
// because WebKit queues input in this process and a later call could otherwise overtake it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <string>

namespace {

using nlohmann::json;

struct Host {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::string url;
    long loadId = -1;
    // Input requests waiting for the page to see their DOM event, oldest first.
    struct Pending {
        long id;
        std::string domEvent;
        guint timeout;
    };
    std::deque<Pending> pending;
};

Host gHost;

void send(const json& j)
{
    std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

json jsonOf(JSCValue* value)
{
    if (!value || jsc_value_is_undefined(value)) return json{{"undefined", true}};
    char* text = jsc_value_to_json(value, 0);
    if (!text) return json{{"undefined", true}};
    json out{{"value", json::parse(text, nullptr, false)}};
    g_free(text);
    return out;
}

// ---- what the page does

void onPosted(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    send(json{{"event", "posted"}, {"body", jsonOf(webkit_javascript_result_get_js_value(result))}});
}

void onError(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    JSCValue* v = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(v);
    send(json{{"event", "error"}, {"message", text ? text : ""}});
    g_free(text);
}

void answerInput(const std::string& domEvent, bool seen)
{
    for (auto it = gHost.pending.begin(); it != gHost.pending.end(); ++it) {
        if (it->domEvent != domEvent) continue;
        if (seen) g_source_remove(it->timeout);
        send(json{{"id", it->id}, {"seen", seen}});
        gHost.pending.erase(it);
        return;
    }
}

void onInputSeen(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    char* type = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    answerInput(type ? type : "", true);
    g_free(type);
}

void onResourceLoad(WebKitWebView*, WebKitWebResource*, WebKitURIRequest* request, gpointer)
{
    send(json{{"event", "request"}, {"url", webkit_uri_request_get_uri(request)}});
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer)
{
    if (event != WEBKIT_LOAD_FINISHED || gHost.loadId < 0) return;
    send(json{{"id", gHost.loadId}});
    gHost.loadId = -1;
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer)
{
    if (gHost.loadId >= 0) {
        send(json{{"id", gHost.loadId}, {"error", std::string("could not load ") + uri + ": " + error->message}});
        gHost.loadId = -1;
    }
    return TRUE;
}

void onWebProcessGone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer)
{
    send(json{{"event", "error"}, {"message", "the web process ended"}});
}

// ---- requests

// Reports each DOM input event to the host, in the capture phase at the window so that nothing
// the page does can hide it. Pointer events are counted, not mouse events: a page that cancels
// pointerdown gets no mousedown.
const char* kInputProbe = R"JS(
for (const type of ['pointermove', 'pointerdown', 'pointerup', 'keydown', 'keyup', 'wheel', 'resize']) {
  window.addEventListener(type, (e) => { if (e.isTrusted) window.webkit.messageHandlers.gdInput.postMessage(type); }, true);
}
window.addEventListener('error', (e) => window.webkit.messageHandlers.gdError.postMessage(String(e.message)));
window.addEventListener('unhandledrejection', (e) => window.webkit.messageHandlers.gdError.postMessage(String(e.reason)));
)JS";

void addScript(const std::string& source)
{
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(gHost.content, script);
    webkit_user_script_unref(script);
}

void callDone(GObject* object, GAsyncResult* result, gpointer data)
{
    long id = GPOINTER_TO_INT(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
    if (!value) {
        send(json{{"id", id}, {"error", error ? error->message : "no result"}});
        g_clear_error(&error);
        return;
    }
    json out = jsonOf(value);
    out["id"] = id;
    send(out);
    g_object_unref(value);
}

GdkModifierType modifiersOf(const json& r)
{
    unsigned m = 0;
    for (const auto& name : r.value("modifiers", json::array())) {
        if (name == "Shift") m |= GDK_SHIFT_MASK;
        else if (name == "Control") m |= GDK_CONTROL_MASK;
        else if (name == "Alt") m |= GDK_MOD1_MASK;
        else if (name == "Meta") m |= GDK_META_MASK;
    }
    return GdkModifierType(m);
}

guint32 now() { return guint32(g_get_monotonic_time() / 1000); }

gboolean inputTimedOut(gpointer data)
{
    auto* type = static_cast<std::string*>(data);
    answerInput(*type, false);
    return G_SOURCE_REMOVE;
}

void awaitDomEvent(long id, const std::string& domEvent)
{
    // Far more than WebKit takes even on a busy machine; an event it never dispatches must not
    // hang the test.
    auto* type = new std::string(domEvent);
    guint t = g_timeout_add_full(G_PRIORITY_DEFAULT, 5000, inputTimedOut, type,
                                 [](gpointer p) { delete static_cast<std::string*>(p); });
    gHost.pending.push_back({id, domEvent, t});
}

void mouse(long id, const json& r)
{
    GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(gHost.view));
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(target));
    GdkDevice* pointer = gdk_seat_get_pointer(seat);
    const std::string kind = r.at("kind");
    double x = r.at("x"), y = r.at("y");
    int ox = 0, oy = 0;
    gdk_window_get_origin(target, &ox, &oy);
    unsigned state = modifiersOf(r);
    // Buttons held before this event: GDK reports the state before it, as X does.
    int before = r.value("buttonsBefore", 0);
    if (before & 1) state |= GDK_BUTTON1_MASK;
    if (before & 2) state |= GDK_BUTTON3_MASK;
    if (before & 4) state |= GDK_BUTTON2_MASK;

    GdkEvent* e;
    std::string domEvent;
    if (kind == "move") {
        e = gdk_event_new(GDK_MOTION_NOTIFY);
        e->motion.x = x;
        e->motion.y = y;
        e->motion.x_root = ox + x;
        e->motion.y_root = oy + y;
        e->motion.state = state;
        e->motion.time = now();
        domEvent = "pointermove";
    } else {
        e = gdk_event_new(kind == "down" ? GDK_BUTTON_PRESS : GDK_BUTTON_RELEASE);
        e->button.x = x;
        e->button.y = y;
        e->button.x_root = ox + x;
        e->button.y_root = oy + y;
        e->button.state = state;
        e->button.time = now();
        const std::string button = r.value("button", "left");
        e->button.button = button == "right" ? 3 : button == "middle" ? 2 : 1;
        domEvent = kind == "down" ? "pointerdown" : "pointerup";
    }
    e->any.window = GDK_WINDOW(g_object_ref(target));
    gdk_event_set_device(e, pointer);
    gdk_event_set_source_device(e, pointer);
    awaitDomEvent(id, domEvent);
    gtk_main_do_event(e);
    gdk_event_free(e);
}

// A wheel turned by `dx`, `dy` notches, as GTK reports a mouse wheel on an X server with
// smooth scrolling (XInput 2.1, every desktop's libinput driver): one GDK_SCROLL_SMOOTH event
// whose deltas count notches.
void wheel(long id, const json& r)
{
    GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(gHost.view));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(target)));
    double x = r.at("x"), y = r.at("y");
    int ox = 0, oy = 0;
    gdk_window_get_origin(target, &ox, &oy);
    unsigned state = modifiersOf(r);
    int held = r.value("buttons", 0);
    if (held & 1) state |= GDK_BUTTON1_MASK;
    if (held & 2) state |= GDK_BUTTON3_MASK;
    if (held & 4) state |= GDK_BUTTON2_MASK;

    GdkEvent* e = gdk_event_new(GDK_SCROLL);
    e->scroll.window = GDK_WINDOW(g_object_ref(target));
    e->scroll.time = now();
    e->scroll.x = x;
    e->scroll.y = y;
    e->scroll.x_root = ox + x;
    e->scroll.y_root = oy + y;
    e->scroll.state = state;
    e->scroll.direction = GDK_SCROLL_SMOOTH;
    e->scroll.delta_x = r.value("dx", 0.0);
    e->scroll.delta_y = r.value("dy", 0.0);
    gdk_event_set_device(e, pointer);
    gdk_event_set_source_device(e, pointer);
    awaitDomEvent(id, "wheel");
    gtk_main_do_event(e);
    gdk_event_free(e);
}

void key(long id, const json& r)
{
    GdkWindow* target = gtk_widget_get_window(gHost.window);
    GdkDisplay* display = gdk_window_get_display(target);
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    const std::string name = r.at("key");
    guint keyval = gdk_keyval_from_name(name.c_str());
    if (keyval == GDK_KEY_VoidSymbol && name.size() == 1) keyval = gdk_unicode_to_keyval(guchar(name[0]));
    if (keyval == GDK_KEY_VoidSymbol) {
        send(json{{"id", id}, {"error", "no key named " + name}});
        return;
    }
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    guint16 keycode = 0;
    guint8 group = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n) && n > 0) {
        keycode = guint16(keys[0].keycode);
        group = guint8(keys[0].group);
    }
    g_free(keys);

    const bool down = r.at("kind") == "down";
    GdkEvent* e = gdk_event_new(down ? GDK_KEY_PRESS : GDK_KEY_RELEASE);
    e->key.window = GDK_WINDOW(g_object_ref(target));
    e->key.time = now();
    e->key.state = modifiersOf(r);
    e->key.keyval = keyval;
    e->key.hardware_keycode = keycode;
    e->key.group = group;
    gunichar c = gdk_keyval_to_unicode(keyval);
    char text[8] = {};
    if (c >= 0x20 && c != 0x7f) g_unichar_to_utf8(c, text);
    e->key.string = g_strdup(text);
    e->key.length = gint(strlen(text));
    e->key.is_modifier = keyval == GDK_KEY_Shift_L || keyval == GDK_KEY_Control_L || keyval == GDK_KEY_Alt_L ||
                         keyval == GDK_KEY_Meta_L;
    gdk_event_set_device(e, keyboard);
    gdk_event_set_source_device(e, keyboard);
    awaitDomEvent(id, down ? "keydown" : "keyup");
    gtk_main_do_event(e);
    gdk_event_free(e);
}

void focusWindow()
{
    // Tells GTK its window has the keyboard, as the window manager would on a real desktop.
    GdkEvent* e = gdk_event_new(GDK_FOCUS_CHANGE);
    e->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(gHost.window)));
    e->focus_change.in = TRUE;
    gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(e);
    gdk_event_free(e);
    gtk_widget_grab_focus(GTK_WIDGET(gHost.view));
}

void handle(const std::string& line)
{
    json r = json::parse(line, nullptr, false);
    if (r.is_discarded() || !r.is_object()) {
        send(json{{"event", "error"}, {"message", "host: not a JSON request: " + line.substr(0, 200)}});
        return;
    }
    long id = r.value("id", -1L);
    try {
        const std::string op = r.at("op");
        if (op == "load") {
            if (r.contains("init")) addScript(r.at("init"));
            gHost.loadId = id;
            webkit_web_view_load_uri(gHost.view, std::string(r.at("url")).c_str());
        } else if (op == "call") {
            const std::string body = r.at("body");
            webkit_web_view_call_async_javascript_function(gHost.view, body.c_str(), gssize(body.size()), nullptr,
                                                           nullptr, nullptr, nullptr, callDone, GINT_TO_POINTER(id));
        } else if (op == "mouse") {
            mouse(id, r);
        } else if (op == "key") {
            key(id, r);
        } else if (op == "wheel") {
            wheel(id, r);
        } else if (op == "resize") {
            awaitDomEvent(id, "resize");
            gtk_widget_set_size_request(GTK_WIDGET(gHost.view), r.at("width"), r.at("height"));
        } else {
            send(json{{"id", id}, {"error", "host: no operation " + op}});
        }
    } catch (const json::exception& e) {
        send(json{{"id", id}, {"error", std::string("host: bad request: ") + e.what()}});
    }
}

gboolean onInput(GIOChannel* channel, GIOCondition, gpointer)
{
    gchar* line = nullptr;
    gsize length = 0;
    GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    if (line) handle(std::string(line, length));
    g_free(line);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    if (argc != 3) {
        fprintf(stderr, "usage: page_host WIDTH HEIGHT\n");
        return 2;
    }
    const int width = atoi(argv[1]), height = atoi(argv[2]);

    gHost.content = webkit_user_content_manager_new();
    // The page's own native handler, as the program registers it; the harness wraps its
    // postMessage to keep a copy of each body in the page.
    g_signal_connect(gHost.content, "script-message-received::bridge", G_CALLBACK(onPosted), nullptr);
    webkit_user_content_manager_register_script_message_handler(gHost.content, "bridge");
    g_signal_connect(gHost.content, "script-message-received::gdInput", G_CALLBACK(onInputSeen), nullptr);
    webkit_user_content_manager_register_script_message_handler(gHost.content, "gdInput");
    g_signal_connect(gHost.content, "script-message-received::gdError", G_CALLBACK(onError), nullptr);
    webkit_user_content_manager_register_script_message_handler(gHost.content, "gdError");
    addScript(kInputProbe);

    gHost.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(gHost.content));
    WebKitSettings* settings = webkit_web_view_get_settings(gHost.view);
    webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
    g_signal_connect(gHost.view, "resource-load-started", G_CALLBACK(onResourceLoad), nullptr);
    g_signal_connect(gHost.view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
    g_signal_connect(gHost.view, "load-failed", G_CALLBACK(onLoadFailed), nullptr);
    g_signal_connect(gHost.view, "web-process-terminated", G_CALLBACK(onWebProcessGone), nullptr);

    gHost.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(gHost.window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(gHost.window), width, height);
    gtk_window_set_resizable(GTK_WINDOW(gHost.window), FALSE);
    gtk_widget_set_size_request(GTK_WIDGET(gHost.view), width, height);
    gtk_container_add(GTK_CONTAINER(gHost.window), GTK_WIDGET(gHost.view));
    gtk_widget_show_all(gHost.window);
    focusWindow();

    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, nullptr);
    send(json{{"event", "ready"}});
    gtk_main();
    return 0;
}
