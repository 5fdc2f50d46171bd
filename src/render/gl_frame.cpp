// Rendering set-up and frames over OpenGL 3.3 core (libepoxy). Main thread only.
// Multisampling goes through an off-screen framebuffer resolved at present time,
// because on X11 a window's own sample count is fixed when the window is made.
// A frame is recorded and drawn when it is presented: single-sampled, with
// exact coverage, and again multisampled only in the strips around edges that
// fall inside pixels. Everywhere else every sample of a pixel would have the
// same value, so the result is the same as multisampling the whole window, at
// a fraction of the software renderer's cost, and with targets only a strip
// wide or high instead of one the size of the window.
#include "render/gl_state.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

Gl_State gl;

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

void add_quad_with_corners(f32 x0, f32 y0, f32 x1, f32 y1, const f32 u[4], const f32 v[4], Colour c) {
    f32 left = std::min(x0, x1), right = std::max(x0, x1), top = std::min(y0, y1), bottom = std::max(y0, y1);
    Vertex corners[4] = {
        {x0, y0, u[0], v[0], c.r, c.g, c.b, c.a, left, top, right, bottom},
        {x1, y0, u[1], v[1], c.r, c.g, c.b, c.a, left, top, right, bottom},
        {x1, y1, u[2], v[2], c.r, c.g, c.b, c.a, left, top, right, bottom},
        {x0, y1, u[3], v[3], c.r, c.g, c.b, c.a, left, top, right, bottom},
    };
    const int order[6] = {0, 1, 2, 0, 2, 3};
    for (int i : order) gl.quads.push_back(corners[i]);
}

void add_textured_quad(f32 x0, f32 y0, f32 x1, f32 y1, f32 u0, f32 v0, f32 u1, f32 v1, Colour c) {
    const f32 u[4] = {u0, u1, u1, u0}, v[4] = {v0, v0, v1, v1};
    add_quad_with_corners(x0, y0, x1, y1, u, v, c);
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
