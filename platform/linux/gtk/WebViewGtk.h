#pragma once
// gd::WebView over WebKitGTK 4.1: a transparent web view that shows one local page, talks
// with it through the "bridge" script-message handler, and refuses to go anywhere else.

#include "platform/PanelWindow.h"

#include <optional>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace gd {

class WebViewGtk final : public WebView {
public:
    WebViewGtk();
    ~WebViewGtk() override;
    WebViewGtk(const WebViewGtk&) = delete;
    WebViewGtk& operator=(const WebViewGtk&) = delete;

    void addUserScript(const std::string& source) override;
    void removeUserScripts() override;
    void setMessageHandler(std::function<void(const nlohmann::json& body)> handler) override;
    void loadFile(const std::string& path, const std::string& readAccessFolder) override;
    void evaluateJavaScript(const std::string& script, Completion completion) override;
    void callAsyncJavaScript(const std::string& body, const nlohmann::json& arguments, Completion completion) override;
    bool executeEditingCommand(const std::string& action) override;
    void setStillSource(StillSource source) override;
    void setThumbnailSource(ThumbnailSource source) override;
    void reloadInFreshProcess() override;
    void endProcess() override;
    void setProcessEndedHandler(std::function<void(const std::string& reason)> handler) override;

    GtkWidget* widget() const;

    // The body that WebKit runs for callAsyncJavaScript: WebKit's argument dictionary cannot
    // carry booleans, arrays or null, so the arguments travel as one JSON string "args" and
    // are bound as constants first. Absent (with `error`) when `arguments` is not an object
    // or one of its keys is not a plain identifier, which would otherwise become script text.
    static std::optional<std::string> asyncFunctionBody(const std::string& body, const nlohmann::json& arguments,
                                                        std::string* error);

    // The page's own file URI; every other navigation is refused. Read by the policy handler.
    const std::string& pageURI() const { return pageURI_; }
    void deliverMessage(const nlohmann::json& body);
    // Called as the page has each key event the engine sent it (the page posts "keys").
    void setKeySeenHandler(std::function<void()> handler) { keySeen_ = std::move(handler); }
    void keySeen()
    {
        if (keySeen_) keySeen_();
    }
    void processEnded(int reason);
    std::optional<std::vector<uint8_t>> still(const std::string& name) const;
    void thumbnail(const std::string& id, std::function<void(std::optional<std::vector<uint8_t>>)> reply) const;

private:
    WebKitWebView* view_ = nullptr;  // a floating reference sunk here: we hold one reference
    WebKitUserContentManager* contentManager_ = nullptr;  // owned: one reference
    std::function<void(const nlohmann::json&)> handler_;
    StillSource stillSource_;
    ThumbnailSource thumbnailSource_;
    std::string pageURI_;
    std::function<void(const std::string&)> processEnded_;
    std::function<void()> keySeen_;
    // The process ends because we asked: then the page is loaded again (reloading_), or is
    // left without a process until asked to load (ending_, then ended_).
    bool reloading_ = false;
    bool ending_ = false;
    bool ended_ = false;
};

}  // namespace gd
