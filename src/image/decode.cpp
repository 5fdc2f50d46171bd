// The decode by header over the format table (formats.h): the first format
// whose header test claims the bytes decodes them, and what every format
// needs is done once here, for stills and for every frame of an animation:
// the colour profile converted to sRGB, the picture turned upright. An
// animation's decoder too; a still opens as an animation of one frame.
// Callable from any thread at once on different files.
#include "image/decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace {
constexpr bool EARLY = false, LATE = true;
constexpr bool (*NO_FRAMES)(Frame_Decoder &, const u8 *, size_t, std::string &) = nullptr;
constexpr Region_Decoder NO_REGION = nullptr;

struct Format {
    const char *id;
    Header_Test is_header;
    Still_Decoder decode;
    bool (*open_frames)(Frame_Decoder &decoder, const u8 *bytes, size_t size, std::string &reason);
    Region_Decoder decode_region;
    bool late;  // loaded late by the decoding program
};
#define PHOTO_PARTS(decoder) decoder
#define DRAWING_PARTS(decoder) decoder
#define FORMAT_ROW(id, header, decode, frames, region, late, mime) {#id, header, decode, frames, region, late},
const Format FORMATS[] = {IMAGE_FORMATS(FORMAT_ROW)};
#undef FORMAT_ROW
#undef PHOTO_PARTS
#undef DRAWING_PARTS

const Format *format_for(const u8 *bytes, size_t size) {
    for (const Format &format : FORMATS)
        if (format.is_header(bytes, size)) return &format;
    return nullptr;
}

bool major_brand_is_crx(const u8 *bytes, size_t size) {
    return size >= 12 && std::memcmp(bytes + 4, "ftypcrx ", 8) == 0;
}

// The format's name as people know it.
const char *format_name(const Format &format, const u8 *bytes, size_t size) {
    std::string_view id = format.id;
    if (id == "jpeg") return "JPEG";
    if (id == "png") return "PNG";
    if (id == "gif") return "GIF";
    if (id == "pnm") return "PNM";
    if (id == "hdr") return "Radiance HDR";
    if (id == "webp") return "WebP";
    if (id == "avis") return "AVIF";
    if (id == "heif") return size >= 12 && std::memcmp(bytes + 8, "avi", 3) == 0 ? "AVIF" : "HEIF";
    if (id == "jxl") return "JPEG XL";
    if (id == "tiff") return "TIFF";
    if (id == "svg") return "SVG";
    if (id == "raw") return size >= 16 && std::memcmp(bytes, "II*\0", 4) == 0 && std::memcmp(bytes + 8, "CR\2", 3) == 0
                                ? "Canon CR2"
                            : major_brand_is_crx(bytes, size) ? "Canon CR3"
                            : size >= 4 && std::memcmp(bytes, "FUJI", 4) == 0 ? "Fujifilm RAF"
                            : size >= 4 && std::memcmp(bytes + 1, "IU", 2) == 0 ? "Panasonic RW2"
                            : size >= 4 && (std::memcmp(bytes, "IIR", 3) == 0 || std::memcmp(bytes, "MMOR", 4) == 0)
                                ? "Olympus ORF"
                                : "Camera raw";
    if (size >= 2 && bytes[0] == 'B' && bytes[1] == 'M') return "BMP";
    if (size >= 4 && std::memcmp(bytes, "8BPS", 4) == 0) return "Photoshop";
    return "TGA or PIC";
}

// What decodes bytes no header test claims: the last row, which then says why not.
const Format &fallback_format() { return FORMATS[std::size(FORMATS) - 1]; }

// The profile's colours in sRGB, and the picture upright; the flags of the
// picture (animated) stay. False, with the reason, when memory runs out.
bool finish_picture(Bitmap &bitmap, const std::string &icc, int orientation, std::string &reason) {
    if (!icc.empty()) convert_to_srgb(bitmap, icc);
    bool animated = bitmap.animated;
    if (!turn_upright(bitmap, orientation, reason)) return false;
    bitmap.animated = animated;
    return true;
}
}  // namespace

bool decode_image_bytes(Bitmap &bitmap, const u8 *bytes, size_t size, Image_Size at_least, std::string &reason,
                        Photo_Facts *facts, std::string *part_index) {
    const Format *chosen = format_for(bytes, size);
    if (!chosen) chosen = &fallback_format();
    Decoded decoded;
    decoded.note_part_index = part_index != nullptr;
    bool ok = chosen->decode(decoded, bytes, size, at_least, reason);
    if (facts) {
        *facts = decoded.facts;
        // A decoder that handed the file on to another says which format it was.
        if (!facts->format[0])
            std::snprintf(facts->format, sizeof facts->format, "%s", format_name(*chosen, bytes, size));
    }
    Bitmap &picture = decoded.bitmap;
    if (ok && (!picture.data || picture.width <= 0 || picture.height <= 0)) {
        reason = "the image has no pixels";
        ok = false;
    }
    ok = ok && finish_picture(picture, decoded.icc, decoded.orientation, reason);
    if (static_cast<s64>(picture.image_width) * picture.image_height > MAX_ANIMATION_PIXELS) picture.animated = false;
    if (ok) bitmap = std::move(picture);
    if (ok && part_index) *part_index = std::move(decoded.part_index);
    return ok;
}

bool region_decodable_bytes(const u8 *bytes, size_t size) {
    const Format *chosen = format_for(bytes, size);
    return chosen && chosen->decode_region;
}

bool decode_region_bytes(Bitmap &bitmap, const u8 *bytes, size_t size, Image_Region region, std::string &reason,
                         std::string_view part_index) {
    const Format *chosen = format_for(bytes, size);
    if (!chosen || !chosen->decode_region) {
        reason = "the format draws no part of its picture by itself";
        return false;
    }
    Decoded decoded;
    decoded.part_index = part_index;
    if (!chosen->decode_region(decoded, bytes, size, region, reason)) return false;
    if (!decoded.bitmap.data || decoded.bitmap.width <= 0 || decoded.bitmap.height <= 0) {
        reason = "the image has no pixels";
        return false;
    }
    if (!finish_picture(decoded.bitmap, decoded.icc, decoded.orientation, reason)) return false;
    bitmap = std::move(decoded.bitmap);
    return true;
}

bool decode_thumbnail_bytes(Bitmap &bitmap, Thumbnail_Keys *keys, const u8 *bytes, size_t size, s32 side,
                            std::string &reason) {
    if (keys && !read_thumbnail_keys(bytes, size, *keys)) {
        reason = "the thumbnail is not a PNG file";
        return false;
    }
    Bitmap picture;
    Image_Size square = side > 0 ? Image_Size{side, side} : Image_Size{};
    if (!decode_image_bytes(picture, bytes, size, square, reason)) return false;
    picture.animated = false;  // a thumbnail shows the first frame
    if (side > 0) {
        Image_Size box = fit_within({picture.width, picture.height}, square);
        if (box.width < picture.width || box.height < picture.height) {
            Bitmap smaller = resized_bitmap(picture, box);
            if (!smaller.data) {
                reason = "no room for the thumbnail";
                return false;
            }
            picture = std::move(smaller);
        }
    }
    bitmap = std::move(picture);
    return true;
}

bool needs_late_decoder(const u8 *bytes, size_t size) {
    const Format *chosen = format_for(bytes, size);
    return chosen && chosen->late;
}

bool first_frame_as_still(Frame_Decoder &decoder, Bitmap &bitmap, std::string &reason) {
    Animation_Frame frame;
    if (!decoder.next(frame, decoder.plays, reason)) {
        if (reason.empty()) reason = "the file holds no image";
        return false;
    }
    bitmap = std::move(frame.picture);
    bitmap.animated = !frame.last;
    return true;
}

s32 shown_delay_ms(s64 file_delay_ms) {
    if (file_delay_ms < 20) return 100;
    return static_cast<s32>(std::min<s64>(file_delay_ms, INT32_MAX));
}

bool open_frame_decoder(Frame_Decoder &decoder, const u8 *bytes, size_t size, std::string &reason) {
    const Format *chosen = format_for(bytes, size);
    Frame_Decoder opened;
    std::string why;
    bool opened_ok = chosen && chosen->open_frames && chosen->open_frames(opened, bytes, size, why);
    if (!opened_ok && chosen && chosen->open_frames == open_gif_frames) {
        reason = why;  // a GIF has no other decoder to fall back on
        return false;
    }
    if (!opened_ok || opened.width * opened.height > MAX_ANIMATION_PIXELS) {
        // A still image (or a PNG without animation control): one frame,
        // finished by the still decode.
        auto done = std::make_shared<bool>(false);
        opened = Frame_Decoder{};
        opened.next = [bytes, size, done](Animation_Frame &frame, s32 &, std::string &failure) {
            failure.clear();
            if (*done) return false;
            *done = true;
            Bitmap still;
            if (!decode_image_bytes(still, bytes, size, {}, failure)) return false;
            frame.picture = rgba_copy(still);
            if (!frame.picture.data) failure = "the frame does not fit in memory";
            frame.delay_ms = 0;
            frame.last = true;
            return frame.picture.data != nullptr;
        };
    }
    decoder.plays = opened.plays;
    // The canvas as shown: a quarter turn swaps its sides.
    bool swaps = opened.orientation >= 5 && opened.orientation <= 8;
    decoder.width = swaps ? opened.height : opened.width;
    decoder.height = swaps ? opened.width : opened.height;
    decoder.next = [inner = std::move(opened.next), icc = std::move(opened.icc), orientation = opened.orientation](
                       Animation_Frame &frame, s32 &plays, std::string &failure) {
        if (!inner(frame, plays, failure)) return false;
        if (!finish_picture(frame.picture, icc, orientation, failure)) return false;
        frame.delay_ms = shown_delay_ms(frame.delay_ms);
        return true;
    };
    return true;
}
