// Binary PGM and PPM (P5, P6), 8 and 16 bits per sample. Our own reader rather
// than stb_image's, which hands back a buffer it never filled when the file
// ends early and reads 16-bit samples in the wrong byte order. Every pixel
// returned comes from the file, or the decode fails. Any thread.
#include "image/decoder.h"

#include <cstring>

namespace {
struct Pnm_Header {
    int channels = 0;
    s64 width = 0, height = 0, maxval = 0;
    size_t data_offset = 0;
};

bool is_space(u8 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A decimal field after whitespace and # comments; false past `size` or over `limit`.
bool read_field(const u8 *bytes, size_t size, size_t &at, s64 limit, s64 &value) {
    for (;;) {
        while (at < size && is_space(bytes[at])) ++at;
        if (at < size && bytes[at] == '#') {
            while (at < size && bytes[at] != '\n' && bytes[at] != '\r') ++at;
            continue;
        }
        break;
    }
    if (at >= size || bytes[at] < '0' || bytes[at] > '9') return false;
    value = 0;
    while (at < size && bytes[at] >= '0' && bytes[at] <= '9') {
        value = value * 10 + (bytes[at] - '0');
        if (value > limit) return false;
        ++at;
    }
    return true;
}

// The header alone: magic, width, height, maxval and the one whitespace byte
// before the samples.
bool parse_header(const u8 *bytes, size_t size, Pnm_Header &header) {
    if (size < 2 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6')) return false;
    header.channels = bytes[1] == '5' ? 1 : 3;
    size_t at = 2;
    if (at >= size || (!is_space(bytes[at]) && bytes[at] != '#')) return false;
    const s64 LIMIT = 1LL << 31;
    if (!read_field(bytes, size, at, LIMIT, header.width) || !read_field(bytes, size, at, LIMIT, header.height) ||
        !read_field(bytes, size, at, 65535, header.maxval))
        return false;
    if (header.width < 1 || header.height < 1 || header.maxval < 1) return false;
    if (at >= size || !is_space(bytes[at])) return false;
    header.data_offset = at + 1;
    return true;
}
}  // namespace

bool is_pnm_header(const u8 *bytes, size_t size) {
    Pnm_Header header;
    return parse_header(bytes, size, header);
}

bool decode_pnm(Decoded &decoded, const u8 *bytes, size_t size, Image_Size, std::string &reason) {
    Pnm_Header h;
    if (!parse_header(bytes, size, h)) {
        reason = "the PNM header is damaged";
        return false;
    }
    if (!image_within_budget(h.width, h.height, reason)) return false;
    s64 sample_bytes = h.maxval > 255 ? 2 : 1;
    s64 samples = h.width * h.height * h.channels;
    if (static_cast<s64>(size - h.data_offset) < samples * sample_bytes) {
        reason = "the file ends before its pixels do";
        return false;
    }
    Bitmap out = allocate_bitmap(static_cast<s32>(h.width), static_cast<s32>(h.height), h.channels == 1 ? R8 : RGB8);
    if (!out.data) {
        reason = format_text("% x % pixels do not fit in memory", h.width, h.height);
        return false;
    }
    const u8 *in = bytes + h.data_offset;
    u8 *pixels = out.data.get();
    if (sample_bytes == 1 && h.maxval == 255) {
        std::memcpy(pixels, in, static_cast<size_t>(samples));
    } else {
        // Samples are big-endian; each scales from 0..maxval to 0..255, rounded.
        // A sample above maxval is damage: it shows as full intensity.
        u32 maxval = static_cast<u32>(h.maxval);
        for (s64 i = 0; i < samples; ++i) {
            u32 v = sample_bytes == 2 ? (static_cast<u32>(in[2 * i]) << 8) | in[2 * i + 1] : in[i];
            if (v > maxval) v = maxval;
            pixels[i] = static_cast<u8>((v * 255 + maxval / 2) / maxval);
        }
    }
    decoded.bitmap = std::move(out);
    return true;
}
