// PNG decoding over libpng's simplified API, the fastest PNG decoder Debian
// ships (measured against libspng and stb_image on photographic files), after
// the faster path of png_fast.cpp for plain files. Any thread; one
// png_image per call. The header is read and checked before any
// pixel memory is allocated. Grey stays one or two channels; 16-bit samples
// are reduced to 8 bits by libpng; an iCCP profile is converted to sRGB and
// an eXIf orientation applied. A picture past the pixel budget is read a
// row at a time instead (png_rows.cpp), and only a reduced copy or a part of
// it is kept.
#include "image/decoder.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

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
void png_metadata(const u8 *bytes, size_t size, std::string &icc, int &orientation, Photo_Facts &facts) {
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
            read_photo_facts(data, length, facts);
        }
        at += 12 + static_cast<size_t>(length);
    }
}
}  // namespace

static bool is_apng(const u8 *bytes, size_t size);

bool decode_png_with_libpng(Bitmap &bitmap, const u8 *bytes, size_t size, std::string &reason) {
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
    // 16-bit samples with nothing saying their gamma are sRGB's, as browsers
    // and editors read them; libpng would take them as linear and lighten them.
    png.image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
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

// A chunk other than image data that claims more bytes than the file holds:
// libpng allocates a text chunk's claimed length before it reads it, so 66
// bytes could ask for half a gigabyte. Image data cut short is read as far as it goes.
static bool chunk_runs_past_the_end(const u8 *bytes, size_t size) {
    for (size_t at = 8; size >= 12 && at <= size - 12;) {
        u32 length = read_be32(bytes + at);
        bool image_data = std::memcmp(bytes + at + 4, "IDAT", 4) == 0;
        if (length > size - at - 12) return !image_data;
        at += 12 + static_cast<size_t>(length);
    }
    return false;
}

// No gAMA chunk, or one within a percent of sRGB's 1/2.2, which libpng leaves as it is.
static bool gamma_is_srgb(const u8 *bytes, size_t size) {
    for (size_t at = 8; size >= 12 && at <= size - 12;) {
        u32 length = read_be32(bytes + at);
        const u8 *type = bytes + at + 4;
        if (std::memcmp(type, "IDAT", 4) == 0 || length > size - at - 12) return true;
        if (std::memcmp(type, "gAMA", 4) == 0) {
            u32 gamma = length == 4 ? read_be32(bytes + at + 8) : 0;
            return gamma >= 45000 && gamma <= 46000;
        }
        at += 12 + static_cast<size_t>(length);
    }
    return true;
}

// Sides past this are refused before anything is read (libpng's own limit).
static constexpr u32 MOST_PNG_SIDE = 1000000;

// The row reader checks each chunk it reads, and reads none past the image
// data: the file's chunks are not walked whole first (thousands, in a large picture).
bool decode_png_region(Decoded &decoded, const u8 *bytes, size_t size, Image_Region region, std::string &reason) {
    if (size < 24) {
        reason = "the PNG file is damaged";
        return false;
    }
    png_metadata(bytes, size, decoded.icc, decoded.orientation, decoded.facts);
    u32 width = read_be32(bytes + 16), height = read_be32(bytes + 20);
    if (!photo_part_allowed(region, decoded.orientation, width, height, reason)) return false;
    return read_png_part(bytes, size, decoded.orientation, region, decoded.bitmap, decoded.part_index, nullptr,
                         reason);
}

bool decode_png(Decoded &decoded, const u8 *bytes, size_t size, Image_Size at_least, std::string &reason) {
    // The size from IHDR first: libpng reads on to the pixel data before it says.
    u32 width = size >= 33 ? read_be32(bytes + 16) : 0, height = size >= 33 ? read_be32(bytes + 20) : 0;
    bool past_budget = size >= 24 && !image_within_budget(read_be32(bytes + 16), read_be32(bytes + 20), reason);
    // Past half the budget a picture is shown in parts, and a reduced copy
    // read a row at a time, noting where parts may start, is also quicker
    // than the whole at once (144 MP: 2.5 s against 3.6 s, and 30 MB against
    // 580 MB) where it gives the same pixels: not interlaced, not animated,
    // with no gamma of its own for libpng to correct.
    bool large = !past_budget && static_cast<s64>(width) * height > image_pixel_budget() / 2 && bytes[28] == 0 &&
                 gamma_is_srgb(bytes, size);
    if (past_budget || large) {
        // A reduced copy, where one is what is asked for; the whole picture is never held.
        if (at_least.width <= 0 || at_least.height <= 0 || width == 0 || height == 0 || width > MOST_PNG_SIDE ||
            height > MOST_PNG_SIDE || is_apng(bytes, size)) {
            if (past_budget) return false;
        } else {
            png_metadata(bytes, size, decoded.icc, decoded.orientation, decoded.facts);
            bool turns = decoded.orientation >= 5 && decoded.orientation <= 8;
            Image_Size upright = turns ? Image_Size{static_cast<s32>(height), static_cast<s32>(width)}
                                       : Image_Size{static_cast<s32>(width), static_cast<s32>(height)};
            Image_Size fit = fit_within(upright, at_least);
            f64 scale =
                std::min(static_cast<f64>(fit.width) / upright.width, static_cast<f64>(fit.height) / upright.height);
            reason.clear();
            if (!read_png_part(bytes, size, decoded.orientation, {scale, 0, 0, fit.width, fit.height}, decoded.bitmap,
                               {}, decoded.note_part_index ? &decoded.part_index : nullptr, reason))
                return false;
            decoded.bitmap.image_width = static_cast<s32>(width);
            decoded.bitmap.image_height = static_cast<s32>(height);
            return true;
        }
    }
    if (chunk_runs_past_the_end(bytes, size)) {
        reason = "the PNG file is damaged: a chunk runs past its end";
        return false;
    }
    Bitmap out;
    if (!decode_plain_png(out, bytes, size) && !decode_png_with_libpng(out, bytes, size, reason)) return false;
    png_metadata(bytes, size, decoded.icc, decoded.orientation, decoded.facts);
    out.animated = is_apng(bytes, size);
    decoded.bitmap = std::move(out);
    return true;
}

// ---- APNG -----------------------------------------------------------------------
// Debian's libpng has no APNG support: each frame is cut out of the file as a
// PNG of its own (IHDR at the frame's size, the palette and colour chunks, its
// data as IDAT), decoded as above and composed here with its disposal and blend.

namespace {
struct Apng_Frame {
    u32 width = 0, height = 0, x = 0, y = 0;
    u32 delay_num = 0, delay_den = 0;
    u8 dispose = 0, blend = 0;
    std::vector<std::pair<const u8 *, u32>> data;  // the compressed parts, in order
};

struct Apng {
    const u8 *ihdr = nullptr;  // its 13 data bytes
    u32 width = 0, height = 0;
    u32 frame_count = 0, plays = 0;
    std::string shared;  // the chunks every frame's PNG carries, whole
    std::vector<Apng_Frame> frames;
};

void put_be32(std::string &out, u32 value) {
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(bytes, 4);
}

void put_chunk(std::string &out, const char *type, const u8 *data, u32 length) {
    put_be32(out, length);
    size_t start = out.size();
    out.append(type, 4);
    out.append(reinterpret_cast<const char *>(data), length);
    put_be32(out, static_cast<u32>(crc32(0, reinterpret_cast<const Bytef *>(out.data() + start), length + 4)));
}

// The chunk layout; false when there is no animation control or it does not hold together.
bool parse_apng(const u8 *bytes, size_t size, Apng &apng, std::string &reason) {
    reason = "the APNG file is damaged";
    bool seen_idat = false, seen_actl = false, idat_in_animation = false;
    size_t at = 8;
    while (at + 12 <= size) {
        u32 length = read_be32(bytes + at);
        if (length > size - at - 12) return false;
        const char *type = reinterpret_cast<const char *>(bytes + at + 4);
        const u8 *data = bytes + at + 8;
        if (std::memcmp(type, "IHDR", 4) == 0 && length == 13) {
            apng.ihdr = data;
            apng.width = read_be32(data);
            apng.height = read_be32(data + 4);
        } else if (std::memcmp(type, "acTL", 4) == 0 && length == 8 && !seen_idat) {
            seen_actl = true;
            apng.frame_count = read_be32(data);
            apng.plays = read_be32(data + 4);
        } else if (std::memcmp(type, "fcTL", 4) == 0 && length == 26) {
            Apng_Frame frame;
            frame.width = read_be32(data + 4);
            frame.height = read_be32(data + 8);
            frame.x = read_be32(data + 12);
            frame.y = read_be32(data + 16);
            frame.delay_num = u32(data[20]) << 8 | data[21];
            frame.delay_den = u32(data[22]) << 8 | data[23];
            frame.dispose = data[24];
            frame.blend = data[25];
            if (frame.width == 0 || frame.height == 0 || frame.x > apng.width || frame.y > apng.height ||
                frame.width > apng.width - frame.x || frame.height > apng.height - frame.y || frame.dispose > 2 ||
                frame.blend > 1)
                return false;
            apng.frames.push_back(frame);
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            // Part of the animation only when a frame control came before it;
            // otherwise the default image, for viewers without animation.
            if (!seen_idat) idat_in_animation = apng.frames.size() == 1;
            seen_idat = true;
            if (idat_in_animation) apng.frames[0].data.emplace_back(data, length);
        } else if (std::memcmp(type, "fdAT", 4) == 0 && length > 4) {
            if (apng.frames.empty()) return false;
            apng.frames.back().data.emplace_back(data + 4, length - 4);
        } else if (!seen_idat && (std::memcmp(type, "PLTE", 4) == 0 || std::memcmp(type, "tRNS", 4) == 0 ||
                                  std::memcmp(type, "iCCP", 4) == 0 || std::memcmp(type, "sRGB", 4) == 0 ||
                                  std::memcmp(type, "gAMA", 4) == 0 || std::memcmp(type, "cHRM", 4) == 0 ||
                                  std::memcmp(type, "sBIT", 4) == 0)) {
            apng.shared.append(reinterpret_cast<const char *>(bytes + at), length + 12);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            break;
        }
        at += 12 + static_cast<size_t>(length);
    }
    if (!seen_actl || !apng.ihdr || apng.frames.empty()) return false;
    for (const Apng_Frame &frame : apng.frames)
        if (frame.data.empty()) return false;
    reason.clear();
    return true;
}
}  // namespace

namespace {
struct Apng_State {
    Apng apng;
    Bitmap canvas;             // RGBA: what the frames so far leave
    std::vector<u8> before;    // the canvas before a "restore to previous" frame
    size_t next = 0;
    int dispose = 0;           // the last frame's, applied before the next
    u32 left = 0, top = 0, right = 0, bottom = 0;
};

bool read_apng_frame(Apng_State &state, Animation_Frame &out, std::string &reason) {
    reason.clear();
    if (state.next >= state.apng.frames.size()) return false;
    const Apng_Frame &frame = state.apng.frames[state.next];
    // The frame as a PNG of its own.
    std::string png = "\x89PNG\r\n\x1a\n";
    u8 ihdr[13];
    std::memcpy(ihdr, state.apng.ihdr, 13);
    for (int i = 0; i < 4; ++i) {
        ihdr[i] = static_cast<u8>(frame.width >> (24 - 8 * i));
        ihdr[4 + i] = static_cast<u8>(frame.height >> (24 - 8 * i));
    }
    put_chunk(png, "IHDR", ihdr, 13);
    png += state.apng.shared;
    for (const auto &[data, length] : frame.data) put_chunk(png, "IDAT", data, length);
    put_chunk(png, "IEND", nullptr, 0);
    // The frame's pixels as stored: the profile and the turn upright are the
    // dispatch's, on the composed canvas.
    Decoded decoded;
    if (!decode_png(decoded, reinterpret_cast<const u8 *>(png.data()), png.size(), {}, reason)) return false;
    Bitmap pixels = rgba_copy(decoded.bitmap);
    if (!pixels.data || pixels.width != static_cast<s32>(frame.width) || pixels.height != static_cast<s32>(frame.height)) {
        reason = "an APNG frame does not fit in memory";
        return false;
    }

    u8 *canvas = state.canvas.data.get();
    s64 stride = state.canvas.stride;
    if (state.dispose == 1) {
        for (u32 y = state.top; y < state.bottom; ++y)
            std::memset(canvas + y * stride + state.left * 4, 0, static_cast<size_t>(state.right - state.left) * 4);
    } else if (state.dispose == 2 && !state.before.empty()) {
        std::memcpy(canvas, state.before.data(), state.before.size());
    }
    // "Restore to previous" on the first frame restores the empty canvas.
    state.dispose = frame.dispose == 2 && state.next == 0 ? 1 : frame.dispose;
    if (state.dispose == 2) state.before.assign(canvas, canvas + static_cast<size_t>(stride) * state.canvas.height);
    for (u32 y = 0; y < frame.height; ++y) {
        const u8 *source = pixels.data.get() + y * pixels.stride;
        u8 *target = canvas + (frame.y + y) * stride + frame.x * 4;
        if (frame.blend == 0) {
            std::memcpy(target, source, static_cast<size_t>(frame.width) * 4);
            continue;
        }
        // Source over, on straight (not premultiplied) alpha.
        for (u32 x = 0; x < frame.width; ++x, source += 4, target += 4) {
            u32 a = source[3];
            if (a == 255) {
                std::memcpy(target, source, 4);
            } else if (a != 0) {
                u32 below = target[3] * (255 - a);  // scaled by 255
                u32 alpha = a * 255 + below;        // scaled by 255 * 255 ... /255 below
                for (int c = 0; c < 3; ++c)
                    target[c] = static_cast<u8>((source[c] * a * 255 + target[c] * below + alpha / 2) / alpha);
                target[3] = static_cast<u8>((alpha + 127) / 255);
            }
        }
    }
    state.left = frame.x;
    state.top = frame.y;
    state.right = frame.x + frame.width;
    state.bottom = frame.y + frame.height;

    out.picture = rgba_copy(state.canvas);
    if (!out.picture.data) {
        reason = "the frame does not fit in memory";
        return false;
    }
    u32 denominator = frame.delay_den ? frame.delay_den : 100;
    out.delay_ms = static_cast<s32>(static_cast<u64>(frame.delay_num) * 1000 / denominator);
    ++state.next;
    out.last = state.next == state.apng.frames.size();
    return true;
}
}  // namespace

bool open_apng_frames(Frame_Decoder &decoder, const u8 *bytes, size_t size, std::string &reason) {
    auto state = std::make_shared<Apng_State>();
    if (!is_png_header(bytes, size) || !parse_apng(bytes, size, state->apng, reason)) return false;
    if (!image_within_budget(state->apng.width, state->apng.height, reason)) return false;
    state->canvas = allocate_bitmap(static_cast<s32>(state->apng.width), static_cast<s32>(state->apng.height), RGBA8);
    if (!state->canvas.data) {
        reason = "the canvas does not fit in memory";
        return false;
    }
    std::memset(state->canvas.data.get(), 0, static_cast<size_t>(state->canvas.stride) * state->canvas.height);
    Photo_Facts unused;
    png_metadata(bytes, size, decoder.icc, decoder.orientation, unused);
    decoder.plays = static_cast<s32>(std::min<u32>(state->apng.plays, INT32_MAX));
    decoder.width = state->apng.width;
    decoder.height = state->apng.height;
    decoder.next = [state](Animation_Frame &frame, s32 &, std::string &why) {
        return read_apng_frame(*state, frame, why);
    };
    return true;
}

// An animation control chunk comes before the image data: only then is the
// whole file walked (a large PNG's thousands of data chunks are not).
static bool has_animation_control(const u8 *bytes, size_t size) {
    for (size_t at = 8; size >= 12 && at <= size - 12;) {
        u32 length = read_be32(bytes + at);
        const u8 *type = bytes + at + 4;
        if (std::memcmp(type, "acTL", 4) == 0) return true;
        if (std::memcmp(type, "IDAT", 4) == 0 || length > size - at - 12) return false;
        at += 12 + static_cast<size_t>(length);
    }
    return false;
}

static bool is_apng(const u8 *bytes, size_t size) {
    Apng apng;
    std::string reason;
    return is_png_header(bytes, size) && has_animation_control(bytes, size) && parse_apng(bytes, size, apng, reason) &&
           apng.frames.size() > 1;
}
