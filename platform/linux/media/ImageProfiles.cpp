// Colour profiles made here rather than shipped, so that no ICC file travels with the bundle.

#include "platform/Image.h"
#include "platform/linux/media/ImageVips.h"

#include <lcms2.h>

#include <mutex>

namespace gd {

namespace vipsimage {

bool profileUsable(const std::vector<uint8_t>& icc, bool grey)
{
    if (icc.empty()) return false;
    cmsHPROFILE profile = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
    if (!profile) return false;
    bool usable = cmsGetColorSpace(profile) == (grey ? cmsSigGrayData : cmsSigRgbData);
    if (usable) {
        // Opening reads only the header: a damaged tag table shows when a transform is built.
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        cmsHTRANSFORM transform = cmsCreateTransform(profile, grey ? TYPE_GRAY_8 : TYPE_RGB_8, srgb, TYPE_RGB_8,
                                                     INTENT_PERCEPTUAL, 0);
        usable = transform != nullptr;
        if (transform) cmsDeleteTransform(transform);
        cmsCloseProfile(srgb);
    }
    cmsCloseProfile(profile);
    return usable;
}

}  // namespace vipsimage

namespace images {

std::vector<uint8_t> displayP3Profile()
{
    static std::once_flag once;
    static std::vector<uint8_t> bytes;
    std::call_once(once, [] {
        // Display P3: the DCI-P3 primaries with a D65 white and the sRGB tone curve.
        cmsCIExyY white = {0.3127, 0.3290, 1.0};
        cmsCIExyYTRIPLE primaries = {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
        const cmsFloat64Number srgbCurve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
        cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgbCurve);
        if (!curve) return;
        cmsToneCurve* curves[3] = {curve, curve, curve};
        cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
        cmsFreeToneCurve(curve);
        if (!profile) return;
        cmsMLU* description = cmsMLUalloc(nullptr, 1);
        if (description) {
            cmsMLUsetASCII(description, "en", "US", "Display P3");
            cmsWriteTag(profile, cmsSigProfileDescriptionTag, description);
            cmsMLUfree(description);
        }
        cmsUInt32Number size = 0;
        if (cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
            bytes.resize(size);
            if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
        }
        cmsCloseProfile(profile);
    });
    return bytes;
}

}  // namespace images
}  // namespace gd
