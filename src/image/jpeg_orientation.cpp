// Writing a JPEG's EXIF orientation without touching its pixels: the one
// value changed in place where the file has it, otherwise added to the
// EXIF's first IFD (rewritten after the block, so every offset into the block
// stays true) or in a new EXIF segment. Reads only within the bytes given,
// whatever they hold. Any thread.
#include "image/image.h"

#include <algorithm>
#include <cstring>

namespace {

const u32 ORIENTATION_TAG = 0x0112;

u32 read_u16(const u8 *p, bool big) { return big ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]); }
u32 read_u32(const u8 *p, bool big) {
    return big ? (u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3])
               : (u32(p[3]) << 24 | u32(p[2]) << 16 | u32(p[1]) << 8 | p[0]);
}
void write_u16(u8 *p, u32 value, bool big) {
    p[big ? 0 : 1] = static_cast<u8>(value >> 8);
    p[big ? 1 : 0] = static_cast<u8>(value);
}
void write_u32(u8 *p, u32 value, bool big) {
    for (int i = 0; i < 4; ++i) p[big ? i : 3 - i] = static_cast<u8>(value >> (24 - 8 * i));
}

// Where the metadata of a JPEG stands: its first EXIF segment, if any, and
// where a new one goes (after a JFIF segment that must stay first).
struct Jpeg_Layout {
    size_t exif_at = 0;    // the segment's marker; 0: none
    size_t exif_size = 0;  // marker, length and body
    size_t insert_at = 2;
};

bool jpeg_layout(std::string_view jpeg, Jpeg_Layout &layout, std::string &reason) {
    const u8 *bytes = reinterpret_cast<const u8 *>(jpeg.data());
    size_t size = jpeg.size();
    if (size < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) {
        reason = "not a JPEG file";
        return false;
    }
    size_t at = 2;
    bool first = true;
    while (at + 4 <= size && bytes[at] == 0xFF) {
        u8 marker = bytes[at + 1];
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD8) || marker == 0x01) break;
        size_t length = read_u16(bytes + at + 2, true);
        if (length < 2 || at + 2 + length > size) {
            reason = "its marker segments do not hold together";
            return false;
        }
        const u8 *body = bytes + at + 4;
        if (first && marker == 0xE0) layout.insert_at = at + 2 + length;
        if (marker == 0xE1 && length - 2 >= 6 && std::memcmp(body, "Exif\0\0", 6) == 0 && !layout.exif_at) {
            layout.exif_at = at;
            layout.exif_size = 2 + length;
        }
        first = false;
        at += 2 + length;
    }
    if (at + 2 > size || bytes[at] != 0xFF || bytes[at + 1] != 0xDA) {
        reason = "its image data cannot be found";
        return false;
    }
    return true;
}

// The TIFF block of an EXIF segment and where its first IFD's orientation is.
struct Exif_Block {
    const u8 *tiff = nullptr;
    size_t size = 0;
    bool big = true;
    u32 ifd = 0;
    u32 entries = 0;
    s64 orientation_entry = -1;  // offset in the block; -1: no such tag
};

bool read_exif_block(std::string_view jpeg, const Jpeg_Layout &layout, Exif_Block &block, std::string &reason) {
    const u8 *tiff = reinterpret_cast<const u8 *>(jpeg.data()) + layout.exif_at + 10;
    size_t size = layout.exif_size - 10;
    reason = "its EXIF block is damaged";
    if (size < 8) return false;
    if (tiff[0] == 'I' && tiff[1] == 'I') block.big = false;
    else if (tiff[0] == 'M' && tiff[1] == 'M') block.big = true;
    else return false;
    if (read_u16(tiff + 2, block.big) != 42) return false;
    block.tiff = tiff;
    block.size = size;
    block.ifd = read_u32(tiff + 4, block.big);
    if (block.ifd < 8 || block.ifd > size || size - block.ifd < 6) return false;
    block.entries = read_u16(tiff + block.ifd, block.big);
    if (size - block.ifd - 2 < static_cast<size_t>(block.entries) * 12 + 4) return false;
    for (u32 i = 0; i < block.entries; ++i) {
        size_t at = block.ifd + 2 + static_cast<size_t>(i) * 12;
        if (read_u16(tiff + at, block.big) == ORIENTATION_TAG) {
            if (read_u16(tiff + at + 2, block.big) != 3 || read_u32(tiff + at + 4, block.big) != 1) {
                reason = "its orientation is not stored as one number";
                return false;
            }
            block.orientation_entry = static_cast<s64>(at);
            break;
        }
    }
    reason.clear();
    return true;
}

}  // namespace

int jpeg_file_orientation(std::string_view jpeg) {
    Jpeg_Layout layout;
    Exif_Block block;
    std::string reason;
    if (!jpeg_layout(jpeg, layout, reason) || !layout.exif_at || !read_exif_block(jpeg, layout, block, reason) ||
        block.orientation_entry < 0)
        return 1;
    u32 value = read_u16(block.tiff + block.orientation_entry + 8, block.big);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
}

bool jpeg_with_orientation(std::string_view jpeg, int orientation, std::string &out, std::string &reason) {
    if (orientation < 1 || orientation > 8) {
        reason = "no such orientation";
        return false;
    }
    Jpeg_Layout layout;
    if (!jpeg_layout(jpeg, layout, reason)) return false;
    if (!layout.exif_at) {
        // A segment of its own: the TIFF header, one IFD of one entry.
        static const u8 SEGMENT[] = {0xFF, 0xE1, 0, 34, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8,
                                     0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
        out.assign(jpeg.substr(0, layout.insert_at));
        size_t value_at = out.size() + 29;  // the value's low byte, big-endian
        out.append(reinterpret_cast<const char *>(SEGMENT), sizeof SEGMENT);
        out[value_at] = static_cast<char>(orientation);
        out.append(jpeg.substr(layout.insert_at));
        return true;
    }
    Exif_Block block;
    if (!read_exif_block(jpeg, layout, block, reason)) return false;
    size_t block_at = layout.exif_at + 10;  // the TIFF block within the file
    if (block.orientation_entry >= 0) {
        out.assign(jpeg);
        write_u16(reinterpret_cast<u8 *>(out.data()) + block_at + block.orientation_entry + 8,
                  static_cast<u32>(orientation), block.big);
        return true;
    }
    // No such tag: the first IFD again after the block, with the tag among
    // its entries in tag order, and the header pointed at it.
    size_t padding = block.size % 2;
    size_t new_ifd = block.size + padding;
    size_t ifd_size = 2 + (static_cast<size_t>(block.entries) + 1) * 12 + 4;
    size_t segment_length = layout.exif_size - 2 + padding + ifd_size;
    if (segment_length > 0xFFFF || block.entries >= 0xFFFF) {
        reason = "its EXIF block has no room for the orientation";
        return false;
    }
    std::string tiff(reinterpret_cast<const char *>(block.tiff), block.size);
    tiff.append(padding, '\0');
    std::string ifd(ifd_size, '\0');
    u8 *p = reinterpret_cast<u8 *>(ifd.data());
    write_u16(p, block.entries + 1, block.big);
    size_t written = 0;
    bool placed = false;
    for (u32 i = 0; i <= block.entries; ++i) {
        const u8 *entry = block.tiff + block.ifd + 2 + static_cast<size_t>(i) * 12;
        bool last = i == block.entries;
        if (!placed && (last || read_u16(entry, block.big) > ORIENTATION_TAG)) {
            u8 *o = p + 2 + written * 12;
            write_u16(o, ORIENTATION_TAG, block.big);
            write_u16(o + 2, 3, block.big);
            write_u32(o + 4, 1, block.big);
            write_u16(o + 8, static_cast<u32>(orientation), block.big);
            ++written;
            placed = true;
        }
        if (last) break;
        std::memcpy(p + 2 + written * 12, entry, 12);
        ++written;
    }
    // The next IFD (the thumbnail's) as the old one had it.
    std::memcpy(p + 2 + written * 12, block.tiff + block.ifd + 2 + static_cast<size_t>(block.entries) * 12, 4);
    write_u32(reinterpret_cast<u8 *>(tiff.data()) + 4, static_cast<u32>(new_ifd), block.big);
    tiff += ifd;

    out.assign(jpeg.substr(0, layout.exif_at));
    out += '\xFF';
    out += '\xE1';
    out += static_cast<char>(segment_length >> 8);
    out += static_cast<char>(segment_length & 0xFF);
    out.append("Exif\0\0", 6);
    out += tiff;
    out.append(jpeg.substr(layout.exif_at + layout.exif_size));
    return true;
}
