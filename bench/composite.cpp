// Compositing a drawing for the library (on the main thread, so it must not freeze the
// panel) and the clipboard picture of a copy.
//   build-img/bench/composite

#include "app/AppDelegate.h"
#include "fakes/TestEncoding.h"
#include "busy_screen.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

// Runs the work and takes the middle of the sorted times, for 15 runs the eighth. An even count
// would give the upper of the two middle ones, and runs must be at least 1.
template <typename F> double medianMs(int runs, F&& work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main()
{
    gd::Image still = bench::busyScreen();
    gd::Image drawing = bench::inkLayer(3840, 2160);
    // The scale of 2 goes with the 1920x1080 size passed below: together they make the 3840x2160
    // pixels of the drawing.
    gd::AppDelegate::Background background{still, 2.0};

    // Warm-up: the first call starts libvips' thread pool.
    gd::AppDelegate::composite(drawing, background, {1920, 1080});
    double composite = medianMs(15, [&] {
        gd::Image result = gd::AppDelegate::composite(drawing, background, {1920, 1080});
        // A wrong width is reported but does not stop the run, so look for this line before
        // trusting the median.
        if (result.width() != 3840) std::printf("composite failed\n");
    });
    std::printf("composite 3840x2160 drawing over 3840x2160 still: median %.1f ms (target < 50 ms)\n", composite);

    gd::Image p3Still = bench::busyScreen(3840, 2160, gd::images::displayP3Profile());
    gd::AppDelegate::Background p3{p3Still, 2.0};
    double converted = medianMs(5, [&] { gd::AppDelegate::composite(drawing, p3, {1920, 1080}); });
    std::printf("  same over a Display P3 still (ink converted to P3): median %.1f ms (printed)\n", converted);

    gd::Image crop = bench::inkLayer(1000, 600);
    // The ink is encoded once, outside the timing, because annotatedPNG takes it as Base64 text.
    std::string ink = gd::test::base64(*gd::images::encodePNG(crop));
    double copy = medianMs(15, [&] {
        auto png = gd::annotatedPNG(still, 1200, 700, ink);
        if (!png) std::printf("annotatedPNG failed\n");
    });
    std::printf("annotatedPNG of a 1000x600 crop: median %.1f ms (target < 50 ms)\n", copy);
    std::vector<uint8_t> inkBytes;
    // Also leaves the decoded bytes in inkBytes, which the next measurement reads, so the two must
    // stay in this order.
    double decode64 = medianMs(15, [&] { inkBytes = *gd::decodeStrictBase64(ink); });
    double decodeInk = medianMs(15, [&] { gd::images::decodeData(inkBytes.data(), inkBytes.size()); });
    // The same place and size as the annotated crop above, so the encoding is timed on a picture
    // of equal dimensions.
    gd::Image opaqueCrop = gd::images::crop(still, 1200, 700, 1000, 600);
    double encode = medianMs(15, [&] { gd::images::encodePNG(opaqueCrop); });
    std::printf("  of which: Base64 %.1f ms, decoding the ink %.1f ms, encoding the PNG %.1f ms (printed)\n", decode64,
                decodeInk, encode);
    return 0;
}
