// TIFF over libtiff: the first page through its RGBA interface (any sample
// layout, 16-bit reduced to 8), read from memory, turned upright by its
// orientation tag, an ICC profile converted to sRGB. libtiff's messages are
// silenced; a failure comes back as a reason. Any thread; a handle per call.
#include "image/decoder.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace {
struct Memory_File {
    const u8 *bytes = nullptr;
    size_t size = 0, at = 0;
};

tmsize_t read_memory(thandle_t handle, void *buffer, tmsize_t count) {
    Memory_File &f = *static_cast<Memory_File *>(handle);
    if (count < 0) return -1;
    size_t n = std::min(static_cast<size_t>(count), f.size - std::min(f.at, f.size));
    std::memcpy(buffer, f.bytes + f.at, n);
    f.at += n;
    return static_cast<tmsize_t>(n);
}
tmsize_t write_nothing(thandle_t, void *, tmsize_t) { return -1; }
toff_t seek_memory(thandle_t handle, toff_t offset, int whence) {
    Memory_File &f = *static_cast<Memory_File *>(handle);
    u64 base = whence == SEEK_CUR ? f.at : whence == SEEK_END ? f.size : 0;
    u64 target = base + offset;
    if (target > f.size) return static_cast<toff_t>(-1);
    f.at = static_cast<size_t>(target);
    return target;
}
int close_nothing(thandle_t) { return 0; }
toff_t size_of(thandle_t handle) { return static_cast<Memory_File *>(handle)->size; }
int map_nothing(thandle_t, void **, toff_t *) { return 0; }
void unmap_nothing(thandle_t, void *, toff_t) {}

struct Tiff {
    TIFF *tiff = nullptr;
    ~Tiff() {
        if (tiff) TIFFClose(tiff);
    }
};
}  // namespace

namespace {
// A picture of the file at one size: the first page, or one of its reduced
// copies (a pyramid's levels, as SubIFDs of the first page or as the pages
// after it marked reduced).
struct Tiff_Level {
    u64 subifd = 0;      // its SubIFD's offset, or 0: a page
    tdir_t page = 0;
    u32 width = 0, height = 0;
};

bool open_level(TIFF *tiff, const Tiff_Level &level) {
    return level.subifd ? TIFFSetSubDirectory(tiff, level.subifd) : TIFFSetDirectory(tiff, level.page);
}

// The first page and its reduced copies of the same shape, largest first.
// A reduced copy must be smaller than the one before; at most 32 are taken.
std::vector<Tiff_Level> tiff_levels(TIFF *tiff) {
    std::vector<Tiff_Level> levels;
    Tiff_Level first;
    if (!TIFFSetDirectory(tiff, 0)) return levels;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &first.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &first.height);
    if (first.width == 0 || first.height == 0) return levels;
    levels.push_back(first);
    auto same_shape = [&](u32 w, u32 h) {
        const Tiff_Level &last = levels.back();
        return w > 0 && h > 0 && w < last.width && h < last.height &&
               std::fabs(static_cast<f64>(w) / h - static_cast<f64>(first.width) / first.height) <
                   0.02 * first.width / first.height + 2.0 / h;
    };
    std::vector<u64> subifds;
    uint16_t count = 0;
    uint64_t *offsets = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_SUBIFD, &count, &offsets) && offsets)
        subifds.assign(offsets, offsets + std::min<uint16_t>(count, 32));
    for (u64 offset : subifds) {
        Tiff_Level level;
        level.subifd = offset;
        if (!TIFFSetSubDirectory(tiff, offset)) break;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &level.width);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &level.height);
        if (same_shape(level.width, level.height)) levels.push_back(level);
    }
    if (levels.size() == 1) {
        for (tdir_t page = 1; page < 32 && TIFFSetDirectory(tiff, page); ++page) {
            u32 kind = 0;
            Tiff_Level level;
            level.page = page;
            TIFFGetField(tiff, TIFFTAG_SUBFILETYPE, &kind);
            TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &level.width);
            TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &level.height);
            if (!(kind & FILETYPE_REDUCEDIMAGE) || !same_shape(level.width, level.height)) break;
            levels.push_back(level);
        }
    }
    TIFFSetDirectory(tiff, 0);
    return levels;
}

// Rows y0 to y1 and columns x0 to x1 of the open directory as RGBA, as
// stored (no turn), through libtiff's RGBA interface (any layout and
// compression it reads), which reads only the tiles or strips the rectangle
// touches.
bool read_rectangle(TIFF *tiff, u32 x0, u32 y0, u32 x1, u32 y1, Bitmap &out, std::string &reason) {
    u32 width = 0, height = 0, tile_width = 0, tile_height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    if (TIFFIsTiled(tiff)) {
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_height);
    } else {
        tile_width = width;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &tile_height);
        tile_height = std::min(tile_height, height);
    }
    // libtiff reads a tile or strip whole: one claiming more than a budget's worth is refused.
    if (tile_width == 0 || tile_height == 0 || !image_within_budget(tile_width, tile_height, reason)) {
        if (reason.empty()) reason = "the TIFF file's tiles have no size";
        return false;
    }
    x1 = std::min(x1, width), y1 = std::min(y1, height);
    if (x0 >= x1 || y0 >= y1) {
        reason = "the part asked for is not one of the picture";
        return false;
    }
    char message[1024] = {};
    TIFFRGBAImage image{};
    if (!TIFFRGBAImageOK(tiff, message) || !TIFFRGBAImageBegin(&image, tiff, 0, message)) {
        reason = message[0] ? message : "the TIFF file's layout is not supported";
        return false;
    }
    image.req_orientation = ORIENTATION_TOPLEFT;
    image.orientation = ORIENTATION_TOPLEFT;
    image.col_offset = static_cast<int>(x0);
    image.row_offset = static_cast<int>(y0);
    out = allocate_bitmap(static_cast<s32>(x1 - x0), static_cast<s32>(y1 - y0), RGBA8);
    bool ok = out.data && TIFFRGBAImageGet(&image, reinterpret_cast<uint32_t *>(out.data.get()), x1 - x0, y1 - y0);
    TIFFRGBAImageEnd(&image);
    if (!ok) {
        reason = out.data ? "the TIFF file is damaged or ends early" : "the part does not fit in memory";
        return false;
    }
    out.image_width = out.width;
    out.image_height = out.height;
    return true;
}

// The part of the picture (upright, scaled) from the smallest level that
// holds its scale, as stored (the caller turns it upright): read a band of
// rows at a time and reduced as it goes, so that a level larger than memory
// would hold passes through a band's worth.
bool read_part(TIFF *tiff, const std::vector<Tiff_Level> &levels, int orientation, Image_Region region, Bitmap &out,
               std::string &reason) {
    const Tiff_Level &whole = levels.front();
    Image_Span part = stored_span({region.x / region.scale, region.y / region.scale,
                                   (region.x + region.width) / region.scale,
                                   (region.y + region.height) / region.scale},
                                  orientation, whole.width, whole.height);
    const Tiff_Level *chosen = &whole;
    for (const Tiff_Level &level : levels)
        if (static_cast<f64>(level.width) / whole.width >= region.scale * 0.999) chosen = &level;
    if (!open_level(tiff, *chosen)) {
        reason = "the TIFF file's reduced copy cannot be read";
        return false;
    }
    f64 ratio = static_cast<f64>(chosen->width) / whole.width;
    u32 x0 = static_cast<u32>(std::max(0.0, std::floor(part.x0 * ratio)));
    u32 y0 = static_cast<u32>(std::max(0.0, std::floor(part.y0 * ratio)));
    u32 x1 = static_cast<u32>(std::min<f64>(chosen->width, std::ceil(part.x1 * ratio)));
    u32 y1 = static_cast<u32>(std::min<f64>(chosen->height, std::ceil(part.y1 * ratio)));
    bool turns = orientation >= 5 && orientation <= 8;
    Image_Size wanted = turns ? Image_Size{region.height, region.width} : Image_Size{region.width, region.height};
    return reduce_in_bands(
        x0, y0, x1, y1, wanted,
        [&](u32 top, u32 bottom, Bitmap &band, std::string &why) {
            return read_rectangle(tiff, x0, top, x1, bottom, band, why);
        },
        out, reason);
}

bool open_tiff(Tiff &tiff, Memory_File &file, std::string &reason) {
    // libtiff would print to standard error from any thread; its messages are not ours to show.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
    tiff.tiff = TIFFClientOpen("image", "rm", &file, read_memory, write_nothing, seek_memory, close_nothing, size_of,
                               map_nothing, unmap_nothing);
    if (!tiff.tiff) reason = "the TIFF file is damaged";
    return tiff.tiff != nullptr;
}

// The first page's size, and its orientation tag (the default where none).
uint16_t read_size(TIFF *tiff, u32 &width, u32 &height) {
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    return orientation;
}

void read_profile(TIFF *tiff, std::string &icc) {
    u32 count = 0;
    void *profile = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &count, &profile) && profile && count > 0)
        icc.assign(static_cast<const char *>(profile), count);
}
}  // namespace

bool decode_tiff(Decoded &decoded, const u8 *bytes, size_t size, Image_Size at_least, std::string &reason) {
    Memory_File file{bytes, size, 0};
    Tiff tiff;
    if (!open_tiff(tiff, file, reason)) return false;
    u32 width = 0, height = 0;
    uint16_t orientation = read_size(tiff.tiff, width, height);
    read_profile(tiff.tiff, decoded.icc);
    // A reduced copy asked for comes from the smallest level that covers it,
    // read a band at a time: a pyramid's small level at once, a picture past
    // the budget without holding it whole.
    bool reduced = at_least.width > 0 && at_least.height > 0;
    std::vector<Tiff_Level> levels = reduced ? tiff_levels(tiff.tiff) : std::vector<Tiff_Level>{};
    if (levels.size() > 1 || (reduced && !image_within_budget(width, height, reason))) {
        if (levels.empty() || width > (1u << 24) || height > (1u << 24)) {
            reason = "the TIFF file's size is not one that can be read";
            return false;
        }
        reason.clear();
        bool turns = orientation >= 5 && orientation <= 8;
        Image_Size upright = turns ? Image_Size{static_cast<s32>(height), static_cast<s32>(width)}
                                   : Image_Size{static_cast<s32>(width), static_cast<s32>(height)};
        Image_Size fit = fit_within(upright, at_least);
        f64 scale = std::min(static_cast<f64>(fit.width) / upright.width, static_cast<f64>(fit.height) / upright.height);
        if (!read_part(tiff.tiff, levels, orientation, {scale, 0, 0, fit.width, fit.height}, decoded.bitmap, reason))
            return false;
        decoded.bitmap.image_width = static_cast<s32>(width);
        decoded.bitmap.image_height = static_cast<s32>(height);
        decoded.orientation = orientation;
        read_photo_facts(bytes, size, decoded.facts);
        return true;
    }
    if (!image_within_budget(width, height, reason)) return false;
    TIFFSetDirectory(tiff.tiff, 0);
    char message[1024] = {};
    TIFFRGBAImage image{};
    if (!TIFFRGBAImageOK(tiff.tiff, message) || !TIFFRGBAImageBegin(&image, tiff.tiff, 0, message)) {
        reason = message[0] ? message : "the TIFF file's layout is not supported";
        return false;
    }
    // Rows in the order stored; the turn upright is ours, for all eight orientations.
    image.req_orientation = ORIENTATION_TOPLEFT;
    image.orientation = ORIENTATION_TOPLEFT;
    Bitmap out = allocate_bitmap(static_cast<s32>(width), static_cast<s32>(height), RGBA8);
    bool ok = out.data && TIFFRGBAImageGet(&image, reinterpret_cast<uint32_t *>(out.data.get()), width, height);
    TIFFRGBAImageEnd(&image);
    if (!ok) {
        reason = out.data ? "the TIFF file is damaged or ends early" : "the pixels do not fit in memory";
        return false;
    }
    // TIFFRGBAImageGet packs ABGR words; in memory on a little-endian machine that is R, G, B, A.
    decoded.orientation = orientation;
    // A TIFF file is itself the structure EXIF borrows: its first IFD and the
    // EXIF IFD it points to say how a photo was taken.
    read_photo_facts(bytes, size, decoded.facts);
    decoded.bitmap = std::move(out);
    return true;
}

bool decode_tiff_region(Decoded &decoded, const u8 *bytes, size_t size, Image_Region region, std::string &reason) {
    Memory_File file{bytes, size, 0};
    Tiff tiff;
    if (!open_tiff(tiff, file, reason)) return false;
    u32 width = 0, height = 0;
    uint16_t orientation = read_size(tiff.tiff, width, height);
    if (!photo_part_allowed(region, orientation, width, height, reason)) return false;
    read_profile(tiff.tiff, decoded.icc);
    std::vector<Tiff_Level> levels = tiff_levels(tiff.tiff);
    if (levels.empty()) {
        reason = "the TIFF file is damaged";
        return false;
    }
    if (!read_part(tiff.tiff, levels, orientation, region, decoded.bitmap, reason)) return false;
    decoded.orientation = orientation;
    return true;
}
