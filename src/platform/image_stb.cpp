// Image decoding: the dispatch by header, file reading, and stb_image for every
// format but JPEG and PNG. Callable from any thread at once on different files. Failure
// strings are compiled out: stb writes some of them into shared static
// storage, a race between loader threads, and we never print them.
#include "image_backend.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_FAILURE_STRINGS
#define STBI_WINDOWS_UTF8
#define STBI_NO_JPEG  // libjpeg-turbo reads JPEG (image_jpeg.cpp)
#define STBI_NO_PNG   // libspng reads PNG (image_png.cpp)
#include <stb_image.h>

namespace {
struct File_Descriptor {
    int fd = -1;
    ~File_Descriptor() {
        if (fd >= 0) close(fd);
    }
};
}  // namespace

bool read_whole_file(const char *path, std::string &bytes, std::string &reason) {
    // Non-blocking, so a pipe or device swapped in under the name cannot hang
    // the open; whether it is a regular file is asked of the opened descriptor.
    File_Descriptor file;
    file.fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (file.fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    struct stat info;
    if (fstat(file.fd, &info) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        reason = "not a regular file";
        return false;
    }
    // The size at open bounds the read: a file that grows meanwhile cannot make us read for ever.
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t got = read(file.fd, bytes.data() + done, bytes.size() - done);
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

static bool decode_with_stb(Bitmap &bitmap, const std::string &bytes, std::string &reason) {
    int width = 0, height = 0, channels = 0;
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
        reason = "the file is too large";
        return false;
    }
    u8 *pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc *>(bytes.data()), static_cast<int>(bytes.size()),
                                       &width, &height, &channels, 0);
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

bool decode_image_file(Bitmap &bitmap, std::string_view path, Image_Size at_least) {
    const char *path_c = scratch_c_string(path);
    std::string bytes, reason;
    bool ok = read_whole_file(path_c, bytes, reason);
    if (ok) {
        const u8 *start = reinterpret_cast<const u8 *>(bytes.data());
        Bitmap decoded;
        if (is_jpeg_header(start, bytes.size())) ok = decode_jpeg(decoded, start, bytes.size(), at_least, reason);
        else if (is_png_header(start, bytes.size())) ok = decode_png(decoded, start, bytes.size(), reason);
        else ok = decode_with_stb(decoded, bytes, reason);
        if (ok) bitmap = std::move(decoded);
    }
    if (!ok) log_error("Unable to load bitmap '%'.", path);
    return ok;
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
    if (is_jpeg_header(header, static_cast<size_t>(got)) || is_png_header(header, static_cast<size_t>(got)))
        return true;
    return stbi_info_from_memory(header, static_cast<int>(got), nullptr, nullptr, nullptr) != 0;
}
