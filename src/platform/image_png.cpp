// PNG decoding over libpng's simplified API: the fastest PNG decoder Debian
// ships (measured against libspng and stb_image on photographic files). Any
// thread; one png_image per call. The header is read and checked before any
// pixel memory is allocated. Grey stays one or two channels; 16-bit samples
// are reduced to 8 bits by libpng; an iCCP profile is converted to sRGB and
// an eXIf orientation applied.
#include "image_backend.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {
struct Png_Image {
    png_image image{};
    ~Png_Image() { png_image_free(&image); }
};
}  // namespace

namespace {
u32 read_be32(const u8 *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

// A zlib stream inflated, refusing to grow past `limit` bytes.
bool inflate_bounded(const u8 *data, size_t size, size_t limit, std::string &out) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return false;
    stream.next_in = const_cast<u8 *>(data);
    stream.avail_in = static_cast<uInt>(size);
    int status = Z_OK;
    u8 chunk[16384];
    while (status == Z_OK) {
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(reinterpret_cast<char *>(chunk), sizeof chunk - stream.avail_out);
        if (out.size() > limit) status = Z_MEM_ERROR;
        if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) status = Z_DATA_ERROR;
    }
    inflateEnd(&stream);
    return status == Z_STREAM_END;
}

// The chunks before the image data that libpng's simplified reader leaves
// alone: the ICC profile (iCCP) and the EXIF block (eXIf).
void png_metadata(const u8 *bytes, size_t size, std::string &icc, int &orientation) {
    size_t at = 8;
    while (at + 12 <= size) {
        u32 length = read_be32(bytes + at);
        const u8 *type = bytes + at + 4;
        if (length > size - at - 12) break;
        const u8 *data = bytes + at + 8;
        if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) break;
        if (std::memcmp(type, "iCCP", 4) == 0 && icc.empty()) {
            const u8 *name_end = static_cast<const u8 *>(std::memchr(data, 0, std::min<size_t>(length, 80)));
            if (name_end && name_end + 2 <= data + length && name_end[1] == 0) {
                size_t offset = static_cast<size_t>(name_end + 2 - data);
                if (!inflate_bounded(data + offset, length - offset, 1u << 24, icc)) icc.clear();
            }
        } else if (std::memcmp(type, "eXIf", 4) == 0) {
            orientation = exif_orientation(data, length);
        }
        at += 12 + static_cast<size_t>(length);
    }
}
}  // namespace

bool is_png_header(const u8 *bytes, size_t size) { return size >= 8 && png_sig_cmp(bytes, 0, 8) == 0; }

bool decode_png(Bitmap &bitmap, const u8 *bytes, size_t size, std::string &reason) {
    // The size from IHDR first: libpng reads on to the pixel data before it says.
    if (size >= 24 && !image_within_budget(read_be32(bytes + 16), read_be32(bytes + 20), reason)) return false;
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
    std::string icc;
    int orientation = 1;
    png_metadata(bytes, size, icc, orientation);
    convert_to_srgb(out, icc);
    if (!turn_upright(out, orientation, reason)) return false;
    bitmap = std::move(out);
    return true;
}
