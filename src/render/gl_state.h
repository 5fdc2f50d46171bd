// Inside the OpenGL renderer: the one context's state and the records its
// files share (gl_frame.cpp, gl_textures.cpp, text.cpp, software_frame.cpp).
// Main thread only; only the render layer includes it.
#pragma once

#include "render/render.h"
#include "window/window_backend.h"

#include <epoxy/gl.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <string>
#include <unordered_map>
#include <vector>

struct Vertex {
    f32 x, y, u, v, r, g, b, a;
    f32 x0, y0, x1, y1;  // the quad, for edge coverage without multisampling
};

struct Glyph {
    s32 atlas_x = 0, atlas_y = 0, width = 0, height = 0;
    s32 left = 0, top = 0;  // bitmap offset from the pen, top counted upward
    s64 advance = 0;
    bool missing = false;  // no font has the character: a replacement stands for it
};

struct Placed_Glyph {
    const Glyph *glyph;
    s64 pen_x;
};

// A recorded step of the frame: a clear, or a run of quads over one texture.
struct Frame_Step {
    bool clear = false;
    f32 colour[4] = {};
    GLuint texture = 0;
    size_t first = 0, count = 0;  // vertices
};

// Pixels [x0, x1) x [y0, y1), window coordinates, y downward.
struct Pixel_Box {
    s32 x0, y0, x1, y1;
};

// A multisampled colour buffer and its framebuffer.
struct Msaa_Target {
    GLuint framebuffer = 0, colour = 0;
    s32 width = 0, height = 0;
};

// How many pixels wide a strip along an edge is: the edge's pixel and one either side.
inline constexpr s32 STRIP = 3;

struct Font_Backend {
    FT_Face face = nullptr;
    // Installed fonts that have what this one lacks, at the same pixel size,
    // by file and face index.
    std::unordered_map<std::string, FT_Face> fallbacks;
    std::unordered_map<u32, Glyph> glyphs;  // by code point
    std::vector<u8> atlas;                  // coverage, one byte per pixel
    s32 atlas_width = 512, atlas_height = 0;
    s32 shelf_x = 1, shelf_y = 1, shelf_height = 0;
    bool atlas_dirty = false;
    u32 atlas_texture = 0;
    s32 atlas_texture_height = 0;
    std::vector<Placed_Glyph> layout;  // the text last measured
};

struct Gl_State {
    Window *window = nullptr;
    s32 width = 0, height = 0;  // drawable size
    s32 samples = 0;               // the count chosen
    bool multisampling = false;    // drawing through the multisampled target yet
    Msaa_Target wide, tall, whole;  // for strips across, strips down, and all of the window
    GLuint program = 0, vertex_array = 0, vertex_buffer = 0;
    GLint extent_location = -1, analytic_location = -1;
    GLuint transparent_texture = 0;  // bound for an empty Texture
    GLint max_texture = 0;
    u64 frames_presented = 0;
    bool multisample_everything = false;  // for tests: the whole frame through the target
    std::vector<Vertex> quads;
    GLuint bound_texture = 0;             // what the next quads are drawn with
    std::vector<Frame_Step> frame;        // recorded since the last present
    std::vector<Vertex> frame_vertices;
    std::vector<GLuint> retired_textures; // released while a recorded frame may still draw them
    FT_Library freetype = nullptr;
};
// The one rendering context's state; main thread only.
extern Gl_State gl;

// Deletes a texture now, or after the recorded frame that may still draw it.
void delete_texture(GLuint handle);
// One quad of the current texture's pixels, recorded for the frame.
