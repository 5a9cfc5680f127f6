// The native half of saving a drawing: from the page's answer (a PNG data URL of the whole
// drawing) to the note's composited image. It runs on the main thread between two frames of
// the panel, so it is the pause a user sees after Alt-Shift-S while drawing.
//   build/bench/drawing_export

#include "app/AppDelegate.h"
#include "fakes/TestEncoding.h"
#include "busy_screen.h"
#include "fakes/FakePlatform.h"
#include "fakes/ManualMainQueue.h"
#include "fakes/MemoryDefaults.h"
#include "platform/Log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int main()
{
    namespace fs = std::filesystem;
    using namespace gd;

    // A throw-away library and support folder: openNote reads the library's suggestions.
    std::string tmpl = (fs::temp_directory_path() / "gd-bench-export-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        std::printf("could not make a temporary folder\n");
        return 1;
    }
    const std::string root = tmpl;
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setLogSink([](const std::string&) {});

    test::ManualMainQueue queue;
    setMainQueue(&queue);
    test::MemoryDefaults defaults;
    setDefaults(&defaults);
    defaults.setString("libraryPath", root + "/library");

    test::FakePlatform fake;
    Screen screen;
    screen.displayID = "BENCH-1";
    screen.frame = Rect{{0, 0}, {1920, 1080}};
    screen.backingScaleFactor = 2;
    fake.screens.list = {screen};

    auto app = AppDelegate::create(fake.platform());
    app->createWindow();
    test::FakePanel& panel = *fake.windows.panel;
    panel.web.post(nlohmann::json{{"type", "ready"}});
    app->show();
    queue.runUntilIdle();
    fake.capture.complete(bench::busyScreen());
    queue.runUntilIdle();
    panel.onScreen = screen;

    const std::string answer = "data:image/png;base64," + gd::test::base64(*images::encodePNG(bench::inkLayer(3840, 2160)));

    std::vector<double> times;
    for (int run = 0; run < 12; ++run) {
        app->capture();  // opens the drawing note
        const auto start = Clock::now();
        panel.web.answer("MW.openNote", nlohmann::json(answer));
        queue.runUntilIdle();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!app->pending || app->pending->image.width() != 3840) {
            std::printf("the drawing was not composited\n");
            return 1;
        }
        app->noteFinished({{"type", "note"}, {"action", "cancel"}});
    }
    // The first run starts libvips' threads; it is not what a user sees every time.
    times.erase(times.begin());
    std::sort(times.begin(), times.end());
    std::printf("drawing export 3840x2160 (%.1f MB of data URL) to the note's image, on the main thread: "
                "median %.1f ms, worst %.1f ms (printed; the compositing alone has its own target in composite)\n",
                answer.size() / 1e6, times[times.size() / 2], times.back());

    // Where the time goes: the drawing's decoding is this file's, the compositing is shared.
    auto median = [](auto&& work) {
        std::vector<double> t;
        for (int i = 0; i < 9; ++i) {
            const auto start = Clock::now();
            work();
            t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        std::sort(t.begin(), t.end());
        return t[t.size() / 2];
    };
    const std::string encoded = answer.substr(answer.find(',') + 1);
    std::vector<uint8_t> bytes;
    Image drawing;
    const double base64Ms = median([&] { bytes = *decodeStrictBase64(encoded); });
    const double decodeMs = median([&] { drawing = images::decodeData(bytes.data(), bytes.size()); });
    const AppDelegate::Background background{app->shown, 2.0};
    const double compositeMs = median([&] { AppDelegate::composite(drawing, background, {1920, 1080}); });
    std::printf("  of which: Base64 %.1f ms, decoding the PNG %.1f ms, compositing %.1f ms (printed)\n", base64Ms,
                decodeMs, compositeMs);

    app.reset();
    queue.runUntilIdle();
    setDefaults(nullptr);
    setMainQueue(nullptr);
    setLogSink({});
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
