#include "platform/TextRecognizer.h"

#include "platform/linux/media/ImageVips.h"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <vips/vips.h>

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>

namespace gd {

namespace {

using vipsimage::Ref;

std::string vipsError()
{
    std::string text = vips_error_buffer();
    vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "the image could not be prepared" : text;
}

// Tesseract reads small UI text far better at twice its size: on screenshots of 11 to 16 px
// text the share of words read right rises from about 0.89 to 0.97. Images beyond a 5K
// screen's pixel count are read as they are: doubling them would cost gigabytes, and
// Tesseract refuses sides over 32767 pixels.
double upscaleFor(int width, int height)
{
    const bool small = int64_t(width) * height <= int64_t(5120) * 2880 && std::max(width, height) <= 16000;
    return small ? 2.0 : 1.0;
}

// Recognition costs several times the pixels it reads (the engine keeps grey, binary and
// layout copies of the page, about 300 MB for a 4K screen read at twice its size); two at
// once already took a burst of 4K screenshots past a gigabyte beside the web view
// (bench/memory), so recognitions take turns. They run in the background, where only the
// time until a screenshot's text is searchable grows.
std::counting_semaphore<1> running(1);

struct Turn {
    Turn() { running.acquire(); }
    ~Turn() { running.release(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
};

// After a large page the engine's freed buffers stay in the heap's arenas for good unless
// handed back: a 4K screenshot leaves hundreds of megabytes behind.
constexpr int64_t kTrimAfterPixels = int64_t(4) << 20;

struct GreyPixels {
    std::unique_ptr<uint8_t, decltype(&g_free)> data{nullptr, &g_free};
    int width = 0, height = 0;
};

// The image as one grey band, transparent parts as white paper, at the size it is read: a
// pipeline that computes nothing until a stretch of its rows is asked for.
bool greyUpscaled(const Image& image, Ref& out, std::string* error)
{
    vipsimage::ensureStarted();
    // The decoded pixels are read where they are: an RGBA copy of an 8K image would be
    // another 130 MB.
    VipsImage* pixels = image.impl()->image;
    const int w = vips_image_get_width(pixels), h = vips_image_get_height(pixels);
    if (w <= 0 || h <= 0) {
        if (error) *error = "the image has no pixels";
        return false;
    }
    const int bands = vips_image_get_bands(pixels);
    Ref step;
    int failed = 0;
    if (bands == 2 || bands == 4) {
        // Transparent parts of a drawing read as paper, not as black.
        VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
        failed = vips_flatten(pixels, step.out(), "background", white, nullptr);
        vips_area_unref(VIPS_AREA(white));
    } else {
        failed = vips_copy(pixels, step.out(), nullptr);
    }
    Ref grey;
    failed = failed || vips_colourspace(step.get(), grey.out(), VIPS_INTERPRETATION_B_W, nullptr);
    const double scale = upscaleFor(w, h);
    Ref sized;
    failed = failed || (scale == 1.0 ? vips_copy(grey.get(), sized.out(), nullptr)
                                     : vips_resize(grey.get(), sized.out(), scale, "kernel", VIPS_KERNEL_CUBIC, nullptr));
    failed = failed || vips_cast_uchar(sized.get(), out.out(), nullptr);
    if (failed) {
        if (error) *error = vipsError();
        return false;
    }
    return true;
}

// Rows `top` … `top + rows - 1` of the grey pipeline, computed now.
bool greyRows(VipsImage* grey, int top, int rows, GreyPixels& out, std::string* error)
{
    Ref part;
    if (vips_crop(grey, part.out(), 0, top, vips_image_get_width(grey), rows, nullptr) != 0) {
        if (error) *error = vipsError();
        return false;
    }
    size_t size = 0;
    void* memory = vips_image_write_to_memory(part.get(), &size);
    if (!memory) {
        if (error) *error = vipsError();
        return false;
    }
    out.data.reset(static_cast<uint8_t*>(memory));
    out.width = vips_image_get_width(part.get());
    out.height = vips_image_get_height(part.get());
    if (size != size_t(out.width) * size_t(out.height)) {
        if (error) *error = "the image could not be prepared";
        return false;
    }
    return true;
}

// The engine's working set grows with the page it is handed (grey, binary and layout copies:
// about 160 MB for a 4K screen read at twice its size, against about 110 MB in two bands,
// bench/ocr), so a tall page is read a band of rows at a time. The bands overlap by more than
// half of the tallest line expected, and each line is kept by the band whose own rows hold its
// middle, so a line cut at one band's edge is read whole by its neighbour.
constexpr int kBandOverlap = 160;

struct Band {
    int top, rows;              // the rows handed to the engine
    int ownTop, ownBottom;      // the rows whose lines this band keeps
};

// A line the engine read, with its box in rows and columns of the whole page.
struct TextLine {
    int left, top, right, bottom;
    std::string text;
};

// A line as the engine gives it, without its line break and the spaces around it.
std::string trimmedLine(const char* text)
{
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    const size_t start = line.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : line.substr(start);
}

using LineSpan = std::vector<TextLine>::iterator;

// Where [begin, end) parts into pieces with a gap between them across the page (columns) or
// down it (rows): the start of each piece after the first. Sorts the span along the axis.
std::vector<LineSpan> gaps(LineSpan begin, LineSpan end, bool columns)
{
    if (end - begin < 2) return {};
    std::stable_sort(begin, end, [columns](const TextLine& a, const TextLine& b) {
        return columns ? a.left < b.left : a.top < b.top;
    });
    std::vector<LineSpan> starts;
    int reach = columns ? begin->right : begin->bottom;
    for (LineSpan line = begin + 1; line < end; ++line) {
        if ((columns ? line->left : line->top) >= reach) starts.push_back(line);
        reach = std::max(reach, columns ? line->right : line->bottom);
    }
    return starts;
}

// Lines from several bands in reading order. Within a band the engine reads column by column,
// but its columns end at the band's edges; so the lines of all bands are ordered together, as
// the engine orders a whole page: a stretch of the page that parts into columns (a gap from
// its top to its bottom) is read column after column, each in the same way. Where no gap runs
// the whole height (a menu or status line crosses them all), the page is taken as rows, and
// neighbouring rows are kept together for as long as together they still part into columns:
// the menu is read, then the sidebar and the message list each to its end, then the status.
void orderLines(LineSpan begin, LineSpan end)
{
    if (end - begin < 2) return;
    std::vector<LineSpan> columns = gaps(begin, end, true);
    if (!columns.empty()) {
        columns.push_back(end);
        for (LineSpan from = begin; LineSpan to : columns) {
            orderLines(from, to);
            from = to;
        }
        return;
    }
    std::vector<LineSpan> rows = gaps(begin, end, false);
    if (rows.empty()) return;  // one row whose lines overlap: top to bottom, as sorted
    rows.push_back(end);
    // Each stretch is as many whole rows as still part into columns; copies, as gaps() sorts.
    LineSpan stretch = begin;
    size_t next = 0;
    while (stretch < end) {
        LineSpan stop = rows[next++];
        while (next < rows.size()) {
            std::vector<TextLine> together(stretch, rows[next]);
            if (gaps(together.begin(), together.end(), true).empty()) break;
            stop = rows[next++];
        }
        // The stretch keeps its lines; only their order within it changes.
        if (stop - stretch > 1 && !gaps(stretch, stop, true).empty()) orderLines(stretch, stop);
        else std::stable_sort(stretch, stop, [](const TextLine& a, const TextLine& b) {
            return a.top != b.top ? a.top < b.top : a.left < b.left;
        });
        stretch = stop;
    }
}

std::vector<Band> bandsFor(int height, int bandRows)
{
    if (bandRows <= 0 || height <= bandRows + 2 * kBandOverlap) return {{0, height, 0, height}};
    const int count = (height + bandRows - 1) / bandRows;
    const int own = (height + count - 1) / count;  // equal bands rather than a thin last one
    std::vector<Band> bands;
    for (int i = 0; i < count; ++i) {
        const int ownTop = i * own, ownBottom = std::min(height, ownTop + own);
        const int top = std::max(0, ownTop - kBandOverlap), bottom = std::min(height, ownBottom + kBandOverlap);
        bands.push_back({top, bottom - top, ownTop, ownBottom});
    }
    return bands;
}

// Tesseract's OpenMP teams only cost here: on screenshots they give the same text in more
// time (0.73 s against 1.66 s for three test screens) while keeping every core busy, and
// recognition is background work. OMP_THREAD_LIMIT=1 would say so, but libgomp reads it
// once, before main(); a limit of zero active levels is the same rule set from inside, for
// the parallel regions this thread starts. Tesseract links libgomp, so the symbol is there
// whenever Tesseract was built with OpenMP, and absent (nothing to limit) otherwise.
void runOpenMPRegionsOnThisThread()
{
    using SetLevels = void (*)(int);
    if (auto set = reinterpret_cast<SetLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"))) set(0);
}

// Engines are loaded on first use and kept for the next recognition: loading the model costs
// far more than reading one screenshot. One engine serves one recognition at a time, never
// two at once. Only one idle engine is kept: after recognitions that ran side by side, the
// others (tens of megabytes each) go, while a backfill reading one image after another keeps
// reusing the one. Once no recognition has wanted it for a while, that one goes too: the
// program then waits for the user, and tens of megabytes would sit idle with it.
constexpr std::chrono::seconds kKeepIdleEngine{20};

struct EnginePool {
    std::mutex mutex;
    std::condition_variable returned;
    std::unique_ptr<tesseract::TessBaseAPI> idle;
    std::chrono::steady_clock::time_point idleSince;
    bool releasing = false;  // the thread that lets an unused engine go has started
};

EnginePool& enginePool()
{
    static EnginePool* pool = new EnginePool;  // never destroyed: recognitions may outlive main
    return *pool;
}

// Runs for the life of the process once an engine was first put back, asleep while none is idle.
void releaseUnusedEngines()
{
    EnginePool& pool = enginePool();
    std::unique_lock lock(pool.mutex);
    for (;;) {
        if (!pool.idle) {
            pool.returned.wait(lock);
            continue;
        }
        const auto due = pool.idleSince + kKeepIdleEngine;
        if (std::chrono::steady_clock::now() < due) {
            pool.returned.wait_until(lock, due);
            continue;
        }
        std::unique_ptr<tesseract::TessBaseAPI> unused = std::move(pool.idle);
        lock.unlock();
        unused.reset();
        malloc_trim(0);
        lock.lock();
    }
}

std::unique_ptr<tesseract::TessBaseAPI> takeEngine(std::string* error)
{
    thread_local bool openMPLimited = false;
    if (!openMPLimited) {
        runOpenMPRegionsOnThisThread();
        openMPLimited = true;
    }
    {
        std::lock_guard lock(enginePool().mutex);
        if (enginePool().idle) return std::move(enginePool().idle);
    }
    auto created = std::make_unique<tesseract::TessBaseAPI>();
    if (created->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
        if (error) *error = "the English text model could not be loaded";
        return nullptr;
    }
    created->SetPageSegMode(tesseract::PSM_AUTO);
    // Tesseract's progress notes ("Estimating resolution as …") are not ours to log.
    created->SetVariable("debug_file", "/dev/null");
    return created;
}

void returnEngine(std::unique_ptr<tesseract::TessBaseAPI> engine)
{
    EnginePool& pool = enginePool();
    std::lock_guard lock(pool.mutex);
    if (pool.idle) return;  // destroyed here, as the pool already holds one
    pool.idle = std::move(engine);
    pool.idleSince = std::chrono::steady_clock::now();
    if (!pool.releasing) {
        pool.releasing = true;
        std::thread(releaseUnusedEngines).detach();
    }
    pool.returned.notify_one();
}

}  // namespace

bool recognizeTextLines(const Image& image, std::vector<std::string>& lines, std::string* error, int bandRows)
{
    // Recognising a screen takes hundreds of megabytes of short-lived buffers from the pool
    // thread's malloc arena, which glibc keeps resident unless asked: given back once the
    // grey copy below has gone too, as this guard is the last thing destroyed.
    struct ReturnFreedMemory {
        ~ReturnFreedMemory() { malloc_trim(0); }
    } returnFreedMemory;
    lines.clear();
    if (!image) {
        if (error) *error = "there is no image";
        return false;
    }
    if (int64_t(image.width()) * image.height() > kMaxRecognizedPixels) {
        if (error) *error = "the image is too large to read";
        return false;
    }
    Turn turn;
    // Declared before the pixels, so that it runs once they are freed too.
    struct TrimAfter {
        bool big;
        ~TrimAfter()
        {
            if (big) malloc_trim(0);
        }
    } trim{int64_t(image.width()) * image.height() * upscaleFor(image.width(), image.height()) *
               upscaleFor(image.width(), image.height()) >=
           double(kTrimAfterPixels)};
    Ref grey;
    if (!greyUpscaled(image, grey, error)) return false;
    std::unique_ptr<tesseract::TessBaseAPI> engine = takeEngine(error);
    if (!engine) return false;
    tesseract::TessBaseAPI* api = engine.get();
    struct Return {
        std::unique_ptr<tesseract::TessBaseAPI>& engine;
        ~Return() { returnEngine(std::move(engine)); }
    } giveBack{engine};

    const std::vector<Band> bands = bandsFor(vips_image_get_height(grey.get()), bandRows);
    std::vector<TextLine> found;
    for (const Band& band : bands) {
        GreyPixels rows;
        if (!greyRows(grey.get(), band.top, band.rows, rows, error)) return false;
        api->SetImage(rows.data.get(), rows.width, rows.height, 1, rows.width);
        rows.data.reset();  // the engine works on a copy of its own
        if (api->Recognize(nullptr) != 0) {
            api->Clear();
            if (error) *error = "the recogniser failed";
            return false;
        }
        std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
        if (!it) {
            api->Clear();
            continue;
        }
        // The lines this band keeps, word by word. Read alone, a band gives the engine less of
        // the page's columns to go by, and it may take two columns side by side for one line;
        // a gap of several line heights between two words is a column's edge, never a word
        // space, so the line is parted there, as a whole page would have it.
        const bool whole = bands.size() == 1;
        bool keep = false;
        int lineHeight = 0;
        std::optional<TextLine> piece;
        auto flush = [&] {
            if (piece && !piece->text.empty()) found.push_back(std::move(*piece));
            piece.reset();
        };
        do {
            if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
                flush();
                int left = 0, top = 0, right = 0, bottom = 0;
                keep = it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom);
                const int middle = band.top + (top + bottom) / 2;
                keep = keep && middle >= band.ownTop && middle < band.ownBottom;
                lineHeight = bottom - top;
                if (keep && whole) {
                    std::unique_ptr<char[]> line(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
                    std::string text = line ? trimmedLine(line.get()) : std::string();
                    if (!text.empty()) found.push_back({left, band.top + top, right, band.top + bottom, std::move(text)});
                }
            }
            if (!keep || whole) continue;
            int left = 0, top = 0, right = 0, bottom = 0;
            if (!it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) continue;
            std::unique_ptr<char[]> word(it->GetUTF8Text(tesseract::RIL_WORD));
            if (!word || word[0] == 0) continue;
            if (piece && left - piece->right > 3 * lineHeight) flush();
            if (!piece) piece = TextLine{left, band.top + top, right, band.top + bottom, {}};
            piece->left = std::min(piece->left, left);
            piece->top = std::min(piece->top, band.top + top);
            piece->right = std::max(piece->right, right);
            piece->bottom = std::max(piece->bottom, band.top + bottom);
            if (!piece->text.empty()) piece->text += ' ';
            piece->text += word.get();
        } while (it->Next(tesseract::RIL_WORD));
        flush();
        it.reset();
        api->Clear();
    }
    // A page read whole keeps the engine's own order.
    if (bands.size() > 1) orderLines(found.begin(), found.end());
    for (TextLine& line : found) lines.push_back(std::move(line.text));
    return true;
}

}  // namespace gd
