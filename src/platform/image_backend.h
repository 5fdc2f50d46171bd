// What the format backends offer the image layer's dispatch (image_stb.cpp).
// Platform-internal; the viewer never includes it.
#pragma once

#include "image.h"

#include <string>
#include <vector>

// True when the bytes start like a JPEG file.
bool is_jpeg_header(const u8 *bytes, size_t size);
// Decodes a whole JPEG file held in memory; on failure fills `reason`.
bool decode_jpeg(Bitmap &bitmap, const u8 *bytes, size_t size, Image_Size at_least, std::string &reason);

bool is_png_header(const u8 *bytes, size_t size);
bool decode_png(Bitmap &bitmap, const u8 *bytes, size_t size, std::string &reason);

bool is_pnm_header(const u8 *bytes, size_t size);
bool decode_pnm(Bitmap &bitmap, const u8 *bytes, size_t size, std::string &reason);

// The EXIF orientation (1 to 8; 1 when absent or damaged) of a TIFF-structured
// block, with or without the "Exif\0\0" that JPEG puts before it.
int exif_orientation(const u8 *tiff, size_t size);

struct Jpeg_Metadata {
    int orientation = 1;
    bool has_exif = false;
    std::string icc;  // the embedded ICC profile, empty when none is whole
};
// Reads the markers before the image data; never past `size`.
Jpeg_Metadata jpeg_metadata(const u8 *bytes, size_t size);

// True when an image of that size may be decoded (see image_budget); else
// fills `reason`. Every backend asks before it allocates pixels.
bool image_within_budget(s64 width, s64 height, std::string &reason);

// Reads a whole regular file into memory; false (with `reason`) otherwise.
bool read_whole_file(const char *path, std::string &bytes, std::string &reason);
