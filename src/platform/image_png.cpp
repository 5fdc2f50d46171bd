// PNG decoding over libpng's simplified API: its SIMD row filters make it the
// fastest PNG decoder Debian ships (measured against libspng and stb_image on
// photographic files). Any thread; one png_image per call. The header is read
// and checked before any pixel memory is allocated. Grey stays one or two
// channels; 16-bit samples are reduced to 8 bits by libpng.
#include "image_backend.h"

#include <png.h>

namespace {
struct Png_Image {
    png_image image{};
    ~Png_Image() { png_image_free(&image); }
};
}  // namespace

bool is_png_header(const u8 *bytes, size_t size) { return size >= 8 && png_sig_cmp(bytes, 0, 8) == 0; }

bool decode_png(Bitmap &bitmap, const u8 *bytes, size_t size, std::string &reason) {
    Png_Image png;
    png.image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png.image, bytes, size)) {
        reason = png.image.message;
        return false;
    }
    bool alpha = (png.image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    bool colour = (png.image.format & PNG_FORMAT_FLAG_COLOR) != 0;
    Texture_Format format = colour ? (alpha ? RGBA8 : RGB8) : (alpha ? RG8 : R8);
    static const png_uint_32 PNG_FORMATS[4] = {PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB, PNG_FORMAT_RGBA};
    png.image.format = PNG_FORMATS[format];
    if (!image_within_budget(png.image.width, png.image.height, reason)) return false;
    Bitmap out = allocate_bitmap(static_cast<s32>(png.image.width), static_cast<s32>(png.image.height), format);
    if (!out.data) {
        reason = format_text("% x % pixels do not fit in memory", png.image.width, png.image.height);
        return false;
    }
    if (!png_image_finish_read(&png.image, nullptr, out.data.get(), static_cast<png_int_32>(out.stride), nullptr)) {
        reason = png.image.message;
        return false;
    }
    bitmap = std::move(out);
    return true;
}
