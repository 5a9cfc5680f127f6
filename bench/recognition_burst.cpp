// Memory of a burst of screenshots: six 4K screens saved one after another, each then read
// for text in the background. Recognitions take turns, each reading its screenshot back from
// the file when its turn comes, a 4K page in bands, and the heap is handed back after large
// pages, so the burst's peak stays near that of one recognition, far below six at once and
// below the program's target of 1 GB.
//
// Figures: the peak resident size (VmHWM) after one screenshot alone (the anchor) and after
// the burst, each from a peak reset just before, both including the screens held in memory.
//
//   build/bench/recognition_burst

#include "figures.h"
#include "busy_screen.h"

#include "fakes/ManualMainQueue.h"
#include "fakes/MemoryDefaults.h"
#include "library/Library.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using gd::bench::resetPeak;
using gd::bench::statusKB;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main()
{
    std::string tmpl = (fs::temp_directory_path() / "gd-bench-burst-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    gd::test::ManualMainQueue mainQueue;
    gd::setMainQueue(&mainQueue);
    gd::test::MemoryDefaults defaults;
    defaults.setString("libraryPath", tmpl + "/Library");
    gd::setDefaults(&defaults);
    gd::Library& library = gd::Library::shared();

    const gd::Image screen = bench::busyScreen(3840, 2160);
    std::printf("screen: %dx%d\n", screen.width(), screen.height());

    resetPeak();
    const uint64_t before = statusKB("VmRSS:");
    auto start = Clock::now();
    library.save(screen, "screenshot", "", std::nullopt, {});
    library.drainForTesting();
    const uint64_t one = statusKB("VmHWM:");
    std::printf("one screenshot:  peak %6llu MB (%llu MB above the start), %.1f s\n",
                static_cast<unsigned long long>(one >> 10), static_cast<unsigned long long>((one - before) >> 10),
                secondsSince(start));

    resetPeak();
    start = Clock::now();
    for (int i = 0; i < 6; ++i) library.save(screen, "screenshot", "", std::nullopt, {});
    library.drainForTesting();
    const uint64_t six = statusKB("VmHWM:");
    std::printf("six screenshots: peak %6llu MB (%llu MB above the start), %.1f s\n",
                static_cast<unsigned long long>(six >> 10), static_cast<unsigned long long>((six - before) >> 10),
                secondsSince(start));
    std::printf("target: below 1024 MB for the whole program; six unbounded recognitions would add about "
                "%llu MB\n",
                static_cast<unsigned long long>(6 * ((one - before) >> 10)));

    gd::setDefaults(nullptr);
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return six < (uint64_t(1) << 20) ? 0 : 1;
}
