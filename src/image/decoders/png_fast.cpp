// The PNG files cameras, screenshots and editors write most (8 bits a sample,
// grey, grey+alpha, RGB or RGBA, not interlaced), decoded with libdeflate's
// inflate and row filters of our own: libpng's inflate (zlib) and its Debian
// build's byte-at-a-time Paeth filter take more than twice as long. Whatever
// is not that plain case, or is not sound, is left to libpng, which then
// decodes it or says what is wrong: this path only ever decides to succeed.
#include "image/decoder.h"

#include <libdeflate.h>

#include <cstring>
#include <emmintrin.h>
#include <memory>
#include <new>

namespace {
u32 read_be32(const u8 *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

bool is_type(const u8 *type, const char *name) { return std::memcmp(type, name, 4) == 0; }

bool crc_holds(const u8 *chunk, u32 length) {
    return libdeflate_crc32(0, chunk + 4, length + 4) == read_be32(chunk + 8 + length);
}

struct Decompressor {
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    ~Decompressor() {
        if (d) libdeflate_free_decompressor(d);
    }
};

// ---- Row filters --------------------------------------------------------------
// `row` is the filtered row, `up` the row above once unfiltered (zeros for the
// first), `out` where this one goes. Sums wrap modulo 256, as PNG says.

// Byte by byte into a register: a narrow copy into memory read back wide
// would stall store forwarding on every pixel.
inline __m128i load_pixel(const u8 *p, int bpp) {
    u32 v = u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | (bpp == 4 ? u32(p[3]) << 24 : 0);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), _mm_setzero_si128());
}

// Adds the filtered bytes to the prediction (in 16-bit lanes) and stores the pixel;
// returns it, widened, as the next pixel's left neighbour.
inline __m128i finish_pixel(const u8 *row, __m128i prediction, u8 *out, int bpp) {
    __m128i sum = _mm_and_si128(_mm_add_epi16(load_pixel(row, bpp), prediction), _mm_set1_epi16(0xff));
    u32 v = static_cast<u32>(_mm_cvtsi128_si32(_mm_packus_epi16(sum, sum)));
    out[0] = static_cast<u8>(v), out[1] = static_cast<u8>(v >> 8), out[2] = static_cast<u8>(v >> 16);
    if (bpp == 4) out[3] = static_cast<u8>(v >> 24);
    return sum;
}

inline __m128i abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

// Pixels of 3 or 4 bytes: each pixel's channels at once, pixel after pixel.
template <int BPP>
void unfilter_wide(int filter, const u8 *row, const u8 *up, u8 *out, size_t bytes) {
    size_t pixels = bytes / BPP;
    __m128i left = _mm_setzero_si128(), up_left = _mm_setzero_si128();
    switch (filter) {
        case 1:
            for (size_t i = 0; i < pixels; ++i) left = finish_pixel(row + i * BPP, left, out + i * BPP, BPP);
            break;
        case 3:
            for (size_t i = 0; i < pixels; ++i) {
                __m128i average = _mm_srli_epi16(_mm_add_epi16(left, load_pixel(up + i * BPP, BPP)), 1);
                left = finish_pixel(row + i * BPP, average, out + i * BPP, BPP);
            }
            break;
        case 4:
            for (size_t i = 0; i < pixels; ++i) {
                __m128i above = load_pixel(up + i * BPP, BPP);
                // Paeth: the neighbour nearest to left + above - up_left, ties
                // going to left, then above.
                __m128i to_left = abs16(_mm_sub_epi16(above, up_left));
                __m128i to_above = abs16(_mm_sub_epi16(left, up_left));
                __m128i to_corner = abs16(_mm_add_epi16(_mm_sub_epi16(above, up_left), _mm_sub_epi16(left, up_left)));
                __m128i not_left = _mm_or_si128(_mm_cmpgt_epi16(to_left, to_above), _mm_cmpgt_epi16(to_left, to_corner));
                __m128i not_above = _mm_cmpgt_epi16(to_above, to_corner);
                __m128i other = _mm_or_si128(_mm_andnot_si128(not_above, above), _mm_and_si128(not_above, up_left));
                __m128i prediction = _mm_or_si128(_mm_andnot_si128(not_left, left), _mm_and_si128(not_left, other));
                left = finish_pixel(row + i * BPP, prediction, out + i * BPP, BPP);
                up_left = above;
            }
            break;
    }
}

inline u8 paeth(int a, int b, int c) {
    int pa = b > c ? b - c : c - b;
    int pb = a > c ? a - c : c - a;
    int pc = a + b - 2 * c;
    pc = pc < 0 ? -pc : pc;
    return static_cast<u8>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

}  // namespace

void unfilter_png_row(int filter, const u8 *row, const u8 *up, u8 *out, size_t bytes, int bpp) {
    if (filter == 0) {
        std::memmove(out, row, bytes);  // in place, the row moves back over itself
        return;
    }
    if (filter == 2) {
        for (size_t x = 0; x < bytes; ++x) out[x] = static_cast<u8>(row[x] + up[x]);
        return;
    }
    if (bpp == 3) return unfilter_wide<3>(filter, row, up, out, bytes);
    if (bpp == 4) return unfilter_wide<4>(filter, row, up, out, bytes);
    size_t b = static_cast<size_t>(bpp);
    for (size_t x = 0; x < bytes; ++x) {
        int a = x >= b ? out[x - b] : 0, c = x >= b ? up[x - b] : 0;
        int prediction = filter == 1 ? a : filter == 3 ? (a + up[x]) >> 1 : paeth(a, up[x], c);
        out[x] = static_cast<u8>(row[x] + prediction);
    }
}

bool decode_plain_png(Bitmap &bitmap, const u8 *bytes, size_t size) {
    // The chunks: IHDR first, nothing libpng would turn into a transform (a
    // palette image, transparency, a gamma other than sRGB's), no unknown
    // critical chunk, the image data in one run, and an end.
    if (size < 8 + 25 || !is_png_header(bytes, size)) return false;
    const u8 *ihdr = bytes + 8;
    if (read_be32(ihdr) != 13 || !is_type(ihdr + 4, "IHDR") || !crc_holds(ihdr, 13)) return false;
    u32 width = read_be32(ihdr + 8), height = read_be32(ihdr + 12);
    u8 depth = ihdr[16], colour_type = ihdr[17];
    if (depth != 8 || ihdr[18] != 0 || ihdr[19] != 0 || ihdr[20] != 0) return false;
    int channels = colour_type == 0 ? 1 : colour_type == 4 ? 2 : colour_type == 2 ? 3 : colour_type == 6 ? 4 : 0;
    // libpng's own default limits: a million pixels a side, a thousand ancillary chunks.
    const u32 MOST_SIDE = 1000000;
    const size_t MOST_CHUNKS = 1000;
    std::string reason;
    if (channels == 0 || width == 0 || height == 0 || width > MOST_SIDE || height > MOST_SIDE ||
        !image_within_budget(width, height, reason))
        return false;

    const u8 *first_data = nullptr;
    size_t data_size = 0, data_chunks = 0;
    bool data_ended = false, ended = false;
    size_t ancillary = 0;
    for (size_t at = 8 + 25; !ended;) {
        if (size - at < 12) return false;
        u32 length = read_be32(bytes + at);
        if (length > size - at - 12) return false;
        const u8 *chunk = bytes + at, *type = chunk + 4, *data = chunk + 8;
        if (is_type(type, "IDAT")) {
            if (data_ended || !crc_holds(chunk, length)) return false;
            if (!first_data) first_data = data;
            data_size += length;
            ++data_chunks;
        } else {
            if (first_data) data_ended = true;
            if (is_type(type, "IEND")) {
                ended = true;
            } else if (is_type(type, "tRNS") || is_type(type, "IHDR") || !(type[0] & 0x20)) {
                return false;  // transparency, or a critical chunk libpng must judge (PLTE among them)
            } else if (++ancillary > MOST_CHUNKS) {
                return false;
            } else if (is_type(type, "gAMA")) {
                // Within a percent of sRGB's 1/2.2, libpng leaves the samples as they are.
                if (length != 4 || !crc_holds(chunk, length)) return false;
                u32 gamma = read_be32(data);
                if (gamma < 45000 || gamma > 46000) return false;
            }
        }
        at += 12 + static_cast<size_t>(length);
    }
    if (!first_data) return false;

    // The image data as one zlib stream: in place when it is one chunk.
    std::unique_ptr<u8[]> joined;
    const u8 *stream = first_data;
    if (data_chunks > 1) {
        joined.reset(new (std::nothrow) u8[data_size]);
        if (!joined) return false;
        size_t filled = 0;
        for (const u8 *chunk = first_data - 8; filled < data_size;) {
            u32 length = read_be32(chunk);
            std::memcpy(joined.get() + filled, chunk + 8, length);
            filled += length;
            chunk += 12 + static_cast<size_t>(length);
        }
        stream = joined.get();
    }
    // Inflated straight into the bitmap, given a few rows more for each row's
    // filter byte, and unfiltered in place: row y moves y + 1 bytes towards the
    // start, so each pixel is written only behind the bytes still to be read.
    // One buffer the size of the image, not two.
    size_t row_bytes = static_cast<size_t>(width) * static_cast<size_t>(channels);
    size_t raw_size = (row_bytes + 1) * height;
    size_t extra_rows = (height + row_bytes - 1) / row_bytes;
    static const Texture_Format FORMATS[4] = {R8, RG8, RGB8, RGBA8};
    Bitmap out = allocate_bitmap(static_cast<s32>(width), static_cast<s32>(height + extra_rows), FORMATS[channels - 1]);
    std::unique_ptr<u8[]> zeros(new (std::nothrow) u8[row_bytes]());
    Decompressor inflater;
    if (!out.data || static_cast<size_t>(out.stride) != row_bytes || !zeros || !inflater.d) return false;
    u8 *pixels = out.data.get();
    size_t used = 0, made = 0;
    if (libdeflate_zlib_decompress_ex(inflater.d, stream, data_size, pixels, raw_size, &used, &made) !=
            LIBDEFLATE_SUCCESS ||
        used != data_size || made != raw_size)
        return false;
    const u8 *up = zeros.get();
    for (u32 y = 0; y < height; ++y) {
        const u8 *row = pixels + y * (row_bytes + 1);
        u8 *target = pixels + y * row_bytes;
        if (row[0] > 4) return false;
        unfilter_png_row(row[0], row + 1, up, target, row_bytes, channels);
        up = target;
    }
    out.height = out.image_height = static_cast<s32>(height);
    bitmap = std::move(out);
    return true;
}
