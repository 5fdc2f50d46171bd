// stb_image for BMP, PSD, PIC and TGA, and its header test for the folder
// probe. Callable from any thread at once on different files. Failure
// strings are compiled out: stb writes some of them into shared static
// storage, a race between loader threads, and we never print them.
#include "image/decoder.h"

#include <cstdlib>
#include <cstring>

#include <algorithm>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_FAILURE_STRINGS
#define STBI_WINDOWS_UTF8
#define STBI_NO_JPEG  // libjpeg-turbo reads JPEG (decoders/jpeg.cpp)
#define STBI_NO_PNG   // libpng reads PNG (decoders/png.cpp)
#define STBI_NO_PNM   // our own reader (decoders/pnm.cpp)
#define STBI_NO_HDR   // our own reader (decoders/hdr.cpp)
#define STBI_NO_GIF   // giflib reads GIF, every frame (decoders/gif.cpp)
// Zeroed buffers: where stb does not notice that a file ends early, the rest
// of a picture is black instead of whatever memory held before.
#define STBI_MALLOC(size) std::calloc(1, size)
#define STBI_REALLOC(pointer, size) std::realloc(pointer, size)
#define STBI_FREE(pointer) std::free(pointer)
#include <stb_image.h>

bool decode_with_stb(Decoded &decoded, const u8 *bytes, size_t byte_count, Image_Size, std::string &reason) {
    Bitmap &bitmap = decoded.bitmap;
    int width = 0, height = 0, channels = 0;
    if (byte_count > static_cast<size_t>(INT32_MAX)) {
        reason = "the file is too large";
        return false;
    }
    const stbi_uc *start = bytes;
    int size = static_cast<int>(byte_count);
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

bool stb_knows_header(const u8 *header, size_t size) {
    return size <= static_cast<size_t>(INT32_MAX) &&
           stbi_info_from_memory(header, static_cast<int>(size), nullptr, nullptr, nullptr) != 0;
}
