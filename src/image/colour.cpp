// Colour: pixels described by an embedded ICC profile are converted to sRGB,
// the space the screen is assumed to show, with Little CMS (lcms2). Any
// thread: each call makes its own transform. A profile that says sRGB already
// costs nothing; one lcms2 cannot use leaves the pixels as they are.
#include "image/decoder.h"

#include <lcms2.h>

#include <cstring>

namespace {
struct Profile {
    cmsHPROFILE handle = nullptr;
    ~Profile() {
        if (handle) cmsCloseProfile(handle);
    }
};
struct Transform {
    cmsHTRANSFORM handle = nullptr;
    ~Transform() {
        if (handle) cmsDeleteTransform(handle);
    }
};

bool describes_srgb(cmsHPROFILE profile) {
    char description[256] = {};
    cmsGetProfileInfoASCII(profile, cmsInfoDescription, "en", "US", description, sizeof description);
    return std::strstr(description, "sRGB") != nullptr;
}
}  // namespace

bool convert_to_srgb(Bitmap &bitmap, const std::string &icc) {
    if (icc.empty() || !bitmap.data) return false;
    Profile source, target;
    source.handle = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
    if (!source.handle) return false;
    cmsColorSpaceSignature space = cmsGetColorSpace(source.handle);
    bool grey = bitmap.format == R8 || bitmap.format == RG8;
    // A profile must fit the pixels it is given: an RGB profile on grey pixels is damage.
    if ((grey && space != cmsSigGrayData) || (!grey && space != cmsSigRgbData)) return false;
    if (!grey && describes_srgb(source.handle)) return true;
    target.handle = grey ? nullptr : cmsCreate_sRGBProfile();
    if (grey) {
        // Grey stays grey: its tone curve is mapped to the sRGB curve.
        cmsToneCurve *srgb_curve = nullptr;
        cmsFloat64Number parameters[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
        srgb_curve = cmsBuildParametricToneCurve(nullptr, 4, parameters);
        target.handle = cmsCreateGrayProfile(cmsD50_xyY(), srgb_curve);
        cmsFreeToneCurve(srgb_curve);
    }
    if (!target.handle) return false;
    static const cmsUInt32Number FORMATS[4] = {TYPE_GRAY_8, TYPE_GRAYA_8, TYPE_RGB_8, TYPE_RGBA_8};
    cmsUInt32Number format = FORMATS[bitmap.format];
    Transform transform;
    transform.handle = cmsCreateTransform(source.handle, format, target.handle, format, INTENT_PERCEPTUAL,
                                          cmsFLAGS_COPY_ALPHA);
    if (!transform.handle) return false;
    for (s32 y = 0; y < bitmap.height; ++y) {
        u8 *row = bitmap.data.get() + y * bitmap.stride;
        cmsDoTransform(transform.handle, row, row, static_cast<cmsUInt32Number>(bitmap.width));
    }
    return true;
}

Bitmap cmyk_to_srgb(const u8 *cmyk, s32 width, s32 height, bool inverted, const std::string &icc) {
    Bitmap rgb = allocate_bitmap(width, height, RGB8);
    if (!rgb.data) return rgb;
    Profile source, target;
    if (!icc.empty()) source.handle = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
    if (source.handle && cmsGetColorSpace(source.handle) == cmsSigCmykData) {
        target.handle = cmsCreate_sRGBProfile();
        Transform transform;
        if (target.handle)
            transform.handle = cmsCreateTransform(source.handle, inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8,
                                                  target.handle, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
        if (transform.handle) {
            for (s32 y = 0; y < height; ++y)
                cmsDoTransform(transform.handle, cmyk + static_cast<size_t>(y) * width * 4,
                               rgb.data.get() + y * rgb.stride, static_cast<cmsUInt32Number>(width));
            return rgb;
        }
    }
    // No usable profile: the plain arithmetic every viewer falls back on.
    for (s64 i = 0, n = static_cast<s64>(width) * height; i < n; ++i) {
        const u8 *p = cmyk + i * 4;
        u32 c = p[0], m = p[1], yel = p[2], k = p[3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            yel = 255 - yel;
            k = 255 - k;
        }
        u8 *out = rgb.data.get() + i * 3;
        out[0] = static_cast<u8>((c * k + 127) / 255);
        out[1] = static_cast<u8>((m * k + 127) / 255);
        out[2] = static_cast<u8>((yel * k + 127) / 255);
    }
    return rgb;
}
