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
// window_wayland.cpp, wayland-client and EGL: a module that hands out its
// backend through this entry, and calls back into the program for the
// procedures below and frame_events (the program exports them: window_module.list).
#define WINDOW_MODULE_ENTRY "orvane_window_backend"
extern const Window_Backend SDL_BACKEND;  // window_sdl2.cpp: SDL loaded at run time

// Shared by the X11 and Wayland backends: the main thread's wake, an eventfd
// its pump waits on beside the window system's connection. wake_main_thread
// (any thread) writes to it, and so do SIGINT and SIGTERM, which close the
// window as the window manager's close does. Made, and the signals caught,
// on the first call; -1 when the system gives no eventfd.
int main_thread_wake_fd();
void poke_main_thread();  // any thread, and from a signal handler
void drain_main_thread_wake();
bool close_signal_pending();
bool take_close_signal();  // true once for each SIGINT or SIGTERM caught

// Shared by the backends: what pending_window_resizes hands out.
void note_window_resize(Window *window, s32 width, s32 height);
// The line every failure to make the window starts with, then one with the reason.
void report_window_failure(std::string_view what, std::string_view reason);
