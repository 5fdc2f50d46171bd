// Radiance HDR (RGBE), our own reader: stb_image's loops for ever on a run of
// length zero or a file that ends inside a scanline. Every run is checked
// against what is left of its scanline and of the file, so each byte read
// makes progress. Tone-mapped to 8 bits as stb_image does it (gamma 2.2, no
// exposure change). Any thread.
#include "image/decoder.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {
bool starts_with(const u8 *bytes, size_t size, const char *text) {
    size_t n = std::strlen(text);
    return size >= n && std::memcmp(bytes, text, n) == 0;
}

// One header line, without its line break; false at the end of the data.
bool next_line(const u8 *bytes, size_t size, size_t &at, std::string &line) {
    line.clear();
    while (at < size && bytes[at] != '\n') {
        if (line.size() > 4096) return false;
        line += static_cast<char>(bytes[at++]);
    }
    if (at >= size) return false;
    ++at;
    return true;
}

u8 tone_map(u8 mantissa, u8 exponent) {
    if (exponent == 0) return 0;
    float value = static_cast<float>(mantissa) * std::ldexp(1.0f, exponent - (128 + 8));
    float z = std::pow(value, 1.0f / 2.2f) * 255 + 0.5f;
    return static_cast<u8>(z < 0 ? 0 : z > 255 ? 255 : static_cast<int>(z));
}
}  // namespace

bool is_hdr_header(const u8 *bytes, size_t size) {
    return starts_with(bytes, size, "#?RADIANCE\n") || starts_with(bytes, size, "#?RGBE\n");
}

bool decode_hdr(Decoded &decoded, const u8 *bytes, size_t size, Image_Size, std::string &reason) {
    reason = "the HDR file is damaged";
    size_t at = 0;
    std::string line;
    bool rgbe = false;
    if (!next_line(bytes, size, at, line)) return false;
    for (;;) {
        if (!next_line(bytes, size, at, line)) return false;
        if (line.empty()) break;
        if (line == "FORMAT=32-bit_rle_rgbe") rgbe = true;
    }
    if (!rgbe) {
        reason = "the HDR file is not in the RGBE format";
        return false;
    }
    long width = 0, height = 0;
    if (!next_line(bytes, size, at, line) || std::sscanf(line.c_str(), "-Y %ld +X %ld", &height, &width) != 2) {
        reason = "the HDR file's orientation is not supported";
        return false;
    }
    if (!image_within_budget(width, height, reason)) return false;
    Bitmap out = allocate_bitmap(static_cast<s32>(width), static_cast<s32>(height), RGB8);
    if (!out.data) {
        reason = format_text("% x % pixels do not fit in memory", width, height);
        return false;
    }
    reason = "the file ends before its pixels do";
    std::vector<u8> scanline(static_cast<size_t>(width) * 4);
    bool flat = width < 8 || width >= 32768;
    for (long y = 0; y < height; ++y) {
        if (!flat) {
            if (size - at < 4) return false;
            const u8 *p = bytes + at;
            // Not run-length coded after all: from here on the file is flat pixels.
            if (p[0] != 2 || p[1] != 2 || (p[2] & 0x80)) flat = true;
        }
        if (flat) {
            size_t need = static_cast<size_t>(width) * 4;
            if (size - at < need) return false;
            std::memcpy(scanline.data(), bytes + at, need);
            at += need;
        } else {
            if (((bytes[at + 2] << 8) | bytes[at + 3]) != width) {
                reason = "the HDR file is damaged";
                return false;
            }
            at += 4;
            for (int k = 0; k < 4; ++k) {
                long i = 0;
                while (i < width) {
                    if (at >= size) return false;
                    u32 count = bytes[at++];
                    if (count > 128) {
                        count -= 128;
                        if (count > static_cast<u32>(width - i) || at >= size) return false;
                        u8 value = bytes[at++];
                        for (u32 z = 0; z < count; ++z) scanline[static_cast<size_t>(i++) * 4 + k] = value;
                    } else {
                        // A run of zero would never end the scanline.
                        if (count == 0 || count > static_cast<u32>(width - i) || size - at < count) {
                            reason = "the HDR file is damaged";
                            return false;
                        }
                        for (u32 z = 0; z < count; ++z) scanline[static_cast<size_t>(i++) * 4 + k] = bytes[at++];
                    }
                }
            }
        }
        u8 *row = out.data.get() + y * out.stride;
        for (long x = 0; x < width; ++x) {
            const u8 *p = &scanline[static_cast<size_t>(x) * 4];
            for (int c = 0; c < 3; ++c) row[x * 3 + c] = tone_map(p[c], p[3]);
        }
    }
    decoded.bitmap = std::move(out);
    return true;
}
