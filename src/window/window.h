// Window and input: one resizable window, its event pump, pointer position and
// fullscreen switch. Main thread only. One backend per window system, picked
// in window.cpp: X11 (window_x11.cpp) and SDL2 (window_sdl2.cpp); no type of
// theirs crosses this header.
#pragma once

#include "base/system.h"

#include <string_view>
#include <vector>

struct Window;  // opaque

enum Key_Code : u32 {
    UNKNOWN           = 0,
    ESCAPE            = 27,
    SPACEBAR          = 32,
    ARROW_LEFT        = 130,
    ARROW_RIGHT       = 131,
    ARROW_UP          = 132,
    ARROW_DOWN        = 133,
    PAGE_UP           = 134,
    PAGE_DOWN         = 135,
    HOME              = 136,
    END               = 137,
    ENTER             = 138,
    DELETE            = 139,
    F11               = 153,
    MOUSE_BUTTON_LEFT = 168,
    // Letters report their upper-case ASCII code (65..90), whatever the modifiers;
    // the zoom keys theirs: '+' 43, '-' 45, '0' 48, '1' 49, '=' 61 (keypad ones too).
};

// Which modifier keys were held when a key went down or up.
enum Key_Modifier : u32 { SHIFT_HELD = 1, CONTROL_HELD = 2 };

// Enumerator name, or "(enum out of range: N)" for a code without one (letters).
void append_value(std::string &out, Key_Code key);

enum Event_Kind : u32 {
    KEY_INPUT       = 1,  // a key or mouse button going down or up
    CHARACTER_INPUT = 2,  // a typed character above 31
    WHEEL_INPUT     = 4,  // vertical wheel
    CLOSE_REQUEST   = 5,  // the window's close command
    WINDOW_EXPOSED  = 6,  // part of the window must be drawn again (shown, uncovered, restored)
    POINTER_MOVED   = 7,  // the pointer moved over the window, or anywhere while a button holds it
    WINDOW_HIDDEN   = 8,  // hidden or minimised: nothing drawn is seen until WINDOW_EXPOSED
};

struct Input_Event {
    u32      kind         = 0;
    u32      is_down      = 0;        // KEY_INPUT: 1 pressed, 0 released
    Key_Code key          = UNKNOWN;  // KEY_INPUT
    bool     auto_repeat  = false;    // KEY_INPUT presses held down, never the first
    u32      modifiers    = 0;        // KEY_INPUT: Key_Modifier bits
    s32      wheel_amount = 0;        // WHEEL_INPUT: +120 per notch away from the user
    u32      character    = 0;        // CHARACTER_INPUT: Unicode code point
    s32      pointer_x    = 0;        // POINTER_MOVED and MOUSE_BUTTON_LEFT: drawable pixels from the top-left, y down
    s32      pointer_y    = 0;
};

struct Resize_Record {
    Window *window        = nullptr;
    s32     client_width  = 0;  // drawable pixels
    s32     client_height = 0;
};

// What set_fullscreen needs to put the window back where it was.
struct Saved_Placement {
    s32  x = 0, y = 0, width = 0, height = 0;
    bool was_bordered          = false;
    bool used_system_fullscreen = false;
};

struct Mouse_Position {
    s64  x = 0, y = 0;
    bool ok = false;
};

// This frame's events, filled by pump_window_events.
extern std::vector<Input_Event> frame_events;

// Shows the window at once; outer top-left corner at screen (x, y). The colour
// fills what is not drawn yet. On failure writes "CreateWindowExW returned 0.\n"
// and one line with the reason to standard error, and returns null.
Window *open_window(s32 client_width, s32 client_height, std::string_view title, s32 x, s32 y,
                    Window *parent, const f32 colour[3]);

// Empties frame_events and appends the pending events. With wait_ms, first
// waits that long (-1: until something comes) for an event or a wake_main_thread.
void pump_window_events(s32 wait_ms = 0);

// Ends a pump's wait early; callable from any thread.
void wake_main_thread();

// The size in pixels of the display the window is on (no window: the first
// display, connecting to it if need be); 0, 0 if unknown.
struct Display_Size {
    s32 width  = 0;
    s32 height = 0;
};
Display_Size display_size(Window *window);
// Before the first window, at once where the window system can say it without
// starting the window layer: the size of the screen it will open on, at least
// that of any display on it. Otherwise as display_size(nullptr).
Display_Size display_size_before_window();

// At most one record per window with its latest size, each returned once.
std::vector<Resize_Record> pending_window_resizes();

// Drawable pixels from the top-left, y down (flip: y up), also outside the
// window; on a scaled (high-DPI) display, points are turned into pixels.
Mouse_Position mouse_position(Window *window, bool flip);

// Prints "desire_fullscreen=%\n"; the new size arrives as a resize record.
bool set_fullscreen(Window *window, bool on, Saved_Placement &saved);

// What the clipboard offers while the viewer holds it: the file as a URI list
// and as text, and the image as a PNG, made only when a program asks for it:
// `start_png` begins making it in the background (calling wake_main_thread
// when done), `png_ready` hands it over once made (empty: none after all).
// Both null: no image offered.
struct Clipboard_Offer {
    std::string uri_list;  // "file:///...\r\n"; empty: not offered
    std::string text;      // UTF-8
    void (*start_png)() = nullptr;
    bool (*png_ready)(std::string &png) = nullptr;
};
// Takes the clipboard for the offer, served from the event pump for as long
// as the viewer holds it. False where the window system cannot serve it.
bool offer_clipboard(Window *window, Clipboard_Offer offer);

// Start-up requests: DPI awareness, 1 ms timer resolution, dark title bar.
// Made where the platform has them, no-ops elsewhere; results ignored.
void request_dpi_awareness();
void request_timer_resolution(u32 milliseconds);
void request_dark_title_bar(Window *window);

// Translation of each backend's key codes, exposed for their table tests:
// SDL keycodes, and X11 keysyms (of the key without modifiers).
Key_Code key_code_from_backend(s32 backend_key);
Key_Code key_code_from_x11_keysym(u32 keysym);
