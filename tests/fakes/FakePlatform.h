#pragma once
// Fakes of every platform service the controller uses. They record calls and let the test
// decide when a completion arrives; none of them touches a display.
//  - FakeWebView: script completions wait in a list until the test answers them.
//  - FakeScreenCapture: captures wait until the test calls complete(); completions are
//    delivered on the calling (test) thread, which the controller must treat as "any thread".
//  - FakePanel: "visible" and "key" follow makeKeyAndOrderFront/orderOut; nothing is drawn.
//  - FakeScreenCapture leaves the panel on the screen unless `takesWindowsOff` is set; then,
//    as on X11, a capture requested while the panel is visible holds it off the screen (no
//    focus can be given to it) until that capture completes.
//  - FakeScreens: the screen the user is on is whatever the test says (`userOn`), as a
//    compositor's choice would be; no pointer is involved.
//  - FakeHotKeys: answers each registration at once, as X11 does, unless `holdAnswers` is set;
//    then the answers wait in `pending` until the test gives them, in any order.

#include "fakes/FakeNotifications.h"
#include "platform/Platform.h"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gd::test {

class FakeWebView final : public WebView {
public:
    struct Call {
        std::string script;
        std::optional<nlohmann::json> arguments;  // present for callAsyncJavaScript
        Completion completion;
    };

    void addUserScript(const std::string& source) override { userScripts.push_back(source); }
    void removeUserScripts() override { userScripts.clear(); }
    void setMessageHandler(std::function<void(const nlohmann::json&)> h) override { handler = std::move(h); }
    void loadFile(const std::string& path, const std::string& folder) override
    {
        loadedPath = path;
        readAccess = folder;
    }
    void evaluateJavaScript(const std::string& script, Completion completion) override
    {
        calls.push_back({script, std::nullopt, std::move(completion)});
    }
    void callAsyncJavaScript(const std::string& body, const nlohmann::json& args, Completion completion) override
    {
        calls.push_back({body, args, std::move(completion)});
    }
    bool executeEditingCommand(const std::string& action) override
    {
        editingCommands.push_back(action);
        return acceptsEditing;
    }
    // Kept for the test to ask as the page would.
    void setStillSource(StillSource source) override { stillSource = std::move(source); }
    void setThumbnailSource(ThumbnailSource source) override { thumbnailSource = std::move(source); }
    // As a process ending would, every call still waiting fails; the scripts then in place
    // are the ones the fresh page was started with.
    void reloadInFreshProcess() override
    {
        ++reloads;
        scriptsAtReload = userScripts;
        failWaitingCalls();
    }
    void endProcess() override
    {
        ++ends;
        failWaitingCalls();
    }
    void failWaitingCalls()
    {
        std::deque<Call> waiting = std::move(calls);
        calls.clear();
        for (auto& call : waiting)
            if (call.completion) call.completion(std::nullopt, std::string("the web process was terminated"));
    }
    void setProcessEndedHandler(std::function<void(const std::string&)> h) override { processEnded = std::move(h); }

    // Answers the oldest unanswered call whose script contains `fragment`; false if none.
    bool answer(const std::string& fragment, std::optional<nlohmann::json> value = nlohmann::json(true),
                std::optional<std::string> error = std::nullopt)
    {
        for (auto it = calls.begin(); it != calls.end(); ++it) {
            if (it->script.find(fragment) == std::string::npos) continue;
            Call call = std::move(*it);
            calls.erase(it);
            if (call.completion) call.completion(std::move(value), std::move(error));
            return true;
        }
        return false;
    }
    size_t countCalls(const std::string& fragment) const
    {
        size_t n = 0;
        for (const auto& c : calls) n += c.script.find(fragment) != std::string::npos;
        return n + std::count_if(history.begin(), history.end(),
                                 [&](const std::string& s) { return s.find(fragment) != std::string::npos; });
    }
    const Call* find(const std::string& fragment) const
    {
        for (const auto& c : calls)
            if (c.script.find(fragment) != std::string::npos) return &c;
        return nullptr;
    }
    // Posts a message as the page would.
    void post(const nlohmann::json& body) const { handler(body); }

    std::vector<std::string> userScripts;
    std::function<void(const nlohmann::json&)> handler;
    std::string loadedPath, readAccess;
    std::deque<Call> calls;
    std::vector<std::string> history;  // scripts of calls already answered are not kept here
    std::vector<std::string> editingCommands;
    bool acceptsEditing = true;
    StillSource stillSource;
    ThumbnailSource thumbnailSource;
    int reloads = 0;
    int ends = 0;  // endProcess calls
    std::vector<std::string> scriptsAtReload;
    std::function<void(const std::string&)> processEnded;
};

class FakeFrozenView final : public FrozenView {
public:
    bool hasSuperview() const override { return superview; }
    void setFrame(Rect f) override { frame_ = f; }
    Rect frame() const override { return frame_; }
    void setContents(Image image) override { contents = image; }
    void setHidden(bool h) override { hidden = h; }
    bool isHidden() const override { return hidden; }

    bool superview = true;
    Rect frame_;
    Image contents;
    bool hidden = true;
};

class FakePanel final : public PanelWindow {
public:
    explicit FakePanel(Rect f) : frame_(f) {}
    WebView& webView() override { return web; }
    FrozenView& frozenView() override { return frozen; }
    void placeOn(const Screen& s) override
    {
        frame_ = s.frame;
        placedOn = s;
        ++setFrameCount;
    }
    Rect frame() const override { return frame_; }
    Rect containerBounds() const override { return Rect{{0, 0}, frame_.size}; }
    std::optional<Screen> screen() const override { return onScreen; }
    void setIgnoresMouseEvents(bool i) override { ignoresMouse = i; }
    void makeKeyAndOrderFront() override
    {
        visible = true;
        key = grantsKey && !offScreen;  // X refuses the focus to a window that is not mapped
        ++orderFrontCount;
    }
    void makeWebViewFirstResponder() override { ++firstResponderCount; }
    bool isKeyWindow() const override { return key; }
    bool isVisible() const override { return visible; }
    void orderOut() override
    {
        visible = false;
        key = false;
        ++orderOutCount;
    }
    void setKeyEquivalentHandler(std::function<bool(const KeyEvent&)> h) override { keyHandler = std::move(h); }
    void setResignKeyHandler(std::function<void()> h) override { resignHandler = std::move(h); }

    // The panel loses focus as it would when the user clicks elsewhere.
    void resignKey()
    {
        key = false;
        if (resignHandler) resignHandler();
    }

    FakeWebView web;
    FakeFrozenView frozen;
    Rect frame_;
    std::optional<Screen> onScreen;
    std::optional<Screen> placedOn;
    bool ignoresMouse = false, visible = false, key = false, grantsKey = true;
    bool offScreen = false;  // taken off the screen by a capture; still visible to the caller
    int setFrameCount = 0, orderFrontCount = 0, orderOutCount = 0, firstResponderCount = 0;
    std::function<bool(const KeyEvent&)> keyHandler;
    std::function<void()> resignHandler;
};

class FakeWindowSystem final : public WindowSystem {
public:
    std::unique_ptr<PanelWindow> createPanel(Rect contentRect) override
    {
        auto p = std::make_unique<FakePanel>(contentRect);
        panel = p.get();
        return p;
    }
    FakePanel* panel = nullptr;  // owned by the controller's OverlayPanel
};

class FakeScreens final : public Screens {
public:
    std::vector<Screen> screens() const override { return list; }
    std::optional<Screen> mainScreen() const override
    {
        if (list.empty()) return std::nullopt;
        return list.front();
    }
    std::optional<Screen> screenUserIsOn() const override { return userOn; }

    std::vector<Screen> list;
    std::optional<Screen> userOn;
};

class FakeScreenCapture final : public ScreenCapture {
public:
    struct Request {
        std::string displayID;
        int width, height;
        Completion completion;
    };
    bool isSupported() const override { return supported; }
    bool preflightAccess() const override { return access; }
    void requestAccess() override { ++accessRequests; }
    void openAccessSettings() override { ++settingsOpened; }
    void capture(const std::string& id, int w, int h, Completion c) override
    {
        FakePanel* panel = windows ? windows->panel : nullptr;
        if (takesWindowsOff && panel && panel->visible) {
            panel->offScreen = true;
            panel->key = false;
        }
        requests.push_back({id, w, h, std::move(c)});
    }
    void whenWindowsBack(std::function<void()> then) override
    {
        FakePanel* panel = windows ? windows->panel : nullptr;
        if (panel && panel->offScreen)
            windowsBack.push_back(std::move(then));
        else
            then();
    }

    // Completes the oldest request; a panel held off the screen comes back first.
    void complete(Image image, std::optional<std::string> error = std::nullopt)
    {
        Request r = std::move(requests.front());
        requests.pop_front();
        if (FakePanel* panel = windows ? windows->panel : nullptr; panel && panel->offScreen) {
            panel->offScreen = false;
            std::vector<std::function<void()>> back = std::move(windowsBack);
            windowsBack.clear();
            for (auto& then : back) then();
        }
        r.completion(std::move(image), std::move(error));
    }

    bool supported = true, access = true;
    bool takesWindowsOff = false;
    int accessRequests = 0, settingsOpened = 0;
    std::deque<Request> requests;
    std::vector<std::function<void()>> windowsBack;
    FakeWindowSystem* windows = nullptr;  // where the panel is, for takesWindowsOff
};

class FakeHotKeys final : public HotKeys {
public:
    void installHandler(Handler h) override { handler = std::move(h); }
    void registerHotKey(uint32_t keyCode, uint32_t modifiers, uint32_t signature, uint32_t id,
                        const std::string& displayName, Completion completion) override
    {
        registered.push_back({keyCode, modifiers, signature, id, displayName});
        if (holdAnswers) {
            pending[id] = std::move(completion);
            return;
        }
        auto it = failures.find(id);
        if (it != failures.end())
            completion(it->second, 0);
        else
            completion(0, 1000 + id);
    }
    // Gives the held answer for `id`: success when `status` is 0.
    void answer(uint32_t id, int status)
    {
        Completion c = std::move(pending.at(id));
        pending.erase(id);
        c(status, status == 0 ? 1000 + id : 0);
    }
    void press(uint32_t signature, uint32_t id) const { handler(signature, id); }

    struct Registration {
        uint32_t keyCode, modifiers, signature, id;
        std::string displayName;
    };
    Handler handler;
    std::vector<Registration> registered;
    std::map<uint32_t, int> failures;  // id → status to fail with
    bool holdAnswers = false;
    std::map<uint32_t, Completion> pending;
};

class FakeDesktop final : public Desktop {
public:
    void terminate() override { ++terminations; }
    void beep() override { ++beeps; }
    bool setClipboardPNG(std::vector<uint8_t> png) override
    {
        if (!clipboardAccepts) return false;
        clipboard = std::move(png);
        ++clipboardWrites;
        return true;
    }
    void openURL(const std::string& url) override { openedURLs.push_back(url); }
    bool spawnDetached(const std::string& program, const std::vector<std::string>& args, std::string* error) override
    {
        spawned.push_back({program, args});
        if (!spawnSucceeds && error) *error = "spawn refused";
        return spawnSucceeds;
    }
    int processID() const override { return 4242; }

    int terminations = 0, beeps = 0, clipboardWrites = 0;
    bool clipboardAccepts = true, spawnSucceeds = true;
    std::vector<uint8_t> clipboard;
    std::vector<std::string> openedURLs;
    std::vector<std::pair<std::string, std::vector<std::string>>> spawned;
};

class FakeLoginItem final : public LoginItem {
public:
    int status() const override { return enabled ? kEnabled : 0; }
    Outcome registerItem() override
    {
        ++registrations;
        if (failRegister) return Outcome::failure("registration refused");
        enabled = true;
        return {};
    }
    Outcome unregisterItem() override
    {
        ++unregistrations;
        enabled = false;
        return {};
    }
    // Unlike the real entry, registering does not change what it names: the test says.
    std::optional<std::string> registeredProgram() const override { return program; }
    std::optional<std::string> program;
    bool enabled = false, failRegister = false;
    int registrations = 0, unregistrations = 0;
};

// Warnings come when the test calls warn().
class FakeMemoryPressure final : public MemoryPressure {
public:
    void setWarningHandler(std::function<void(int)> h) override { handler = std::move(h); }
    void warn(int level)
    {
        if (handler) handler(level);
    }
    std::function<void(int)> handler;
};

// Everything a controller test needs, alive for the test's duration.
struct FakePlatform {
    FakeWindowSystem windows;
    FakeScreens screens;
    FakeScreenCapture capture;
    FakeHotKeys hotKeys;
    FakeDesktop desktop;
    FakeLoginItem loginItem;
    FakeNotifications notifications;
    FakeMemoryPressure memory;

    FakePlatform() { capture.windows = &windows; }
    Platform platform()
    {
        Platform p{windows, screens, capture, hotKeys, desktop, loginItem, nullptr, &notifications};
        p.memory = &memory;
        return p;
    }
};

}  // namespace gd::test
