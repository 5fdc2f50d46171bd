// JPEG decoding over libjpeg-turbo's TurboJPEG API: SIMD decoding and, when a
// reduced copy is all that is needed, decoding at M/8 of the size inside the
// DCT; a part of a picture too large to hold whole, through its libjpeg API. The EXIF orientation is applied, an embedded ICC profile converted to
// sRGB, CMYK converted through its profile. Any thread; one handle per call.
#include "image/decoder.h"

#include <turbojpeg.h>
// The libjpeg API of the same library, for a part of a large picture: its
// crop and skip decode only what is asked for.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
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
    Jpeg_Metadata metadata = jpeg_metadata(bytes, size);
    // The fit is asked of the picture upright: a quarter turn swaps the sides.
    if (metadata.orientation >= 5) std::swap(at_least.width, at_least.height);
    tjscalingfactor factor;
    Image_Size scaled = scaled_size(width, height, at_least, factor);
    // The budget holds for the pixels decoded: a picture larger than it is
    // shown reduced inside the DCT, its detail a part at a time.
    if (!image_within_budget(width, height, reason) &&
        (factor.num == factor.denom || !image_within_budget(scaled.width, scaled.height, reason)))
        return false;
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

// ---- A part of a large JPEG, at a scale of at most its own size ------------------

namespace {
struct Jpeg_Failure {
    jpeg_error_mgr manager;
    jmp_buf back;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void fail_jpeg(j_common_ptr info) {
    Jpeg_Failure *failure = reinterpret_cast<Jpeg_Failure *>(info->err);
    info->err->format_message(info, failure->message);
    std::longjmp(failure->back, 1);
}
void say_nothing(j_common_ptr) {}

// Decodes rows [row0, row1) and columns from `column0` (at least `columns` of
// them) of the picture at num/8 of its size through libjpeg: only those
// columns are dequantised and transformed, and rows above are skipped
// without their colour conversion. `first` receives the column the crop
// began at (libjpeg widens it to whole blocks). False with the reason.
bool decode_rows(Bitmap &out, const u8 *bytes, size_t size, const int num, const JDIMENSION column0,
                 const JDIMENSION columns, const JDIMENSION row0, const JDIMENSION row1, JDIMENSION &first,
                 std::string &reason) {
    jpeg_decompress_struct info{};
    Jpeg_Failure failure{};
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = fail_jpeg;
    failure.manager.output_message = say_nothing;
    if (setjmp(failure.back)) {
        jpeg_destroy_decompress(&info);
        reason = failure.message;
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    info.scale_num = static_cast<unsigned>(num);
    info.scale_denom = 8;
    bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    bool grey = info.jpeg_color_space == JCS_GRAYSCALE;
    info.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&info);
    first = std::min(column0, info.output_width - 1);
    JDIMENSION width = std::min(columns, info.output_width - first);
    jpeg_crop_scanline(&info, &first, &width);
    const JDIMENSION last = std::min(row1, info.output_height), top = std::min(row0, last);
    if (top > 0) jpeg_skip_scanlines(&info, top);
    out = allocate_bitmap(static_cast<s32>(info.output_width), static_cast<s32>(last - top),
                          cmyk ? RGBA8 : grey ? R8 : RGB8);
    if (!out.data) {
        jpeg_destroy_decompress(&info);
        reason = "the part does not fit in memory";
        return false;
    }
    while (info.output_scanline < last) {
        JSAMPROW row = out.data.get() + (info.output_scanline - top) * out.stride;
        jpeg_read_scanlines(&info, &row, 1);
    }
    // The rows below are not wanted: no need to read them.
    jpeg_destroy_decompress(&info);
    return true;
}
}  // namespace

bool decode_jpeg_region(Decoded &decoded, const u8 *bytes, size_t size, Image_Region region, std::string &reason) {
    Tj_Handle tj;
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (!tj.handle || tjDecompressHeader3(tj.handle, bytes, static_cast<unsigned long>(size), &width, &height,
                                          &subsampling, &colourspace) != 0) {
        reason = tj.handle ? tjGetErrorStr2(tj.handle) : "the JPEG decoder cannot start";
        return false;
    }
    Jpeg_Metadata metadata = jpeg_metadata(bytes, size);
    // A photo's part is never drawn larger than its own pixels: the GPU enlarges.
    if (!photo_part_allowed(region, metadata.orientation, static_cast<u32>(width), static_cast<u32>(height), reason))
        return false;
    f64 scale = region.scale;
    // The part in the picture's own pixels, as stored.
    Image_Span part = stored_span({region.x / scale, region.y / scale, (region.x + region.width) / scale,
                             (region.y + region.height) / scale},
                            metadata.orientation, width, height);
    // The smallest M/8 reduction inside the DCT that still holds the scale.
    int num = std::clamp(static_cast<int>(std::ceil(scale * 8 - 1e-9)), 1, 8);
    f64 reduced = num / 8.0;
    auto at = [&](f64 v) { return v * reduced; };
    JDIMENSION column0 = static_cast<JDIMENSION>(std::max(0.0, std::floor(at(part.x0))));
    JDIMENSION column1 = static_cast<JDIMENSION>(std::max(0.0, std::ceil(at(part.x1))));
    JDIMENSION row0 = static_cast<JDIMENSION>(std::max(0.0, std::floor(at(part.y0))));
    JDIMENSION row1 = static_cast<JDIMENSION>(std::max(0.0, std::ceil(at(part.y1))));
    if (column1 <= column0 || row1 <= row0) {
        reason = "the part asked for is not one of the picture";
        return false;
    }
    Bitmap rows;
    JDIMENSION first = 0;
    if (!decode_rows(rows, bytes, size, num, column0, column1 - column0, row0, row1, first, reason)) return false;
    // The crop as wide as the part: libjpeg began it at a block's edge.
    s32 crop_width = static_cast<s32>(std::min<JDIMENSION>(column1 - column0, rows.width - (column0 - first)));
    Bitmap crop = allocate_bitmap(crop_width, rows.height, rows.format);
    if (!crop.data) {
        reason = "the part does not fit in memory";
        return false;
    }
    s32 channels = channel_count(rows.format);
    for (s32 y = 0; y < rows.height; ++y)
        std::memcpy(crop.data.get() + y * crop.stride, rows.data.get() + y * rows.stride + (column0 - first) * channels,
                    static_cast<size_t>(crop_width * channels));
    if (rows.format == RGBA8) {  // CMYK, as libjpeg gives it
        crop = cmyk_to_srgb(crop.data.get(), crop.width, crop.height, metadata.adobe, metadata.icc);
        if (!crop.data) {
            reason = "no memory for the converted colours";
            return false;
        }
    } else {
        decoded.icc = std::move(metadata.icc);
    }
    // At the scale asked for: the part's size as stored, reduced from the DCT's.
    bool swaps = metadata.orientation >= 5 && metadata.orientation <= 8;
    Image_Size wanted = swaps ? Image_Size{region.height, region.width} : Image_Size{region.width, region.height};
    if (crop.width != wanted.width || crop.height != wanted.height) {
        crop.image_width = crop.width;
        crop.image_height = crop.height;
        Bitmap resized = resized_bitmap(crop, wanted);
        if (!resized.data) {
            reason = "the part does not fit in memory";
            return false;
        }
        crop = std::move(resized);
    }
    crop.image_width = wanted.width;
    crop.image_height = wanted.height;
    decoded.bitmap = std::move(crop);
    decoded.orientation = metadata.orientation;
    return true;
}
