// What the renderer needs from the window backend: the GL context, the drawable
// size and the buffer swap. Platform-internal; the viewer never includes it.
#pragma once

#include "window/window.h"

#include <string>

// Makes a core-profile context of that version current on the window.
bool create_gl_context(Window *window, int major, int minor, std::string &error);
void window_drawable_size(Window *window, s32 &width, s32 &height);
void swap_window_buffers(Window *window);
void window_background_colour(Window *window, f32 colour[3]);
// True when the window system fills the window with its background colour by
// itself, before any frame and wherever it is exposed.
bool window_paints_background(Window *window);
// Puts RGBA pixels (width * 4 bytes a row) on the window without OpenGL, their
// top left at (x, y), where the window allows it, reusing their memory; false
// otherwise. For a frame before the context exists.
bool show_window_pixels(Window *window, u8 *rgba, s32 x, s32 y, s32 width, s32 height);
