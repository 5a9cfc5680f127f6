// Text recognition of 1920×1080 and 3840×2160 UI screenshots, against the `tesseract` command
// line on the same screens upscaled 2× (the anchor): word accuracy (the share of the known
// words found in order, case and edge punctuation aside), time per screen, and the working set
// of a reading, in bands as the program reads and as one whole page. Besides plain light, dark
// and faint screens, three where the command line makes mistakes, so the two sides can be told
// apart: small text (6 to 12 px), low contrast, and a mix of panels and sizes in one screen;
// and two 4K screens, at scale 1 and 2, each holding the mail client's labels in every quarter.
//
//   build/bench/ocr

#include "figures.h"
#include "platform/Image.h"
#include "fakes/TextMask.h"
#include "fakes/WordAccuracy.h"
#include "platform/TextRecognizer.h"

#include <vips/vips.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Label {
    int x, y, px;
    std::string text;
    int background = -1, ink = -1;  // a panel of its own behind the label; -1: the screen's
};

struct Screen {
    const char* name;
    uint8_t background, ink;
    int scale;  // 2: a HiDPI screen, text drawn at twice the size
    std::vector<Label> labels;
    int width = 1920, height = 1080;
};

std::vector<Label> desktopLabels(int scale)
{
    // A mail client: menu bar, sidebar, message list, message body, status line. Coordinates
    // are in points; `scale` multiplies them.
    std::vector<Label> l = {
        {16, 6, 13, "Mail File Edit View Mailbox Message Format Window Help"},
        {16, 60, 13, "Inbox"}, {16, 90, 13, "Drafts"}, {16, 120, 13, "Sent Messages"},
        {16, 150, 13, "Archive"}, {16, 180, 13, "Junk"}, {16, 210, 13, "Trash"},
        {16, 260, 11, "Smart Mailboxes"}, {16, 290, 12, "Flagged from this week"},
        {16, 330, 10, "Storage almost full: 2.1 GB left"}, {16, 350, 10, "Manage accounts and signatures"},
    };
    if (scale == 1) {
        l.push_back({300, 60, 14, "Quarterly report figures are ready for review"});
        l.push_back({300, 84, 12, "Anna Schmidt, yesterday at 16:42"});
        l.push_back({300, 130, 14, "Build failed on the release branch again"});
        l.push_back({300, 154, 12, "Continuous Integration, Tuesday at 09:15"});
        l.push_back({300, 200, 14, "Lunch on Friday? The new place near the station"});
        l.push_back({300, 224, 12, "Marco Rossi, Monday at 12:03"});
        l.push_back({300, 300, 16, "Quarterly report figures are ready for review"});
        l.push_back({300, 340, 14, "Hello team, the numbers for the third quarter are attached."});
        l.push_back({300, 366, 14, "Revenue grew by 12 percent while costs stayed flat."});
        l.push_back({300, 392, 14, "Please send your comments before Thursday so that we can"});
        l.push_back({300, 418, 14, "prepare the final version for the board meeting next week."});
        l.push_back({300, 470, 13, "Reply Reply All Forward Archive Delete"});
        l.push_back({16, 1050, 11, "Connected to the server, 1,204 messages, 37 unread"});
    } else {
        l.push_back({300, 60, 14, "Build failed on the release branch again"});
        l.push_back({300, 84, 12, "Continuous Integration, Tuesday at 09:15"});
        l.push_back({300, 140, 16, "Lunch on Friday? The new place near the station"});
        l.push_back({300, 180, 14, "Revenue grew by 12 percent while costs stayed flat."});
        l.push_back({300, 206, 14, "Please send your comments before Thursday."});
        l.push_back({16, 510, 11, "Connected to the server, 1,204 messages, 37 unread"});
    }
    return l;
}

// The same screen with every label `smaller` px smaller, down to 6 px.
std::vector<Label> smaller(std::vector<Label> labels, int by)
{
    for (auto& l : labels) l.px = std::max(6, l.px - by);
    return labels;
}

// Labels on panels of their own: dark with light text, light with dark, mid grey; every
// other one two px smaller.
std::vector<Label> mixed(std::vector<Label> labels)
{
    const int panels[3][2] = {{40, 200}, {246, 80}, {170, 70}};
    for (size_t i = 0; i < labels.size(); ++i) {
        labels[i].background = panels[i % 3][0];
        labels[i].ink = panels[i % 3][1];
        if (i % 2) labels[i].px = std::max(7, labels[i].px - 2);
    }
    return labels;
}

// The labels once in each quarter of a screen twice as wide and tall as the one they were laid
// out for, `width` × `height` points.
std::vector<Label> quartered(const std::vector<Label>& labels, int width, int height)
{
    std::vector<Label> out;
    for (int qy = 0; qy < 2; ++qy)
        for (int qx = 0; qx < 2; ++qx)
            for (Label l : labels) {
                l.x += qx * width;
                l.y += qy * height;
                out.push_back(l);
            }
    return out;
}

gd::Image render(const Screen& s)
{
    const int width = s.width, height = s.height;
    std::vector<uint8_t> rgba(size_t(width) * height * 4, s.background);
    for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
    for (const auto& l : s.labels) {
        const gd::testing::TextMask mask = gd::testing::textMask(l.text, "DejaVu Sans " + std::to_string(l.px), 72 * s.scale);
        if (!mask) continue;
        const int mw = mask.width, mh = mask.height;
        const int x0 = l.x * s.scale, y0 = l.y * s.scale;
        const int background = l.background >= 0 ? l.background : s.background;
        const int ink = l.ink >= 0 ? l.ink : s.ink;
        const int margin = 6 * s.scale;
        for (int row = -margin; row < mh + margin; ++row)
            for (int col = -margin; col < mw + margin; ++col) {
                const int px = x0 + col, py = y0 + row;
                if (px < 0 || py < 0 || px >= width || py >= height) continue;
                const bool inMask = row >= 0 && col >= 0 && row < mh && col < mw;
                if (!inMask && l.background < 0) continue;
                const int a = inMask ? mask.at(col, row) : 0;
                uint8_t* p = &rgba[(size_t(py) * width + px) * 4];
                for (int c = 0; c < 3; ++c) p[c] = uint8_t((background * (255 - a) + ink * a) / 255);
            }
    }
    return gd::images::fromPixels(width, height, gd::PixelFormat::RGBA8, rgba.data());
}

using gd::bench::resetPeak;
using gd::bench::statusKB;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string run(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        pclose(p);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (vips_init("ocr-bench") != 0) return 1;
    const std::vector<Screen> screens = {
        {"light", 246, 80, 1, desktopLabels(1)},
        {"dark", 36, 190, 1, desktopLabels(1)},
        {"grey labels", 228, 110, 1, desktopLabels(1)},
        {"faint", 238, 150, 1, desktopLabels(1)},
        {"scale 2", 250, 60, 2, desktopLabels(2)},
        {"small", 246, 80, 1, smaller(desktopLabels(1), 4)},
        {"low contrast", 200, 176, 1, smaller(desktopLabels(1), 1)},
        {"mixed", 120, 230, 1, mixed(desktopLabels(1))},
        {"4K", 246, 80, 1, quartered(desktopLabels(1), 1920, 1080), 3840, 2160},
        {"4K scale 2", 250, 60, 2, quartered(desktopLabels(2), 960, 540), 3840, 2160},
    };
    // The engine is loaded once per thread; load it before timing, as a running program has.
    auto warmUp = [] {
        std::vector<std::string> lines;
        gd::recognizeTextLines(render({"warm", 250, 0, 1, {{10, 10, 14, "warm up"}}}), lines, nullptr);
    };

    // `ocr --working-set SCREEN BANDROWS`: one reading in a process of its own, whose peak
    // resident size above what it held before is the reading's working set. Measured in the
    // same process as other readings, a reading would reuse the heap they left and seem smaller.
    if (argc == 4 && std::string(argv[1]) == "--working-set") {
        const gd::Image image = render(screens.at(size_t(std::atoi(argv[2]))));
        warmUp();
        std::vector<std::string> lines;
        resetPeak();
        const uint64_t before = statusKB("VmRSS:");
        gd::recognizeTextLines(image, lines, nullptr, std::atoi(argv[3]));
        std::printf("%.1f\n", double(statusKB("VmHWM:") - std::min(before, statusKB("VmHWM:"))) / 1024);
        return 0;
    }
    auto workingSetMB = [&](size_t screen, int bandRows) {
        return std::atof(run("/proc/" + std::to_string(getpid()) + "/exe --working-set " + std::to_string(screen) + " " +
                             std::to_string(bandRows))
                             .c_str());
    };

    const std::string dir = (fs::temp_directory_path() / "gd-bench-ocr").string();
    fs::create_directories(dir);
    warmUp();

    // Each screen is read twice by us: in bands, as the program reads, and as one whole page
    // (the anchor for what the bands may cost in words read right and what they save in memory).
    struct Side {
        double words = 0, time = 0, peakMB = 0;
    } bands, whole, cli, plain;
    double total = 0;
    std::printf("%-14s %7s %7s %7s %7s %8s %8s %8s %9s %9s\n", "screen", "bands", "whole", "cli 2x", "cli 1x", "bands s",
                "whole s", "cli 2x s", "bands MB", "whole MB");
    for (const auto& s : screens) {
        std::vector<std::string> expected;
        for (const auto& l : s.labels) {
            auto w = gd::test::words(l.text);
            expected.insert(expected.end(), w.begin(), w.end());
        }
        gd::Image image = render(s);

        struct Read {
            double words, seconds, peakMB;
        };
        auto ours = [&](int bandRows) {
            std::vector<std::string> lines;
            std::string error;
            auto start = Clock::now();
            gd::recognizeTextLines(image, lines, &error, bandRows);
            const double took = seconds(start);
            std::string text;
            for (const auto& line : lines) text += line + "\n";
            // GD_BENCH_OCR_TEXT=1 prints what each reading gave.
            if (std::getenv("GD_BENCH_OCR_TEXT")) std::printf("---- %s, bands of %d rows\n%s", s.name, bandRows, text.c_str());
            return Read{gd::test::wordsInOrder(expected, gd::test::words(text)), took,
                        workingSetMB(size_t(&s - screens.data()), bandRows)};
        };
        const Read asWhole = ours(0), inBands = ours(gd::kRecognitionBandRows);

        // The anchor: the same screen upscaled 2× and read by the command line.
        std::string png = dir + "/" + std::to_string(&s - screens.data()) + ".png";
        std::string plainPNG = dir + "/" + std::to_string(&s - screens.data()) + "-1x.png";
        std::vector<uint8_t> rgba = gd::images::rgbaPixels(image);
        VipsImage* in = vips_image_new_from_memory(rgba.data(), rgba.size(), image.width(), image.height(), 4, VIPS_FORMAT_UCHAR);
        VipsImage* big = nullptr;
        vips_pngsave(in, plainPNG.c_str(), "compression", 1, nullptr);
        vips_resize(in, &big, 2.0, "kernel", VIPS_KERNEL_CUBIC, nullptr);
        vips_pngsave(big, png.c_str(), "compression", 1, nullptr);
        g_object_unref(big);
        g_object_unref(in);
        auto start = Clock::now();
        std::string cliText = run("tesseract '" + png + "' stdout 2>/dev/null");
        double cliSeconds = seconds(start);
        std::string plainText = run("tesseract '" + plainPNG + "' stdout 2>/dev/null");

        double b = gd::test::wordsInOrder(expected, gd::test::words(cliText));
        double c = gd::test::wordsInOrder(expected, gd::test::words(plainText));
        std::printf("%-14s %7.3f %7.3f %7.3f %7.3f %8.2f %8.2f %8.2f %9.0f %9.0f\n", s.name, inBands.words, asWhole.words,
                    b, c, inBands.seconds, asWhole.seconds, cliSeconds, inBands.peakMB, asWhole.peakMB);
        const double n = double(expected.size());
        bands.words += inBands.words * n;
        whole.words += asWhole.words * n;
        cli.words += b * n;
        plain.words += c * n;
        total += n;
        bands.time += inBands.seconds;
        whole.time += asWhole.seconds;
        cli.time += cliSeconds;
        bands.peakMB = std::max(bands.peakMB, inBands.peakMB);
        whole.peakMB = std::max(whole.peakMB, asWhole.peakMB);
    }
    const double n = double(screens.size());
    std::printf("word accuracy   ours in bands %.3f, as a whole page %.3f   tesseract command line on 2x %.3f   "
                "(target: ours in bands >= both; on 1x the command line reads %.3f)\n",
                bands.words / total, whole.words / total, cli.words / total, plain.words / total);
    std::printf("time per screen ours in bands %.2f s, as a whole page %.2f s   tesseract command line on 2x %.2f s "
                "(target: ours < the command line)\n",
                bands.time / n, whole.time / n, cli.time / n);
    std::printf("largest working set (peak resident size above the start of a reading, each in a process of its own) "
                "in bands %.0f MB, as a whole "
                "page %.0f MB (target: in bands below the whole page)\n",
                bands.peakMB, whole.peakMB);
    // GD_BENCH_OCR_KEEP=1 leaves the screens (N.png at 2x, N-1x.png) to look at.
    if (std::getenv("GD_BENCH_OCR_KEEP")) {
        std::printf("screens kept in %s\n", dir.c_str());
        return 0;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
