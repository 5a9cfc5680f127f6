#include "platform/linux/gtk/WebViewGtk.h"

#include "platform/Log.h"

#include <webkit2/webkit2.h>

#include <memory>
#include <utility>

namespace gd {

namespace {

using Json = nlohmann::json;

// JSON cannot hold undefined, functions or cycles: those read as null.
Json jsonOf(JSCValue* value)
{
    if (!value || jsc_value_is_undefined(value)) return nullptr;
    char* text = jsc_value_to_json(value, 0);
    if (!text) return nullptr;
    Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    g_free(text);
    return parsed.is_discarded() ? Json(nullptr) : parsed;
}

struct PendingScript {
    WebView::Completion completion;
};

// Both script mechanisms answer alike: the error's text, or the result as JSON.
void finishScript(std::unique_ptr<PendingScript> pending, JSCValue* value, GError* error)
{
    if (error) {
        std::string text = error->message ? error->message : "script failed";
        g_error_free(error);
        pending->completion(std::nullopt, text);
        return;
    }
    Json json = jsonOf(value);
    if (value) g_object_unref(value);
    pending->completion(std::move(json), std::nullopt);
}

void onEvaluateFinished(GObject* source, GAsyncResult* result, gpointer data)
{
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    finishScript(std::unique_ptr<PendingScript>(static_cast<PendingScript*>(data)), value, error);
}

void onCallAsyncFinished(GObject* source, GAsyncResult* result, gpointer data)
{
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    finishScript(std::unique_ptr<PendingScript>(static_cast<PendingScript*>(data)), value, error);
}

void onScriptMessageReceived(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
{
    auto* self = static_cast<WebViewGtk*>(data);
    self->deliverMessage(jsonOf(result ? webkit_javascript_result_get_js_value(result) : nullptr));
}

std::string withoutFragment(const std::string& uri)
{
    return uri.substr(0, uri.find('#'));
}

// Only the page's own file (and its in-page anchors) may be shown; links, redirects, form
// posts and window.open go nowhere, so a drawing can never be replaced by another page.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto* self = static_cast<WebViewGtk*>(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (uri && !self->pageURI().empty() && withoutFragment(uri) == withoutFragment(self->pageURI())) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    default:
        return FALSE;
    }
}

// The still under the drawing, for the page's tools that need its pixels, and the library
// view's thumbnails. Served to our own page alone: a view that has somehow navigated
// elsewhere, or another view, gets nothing.
constexpr const char* kStillScheme = "glimmerdock-still";
constexpr const char* kThumbnailScheme = "glimmerdock-thumb";

void refuseRequest(WebKitURISchemeRequest* request)
{
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not available");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// The view the request came from when it is our page; its one escaped path segment in `name`.
WebViewGtk* ourPageAsking(WebKitURISchemeRequest* request, std::string& name)
{
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    auto* self = view ? static_cast<WebViewGtk*>(g_object_get_data(G_OBJECT(view), "gd-web-view")) : nullptr;
    const char* pageNow = view ? webkit_web_view_get_uri(view) : nullptr;
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!self || !pageNow || self->pageURI().empty() || withoutFragment(pageNow) != withoutFragment(self->pageURI()) ||
        !path)
        return nullptr;
    char* unescaped = g_uri_unescape_string(path[0] == '/' ? path + 1 : path, nullptr);
    name = unescaped ? unescaped : "";
    g_free(unescaped);
    return name.empty() ? nullptr : self;
}

void finishWithPNG(WebKitURISchemeRequest* request, std::optional<std::vector<uint8_t>> png)
{
    if (!png) {
        refuseRequest(request);
        return;
    }
    auto* bytes = new std::vector<uint8_t>(std::move(*png));
    GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(data)));
    webkit_uri_scheme_response_set_content_type(response, "image/png");
    // The page is a file: its canvases may read the pixels only of an image that allows it.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
}

void onStillRequest(WebKitURISchemeRequest* request, gpointer)
{
    std::string name;
    WebViewGtk* self = ourPageAsking(request, name);
    if (!self) return refuseRequest(request);
    finishWithPNG(request, self->still(name));
}

void onThumbnailRequest(WebKitURISchemeRequest* request, gpointer)
{
    std::string id;
    WebViewGtk* self = ourPageAsking(request, id);
    if (!self) return refuseRequest(request);
    // The answer may come later, after a decode off the main thread: the request is held
    // until then, and finishing it is harmless once the view has gone.
    g_object_ref(request);
    self->thumbnail(id, [request](std::optional<std::vector<uint8_t>> png) {
        finishWithPNG(request, std::move(png));
        g_object_unref(request);
    });
}

void registerStillScheme()
{
    static bool registered = false;  // a context takes each scheme once
    if (registered) return;
    registered = true;
    WebKitWebContext* context = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_web_context_register_uri_scheme(context, kStillScheme, onStillRequest, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kStillScheme);
    webkit_web_context_register_uri_scheme(context, kThumbnailScheme, onThumbnailRequest, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kThumbnailScheme);
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer)
{
    // A refused navigation also "fails" (policy error); only the page's own failure matters.
    if (error && g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return FALSE;
    log(std::string("Glimmerdock: could not load the overlay page ") + (uri ? uri : "") + ": " +
        (error && error->message ? error->message : "unknown error"));
    return FALSE;
}

void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data)
{
    static_cast<WebViewGtk*>(data)->processEnded(int(reason));
}

std::string terminationText(int reason)
{
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it went past its memory limit";
    default: return "reason " + std::to_string(reason);
    }
}

// WebKit copies its software backing store with the SOURCE operator, which would replace
// the frozen view painted beneath it in the same window surface with transparent pixels. So
// the page is drawn into a group and laid OVER what is already there.
gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer)
{
    cairo_push_group(cr);
    GTK_WIDGET_GET_CLASS(widget)->draw(widget, cr);
    cairo_pop_group_to_source(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_paint(cr);
    return TRUE;  // the class handler has run
}

bool isIdentifier(const std::string& s)
{
    if (s.empty()) return false;
    auto start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; };
    if (!start(s[0])) return false;
    for (char c : s)
        if (!start(c) && !(c >= '0' && c <= '9')) return false;
    // "args" is the one parameter of the function; binding it again would shadow it.
    return s != "args";
}

}  // namespace

WebViewGtk::WebViewGtk()
{
    // One local page and nothing to browse: no page cache, smallest memory caches.
    webkit_web_context_set_cache_model(webkit_web_context_get_default(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    contentManager_ = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no early message can be missed.
    g_signal_connect(contentManager_, "script-message-received::bridge", G_CALLBACK(onScriptMessageReceived), this);
    webkit_user_content_manager_register_script_message_handler(contentManager_, "bridge");
    g_signal_connect(contentManager_, "script-message-received::keys",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
                         static_cast<WebViewGtk*>(data)->keySeen();
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler(contentManager_, "keys");

    registerStillScheme();
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(contentManager_));
    g_object_ref_sink(view_);
    g_object_set_data(G_OBJECT(view_), "gd-web-view", this);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The page is transparent, and WebKit's software backing store lays each update OVER the
    // old pixels: what turns transparent (a shape's outline while it is dragged, the closed
    // note dialog) stayed on screen. The GL compositor replaces them. It costs about 150 MB
    // more across the processes and, where GL is Mesa's software renderer, stalls a showing
    // now and then by close to a second (bench/hotkey_latency).
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);

    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);

    g_signal_connect(view_, "draw", G_CALLBACK(onDraw), nullptr);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
}

WebViewGtk::~WebViewGtk()
{
    g_object_set_data(G_OBJECT(view_), "gd-web-view", nullptr);
    g_signal_handlers_disconnect_by_data(contentManager_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(view_);
    g_object_unref(contentManager_);
}

GtkWidget* WebViewGtk::widget() const
{
    return GTK_WIDGET(view_);
}

void WebViewGtk::addUserScript(const std::string& source)
{
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(contentManager_, script);
    webkit_user_script_unref(script);
}

void WebViewGtk::removeUserScripts()
{
    webkit_user_content_manager_remove_all_scripts(contentManager_);
}

void WebViewGtk::setMessageHandler(std::function<void(const nlohmann::json& body)> handler)
{
    handler_ = std::move(handler);
}

void WebViewGtk::deliverMessage(const nlohmann::json& body)
{
    if (handler_) handler_(body);
}

void WebViewGtk::setStillSource(StillSource source)
{
    stillSource_ = std::move(source);
}

std::optional<std::vector<uint8_t>> WebViewGtk::still(const std::string& name) const
{
    return stillSource_ ? stillSource_(name) : std::nullopt;
}

void WebViewGtk::setThumbnailSource(ThumbnailSource source)
{
    thumbnailSource_ = std::move(source);
}

void WebViewGtk::thumbnail(const std::string& id, std::function<void(std::optional<std::vector<uint8_t>>)> reply) const
{
    if (!thumbnailSource_) return reply(std::nullopt);
    thumbnailSource_(id, std::move(reply));
}

void WebViewGtk::reloadInFreshProcess()
{
    if (pageURI_.empty()) return;
    if (ended_) {
        ended_ = false;
        webkit_web_view_load_uri(view_, pageURI_.c_str());
        return;
    }
    // Terminating is asynchronous: the page is loaded again once the old process is gone,
    // from the termination signal, so the load cannot land in the process being ended.
    reloading_ = true;
    if (!ending_) webkit_web_view_terminate_web_process(view_);
}

void WebViewGtk::endProcess()
{
    if (pageURI_.empty() || ended_ || ending_ || reloading_) return;
    ending_ = true;
    webkit_web_view_terminate_web_process(view_);
}

void WebViewGtk::setProcessEndedHandler(std::function<void(const std::string& reason)> handler)
{
    processEnded_ = std::move(handler);
}

void WebViewGtk::processEnded(int reason)
{
    if ((reloading_ || ending_) && reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
        ending_ = false;
        // The view keeps the old process's last frame (a screen of pixels) until it is next
        // painted over or unrealized; hidden, it is unrealized now and realized again when
        // shown, so neither that memory nor the old frame outlives the process.
        GtkWidget* widget = GTK_WIDGET(view_);
        if (gtk_widget_get_realized(widget) && !gtk_widget_get_mapped(widget)) gtk_widget_unrealize(widget);
        if (!std::exchange(reloading_, false)) {
            ended_ = true;
            return;
        }
        // Not from inside the signal: WebKit is still tearing the old process's page down.
        g_object_ref(view_);
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* view = WEBKIT_WEB_VIEW(data);
                auto* self = static_cast<WebViewGtk*>(g_object_get_data(G_OBJECT(view), "gd-web-view"));
                if (self) webkit_web_view_load_uri(view, self->pageURI().c_str());
                return G_SOURCE_REMOVE;
            },
            view_, g_object_unref);
        return;
    }
    const std::string text = terminationText(reason);
    log("Glimmerdock: the overlay page's web process ended (" + text + ")");
    if (processEnded_) processEnded_(text);
}

void WebViewGtk::loadFile(const std::string& path, const std::string& readAccessFolder)
{
    (void)readAccessFolder;  // file URLs cannot read one another here (settings above)
    GError* error = nullptr;
    char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
        log("Glimmerdock: could not load the overlay page " + path + ": " +
            (error && error->message ? error->message : "not a file path"));
        if (error) g_error_free(error);
        return;
    }
    pageURI_ = uri;
    ended_ = false;
    g_free(uri);
    webkit_web_view_load_uri(view_, pageURI_.c_str());
}

void WebViewGtk::evaluateJavaScript(const std::string& script, Completion completion)
{
    if (!completion) {
        webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
        return;
    }
    webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        onEvaluateFinished, new PendingScript{std::move(completion)});
}

std::optional<std::string> WebViewGtk::asyncFunctionBody(const std::string& body, const nlohmann::json& arguments,
                                                         std::string* error)
{
    if (!arguments.is_object()) {
        if (arguments.is_null()) return body;
        if (error) *error = "the arguments of an asynchronous script must be an object";
        return std::nullopt;
    }
    if (arguments.empty()) return body;
    std::string names;
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (!isIdentifier(it.key())) {
            if (error) *error = "not a script argument name: " + it.key();
            return std::nullopt;
        }
        names += (names.empty() ? "" : ", ") + it.key();
    }
    return "const {" + names + "} = JSON.parse(args);\n" + body;
}

void WebViewGtk::callAsyncJavaScript(const std::string& body, const nlohmann::json& arguments, Completion completion)
{
    std::string error;
    auto full = asyncFunctionBody(body, arguments, &error);
    if (!full) {
        if (completion) completion(std::nullopt, error);
        return;
    }
    std::string json = arguments.is_object() ? arguments.dump() : "{}";
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "args", g_variant_new_string(json.c_str()));
    GVariant* args = g_variant_builder_end(&builder);
    GAsyncReadyCallback callback = completion ? onCallAsyncFinished : nullptr;
    PendingScript* pending = completion ? new PendingScript{std::move(completion)} : nullptr;
    webkit_web_view_call_async_javascript_function(view_, full->c_str(), gssize(full->size()), args, nullptr, nullptr,
                                                   nullptr, callback, pending);
}

bool WebViewGtk::executeEditingCommand(const std::string& action)
{
    static const std::pair<const char*, const char*> kCommands[] = {
        {"cut:", WEBKIT_EDITING_COMMAND_CUT},         {"copy:", WEBKIT_EDITING_COMMAND_COPY},
        {"paste:", WEBKIT_EDITING_COMMAND_PASTE},     {"selectAll:", WEBKIT_EDITING_COMMAND_SELECT_ALL},
        {"undo:", WEBKIT_EDITING_COMMAND_UNDO},       {"redo:", WEBKIT_EDITING_COMMAND_REDO},
    };
    for (const auto& [name, command] : kCommands) {
        if (action == name) {
            webkit_web_view_execute_editing_command(view_, command);
            return true;
        }
    }
    return false;
}

}  // namespace gd
