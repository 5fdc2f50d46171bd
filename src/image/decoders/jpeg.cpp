// JPEG decoding over libjpeg-turbo's TurboJPEG API: SIMD decoding and, when a
// reduced copy is all that is needed, decoding at M/8 of the size inside the
// DCT. The EXIF orientation is applied, an embedded ICC profile converted to
// sRGB, CMYK converted through its profile. Any thread; one handle per call.
#include "image/decoder.h"

#include <turbojpeg.h>

#include <cstdlib>
#include <utility>

namespace {
struct Tj_Handle {
    tjhandle handle = tjInitDecompress();
    ~Tj_Handle() {
        if (handle) tjDestroy(handle);
    }
};

// The smallest M/8 scale whose result still covers the fitted size, so the
// resampler that follows only ever reduces.
Image_Size scaled_size(s32 width, s32 height, Image_Size at_least, tjscalingfactor &chosen) {
    chosen = {1, 1};
    if (at_least.width <= 0 || at_least.height <= 0) return {width, height};
    Image_Size fit = fit_within({width, height}, at_least);
    int count = 0;
    tjscalingfactor *factors = tjGetScalingFactors(&count);
    Image_Size best = {width, height};
    for (int i = 0; factors && i < count; ++i) {
        tjscalingfactor f = factors[i];
        if (f.num >= f.denom) continue;  // never enlarge
        Image_Size s = {TJSCALED(width, f), TJSCALED(height, f)};
        if (s.width >= fit.width && s.height >= fit.height && s.width < best.width) {
            best = s;
            chosen = f;
        }
    }
    return best;
}
}  // namespace

bool decode_jpeg(Decoded &decoded, const u8 *bytes, size_t size, Image_Size at_least, std::string &reason) {
    Tj_Handle tj;
    if (!tj.handle) {
        reason = "the JPEG decoder cannot start";
        return false;
    }
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(tj.handle, bytes, static_cast<unsigned long>(size), &width, &height, &subsampling,
                            &colourspace) != 0) {
        reason = tjGetErrorStr2(tj.handle);
        return false;
    }
    if (!image_within_budget(width, height, reason)) return false;
    Jpeg_Metadata metadata = jpeg_metadata(bytes, size);
    // The fit is asked of the picture upright: a quarter turn swaps the sides.
    if (metadata.orientation >= 5) std::swap(at_least.width, at_least.height);
    tjscalingfactor factor;
    Image_Size scaled = scaled_size(width, height, at_least, factor);
    bool grey = colourspace == TJCS_GRAY;
    bool cmyk = colourspace == TJCS_CMYK || colourspace == TJCS_YCCK;
    Bitmap out = allocate_bitmap(scaled.width, scaled.height, grey ? R8 : cmyk ? RGBA8 : RGB8);
    if (!out.data) {
        reason = format_text("% x % pixels do not fit in memory", scaled.width, scaled.height);
        return false;
    }
    int pixel_format = grey ? TJPF_GRAY : cmyk ? TJPF_CMYK : TJPF_RGB;
    if (tjDecompress2(tj.handle, bytes, static_cast<unsigned long>(size), out.data.get(), scaled.width,
                      static_cast<int>(out.stride), scaled.height, pixel_format, 0) != 0 &&
        tjGetErrorCode(tj.handle) == TJERR_FATAL) {
        // A warning (a truncated tail, say) still leaves a picture; a fatal error does not.
        reason = tjGetErrorStr2(tj.handle);
        return false;
    }
    if (cmyk) {
        out = cmyk_to_srgb(out.data.get(), scaled.width, scaled.height, metadata.adobe, metadata.icc);
        if (!out.data) {
            reason = "no memory for the converted colours";
            return false;
        }
    } else {
        decoded.icc = std::move(metadata.icc);
    }
    out.image_width = width;
    out.image_height = height;
    decoded.orientation = metadata.orientation;
    decoded.facts = metadata.facts;
    decoded.bitmap = std::move(out);
    return true;
}
