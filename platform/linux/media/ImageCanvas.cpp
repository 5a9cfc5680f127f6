// images::Canvas and images::crop through libvips; colour conversion through lcms2, which
// takes profiles from memory (libvips' icc_transform wants its target profile as a file).

#include "platform/linux/media/ImageVips.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace gd::images {

using vipsimage::Ref;

namespace {

struct ProfileCloser {
    void operator()(void* p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

// Empty bytes are sRGB. Null when the bytes are no usable RGB profile.
Profile openRGBProfile(const std::vector<uint8_t>& icc)
{
    Profile profile(icc.empty() ? cmsCreate_sRGBProfile()
                                : cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size())));
    if (profile && cmsGetColorSpace(profile.get()) != cmsSigRgbData) profile.reset();
    return profile;
}

Ref referenced(VipsImage* image)
{
    g_object_ref(image);
    return Ref(image);
}

// Runs `rows(top, count)` over `height` rows on the machine's cores.
template <typename F> void forRowBands(int height, F&& rows)
{
    int workers = std::clamp(int(std::thread::hardware_concurrency()), 1, std::max(1, height / 32));
    int each = (height + workers - 1) / workers;
    std::vector<std::thread> threads;
    for (int top = each; top < height; top += each) threads.emplace_back(rows, top, std::min(each, height - top));
    rows(0, std::min(each, height));
    for (auto& t : threads) t.join();
}

// `image` as 3 or 4 bands of RGB in the colour space `target`. Grey stands for equal red,
// green and blue. Null on failure.
Ref rgbIn(const Image& image, const std::vector<uint8_t>& target)
{
    VipsImage* in = image.impl()->image;
    int bands = vips_image_get_bands(in);
    Ref rgb;
    std::vector<uint8_t> source = image.impl()->icc;
    if (bands <= 2) {
        Ref grey, alpha;
        if (vips_extract_band(in, grey.out(), 0, nullptr) != 0) return {};
        VipsImage* parts[4] = {grey.get(), grey.get(), grey.get(), nullptr};
        int n = 3;
        if (bands == 2) {
            if (vips_extract_band(in, alpha.out(), 1, nullptr) != 0) return {};
            parts[n++] = alpha.get();
        }
        Ref joined;
        if (vips_bandjoin(parts, joined.out(), n, nullptr) != 0) return {};
        if (vips_copy(joined.get(), rgb.out(), "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0) return {};
        source.clear();
        bands = n;
    } else {
        rgb = referenced(in);
    }
    if (source == target) return rgb;

    Profile from = openRGBProfile(source), to = openRGBProfile(target);
    if (!from || !to) return {};
    cmsUInt32Number format = bands == 4 ? TYPE_RGBA_8 : TYPE_RGB_8;
    // Shared by the worker threads below, which lcms allows only without its cache.
    cmsHTRANSFORM transform = cmsCreateTransform(from.get(), format, to.get(), format, INTENT_PERCEPTUAL,
                                                 cmsFLAGS_COPY_ALPHA | cmsFLAGS_NOCACHE);
    if (!transform) return {};
    Ref pixels(vips_image_copy_memory(rgb.get()));
    int width = vips_image_get_width(rgb.get()), height = vips_image_get_height(rgb.get());
    Ref out(vips_image_new_memory());
    vips_image_init_fields(out.get(), width, height, bands, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE,
                           VIPS_INTERPRETATION_sRGB, 1.0, 1.0);
    if (!pixels || vips_image_write_prepare(out.get()) != 0) {
        cmsDeleteTransform(transform);
        return {};
    }
    VipsImage *unconverted = pixels.get(), *o = out.get();
    forRowBands(height, [=](int first, int count) {
        for (int y = first; y < first + count; ++y) {
            const uint8_t* src = VIPS_IMAGE_ADDR(unconverted, 0, y);
            uint8_t* dst = VIPS_IMAGE_ADDR(o, 0, y);
            if (bands == 3) {
                cmsDoTransform(transform, src, dst, cmsUInt32Number(width));
                continue;
            }
            // A drawing is mostly transparent, and there colour means nothing: only the
            // runs of ink are converted, which keeps a screen-sized drawing quick.
            std::memcpy(dst, src, size_t(width) * 4);
            for (int x = 0; x < width;) {
                if (src[x * 4 + 3] == 0) {
                    ++x;
                    continue;
                }
                int end = x;
                while (end < width && src[end * 4 + 3] != 0) ++end;
                cmsDoTransform(transform, src + x * 4, dst + x * 4, cmsUInt32Number(end - x));
                x = end;
            }
        }
    });
    cmsDeleteTransform(transform);
    return out;
}

// `image` in memory with 4 bands, materialised by libvips' threads when it is lazy.
Ref inMemory(VipsImage* image)
{
    return Ref(vips_image_copy_memory(image));
}

// Source-over of a 4-band image onto a 3- or 4-band one of the same size, straight alpha, in integers: a pixel
// with no ink keeps the background's exact value, and full ink replaces it exactly.
// libvips' composite does the same in floating point at about twice the time.
Ref blendOver(VipsImage* base, VipsImage* top)
{
    Ref below = inMemory(base), above = inMemory(top);
    if (!below || !above) return {};
    int width = vips_image_get_width(below.get()), height = vips_image_get_height(below.get());
    Ref out(vips_image_new_memory());
    vips_image_init_fields(out.get(), width, height, 4, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE, VIPS_INTERPRETATION_sRGB,
                           1.0, 1.0);
    if (vips_image_write_prepare(out.get()) != 0) return {};
    VipsImage *b = below.get(), *t = above.get(), *o = out.get();
    const int step = vips_image_get_bands(b);  // 3: an opaque background without alpha
    forRowBands(height, [=](int first, int count) {
        for (int y = first; y < first + count; ++y) {
            const uint8_t* bp = VIPS_IMAGE_ADDR(b, 0, y);
            const uint8_t* tp = VIPS_IMAGE_ADDR(t, 0, y);
            uint8_t* op = VIPS_IMAGE_ADDR(o, 0, y);
            for (int x = 0; x < width; ++x, bp += step, tp += 4, op += 4) {
                uint32_t ta = tp[3], ba = step == 4 ? bp[3] : 255;
                if (ta == 255 || ba == 0) {
                    std::memcpy(op, tp, 4);
                } else if (ta == 0) {
                    op[0] = bp[0], op[1] = bp[1], op[2] = bp[2], op[3] = uint8_t(ba);
                } else if (ba == 255) {
                    for (int i = 0; i < 3; ++i) op[i] = uint8_t((tp[i] * ta + bp[i] * (255 - ta) + 127) / 255);
                    op[3] = 255;
                } else {
                    // Both partly transparent: weights in 255ths of 255ths.
                    uint32_t ts = ta * 255, bs = ba * (255 - ta), total = ts + bs;
                    for (int i = 0; i < 3; ++i) op[i] = uint8_t((tp[i] * ts + bp[i] * bs + total / 2) / total);
                    op[3] = uint8_t((total + 127) / 255);
                }
            }
        }
    });
    return out;
}

}  // namespace

struct Canvas::State {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> icc;
    bool opaque = false;
    Ref content;  // 4 bands, or 3 while only opaque images are drawn; null while nothing is
};

Canvas::Canvas(int width, int height, std::vector<uint8_t> iccProfile, bool opaque)
{
    vipsimage::ensureStarted();
    if (width <= 0 || height <= 0 || int64_t(width) * height > kMaxPixels) return;
    if (!iccProfile.empty() && !openRGBProfile(iccProfile)) return;
    state_ = std::make_unique<State>();
    state_->width = width;
    state_->height = height;
    state_->icc = std::move(iccProfile);
    state_->opaque = opaque;
}

Canvas::~Canvas() = default;

Canvas::operator bool() const { return state_ != nullptr; }

bool Canvas::draw(const Image& image, double x, double y, double width, double height)
{
    if (!state_ || !image || !(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height) ||
        !std::isfinite(x) || !std::isfinite(y))
        return false;
    Ref layer = rgbIn(image, state_->icc);
    if (!layer) {
        vips_error_clear();
        return false;
    }
    int imageWidth = image.width(), imageHeight = image.height();
    bool alpha = vips_image_get_bands(layer.get()) == 4;
    if (width != imageWidth || height != imageHeight) {
        double hscale = width / imageWidth, vscale = height / imageHeight;
        // Only the part that lands on the canvas is scaled, so a rectangle far larger than
        // the canvas costs no more than one that fits.
        double visibleWidth = (state_->width - std::max(0.0, x)) / hscale + 2;
        double visibleHeight = (state_->height - std::max(0.0, y)) / vscale + 2;
        if (x >= 0 && y >= 0 && (visibleWidth < imageWidth || visibleHeight < imageHeight)) {
            Ref part;
            if (vips_extract_area(layer.get(), part.out(), 0, 0, int(std::min<double>(imageWidth, std::ceil(visibleWidth))),
                                  int(std::min<double>(imageHeight, std::ceil(visibleHeight))), nullptr) != 0) {
                vips_error_clear();
                return false;
            }
            layer = std::move(part);
        } else if (width > 4.0 * state_->width + 4 * imageWidth || height > 4.0 * state_->height + 4 * imageHeight) {
            return false;
        }
        Ref scaled;
        if (alpha) {
            // Resampling straight alpha would bleed the colour of transparent pixels.
            Ref pre, resized, post;
            if (vips_premultiply(layer.get(), pre.out(), nullptr) != 0 ||
                vips_resize(pre.get(), resized.out(), hscale, "vscale", vscale, nullptr) != 0 ||
                vips_unpremultiply(resized.get(), post.out(), nullptr) != 0 ||
                vips_cast_uchar(post.get(), scaled.out(), nullptr) != 0) {
                vips_error_clear();
                return false;
            }
        } else if (vips_resize(layer.get(), scaled.out(), hscale, "vscale", vscale, nullptr) != 0) {
            vips_error_clear();
            return false;
        }
        layer = std::move(scaled);
    }
    double left = std::round(x), top = std::round(y);
    if (std::fabs(left) > 1e9 || std::fabs(top) > 1e9) return false;
    bool fits = left == 0 && top == 0 && vips_image_get_width(layer.get()) == state_->width &&
                vips_image_get_height(layer.get()) == state_->height;
    if (fits && (!alpha || !state_->content)) {
        // Nothing below shows through: the layer is the new content, kept without a copy.
        state_->content = std::move(layer);
        return true;
    }
    if (fits) {
        Ref blended = blendOver(state_->content.get(), layer.get());
        if (!blended) {
            vips_error_clear();
            return false;
        }
        state_->content = std::move(blended);
        return true;
    }
    if (!alpha) {
        Ref withAlpha;
        if (vips_bandjoin_const1(layer.get(), withAlpha.out(), 255.0, nullptr) != 0) {
            vips_error_clear();
            return false;
        }
        layer = std::move(withAlpha);
    }
    // Placed on a transparent sheet the size of the canvas: cut off where it runs over.
    Ref placed;
    if (vips_embed(layer.get(), placed.out(), int(left), int(top), state_->width, state_->height, "extend",
                   VIPS_EXTEND_BLACK, nullptr) != 0) {
        vips_error_clear();
        return false;
    }
    bool coversAll = !alpha && left <= 0 && top <= 0 && left + vips_image_get_width(layer.get()) >= state_->width &&
                     top + vips_image_get_height(layer.get()) >= state_->height;
    if (!state_->content || coversAll) {
        state_->content = std::move(placed);
        return true;
    }
    Ref blended = blendOver(state_->content.get(), placed.get());
    if (!blended) {
        vips_error_clear();
        return false;
    }
    state_->content = std::move(blended);
    return true;
}

Image Canvas::image() const
{
    if (!state_) return {};
    Ref content;
    if (state_->content) {
        content = referenced(state_->content.get());
    } else {
        Ref black;
        if (vips_black(black.out(), state_->width, state_->height, "bands", 4, nullptr) != 0 ||
            vips_cast_uchar(black.get(), content.out(), nullptr) != 0) {
            vips_error_clear();
            return {};
        }
    }
    bool hasAlpha = vips_image_get_bands(content.get()) == 4;
    if (state_->opaque && hasAlpha) {
        Ref flat;
        if (vips_flatten(content.get(), flat.out(), nullptr) != 0 ||
            vips_cast_uchar(flat.get(), content.out(), nullptr) != 0) {
            vips_error_clear();
            return {};
        }
    } else if (!state_->opaque && !hasAlpha) {
        Ref withAlpha;
        if (vips_bandjoin_const1(content.get(), withAlpha.out(), 255.0, nullptr) != 0) {
            vips_error_clear();
            return {};
        }
        content = std::move(withAlpha);
    }
    if (vips_image_get_interpretation(content.get()) == VIPS_INTERPRETATION_sRGB)
        return vipsimage::wrap(content.get(), state_->icc, "could not draw an image");
    Ref tagged;
    if (vips_copy(content.get(), tagged.out(), "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
        vips_error_clear();
        return {};
    }
    return vipsimage::wrap(tagged.get(), state_->icc, "could not draw an image");
}

Image crop(const Image& image, int64_t x, int64_t y, int64_t width, int64_t height)
{
    if (!image || x < 0 || y < 0 || width <= 0 || height <= 0 || x > image.width() - width ||
        y > image.height() - height)
        return {};
    Ref area;
    if (vips_extract_area(image.impl()->image, area.out(), int(x), int(y), int(width), int(height), nullptr) != 0) {
        vips_error_clear();
        return {};
    }
    return vipsimage::wrap(area.get(), image.impl()->icc, "could not crop an image");
}

}  // namespace gd::images
