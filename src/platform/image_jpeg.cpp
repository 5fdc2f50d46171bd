// JPEG decoding over libjpeg-turbo's TurboJPEG API: SIMD decoding and, when a
// reduced copy is all that is needed, decoding at M/8 of the size inside the
// DCT, which costs a fraction of a full decode. Any thread; one handle per call.
#include "image_backend.h"

#include <turbojpeg.h>

#include <cstdlib>

bool is_jpeg_header(const u8 *bytes, size_t size) {
    return size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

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

bool decode_jpeg(Bitmap &bitmap, const u8 *bytes, size_t size, Image_Size at_least, std::string &reason) {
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
    tjscalingfactor factor;
    Image_Size scaled = scaled_size(width, height, at_least, factor);
    bool grey = colourspace == TJCS_GRAY;
    Bitmap out = allocate_bitmap(scaled.width, scaled.height, grey ? R8 : RGB8);
    if (!out.data) {
        reason = format_text("% x % pixels do not fit in memory", scaled.width, scaled.height);
        return false;
    }
    if (tjDecompress2(tj.handle, bytes, static_cast<unsigned long>(size), out.data.get(), scaled.width,
                      static_cast<int>(out.stride), scaled.height, grey ? TJPF_GRAY : TJPF_RGB, 0) != 0 &&
        tjGetErrorCode(tj.handle) == TJERR_FATAL) {
        // A warning (a truncated tail, say) still leaves a picture; a fatal error does not.
        reason = tjGetErrorStr2(tj.handle);
        return false;
    }
    out.image_width = width;
    out.image_height = height;
    bitmap = std::move(out);
    return true;
}
