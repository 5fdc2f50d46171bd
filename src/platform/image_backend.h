// What the format backends offer the image layer's dispatch (image_stb.cpp).
// Platform-internal; the viewer never includes it.
#pragma once

#include "image.h"

#include <string>

// True when the bytes start like a JPEG file.
bool is_jpeg_header(const u8 *bytes, size_t size);
// Decodes a whole JPEG file held in memory; on failure fills `reason`.
bool decode_jpeg(Bitmap &bitmap, const u8 *bytes, size_t size, Image_Size at_least, std::string &reason);

bool is_png_header(const u8 *bytes, size_t size);
bool decode_png(Bitmap &bitmap, const u8 *bytes, size_t size, std::string &reason);

// Reads a whole regular file into memory; false (with `reason`) otherwise.
bool read_whole_file(const char *path, std::string &bytes, std::string &reason);
