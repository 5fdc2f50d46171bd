// Camera raw files over LibRaw: the largest preview the camera embedded when
// it covers what the caller needs (most often a full-size JPEG, so a step or a
// thumbnail costs a JPEG decode), else the raw data developed (camera white
// balance, sRGB, 8 bits), at half size when that still covers it. The preview
// is turned upright by the raw's own orientation; the developed picture comes
// out of LibRaw upright. Any thread; a LibRaw handle per call.
#include "image/decoder.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace {
struct Raw_Handle {
    libraw_data_t *raw = libraw_init(0);
    ~Raw_Handle() {
        if (raw) libraw_close(raw);
    }
};

struct Processed {
    libraw_processed_image_t *image = nullptr;
    ~Processed() {
        if (image) libraw_dcraw_clear_mem(image);
    }
};

// LibRaw would print damaged data and failed allocations to standard error;
// the call's result says so instead.
void say_nothing_of_data(void *, const char *, const int) {}
void say_nothing_of_memory(void *, const char *, const char *) {}

// LibRaw's flip (0, 3, 5, 6) as the EXIF orientation that turns a picture
// stored as the sensor saw it upright.
int orientation_of_flip(int flip) {
    switch (flip) {
    case 3: return 3;
    case 5: return 8;
    case 6: return 6;
    default: return 1;
    }
}

void read_facts(const libraw_data_t &raw, Photo_Facts &facts) {
    set_camera_fact(facts, raw.idata.make, raw.idata.model);
    set_shot_facts(facts, raw.other.focal_len, raw.other.shutter, raw.other.aperture, raw.other.iso_speed);
    std::snprintf(facts.lens, sizeof facts.lens, "%.*s", static_cast<int>(sizeof facts.lens - 1), raw.lens.Lens);
    if (raw.other.timestamp > 0) {
        // LibRaw made the time with mktime from the camera's local date: undone the same way.
        tm local{};
        time_t when = raw.other.timestamp;
        if (localtime_r(&when, &local))
            std::strftime(facts.taken, sizeof facts.taken, "%Y-%m-%d %H:%M:%S", &local);
    }
}

// The embedded preview, decoded; false when there is none or it is damaged.
bool decode_preview(Decoded &decoded, libraw_data_t &raw, Image_Size at_least, std::string &reason) {
    if (libraw_unpack_thumb(&raw) != LIBRAW_SUCCESS || !raw.thumbnail.thumb) return false;
    const libraw_thumbnail_t &thumb = raw.thumbnail;
    const u8 *bytes = reinterpret_cast<const u8 *>(thumb.thumb);
    if (thumb.tformat == LIBRAW_THUMBNAIL_JPEG) {
        Decoded preview;
        if (!decode_jpeg(preview, bytes, thumb.tlength, at_least, reason)) return false;
        decoded.bitmap = std::move(preview.bitmap);
        decoded.icc = std::move(preview.icc);
        return true;
    }
    if (thumb.tformat != LIBRAW_THUMBNAIL_BITMAP) return false;
    s64 width = thumb.twidth, height = thumb.theight;
    if (!image_within_budget(width, height, reason) || static_cast<s64>(thumb.tlength) < width * height * 3)
        return false;
    Bitmap out = allocate_bitmap(static_cast<s32>(width), static_cast<s32>(height), RGB8);
    if (!out.data) return false;
    for (s64 y = 0; y < height; ++y)
        std::memcpy(out.data.get() + y * out.stride, bytes + y * width * 3, static_cast<size_t>(width * 3));
    out.image_width = out.width;
    out.image_height = out.height;
    decoded.bitmap = std::move(out);
    return true;
}
}  // namespace

bool decode_raw(Decoded &decoded, const u8 *bytes, size_t size, Image_Size at_least, std::string &reason) {
    Raw_Handle handle;
    if (!handle.raw) {
        reason = "the raw decoder cannot start";
        return false;
    }
    libraw_data_t &raw = *handle.raw;
    libraw_set_dataerror_handler(&raw, say_nothing_of_data, nullptr);
    libraw_set_memerror_handler(&raw, say_nothing_of_memory, nullptr);
    int opened = libraw_open_buffer(&raw, const_cast<u8 *>(bytes), size);
    if (opened != LIBRAW_SUCCESS) {
        // Claimed by its header as a camera's, but not raw data LibRaw knows: a
        // TIFF file (a camera's, or a scanner's that shares a maker's name).
        if (is_tiff_header(bytes, size)) {
            std::snprintf(decoded.facts.format, sizeof decoded.facts.format, "TIFF");
            return decode_tiff(decoded, bytes, size, at_least, reason);
        }
        reason = format_text("not a camera raw file LibRaw reads (%)", libraw_strerror(opened));
        return false;
    }
    read_facts(raw, decoded.facts);
    if (raw.idata.dng_version) std::snprintf(decoded.facts.format, sizeof decoded.facts.format, "DNG");
    // The developed picture's size, upright; what the preview stands in for.
    s64 width = raw.sizes.width, height = raw.sizes.height;
    bool turns = raw.sizes.flip & 4;
    if (!image_within_budget(width, height, reason)) return false;
    Image_Size upright = turns ? Image_Size{static_cast<s32>(height), static_cast<s32>(width)}
                               : Image_Size{static_cast<s32>(width), static_cast<s32>(height)};
    // The preview when it covers the picture fitted into what is needed.
    if (at_least.width > 0 && at_least.height > 0) {
        Image_Size needed = fit_within(upright, at_least);
        Decoded preview;
        std::string why;
        int orientation = orientation_of_flip(raw.sizes.flip);
        Image_Size stored_need = orientation >= 5 ? Image_Size{needed.height, needed.width} : needed;
        if (decode_preview(preview, raw, stored_need, why)) {
            Bitmap &p = preview.bitmap;
            // JPEG's DCT reduction leaves image_width at the preview's own size.
            bool covers = p.image_width >= stored_need.width - 1 && p.image_height >= stored_need.height - 1;
            if (covers) {
                decoded.bitmap = std::move(p);
                // The preview stands for the whole raw (as stored, before its
                // turn): a zoom past it asks for the raw data.
                decoded.bitmap.image_width = std::max(static_cast<s32>(width), decoded.bitmap.image_width);
                decoded.bitmap.image_height = std::max(static_cast<s32>(height), decoded.bitmap.image_height);
                decoded.icc = std::move(preview.icc);
                decoded.orientation = orientation;
                return true;
            }
        }
    }
    // The raw data developed. LibRaw holds four 16-bit samples a pixel while
    // it works, twice a bitmap's bytes, besides the raw data and the result.
    if (!image_within_budget(width * 3, height, reason)) return false;
    raw.params.use_camera_wb = 1;
    raw.params.output_bps = 8;
    raw.params.output_color = 1;  // sRGB
    if (at_least.width > 0 && at_least.height > 0) {
        Image_Size needed = fit_within(upright, at_least);
        raw.params.half_size = upright.width / 2 >= needed.width && upright.height / 2 >= needed.height;
    }
    int failed = libraw_unpack(&raw);
    if (failed == LIBRAW_SUCCESS) failed = libraw_dcraw_process(&raw);
    Processed processed;
    if (failed == LIBRAW_SUCCESS) processed.image = libraw_dcraw_make_mem_image(&raw, &failed);
    if (failed != LIBRAW_SUCCESS || !processed.image) {
        reason = format_text("the raw data cannot be developed (%)", libraw_strerror(failed));
        return false;
    }
    const libraw_processed_image_t &image = *processed.image;
    if (image.type != LIBRAW_IMAGE_BITMAP || image.colors != 3 || image.bits != 8 ||
        image.data_size < static_cast<u32>(image.width) * image.height * 3) {
        reason = "the raw data developed into no picture";
        return false;
    }
    Bitmap out = allocate_bitmap(image.width, image.height, RGB8);
    if (!out.data) {
        reason = format_text("% x % pixels do not fit in memory", image.width, image.height);
        return false;
    }
    size_t row = static_cast<size_t>(image.width) * 3;
    for (s32 y = 0; y < image.height; ++y)
        std::memcpy(out.data.get() + y * out.stride, image.data + y * row, row);
    // Half size is a reduced copy of the picture upright.
    out.image_width = std::max<s32>(image.width, raw.params.half_size ? upright.width : image.width);
    out.image_height = std::max<s32>(image.height, raw.params.half_size ? upright.height : image.height);
    decoded.bitmap = std::move(out);
    return true;
}
