// Drawing and text, main thread only, in the order prepare_rendering,
// render_size, set_render_window, then frames. Over OpenGL 3.3 core and
// FreeType: gl_frame.cpp (set-up, frames), gl_textures.cpp, text.cpp, and
// software_frame.cpp (the first frame without OpenGL). Bitmaps: image.h.
#pragma once

#include "image/image.h"
#include "base/system.h"
#include "window/window.h"

#include <memory>
#include <string_view>

// 1 x 1 without handle when empty or released. width and height are the
// image's own size, whatever size its pixels reached the GPU at.
struct Texture {
    s32 width  = 1;
    s32 height = 1;
    u32 handle = 0;
    s32 pixel_width  = 0;  // level 0 on the GPU
    s32 pixel_height = 0;
    bool has_mipmaps = false;
};

// Where a sliced upload of a mip chain stands.
struct Texture_Upload {
    size_t level = 0;
    s32    row   = 0;
    bool   done  = false;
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

// ---- Main thread ----------------------------------------------------------------

// Asks for `wanted` samples and halves down to what the driver offers (0 at
// worst); returns that count, or -1 (after an error line) when no OpenGL 3.3 context can be made.
s32 prepare_rendering(Window *window, s32 wanted);
Render_Size render_size(Window *window);  // 0, 0 if unavailable
// Before prepare_rendering: a frame of the background, `picture` at its own
// pixel size with its top left at (x, y), and the text last measured in `font`
// (pen at text_x on baseline text_y), blended on the CPU as the GPU would and
// put on the window without OpenGL, so that the first picture waits for none of
// the driver's start-up. Where the window system paints the background itself,
// only the rectangle around the picture and the text is composed and put.
// False where the window cannot take plain pixels.
bool present_software_frame(Window *window, const f32 background[3], const Bitmap &picture, s32 x, s32 y,
                            Font *font, s64 text_x, s64 text_y, Colour text_colour);
// Frames are multisampled from here on, where an edge cuts through pixels.
// Until then they are drawn single-sampled with each quad's edge coverage
// computed exactly, which looks the same and spares the first frame the
// software renderer's cost of setting up multisampling.
void begin_multisampling();
// For tests: every pixel of a frame through the multisampled target, not only
// the strips where it can make a difference.
void multisample_whole_frames(bool whole);
void set_render_window(Window *window);
void update_render_size(Window *window);
// A frame is recorded from clear_target and the quads and text after it, and
// drawn at present_frame: a texture it uses must keep its pixels until then
// (one released meanwhile is deleted after the frame).
void clear_target(f32 r, f32 g, f32 b, f32 a);
void present_frame(Window *window);

// Later quads show texel x quad colour, blended by source alpha; fragments with
// alpha below 0.1 are dropped. An empty texture draws nothing.
void use_image_texture(const Texture &texture);
void begin_quads();
void add_quad(f32 x0, f32 y0, f32 x1, f32 y1, Colour colour);  // texel (0,0) at (x0,y0)
// A quad showing the part of the texture from (u0, v0) to (u1, v1), in 0..1.
void add_textured_quad(f32 x0, f32 y0, f32 x1, f32 y1, f32 u0, f32 v0, f32 u1, f32 v1, Colour colour);
// A quad whose corners (top left, top right, bottom right, bottom left) show
// the texture at those coordinates: a picture turned or mirrored.
void add_quad_with_corners(f32 x0, f32 y0, f32 x1, f32 y1, const f32 u[4], const f32 v[4], Colour colour);
void flush_quads();

// One level from the bitmap; the Texture takes the bitmap's image_width and
// image_height as its own size, even when the GPU needs the pixels smaller.
bool upload_texture(Texture &texture, const Bitmap &bitmap);
void release_texture(Texture &texture);
// An empty texture of that size and format, for pieces put in later (an atlas).
bool create_texture(Texture &texture, s32 width, s32 height, Texture_Format format);
// The bitmap's pixels into the texture with their top left at (x, y); the
// bitmap has the texture's format.
bool update_texture_region(Texture &texture, s32 x, s32 y, const Bitmap &bitmap);
// Builds the mip levels of a one-level texture, for drawing it smaller than its pixels.
void ensure_texture_mipmaps(Texture &texture);

// A full mip chain (levels[0] the image, each next level half the size) in
// slices: begin allocates the levels, each continue uploads about
// `pixel_budget` pixels and returns true once every level is there. The texture
// must not be drawn before then.
bool begin_chain_upload(Texture &texture, const std::vector<Bitmap> &levels, Texture_Upload &progress);
bool continue_chain_upload(Texture &texture, const std::vector<Bitmap> &levels, Texture_Upload &progress,
                           s64 pixel_budget);

// A new Font per call; size 0 gives a font that measures 0 and draws nothing.
// Null when the bytes are not a usable font.
Font *font_at_pixel_size(const u8 *ttf_bytes, size_t ttf_size, s64 pixel_size);
void release_font(Font *font);
// Lays out UTF-8 text; a character the font lacks comes from an installed
// font that has it, else shows as U+FFFD (else U+2022, else "?");
// returns the sum of the glyph advances.
s64 measure_text(Font *font, std::string_view text);
// How many characters of the text no installed font has (each shown as one
// replacement mark).
s64 missing_glyphs(Font *font, std::string_view text);
// Draws the text last measured in that font, pen at x on baseline y.
void draw_measured_text(Font *font, s64 x, s64 y, Colour colour);

// For tests and benchmarks.
s32 max_texture_size();
u64 presented_frame_count();  // frames shown since start
