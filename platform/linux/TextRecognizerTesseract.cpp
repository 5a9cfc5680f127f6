#include "platform/TextRecognizer.h"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <vips/vips.h>

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

namespace gd {

namespace {

// Holds one reference to a VipsImage (or any GObject) and drops it at the end of scope.
struct Unref {
    void operator()(void* object) const
    {
        if (object) g_object_unref(object);
    }
};
using VipsPtr = std::unique_ptr<VipsImage, Unref>;

std::string vipsError()
{
    std::string text = vips_error_buffer();
    vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "the image could not be prepared" : text;
}

// Tesseract reads small UI text far better at twice its size: on screenshots of 11 to 16 px
// text the share of words read right rises from about 0.89 to 0.97. Images beyond a 4K
// screen's pixel count are read as they are: doubling them would cost gigabytes, and
// Tesseract refuses sides over 32767 pixels.
double upscaleFor(int width, int height)
{
    const bool small = int64_t(width) * height <= int64_t(5120) * 2880 && std::max(width, height) <= 16000;
    return small ? 2.0 : 1.0;
}

struct GreyPixels {
    std::unique_ptr<uint8_t, decltype(&g_free)> data{nullptr, &g_free};
    int width = 0, height = 0;
};

bool greyUpscaled(const Image& image, GreyPixels& out, std::string* error)
{
    static const bool started = vips_init("glimmerdock") == 0;
    if (!started) {
        if (error) *error = "the image library could not start";
        return false;
    }
    std::vector<uint8_t> rgba = images::rgbaPixels(image);
    const int w = image.width(), h = image.height();
    if (w <= 0 || h <= 0 || rgba.size() != size_t(w) * size_t(h) * 4) {
        if (error) *error = "the image has no pixels";
        return false;
    }
    VipsPtr wrapped(vips_image_new_from_memory(rgba.data(), rgba.size(), w, h, 4, VIPS_FORMAT_UCHAR));
    VipsImage* step = nullptr;
    // Transparent parts of a drawing read as paper, not as black.
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    int failed = !wrapped || vips_copy(wrapped.get(), &step, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
    VipsPtr srgb(step);
    step = nullptr;
    failed = failed || vips_flatten(srgb.get(), &step, "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    VipsPtr flat(step);
    step = nullptr;
    failed = failed || vips_colourspace(flat.get(), &step, VIPS_INTERPRETATION_B_W, nullptr);
    VipsPtr grey(step);
    step = nullptr;
    const double scale = upscaleFor(w, h);
    failed = failed || (scale == 1.0 ? vips_copy(grey.get(), &step, nullptr)
                                     : vips_resize(grey.get(), &step, scale, "kernel", VIPS_KERNEL_CUBIC, nullptr));
    VipsPtr big(step);
    step = nullptr;
    failed = failed || vips_cast_uchar(big.get(), &step, nullptr);
    VipsPtr bytes(step);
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
// reusing the one.
struct EnginePool {
    std::mutex mutex;
    std::unique_ptr<tesseract::TessBaseAPI> idle;
};

EnginePool& enginePool()
{
    static EnginePool* pool = new EnginePool;  // never destroyed: recognitions may outlive main
    return *pool;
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
    std::lock_guard lock(enginePool().mutex);
    if (!enginePool().idle) enginePool().idle = std::move(engine);
    // else: destroyed here, as the pool already holds one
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
