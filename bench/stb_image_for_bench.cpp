// stb_image with its JPEG decoder, for decode_bench's comparison only; the
// viewer reads JPEG through libjpeg-turbo. Static, so it cannot clash with the
// viewer's own copy.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_FAILURE_STRINGS
#include <stb_image.h>

bool stb_decode_for_bench(const char *path) {
    int w = 0, h = 0, c = 0;
    unsigned char *pixels = stbi_load(path, &w, &h, &c, 0);
    stbi_image_free(pixels);
    return pixels != nullptr;
}
