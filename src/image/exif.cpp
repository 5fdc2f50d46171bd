// Metadata the decoders need and the format libraries do not all hand over:
// the EXIF orientation (one tag of a TIFF-structured block) and a JPEG's
// embedded ICC profile (APP2 chunks). Read with bounds checked at every step
// rather than through a general EXIF library: we want one tag, and a general
// parser is attack surface we would not use. Any thread.
#include "image/decoder.h"

#include <algorithm>
#include <cstring>

namespace {
u32 read_u16(const u8 *p, bool big) { return big ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]); }
u32 read_u32(const u8 *p, bool big) {
    return big ? (u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3])
               : (u32(p[3]) << 24 | u32(p[2]) << 16 | u32(p[1]) << 8 | p[0]);
}
}  // namespace

int exif_orientation(const u8 *tiff, size_t size) {
    if (size >= 6 && std::memcmp(tiff, "Exif\0\0", 6) == 0) {
        tiff += 6;
        size -= 6;
    }
    if (size < 8) return 1;
    bool big;
    if (tiff[0] == 'I' && tiff[1] == 'I') big = false;
    else if (tiff[0] == 'M' && tiff[1] == 'M') big = true;
    else return 1;
    if (read_u16(tiff + 2, big) != 42) return 1;
    u32 ifd = read_u32(tiff + 4, big);
    if (ifd > size || size - ifd < 2) return 1;
    u32 entries = read_u16(tiff + ifd, big);
    for (u32 i = 0; i < entries; ++i) {
        size_t at = ifd + 2 + static_cast<size_t>(i) * 12;
        if (at + 12 > size) break;
        if (read_u16(tiff + at, big) != 0x0112) continue;
        u32 type = read_u16(tiff + at + 2, big), count = read_u32(tiff + at + 4, big);
        if (type != 3 || count != 1) return 1;  // SHORT, one value
        u32 value = read_u16(tiff + at + 8, big);
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    return 1;
}

Jpeg_Metadata jpeg_metadata(const u8 *bytes, size_t size) {
    Jpeg_Metadata found;
    // ICC chunks arrive numbered; they are joined in their numbered order.
    std::vector<std::pair<int, std::string>> chunks;
    int chunk_total = 0;
    size_t at = 2;  // after SOI
    while (at + 4 <= size) {
        if (bytes[at] != 0xFF) break;
        u8 marker = bytes[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            at += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) break;  // the image data starts: no more metadata
        size_t length = read_u16(bytes + at + 2, true);
        if (length < 2 || at + 2 + length > size) break;
        const u8 *body = bytes + at + 4;
        size_t body_size = length - 2;
        if (marker == 0xE1 && body_size >= 6 && std::memcmp(body, "Exif\0\0", 6) == 0 && !found.has_exif) {
            found.orientation = exif_orientation(body, body_size);
            found.has_exif = true;
        } else if (marker == 0xEE && body_size >= 5 && std::memcmp(body, "Adobe", 5) == 0) {
            found.adobe = true;
        } else if (marker == 0xE2 && body_size > 14 && std::memcmp(body, "ICC_PROFILE\0", 12) == 0) {
            int sequence = body[12], total = body[13];
            if (sequence >= 1 && total >= 1 && sequence <= total && chunks.size() < 256) {
                chunk_total = total;
                chunks.emplace_back(sequence, std::string(reinterpret_cast<const char *>(body + 14), body_size - 14));
            }
        }
        at += 2 + length;
    }
    if (!chunks.empty() && static_cast<int>(chunks.size()) == chunk_total) {
        std::sort(chunks.begin(), chunks.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        bool whole = true;
        for (int i = 0; i < chunk_total; ++i) whole = whole && chunks[i].first == i + 1;
        if (whole)
            for (auto &chunk : chunks) found.icc += chunk.second;
    }
    return found;
}
