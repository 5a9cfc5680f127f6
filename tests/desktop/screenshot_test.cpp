// Screenshots into the library and the history of drawing sessions, with the real program on
// the test display: what the note dialog is shown over, what lands in the library folder and
// its index, and what the support folder holds across a restart.

#include "desktop/DesktopHarness.h"

#include "platform/Image.h"

#include <cairo.h>
#include <nlohmann/json.hpp>

#include <ctime>

namespace gd::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A full-screen picture of another client: the harness's tiles above a white strip that holds
// a line of big text, as a document window would, for text recognition to find (Tesseract
// takes text set among the tiles for part of a picture). The test keeps every pixel, so a
// capture is compared with all of them.
class ScreenPicture {
public:
    static constexpr const char* kWord = "QUARTERLY";
    static constexpr int kBandTop = 760;

    ScreenPicture()
    {
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_) {
            ADD_FAILURE() << "ScreenPicture: cannot open the X display";
            return;
        }
        const int screen = DefaultScreen(dpy_);
        w_ = DisplayWidth(dpy_, screen);
        h_ = DisplayHeight(dpy_, screen);

        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w_, h_);
        cairo_surface_flush(surface);
        unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        for (int y = 0; y < h_; ++y) {
            auto* row = reinterpret_cast<uint32_t*>(data + size_t(y) * size_t(stride));
            for (int x = 0; x < w_; ++x) {
                RGB c = TestPattern::colorAt(x, y);
                row[x] = (uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b;
            }
        }
        cairo_surface_mark_dirty(surface);
        cairo_t* cr = cairo_create(surface);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_rectangle(cr, 0, kBandTop, w_, h_ - kBandTop);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr, 72);
        cairo_move_to(cr, 420, kBandTop + 180);
        cairo_show_text(cr, (std::string(kWord) + " REPORT").c_str());
        cairo_destroy(cr);
        cairo_surface_flush(surface);

        pixels_.resize(size_t(w_) * size_t(h_));
        for (int y = 0; y < h_; ++y) {
            auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride));
            for (int x = 0; x < w_; ++x)
                pixels_[size_t(y) * size_t(w_) + size_t(x)] =
                    RGB{uint8_t(row[x] >> 16), uint8_t(row[x] >> 8), uint8_t(row[x])};
        }
        cairo_surface_destroy(surface);

        Visual* visual = DefaultVisual(dpy_, screen);
        const int depth = DefaultDepth(dpy_, screen);
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, unsigned(w_), unsigned(h_), 0, depth,
                                InputOutput, visual, CWOverrideRedirect, &attrs);
        Pixmap pixmap = XCreatePixmap(dpy_, window_, unsigned(w_), unsigned(h_), unsigned(depth));
        XImage* img = XCreateImage(dpy_, visual, unsigned(depth), ZPixmap, 0, nullptr, unsigned(w_), unsigned(h_), 32, 0);
        img->data = static_cast<char*>(std::malloc(size_t(img->bytes_per_line) * size_t(h_)));
        for (int y = 0; y < h_; ++y)
            for (int x = 0; x < w_; ++x) XPutPixel(img, x, y, pack(at(x, y), visual));
        GC gc = XCreateGC(dpy_, pixmap, 0, nullptr);
        XPutImage(dpy_, pixmap, gc, img, 0, 0, 0, 0, unsigned(w_), unsigned(h_));
        XFreeGC(dpy_, gc);
        XDestroyImage(img);
        XSetWindowBackgroundPixmap(dpy_, window_, pixmap);
        XFreePixmap(dpy_, pixmap);
        XStoreName(dpy_, window_, "Glimmerdock test picture");
        XMapRaised(dpy_, window_);
        XSync(dpy_, False);
        XDisplay reader;
        if (!XDisplay::waitUntil([&] { return reader.pixel(437, 301) == at(437, 301) && reader.pixel(w_ - 3, h_ - 2) == at(w_ - 3, h_ - 2); }, 3))
            ADD_FAILURE() << "ScreenPicture: the picture did not appear on screen";
    }
    ~ScreenPicture()
    {
        if (!dpy_) return;
        takeOffScreen();
        XCloseDisplay(dpy_);
    }

    // Removes the window; at() still answers what it showed. Once this returns, the screen
    // shows whatever is left without it.
    void takeOffScreen()
    {
        if (!window_) return;
        // The removal changes nothing on screen when a still of the picture lies under it, so
        // a black square above everything goes in the same batch, and its going shows that the
        // compositor has painted both.
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.background_pixel = BlackPixel(dpy_, DefaultScreen(dpy_));
        Window marker = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 16, 16, 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
        XMapRaised(dpy_, marker);
        XSync(dpy_, False);
        XDisplay reader;
        if (!XDisplay::waitUntil([&] { return reader.pixel(8, 8) == RGB{}; }, 3))
            ADD_FAILURE() << "ScreenPicture: the marker never showed";
        XDestroyWindow(dpy_, window_);
        XDestroyWindow(dpy_, marker);
        XSync(dpy_, False);
        window_ = 0;
        if (!XDisplay::waitUntil([&] { return !(reader.pixel(8, 8) == RGB{}); }, 3))
            ADD_FAILURE() << "ScreenPicture: the marker never went";
    }
    ScreenPicture(const ScreenPicture&) = delete;
    ScreenPicture& operator=(const ScreenPicture&) = delete;

    int width() const { return w_; }
    int height() const { return h_; }
    RGB at(int x, int y) const { return pixels_[size_t(y) * size_t(w_) + size_t(x)]; }

private:
    static unsigned long pack(RGB c, Visual* v)
    {
        auto put = [](uint8_t value, unsigned long mask) -> unsigned long {
            int shift = __builtin_ctzl(mask);
            unsigned long max = mask >> shift;
            return ((unsigned long)value * max / 255) << shift;
        };
        return put(c.r, v->red_mask) | put(c.g, v->green_mask) | put(c.b, v->blue_mask);
    }

    Display* dpy_ = nullptr;
    Window window_ = 0;
    int w_ = 0, h_ = 0;
    std::vector<RGB> pixels_;
};

struct Box {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;  // inclusive; empty when x1 < x0
    long count = 0;
    void add(int x, int y)
    {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        ++count;
    }
    bool inside(int ax0, int ay0, int ax1, int ay1) const { return count == 0 || (x0 >= ax0 && y0 >= ay0 && x1 <= ax1 && y1 <= ay1); }
};

std::ostream& operator<<(std::ostream& os, const Box& b)
{
    if (b.count == 0) return os << "no differing pixels";
    return os << b.count << " differing pixels within x " << b.x0 << ".." << b.x1 << ", y " << b.y0 << ".." << b.y1;
}

// Where the whole screen differs from the picture.
Box screenDifferences(const XDisplay& x, const ScreenPicture& picture)
{
    Box box;
    auto screen = x.rootPixels(0, 0, picture.width(), picture.height());
    if (screen.size() != size_t(picture.width()) * size_t(picture.height())) return box;
    for (int py = 0; py < picture.height(); ++py)
        for (int px = 0; px < picture.width(); ++px)
            if (!(screen[size_t(py) * size_t(picture.width()) + size_t(px)] == picture.at(px, py))) box.add(px, py);
    return box;
}

int rowDifferences(const XDisplay& x, const ScreenPicture& picture, int x0, int x1, int y)
{
    auto row = x.rootPixels(x0, y, x1 - x0, 1);
    int n = 0;
    for (int i = 0; i < int(row.size()); ++i) n += !(row[size_t(i)] == picture.at(x0 + i, y));
    return n;
}

// Pixels of a row that are far from the picture, as ink is: a lossy still of the picture
// under them stays below the threshold.
int inkedPixels(const XDisplay& x, const ScreenPicture& picture, int x0, int x1, int y)
{
    auto row = x.rootPixels(x0, y, x1 - x0, 1);
    int n = 0;
    for (int i = 0; i < int(row.size()); ++i) {
        RGB want = picture.at(x0 + i, y);
        const RGB& got = row[size_t(i)];
        n += std::max({std::abs(got.r - want.r), std::abs(got.g - want.g), std::abs(got.b - want.b)}) > 48;
    }
    return n;
}

// How far a lossy copy of the picture is from it: the mean channel difference over all
// pixels, and the largest one at the tiles' centres (away from the edges a codec blurs).
struct Likeness {
    double mean = 1e9;
    int worstAtCentres = 1 << 30;
};

Likeness likeness(const Image& image, const ScreenPicture& picture)
{
    Likeness l;
    if (!image || image.width() != picture.width() || image.height() != picture.height()) return l;
    const std::vector<uint8_t> rgba = images::rgbaPixels(image);
    if (rgba.size() != size_t(image.width()) * size_t(image.height()) * 4) return l;
    auto channelDiff = [&](int px, int py) {
        const uint8_t* p = &rgba[(size_t(py) * size_t(image.width()) + size_t(px)) * 4];
        RGB want = picture.at(px, py);
        return std::max({std::abs(p[0] - want.r), std::abs(p[1] - want.g), std::abs(p[2] - want.b)});
    };
    double sum = 0;
    for (int py = 0; py < image.height(); ++py)
        for (int px = 0; px < image.width(); ++px) sum += channelDiff(px, py);
    l.mean = sum / (double(image.width()) * image.height());
    l.worstAtCentres = 0;
    for (int py = 32; py < image.height(); py += 64) {
        if (py > ScreenPicture::kBandTop - 40) break;  // the strip's letters have edges everywhere
        for (int px = 32; px < image.width(); px += 64) l.worstAtCentres = std::max(l.worstAtCentres, channelDiff(px, py));
    }
    return l;
}

std::optional<std::string> readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::optional<Json> readJson(const std::string& path)
{
    auto text = readText(path);
    if (!text) return std::nullopt;
    Json j = Json::parse(*text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

std::vector<std::string> filesUnder(const std::string& folder)
{
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(folder, ec)) return out;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) out.push_back(fs::relative(it->path(), folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

// The file-name date of a moment, as the library names its files.
std::string nameDate(double millisecondsSince1970)
{
    std::time_t t = std::time_t(millisecondsSince1970 / 1000);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d at %H.%M.%S", &local);
    return buf;
}

double nowMilliseconds()
{
    return double(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class Screenshot : public ::testing::Test {
protected:
    static void SetUpTestSuite() { XSetErrorHandler(tolerateVanishedWindows); }

    void SetUp() override
    {
        ASSERT_TRUE(x) << "no display: run through tests/desktop/session";
        home.writeDefaults({{"libraryPath", library()}});
        run({"xdotool", "mousemove", std::to_string(kPointerX), std::to_string(kPointerY)});
        focusRoot();
    }

    std::string library() const { return home.path() + "/Lib"; }
    std::string historyFile() const { return home.supportFolder() + "/history.json"; }
    std::string stills() const { return home.supportFolder() + "/stills"; }

    // Alt-Shift-S until the panel is up with the keyboard. The panel comes forward only once
    // the page has opened the dialog, and presses made while it is open are refused, so
    // repeating the key (for the grab that comes a moment after start-up) is harmless.
    std::optional<WindowInfo> openScreenshotDialog(Program& app)
    {
        if (!app.waitForLine("Glimmerdock: started version", 15, Match::Prefix)) {
            if (auto status = app.waitForExit(0)) ADD_FAILURE() << "the program exited with status " << *status;
            return std::nullopt;
        }
        std::optional<WindowInfo> w;
        auto start = Clock::now();
        while (!w && secondsSince(start) < 20 && !app.hasExited()) {
            xdotool({"key", "alt+shift+s"});
            XDisplay::waitUntil([&] { return (w = x.mappedWindowOf(app.pid())).has_value(); }, 1.5);
        }
        if (!w) {
            ADD_FAILURE() << "Alt-Shift-S brought up nothing; the program printed:\n" << app.transcript();
            return std::nullopt;
        }
        if (!XDisplay::waitUntil([&] { return x.focus() == w->id; }, 3)) {
            ADD_FAILURE() << "the note dialog's panel never got the keyboard (focus on " << x.focus() << ")";
            return std::nullopt;
        }
        return w;
    }

    // A stroke from (x0, y) to (x1, y) with the pen.
    void drawStroke(int x0, int x1, int y)
    {
        xdotool({"mousemove", std::to_string(x0), std::to_string(y), "mousedown", "1"});
        for (int px = x0 + 20; px <= x1; px += 20) xdotool({"mousemove", std::to_string(px), std::to_string(y)});
        xdotool({"mouseup", "1"});
    }

    // Shows the overlay, draws one stroke at row `y` and ends the session with Escape; waits
    // until history.json differs from `previous`.
    std::optional<std::string> drawSessionAndEscape(Program& app, int y, const std::optional<std::string>& previous)
    {
        if (!showOverlayOnceReady(app)) return std::nullopt;
        drawStroke(300, 900, y);
        size_t from = app.mark();
        xdotool({"key", "Escape"});
        if (!app.waitForLine(kHiddenLine, 3, Match::Exact, from)) return std::nullopt;
        std::optional<std::string> text;
        XDisplay::waitUntil([&] { return (text = readText(historyFile())) && text != previous; }, 5);
        if (!text || text == previous) {
            ADD_FAILURE() << "history.json was not written; the program printed:\n" << app.transcript(from);
            return std::nullopt;
        }
        return text;
    }

    static constexpr int kPointerX = 300, kPointerY = 700;
    // Generously around the dialog (420 CSS pixels wide, centred, from 22% of the height).
    static constexpr int kDialogX0 = 650, kDialogY0 = 180, kDialogX1 = 1270, kDialogY1 = 800;

    XDisplay x;
    Home home;
};

TEST_F(Screenshot, AltShiftS_OpensTheDialogOverAStillOfTheScreen)
{
    ScreenPicture picture;
    Program app(home);
    auto w = openScreenshotDialog(app);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->x, 0);
    EXPECT_EQ(w->y, 0);
    EXPECT_EQ(w->width, 1920);
    EXPECT_EQ(w->height, 1080);

    // The picture goes away: what is on screen now is the program's still and its dialog. The
    // pointer sat in the picture when it was captured; it must not be in the still.
    auto dialogOnly = [&](const Box& b) { return b.count > 20000 && b.inside(kDialogX0, kDialogY0, kDialogX1, kDialogY1); };
    Box live;
    EXPECT_TRUE(XDisplay::waitUntil([&] { return dialogOnly(live = screenDifferences(x, picture)); }, 3))
        << "over the live picture the dialog is not all that differs: " << live;
    picture.takeOffScreen();
    Box frozen = screenDifferences(x, picture);
    EXPECT_TRUE(dialogOnly(frozen)) << "without the picture, the screen is not its still under the dialog: " << frozen;
    EXPECT_FALSE(app.hasExited());
}

// Asked for while the page is asleep (unused for minutes, its process ended), the screenshot
// is of the screen at the key, not of what is there once the page has started again.
TEST_F(Screenshot, AltShiftSWhileThePageIsAsleep_TheStillIsTheScreenAtTheKey)
{
    Program::Options options;
    options.maxLifetime = 480;
    Program app(home, options);
    ASSERT_TRUE(app.waitForLine(kPageAsleepLine, 330, Match::Exact)) << app.transcript();
    ScreenPicture picture;
    xdotool({"mousemove", std::to_string(kPointerX), std::to_string(kPointerY), "sleep", "0.5"});
    const size_t from = app.mark();
    xdotool({"key", "alt+shift+s"});
    // Gone long before the page has started again, long after an immediate capture.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    picture.takeOffScreen();
    std::optional<WindowInfo> w;
    ASSERT_TRUE(XDisplay::waitUntil([&] { return (w = x.mappedWindowOf(app.pid())).has_value(); }, 10))
        << "Alt-Shift-S brought up nothing; the program printed:\n" << app.transcript(from);
    ASSERT_TRUE(XDisplay::waitUntil([&] { return x.focus() == w->id; }, 5)) << "the note dialog never got the keyboard";
    auto dialogOnly = [&](const Box& b) { return b.count > 20000 && b.inside(kDialogX0, kDialogY0, kDialogX1, kDialogY1); };
    Box frozen;
    EXPECT_TRUE(XDisplay::waitUntil([&] { return dialogOnly(frozen = screenDifferences(x, picture)); }, 3))
        << "the still under the dialog is not the screen at the key: " << frozen;
    xdotool({"key", "Escape"});
    EXPECT_TRUE(app.waitForLine(kHiddenLine, 5, Match::Exact, from)) << app.transcript(from);
}

TEST_F(Screenshot, NoteFolderAndTags_SaveThePngWithItsIndexItem)
{
    ScreenPicture picture;
    Program app(home);
    ASSERT_TRUE(openScreenshotDialog(app));

    const std::string note = "Numbers for the board";
    xdotool({"type", "--delay", "20", note});
    xdotool({"key", "Tab"});
    xdotool({"type", "--delay", "20", "Reports"});
    xdotool({"key", "Tab"});
    xdotool({"type", "--delay", "20", "finance, q3"});
    const double before = nowMilliseconds();
    size_t from = app.mark();
    xdotool({"key", "ctrl+Return"});

    auto saved = app.findLine("Glimmerdock: saved ", 10, Match::Prefix, from);
    ASSERT_TRUE(saved) << "nothing saved; the program printed:\n" << app.transcript(from);
    const double after = nowMilliseconds();
    EXPECT_TRUE(app.waitForLine(kHiddenLine, 3, Match::Exact, from));
    EXPECT_TRUE(XDisplay::waitUntil([&] { return !x.mappedWindowOf(app.pid()); }, 3)) << "the panel is still up";

    const std::string key = saved->substr(std::strlen("Glimmerdock: saved "));
    auto index = readJson(library() + "/.glimmerdock.json");
    ASSERT_TRUE(index) << "no readable index in the library";
    ASSERT_TRUE((*index)["items"].is_object()) << index->dump(2);
    ASSERT_EQ((*index)["items"].size(), 1u) << index->dump(2);
    ASSERT_TRUE((*index)["items"].contains(key)) << key << " is not in\n" << index->dump(2);
    const Json item = (*index)["items"][key];
    EXPECT_EQ(item.value("kind", ""), "screenshot");
    EXPECT_EQ(item.value("note", ""), note);
    EXPECT_EQ(item["tags"], Json::array({"finance", "q3"}));
    EXPECT_EQ(item.value("width", 0), 1920);
    EXPECT_EQ(item.value("height", 0), 1080);
    ASSERT_TRUE(item["createdAt"].is_number()) << item.dump();
    const double createdAt = item["createdAt"].get<double>();
    EXPECT_GE(createdAt, before - 1000);
    EXPECT_LE(createdAt, after + 1000);
    // The name carries the moment of saving, in local time.
    EXPECT_EQ(key, "Reports/Screenshot " + nameDate(createdAt) + ".png");
    EXPECT_EQ(filesUnder(library()), (std::vector<std::string>{".glimmerdock.json", key})) << "the library holds other files";

    Image png = images::decodeFile(library() + "/" + key);
    ASSERT_TRUE(png) << "the saved file is not an image";
    EXPECT_EQ(png.width(), 1920);
    EXPECT_EQ(png.height(), 1080);
    const Likeness l = likeness(png, picture);
    EXPECT_EQ(l.mean, 0.0) << "the PNG is not the screen's pixels";
    EXPECT_EQ(l.worstAtCentres, 0);

    // Recognition runs after the save and writes the text into the same item.
    std::string text;
    XDisplay::waitUntil([&] {
        auto again = readJson(library() + "/.glimmerdock.json");
        if (!again || !(*again)["items"].contains(key)) return false;
        const Json& t = (*again)["items"][key]["text"];
        if (!t.is_string()) return false;
        text = t.get<std::string>();
        return true;
    }, 30);
    EXPECT_NE(text.find(ScreenPicture::kWord), std::string::npos) << "recognised text: \"" << text << "\"";
    auto last = readJson(library() + "/.glimmerdock.json");
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["items"][key].value("note", ""), note) << "storing the text lost the note";
}

// Shift-Tab walks the dialog backwards and wraps, as X sends it: ISO_Left_Tab with Shift held.
TEST_F(Screenshot, ShiftTab_MovesBackThroughTheDialog)
{
    Program app(home);
    ASSERT_TRUE(openScreenshotDialog(app));

    // From the note: Save, Cancel, then Tags.
    xdotool({"key", "shift+Tab", "shift+Tab", "shift+Tab"});
    xdotool({"type", "--delay", "20", "urgent"});
    xdotool({"key", "shift+Tab"});
    xdotool({"type", "--delay", "20", "Back"});
    size_t from = app.mark();
    xdotool({"key", "ctrl+Return"});

    auto saved = app.findLine("Glimmerdock: saved ", 10, Match::Prefix, from);
    ASSERT_TRUE(saved) << "nothing saved; the program printed:\n" << app.transcript();
    const std::string key = saved->substr(std::strlen("Glimmerdock: saved "));
    EXPECT_EQ(key.rfind("Back/Screenshot ", 0), 0u) << key;
    auto index = readJson(library() + "/.glimmerdock.json");
    ASSERT_TRUE(index && (*index)["items"].contains(key)) << "no index item for " << key;
    const Json item = (*index)["items"][key];
    EXPECT_EQ(item["tags"], Json::array({"urgent"})) << item.dump();
    EXPECT_EQ(item.value("note", "?"), "");
}

// The pixels of `image` against the test pattern at root (x0, y0): a description of the
// first faults, empty when every pixel matches.
std::string patternFaults(const Image& image, int x0, int y0)
{
    const std::vector<uint8_t> rgba = images::rgbaPixels(image);
    std::ostringstream out;
    int bad = 0;
    for (int j = 0; j < image.height(); ++j)
        for (int i = 0; i < image.width(); ++i) {
            const size_t k = (size_t(j) * size_t(image.width()) + size_t(i)) * 4;
            const RGB got{rgba[k], rgba[k + 1], rgba[k + 2]}, want = TestPattern::colorAt(x0 + i, y0 + j);
            if (!(got == want) && bad++ < 5) out << "at " << x0 + i << "," << y0 + j << ": " << got << " instead of " << want << "\n";
        }
    if (bad > 5) out << "(" << bad - 5 << " more)\n";
    return out.str();
}

TEST_F(Screenshot, DraggedPart_IsAllThatIsCopiedAndSaved)
{
    TestPattern pattern;
    Program app(home);
    ASSERT_TRUE(openScreenshotDialog(app));
    // The window has its keyboard before the page is laid out at the window's size (it starts
    // at GTK's 200 × 200), and a drag before then falls outside the page, as a person's would
    // if they dragged before the dialog was there to see. So wait for the dialog in its place:
    // its right margin, centred on the screen and opaque.
    auto nearPanel = [](RGB c) { return std::abs(c.r - 28) <= 3 && std::abs(c.g - 28) <= 3 && std::abs(c.b - 30) <= 3; };
    ASSERT_TRUE(XDisplay::waitUntil([&] { return nearPanel(x.pixel(1180, 320)); }, 10))
        << "the dialog is not in its place: " << x.pixel(1180, 320);
    // Beside the dialog, from the bottom-right corner to the top-left one.
    constexpr int kX0 = 101, kY0 = 503, kX1 = 413, kY1 = 707;
    xdotool({"mousemove", std::to_string(kX1), std::to_string(kY1), "mousedown", "1"});
    xdotool({"mousemove", "300", "600"});
    xdotool({"mousemove", std::to_string(kX0), std::to_string(kY0)});
    xdotool({"mouseup", "1"});

    xdotool({"key", "alt+c"});
    std::optional<std::string> png;
    XDisplay::waitUntil([&] { return (png = clipboard("image/png", 1)).has_value(); }, 5);
    ASSERT_TRUE(png) << "Alt+C put no image on the clipboard; the program printed:\n" << app.transcript();
    const Image copied = images::decodeData(reinterpret_cast<const uint8_t*>(png->data()), png->size());
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied.width(), kX1 - kX0);
    EXPECT_EQ(copied.height(), kY1 - kY0);
    EXPECT_EQ(patternFaults(copied, kX0, kY0), "");
    EXPECT_TRUE(x.mappedWindowOf(app.pid())) << "copying closed the dialog";

    size_t from = app.mark();
    xdotool({"key", "ctrl+Return"});
    auto saved = app.findLine("Glimmerdock: saved ", 10, Match::Prefix, from);
    ASSERT_TRUE(saved) << "nothing saved; the program printed:\n" << app.transcript(from);
    const std::string key = saved->substr(std::strlen("Glimmerdock: saved "));
    const Image file = images::decodeFile(library() + "/" + key);
    ASSERT_TRUE(file);
    EXPECT_EQ(file.width(), kX1 - kX0);
    EXPECT_EQ(file.height(), kY1 - kY0);
    EXPECT_EQ(patternFaults(file, kX0, kY0), "");
    auto index = readJson(library() + "/.glimmerdock.json");
    ASSERT_TRUE(index);
    EXPECT_EQ((*index)["items"][key].value("width", 0), kX1 - kX0) << "the index has the saved size";
    EXPECT_FALSE(app.findLine("Glimmerdock: the crop does not fit the screenshot; keeping all of it", 0, Match::Exact));
}

TEST_F(Screenshot, Escape_LeavesTheLibraryUntouched)
{
    ScreenPicture picture;
    Program app(home);
    ASSERT_TRUE(openScreenshotDialog(app));
    xdotool({"type", "--delay", "20", "not this one"});
    size_t from = app.mark();
    xdotool({"key", "Escape"});
    ASSERT_TRUE(app.waitForLine(kHiddenLine, 3, Match::Exact, from));
    EXPECT_TRUE(XDisplay::waitUntil([&] { return !x.mappedWindowOf(app.pid()); }, 3));

    // A second screenshot, saved, goes through the same serial library queue: once it is
    // written, a write for the cancelled one would be there too.
    ASSERT_TRUE(openScreenshotDialog(app));
    xdotool({"type", "--delay", "20", "this one"});
    from = app.mark();
    xdotool({"key", "ctrl+Return"});
    auto saved = app.findLine("Glimmerdock: saved ", 10, Match::Prefix, from);
    ASSERT_TRUE(saved) << app.transcript(from);
    const std::string key = saved->substr(std::strlen("Glimmerdock: saved "));
    EXPECT_EQ(app.count("Glimmerdock: saved ", Match::Prefix), 1u) << app.transcript();
    EXPECT_EQ(filesUnder(library()), (std::vector<std::string>{".glimmerdock.json", key}));
    auto index = readJson(library() + "/.glimmerdock.json");
    ASSERT_TRUE(index);
    ASSERT_EQ((*index)["items"].size(), 1u) << index->dump(2);
    EXPECT_EQ((*index)["items"][key].value("note", ""), "this one");
}

TEST_F(Screenshot, AltGStrokeEscape_LeavesTheHistoryAndTheStillItNames)
{
    ScreenPicture picture;
    Program app(home);
    auto text = drawSessionAndEscape(app, 400, std::nullopt);
    ASSERT_TRUE(text);
    Json history = Json::parse(*text, nullptr, false);
    ASSERT_TRUE(history.is_array()) << *text;
    ASSERT_EQ(history.size(), 1u) << *text;
    ASSERT_TRUE(history[0]["shot"].is_string()) << *text;
    const std::string shot = history[0]["shot"].get<std::string>();
    EXPECT_EQ(shot.size(), 39u) << shot;
    EXPECT_EQ(shot.substr(36), "@1x");

    const std::string file = stills() + "/" + shot + ".heic";
    EXPECT_TRUE(XDisplay::waitUntil([&] { return images::decodeFile(file).width() > 0; }, 30)) << file << " never decoded";
    EXPECT_EQ(filesUnder(stills()), (std::vector<std::string>{shot + ".heic"}));
    Image still = images::decodeFile(file);
    ASSERT_TRUE(still);
    EXPECT_EQ(still.width(), 1920);
    EXPECT_EQ(still.height(), 1080);
    // The screen as it was on Alt-G: neither the ink nor the panel is in it.
    const Likeness l = likeness(still, picture);
    EXPECT_LT(l.mean, 3.0);
    EXPECT_LT(l.worstAtCentres, 12);
}

TEST_F(Screenshot, Restart_HandsTheSessionBackToThePage)
{
    ScreenPicture picture;
    std::string first, shotA;
    {
        Program app(home);
        auto text = drawSessionAndEscape(app, 400, std::nullopt);
        ASSERT_TRUE(text);
        first = *text;
        Json h = Json::parse(first, nullptr, false);
        ASSERT_TRUE(h.is_array() && h.size() == 1 && h[0]["shot"].is_string()) << first;
        shotA = h[0]["shot"].get<std::string>();
        ASSERT_TRUE(XDisplay::waitUntil([&] { return fs::exists(stills() + "/" + shotA + ".heic"); }, 30));
        app.stop();
    }

    Program app(home);
    ASSERT_TRUE(showOverlayOnceReady(app));
    EXPECT_EQ(readText(historyFile()), first) << "starting and showing rewrote the history";
    const int rowA = 400, rowB = 600, clean = 200;
    // A fresh session over its own still: the earlier ink is not on screen.
    EXPECT_TRUE(XDisplay::waitUntil([&] { return rowDifferences(x, picture, 300, 900, rowA) == 0; }, 2));
    drawStroke(300, 900, rowB);
    EXPECT_TRUE(XDisplay::waitUntil([&] { return inkedPixels(x, picture, 300, 900, rowB) > 300; }, 3));

    // The board lists the earlier session; choosing it brings back its ink over its still.
    xdotool({"key", "o"});
    const int entryX = 1920 - 16 - 118, entryY = 54 + 10 + 40 + 40;
    EXPECT_TRUE(XDisplay::waitUntil([&] { return !(x.pixel(entryX, entryY) == picture.at(entryX, entryY)); }, 3))
        << "no history board at the top right";
    xdotool({"mousemove", std::to_string(entryX), std::to_string(entryY), "click", "1"});
    EXPECT_TRUE(XDisplay::waitUntil([&] { return inkedPixels(x, picture, 300, 900, rowA) > 300; }, 3))
        << "the earlier session's ink did not come back: " << inkedPixels(x, picture, 300, 900, rowA)
        << " pixels of its row look inked";
    // The still under it is the HEIC of the first run, near the picture but not exactly it.
    // (Left of the history list, which WebKit's software backing store may keep on screen
    // after the page has closed it.)
    EXPECT_TRUE(XDisplay::waitUntil([&] { return rowDifferences(x, picture, 0, 1600, clean) > 100; }, 3))
        << "the board shows the current session's own still: " << rowDifferences(x, picture, 0, 1600, clean)
        << " pixels of row " << clean << " differ";
    EXPECT_LT(inkedPixels(x, picture, 0, 1600, clean), 30);

    // Ending the new session adds it in front of the earlier one, whose still is kept.
    size_t from = app.mark();
    xdotool({"mousemove", "300", "1000"});
    xdotool({"key", "Escape"});
    ASSERT_TRUE(app.waitForLine(kHiddenLine, 3, Match::Exact, from));
    std::optional<std::string> second;
    XDisplay::waitUntil([&] { return (second = readText(historyFile())) && second != first; }, 5);
    ASSERT_TRUE(second && second != first) << "the new session was not written; the program printed:\n" << app.transcript(from);
    Json h = Json::parse(*second, nullptr, false);
    ASSERT_TRUE(h.is_array()) << *second;
    ASSERT_EQ(h.size(), 2u) << *second;
    EXPECT_EQ(h[1], Json::parse(first)[0]) << "the earlier session did not survive the restart";
    ASSERT_TRUE(h[0]["shot"].is_string());
    const std::string shotB = h[0]["shot"].get<std::string>();
    EXPECT_NE(shotB, shotA);
    EXPECT_TRUE(XDisplay::waitUntil([&] { return fs::exists(stills() + "/" + shotB + ".heic"); }, 30));
    EXPECT_EQ(filesUnder(stills()), (std::vector<std::string>{std::min(shotA, shotB) + ".heic", std::max(shotA, shotB) + ".heic"}));
}

}  // namespace
}  // namespace gd::desktop
