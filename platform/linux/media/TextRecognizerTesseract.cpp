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

// The image as one grey band, transparent parts as white paper, at the size it is read.
bool greyUpscaled(const Image& image, GreyPixels& out, std::string* error)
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
    Ref bytes;
    failed = failed || vips_cast_uchar(sized.get(), bytes.out(), nullptr);
    if (failed) {
        if (error) *error = vipsError();
        return false;
    }
    size_t size = 0;
    void* memory = vips_image_write_to_memory(bytes.get(), &size);
    if (!memory) {
        if (error) *error = vipsError();
        return false;
    }
    out.data.reset(static_cast<uint8_t*>(memory));
    out.width = vips_image_get_width(bytes.get());
    out.height = vips_image_get_height(bytes.get());
    return size == size_t(out.width) * size_t(out.height);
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

bool recognizeTextLines(const Image& image, std::vector<std::string>& lines, std::string* error)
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
    GreyPixels grey;
    if (!greyUpscaled(image, grey, error)) return false;
    std::unique_ptr<tesseract::TessBaseAPI> engine = takeEngine(error);
    if (!engine) return false;
    tesseract::TessBaseAPI* api = engine.get();
    struct Return {
        std::unique_ptr<tesseract::TessBaseAPI>& engine;
        ~Return() { returnEngine(std::move(engine)); }
    } giveBack{engine};

    api->SetImage(grey.data.get(), grey.width, grey.height, 1, grey.width);
    if (api->Recognize(nullptr) != 0) {
        api->Clear();
        if (error) *error = "the recogniser failed";
        return false;
    }
    std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
    if (it) {
        do {
            std::unique_ptr<char[]> line(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            if (!line) continue;
            std::string text(line.get());
            while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
            size_t start = text.find_first_not_of(" \t");
            if (start == std::string::npos) continue;
            lines.push_back(text.substr(start));
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    api->Clear();
    return true;
}

}  // namespace gd
