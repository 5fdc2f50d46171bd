// PNG pictures past the pixel budget, read a row at a time over zlib: the
// image data is inflated, unfiltered and turned into RGB or RGBA rows as
// libpng's expand, scale-16 and grey-to-RGB transforms would give them, and
// only the columns asked for are kept. PNG has no index, so a part near the
// bottom costs reading everything above it; the first read of the whole
// picture (its fitted copy) therefore notes restart points on the way down
// (zlib's state at a block boundary: the bit position, the 32 KB window and
// the rows the filters need), and a later part starts from the nearest one.
// The restart points are plain bytes that may come back from anywhere: every
// field is checked against the file before it is used, and a stale set only
// gives wrong pixels, never a read out of bounds. Any thread.
#include "image/decoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
u32 read_be32(const u8 *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
u32 read_be16(const u8 *p) { return u32(p[0]) << 8 | p[1]; }
bool is_type(const u8 *chunk, const char *name) { return std::memcmp(chunk + 4, name, 4) == 0; }

// Sides past this are refused (libpng's own limit).
constexpr u32 MOST_PNG_SIDE = 1000000;
// The restart points of one picture together stay within this: the viewer keeps them with the picture.
constexpr size_t MOST_INDEX_BYTES = 16u << 20;
constexpr u32 MOST_POINTS = 256;
constexpr u32 WINDOW_BYTES = 32768;
const char INDEX_MAGIC[8] = {'p', 'n', 'g', 'r', 'o', 'w', 's', '1'};

struct Png_Layout {
    u32 width = 0, height = 0;
    u8 depth = 0, colour = 0;
    u32 channels = 0;     // stored samples a pixel
    size_t row_bytes = 0; // a row's bytes, without its filter byte
    u32 filter_bpp = 0;   // the filters' distance to the left neighbour, in bytes
    bool alpha = false;   // RGBA rows out; else RGB
    u8 palette[256 * 4] = {};
    bool has_key = false;  // a transparency chunk naming one colour (grey or RGB)
    u32 key[3] = {};
    size_t first_data = 0;  // where the first image data chunk starts
};

bool crc_holds(const u8 *chunk, u32 length) {
    return static_cast<u32>(crc32(0, chunk + 4, length + 4)) == read_be32(chunk + 8 + length);
}

// The header and the chunks before the image data; false with the reason.
bool read_layout(const u8 *bytes, size_t size, Png_Layout &layout, std::string &reason) {
    reason = "the PNG file is damaged";
    if (size < 8 + 25 || read_be32(bytes + 8) != 13 || !is_type(bytes + 8, "IHDR") || !crc_holds(bytes + 8, 13))
        return false;
    const u8 *ihdr = bytes + 16;
    layout.width = read_be32(ihdr);
    layout.height = read_be32(ihdr + 4);
    layout.depth = ihdr[8];
    layout.colour = ihdr[9];
    if (layout.width == 0 || layout.height == 0 || layout.width > MOST_PNG_SIDE || layout.height > MOST_PNG_SIDE) {
        reason = format_text("the PNG file's size, % x %, is not one that can be read", layout.width, layout.height);
        return false;
    }
    u8 d = layout.depth;
    bool sound_depth = layout.colour == 0   ? d == 1 || d == 2 || d == 4 || d == 8 || d == 16
                       : layout.colour == 3 ? d == 1 || d == 2 || d == 4 || d == 8
                       : layout.colour == 2 || layout.colour == 4 || layout.colour == 6 ? d == 8 || d == 16
                                                                                         : false;
    if (!sound_depth || ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] > 1) return false;
    if (ihdr[12] == 1) {
        // Interlaced rows come whole only after the last pass: all of the picture at once.
        reason = format_text("% x % pixels, interlaced: more than the % allowed", layout.width, layout.height,
                             image_pixel_budget());
        return false;
    }
    layout.channels = layout.colour == 0 || layout.colour == 3 ? 1 : layout.colour == 4 ? 2 : layout.colour == 2 ? 3 : 4;
    u64 bits = static_cast<u64>(layout.width) * layout.channels * layout.depth;
    layout.row_bytes = static_cast<size_t>((bits + 7) / 8);
    layout.filter_bpp = std::max<u32>(1, layout.channels * layout.depth / 8);
    layout.alpha = layout.colour == 4 || layout.colour == 6;
    for (int i = 0; i < 256; ++i) layout.palette[i * 4 + 3] = 255;
    bool have_palette = false;
    for (size_t at = 8 + 25; size >= 12 && at <= size - 12;) {
        u32 length = read_be32(bytes + at);
        if (length > size - at - 12) return false;
        const u8 *chunk = bytes + at, *data = chunk + 8;
        if (is_type(chunk, "IDAT")) {
            if (layout.colour == 3 && !have_palette) return false;
            layout.first_data = at;
            reason.clear();
            return true;
        }
        if (is_type(chunk, "IEND")) return false;
        if (is_type(chunk, "PLTE") && layout.colour == 3) {
            if (length % 3 != 0 || length > 768 || !crc_holds(chunk, length)) return false;
            for (u32 i = 0; i < length / 3; ++i) std::memcpy(layout.palette + i * 4, data + i * 3, 3);
            have_palette = true;
        } else if (is_type(chunk, "tRNS") && crc_holds(chunk, length)) {
            if (layout.colour == 3) {
                for (u32 i = 0; i < std::min<u32>(length, 256); ++i) layout.palette[i * 4 + 3] = data[i];
                layout.alpha = true;
            } else if ((layout.colour == 0 && length >= 2) || (layout.colour == 2 && length >= 6)) {
                for (u32 c = 0; c < (layout.colour == 0 ? 1u : 3u); ++c) layout.key[c] = read_be16(data + 2 * c);
                layout.has_key = true;
                layout.alpha = true;
            }
        }
        at += 12 + static_cast<size_t>(length);
    }
    return false;
}

// libpng's reduction of a 16-bit sample to 8 bits (png_set_scale_16): rounded, exact.
inline u8 scale_16(const u8 *sample) {
    s32 value = sample[0];
    value += ((static_cast<s32>(sample[1]) - value + 128) * 65535) >> 24;
    return static_cast<u8>(value);
}

// Columns [x0, x1) of an unfiltered row as RGB or RGBA.
void convert_columns(const Png_Layout &layout, const u8 *row, u32 x0, u32 x1, u8 *out) {
    u32 n = layout.alpha ? 4 : 3;
    u8 depth = layout.depth;
    if (layout.colour == 0 || layout.colour == 3) {
        u32 most = (1u << std::min<u32>(depth, 8)) - 1;
        for (u32 x = x0; x < x1; ++x, out += n) {
            u32 sample, grey;
            if (depth == 16) {
                sample = read_be16(row + 2 * x);
                grey = scale_16(row + 2 * x);
            } else if (depth == 8) {
                sample = grey = row[x];
            } else {
                u32 bit = x * depth;
                sample = (row[bit / 8] >> (8 - depth - bit % 8)) & most;
                grey = sample * 255 / most;
            }
            if (layout.colour == 3) {
                std::memcpy(out, layout.palette + sample * 4, n);
                continue;
            }
            out[0] = out[1] = out[2] = static_cast<u8>(grey);
            if (layout.alpha) out[3] = layout.has_key && sample == (layout.key[0] & (depth == 16 ? 0xffff : most)) ? 0 : 255;
        }
        return;
    }
    u32 channels = layout.channels;
    if (depth == 8) {
        const u8 *in = row + static_cast<size_t>(x0) * channels;
        if (layout.colour == 2 && !layout.has_key) {
            std::memcpy(out, in, static_cast<size_t>(x1 - x0) * 3);
            return;
        }
        if (layout.colour == 6) {
            std::memcpy(out, in, static_cast<size_t>(x1 - x0) * 4);
            return;
        }
        for (u32 x = x0; x < x1; ++x, in += channels, out += n) {
            if (layout.colour == 4) {
                out[0] = out[1] = out[2] = in[0];
                out[3] = in[1];
            } else {
                out[0] = in[0], out[1] = in[1], out[2] = in[2];
                out[3] = in[0] == (layout.key[0] & 0xff) && in[1] == (layout.key[1] & 0xff) &&
                                 in[2] == (layout.key[2] & 0xff)
                             ? 0
                             : 255;
            }
        }
        return;
    }
    const u8 *in = row + static_cast<size_t>(x0) * channels * 2;
    for (u32 x = x0; x < x1; ++x, in += channels * 2, out += n) {
        if (layout.colour == 4) {
            out[0] = out[1] = out[2] = scale_16(in);
            out[3] = scale_16(in + 2);
            continue;
        }
        for (u32 c = 0; c < 3; ++c) out[c] = scale_16(in + 2 * c);
        if (layout.colour == 6) out[3] = scale_16(in + 6);
        else if (layout.alpha)
            out[3] = read_be16(in) == layout.key[0] && read_be16(in + 2) == layout.key[1] && read_be16(in + 4) == layout.key[2]
                         ? 0
                         : 255;
    }
}

// ---- Restart points ----------------------------------------------------------------
// Each as it is laid out in the index, after the index's header: the fixed
// part, then the window, the filtered bytes of the row in progress where the
// window does not end with them, and the unfiltered row above it.
struct Point_Head {
    u64 chunk_at = 0;   // the image data chunk the next byte is in
    u32 in_chunk = 0;   // the next byte's place in the chunk's data
    u32 next_row = 0;   // the row in progress
    u32 filled = 0;     // its filtered bytes inflated so far (with the filter byte)
    u32 window = 0;     // bytes of window that follow
    u8 bits = 0;        // bits of the byte before still to be read (0 to 7)
    u8 last_byte = 0;   // that byte
    u8 row_in_window = 0;  // the row in progress is the window's last `filled` bytes, not stored again
    u8 unused[5] = {};
};
struct Index_Head {
    char magic[8] = {};
    u64 file_size = 0;
    u32 width = 0, height = 0;
    u32 first_crc = 0;  // the first image data chunk's CRC: the same file, most likely
    u32 count = 0;
    u64 row_bytes = 0;
};

size_t point_bytes(const Point_Head &head, size_t row_bytes) {
    return sizeof head + head.window + (head.row_in_window ? 0 : head.filled) + row_bytes;
}

// Rows of the image data, inflated and unfiltered one at a time.
struct Png_Stream {
    const Png_Layout &layout;
    const u8 *bytes;
    size_t size;
    z_stream z{};
    bool open = false;
    size_t chunk_at = 0;  // the chunk being read, and how far
    u32 in_chunk = 0;
    size_t released = 0;  // the file's bytes before this are given back
    u32 next_row = 0;
    size_t filled = 0;
    std::vector<u8> current, up, unfiltered;
    // Restart points noted while reading (with `record`): one each `spacing` rows.
    std::string *record = nullptr;
    u32 spacing = 0, next_point_row = 0, points = 0;

    Png_Stream(const Png_Layout &l, const u8 *b, size_t s) : layout(l), bytes(b), size(s) {
        current.resize(layout.row_bytes + 1);
        up.assign(layout.row_bytes, 0);
        unfiltered.resize(layout.row_bytes);
    }
    ~Png_Stream() {
        if (open) inflateEnd(&z);
    }
    Png_Stream(const Png_Stream &) = delete;
    Png_Stream &operator=(const Png_Stream &) = delete;
};

u32 chunk_length(const Png_Stream &s) { return read_be32(s.bytes + s.chunk_at); }

// Enters the image data chunk at `at`, checked whole; false when it is not one.
// The file's pages behind it go back every so often (a mapped file's).
bool enter_chunk(Png_Stream &s, size_t at, u32 offset) {
    const size_t RELEASE_EVERY = 16u << 20;
    if (at >= s.released + 2 * RELEASE_EVERY && at <= s.size) {
        done_with_bytes(s.bytes + s.released, s.bytes + at - RELEASE_EVERY);
        s.released = at - RELEASE_EVERY;
    }
    if (at > s.size || s.size - at < 12) return false;
    u32 length = read_be32(s.bytes + at);
    if (length > s.size - at - 12 || !is_type(s.bytes + at, "IDAT") || offset > length ||
        !crc_holds(s.bytes + at, length))
        return false;
    s.chunk_at = at;
    s.in_chunk = offset;
    s.z.next_in = const_cast<u8 *>(s.bytes + at + 8 + offset);
    s.z.avail_in = length - offset;
    return true;
}

// From the first byte of the image data; raw deflate after the zlib header
// where the first chunk holds it, so that no checksum of the output is made.
bool start_at_top(Png_Stream &s) {
    if (!enter_chunk(s, s.layout.first_data, 0)) return false;
    const u8 *head = s.z.next_in;
    bool raw = s.z.avail_in >= 2 && (head[0] & 0x0f) == 8 && (head[0] >> 4) <= 7 && !(head[1] & 0x20) &&
               (u32(head[0]) << 8 | head[1]) % 31 == 0;
    if (inflateInit2(&s.z, raw ? -15 : 15) != Z_OK) return false;
    s.open = true;
    if (raw) {
        s.z.next_in += 2;
        s.z.avail_in -= 2;
        s.in_chunk = 2;
    }
    return true;
}

// Notes where the stream is: called at a deflate block's end only.
void note_point(Png_Stream &s) {
    Point_Head head;
    u8 window[WINDOW_BYTES];
    uInt window_length = 0;
    if (inflateGetDictionary(&s.z, window, &window_length) != Z_OK || window_length > WINDOW_BYTES) return;
    head.chunk_at = s.chunk_at;
    head.in_chunk = s.in_chunk;
    head.next_row = s.next_row;
    head.filled = static_cast<u32>(s.filled);
    head.window = window_length;
    head.bits = static_cast<u8>(s.z.data_type & 7);
    head.row_in_window = s.filled <= window_length;
    if (head.bits) {
        // The byte the bits are in is the one before the next; it may be in the chunk before.
        if (s.in_chunk == 0) return;
        head.last_byte = s.bytes[s.chunk_at + 8 + s.in_chunk - 1];
    }
    std::string &out = *s.record;
    if (out.size() + point_bytes(head, s.layout.row_bytes) > MOST_INDEX_BYTES) return;
    out.append(reinterpret_cast<const char *>(&head), sizeof head);
    out.append(reinterpret_cast<const char *>(window), window_length);
    if (!head.row_in_window) out.append(reinterpret_cast<const char *>(s.current.data()), s.filled);
    out.append(reinterpret_cast<const char *>(s.up.data()), s.up.size());
    ++s.points;
    // The room left shared over the rows left, at the points' size so far.
    size_t average = (out.size() - sizeof(Index_Head)) / s.points;
    u32 room = static_cast<u32>(std::min<size_t>((MOST_INDEX_BYTES - out.size()) / average, MOST_POINTS - s.points));
    u32 rows_left = s.layout.height - s.next_row;
    s.next_point_row = s.next_row + std::max(s.spacing, room ? (rows_left + room - 1) / room : rows_left + 1);
}

// The next row, unfiltered, into s.up; false with the reason.
bool next_row(Png_Stream &s, std::string &reason) {
    size_t want = s.layout.row_bytes + 1;
    while (s.filled < want) {
        if (s.z.avail_in == 0) {
            if (!enter_chunk(s, s.chunk_at + 12 + chunk_length(s), 0)) {
                reason = "the PNG file is damaged: it ends early";
                return false;
            }
            continue;
        }
        s.z.next_out = s.current.data() + s.filled;
        s.z.avail_out = static_cast<uInt>(want - s.filled);
        const u8 *before = s.z.next_in;
        int status = inflate(&s.z, Z_BLOCK);
        s.in_chunk += static_cast<u32>(s.z.next_in - before);
        s.filled = want - s.z.avail_out;
        if (status == Z_STREAM_END && s.filled < want) {
            reason = "the PNG file's image data ends early";
            return false;
        }
        bool stuck = status == Z_BUF_ERROR && s.z.next_in == before && s.z.avail_out == want - s.filled;
        if ((status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) || stuck) {
            reason = "the PNG file is damaged: its image data cannot be inflated";
            return false;
        }
        bool block_end = (s.z.data_type & 128) && !(s.z.data_type & 64);
        // A point where the window holds the row in progress is a row smaller:
        // waited for a little while one is due.
        if (s.record && block_end && s.next_row >= s.next_point_row && s.points < MOST_POINTS && s.filled < want &&
            (s.filled <= WINDOW_BYTES || s.next_row >= s.next_point_row + s.spacing / 4))
            note_point(s);
    }
    u8 filter = s.current[0];
    if (filter > 4) {
        reason = "the PNG file is damaged: a row has an unknown filter";
        return false;
    }
    unfilter_png_row(filter, s.current.data() + 1, s.up.data(), s.unfiltered.data(), s.layout.row_bytes,
                     static_cast<int>(s.layout.filter_bpp));
    std::swap(s.up, s.unfiltered);
    s.filled = 0;
    ++s.next_row;
    return true;
}

// Starts from the last restart point at or above `row`; false (the stream
// untouched) when the index is not one of this file or has none that helps.
bool start_from_index(Png_Stream &s, std::string_view index, u32 row) {
    Index_Head head;
    if (index.size() < sizeof head) return false;
    std::memcpy(&head, index.data(), sizeof head);
    if (std::memcmp(head.magic, INDEX_MAGIC, sizeof head.magic) != 0 || head.file_size != s.size ||
        head.width != s.layout.width || head.height != s.layout.height || head.row_bytes != s.layout.row_bytes ||
        head.first_crc != read_be32(s.bytes + s.layout.first_data + 8 + read_be32(s.bytes + s.layout.first_data)))
        return false;
    const char *best = nullptr;
    Point_Head chosen;
    size_t at = sizeof head;
    for (u32 i = 0; i < head.count; ++i) {
        Point_Head point;
        if (index.size() - at < sizeof point) return false;
        std::memcpy(&point, index.data() + at, sizeof point);
        if (point.window > WINDOW_BYTES || point.filled > s.layout.row_bytes || point.bits > 7 ||
            point.row_in_window > 1 || (point.row_in_window && point.filled > point.window) ||
            point.next_row >= s.layout.height || index.size() - at < point_bytes(point, s.layout.row_bytes))
            return false;
        if (point.next_row <= row && (!best || point.next_row >= chosen.next_row)) {
            best = index.data() + at;
            chosen = point;
        }
        at += point_bytes(point, s.layout.row_bytes);
    }
    if (!best || chosen.next_row == 0) return false;
    if (inflateInit2(&s.z, -15) != Z_OK) return false;
    s.open = true;
    const u8 *rest = reinterpret_cast<const u8 *>(best) + sizeof chosen;
    if (!enter_chunk(s, static_cast<size_t>(chosen.chunk_at), chosen.in_chunk) ||
        (chosen.bits && inflatePrime(&s.z, chosen.bits, chosen.last_byte >> (8 - chosen.bits)) != Z_OK) ||
        (chosen.window && inflateSetDictionary(&s.z, rest, chosen.window) != Z_OK)) {
        inflateEnd(&s.z);
        s.open = false;
        s.z = {};
        return false;
    }
    if (chosen.row_in_window) {
        std::memcpy(s.current.data(), rest + chosen.window - chosen.filled, chosen.filled);
        rest += chosen.window;
    } else {
        rest += chosen.window;
        std::memcpy(s.current.data(), rest, chosen.filled);
        rest += chosen.filled;
    }
    std::memcpy(s.up.data(), rest, s.layout.row_bytes);
    s.filled = chosen.filled;
    s.next_row = chosen.next_row;
    return true;
}
}  // namespace

bool read_png_part(const u8 *bytes, size_t size, int orientation, Image_Region region, Bitmap &out,
                   std::string_view index, std::string *record, std::string &reason) {
    Png_Layout layout;
    if (!read_layout(bytes, size, layout, reason)) return false;
    u32 x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (!stored_rectangle(region, orientation, layout.width, layout.height, x0, y0, x1, y1)) {
        reason = "the part asked for is not one of the picture";
        return false;
    }
    Png_Stream stream(layout, bytes, size);
    if (!start_from_index(stream, index, y0) && !start_at_top(stream)) {
        reason = "the PNG file is damaged: its image data cannot be read";
        return false;
    }
    std::string points;
    if (record && stream.next_row == 0) {
        Index_Head head;
        std::memcpy(head.magic, INDEX_MAGIC, sizeof head.magic);
        head.file_size = size;
        head.width = layout.width;
        head.height = layout.height;
        u32 first_length = read_be32(bytes + layout.first_data);
        head.first_crc = read_be32(bytes + layout.first_data + 8 + first_length);
        head.row_bytes = layout.row_bytes;
        points.append(reinterpret_cast<const char *>(&head), sizeof head);
        // As many points as the index's room takes, spread evenly over the rows.
        // Each point is about a window and a row (the row in progress is mostly in the window).
        size_t each = sizeof(Point_Head) + WINDOW_BYTES + layout.row_bytes;
        u32 count = static_cast<u32>(std::clamp<size_t>(MOST_INDEX_BYTES / each, 1, MOST_POINTS));
        stream.spacing = std::max<u32>(1, (layout.height + count - 1) / count);
        stream.next_point_row = stream.spacing;
        stream.record = &points;
    }
    bool turns = orientation >= 5 && orientation <= 8;
    Image_Size wanted = turns ? Image_Size{region.height, region.width} : Image_Size{region.width, region.height};
    Texture_Format format = layout.alpha ? RGBA8 : RGB8;
    bool read = reduce_in_bands(
        x0, y0, x1, y1, wanted,
        [&](u32 top, u32 bottom, Bitmap &band, std::string &why) {
            while (stream.next_row < top)
                if (!next_row(stream, why)) return false;
            // The band before's memory, where it is the same size: no fresh pages to fault in.
            if (!band.data || band.width != static_cast<s32>(x1 - x0) || band.height != static_cast<s32>(bottom - top))
                band = allocate_bitmap(static_cast<s32>(x1 - x0), static_cast<s32>(bottom - top), format);
            if (!band.data) {
                why = "the part does not fit in memory";
                return false;
            }
            for (u32 y = top; y < bottom; ++y) {
                if (!next_row(stream, why)) return false;
                convert_columns(layout, stream.up.data(), x0, x1, band.data.get() + (y - top) * band.stride);
            }
            return true;
        },
        out, reason);
    if (read && record && stream.points > 0) {
        Index_Head head;
        std::memcpy(&head, points.data(), sizeof head);
        head.count = stream.points;
        std::memcpy(points.data(), &head, sizeof head);
        *record = std::move(points);
    }
    return read;
}
