// The Wayland window backend over wayland-client, xdg-shell, xkbcommon and EGL
// (libepoxy), on one connection: it makes the toplevel (app id "orvane"),
// shows a first frame from shared memory before the GL driver loads, reads
// keys (with the compositor's repeat) and the pointer, does fullscreen through
// the compositor, serves the clipboard, and makes the GL context. Sizes the
// viewer sees are device pixels: a surface on an output of scale 2 draws a
// buffer twice its size, so that one image pixel is one pixel of the screen.
// Decorations come from the compositor where it offers them (xdg-decoration);
// where it does not (GNOME, weston), libdecor draws them, and the toplevel is
// libdecor's.
// Main thread only, but wake_main_thread.
//
// A keymap can change at any time (each virtual keyboard brings its own): a
// new one is built whole before the old one goes, and keys are read against
// whichever is current.
#include <epoxy/egl.h>

#include <libdecor.h>
#include <wayland-client.h>
#include <wayland-cursor.h>
#include <wayland-egl.h>
#include <xkbcommon/xkbcommon.h>

#include "fractional-scale-v1-client-protocol.h"
#include "viewporter-client-protocol.h"
#include "xdg-decoration-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

#include "window/window_backends.h"

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern const Window_Backend WAYLAND_BACKEND;  // below; handed out by orvane_window_backend

namespace {

struct Output {
    wl_output *output = nullptr;
    u32 name = 0;  // the registry's
    s32 scale = 1;
    s32 width = 0, height = 0;  // the current mode, in pixels
};

struct Wayland_Window {
    wl_surface *surface = nullptr;
    xdg_surface *shell_surface = nullptr;
    xdg_toplevel *toplevel = nullptr;
    zxdg_toplevel_decoration_v1 *decoration = nullptr;
    libdecor_frame *frame = nullptr;  // instead of shell_surface and toplevel, where libdecor decorates
    wp_viewport *viewport = nullptr;
    wp_fractional_scale_v1 *fractional = nullptr;
    wl_egl_window *egl_window = nullptr;
    EGLSurface egl_surface = EGL_NO_SURFACE;
    EGLContext egl_context = EGL_NO_CONTEXT;
    // The size in surface coordinates, as configured (or asked for), and the
    // scale: 120ths with the fractional protocol, else the outputs' whole one.
    s32 width = 0, height = 0;
    s32 pending_width = 0, pending_height = 0;
    bool pending_filled = false;        // fullscreen or maximised: the compositor's size
    bool leaving_fullscreen = false;    // asked to leave it: the windowed size comes back
    s32 windowed_width = 0, windowed_height = 0;  // the size to come back to
    bool configured = false;
    u32 scale_120 = 120;
    std::vector<wl_output *> on_outputs;  // those the surface has entered
    // The first frame's buffer, from shared memory, until GL draws.
    wl_buffer *shm_buffer = nullptr;
    u8 *shm_pixels = nullptr;
    size_t shm_size = 0;
    s32 shm_width = 0, shm_height = 0;
};

struct Keyboard_State {
    xkb_context *context = nullptr;
    xkb_keymap *keymap = nullptr;
    xkb_state *state = nullptr;
    s32 repeat_rate = 25, repeat_delay_ms = 600;  // until the compositor says
    u32 repeating_key = 0;  // evdev code + 8; 0: none
    int repeat_timer = -1;
    std::vector<bool> down;  // by key code: releases only for keys seen down
};

struct Connection {
    wl_display *display = nullptr;
    wl_registry *registry = nullptr;
    wl_compositor *compositor = nullptr;
    wl_shm *shm = nullptr;
    xdg_wm_base *wm_base = nullptr;
    wl_seat *seat = nullptr;
    wl_keyboard *keyboard = nullptr;
    wl_pointer *pointer = nullptr;
    zxdg_decoration_manager_v1 *decorations = nullptr;
    libdecor *decor = nullptr;
    wp_viewporter *viewporter = nullptr;
    wp_fractional_scale_manager_v1 *fractional_scales = nullptr;
    wl_data_device_manager *data_devices = nullptr;
    wl_data_device *data_device = nullptr;
    std::vector<Output> outputs;
    EGLDisplay egl_display = EGL_NO_DISPLAY;
    Window *window = nullptr;
    Keyboard_State keys;
    // The pointer, in surface coordinates, and the wheel gathered over one frame of pointer events.
    f64 pointer_x = 0, pointer_y = 0;
    bool pointer_inside = false, pointer_seen = false, left_button_down = false;
    s32 wheel_notches = 0;
    f64 wheel_distance = 0;
    wl_cursor_theme *cursor_theme = nullptr;
    wl_surface *cursor_surface = nullptr;
    s32 cursor_scale = 0;
    u32 last_serial = 0;  // of the latest input, for requests that need one
    bool failed = false;  // the connection broke: the window is closed
    // The clipboard while we hold it: what it offers, the PNG once made, the
    // requests waiting for it, and the answers going out a piece at a time.
    wl_data_source *source = nullptr;
    Clipboard_Offer offer;
    std::string png_made;
    bool png_started = false, png_done = false;
    std::vector<int> waiting_for_png;
    struct Transfer {
        int fd = -1;
        std::string bytes;
        size_t sent = 0;
    };
    std::vector<Transfer> transfers;
};
Connection w;

Wayland_Window &native(Window *window) { return *static_cast<Wayland_Window *>(window->native); }

// Events dispatched outside the pump (while the window opens) wait for it:
// the pump starts a frame's events afresh.
bool in_pump = false;
std::vector<Input_Event> held_events;

void push(const Input_Event &event) { (in_pump ? frame_events : held_events).push_back(event); }

// ---- Scale ------------------------------------------------------------------------

// The whole scale of the outputs the surface is on (the largest), or before it
// is on one, of the outputs there are.
s32 outputs_scale(const Wayland_Window *ww) {
    s32 scale = 1;
    for (const Output &o : w.outputs) {
        bool counted = !ww || ww->on_outputs.empty() ||
                       std::find(ww->on_outputs.begin(), ww->on_outputs.end(), o.output) != ww->on_outputs.end();
        if (counted) scale = std::max(scale, o.scale);
    }
    return scale;
}

s32 device_pixels(s32 surface_units, u32 scale_120) {
    return static_cast<s32>((static_cast<s64>(surface_units) * scale_120 + 60) / 120);
}

void drawable_size(const Wayland_Window &ww, s32 &width, s32 &height) {
    width = device_pixels(ww.width, ww.scale_120);
    height = device_pixels(ww.height, ww.scale_120);
}

// Tells the compositor how the buffer maps onto the surface: a whole buffer
// scale, or a viewport from the buffer's size to the surface's.
void apply_scale(Wayland_Window &ww) {
    if (ww.viewport) {
        wl_surface_set_buffer_scale(ww.surface, 1);
        wp_viewport_set_destination(ww.viewport, ww.width, ww.height);
    } else {
        wl_surface_set_buffer_scale(ww.surface, static_cast<s32>(ww.scale_120 / 120));
    }
}

// The size or the scale changed: the GL buffer follows, and the viewer hears of it.
void size_changed(Window *window) {
    Wayland_Window &ww = native(window);
    s32 width = 0, height = 0;
    drawable_size(ww, width, height);
    apply_scale(ww);
    if (ww.egl_window) wl_egl_window_resize(ww.egl_window, width, height, 0, 0);
    note_window_resize(window, width, height);
    // The compositor keeps the last buffer meanwhile; the viewer draws anew.
    Input_Event event;
    event.kind = WINDOW_EXPOSED;
    push(event);
}

void rescale(Window *window, u32 scale_120) {
    Wayland_Window &ww = native(window);
    if (scale_120 == 0 || scale_120 == ww.scale_120) return;
    ww.scale_120 = scale_120;
    size_changed(window);
}

void surface_scale_from_outputs(Window *window) {
    Wayland_Window &ww = native(window);
    if (ww.fractional) return;  // the compositor tells the scale itself
    rescale(window, static_cast<u32>(outputs_scale(&ww)) * 120);
}

// ---- Outputs ---------------------------------------------------------------------

Output *output_of(wl_output *output) {
    for (Output &o : w.outputs)
        if (o.output == output) return &o;
    return nullptr;
}

// Each listener finds its record through the object: the vector may move them.
void output_geometry(void *, wl_output *, s32, s32, s32, s32, s32, const char *, const char *, s32) {}
void output_mode(void *, wl_output *output, u32 flags, s32 width, s32 height, s32) {
    Output *o = output_of(output);
    if (o && (flags & WL_OUTPUT_MODE_CURRENT)) o->width = width, o->height = height;
}
void output_done(void *, wl_output *) {
    if (w.window) surface_scale_from_outputs(w.window);
}
void output_scale(void *, wl_output *output, s32 factor) {
    if (Output *o = output_of(output)) o->scale = std::clamp(factor, 1, 8);
}
void output_text(void *, wl_output *, const char *) {}
const wl_output_listener OUTPUT_LISTENER = {output_geometry, output_mode, output_done, output_scale, output_text,
                                            output_text};

// ---- The surface and the toplevel -------------------------------------------------

void surface_enter(void *data, wl_surface *, wl_output *output) {
    Window *window = static_cast<Window *>(data);
    native(window).on_outputs.push_back(output);
    surface_scale_from_outputs(window);
}
void surface_leave(void *data, wl_surface *, wl_output *output) {
    Window *window = static_cast<Window *>(data);
    auto &on = native(window).on_outputs;
    on.erase(std::remove(on.begin(), on.end(), output), on.end());
    surface_scale_from_outputs(window);
}
const wl_surface_listener SURFACE_LISTENER = {surface_enter, surface_leave};

void preferred_scale(void *data, wp_fractional_scale_v1 *, u32 scale_120) {
    rescale(static_cast<Window *>(data), std::clamp<u32>(scale_120, 120, 960));
}
const wp_fractional_scale_v1_listener FRACTIONAL_LISTENER = {preferred_scale};

// The size a configuration settles on, from what the compositor suggested
// (pending_*). Zero: the size is ours to choose: the one we have, or, back
// from fullscreen, the one we had before (a fast toggle may not say it).
// Leaving fullscreen we asked for, the size from before it, whatever the
// compositor suggests (sway, toggled fast, suggests the fullscreen size).
void settle_size(Wayland_Window &ww, s32 &width, s32 &height) {
    bool back = !ww.pending_filled && ww.windowed_width > 0;
    width = ww.pending_width > 0 ? ww.pending_width : back ? ww.windowed_width : ww.width;
    height = ww.pending_height > 0 ? ww.pending_height : back ? ww.windowed_height : ww.height;
    if (back && ww.leaving_fullscreen) {
        width = ww.windowed_width;
        height = ww.windowed_height;
        ww.leaving_fullscreen = false;
    }
    if (!ww.pending_filled) ww.windowed_width = width, ww.windowed_height = height;
}

// The settled size takes effect.
void configured(Window *window, s32 width, s32 height) {
    Wayland_Window &ww = native(window);
    bool first = !ww.configured;
    ww.configured = true;
    if (width == ww.width && height == ww.height && !first) return;
    ww.width = width;
    ww.height = height;
    size_changed(window);
}

void shell_surface_configure(void *data, xdg_surface *shell_surface, u32 serial) {
    Window *window = static_cast<Window *>(data);
    xdg_surface_ack_configure(shell_surface, serial);
    s32 width = 0, height = 0;
    settle_size(native(window), width, height);
    configured(window, width, height);
}
const xdg_surface_listener SHELL_SURFACE_LISTENER = {shell_surface_configure};

void toplevel_configure(void *data, xdg_toplevel *, s32 width, s32 height, wl_array *states) {
    Wayland_Window &ww = native(static_cast<Window *>(data));
    ww.pending_width = width;
    ww.pending_height = height;
    ww.pending_filled = false;
    const u32 *state = static_cast<const u32 *>(states->data);
    for (size_t i = 0; i < states->size / sizeof(u32); ++i)
        if (state[i] == XDG_TOPLEVEL_STATE_FULLSCREEN || state[i] == XDG_TOPLEVEL_STATE_MAXIMIZED)
            ww.pending_filled = true;
}
void toplevel_close(void *) {
    Input_Event event;
    event.kind = CLOSE_REQUEST;
    push(event);
}
void toplevel_close_with(void *data, xdg_toplevel *) { toplevel_close(data); }
void toplevel_bounds(void *, xdg_toplevel *, s32, s32) {}
void toplevel_capabilities(void *, xdg_toplevel *, wl_array *) {}
const xdg_toplevel_listener TOPLEVEL_LISTENER = {toplevel_configure, toplevel_close_with, toplevel_bounds,
                                                 toplevel_capabilities};

// The same through libdecor: the size suggested is the content's, without its frame.
void frame_configure(libdecor_frame *frame, libdecor_configuration *configuration, void *data) {
    Window *window = static_cast<Window *>(data);
    Wayland_Window &ww = native(window);
    int width = 0, height = 0;
    if (!libdecor_configuration_get_content_size(configuration, frame, &width, &height)) width = height = 0;
    libdecor_window_state state = LIBDECOR_WINDOW_STATE_NONE;
    if (!libdecor_configuration_get_window_state(configuration, &state)) state = LIBDECOR_WINDOW_STATE_NONE;
    ww.pending_width = width;
    ww.pending_height = height;
    ww.pending_filled = state & (LIBDECOR_WINDOW_STATE_FULLSCREEN | LIBDECOR_WINDOW_STATE_MAXIMIZED);
    s32 settled_width = 0, settled_height = 0;
    settle_size(ww, settled_width, settled_height);
    libdecor_state *settled = libdecor_state_new(settled_width, settled_height);
    libdecor_frame_commit(frame, settled, configuration);
    libdecor_state_free(settled);
    configured(window, settled_width, settled_height);
}
void frame_close(libdecor_frame *, void *data) { toplevel_close(data); }
// The frame changed (hovered, redrawn): its subsurfaces show with our surface's next commit.
void frame_commit(libdecor_frame *, void *data) { wl_surface_commit(native(static_cast<Window *>(data)).surface); }
void frame_dismiss_popup(libdecor_frame *, const char *, void *) {}
libdecor_frame_interface frame_interface() {
    libdecor_frame_interface calls{};
    calls.configure = frame_configure;
    calls.close = frame_close;
    calls.commit = frame_commit;
    calls.dismiss_popup = frame_dismiss_popup;
    return calls;
}
libdecor_frame_interface FRAME_INTERFACE = frame_interface();

void decor_error(libdecor *, libdecor_error, const char *message) {
    log_error("The window's decorations failed: %", message);
}
libdecor_interface decor_interface() {
    libdecor_interface calls{};
    calls.error = decor_error;
    return calls;
}
libdecor_interface DECOR_INTERFACE = decor_interface();

void wm_base_ping(void *, xdg_wm_base *base, u32 serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener WM_BASE_LISTENER = {wm_base_ping};

// ---- The keyboard ----------------------------------------------------------------

void stop_repeat() {
    w.keys.repeating_key = 0;
    itimerspec off = {};
    if (w.keys.repeat_timer >= 0) timerfd_settime(w.keys.repeat_timer, 0, &off, nullptr);
}

void keyboard_keymap(void *, wl_keyboard *, u32 format, s32 fd, u32 size) {
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0 || size > 16u * 1024 * 1024) {
        close(fd);
        return;
    }
    void *text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (text == MAP_FAILED) return;
    // The map is text ending in a zero byte; one without it is refused.
    xkb_keymap *keymap = nullptr;
    if (static_cast<const char *>(text)[size - 1] == 0)
        keymap = xkb_keymap_new_from_string(w.keys.context, static_cast<const char *>(text), XKB_KEYMAP_FORMAT_TEXT_V1,
                                            XKB_KEYMAP_COMPILE_NO_FLAGS);
    munmap(text, size);
    xkb_state *state = keymap ? xkb_state_new(keymap) : nullptr;
    if (!state) {
        if (keymap) xkb_keymap_unref(keymap);
        return;  // the old map stays
    }
    stop_repeat();
    if (w.keys.state) xkb_state_unref(w.keys.state);
    if (w.keys.keymap) xkb_keymap_unref(w.keys.keymap);
    w.keys.keymap = keymap;
    w.keys.state = state;
}

void keyboard_enter(void *, wl_keyboard *, u32 serial, wl_surface *, wl_array *) { w.last_serial = serial; }

void keyboard_leave(void *, wl_keyboard *, u32, wl_surface *) {
    // Keys held while the focus goes are not seen released: forget them.
    stop_repeat();
    std::fill(w.keys.down.begin(), w.keys.down.end(), false);
}

u32 held_modifiers() {
    if (!w.keys.state) return 0;
    u32 held = 0;
    if (xkb_state_mod_name_is_active(w.keys.state, XKB_MOD_NAME_SHIFT, XKB_STATE_MODS_EFFECTIVE) > 0)
        held |= SHIFT_HELD;
    if (xkb_state_mod_name_is_active(w.keys.state, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) > 0)
        held |= CONTROL_HELD;
    return held;
}

// The key's symbol without modifiers: its first level in the current layout.
u32 plain_keysym(xkb_keycode_t code) {
    if (!w.keys.keymap || !w.keys.state) return 0;
    const xkb_keysym_t *syms = nullptr;
    xkb_layout_index_t layout = xkb_state_key_get_layout(w.keys.state, code);
    if (layout == XKB_LAYOUT_INVALID) layout = 0;
    int count = xkb_keymap_key_get_syms_by_level(w.keys.keymap, code, layout, 0, &syms);
    return count == 1 ? syms[0] : 0;
}

void key_pressed(xkb_keycode_t code, bool repeat) {
    Input_Event event;
    event.kind = KEY_INPUT;
    event.is_down = 1;
    event.key = key_code_from_x11_keysym(plain_keysym(code));  // X11's keysyms are xkb's
    event.auto_repeat = repeat;
    event.modifiers = held_modifiers();
    push(event);
    u32 character = w.keys.state ? xkb_state_key_get_utf32(w.keys.state, code) : 0;
    if (character > 31 && character != 127) {
        Input_Event typed;
        typed.kind = CHARACTER_INPUT;
        typed.character = character;
        push(typed);
    }
}

void keyboard_key(void *, wl_keyboard *, u32 serial, u32, u32 key, u32 key_state) {
    w.last_serial = serial;
    if (key > 0xFFFF) return;
    xkb_keycode_t code = key + 8;  // evdev codes to xkb's
    if (w.keys.down.size() <= code) w.keys.down.resize(code + 1, false);
    bool down = key_state == WL_KEYBOARD_KEY_STATE_PRESSED;
    bool was_down = w.keys.down[code];
    if (!down && !was_down) return;
    w.keys.down[code] = down;
    if (down) {
        key_pressed(code, was_down);
        if (w.keys.keymap && xkb_keymap_key_repeats(w.keys.keymap, code) && w.keys.repeat_rate > 0 &&
            w.keys.repeat_timer >= 0) {
            w.keys.repeating_key = code;
            itimerspec when = {};
            s64 delay_ns = static_cast<s64>(std::max(w.keys.repeat_delay_ms, 1)) * 1000000;
            s64 every_ns = 1000000000LL / w.keys.repeat_rate;
            when.it_value = {static_cast<time_t>(delay_ns / 1000000000), static_cast<long>(delay_ns % 1000000000)};
            when.it_interval = {static_cast<time_t>(every_ns / 1000000000), static_cast<long>(every_ns % 1000000000)};
            timerfd_settime(w.keys.repeat_timer, 0, &when, nullptr);
        }
        return;
    }
    if (w.keys.repeating_key == code) stop_repeat();
    Input_Event event;
    event.kind = KEY_INPUT;
    event.is_down = 0;
    event.key = key_code_from_x11_keysym(plain_keysym(code));
    event.modifiers = held_modifiers();
    push(event);
}

void keyboard_modifiers(void *, wl_keyboard *, u32, u32 depressed, u32 latched, u32 locked, u32 group) {
    if (w.keys.state) xkb_state_update_mask(w.keys.state, depressed, latched, locked, 0, 0, group);
}

void keyboard_repeat_info(void *, wl_keyboard *, s32 rate, s32 delay) {
    w.keys.repeat_rate = std::clamp(rate, 0, 1000);
    w.keys.repeat_delay_ms = std::clamp(delay, 0, 10000);
}

const wl_keyboard_listener KEYBOARD_LISTENER = {keyboard_keymap, keyboard_enter, keyboard_leave,
                                                keyboard_key,    keyboard_modifiers, keyboard_repeat_info};

// Presses the held key once for each time its repeat timer went off.
void repeat_held_key() {
    u64 times = 0;
    if (w.keys.repeat_timer < 0 || read(w.keys.repeat_timer, &times, sizeof times) != sizeof times) return;
    if (!w.keys.repeating_key) return;
    for (u64 i = 0; i < std::min<u64>(times, 8); ++i) key_pressed(w.keys.repeating_key, true);
}

// ---- The pointer -----------------------------------------------------------------

s32 pointer_pixels(f64 surface_units) {
    const Wayland_Window *ww = w.window ? &native(w.window) : nullptr;
    u32 scale_120 = ww ? ww->scale_120 : 120;
    return static_cast<s32>(std::floor(surface_units * scale_120 / 120.0));
}

void show_cursor(u32 serial) {
    if (!w.cursor_surface || !w.pointer) return;
    s32 scale = w.window ? static_cast<s32>((native(w.window).scale_120 + 119) / 120) : 1;
    if (scale != w.cursor_scale) {
        if (w.cursor_theme) wl_cursor_theme_destroy(w.cursor_theme);
        const char *size_text = std::getenv("XCURSOR_SIZE");
        s32 size = size_text && std::atoi(size_text) > 0 ? std::atoi(size_text) : 24;
        w.cursor_theme = wl_cursor_theme_load(std::getenv("XCURSOR_THEME"), size * scale, w.shm);
        w.cursor_scale = scale;
    }
    wl_cursor *cursor = w.cursor_theme ? wl_cursor_theme_get_cursor(w.cursor_theme, "left_ptr") : nullptr;
    if (!cursor) cursor = w.cursor_theme ? wl_cursor_theme_get_cursor(w.cursor_theme, "default") : nullptr;
    if (!cursor || cursor->image_count == 0) return;
    wl_cursor_image *image = cursor->images[0];
    wl_buffer *buffer = wl_cursor_image_get_buffer(image);
    if (!buffer) return;
    wl_surface_set_buffer_scale(w.cursor_surface, scale);
    wl_surface_attach(w.cursor_surface, buffer, 0, 0);
    wl_surface_damage(w.cursor_surface, 0, 0, INT32_MAX, INT32_MAX);
    wl_surface_commit(w.cursor_surface);
    wl_pointer_set_cursor(w.pointer, serial, w.cursor_surface, static_cast<s32>(image->hotspot_x) / scale,
                          static_cast<s32>(image->hotspot_y) / scale);
}

// Over the window's own surface; not its decorations (libdecor's), whose
// events come to this pointer too.
bool on_our_surface(wl_surface *surface) {
    return surface && w.window && surface == native(w.window).surface;
}

void pointer_enter(void *, wl_pointer *, u32 serial, wl_surface *surface, wl_fixed_t x, wl_fixed_t y) {
    if (!on_our_surface(surface)) return;
    w.pointer_inside = w.pointer_seen = true;
    w.pointer_x = wl_fixed_to_double(x);
    w.pointer_y = wl_fixed_to_double(y);
    show_cursor(serial);
}
// The compositor took the pointer away (another window, a hidden pointer): a
// held button's release will not come to us, so it is given here, where the
// pointer was last seen.
void pointer_leave(void *, wl_pointer *, u32, wl_surface *surface) {
    if (surface && !on_our_surface(surface)) return;
    w.pointer_inside = false;
    if (!w.left_button_down) return;
    w.left_button_down = false;
    Input_Event event;
    event.kind = KEY_INPUT;
    event.is_down = 0;
    event.key = MOUSE_BUTTON_LEFT;
    event.pointer_x = pointer_pixels(w.pointer_x);
    event.pointer_y = pointer_pixels(w.pointer_y);
    push(event);
}
void pointer_motion(void *, wl_pointer *, u32, wl_fixed_t x, wl_fixed_t y) {
    if (!w.pointer_inside && !w.left_button_down) return;
    w.pointer_x = wl_fixed_to_double(x);
    w.pointer_y = wl_fixed_to_double(y);
    Input_Event event;
    event.kind = POINTER_MOVED;
    event.pointer_x = pointer_pixels(w.pointer_x);
    event.pointer_y = pointer_pixels(w.pointer_y);
    push(event);
}
void pointer_button(void *, wl_pointer *, u32 serial, u32, u32 button, u32 state) {
    w.last_serial = serial;
    if (button != BTN_LEFT || (!w.pointer_inside && !w.left_button_down)) return;
    bool down = state == WL_POINTER_BUTTON_STATE_PRESSED;
    if (!down && !w.left_button_down) return;
    w.left_button_down = down;
    Input_Event event;
    event.kind = KEY_INPUT;
    event.is_down = down ? 1 : 0;
    event.key = MOUSE_BUTTON_LEFT;
    event.modifiers = held_modifiers();
    event.pointer_x = pointer_pixels(w.pointer_x);
    event.pointer_y = pointer_pixels(w.pointer_y);
    push(event);
}
void pointer_axis(void *, wl_pointer *, u32, u32 axis, wl_fixed_t value) {
    if (w.pointer_inside && axis == WL_POINTER_AXIS_VERTICAL_SCROLL) w.wheel_distance += wl_fixed_to_double(value);
}
void pointer_axis_discrete(void *, wl_pointer *, u32 axis, s32 discrete) {
    if (w.pointer_inside && axis == WL_POINTER_AXIS_VERTICAL_SCROLL) w.wheel_notches += discrete;
}
// One frame of pointer events ends: the wheel's notches, or its distance (10
// units a notch, as compositors scroll a wheel) where no notches were given.
void pointer_frame(void *, wl_pointer *) {
    s32 notches = w.wheel_notches;
    if (notches == 0 && w.wheel_distance != 0) notches = static_cast<s32>(std::lround(w.wheel_distance / 10.0));
    if (notches == 0 && w.wheel_distance != 0) notches = w.wheel_distance > 0 ? 1 : -1;
    w.wheel_notches = 0;
    w.wheel_distance = 0;
    if (notches == 0) return;
    Input_Event event;
    event.kind = WHEEL_INPUT;
    event.wheel_amount = -notches * 120;  // Wayland's down is positive; ours is away from the user
    push(event);
}
void pointer_axis_source(void *, wl_pointer *, u32) {}
void pointer_axis_stop(void *, wl_pointer *, u32, u32) {}
void pointer_axis_value120(void *, wl_pointer *, u32, s32) {}  // seat version 8; 5 is bound
const wl_pointer_listener POINTER_LISTENER = {pointer_enter,         pointer_leave,        pointer_motion,
                                              pointer_button,        pointer_axis,         pointer_frame,
                                              pointer_axis_source,   pointer_axis_stop,    pointer_axis_discrete,
                                              pointer_axis_value120};

void seat_capabilities(void *, wl_seat *seat, u32 capabilities) {
    bool keyboard = capabilities & WL_SEAT_CAPABILITY_KEYBOARD, pointer = capabilities & WL_SEAT_CAPABILITY_POINTER;
    if (keyboard && !w.keyboard) {
        w.keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(w.keyboard, &KEYBOARD_LISTENER, nullptr);
    } else if (!keyboard && w.keyboard) {
        stop_repeat();
        wl_keyboard_release(w.keyboard);
        w.keyboard = nullptr;
    }
    if (pointer && !w.pointer) {
        w.pointer = wl_seat_get_pointer(seat);
        wl_pointer_add_listener(w.pointer, &POINTER_LISTENER, nullptr);
    } else if (!pointer && w.pointer) {
        wl_pointer_release(w.pointer);
        w.pointer = nullptr;
    }
}
void seat_name(void *, wl_seat *, const char *) {}
const wl_seat_listener SEAT_LISTENER = {seat_capabilities, seat_name};

// ---- The clipboard ---------------------------------------------------------------

const char *const TEXT_TYPES[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"};

// The answer goes out from the pump as the reader takes it: a slow reader never stalls the window.
void start_transfer(int fd, std::string bytes) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    w.transfers.push_back({fd, std::move(bytes), 0});
}

void continue_transfers() {
    for (size_t i = 0; i < w.transfers.size();) {
        Connection::Transfer &t = w.transfers[i];
        while (t.sent < t.bytes.size()) {
            ssize_t n = write(t.fd, t.bytes.data() + t.sent, t.bytes.size() - t.sent);
            if (n <= 0) break;
            t.sent += static_cast<size_t>(n);
        }
        bool blocked = t.sent < t.bytes.size() && (errno == EAGAIN || errno == EINTR);
        if (blocked) {
            ++i;
            continue;
        }
        close(t.fd);  // done, or the reader went away
        w.transfers.erase(w.transfers.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void answer_png_requests() {
    if (!w.png_started || w.png_done || !w.offer.png_ready || !w.offer.png_ready(w.png_made)) return;
    w.png_done = true;
    for (int fd : w.waiting_for_png) {
        if (w.png_made.empty()) close(fd);
        else start_transfer(fd, w.png_made);
    }
    w.waiting_for_png.clear();
}

void source_target(void *, wl_data_source *, const char *) {}
void source_send(void *, wl_data_source *source, const char *mime_type, s32 fd) {
    std::string_view type = mime_type ? mime_type : "";
    if (source != w.source) {
        close(fd);
        return;
    }
    if (type == "image/png" && w.offer.start_png) {
        // Made in the background: the window goes on meanwhile.
        if (w.png_done) {
            if (w.png_made.empty()) close(fd);
            else start_transfer(fd, w.png_made);
            return;
        }
        w.waiting_for_png.push_back(fd);
        if (!w.png_started) w.offer.start_png(), w.png_started = true;
        return;
    }
    if (type == "text/uri-list" && !w.offer.uri_list.empty()) {
        start_transfer(fd, w.offer.uri_list);
        return;
    }
    for (const char *text : TEXT_TYPES)
        if (type == text) {
            start_transfer(fd, w.offer.text);
            return;
        }
    close(fd);
}
// Another program took the clipboard.
void source_cancelled(void *, wl_data_source *source) {
    wl_data_source_destroy(source);
    if (source != w.source) return;
    w.source = nullptr;
    for (int fd : w.waiting_for_png) close(fd);
    w.waiting_for_png.clear();
}
void source_dnd(void *, wl_data_source *) {}
void source_action(void *, wl_data_source *, u32) {}
const wl_data_source_listener SOURCE_LISTENER = {source_target, source_send, source_cancelled,
                                                 source_dnd,    source_dnd,  source_action};

bool wayland_offer_clipboard(Window *, Clipboard_Offer offer) {
    if (!w.data_devices || !w.data_device || !w.last_serial) return false;
    if (w.source) source_cancelled(nullptr, w.source);
    for (int fd : w.waiting_for_png) close(fd);
    w.waiting_for_png.clear();
    w.offer = std::move(offer);
    w.png_made.clear();
    w.png_started = w.png_done = false;
    w.source = wl_data_device_manager_create_data_source(w.data_devices);
    wl_data_source_add_listener(w.source, &SOURCE_LISTENER, nullptr);
    for (const char *text : TEXT_TYPES) wl_data_source_offer(w.source, text);
    if (!w.offer.uri_list.empty()) wl_data_source_offer(w.source, "text/uri-list");
    if (w.offer.start_png) wl_data_source_offer(w.source, "image/png");
    wl_data_device_set_selection(w.data_device, w.source, w.last_serial);
    wl_display_flush(w.display);
    return true;
}

// What others put on the clipboard is not read: the device's offers are let go.
void device_data_offer(void *, wl_data_device *, wl_data_offer *) {}
void device_enter(void *, wl_data_device *, u32, wl_surface *, wl_fixed_t, wl_fixed_t, wl_data_offer *offer) {
    if (offer) wl_data_offer_destroy(offer);
}
void device_leave(void *, wl_data_device *) {}
void device_motion(void *, wl_data_device *, u32, wl_fixed_t, wl_fixed_t) {}
void device_drop(void *, wl_data_device *) {}
void device_selection(void *, wl_data_device *, wl_data_offer *offer) {
    if (offer) wl_data_offer_destroy(offer);
}
const wl_data_device_listener DATA_DEVICE_LISTENER = {device_data_offer, device_enter, device_leave,
                                                      device_motion,     device_drop,  device_selection};

// ---- The registry -----------------------------------------------------------------

template <typename T>
T *bind(wl_registry *registry, u32 name, const wl_interface *interface, u32 offered, u32 wanted) {
    return static_cast<T *>(wl_registry_bind(registry, name, interface, std::min(offered, wanted)));
}

void registry_global(void *, wl_registry *registry, u32 name, const char *interface, u32 version) {
    std::string_view kind = interface;
    if (kind == wl_compositor_interface.name && version >= 3) {
        w.compositor = bind<wl_compositor>(registry, name, &wl_compositor_interface, version, 4);
    } else if (kind == wl_shm_interface.name) {
        w.shm = bind<wl_shm>(registry, name, &wl_shm_interface, version, 1);
    } else if (kind == xdg_wm_base_interface.name) {
        w.wm_base = bind<xdg_wm_base>(registry, name, &xdg_wm_base_interface, version, 2);
        xdg_wm_base_add_listener(w.wm_base, &WM_BASE_LISTENER, nullptr);
    } else if (kind == wl_seat_interface.name && !w.seat && version >= 3) {
        w.seat = bind<wl_seat>(registry, name, &wl_seat_interface, version, 5);
        wl_seat_add_listener(w.seat, &SEAT_LISTENER, nullptr);
    } else if (kind == wl_output_interface.name && version >= 2) {
        w.outputs.push_back({});
        Output &o = w.outputs.back();
        o.name = name;
        o.output = bind<wl_output>(registry, name, &wl_output_interface, version, 2);
        wl_output_add_listener(o.output, &OUTPUT_LISTENER, nullptr);
    } else if (kind == zxdg_decoration_manager_v1_interface.name) {
        w.decorations = bind<zxdg_decoration_manager_v1>(registry, name, &zxdg_decoration_manager_v1_interface,
                                                         version, 1);
    } else if (kind == wl_data_device_manager_interface.name) {
        w.data_devices = bind<wl_data_device_manager>(registry, name, &wl_data_device_manager_interface, version, 3);
    } else if (kind == wp_viewporter_interface.name) {
        w.viewporter = bind<wp_viewporter>(registry, name, &wp_viewporter_interface, version, 1);
    } else if (kind == wp_fractional_scale_manager_v1_interface.name) {
        w.fractional_scales = bind<wp_fractional_scale_manager_v1>(
            registry, name, &wp_fractional_scale_manager_v1_interface, version, 1);
    }
}
void registry_global_remove(void *, wl_registry *, u32 name) {
    for (size_t i = 0; i < w.outputs.size(); ++i) {
        if (w.outputs[i].name != name) continue;
        wl_output *gone = w.outputs[i].output;
        if (w.window) {
            auto &on = native(w.window).on_outputs;
            on.erase(std::remove(on.begin(), on.end(), gone), on.end());
        }
        wl_output_destroy(gone);
        w.outputs.erase(w.outputs.begin() + static_cast<std::ptrdiff_t>(i));
        if (w.window) surface_scale_from_outputs(w.window);
        return;
    }
}
const wl_registry_listener REGISTRY_LISTENER = {registry_global, registry_global_remove};

// ---- Connecting --------------------------------------------------------------------

bool wayland_connect(bool report) {
    if (w.display) return true;
    const char *name = std::getenv("WAYLAND_DISPLAY");
    wl_display *display = wl_display_connect(nullptr);
    if (!display) {
        if (report)
            report_window_failure("Opening the display", std::string("no Wayland compositor at '") +
                                                             (name ? name : "wayland-0") + "'");
        return false;
    }
    w.display = display;
    w.keys.context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    w.registry = wl_display_get_registry(display);
    wl_registry_add_listener(w.registry, &REGISTRY_LISTENER, nullptr);
    wl_display_roundtrip(display);  // the globals
    wl_display_roundtrip(display);  // the outputs' modes and scales, the seat's devices
    const char *missing = !w.compositor ? "wl_compositor"
                          : !w.wm_base  ? "xdg_wm_base"
                          : !w.shm      ? "wl_shm"
                          : !w.keys.context ? "an xkb context"
                                            : nullptr;
    if (missing) {
        if (report) report_window_failure("Opening the display", std::string("the compositor lacks ") + missing);
        if (w.keys.context) xkb_context_unref(w.keys.context);
        wl_display_disconnect(display);
        w = Connection{};
        return false;
    }
    if (w.data_devices && w.seat) {
        w.data_device = wl_data_device_manager_get_data_device(w.data_devices, w.seat);
        wl_data_device_add_listener(w.data_device, &DATA_DEVICE_LISTENER, nullptr);
    }
    w.keys.repeat_timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    w.cursor_surface = wl_compositor_create_surface(w.compositor);
    main_thread_wake_fd();
    // A program that stops reading the clipboard midway closes its pipe: a write error, not the end of us.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

Window *wayland_open_window(s32 client_width, s32 client_height, std::string_view title, s32, s32,
                            const f32 colour[3]) {
    if (!wayland_connect(true)) return nullptr;
    Wayland_Window *ww = new Wayland_Window{};
    Window *window = new Window{};
    window->backend = &WAYLAND_BACKEND;
    for (int i = 0; i < 3; ++i) window->colour[i] = colour[i];
    window->native = ww;
    w.window = window;
    // The size asked for is in the compositor's units, so that the window looks
    // as large on a scaled output as on any other; it draws in device pixels.
    ww->scale_120 = static_cast<u32>(outputs_scale(nullptr)) * 120;
    ww->width = std::max(1, client_width);
    ww->height = std::max(1, client_height);
    ww->surface = wl_compositor_create_surface(w.compositor);
    wl_surface_add_listener(ww->surface, &SURFACE_LISTENER, window);
    if (w.fractional_scales && w.viewporter) {
        ww->viewport = wp_viewporter_get_viewport(w.viewporter, ww->surface);
        ww->fractional = wp_fractional_scale_manager_v1_get_fractional_scale(w.fractional_scales, ww->surface);
        wp_fractional_scale_v1_add_listener(ww->fractional, &FRACTIONAL_LISTENER, window);
    }
    std::string title_text(title);
    // No decorations from the compositor: libdecor draws them (its plugins
    // load here, in such sessions only).
    if (!w.decorations) w.decor = libdecor_new(w.display, &DECOR_INTERFACE);
    if (w.decor) {
        ww->frame = libdecor_decorate(w.decor, ww->surface, &FRAME_INTERFACE, window);
        libdecor_frame_set_title(ww->frame, title_text.c_str());
        libdecor_frame_set_app_id(ww->frame, "orvane");
        apply_scale(*ww);
        libdecor_frame_map(ww->frame);
    } else {
        ww->shell_surface = xdg_wm_base_get_xdg_surface(w.wm_base, ww->surface);
        xdg_surface_add_listener(ww->shell_surface, &SHELL_SURFACE_LISTENER, window);
        ww->toplevel = xdg_surface_get_toplevel(ww->shell_surface);
        xdg_toplevel_add_listener(ww->toplevel, &TOPLEVEL_LISTENER, window);
        xdg_toplevel_set_title(ww->toplevel, title_text.c_str());
        xdg_toplevel_set_app_id(ww->toplevel, "orvane");
        if (w.decorations) {
            ww->decoration = zxdg_decoration_manager_v1_get_toplevel_decoration(w.decorations, ww->toplevel);
            zxdg_toplevel_decoration_v1_set_mode(ww->decoration, ZXDG_TOPLEVEL_DECORATION_V1_MODE_SERVER_SIDE);
        }
        apply_scale(*ww);
        wl_surface_commit(ww->surface);
    }
    // A surface may take a buffer once it is configured.
    while (!ww->configured && wl_display_dispatch(w.display) >= 0) {
    }
    if (!ww->configured) {
        report_window_failure("Creating the window", "the compositor closed the connection");
        return nullptr;
    }
    // The first configure's resize is the size the window opens with, not news.
    (void)pending_window_resizes();
    held_events.clear();
    return window;
}

void connection_lost() {
    if (w.failed) return;
    w.failed = true;
    log_error("The connection to the Wayland compositor was lost (%).", std::strerror(wl_display_get_error(w.display)));
    Input_Event event;
    event.kind = CLOSE_REQUEST;
    push(event);
}

void pump_events(s32 wait_ms);

void wayland_pump_window_events(s32 wait_ms) {
    in_pump = true;
    frame_events.insert(frame_events.end(), held_events.begin(), held_events.end());
    held_events.clear();
    pump_events(wait_ms);
    in_pump = false;
}

void pump_events(s32 wait_ms) {
    if (!w.display || w.failed) {
        if (w.failed) toplevel_close(nullptr);
        return;
    }
    // Events already read are handled first; the wait is only for new ones.
    while (wl_display_prepare_read(w.display) != 0) wl_display_dispatch_pending(w.display);
    wl_display_flush(w.display);
    bool nothing_queued = frame_events.empty();
    std::vector<pollfd> fds = {{wl_display_get_fd(w.display), POLLIN, 0}, {main_thread_wake_fd(), POLLIN, 0},
                               {w.keys.repeat_timer, POLLIN, 0}};
    for (const Connection::Transfer &t : w.transfers) fds.push_back({t.fd, POLLOUT, 0});
    int timeout = nothing_queued && !close_signal_pending() ? wait_ms : 0;
    int ready = 0;
    while ((ready = poll(fds.data(), fds.size(), timeout)) < 0 && errno == EINTR && !close_signal_pending()) {
    }
    if (ready > 0 && (fds[0].revents & POLLIN)) {
        if (wl_display_read_events(w.display) < 0) connection_lost();
    } else {
        wl_display_cancel_read(w.display);
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) connection_lost();
    if (!w.failed && wl_display_dispatch_pending(w.display) < 0) connection_lost();
    if (fds[2].revents & POLLIN) repeat_held_key();
    answer_png_requests();
    continue_transfers();
    drain_main_thread_wake();
    if (take_close_signal()) toplevel_close(nullptr);
    if (!w.failed) wl_display_flush(w.display);
}

Display_Size wayland_display_size(Window *window) {
    const Wayland_Window *ww = window ? &native(window) : nullptr;
    for (const Output &o : w.outputs) {
        bool on = ww && std::find(ww->on_outputs.begin(), ww->on_outputs.end(), o.output) != ww->on_outputs.end();
        if (on && o.width > 0) return {o.width, o.height};
    }
    Display_Size largest;
    for (const Output &o : w.outputs) {
        largest.width = std::max(largest.width, o.width);
        largest.height = std::max(largest.height, o.height);
    }
    return largest;
}

// Wayland tells where the pointer is only while it is over the window (or
// held by its button): once it has left, where it was last seen.
Mouse_Position wayland_mouse_position(Window *window, bool flip) {
    Mouse_Position result;
    if (!w.pointer_seen) return result;
    s32 width = 0, height = 0;
    drawable_size(native(window), width, height);
    result.x = pointer_pixels(w.pointer_x);
    result.y = pointer_pixels(w.pointer_y);
    if (flip) result.y = height - result.y;
    result.ok = true;
    return result;
}

bool wayland_set_fullscreen(Window *window, bool on, Saved_Placement &saved) {
    Wayland_Window &ww = native(window);
    if (on) {
        saved.x = saved.y = 0;
        saved.width = ww.width;
        saved.height = ww.height;
        saved.was_bordered = true;
        saved.used_system_fullscreen = true;
        ww.leaving_fullscreen = false;
        if (ww.frame) libdecor_frame_set_fullscreen(ww.frame, nullptr);
        else xdg_toplevel_set_fullscreen(ww.toplevel, nullptr);
    } else {
        if (saved.width <= 0 || saved.height <= 0) return false;  // never entered fullscreen
        ww.leaving_fullscreen = true;
        if (ww.frame) libdecor_frame_unset_fullscreen(ww.frame);
        else xdg_toplevel_unset_fullscreen(ww.toplevel);
    }
    wl_display_flush(w.display);
    return true;
}

bool wayland_create_gl_context(Window *window, int major, int minor, std::string &error) {
    Wayland_Window &ww = native(window);
    if (w.egl_display == EGL_NO_DISPLAY) {
        if (epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_platform_wayland"))
            w.egl_display = eglGetPlatformDisplayEXT(EGL_PLATFORM_WAYLAND_EXT, w.display, nullptr);
        else
            w.egl_display = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(w.display));
        EGLint egl_major = 0, egl_minor = 0;
        if (w.egl_display == EGL_NO_DISPLAY || !eglInitialize(w.egl_display, &egl_major, &egl_minor)) {
            w.egl_display = EGL_NO_DISPLAY;
            error = "EGL cannot be started on the Wayland display";
            return false;
        }
    }
    if (!eglBindAPI(EGL_OPENGL_API)) {
        error = "EGL has no desktop OpenGL";
        return false;
    }
    const EGLint config_attributes[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                        EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 0,
                                        EGL_NONE};
    // EGL lists deeper configurations first (10 bits a channel, which weston's
    // software renderer shows white): exactly 8 bits a channel, opaque if there is one.
    EGLint count = 0;
    eglChooseConfig(w.egl_display, config_attributes, nullptr, 0, &count);
    std::vector<EGLConfig> configs(static_cast<size_t>(std::max(count, 0)));
    if (count > 0) eglChooseConfig(w.egl_display, config_attributes, configs.data(), count, &count);
    EGLConfig config = nullptr;
    EGLint best_alpha = 1 << 30;
    for (EGLint i = 0; i < count; ++i) {
        EGLint r = 0, g = 0, b = 0, a = 0;
        eglGetConfigAttrib(w.egl_display, configs[i], EGL_RED_SIZE, &r);
        eglGetConfigAttrib(w.egl_display, configs[i], EGL_GREEN_SIZE, &g);
        eglGetConfigAttrib(w.egl_display, configs[i], EGL_BLUE_SIZE, &b);
        eglGetConfigAttrib(w.egl_display, configs[i], EGL_ALPHA_SIZE, &a);
        if (r == 8 && g == 8 && b == 8 && a < best_alpha) config = configs[i], best_alpha = a;
    }
    if (!config) {
        error = "no configuration of 8 bits a channel for a window";
        return false;
    }
    const EGLint context_attributes[] = {EGL_CONTEXT_MAJOR_VERSION, major, EGL_CONTEXT_MINOR_VERSION, minor,
                                         EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                         EGL_NONE};
    EGLContext context = eglCreateContext(w.egl_display, config, EGL_NO_CONTEXT, context_attributes);
    if (context == EGL_NO_CONTEXT) {
        error = "the driver refuses an OpenGL " + std::to_string(major) + "." + std::to_string(minor) +
                " core context";
        return false;
    }
    s32 width = 0, height = 0;
    drawable_size(ww, width, height);
    ww.egl_window = wl_egl_window_create(ww.surface, width, height);
    ww.egl_surface = ww.egl_window ? eglCreateWindowSurface(w.egl_display, config,
                                                            reinterpret_cast<EGLNativeWindowType>(ww.egl_window),
                                                            nullptr)
                                   : EGL_NO_SURFACE;
    if (ww.egl_surface == EGL_NO_SURFACE ||
        !eglMakeCurrent(w.egl_display, ww.egl_surface, ww.egl_surface, context)) {
        eglDestroyContext(w.egl_display, context);
        error = "the OpenGL context cannot be made current";
        return false;
    }
    // A swap must never wait for the compositor's frame callback: a hidden
    // window would never get one, and the viewer draws only when something changed.
    eglSwapInterval(w.egl_display, 0);
    ww.egl_context = context;
    return true;
}

void wayland_window_drawable_size(Window *window, s32 &width, s32 &height) {
    drawable_size(native(window), width, height);
}

void wayland_swap_window_buffers(Window *window) {
    Wayland_Window &ww = native(window);
    apply_scale(ww);
    eglSwapBuffers(w.egl_display, ww.egl_surface);
    // The shared-memory first frame has been replaced: its memory goes.
    if (ww.shm_buffer) {
        wl_buffer_destroy(ww.shm_buffer);
        munmap(ww.shm_pixels, ww.shm_size);
        ww.shm_buffer = nullptr;
        ww.shm_pixels = nullptr;
    }
}

// Nothing of a surface shows before its first buffer, which the backend fills whole.
bool wayland_window_paints_background(Window *) { return true; }

// The first frame: a buffer of the window's size in shared memory, filled
// with the background colour, the pixels put at (x, y), and committed.
bool wayland_show_window_pixels(Window *window, u8 *rgba, s32 left, s32 top, s32 width, s32 height) {
    Wayland_Window &ww = native(window);
    if (!rgba || width <= 0 || height <= 0 || ww.egl_context != EGL_NO_CONTEXT) return false;
    s32 buffer_width = 0, buffer_height = 0;
    drawable_size(ww, buffer_width, buffer_height);
    if (!ww.shm_buffer || ww.shm_width != buffer_width || ww.shm_height != buffer_height) {
        if (ww.shm_buffer) wl_buffer_destroy(ww.shm_buffer), munmap(ww.shm_pixels, ww.shm_size);
        ww.shm_buffer = nullptr;
        size_t size = static_cast<size_t>(buffer_width) * buffer_height * 4;
        int fd = memfd_create("orvane-first-frame", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
            if (fd >= 0) close(fd);
            return false;
        }
        void *pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (pixels == MAP_FAILED) {
            close(fd);
            return false;
        }
        wl_shm_pool *pool = wl_shm_create_pool(w.shm, fd, static_cast<s32>(size));
        ww.shm_buffer = wl_shm_pool_create_buffer(pool, 0, buffer_width, buffer_height, buffer_width * 4,
                                                  WL_SHM_FORMAT_XRGB8888);
        wl_shm_pool_destroy(pool);
        close(fd);
        ww.shm_pixels = static_cast<u8 *>(pixels);
        ww.shm_size = size;
        ww.shm_width = buffer_width;
        ww.shm_height = buffer_height;
        u32 fill = 0xFF000000u;
        for (int i = 0; i < 3; ++i)
            fill |= static_cast<u32>(std::clamp(window->colour[i], 0.0f, 1.0f) * 255.0f + 0.5f) << (16 - 8 * i);
        u32 *words = reinterpret_cast<u32 *>(ww.shm_pixels);
        std::fill(words, words + static_cast<size_t>(buffer_width) * buffer_height, fill);
    }
    // XRGB8888 is a little-endian word: blue first in memory.
    s32 x0 = std::max(left, 0), y0 = std::max(top, 0);
    s32 x1 = std::min(left + width, buffer_width), y1 = std::min(top + height, buffer_height);
    for (s32 y = y0; y < y1; ++y) {
        const u8 *from = rgba + (static_cast<size_t>(y - top) * width + (x0 - left)) * 4;
        u8 *to = ww.shm_pixels + (static_cast<size_t>(y) * buffer_width + x0) * 4;
        for (s32 x = x0; x < x1; ++x, from += 4, to += 4)
            to[0] = from[2], to[1] = from[1], to[2] = from[0], to[3] = 255;
    }
    apply_scale(ww);
    wl_surface_attach(ww.surface, ww.shm_buffer, 0, 0);
    wl_surface_damage_buffer(ww.surface, 0, 0, buffer_width, buffer_height);
    wl_surface_commit(ww.surface);
    wl_display_flush(w.display);
    return true;
}

}  // namespace

const Window_Backend WAYLAND_BACKEND = {
    "wayland",
    wayland_connect,
    wayland_open_window,
    wayland_pump_window_events,
    poke_main_thread,
    wayland_display_size,
    wayland_mouse_position,
    wayland_set_fullscreen,
    wayland_create_gl_context,
    wayland_window_drawable_size,
    wayland_swap_window_buffers,
    wayland_window_paints_background,
    wayland_show_window_pixels,
    wayland_offer_clipboard,
};

extern "C" __attribute__((visibility("default"))) const Window_Backend *orvane_window_backend() {
    return &WAYLAND_BACKEND;
}
