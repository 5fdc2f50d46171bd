// Image decoding over stb_image; callable from any thread at once on different
// files. Failure strings are compiled out: stb writes some of them into shared
// static storage, a race between loader threads, and we never print them.
#include "render.h"

#include <cstdlib>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_FAILURE_STRINGS
#define STBI_WINDOWS_UTF8
#include <stb_image.h>

void Pixel_Release::operator()(u8 *pixels) const { stbi_image_free(pixels); }

bool decode_image_file(Bitmap &bitmap, std::string_view path) {
    const char *path_c = scratch_c_string(path);
    int width = 0, height = 0, channels = 0;
    u8 *pixels = stbi_load(path_c, &width, &height, &channels, 0);
    if (!pixels || width <= 0 || height <= 0 || channels < 1 || channels > 4) {
        stbi_image_free(pixels);
        log_error("Unable to load bitmap '%'.", path);
        return false;
    }
    bitmap.width = width;
    bitmap.height = height;
    bitmap.stride = static_cast<s64>(width) * channels;
    bitmap.format = static_cast<Texture_Format>(channels - 1);
    bitmap.data.reset(pixels);
    return true;
}

void release_bitmap(Bitmap &bitmap) { bitmap = Bitmap{}; }

bool probe_image_file(const char *path) { return stbi_info(path, nullptr, nullptr, nullptr) != 0; }
