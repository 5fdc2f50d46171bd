// The fixture writer's code. Built optimised and without sanitizers: it is
// test tooling, and instrumented it spent most of a sanitized run compressing
// fixtures rather than testing the viewer.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC  // the decoders hold their own copy
#define STBI_ONLY_PNG
#include <stb_image.h>

#include "harness.h"

namespace harness {
bool decode_png_bytes(const std::string &bytes, int &width, int &height, std::vector<u8> &rgb) {
    int channels = 0;
    unsigned char *pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char *>(bytes.data()),
                                                  static_cast<int>(bytes.size()), &width, &height, &channels, 3);
    if (!pixels) return false;
    rgb.assign(pixels, pixels + static_cast<size_t>(width) * height * 3);
    stbi_image_free(pixels);
    return true;
}
}  // namespace harness
