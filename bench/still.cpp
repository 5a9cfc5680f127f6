// Writing the HEIC still of a 3840x2160 screen, once per kept drawing session. Target: under
// 1.5 s of processor time at quality 0.8, with a PSNR within 0.5 dB of libheif's default
// encoder. Prints every setting tried, so the chosen one can be checked against the others.
//   build-img/bench/still

#include "busy_screen.h"
#include "platform/linux/media/ImageHeif.h"

#include <libheif/heif.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>

namespace {

// User and system time of the whole process, so the encoder's own threads count too; a figure is
// the difference of two calls. 1 s user, 0 s system and 250000 + 500000 µs give 1.75.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Peak signal-to-noise ratio in dB over the red, green and blue samples of two RGBA buffers. If
// every sample is off by 5, the mean square is 25 and the result 10 * log10(65025 / 25), about
// 34.15 dB. Buffers that are empty or differ in size give 0.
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
    // Identical pictures would divide by zero, so 99 stands for a perfect match.
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// Times in seconds, psnr in dB, size in bytes. After a failed encoding the times are still filled
// in, while psnr and size stay 0.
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
    // Both clocks stop before the decoding and comparison below, so the figures cover the encoding
    // alone.
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.cpu = cpuSeconds() - cpu0;
    if (!bytes) {
        std::printf("  encoding failed: %s\n", error.c_str());
        return r;
    }
    r.size = bytes->size();
    // Decoding the file again makes the PSNR count the loss in colour conversion as well as in
    // compression.
    gd::Image back = gd::images::decodeData(bytes->data(), bytes->size());
    r.psnr = psnr(gd::images::rgbaPixels(back), reference);
    return r;
}

// libheif exactly as a caller without our settings gets it: RGB in, its own conversion to
// YCbCr, x265 at its default preset.
std::optional<std::vector<uint8_t>> libheifDefault(const std::vector<uint8_t>& rgba, int width, int height)
{
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
    // The counterpart, on libheif's scale of 0 to 100, of the 0.8 that measure() passes.
    heif_encoder_set_lossy_quality(encoder, 80);
    heif_image* image = nullptr;
    heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    // Rows in the plane are stride bytes apart, which may be more than width * 3, while the source
    // is packed. At width 3840, pixel x=2, y=1 is read from byte 15368 and written at stride + 6.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int i = 0; i < 3; ++i) plane[size_t(y) * stride + x * 3 + i] = rgba[(size_t(y) * width + x) * 4 + i];
    heif_image_handle* handle = nullptr;
    heif_error e = heif_context_encode_image(context, image, encoder, nullptr, &handle);
    std::vector<uint8_t> bytes;
    // libheif takes a plain C function here, so the lambda captures nothing and gets the vector
    // through the last argument of heif_context_write.
    heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* out) {
                           auto* v = static_cast<std::vector<uint8_t>*>(out);
                           v->insert(v->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
                           return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
                       }};
    // e keeps the first failure, and the releases below run either way; handle stays null if
    // nothing was encoded.
    if (e.code == heif_error_Ok) e = heif_context_write(context, &writer, &bytes);
    if (handle) heif_image_handle_release(handle);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(context);
    if (e.code != heif_error_Ok) return std::nullopt;
    return bytes;
}

}  // namespace

int main()
{
    gd::Image still = bench::busyScreen();
    // Every PSNR below is taken against these pixels, which are also the input of libheifDefault.
    auto reference = gd::images::rgbaPixels(still);

    Result base;
    {
        double cpu0 = cpuSeconds();
        auto start = std::chrono::steady_clock::now();
        // Unlike measure(), this timing includes copying the pixels into libheif's image.
        auto bytes = libheifDefault(reference, still.width(), still.height());
        base.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        base.cpu = cpuSeconds() - cpu0;
        if (bytes) {
            base.size = bytes->size();
            base.psnr = psnr(gd::images::rgbaPixels(gd::images::decodeData(bytes->data(), bytes->size())), reference);
        }
    }
    std::printf("libheif default encoder (its RGB conversion, x265 default preset): wall %.2f s, CPU %.2f s, PSNR "
                "%.2f dB, %.2f MB\n",
                base.wall, base.cpu, base.psnr, base.size / 1e6);
    Result same = measure(still, reference, {"", 0});
    std::printf("x265 default preset with our conversion: wall %.2f s, CPU %.2f s, PSNR %.2f dB (printed)\n", same.wall,
                same.cpu, same.psnr);

    // A thread count of 0 is printed as "x265's".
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
        // The extra x265 settings must match too, or the two "ultrafast" rows with 1 thread, with
        // and without rd=1, would both be marked. If the defaults equal none of the rows, no row
        // is marked.
        bool isChosen = options.preset == chosen.preset && options.threads == chosen.threads && options.x265 == chosen.x265;
        std::string extra;
        for (const auto& [name, value] : options.x265) extra += " " + name + "=" + value;
        std::printf("preset %-9s threads %-6s%s: wall %.2f s, CPU %.2f s (target < 1.5 s), PSNR %.2f dB, %+.2f dB "
                    "against the default (target > -0.5 dB), %.2f MB%s\n",
                    options.preset.c_str(), options.threads ? std::to_string(options.threads).c_str() : "x265's", extra.c_str(),
                    r.wall, r.cpu, r.psnr, r.psnr - base.psnr, r.size / 1e6, isChosen ? "  <- writeHEIC" : "");
    }
    // The targets are only printed beside the figures; they don't affect the exit status.
    return 0;
}
