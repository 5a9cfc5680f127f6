// Writing the HEIC still of a 3840x2160 screen, once per kept drawing session. Target: under
// 1.5 s of processor time at quality 0.8, with a PSNR within 0.5 dB of libheif's default
// encoder. Prints every setting tried, so the chosen one can be checked against the others.
//   build-img/bench/still

#include "busy_screen.h"
#include "platform/linux/ImageHeif.h"

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3) continue;  // alpha: always opaque here
        double d = double(a[i]) - b[i];
        sum += d * d;
        ++n;
    }
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

struct Result {
    double wall = 0, cpu = 0, psnr = 0;
    size_t size = 0;
};

Result measure(const gd::Image& still, const std::vector<uint8_t>& reference, const gd::heif::EncoderOptions& options)
{
    Result r;
    double cpu0 = cpuSeconds();
    auto start = std::chrono::steady_clock::now();
    std::string error;
    auto bytes = gd::heif::encode(still, 0.8, options, &error);
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.cpu = cpuSeconds() - cpu0;
    if (!bytes) {
        std::printf("  encoding failed: %s\n", error.c_str());
        return r;
    }
    r.size = bytes->size();
    gd::Image back = gd::images::decodeData(bytes->data(), bytes->size());
    r.psnr = psnr(gd::images::rgbaPixels(back), reference);
    return r;
}

}  // namespace

int main()
{
    gd::Image still = bench::busyScreen();
    auto reference = gd::images::rgbaPixels(still);

    Result base = measure(still, reference, {"", 0});
    std::printf("libheif default encoder: wall %.2f s, CPU %.2f s, PSNR %.2f dB, %.2f MB\n", base.wall, base.cpu,
                base.psnr, base.size / 1e6);

    const gd::heif::EncoderOptions tried[] = {
        {"ultrafast", 0},
        {"ultrafast", 1},
        {"ultrafast", 2},
        {"ultrafast", 4},
        {"ultrafast", 1, {{"rd", "1"}}},
        {"ultrafast", 2, {{"rd", "1"}}},
        {"superfast", 1},
    };
    auto chosen = gd::heif::defaultOptions();
    for (const auto& options : tried) {
        Result r = measure(still, reference, options);
        bool isChosen = options.preset == chosen.preset && options.threads == chosen.threads && options.x265 == chosen.x265;
        std::string extra;
        for (const auto& [name, value] : options.x265) extra += " " + name + "=" + value;
        std::printf("preset %-9s threads %-6s%s: wall %.2f s, CPU %.2f s (target < 1.5 s), PSNR %.2f dB, %+.2f dB "
                    "against the default (target > -0.5 dB), %.2f MB%s\n",
                    options.preset.c_str(), options.threads ? std::to_string(options.threads).c_str() : "x265's", extra.c_str(),
                    r.wall, r.cpu, r.psnr, r.psnr - base.psnr, r.size / 1e6, isChosen ? "  <- writeHEIC" : "");
    }
    return 0;
}
