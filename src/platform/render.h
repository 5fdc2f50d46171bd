// Drawing, image decoding and text. Drawing and text run on the main thread in
// the order prepare_rendering, render_size, set_render_window, then frames.
// Decoding, probing and releasing bitmaps may run on any thread at once.
// Backends: render_opengl.cpp (OpenGL 3.3 core, FreeType), image_stb.cpp (stb_image).
#pragma once

#include "system.h"
#include "window.h"

#include <memory>
#include <string_view>

enum Texture_Format : u32 { R8 = 0, RG8 = 1, RGB8 = 2, RGBA8 = 3 };  // 1 to 4 channels

struct Pixel_Release {
    void operator()(u8 *pixels) const;
};

// Owns its pixels: moving a Bitmap leaves an empty one behind, so a buffer can
// never be released twice.
struct Bitmap {
    s32 width  = 0;
    s32 height = 0;
    std::unique_ptr<u8[], Pixel_Release> data;  // 8 bits per channel, top row first
    s64 stride = 0;                             // bytes per row
    Texture_Format format = RGBA8;
};

// 1 x 1 without handle when empty or released.
struct Texture {
    s32 width  = 1;
    s32 height = 1;
    u32 handle = 0;
};

struct Font_Backend;
struct Font {
    s64 pixel_height = 0;  // the size it was made at
    Font_Backend *backend = nullptr;
};

struct Colour {
    f32 r = 1, g = 1, b = 1, a = 1;
};

struct Render_Size {
    s32 width  = 0;
    s32 height = 0;
};

// ---- Any thread ---------------------------------------------------------------

// Fresh pixels with the file's own channel count; on failure logs
// "Unable to load bitmap '%'." to standard error and leaves the bitmap untouched.
bool decode_image_file(Bitmap &bitmap, std::string_view path);
void release_bitmap(Bitmap &bitmap);
// True when the file's header is one the decoder knows; reads only the header.
bool probe_image_file(const char *path);

// ---- Main thread ----------------------------------------------------------------

// Asks for `wanted` samples and halves on failure down to 0; returns the count
// obtained, or -1 (after an error line) when no OpenGL 3.3 context can be made.
s32 prepare_rendering(Window *window, s32 wanted);
Render_Size render_size(Window *window);  // 0, 0 if unavailable
void set_render_window(Window *window);
void update_render_size(Window *window);
void clear_target(f32 r, f32 g, f32 b, f32 a);
void present_frame(Window *window);

// Later quads show texel x quad colour, blended by source alpha; fragments with
// alpha below 0.1 are dropped. An empty texture draws nothing.
void use_image_texture(const Texture &texture);
void begin_quads();
void add_quad(f32 x0, f32 y0, f32 x1, f32 y1, Colour colour);  // texel (0,0) at (x0,y0)
void flush_quads();

// Keeps the image's own width and height even when the GPU needs it smaller.
bool upload_texture(Texture &texture, const Bitmap &bitmap);
void release_texture(Texture &texture);

// A new Font per call; size 0 gives a font that measures 0 and draws nothing.
// Null when the bytes are not a usable font.
Font *font_at_pixel_size(const u8 *ttf_bytes, size_t ttf_size, s64 pixel_size);
void release_font(Font *font);
// Lays out UTF-8 text (missing characters as U+FFFD, else U+2022, else "?");
// returns the sum of the glyph advances.
s64 measure_text(Font *font, std::string_view text);
// Draws the text last measured in that font, pen at x on baseline y.
void draw_measured_text(Font *font, s64 x, s64 y, Colour colour);

// For tests and benchmarks.
s32 max_texture_size();
