// TIFF over libtiff: the first page through its RGBA interface (any sample
// layout, 16-bit reduced to 8), read from memory, turned upright by its
// orientation tag, an ICC profile converted to sRGB. libtiff's messages are
// silenced; a failure comes back as a reason. Any thread; a handle per call.
#include "image/decoder.h"

#include <tiffio.h>

#include <cstring>
#include <mutex>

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

bool decode_tiff(Decoded &decoded, const u8 *bytes, size_t size, Image_Size, std::string &reason) {
    // libtiff would print to standard error from any thread; its messages are not ours to show.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
    Memory_File file{bytes, size, 0};
    Tiff tiff;
    tiff.tiff = TIFFClientOpen("image", "rm", &file, read_memory, write_nothing, seek_memory, close_nothing, size_of,
                               map_nothing, unmap_nothing);
    if (!tiff.tiff) {
        reason = "the TIFF file is damaged";
        return false;
    }
    u32 width = 0, height = 0;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetField(tiff.tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff.tiff, TIFFTAG_ORIENTATION, &orientation);
    if (!image_within_budget(width, height, reason)) return false;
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
    u32 count = 0;
    void *profile = nullptr;
    if (TIFFGetField(tiff.tiff, TIFFTAG_ICCPROFILE, &count, &profile) && profile && count > 0)
        decoded.icc.assign(static_cast<const char *>(profile), count);
    decoded.orientation = orientation;
    // A TIFF file is itself the structure EXIF borrows: its first IFD and the
    // EXIF IFD it points to say how a photo was taken.
    read_photo_facts(bytes, size, decoded.facts);
    decoded.bitmap = std::move(out);
    return true;
}
