// The harness's display under Wayland, behind the same calls as the X server's
// (harness.h): harness.cpp forwards to these while active() holds.
#pragma once

#include "harness.h"

namespace harness::wayland {

using u32 = std::uint32_t;

// HARNESS_DISPLAY=wayland: the tests run under a private headless compositor
// (its output's scale from HARNESS_SCALE, 1 by default).
bool active();
void start();
int scale();
// The output's scale from now on (its mode stays: the layout shrinks or grows).
void set_output_scale(int scale);

unsigned long find_window(const std::string &title, Clock::duration limit);
bool window_exists(unsigned long window);
Rect window_rect(unsigned long window);  // device pixels
Window_Identity window_identity(unsigned long window);
Screen_Image grab_screen(Rect area);
void focus_window(unsigned long window);
void move_pointer(int x, int y);
void key(const char *keysym_name, bool down);
void key_flood(const char *keysym_name, int count);
void button(int number, bool down);
void send_close_request(unsigned long window);
void resize_window(unsigned long window, int width, int height);

}  // namespace harness::wayland
