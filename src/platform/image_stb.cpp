// Image decoding: the dispatch by header, the size budget, file reading, and
// stb_image for BMP, PSD, PIC and TGA. Callable from any thread at once on different files. Failure
// strings are compiled out: stb writes some of them into shared static
// storage, a race between loader threads, and we never print them.
#include "image_backend.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_FAILURE_STRINGS
#define STBI_WINDOWS_UTF8
#define STBI_NO_JPEG  // libjpeg-turbo reads JPEG (image_jpeg.cpp)
#define STBI_NO_PNG   // libpng reads PNG (image_png.cpp)
#define STBI_NO_PNM   // our own reader (image_pnm.cpp)
#define STBI_NO_HDR   // our own reader (image_hdr.cpp)
#define STBI_NO_GIF   // giflib reads GIF, every frame (image_gif.cpp)
// Zeroed buffers: where stb does not notice that a file ends early, the rest
// of a picture is black instead of whatever memory held before.
#define STBI_MALLOC(size) std::calloc(1, size)
#define STBI_REALLOC(pointer, size) std::realloc(pointer, size)
#define STBI_FREE(pointer) std::free(pointer)
#include <stb_image.h>

namespace {
struct File_Descriptor {
    int fd = -1;
    ~File_Descriptor() {
        if (fd >= 0) close(fd);
    }
};
}  // namespace

s64 image_pixel_budget() {
    static const s64 budget = [] {
        s64 pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
        s64 limit = 256LL << 20;
        if (pages > 0 && page_size > 0) limit = std::min(limit, pages / 16 * page_size);
#ifdef VIEWER_PIXEL_BUDGET
        limit = VIEWER_PIXEL_BUDGET;
#endif
        return std::max<s64>(limit, 1 << 20);
    }();
    return budget;
}

bool image_within_budget(s64 width, s64 height, std::string &reason) {
    if (width <= 0 || height <= 0) {
        reason = "the image has no pixels";
        return false;
    }
    if (width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE) {
        reason = format_text("% x % pixels: a side is longer than %", width, height, MAX_IMAGE_SIDE);
        return false;
    }
    if (width * height > image_pixel_budget()) {
        reason = format_text("% x % pixels: more than the % allowed", width, height, image_pixel_budget());
        return false;
    }
    return true;
}

int open_regular_file(const char *path, std::string &reason) {
    // Non-blocking, so a pipe or device swapped in under the name cannot hang
    // the open; whether it is a regular file is asked of the opened descriptor.
    int file = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (file < 0) {
        reason = std::strerror(errno);
        return -1;
    }
    struct stat info;
    if (fstat(file, &info) != 0) reason = std::strerror(errno);
    else if (!S_ISREG(info.st_mode)) reason = "not a regular file";
    else return file;
    close(file);
    return -1;
}

bool read_open_file(int file, std::string &bytes, std::string &reason) {
    struct stat info;
    if (fstat(file, &info) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    // The size at the start bounds the read: a file that grows meanwhile cannot make us read for ever.
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t got = pread(file, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            reason = std::strerror(errno);
            return false;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    return true;
}

static bool decode_with_stb(Bitmap &bitmap, std::string_view bytes, std::string &reason) {
    int width = 0, height = 0, channels = 0;
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
        reason = "the file is too large";
        return false;
    }
    const stbi_uc *start = reinterpret_cast<const stbi_uc *>(bytes.data());
    int size = static_cast<int>(bytes.size());
    // The header's size is checked before stb allocates anything for it.
    if (!stbi_info_from_memory(start, size, &width, &height, &channels)) {
        reason = "the file is damaged or not an image";
        return false;
    }
    if (!image_within_budget(width, height, reason)) return false;
    u8 *pixels = stbi_load_from_memory(start, size, &width, &height, &channels, 0);
    if (!pixels || width <= 0 || height <= 0 || channels < 1 || channels > 4) {
        stbi_image_free(pixels);
        reason = "the file is damaged or not an image";
        return false;
    }
    bitmap.width = bitmap.image_width = width;
    bitmap.height = bitmap.image_height = height;
    bitmap.stride = static_cast<s64>(width) * channels;
    bitmap.format = static_cast<Texture_Format>(channels - 1);
    bitmap.data.reset(pixels);  // stb allocates with malloc, as Pixel_Release expects
    return true;
}

namespace {
// The backends with a header test of their own, tried in this order; stb_image
// takes what none of them claims.
struct Backend {
    bool (*is_header)(const u8 *bytes, size_t size);
    bool (*decode)(Bitmap &bitmap, const u8 *bytes, size_t size, std::string &reason);
    // Formats that animate: every frame in turn.
    bool (*open_frames)(Frame_Decoder &decoder, const u8 *bytes, size_t size, std::string &reason);
};
const Backend BACKENDS[] = {
    {is_png_header, decode_png, open_apng_frames},
    {is_gif_header, decode_gif, open_gif_frames},
    {is_pnm_header, decode_pnm, nullptr},
    {is_hdr_header, decode_hdr, nullptr},
    {is_webp_header, decode_webp, open_webp_frames},
    {is_avif_sequence_header, decode_avif_sequence, open_avif_frames},
    {is_heif_header, decode_heif, nullptr},
    {is_jxl_header, decode_jxl, nullptr},
    {is_tiff_header, decode_tiff, nullptr},
};

const Backend *backend_for(const u8 *bytes, size_t size) {
    for (const Backend &backend : BACKENDS)
        if (backend.is_header(bytes, size)) return &backend;
    return nullptr;
}
}  // namespace

bool decode_image_bytes(Bitmap &bitmap, const u8 *bytes, size_t size, Image_Size at_least, std::string &reason) {
    Bitmap decoded;
    bool ok = false;
    if (is_jpeg_header(bytes, size)) {
        ok = decode_jpeg(decoded, bytes, size, at_least, reason);
    } else {
        const Backend *chosen = backend_for(bytes, size);
        ok = chosen ? chosen->decode(decoded, bytes, size, reason)
                    : decode_with_stb(decoded, std::string_view(reinterpret_cast<const char *>(bytes), size), reason);
    }
    if (ok && (!decoded.data || decoded.width <= 0 || decoded.height <= 0)) {
        reason = "the image has no pixels";
        ok = false;
    }
    if (static_cast<s64>(decoded.image_width) * decoded.image_height > MAX_ANIMATION_PIXELS) decoded.animated = false;
    if (ok) bitmap = std::move(decoded);
    return ok;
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
    const Backend *chosen = is_jpeg_header(bytes, size) ? nullptr : backend_for(bytes, size);
    Frame_Decoder opened;
    std::string why;
    bool opened_ok = chosen && chosen->open_frames && chosen->open_frames(opened, bytes, size, why);
    if (!opened_ok && chosen && chosen->open_frames == open_gif_frames) {
        reason = why;  // a GIF has no other decoder to fall back on
        return false;
    }
    if (!opened_ok || opened.width * opened.height > MAX_ANIMATION_PIXELS) {
        // A still image (or a PNG without animation control): one frame.
        auto done = std::make_shared<bool>(false);
        opened.plays = 1;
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
    decoder.next = [inner = std::move(opened.next)](Animation_Frame &frame, s32 &plays, std::string &failure) {
        if (!inner(frame, plays, failure)) return false;
        frame.delay_ms = shown_delay_ms(frame.delay_ms);
        return true;
    };
    return true;
}

bool probe_image_bytes(const u8 *header, size_t size) {
    if (is_jpeg_header(header, size)) return true;
    for (const Backend &backend : BACKENDS)
        if (backend.is_header(header, size)) return true;
    return stbi_info_from_memory(header, static_cast<int>(size), nullptr, nullptr, nullptr) != 0;
}

void release_bitmap(Bitmap &bitmap) { bitmap = Bitmap{}; }

bool probe_image_file(const char *path) {
    // The header alone decides; at most a small fixed prefix is read.
    File_Descriptor file;
    file.fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (file.fd < 0) return false;
    struct stat info;
    if (fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    u8 header[4096];
    ssize_t got;
    do {
        got = read(file.fd, header, sizeof header);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    return probe_image_bytes(header, static_cast<size_t>(got));
}
