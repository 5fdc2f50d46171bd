// Drawing and text over OpenGL 3.3 core (libepoxy) and FreeType. Main thread only.
// Multisampling goes through an off-screen framebuffer resolved at present time,
// because on X11 a window's own sample count is fixed when the window is made.
// A frame is recorded and drawn when it is presented: single-sampled, with
// exact coverage, and again multisampled only in the strips around edges that
// fall inside pixels. Everywhere else every sample of a pixel would have the
// same value, so the result is the same as multisampling the whole window, at
// a fraction of the software renderer's cost, and with targets only a strip
// wide or high instead of one the size of the window.
// Images larger than the GPU allows are box-filtered down on upload.
#include "render/render.h"
#include "window/window_backend.h"

#include <epoxy/gl.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

namespace {
struct Vertex {
    f32 x, y, u, v, r, g, b, a;
    f32 x0, y0, x1, y1;  // the quad, for edge coverage without multisampling
};

struct Glyph {
    s32 atlas_x = 0, atlas_y = 0, width = 0, height = 0;
    s32 left = 0, top = 0;  // bitmap offset from the pen, top counted upward
    s64 advance = 0;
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
const s32 STRIP = 3;
}  // namespace

struct Font_Backend {
    FT_Face face = nullptr;
    std::unordered_map<u32, Glyph> glyphs;  // by code point
    std::vector<u8> atlas;                  // coverage, one byte per pixel
    s32 atlas_width = 512, atlas_height = 0;
    s32 shelf_x = 1, shelf_y = 1, shelf_height = 0;
    bool atlas_dirty = false;
    u32 atlas_texture = 0;
    s32 atlas_texture_height = 0;
    std::vector<Placed_Glyph> layout;  // the text last measured
};

static struct {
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
} gl;

// ---- Set-up -------------------------------------------------------------------

static GLuint compile_shader(GLenum kind, const char *source) {
    GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char message[1024] = {};
        glGetShaderInfoLog(shader, sizeof message, nullptr, message);
        log_error("Shader compilation failed: %", message);
    }
    return shader;
}

static bool make_program() {
    const char *vertex_source = R"(#version 330 core
        layout(location = 0) in vec2 position;
        layout(location = 1) in vec2 texel;
        layout(location = 2) in vec4 colour;
        layout(location = 3) in vec4 edges;
        uniform vec2 extent;
        out vec2 uv;
        out vec4 tint;
        flat out vec4 quad;
        void main() {
            gl_Position = vec4(position.x / extent.x * 2.0 - 1.0, 1.0 - position.y / extent.y * 2.0, 0.0, 1.0);
            uv = texel;
            tint = colour;
            quad = edges;
        })";
    const char *fragment_source = R"(#version 330 core
        in vec2 uv;
        in vec4 tint;
        flat in vec4 quad;
        uniform sampler2D image;
        uniform vec2 extent;
        uniform bool analytic;
        out vec4 result;
        void main() {
            vec4 c = texture(image, uv) * tint;
            if (analytic) {
                // The share of this pixel the quad covers, as multisampling would estimate it.
                vec2 p = vec2(gl_FragCoord.x, extent.y - gl_FragCoord.y);
                vec2 inside = clamp(min(p + 0.5, quad.zw) - max(p - 0.5, quad.xy), 0.0, 1.0);
                c.a *= inside.x * inside.y;
            }
            if (c.a < 0.1) discard;
            result = c;
        })";
    GLuint vs = compile_shader(GL_VERTEX_SHADER, vertex_source);
    GLuint fs = compile_shader(GL_FRAGMENT_SHADER, fragment_source);
    gl.program = glCreateProgram();
    glAttachShader(gl.program, vs);
    glAttachShader(gl.program, fs);
    glLinkProgram(gl.program);
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = 0;
    glGetProgramiv(gl.program, GL_LINK_STATUS, &ok);
    if (!ok) return false;
    gl.extent_location = glGetUniformLocation(gl.program, "extent");
    gl.analytic_location = glGetUniformLocation(gl.program, "analytic");
    glUseProgram(gl.program);
    glUniform1i(glGetUniformLocation(gl.program, "image"), 0);
    return true;
}

static void drain_gl_errors() {
    while (glGetError() != GL_NO_ERROR) {
    }
}

static void drop_msaa_target(Msaa_Target &target) {
    if (target.framebuffer) glDeleteFramebuffers(1, &target.framebuffer);
    if (target.colour) glDeleteRenderbuffers(1, &target.colour);
    target = Msaa_Target{};
}

static void drop_msaa_targets() {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    drop_msaa_target(gl.wide);
    drop_msaa_target(gl.tall);
    drop_msaa_target(gl.whole);
}

// Makes the target width x height unless it is so already; false if the
// driver refuses (out of memory): then multisampling stops, and the
// exact-coverage path goes on drawing alone.
static bool ensure_msaa_target(Msaa_Target &target, s32 width, s32 height) {
    width = std::max(width, 1), height = std::max(height, 1);
    if (target.framebuffer && target.width == width && target.height == height) return true;
    drop_msaa_target(target);
    glGenFramebuffers(1, &target.framebuffer);
    glGenRenderbuffers(1, &target.colour);
    drain_gl_errors();
    glBindRenderbuffer(GL_RENDERBUFFER, target.colour);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, gl.samples, GL_RGBA8, width, height);
    bool ok = glGetError() == GL_NO_ERROR;
    glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, target.colour);
    ok = ok && glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    target.width = width, target.height = height;
    if (!ok) {
        drop_msaa_targets();
        gl.samples = 0;
    }
    return ok;
}

static bool multisampled_target() { return gl.samples > 0 && gl.multisampling; }

static void bind_draw_target() {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(0, 0, gl.width, gl.height);
    glUniform2f(gl.extent_location, static_cast<f32>(std::max(gl.width, 1)), static_cast<f32>(std::max(gl.height, 1)));
}

s32 prepare_rendering(Window *window, s32 wanted) {
    std::string error;
    if (!create_gl_context(window, 3, 3, error)) {
        log_error("OpenGL 3.3 is not available: %", error);
        return -1;
    }
    if (epoxy_gl_version() < 33 || !make_program()) {
        log_error("OpenGL 3.3 is not available: the driver offers version %", epoxy_gl_version());
        return -1;
    }
    gl.window = window;
    window_drawable_size(window, gl.width, gl.height);
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &gl.max_texture);

    glGenVertexArrays(1, &gl.vertex_array);
    glBindVertexArray(gl.vertex_array);
    glGenBuffers(1, &gl.vertex_buffer);
    glBindBuffer(GL_ARRAY_BUFFER, gl.vertex_buffer);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void *>(offsetof(Vertex, x)));
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void *>(offsetof(Vertex, u)));
    glVertexAttribPointer(2, 4, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void *>(offsetof(Vertex, r)));
    glVertexAttribPointer(3, 4, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void *>(offsetof(Vertex, x0)));
    for (GLuint i = 0; i < 4; ++i) glEnableVertexAttribArray(i);

    const u8 clear_pixel[4] = {0, 0, 0, 0};
    glGenTextures(1, &gl.transparent_texture);
    glBindTexture(GL_TEXTURE_2D, gl.transparent_texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, clear_pixel);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);

    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glDisable(GL_DEPTH_TEST);

    // The count is settled now; the targets are made when a frame first needs
    // them, after the first frame. Any count up to GL_MAX_SAMPLES is one the
    // driver must give a colour renderbuffer.
    GLint most = 0;
    glGetIntegerv(GL_MAX_SAMPLES, &most);
    s32 samples = std::max(wanted, 0);
    while (samples > most) samples /= 2;
    gl.samples = samples;
    drain_gl_errors();
    bind_draw_target();

    // Fill the new window with its background colour before the first frame,
    // unless the window system does (and a first frame may be on it already).
    if (window_paints_background(window)) return samples;
    f32 colour[3];
    window_background_colour(window, colour);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glClearColor(colour[0], colour[1], colour[2], 1);
    glClear(GL_COLOR_BUFFER_BIT);
    swap_window_buffers(window);
    bind_draw_target();
    return samples;
}

Render_Size render_size(Window *window) {
    Render_Size size;
    window_drawable_size(window, size.width, size.height);
    return size;
}

void set_render_window(Window *window) {
    gl.window = window;
    window_drawable_size(window, gl.width, gl.height);
    bind_draw_target();
}

void update_render_size(Window *window) {
    if (window != gl.window) return;  // one rendering context, one window
    window_drawable_size(window, gl.width, gl.height);
    drop_msaa_targets();  // made again at the new size when next needed
    bind_draw_target();
}

void clear_target(f32 r, f32 g, f32 b, f32 a) {
    Frame_Step step;
    step.clear = true;
    step.colour[0] = r, step.colour[1] = g, step.colour[2] = b, step.colour[3] = a;
    gl.frame.push_back(step);
}

void begin_multisampling() { gl.multisampling = true; }

void multisample_whole_frames(bool whole) { gl.multisample_everything = whole; }

// The recorded frame into the bound framebuffer, within the scissor box if one is set.
static void replay_frame(bool analytic) {
    glUniform1i(gl.analytic_location, analytic ? 1 : 0);
    for (const Frame_Step &step : gl.frame) {
        if (step.clear) {
            glClearColor(step.colour[0], step.colour[1], step.colour[2], step.colour[3]);
            glClear(GL_COLOR_BUFFER_BIT);
        } else {
            glBindTexture(GL_TEXTURE_2D, step.texture);
            glDrawArrays(GL_TRIANGLES, static_cast<GLint>(step.first), static_cast<GLsizei>(step.count));
        }
    }
}

// Where multisampling can change a pixel: a band STRIP pixels wide along every
// quad edge that does not lie on a pixel boundary, clipped to the window. False
// when there are too many to be worth it.
static bool edge_strips(std::vector<Pixel_Box> &strips) {
    const size_t MOST_STRIPS = 16;
    // Clamped while still floats: a zoomed picture's edges may lie far outside the window.
    auto pixel = [](f32 v, s32 limit) { return static_cast<s32>(std::clamp(v, 0.0f, static_cast<f32>(limit))); };
    auto add = [&](f32 x0, f32 y0, f32 x1, f32 y1) {
        Pixel_Box box = {pixel(std::floor(x0), gl.width), pixel(std::floor(y0), gl.height),
                         pixel(std::ceil(x1), gl.width), pixel(std::ceil(y1), gl.height)};
        if (box.x0 < box.x1 && box.y0 < box.y1) strips.push_back(box);
    };
    for (size_t v = 0; v + 5 < gl.frame_vertices.size(); v += 6) {
        const Vertex &q = gl.frame_vertices[v];  // every vertex of a quad carries its edges
        f32 left = q.x0, top = q.y0, right = q.x1, bottom = q.y1;
        if (!(right > left && bottom > top)) continue;
        if (left != std::floor(left)) add(std::floor(left) - 1, top - 1, std::floor(left) + 2, bottom + 1);
        if (right != std::floor(right)) add(std::floor(right) - 1, top - 1, std::floor(right) + 2, bottom + 1);
        if (top != std::floor(top)) add(left - 1, std::floor(top) - 1, right + 1, std::floor(top) + 2);
        if (bottom != std::floor(bottom)) add(left - 1, std::floor(bottom) - 1, right + 1, std::floor(bottom) + 2);
        if (strips.size() > MOST_STRIPS) return false;
    }
    return true;
}

// The recorded frame multisampled within `box` and resolved into the window;
// false when there is no memory for the target. The box is drawn at the
// target's corner: the viewport moves the window by whole pixels, which
// changes no sample's coverage and no interpolated value.
static bool multisample_box(const Pixel_Box &box) {
    s32 w = box.x1 - box.x0, h = box.y1 - box.y0;
    bool whole = w == gl.width && h == gl.height;
    Msaa_Target &target = whole ? gl.whole : w <= STRIP ? gl.tall : h <= STRIP ? gl.wide : gl.whole;
    s32 target_width = &target == &gl.tall ? STRIP : gl.width;
    s32 target_height = &target == &gl.wide ? STRIP : gl.height;
    if (!ensure_msaa_target(target, target_width, target_height)) return false;
    s32 x = box.x0, y = gl.height - box.y1;  // OpenGL counts rows from the bottom
    glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
    glViewport(-x, -y, gl.width, gl.height);
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, w, h);
    replay_frame(false);
    glDisable(GL_SCISSOR_TEST);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, target.framebuffer);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glBlitFramebuffer(0, 0, w, h, x, y, x + w, y + h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    return true;
}

void present_frame(Window *window) {
    if (!gl.frame_vertices.empty()) {
        glBindBuffer(GL_ARRAY_BUFFER, gl.vertex_buffer);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(gl.frame_vertices.size() * sizeof(Vertex)),
                     gl.frame_vertices.data(), GL_STREAM_DRAW);
    }
    glActiveTexture(GL_TEXTURE0);
    bind_draw_target();
    std::vector<Pixel_Box> strips;
    bool whole = multisampled_target() && (gl.multisample_everything || !edge_strips(strips));
    if (!whole) replay_frame(true);
    if (multisampled_target()) {
        if (whole) strips = {{0, 0, gl.width, gl.height}};
        for (const Pixel_Box &box : strips)
            if (!multisample_box(box)) break;
        bind_draw_target();
        // No memory for the window-sized target: the exact-coverage frame instead.
        if (whole && !multisampled_target()) replay_frame(true);
    }
    swap_window_buffers(window);
    ++gl.frames_presented;
    gl.frame.clear();
    gl.frame_vertices.clear();
    if (!gl.retired_textures.empty()) {
        glDeleteTextures(static_cast<GLsizei>(gl.retired_textures.size()), gl.retired_textures.data());
        gl.retired_textures.clear();
    }
}

u64 presented_frame_count() { return gl.frames_presented; }

// ---- Quads --------------------------------------------------------------------

void use_image_texture(const Texture &texture) {
    gl.bound_texture = texture.handle ? texture.handle : gl.transparent_texture;
}

void begin_quads() { gl.quads.clear(); }

static void add_textured_quad(f32 x0, f32 y0, f32 x1, f32 y1, f32 u0, f32 v0, f32 u1, f32 v1, Colour c) {
    f32 left = std::min(x0, x1), right = std::max(x0, x1), top = std::min(y0, y1), bottom = std::max(y0, y1);
    Vertex corners[4] = {
        {x0, y0, u0, v0, c.r, c.g, c.b, c.a, left, top, right, bottom},
        {x1, y0, u1, v0, c.r, c.g, c.b, c.a, left, top, right, bottom},
        {x1, y1, u1, v1, c.r, c.g, c.b, c.a, left, top, right, bottom},
        {x0, y1, u0, v1, c.r, c.g, c.b, c.a, left, top, right, bottom},
    };
    const int order[6] = {0, 1, 2, 0, 2, 3};
    for (int i : order) gl.quads.push_back(corners[i]);
}

void add_quad(f32 x0, f32 y0, f32 x1, f32 y1, Colour c) { add_textured_quad(x0, y0, x1, y1, 0, 0, 1, 1, c); }

void flush_quads() {
    if (gl.quads.empty()) return;
    Frame_Step step;
    step.texture = gl.bound_texture ? gl.bound_texture : gl.transparent_texture;
    step.first = gl.frame_vertices.size();
    step.count = gl.quads.size();
    gl.frame_vertices.insert(gl.frame_vertices.end(), gl.quads.begin(), gl.quads.end());
    gl.frame.push_back(step);
    gl.quads.clear();
}

// ---- Textures -----------------------------------------------------------------

s32 max_texture_size() { return gl.max_texture; }

// Averages factor x factor blocks so an oversized image still shows, smaller.
static std::vector<u8> box_downscale(const Bitmap &bitmap, int channels, s32 factor, s32 &out_width,
                                     s32 &out_height) {
    out_width = std::max<s32>(1, bitmap.width / factor);
    out_height = std::max<s32>(1, bitmap.height / factor);
    std::vector<u8> out(static_cast<size_t>(out_width) * out_height * channels);
    std::vector<u32> sums(static_cast<size_t>(out_width) * channels);
    for (s32 oy = 0; oy < out_height; ++oy) {
        std::fill(sums.begin(), sums.end(), 0);
        s32 y_end = std::min<s32>(bitmap.height, (oy + 1) * factor);
        s32 rows = y_end - oy * factor;
        for (s32 y = oy * factor; y < y_end; ++y) {
            const u8 *row = bitmap.data.get() + y * bitmap.stride;
            for (s32 ox = 0; ox < out_width; ++ox) {
                s32 x_end = std::min<s32>(bitmap.width, (ox + 1) * factor);
                for (s32 x = ox * factor; x < x_end; ++x)
                    for (int c = 0; c < channels; ++c) sums[ox * channels + c] += row[x * channels + c];
            }
        }
        u8 *out_row = out.data() + static_cast<size_t>(oy) * out_width * channels;
        for (s32 ox = 0; ox < out_width; ++ox) {
            s32 cols = std::min<s32>(bitmap.width, (ox + 1) * factor) - ox * factor;
            u32 count = static_cast<u32>(cols * rows);
            for (int c = 0; c < channels; ++c)
                out_row[ox * channels + c] = static_cast<u8>((sums[ox * channels + c] + count / 2) / count);
        }
    }
    return out;
}

static const GLenum LAYOUTS[4] = {GL_RED, GL_RG, GL_RGB, GL_RGBA};
static const GLint INTERNAL_FORMATS[4] = {GL_R8, GL_RG8, GL_RGB8, GL_RGBA8};

static void set_texture_swizzle(int channels) {
    // Grey stays grey and grey+alpha keeps its transparency, instead of showing red.
    if (channels == 1) {
        const GLint swizzle[4] = {GL_RED, GL_RED, GL_RED, GL_ONE};
        glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    } else if (channels == 2) {
        const GLint swizzle[4] = {GL_RED, GL_RED, GL_RED, GL_GREEN};
        glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    }
}

bool upload_texture(Texture &texture, const Bitmap &bitmap) {
    release_texture(texture);
    if (!bitmap.data || bitmap.width <= 0 || bitmap.height <= 0) return false;

    int channels = static_cast<int>(bitmap.format) + 1;
    if (channels < 1 || channels > 4 || bitmap.stride < static_cast<s64>(bitmap.width) * channels) return false;

    const u8 *pixels = bitmap.data.get();
    s32 width = bitmap.width, height = bitmap.height;
    std::vector<u8> smaller;
    s32 limit = std::max(gl.max_texture, 1);
    if (width > limit || height > limit) {
        s32 factor = (std::max(width, height) + limit - 1) / limit;
        smaller = box_downscale(bitmap, channels, factor, width, height);
        pixels = smaller.data();
    }

    glGenTextures(1, &texture.handle);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture.handle);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (smaller.empty() && bitmap.stride % channels == 0)
        glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(bitmap.stride / channels));
    std::vector<u8> packed;
    if (smaller.empty() && bitmap.stride % channels != 0) {
        // A stride that is no whole number of pixels: repack the rows.
        packed.resize(static_cast<size_t>(width) * height * channels);
        for (s32 y = 0; y < height; ++y)
            std::memcpy(packed.data() + static_cast<size_t>(y) * width * channels, pixels + y * bitmap.stride,
                        static_cast<size_t>(width) * channels);
        pixels = packed.data();
    }
    glTexImage2D(GL_TEXTURE_2D, 0, INTERNAL_FORMATS[channels - 1], width, height, 0, LAYOUTS[channels - 1],
                 GL_UNSIGNED_BYTE, pixels);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    set_texture_swizzle(channels);
    texture.width = bitmap.image_width > 0 ? bitmap.image_width : bitmap.width;
    texture.height = bitmap.image_height > 0 ? bitmap.image_height : bitmap.height;
    texture.pixel_width = width;
    texture.pixel_height = height;
    return true;
}

void ensure_texture_mipmaps(Texture &texture) {
    if (!texture.handle || texture.has_mipmaps) return;
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture.handle);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 1000);
    glGenerateMipmap(GL_TEXTURE_2D);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    texture.has_mipmaps = true;
}

bool begin_chain_upload(Texture &texture, const std::vector<Bitmap> &levels, Texture_Upload &progress) {
    release_texture(texture);
    progress = Texture_Upload{};
    if (levels.empty() || !levels[0].data) return false;
    s32 limit = std::max(gl.max_texture, 1);
    if (levels[0].width > limit || levels[0].height > limit) return false;
    int channels = channel_count(levels[0].format);
    glGenTextures(1, &texture.handle);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture.handle);
    for (size_t level = 0; level < levels.size(); ++level)
        glTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(level), INTERNAL_FORMATS[channels - 1], levels[level].width,
                     levels[level].height, 0, LAYOUTS[channels - 1], GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, static_cast<GLint>(levels.size() - 1));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, levels.size() > 1 ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    set_texture_swizzle(channels);
    texture.width = levels[0].image_width > 0 ? levels[0].image_width : levels[0].width;
    texture.height = levels[0].image_height > 0 ? levels[0].image_height : levels[0].height;
    texture.pixel_width = levels[0].width;
    texture.pixel_height = levels[0].height;
    texture.has_mipmaps = levels.size() > 1;
    return true;
}

bool continue_chain_upload(Texture &texture, const std::vector<Bitmap> &levels, Texture_Upload &progress,
                           s64 pixel_budget) {
    if (progress.done) return true;
    if (!texture.handle) return false;
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture.handle);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    while (progress.level < levels.size() && pixel_budget > 0) {
        const Bitmap &level = levels[progress.level];
        int channels = channel_count(level.format);
        s32 rows = static_cast<s32>(std::clamp<s64>(pixel_budget / std::max(level.width, 1), 1, level.height - progress.row));
        glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(level.stride / channels));
        glTexSubImage2D(GL_TEXTURE_2D, static_cast<GLint>(progress.level), 0, progress.row, level.width, rows,
                        LAYOUTS[channels - 1], GL_UNSIGNED_BYTE, level.data.get() + progress.row * level.stride);
        pixel_budget -= static_cast<s64>(rows) * level.width;
        progress.row += rows;
        if (progress.row >= level.height) {
            ++progress.level;
            progress.row = 0;
        }
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    progress.done = progress.level >= levels.size();
    return progress.done;
}

// A texture the recorded frame may still draw goes when the frame has been presented.
static void delete_texture(GLuint handle) {
    if (!handle) return;
    if (gl.frame.empty()) glDeleteTextures(1, &handle);
    else gl.retired_textures.push_back(handle);
}

void release_texture(Texture &texture) {
    delete_texture(texture.handle);
    texture = Texture{};
}

// ---- Text ---------------------------------------------------------------------

Font *font_at_pixel_size(const u8 *ttf_bytes, size_t ttf_size, s64 pixel_size) {
    if (!gl.freetype && FT_Init_FreeType(&gl.freetype) != 0) return nullptr;
    Font_Backend *backend = new Font_Backend{};
    if (FT_New_Memory_Face(gl.freetype, ttf_bytes, static_cast<FT_Long>(ttf_size), 0, &backend->face) != 0) {
        delete backend;
        return nullptr;
    }
    // FreeType would quietly make size 0 into 1; such a font stays empty instead.
    if (pixel_size > 0 && FT_Set_Pixel_Sizes(backend->face, 0, static_cast<FT_UInt>(pixel_size)) != 0) {
        FT_Done_Face(backend->face);
        delete backend;
        return nullptr;
    }
    return new Font{std::max<s64>(pixel_size, 0), backend};
}

void release_font(Font *font) {
    if (!font) return;
    if (font->backend) {
        delete_texture(font->backend->atlas_texture);
        FT_Done_Face(font->backend->face);
        delete font->backend;
    }
    delete font;
}

// Shelf packing; the atlas grows downward by doubling when a shelf runs out.
static bool place_in_atlas(Font_Backend &f, s32 width, s32 height, s32 &x, s32 &y) {
    if (width + 2 > f.atlas_width) return false;
    if (f.shelf_x + width + 1 > f.atlas_width) {
        f.shelf_x = 1;
        f.shelf_y += f.shelf_height + 1;
        f.shelf_height = 0;
    }
    s32 needed = f.shelf_y + height + 1;
    if (needed > f.atlas_height) {
        s32 grown = std::max(f.atlas_height, 64);
        while (grown < needed) grown *= 2;
        // Before the context exists, OpenGL 3.3's smallest allowed limit.
        if (grown > (gl.max_texture > 0 ? gl.max_texture : 1024)) return false;
        f.atlas.resize(static_cast<size_t>(f.atlas_width) * grown, 0);
        f.atlas_height = grown;
    }
    x = f.shelf_x;
    y = f.shelf_y;
    f.shelf_x += width + 1;
    f.shelf_height = std::max(f.shelf_height, height);
    return true;
}

static const Glyph *glyph_for(Font_Backend &f, u32 code_point) {
    auto found = f.glyphs.find(code_point);
    if (found != f.glyphs.end()) return &found->second;

    FT_UInt index = FT_Get_Char_Index(f.face, code_point);
    for (u32 fallback : {0xFFFDu, 0x2022u, static_cast<u32>('?')}) {
        if (index) break;
        index = FT_Get_Char_Index(f.face, fallback);
    }
    Glyph glyph;
    if (FT_Load_Glyph(f.face, index, FT_LOAD_RENDER) == 0) {
        FT_GlyphSlot slot = f.face->glyph;
        const FT_Bitmap &bits = slot->bitmap;
        glyph.advance = (slot->advance.x + 32) >> 6;
        glyph.left = slot->bitmap_left;
        glyph.top = slot->bitmap_top;
        glyph.width = static_cast<s32>(bits.width);
        glyph.height = static_cast<s32>(bits.rows);
        if (glyph.width > 0 && glyph.height > 0 && bits.pixel_mode == FT_PIXEL_MODE_GRAY &&
            place_in_atlas(f, glyph.width, glyph.height, glyph.atlas_x, glyph.atlas_y)) {
            for (s32 row = 0; row < glyph.height; ++row)
                std::memcpy(&f.atlas[static_cast<size_t>(glyph.atlas_y + row) * f.atlas_width + glyph.atlas_x],
                            bits.buffer + row * bits.pitch, static_cast<size_t>(glyph.width));
            f.atlas_dirty = true;
        } else {
            glyph.width = glyph.height = 0;  // nothing to draw (a space, or no room left)
        }
    }
    return &f.glyphs.emplace(code_point, glyph).first->second;
}

s64 measure_text(Font *font, std::string_view text) {
    if (!font || !font->backend) return 0;
    Font_Backend &f = *font->backend;
    f.layout.clear();
    if (font->pixel_height <= 0) return 0;
    s64 pen = 0;
    for (size_t at = 0; at < text.size();) {
        const Glyph *glyph = glyph_for(f, next_code_point(text, at));
        f.layout.push_back({glyph, pen});
        pen += glyph->advance;
    }
    return pen;
}

static void upload_atlas(Font_Backend &f) {
    // A new texture each time: glyphs recorded earlier in this frame keep the
    // atlas (and the height) their coordinates were made for.
    delete_texture(f.atlas_texture);
    f.atlas_texture = 0;
    {
        glGenTextures(1, &f.atlas_texture);
        glBindTexture(GL_TEXTURE_2D, f.atlas_texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // Coverage becomes alpha on white, so the quad colour tints the text.
        const GLint swizzle[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
        glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    }
    glBindTexture(GL_TEXTURE_2D, f.atlas_texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, f.atlas_width, f.atlas_height, 0, GL_RED, GL_UNSIGNED_BYTE, f.atlas.data());
    f.atlas_texture_height = f.atlas_height;
    f.atlas_dirty = false;
}

void draw_measured_text(Font *font, s64 x, s64 y, Colour colour) {
    if (!font || !font->backend || font->pixel_height <= 0) return;
    Font_Backend &f = *font->backend;
    if (f.atlas_height == 0) return;
    glActiveTexture(GL_TEXTURE0);
    if (f.atlas_dirty || !f.atlas_texture) upload_atlas(f);
    gl.bound_texture = f.atlas_texture;
    f32 inv_w = 1.0f / static_cast<f32>(f.atlas_width), inv_h = 1.0f / static_cast<f32>(f.atlas_height);
    begin_quads();
    for (const Placed_Glyph &placed : f.layout) {
        const Glyph &g = *placed.glyph;
        if (g.width == 0) continue;
        f32 x0 = static_cast<f32>(x + placed.pen_x + g.left);
        f32 y0 = static_cast<f32>(y - g.top);
        add_textured_quad(x0, y0, x0 + static_cast<f32>(g.width), y0 + static_cast<f32>(g.height),
                          static_cast<f32>(g.atlas_x) * inv_w, static_cast<f32>(g.atlas_y) * inv_h,
                          static_cast<f32>(g.atlas_x + g.width) * inv_w,
                          static_cast<f32>(g.atlas_y + g.height) * inv_h, colour);
    }
    flush_quads();
}

// ---- A frame without OpenGL ---------------------------------------------------------

namespace {
// Source-over blending in 8-bit sRGB values, as the blend state does it; below
// the shader's alpha cut nothing is drawn.
inline void blend_pixel(u8 *to, u32 r, u32 g, u32 b, u32 a) {
    if (a < 26) return;  // alpha < 0.1
    u32 keep = 255 - a;
    to[0] = static_cast<u8>((r * a + to[0] * keep + 127) / 255);
    to[1] = static_cast<u8>((g * a + to[1] * keep + 127) / 255);
    to[2] = static_cast<u8>((b * a + to[2] * keep + 127) / 255);
}
}  // namespace

bool present_software_frame(Window *window, const f32 background[3], const Bitmap &picture, s32 x, s32 y,
                            Font *font, s64 text_x, s64 text_y, Colour text_colour) {
    s32 width = 0, height = 0;
    window_drawable_size(window, width, height);
    int channels = static_cast<int>(picture.format) + 1;
    if (width <= 0 || height <= 0 || !picture.data || channels < 1 || channels > 4) return false;
    static const std::vector<Placed_Glyph> NO_TEXT;
    const Font_Backend *f = font && font->backend && font->pixel_height > 0 ? font->backend : nullptr;
    const std::vector<Placed_Glyph> &text = f ? f->layout : NO_TEXT;

    // The part of the window to compose: all of it, or, where the window system
    // paints the background itself, only what covers the picture and the caption.
    s64 left = 0, top = 0, right = width, bottom = height;
    if (window_paints_background(window)) {
        left = x, top = y, right = static_cast<s64>(x) + picture.width, bottom = static_cast<s64>(y) + picture.height;
        for (const Placed_Glyph &placed : text) {
            const Glyph &glyph = *placed.glyph;
            if (glyph.width == 0) continue;
            s64 x0 = text_x + placed.pen_x + glyph.left, y0 = text_y - glyph.top;
            left = std::min(left, x0), top = std::min(top, y0);
            right = std::max<s64>(right, x0 + glyph.width), bottom = std::max<s64>(bottom, y0 + glyph.height);
        }
        left = std::max<s64>(left, 0), top = std::max<s64>(top, 0);
        right = std::min<s64>(right, width), bottom = std::min<s64>(bottom, height);
        if (right <= left || bottom <= top) return true;  // all of it background, painted already
    }
    s32 area_width = static_cast<s32>(right - left), area_height = static_cast<s32>(bottom - top);
    size_t frame_size = static_cast<size_t>(area_width) * area_height * 4;
    // Every byte is written below: no zeroing first.
    std::unique_ptr<u8[]> frame(new (std::nothrow) u8[frame_size]);
    if (!frame) return false;
    populate_pages(frame.get(), frame_size);
    auto at = [&](s64 column, s64 row) {
        return &frame[(static_cast<size_t>(row - top) * area_width + static_cast<size_t>(column - left)) * 4];
    };
    u8 fill[4];
    for (int i = 0; i < 3; ++i) fill[i] = static_cast<u8>(std::clamp(background[i], 0.0f, 1.0f) * 255.0f + 0.5f);
    fill[3] = 255;
    for (size_t i = 0; i < frame_size; i += 4) std::memcpy(&frame[i], fill, 4);

    s64 picture_top = std::max<s64>(y, top), picture_bottom = std::min<s64>(static_cast<s64>(y) + picture.height, bottom);
    s64 picture_left = std::max<s64>(x, left), picture_right = std::min<s64>(static_cast<s64>(x) + picture.width, right);
    for (s64 row = picture_top; row < picture_bottom; ++row) {
        const u8 *from = picture.data.get() + (row - y) * picture.stride;
        u8 *to = at(picture_left, row);
        const u8 *p = from + (picture_left - x) * channels;
        // Opaque pixels replace what is under them: copied, as blending gives them.
        if (channels == 3) {
            for (s64 column = picture_left; column < picture_right; ++column, to += 4, p += 3)
                to[0] = p[0], to[1] = p[1], to[2] = p[2];
            continue;
        }
        if (channels == 1) {
            for (s64 column = picture_left; column < picture_right; ++column, to += 4, ++p)
                to[0] = to[1] = to[2] = p[0];
            continue;
        }
        for (s64 column = picture_left; column < picture_right; ++column, to += 4, p += channels) {
            if (channels == 2) blend_pixel(to, p[0], p[0], p[0], p[1]);
            else blend_pixel(to, p[0], p[1], p[2], p[3]);
        }
    }

    u32 r = static_cast<u32>(std::clamp(text_colour.r, 0.0f, 1.0f) * 255.0f + 0.5f);
    u32 g = static_cast<u32>(std::clamp(text_colour.g, 0.0f, 1.0f) * 255.0f + 0.5f);
    u32 b = static_cast<u32>(std::clamp(text_colour.b, 0.0f, 1.0f) * 255.0f + 0.5f);
    f32 alpha = std::clamp(text_colour.a, 0.0f, 1.0f);
    for (const Placed_Glyph &placed : text) {
        const Glyph &glyph = *placed.glyph;
        s64 x0 = text_x + placed.pen_x + glyph.left, y0 = text_y - glyph.top;
        for (s32 gy = 0; gy < glyph.height; ++gy) {
            s64 row = y0 + gy;
            if (row < top || row >= bottom) continue;
            const u8 *coverage = &f->atlas[static_cast<size_t>(glyph.atlas_y + gy) * f->atlas_width + glyph.atlas_x];
            for (s32 gx = 0; gx < glyph.width; ++gx) {
                s64 column = x0 + gx;
                if (column < left || column >= right) continue;
                u32 a = static_cast<u32>(static_cast<f32>(coverage[gx]) * alpha + 0.5f);
                blend_pixel(at(column, row), r, g, b, a);
            }
        }
    }
    return show_window_pixels(window, frame.get(), static_cast<s32>(left), static_cast<s32>(top), area_width,
                              area_height);
}
