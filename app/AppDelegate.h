#pragma once
// The one controller. Every field of session state lives here, in this order, and every
// operation is a member function; the functions are defined in the folder named in the
// heading above them. All of it runs on the main thread: background work comes back through
// the main queue, and a late result recognises itself by `showCount`, `noteID` or
// `pendingCopy` taken when the work started.

#include "library/PreparedPNG.h"
#include "overlay/OverlayPanel.h"
#include "platform/Application.h"
#include "platform/Dispatch.h"
#include "platform/HotKeys.h"
#include "platform/Image.h"
#include "platform/Platform.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace gd {

class Updater;

class AppDelegate final : public ApplicationDelegate, public std::enable_shared_from_this<AppDelegate> {
public:
    using Action = std::function<void(AppDelegate&)>;
    using Json = nlohmann::json;

    struct Pending {
        Image image;
        std::string kind;  // "screenshot", "drawing" or "edit"
        std::shared_ptr<const PreparedPNG> png;  // the image's PNG, encoding while the note is open; null for "edit"
    };

    // Use create(): callbacks hold the controller through weak pointers.
    static std::shared_ptr<AppDelegate> create(Platform platform);
    explicit AppDelegate(Platform platform);
    ~AppDelegate() override;

    /* Panel and views: present from createWindow on, for the life of the process */
    std::unique_ptr<OverlayPanel> window;
    WebView* webView = nullptr;        // borrowed from `window`
    FrozenView* frozenView = nullptr;  // borrowed from `window`

    /* Frozen image state of the current showing; reset by clearSnapshot */
    Image snapshot;                    // the showing's capture, or the held capture or library image
    std::string sessionShot;           // still name of the showing; empty until named
    bool sessionShotWanted = false;    // the page's history names sessionShot
    bool sessionShotSaved = false;     // the still went to the writer (at most once a showing)
    Image shown;                       // what the frozen view shows
    std::string shownShot;             // still name of `shown`
    std::optional<std::string> boardShot;  // history still chosen on the board, set before it loads
    std::optional<std::string> pendingCopy;  // identity of the copy in flight
    bool showsSnapshot = true;         // the page's background switch
    bool isCapturing = false;          // the background capture is in flight
    int64_t showCount = 0;             // generation of the frozen state; +1 on every clearSnapshot

    /* Hot keys */
    std::vector<HotKeyRef> hotKeyRefs;  // only appended to; never unregistered
    bool toldKeysRefused = false;       // the notice that the desktop kept the keys from us (once a run)
    bool toldNoCapture = false;         // the notice that this desktop cannot capture (once a run)

    /* Overlay and note state */
    bool isShown = false;              // set first thing in show, cleared first thing in hide
    bool captureOnly = false;          // the panel holds an image only for its note
    bool noteOpen = false;
    int64_t noteID = 0;                // generation of notes; +1 on beginNote and on endNote
    std::optional<Pending> pending;    // the image the note will be saved with
    std::optional<std::string> editPath;  // library path under edit; cleared by hide
    std::optional<Json> queuedNote;    // a "save" that came before `pending`
    double captureScale = 1.0;         // pixels per point of the image held in capture-only mode

    /* Library view of the current showing; reset by clearSearchView in show and hide */
    std::set<std::string> searchShown;  // ids of the results sent to the page: the only ones served or acted on
    int64_t searchAsked = -1;           // sequence number of the page's latest query
    std::optional<std::pair<int64_t, std::string>> searchQueued;  // the latest query asked while one ran
    bool searchRunning = false;         // a search is on the pool; cleared only by its own answer
    std::map<std::string, std::vector<WebView::ThumbnailReply>> thumbnailsMaking;  // by file; emptied only by the making's end

    /* Updates */
    std::unique_ptr<Updater> updaterController;  // present when a feed is configured
    std::function<void()> installUpdate;         // held install-now action; empty = absent
    bool updateDraining = false;                 // a pendingWrites notification is outstanding
    uint64_t updateDrain = 0;                    // which notification is current; bumped by an install

    /* Page readiness */
    std::optional<std::vector<Action>> waitingForOverlay = std::vector<Action>{};  // absent from each "ready" on

    /* The hidden page, started afresh to give back what its showings held */
    int64_t pageReleaseTicket = 0;            // +1 on every show and every start of the page; an older timer does nothing
    std::optional<std::string> pageHistory;   // the history the page last posted; a fresh page starts from it
    std::vector<double> pageEnds;             // when the page's process ended unasked (seconds, steady clock)
    bool pageShown = false;                   // the page has had a showing since it was loaded
    bool pageAsleep = false;                  // its process ended while unused; the next action starts it
    Json pageAsleepSettings;                  // the tool settings it had then, for the page started again

    /* Queues */
    const std::unique_ptr<SerialQueue> historyQueue;  // "<bundle id>.history", default QoS

    bool takingScreenshot = false;     // a screenshot is captured, or a library file loaded

    // ---- app/AppDelegate.cpp: launch
    void applicationWillFinishLaunching() override;
    void applicationDidFinishLaunching() override;

    // ---- shell/BundleRename.cpp
    bool moveToNewName();
    void migrateSupportFolder();

    // ---- shell/FirstLaunch.cpp
    void firstLaunchSetup();
    // A copy on a mounted volume or a translocated one: never renamed, never a login item.
    static bool isTransientBundlePath(const std::string& path);
    void showStartNotice();
    // What the user reads for a hot key (its id counted from 1) in a notice: "Alt+G", or the
    // accelerator set for it in the defaults.
    static std::string hotKeyLabel(uint32_t id, const std::optional<std::string>& accelerator);

    // ---- shell/UpdateGate.cpp
    void startUpdater();
    // The updater's downloaded-update callback; answers true (we install it ourselves).
    bool updaterWillInstallOnQuit(const std::string& displayVersion, std::function<void()> installNow);
    bool supportsGentleScheduledUpdateReminders() const { return true; }
    void installUpdateIfIdle();

    // ---- shell/HotKeys.cpp
    void registerHotKeys();
    void tellKeysRefused();
    void dispatchHotKey(uint32_t id);

    // ---- shell/URLCommands.cpp
    void handleURL(const std::string& text) override;
    bool applicationShouldHandleReopen(bool hasVisibleWindows) override;

    // ---- shell/DesktopSearch.cpp
    void startDesktopSearch();

    // ---- overlay/OverlayController.cpp
    void show();
    void hide();
    void toggle();
    void overlayDidLoad();
    void whenOverlayReady(Action action);
    // Starts a page that is asleep again; what needs it waits behind the gate.
    void wakePage();
    void windowDidResignKey();
    std::optional<Screen> screenUnderMouse() const;
    static std::string makeStillName(double scale);

    // ---- overlay/OverlayWindow.cpp
    void createWindow();
    // Loads the page with the history and `kept` (its tool settings as the page gave them,
    // or null) as its start-up scripts; actions wait for its "ready".
    void loadPage(const Json& kept, bool freshProcess);
    // Some seconds after a hide, the page is started in a fresh process, if the overlay is
    // still hidden and idle by then.
    void schedulePageRelease();
    // Five minutes after a page's "ready" with no use of it, its process is ended; the next
    // action that needs the page starts it again and waits for it.
    void schedulePageSleep();
    // Ends the page's process; the next action that needs the page wakes it (wakePage).
    void putPageToSleep(const Json& settings);
    // A low-memory warning: a hidden, idle page is put to sleep at once.
    void memoryRunsLow(int level);
    bool pageInUse() const;
    using PageAction = std::function<void(AppDelegate&, const Json& settings)>;
    // `then` with the page's tool settings (or null), `seconds` from now if the ticket still
    // holds and the page is not in use then; in use, it is tried again as long after.
    void whenPageIdle(int64_t ticket, double seconds, PageAction then);
    // `then` with the page's tool settings (or null) once the page answers, if the ticket still
    // holds and the page is not in use by then.
    void askSettingsThen(int64_t ticket, PageAction then);
    void pageProcessEnded(const std::string& reason);
    void updateFrozenView();
    std::optional<std::vector<uint8_t>> stillForPage(const std::string& name) const;
    void toggleSnapshot();
    void clearSnapshot();

    // ---- overlay/Bridge.cpp
    void userContentControllerDidReceive(const Json& body);

    // ---- overlay/SearchView.cpp
    void clearSearchView();
    void searchForPage(const Json& body);
    void startSearch(int64_t seq, std::string query);
    void actOnSearchResult(const Json& body);
    void thumbnailForPage(const std::string& id, WebView::ThumbnailReply reply);

    // ---- overlay/CopyAnnotations.cpp
    void copyAnnotations();
    void copyNoteImage(const Json& body);

    // ---- capture/ScreenCapture.cpp
    void capture();
    // The screenshot key and URL: capture() once the page is ready, or at once while it is
    // asleep, the note then waiting for the page.
    void captureWhenAsked();
    void requestScreenAccess();
    void captureScreen(const Screen& screen, std::function<void(Image)> completion);
    void captureSnapshot(const Screen& screen);
    void showHeld(Image image, const Screen& screen, const std::string& kind, double scale, Json prefill);
    void showCapture(Image image, const Screen& screen);

    // ---- capture/DrawingCapture.cpp
    void drawOnCapture();
    void captureDrawing();
    struct Background {
        Image image;
        double scale = 1.0;
    };
    // capture/Composite.cpp
    static Image composite(const Image& drawing, const std::optional<Background>& background, Size points);

    // ---- history/History.cpp
    std::string shotsURL() const;
    std::optional<std::string> shotURL(const std::string& name) const;
    double shownScale() const;
    void saveSessionShot();
    void saveHistory(const std::string& json, const std::vector<std::string>& shots);
    std::string loadHistoryJSON() const;
    // What a page being loaded starts from: the history the page last posted, or the file.
    std::string historyForPage() const;
    std::string supportFolder() const;  // $XDG_DATA_HOME/Glimmerdock

    // ---- history/BoardShots.cpp
    void showBoardShot(std::optional<std::string> name);

    // ---- notes/NoteFlow.cpp
    int64_t beginNote();
    void endNote();
    void openNote(const std::string& kind, Json prefill, std::function<void(std::optional<Json>)> then);
    void noteFinished(const Json& payload);
    void saveNote(const Json& payload);
    // The part of a screenshot that a note's "crop" ({x, y, width, height}, whole image
    // pixels) asks for: the image itself without a crop, the part when it lies wholly inside,
    // and the whole image with a log line for anything else.
    static Image croppedScreenshot(const Image& image, const Json& payload);

    // ---- notes/EditFile.cpp
    void edit(const std::string& filePath);

    // ---- notes/SaveNotice.cpp
    // `path` is the written file, empty when the save failed with `error`.
    void announceSave(const std::string& kind, const std::string& path, const std::string& error);
    // The same outcome in the overlay, over the drawing, while `showing` (the showCount taken
    // when the save began) is still on screen.
    void confirmSaveInOverlay(const std::string& path, const std::string& error, int64_t showing);

    // Not part of the session state: how the controller reaches the platform.
    Platform platform;
    std::weak_ptr<AppDelegate> weakSelf() { return weak_from_this(); }
};

// overlay/AnnotatedPNG.cpp: the ink composited over the same crop of the still, as opaque
// sRGB PNG bytes; absent on any failure. Pure; safe on any thread.
std::optional<std::vector<uint8_t>> annotatedPNG(const Image& still, int64_t x, int64_t y, const std::string& ink);
// overlay/AnnotatedPNG.cpp: standard padded Base64 (RFC 4648 alphabet, "=" padding), read
// strictly: any other character, a line break, a space or a data-URL prefix gives absent.
std::optional<std::vector<uint8_t>> decodeStrictBase64(const std::string& text);

}  // namespace gd
