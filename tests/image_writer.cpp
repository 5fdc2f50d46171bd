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

#include <cstdio>
#include <jpeglib.h>

namespace harness {
bool write_large_jpeg(const std::string &path, int width, int height) {
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);  // a failure here exits the test program, with libjpeg's message
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 95, TRUE);
    for (int c = 0; c < 3; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;  // 4:4:4
    jpeg_start_compress(&info, TRUE);
    std::vector<u8> row(static_cast<size_t>(width) * 3);
    const Rgb quadrant[4] = {LARGE_RED, LARGE_GREEN, LARGE_BLUE, LARGE_YELLOW};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Rgb c = quadrant[(y >= height / 2) * 2 + (x >= width / 2)];
            bool corner = (x < 64 && y < 64) || (x >= width - 64 && y >= height - 64);
            if (corner) c = (x + y) % 2 ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
            u8 *p = &row[static_cast<size_t>(x) * 3];
            p[0] = c.r, p[1] = c.g, p[2] = c.b;
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return std::fclose(file) == 0;
}
}  // namespace harness
