// The window's first moments on X11, before SDL's video start (tens of
// milliseconds): it is made and mapped on a connection of its own, shows the
// first picture, and is then handed to SDL. Shared by window_sdl2.cpp and
// window_glx.cpp; free of both X11's names and the viewer's.
#pragma once

#include <cstdint>
#include <vector>

struct SDL_Window;

enum Early_Input_Kind : uint32_t {
    EARLY_KEY,      // key: an SDL keycode
    EARLY_BUTTON,   // button: 1 left, 4 and 5 the wheel; x, y where
    EARLY_MOTION,   // x, y
    EARLY_EXPOSED,
    EARLY_HIDDEN,
    EARLY_RESIZED,  // x, y: the new width and height
    EARLY_CLOSE,    // the window manager's close request
};

struct Early_Input {
    Early_Input_Kind kind = EARLY_EXPOSED;
    bool    down = false;    // EARLY_KEY, EARLY_BUTTON
    bool    repeat = false;  // EARLY_KEY: held down, not the first press
    int32_t key = 0;
    int32_t button = 0;
    int32_t x = 0, y = 0;
};

// Makes and maps the window on the connection the screen's size came from;
// false when there is none or its screen will not do (SDL then makes the window).
bool open_early_window(int x, int y, int width, int height, const char *title, const char *class_name,
                       const float colour[3]);
// Waits up to wait_ms for the window's events and appends them.
void pump_early_window(int wait_ms, std::vector<Early_Input> &out);
void early_window_size(int &width, int &height);
unsigned long early_window_id();
// RGBA rows (width * 4 bytes) put on the window at (x, y) once it is viewable.
bool put_early_window_pixels(uint8_t *rgba, int x, int y, int width, int height);
// After SDL has adopted the window: its connection takes the window's events
// from here on, and what came before is appended. The early connection stays
// open, as the window manager's close requests go to the window's maker.
void hand_over_early_window(SDL_Window *sdl, std::vector<Early_Input> &out);
// True once a close request came through the early connection since the last call.
bool early_window_close_requested();
