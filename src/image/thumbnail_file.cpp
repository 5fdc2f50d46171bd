// Thumbnail files as the desktop's thumbnail cache keeps them: PNG files
// whose text chunks say which file they show and which version of it. The
// writer makes them from our own pixels (libdeflate at its fastest level: on
// photographs the higher ones save almost nothing; the fastest deflate
// Debian ships); the key reader walks a file anyone can write, never past its
// end, and is what the decoding process runs on a cached thumbnail before its
// pixels are decoded. Any thread.
#include "image/image.h"

#include <libdeflate.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {
u32 read_be32(const u8 *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }

void put_be32(std::string &out, u32 value) {
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(bytes, 4);
}

void put_chunk(std::string &out, const char *type, std::string_view data) {
    put_be32(out, static_cast<u32>(data.size()));
    size_t start = out.size();
    out.append(type, 4);
    out.append(data);
    put_be32(out, libdeflate_crc32(0, out.data() + start, data.size() + 4));
}

void put_text(std::string &out, std::string_view key, std::string_view value) {
    std::string data(key);
    data += '\0';
    data += value;
    put_chunk(out, "tEXt", data);
}

// A decimal count of at most 18 digits and nothing else; -1 otherwise.
s64 parse_count(std::string_view text) {
    if (text.empty() || text.size() > 18) return -1;
    s64 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

void take_key(Thumbnail_Keys &keys, std::string_view key, std::string_view value) {
    if (key == "Thumb::URI") keys.uri = value;
    else if (key == "Thumb::MTime") keys.mtime = parse_count(value);
    else if (key == "Thumb::Size") keys.size = parse_count(value);
}

// The PNG filter that predicts a byte from its left, upper and upper-left neighbours.
u8 paeth(u8 a, u8 b, u8 c) {
    int p = a + b - c;
    int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}
}  // namespace

namespace {
std::string png_with_keys(const Bitmap &bitmap, const Thumbnail_Keys *keys, Image_Size image_size) {
    if (!bitmap.data || bitmap.width <= 0 || bitmap.height <= 0) return {};
    static const u8 COLOUR_TYPE[4] = {0, 4, 2, 6};  // grey, grey + alpha, RGB, RGBA
    size_t channels = static_cast<size_t>(channel_count(bitmap.format));
    size_t row = static_cast<size_t>(bitmap.width) * channels;

    // Each row filtered by Paeth's predictor, which suits photographs best.
    std::string filtered;
    filtered.resize((row + 1) * static_cast<size_t>(bitmap.height));
    for (s32 y = 0; y < bitmap.height; ++y) {
        const u8 *line = bitmap.data.get() + static_cast<s64>(y) * bitmap.stride;
        const u8 *above = y > 0 ? line - bitmap.stride : nullptr;
        u8 *out = reinterpret_cast<u8 *>(filtered.data()) + static_cast<size_t>(y) * (row + 1);
        out[0] = 4;
        for (size_t i = 0; i < row; ++i) {
            u8 a = i >= channels ? line[i - channels] : 0;
            u8 b = above ? above[i] : 0;
            u8 c = above && i >= channels ? above[i - channels] : 0;
            out[1 + i] = static_cast<u8>(line[i] - paeth(a, b, c));
        }
    }
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor *)> compressor(
        libdeflate_alloc_compressor(1), libdeflate_free_compressor);
    if (!compressor) return {};
    std::string compressed;
    compressed.resize(libdeflate_zlib_compress_bound(compressor.get(), filtered.size()));
    size_t length = libdeflate_zlib_compress(compressor.get(), filtered.data(), filtered.size(), compressed.data(),
                                             compressed.size());
    if (length == 0) return {};
    compressed.resize(length);

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    put_be32(header, static_cast<u32>(bitmap.width));
    put_be32(header, static_cast<u32>(bitmap.height));
    header += '\x08';  // bits a sample
    header += static_cast<char>(COLOUR_TYPE[bitmap.format]);
    header.append(3, '\0');  // deflate, adaptive filters, not interlaced
    put_chunk(png, "IHDR", header);
    if (keys) {
        put_text(png, "Thumb::URI", keys->uri);
        if (keys->mtime >= 0) put_text(png, "Thumb::MTime", format_text("%", keys->mtime));
        if (keys->size >= 0) put_text(png, "Thumb::Size", format_text("%", keys->size));
    }
    if (keys && image_size.width > 0 && image_size.height > 0) {
        put_text(png, "Thumb::Image::Width", format_text("%", image_size.width));
        put_text(png, "Thumb::Image::Height", format_text("%", image_size.height));
    }
    put_text(png, "Software", "Orvane Image Viewer");
    put_chunk(png, "IDAT", compressed);
    put_chunk(png, "IEND", {});
    return png;
}
}  // namespace

std::string encode_thumbnail_png(const Bitmap &bitmap, const Thumbnail_Keys &keys, Image_Size image_size) {
    return png_with_keys(bitmap, &keys, image_size);
}

std::string encode_png(const Bitmap &bitmap) { return png_with_keys(bitmap, nullptr, {}); }

bool read_thumbnail_keys(const u8 *bytes, size_t size, Thumbnail_Keys &keys) {
    keys = {};
    if (size < 8 || std::memcmp(bytes, "\x89PNG\r\n\x1a\n", 8) != 0) return false;
    size_t at = 8;
    while (at + 12 <= size) {
        u32 length = read_be32(bytes + at);
        if (length > size - at - 12) break;
        const char *type = reinterpret_cast<const char *>(bytes + at + 4);
        std::string_view data(reinterpret_cast<const char *>(bytes + at + 8), length);
        if (std::memcmp(type, "IEND", 4) == 0) break;
        if (std::memcmp(type, "tEXt", 4) == 0) {
            size_t end = data.find('\0');
            if (end != std::string_view::npos) take_key(keys, data.substr(0, end), data.substr(end + 1));
        } else if (std::memcmp(type, "iTXt", 4) == 0) {
            // key NUL, compression flag, method, language NUL, translated key NUL, text;
            // only uncompressed text is taken (the keys are short).
            size_t end = data.find('\0');
            if (end != std::string_view::npos && end + 2 < data.size() && data[end + 1] == 0) {
                size_t language_end = data.find('\0', end + 3);
                size_t translated_end =
                    language_end == std::string_view::npos ? language_end : data.find('\0', language_end + 1);
                if (translated_end != std::string_view::npos)
                    take_key(keys, data.substr(0, end), data.substr(translated_end + 1));
            }
        }
        at += 12 + static_cast<size_t>(length);
    }
    return true;
}

u64 text_hash(std::string_view text) {
    u64 hash = 0xcbf29ce484222325ULL;  // FNV-1a
    for (char c : text) hash = (hash ^ static_cast<u8>(c)) * 0x100000001b3ULL;
    return hash;
}
