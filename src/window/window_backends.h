// The window backends behind window.h, one per window system, and the record
// a window is to the layer: which backend made it and the backend's own state.
// window.cpp picks the backend once and forwards every call; only the window
// layer includes this header. Main thread only, but wake_main_thread.
#pragma once

#include "window/window.h"
#include "window/window_backend.h"

#include <string>

struct Window_Backend {
    const char *name;
    // False when this window system cannot be reached (no display), before any window.
    bool (*connect)(bool report);
    Window *(*open_window)(s32 client_width, s32 client_height, std::string_view title, s32 x, s32 y,
                           const f32 colour[3]);
    void (*pump_window_events)(s32 wait_ms);
    void (*wake_main_thread)();
    Display_Size (*display_size)(Window *window);
    Mouse_Position (*mouse_position)(Window *window, bool flip);
    bool (*set_fullscreen)(Window *window, bool on, Saved_Placement &saved);
    bool (*create_gl_context)(Window *window, int major, int minor, std::string &error);
    void (*window_drawable_size)(Window *window, s32 &width, s32 &height);
    void (*swap_window_buffers)(Window *window);
    bool (*window_paints_background)(Window *window);
    bool (*show_window_pixels)(Window *window, u8 *rgba, s32 x, s32 y, s32 width, s32 height);
    bool (*offer_clipboard)(Window *window, Clipboard_Offer offer);
};

struct Window {
    const Window_Backend *backend = nullptr;
    f32 colour[3] = {};
    void *native = nullptr;  // the backend's own record
};

extern const Window_Backend X11_BACKEND;  // window_x11.cpp: Xlib and GLX, no SDL
extern const Window_Backend WAYLAND_BACKEND;  // window_wayland.cpp: wayland-client and EGL
extern const Window_Backend SDL_BACKEND;  // window_sdl2.cpp: SDL loaded at run time

// Shared by the backends: what pending_window_resizes hands out.
void note_window_resize(Window *window, s32 width, s32 height);
// The line every failure to make the window starts with, then one with the reason.
void report_window_failure(std::string_view what, std::string_view reason);
