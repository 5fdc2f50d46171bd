// The fixture writer's code. Built optimised and without sanitizers: it is
// test tooling, and instrumented it spent most of a sanitized run compressing
// fixtures rather than testing the viewer.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC  // the decoders hold their own copy
#define STBI_ONLY_PNG
#include <stb_image.h>

#include "harness.h"

namespace harness {
// Hands back tightly packed 8-bit RGB, three bytes a pixel, top row first. Bytes that do not
// decode as PNG give false and leave rgb untouched.
bool decode_png_bytes(const std::string &bytes, int &width, int &height, std::vector<u8> &rgb) {
    int channels = 0;
    // The final 3 asks stb for three channels whatever the PNG holds, so grey is expanded and
    // alpha dropped. The file's own channel count still lands in channels, which is not used.
    unsigned char *pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char *>(bytes.data()),
                                                  static_cast<int>(bytes.size()), &width, &height, &channels, 3);
    if (!pixels) return false;
    // Widening width before the multiplication keeps the product out of int, where a large picture
    // would overflow. The pixels are copied because stb's buffer is freed on the next line.
    rgb.assign(pixels, pixels + static_cast<size_t>(width) * height * 3);
    stbi_image_free(pixels);
    return true;
}
}  // namespace harness

#include <cstdio>
#include <jpeglib.h>

namespace harness {
// Streams the quadrant-and-checkerboard picture to libjpeg one row at a time, so memory use
// depends on the width and not on the height. False means the file could not be opened or closed.
bool write_large_jpeg(const std::string &path, int width, int height) {
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);  // a failure here exits the test program, with libjpeg's message
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    // Size, component count and colour space must be set before jpeg_set_defaults, which derives
    // the component table from them. Quality and sampling come after it, or the defaults would
    // overwrite them.
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 95, TRUE);
    // The defaults store chroma at half resolution each way, which would smear colour across the
    // quadrant borders.
    for (int c = 0; c < 3; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;  // 4:4:4
    jpeg_start_compress(&info, TRUE);
    std::vector<u8> row(static_cast<size_t>(width) * 3);
    // Indexed by bottom half * 2 + right half, so the order is top left, top right, bottom left,
    // bottom right.
    const Rgb quadrant[4] = {LARGE_RED, LARGE_GREEN, LARGE_BLUE, LARGE_YELLOW};
    int made_kind = -1;  // rows repeat between the checkerboards: each is made once
    for (int y = 0; y < height; ++y) {
        int corner = (y < 64) | (y >= height - 64) << 1;
        // Packs all that tells one row from another: bit 0 the lower half, bits 1 and 2 the top
        // and bottom checkerboard bands, bit 3 the row's parity inside a band. With height 1000,
        // row 1 gives 2 + 8 = 10, rows 64 to 499 all give 0, and row 999 gives 1 + 4 + 8 = 13.
        int kind = (y >= height / 2) | corner << 1 | (corner ? (y % 2) << 3 : 0);
        // The kind test in the condition skips the whole loop when row already holds this kind of
        // row.
        for (int x = 0; x < width && kind != made_kind; ++x) {
            Rgb c = quadrant[(y >= height / 2) * 2 + (x >= width / 2)];
            bool corner = (x < 64 && y < 64) || (x >= width - 64 && y >= height - 64);
            if (corner) c = (x + y) % 2 ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
            u8 *p = &row[static_cast<size_t>(x) * 3];
            p[0] = c.r, p[1] = c.g, p[2] = c.b;
        }
        made_kind = kind;
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    // Flushes the remaining coded data to the file, so it has to come before fclose. Destroying
    // the compressor does not close the file.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return std::fclose(file) == 0;
}
}  // namespace harness

#include <tiffio.h>
#include <zlib.h>

#include <cstring>
#include <map>

namespace harness {
namespace {
using s64 = std::int64_t;
using u32 = std::uint32_t;

// The large pictures' pattern at a level reduced 2^level times: quadrants,
// and at full size a checkerboard in the top-left and bottom-right 64 x 64
// pixels (grey, its average, at the reduced levels).
Rgb pattern_at(s64 x, s64 y, int level, s64 width, s64 height) {
    // A reduced pixel stands for the top-left full-size pixel it covers, so every level is tested
    // against the same full-size borders. At level 2, x = 15 maps to 60, inside the 64-pixel
    // checkerboard, and x = 16 maps to 64, outside it.
    s64 fx = x << level, fy = y << level;
    const Rgb quadrant[4] = {LARGE_RED, LARGE_GREEN, LARGE_BLUE, LARGE_YELLOW};
    bool corner = (fx < 64 && fy < 64) || (fx >= width - 64 && fy >= height - 64);
    if (corner) return level > 0 ? Rgb{128, 128, 128} : (x + y) % 2 ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
    return quadrant[(fy >= height / 2) * 2 + (fx >= width / 2)];
}
}  // namespace

// Writes a tiled, deflate-compressed TIFF with one directory per level, largest first. Levels
// follow either as further top-level directories or, with subifds, as children of the first. The
// first failed write stops both tile loops and the level loop, and the file is closed either way.
bool write_pyramid_tiff(const std::string &path, int width, int height, const Pyramid_Options &options) {
    // The 8 asks libtiff for BigTIFF, whose 64-bit offsets allow files past 4 GB.
    TIFF *tiff = TIFFOpen(path.c_str(), "w8");
    if (!tiff) return false;
    const u32 TILE = 256;
    // A level is added while its width would still exceed 512, up to 12 in all. Width 4096 gives
    // 4096, 2048 and 1024: the next would be 512, which ends the loop. Height plays no part.
    int levels = 1;
    while (options.levels && ((width - 1) >> levels) + 1 > 512 && levels < 12) ++levels;
    std::map<u32, std::string> uniform;  // a tile of one colour, compressed once
    bool ok = true;
    for (int level = 0; level < levels && ok; ++level) {
        // Halving rounds up, so an odd last column or row keeps a pixel: width 5 becomes (4 >> 1)
        // + 1 = 3 at level 1.
        u32 w = static_cast<u32>(((width - 1) >> level) + 1), h = static_cast<u32>(((height - 1) >> level) + 1);
        // Writing a directory starts a fresh one, so the tags are set again for each level.
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, TILE);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, TILE);
        TIFFSetField(tiff, TIFFTAG_ORIENTATION, static_cast<uint16_t>(options.orientation));
        if (level > 0) TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
        if (level == 0 && options.subifds && levels > 1) {
            // The zeros are placeholders. Having announced this many children, libtiff stores the
            // next levels - 1 directories as sub-IFDs and fills in their offsets, which is why the
            // tag belongs to level 0 and the count must match the levels that follow.
            std::vector<uint64_t> offsets(static_cast<size_t>(levels - 1), 0);
            TIFFSetField(tiff, TIFFTAG_SUBIFD, static_cast<uint16_t>(levels - 1), offsets.data());
        }
        std::vector<u8> tile(TILE * TILE * 3);
        for (u32 ty = 0; ty < h && ok; ty += TILE)
            for (u32 tx = 0; tx < w && ok; tx += TILE) {
                if (level == 0 && options.damaged_full_size) {
                    // A raw write bypasses the compressor, so these seven bytes are stored as the
                    // tile although they are no deflate stream. The reduced levels are still
                    // written normally.
                    ok = TIFFWriteRawTile(tiff, TIFFComputeTile(tiff, tx, ty, 0, 0), const_cast<char *>("damaged"), 7) > 0;
                    continue;
                }
                // One colour when its four corners agree and no checkerboard is near.
                Rgb a = pattern_at(tx, ty, level, width, height), b = pattern_at(tx + TILE - 1, ty + TILE - 1, level, width, height);
                Rgb c = pattern_at(tx + TILE - 1, ty, level, width, height), d = pattern_at(tx, ty + TILE - 1, level, width, height);
                // Tiles by a checkerboard take the pixel-by-pixel path whatever their corners say.
                // At the far end the margin is two tiles: at level 0 with width 1024, tx = 512
                // already qualifies, provided ty is as close to the bottom.
                bool near_corner = (static_cast<s64>(tx) << level) < 128 && (static_cast<s64>(ty) << level) < 128;
                near_corner = near_corner || ((static_cast<s64>(tx + 2 * TILE) << level) >= width &&
                                              (static_cast<s64>(ty + 2 * TILE) << level) >= height);
                auto same = [](Rgb p, Rgb q) { return p.r == q.r && p.g == q.g && p.b == q.b; };
                if (!near_corner && same(a, b) && same(a, c) && same(a, d)) {
                    u32 key = static_cast<u32>(a.r) << 16 | a.g << 8 | a.b;
                    // Tiles have the same size at every level, edge tiles included, so one
                    // compressed copy per colour serves the whole file. An empty string means this
                    // colour has not been packed yet.
                    std::string &packed = uniform[key];
                    if (packed.empty()) {
                        for (size_t i = 0; i < tile.size(); i += 3) tile[i] = a.r, tile[i + 1] = a.g, tile[i + 2] = a.b;
                        // Goes in as the room available and comes back as the bytes used, hence
                        // the second resize.
                        uLongf length = compressBound(static_cast<uLong>(tile.size()));
                        packed.resize(length);
                        compress2(reinterpret_cast<Bytef *>(packed.data()), &length, tile.data(),
                                  static_cast<uLong>(tile.size()), 1);
                        packed.resize(length);
                    }
                    // Adobe deflate tiles are plain zlib streams, and no predictor is set, so
                    // compress2's output can be stored as it is.
                    ok = TIFFWriteRawTile(tiff, TIFFComputeTile(tiff, tx, ty, 0, 0), packed.data(),
                                          static_cast<tmsize_t>(packed.size())) > 0;
                    continue;
                }
                // Fills all 256 x 256 pixels even where the tile overhangs the picture, so nothing
                // is left from the tile before.
                for (u32 y = 0; y < TILE; ++y)
                    for (u32 x = 0; x < TILE; ++x) {
                        Rgb p = pattern_at(tx + x, ty + y, level, width, height);
                        u8 *q = &tile[(y * TILE + x) * 3];
                        q[0] = p.r, q[1] = p.g, q[2] = p.b;
                    }
                ok = TIFFWriteTile(tiff, tile.data(), tx, ty, 0, 0) >= 0;
            }
        // Closes the level; the tags and tiles set after this belong to the next one.
        ok = ok && TIFFWriteDirectory(tiff);
    }
    TIFFClose(tiff);
    return ok;
}

namespace {
// Most significant byte first, as PNG stores its integers: 258 becomes 0, 0, 1, 2.
void put_be32(std::string &out, u32 value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}
// The type must be exactly four characters, since the checksum below relies on that layout.
void put_png_chunk(FILE *file, const char *type, const std::string &data) {
    std::string chunk;
    put_be32(chunk, static_cast<u32>(data.size()));
    chunk += type;
    chunk += data;
    // The checksum covers type and data but not the length, so it starts after the first four
    // bytes.
    u32 crc = static_cast<u32>(crc32(0, reinterpret_cast<const Bytef *>(chunk.data() + 4), static_cast<uInt>(chunk.size() - 4)));
    put_be32(chunk, crc);
    std::fwrite(chunk.data(), 1, chunk.size(), file);
}
}  // namespace

// Expects pixels to hold height rows of width * channels bytes with no padding. The picture is
// filtered and compressed whole in memory, unlike write_large_png, which streams its rows.
bool write_png_pixels(const std::string &path, int width, int height, int channels, const u8 *pixels) {
    if (width <= 0 || height <= 0 || channels < 1 || channels > 4) return false;
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    std::fwrite("\x89PNG\r\n\x1a\n", 1, 8, file);
    std::string header;
    put_be32(header, static_cast<u32>(width));
    put_be32(header, static_cast<u32>(height));
    // Indexed by channel count; slot 0 is a filler, ruled out by the check on entry.
    const char colour_type[5] = {0, 0, 4, 2, 6};  // grey, grey + alpha, RGB, RGBA
    header += {8, colour_type[channels], 0, 0, 0};
    put_png_chunk(file, "IHDR", header);
    // Every row filtered against the one above: the solid and banded fixtures
    // become runs of zeros, which the fastest level packs at memory speed.
    size_t stride = static_cast<size_t>(width) * channels;
    // Each row takes one byte more than its pixels, for the filter type in front.
    std::vector<u8> filtered(static_cast<size_t>(height) * (stride + 1));
    for (size_t y = 0; y < static_cast<size_t>(height); ++y) {
        u8 *out = &filtered[y * (stride + 1)];
        const u8 *row = pixels + y * stride;
        out[0] = 2;  // Up
        if (y == 0) {
            // The row above the first counts as zeros, so its Up differences are the pixels
            // themselves.
            std::memcpy(out + 1, row, stride);
            continue;
        }
        const u8 *above = row - stride;
        // Differences wrap modulo 256, and the decoder's addition wraps back: 3 above 5 gives 254,
        // and 254 + 5 is 3 again.
        for (size_t i = 0; i < stride; ++i) out[1 + i] = static_cast<u8>(row[i] - above[i]);
    }
    uLongf length = compressBound(static_cast<uLong>(filtered.size()));
    std::string packed(length, '\0');
    bool ok = compress2(reinterpret_cast<Bytef *>(packed.data()), &length, filtered.data(),
                        static_cast<uLong>(filtered.size()), 1) == Z_OK;
    packed.resize(length);
    put_png_chunk(file, "IDAT", packed);
    put_png_chunk(file, "IEND", "");
    // fclose stands first so that the file is closed even when compression failed.
    return (std::fclose(file) == 0) && ok;
}

// Streams rows through deflate into a run of IDAT chunks, holding one row and one output buffer.
// Each row comes from the caller's rows callback, from the gradient, or by default from the
// quadrant pattern.
bool write_large_png(const std::string &path, int width, int height, const Large_Png_Options &options) {
    // A gradient's rows are RGB: any other layout's row would be the wrong size.
    if (options.gradient && options.kind != Large_Png_Options::RGB8 && options.kind != Large_Png_Options::RGB16)
        return false;
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    std::fwrite("\x89PNG\r\n\x1a\n", 1, 8, file);
    bool palette = options.kind == Large_Png_Options::PALETTE;
    int depth = options.kind == Large_Png_Options::RGB16 ? 16 : 8;
    std::string header;
    put_be32(header, static_cast<u32>(width));
    put_be32(header, static_cast<u32>(height));
    header += static_cast<char>(depth);
    bool alpha = options.kind == Large_Png_Options::RGBA8;
    header += static_cast<char>(palette ? 3 : alpha ? 6 : 2);
    // The explicit length keeps the two zero bytes, which a plain C string would lose.
    header += std::string("\0\0", 2);
    header += static_cast<char>(options.interlaced ? 1 : 0);
    put_png_chunk(file, "IHDR", header);
    // An entry's position is the pixel value written for it, so this order must be the one the
    // index search below uses.
    const Rgb colours[6] = {LARGE_RED, LARGE_GREEN, LARGE_BLUE, LARGE_YELLOW, {0, 0, 0}, {255, 255, 255}};
    if (palette) {
        std::string entries;
        for (const Rgb &c : colours) entries += {static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b)};
        put_png_chunk(file, "PLTE", entries);
    }
    if (options.orientation != 1) {
        // A little-endian TIFF header and one IFD holding the orientation.
        std::string exif("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 18);
        exif += {static_cast<char>(options.orientation), '\0', '\0', '\0', '\0', '\0', '\0', '\0'};
        put_png_chunk(file, "eXIf", exif);
    }
    z_stream stream{};
    deflateInit(&stream, 1);
    size_t samples = palette ? 1 : alpha ? 4 : 3, sample_bytes = depth / 8;
    // One filter byte, then the samples: RGB16 at width 10 needs 1 + 10 * 3 * 2 = 61 bytes.
    std::vector<u8> row(1 + static_cast<size_t>(width) * samples * sample_bytes);
    std::vector<u8> out(1 << 20);
    // Feeds the pending input to deflate and writes whatever comes out. A completely filled buffer
    // may mean more is waiting, so it goes round again. Deflate often holds its output back, and
    // then no chunk is written; the chunks that are written join into one zlib stream for the
    // decoder.
    auto pump = [&](int flush) {
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            deflate(&stream, flush);
            size_t made = out.size() - stream.avail_out;
            if (made) put_png_chunk(file, "IDAT", std::string(reinterpret_cast<char *>(out.data()), made));
        } while (stream.avail_out == 0 || (flush == Z_FINISH && stream.avail_in > 0));
    };
    // The pattern's rows repeat: between the checkerboards, each half of the
    // picture is one row over and over, and it is made once.
    int made_kind = -1;
    for (int y = 0; y < height; ++y) {
        row[0] = 0;  // no filter
        u8 *p = row.data() + 1;
        int corner = (y < 64) | (y >= height - 64) << 1;  // either checkerboard, or both
        // Same packing as in write_large_jpeg. The lower-half bit also covers the alpha value,
        // which changes at that same row.
        int kind = (y >= height / 2) | corner << 1 | (corner ? (y % 2) << 3 : 0);
        // Callback and gradient rows may differ on every line, so reuse is limited to the pattern.
        bool pattern = !options.rows && !options.gradient;
        if (pattern && kind == made_kind) {
            // Deflate advances next_in as it reads, so it is pointed back at the row's start each
            // time.
            stream.next_in = row.data();
            stream.avail_in = static_cast<uInt>(row.size());
            pump(Z_NO_FLUSH);
            continue;
        }
        made_kind = kind;
        // The callback gets the address just past the filter byte and must fill width pixels in
        // the layout of the chosen kind.
        if (options.rows) options.rows(y, p);
        if (options.gradient) {
            // One colour a row, from the top's to the bottom's.
            double t = height > 1 ? static_cast<double>(y) / (height - 1) : 0.0;
            // The subtraction is done in int, so a falling ramp works: from 200 to 100 at t = 0.5
            // gives 150.
            auto mix = [&](u8 a, u8 b) { return a + (b - a) * t; };
            double c[3] = {mix(options.top.r, options.bottom.r), mix(options.top.g, options.bottom.g),
                           mix(options.top.b, options.bottom.b)};
            u8 pixel[6];
            for (int k = 0; k < 3; ++k) {
                if (depth == 16) {
                    // 257 stretches 255 to exactly 65535, and the 0.5 rounds to nearest. A channel
                    // at 50.5 becomes 12979, stored high byte first as 50, 179.
                    unsigned v = static_cast<unsigned>(c[k] * 257.0 + 0.5);
                    pixel[2 * k] = static_cast<u8>(v >> 8), pixel[2 * k + 1] = static_cast<u8>(v & 0xFF);
                } else {
                    pixel[k] = static_cast<u8>(c[k] + 0.5);
                }
            }
            size_t size = 3 * sample_bytes;
            for (int x = 0; x < width; ++x, p += size) std::memcpy(p, pixel, size);
        }
        for (int x = 0; x < width && !options.rows && !options.gradient; ++x) {
            Rgb c = pattern_at(x, y, 0, width, height);
            if (palette) {
                // The search stops at 5 without comparing, so white is what remains when the first
                // five entries do not match. At level 0 the pattern yields just these six colours.
                int index = 0;
                while (index < 5 && !(colours[index].r == c.r && colours[index].g == c.g && colours[index].b == c.b)) ++index;
                *p++ = static_cast<u8>(index);
            } else {
                for (u8 v : {c.r, c.g, c.b}) {
                    *p++ = v;
                    if (depth == 16) *p++ = v;  // v * 257: exactly v again at 8 bits
                }
                if (alpha) *p++ = y >= height / 2 ? 128 : 255;
            }
        }
        stream.next_in = row.data();
        stream.avail_in = static_cast<uInt>(row.size());
        pump(Z_NO_FLUSH);
    }
    // No input is left; finishing drains what deflate still holds and ends the stream, which must
    // happen before IEND is written.
    stream.avail_in = 0;
    pump(Z_FINISH);
    deflateEnd(&stream);
    put_png_chunk(file, "IEND", "");
    return std::fclose(file) == 0;
}
}  // namespace harness
