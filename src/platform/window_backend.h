// What the renderer needs from the window backend: the GL context, the drawable
// size and the buffer swap. Platform-internal; the viewer never includes it.
#pragma once

#include "window.h"

#include <string>

// Makes a core-profile context of that version current on the window.
bool create_gl_context(Window *window, int major, int minor, std::string &error);
void window_drawable_size(Window *window, s32 &width, s32 &height);
void swap_window_buffers(Window *window);
void window_background_colour(Window *window, f32 colour[3]);
