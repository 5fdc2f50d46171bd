// The SDL2 window backend, for where there is no X display (Wayland, other
// systems), or when asked for by name. SDL is loaded when this backend is
// chosen (sdl_library.h) and its video driver picked here, not left to SDL's
// own order. SDL places the client area, not the outer frame: without a
// window manager the two coincide. Fullscreen falls back to a borderless
// display-sized window where the window manager cannot do it (or there is
// none). Main thread only, but wake_main_thread.
#include "window/window_backends.h"

#include <SDL.h>
#include "window/sdl_library.h"

#include <array>
#include <cstdlib>

namespace {

struct Sdl_Window {
    SDL_Window *sdl = nullptr;
    SDL_GLContext gl = nullptr;
};

std::array<bool, SDL_NUM_SCANCODES> key_is_down;  // releases only for keys seen down
bool left_button_is_down = false;
Window *only_window = nullptr;  // events carry SDL ids; we have one window
u32 wake_event_type = 0;        // set once when the video subsystem starts

SDL_Window *sdl_of(Window *window) { return static_cast<Sdl_Window *>(window->native)->sdl; }

// Drawable pixels per window point: 1 unless the display is scaled.
void pixels_per_point(Window *window, f32 &x, f32 &y) {
    int points_w = 0, points_h = 0, pixels_w = 0, pixels_h = 0;
    SDL_GetWindowSize(sdl_of(window), &points_w, &points_h);
    SDL_GL_GetDrawableSize(sdl_of(window), &pixels_w, &pixels_h);
    x = points_w > 0 && pixels_w > 0 ? static_cast<f32>(pixels_w) / static_cast<f32>(points_w) : 1;
    y = points_h > 0 && pixels_h > 0 ? static_cast<f32>(pixels_h) / static_cast<f32>(points_h) : 1;
}

void note_sdl_resize(Window *window) {
    int width = 0, height = 0;
    SDL_GL_GetDrawableSize(sdl_of(window), &width, &height);
    note_window_resize(window, width, height);
}

// The video driver for this session, unless the user names one: Wayland's
// where a compositor is there, X11's where only an X display is. SDL's own
// order would try X11 first under Xwayland.
void choose_video_driver() {
    const char *named = std::getenv("SDL_VIDEODRIVER");
    if (named && *named) return;
    const char *wayland = std::getenv("WAYLAND_DISPLAY");
    const char *x11 = std::getenv("DISPLAY");
    if (wayland && *wayland) setenv("SDL_VIDEODRIVER", "wayland", 1);
    else if (x11 && *x11) setenv("SDL_VIDEODRIVER", "x11", 1);
}

// Connects to the display once. Failures are reported only when `report` is
// set; a later call tries again.
bool sdl_connect(bool report) {
    std::string error;
    if (!load_sdl_library(error)) {
        if (report) report_window_failure("Opening the display", error);
        return false;
    }
    if (SDL_WasInit(SDL_INIT_VIDEO)) return true;
    choose_video_driver();
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // A click that focuses the window is still a click.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        if (report) report_window_failure("Opening the display", SDL_GetError());
        return false;
    }
    // With no display SDL falls back to drivers that show nothing: a window
    // nobody can see or close. Only an explicit request may use them.
    std::string_view driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
    if (driver == "offscreen" || driver == "dummy") {
        const char *named = std::getenv("SDL_VIDEODRIVER");
        if (!named || driver != named) {
            SDL_Quit();
            if (report) report_window_failure("Opening the display", "no display is available (is DISPLAY or WAYLAND_DISPLAY set?)");
            return false;
        }
    }
    wake_event_type = SDL_RegisterEvents(1);
    if (wake_event_type == static_cast<u32>(-1)) wake_event_type = 0;
    SDL_EventState(SDL_DROPFILE, SDL_DISABLE);
    SDL_EventState(SDL_DROPTEXT, SDL_DISABLE);
    return true;
}

Window *sdl_open_window(s32 client_width, s32 client_height, std::string_view title, s32 x, s32 y, const f32 colour[3]) {
    if (!sdl_connect(true)) return nullptr;
    std::string title_c(title);
    u32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_SHOWN | SDL_WINDOW_OPENGL;
    SDL_Window *sdl = SDL_CreateWindow(title_c.c_str(), x, y, client_width, client_height, flags);
    if (!sdl) {
        report_window_failure("Creating the window", SDL_GetError());
        return nullptr;
    }
    Window *window = new Window{};
    window->backend = &SDL_BACKEND;
    for (int i = 0; i < 3; ++i) window->colour[i] = colour[i];
    window->native = new Sdl_Window{sdl, nullptr};
    only_window = window;
    return window;
}

void append_characters(std::string_view utf8) {
    for (size_t at = 0; at < utf8.size();) {
        u32 code = next_code_point(utf8, at);
        if (code <= 31) continue;
        Input_Event event;
        event.kind = CHARACTER_INPUT;
        event.character = code;
        frame_events.push_back(event);
    }
}

void sdl_wake_main_thread() {
    if (!wake_event_type) return;
    SDL_Event e{};
    e.type = wake_event_type;
    SDL_PushEvent(&e);  // SDL's event queue is safe to push from any thread
}

void sdl_pump_window_events(s32 wait_ms) {
    SDL_Event e;
    bool have = wait_ms != 0 && SDL_WaitEventTimeout(&e, wait_ms) != 0;
    while (have || SDL_PollEvent(&e)) {
        have = false;
        Input_Event event;
        switch (e.type) {
        case SDL_QUIT:  // also what SDL makes of SIGINT and SIGTERM
            event.kind = CLOSE_REQUEST;
            frame_events.push_back(event);
            break;
        case SDL_WINDOWEVENT:
            if (!only_window) break;
            if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                note_sdl_resize(only_window);
            } else if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SHOWN ||
                       e.window.event == SDL_WINDOWEVENT_RESTORED) {
                event.kind = WINDOW_EXPOSED;
                frame_events.push_back(event);
            } else if (e.window.event == SDL_WINDOWEVENT_HIDDEN || e.window.event == SDL_WINDOWEVENT_MINIMIZED) {
                event.kind = WINDOW_HIDDEN;
                frame_events.push_back(event);
            } else if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
                // The window goes away at once; the viewer ends after this pass.
                SDL_HideWindow(sdl_of(only_window));
                event.kind = CLOSE_REQUEST;
                frame_events.push_back(event);
            }
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            SDL_Scancode scancode = e.key.keysym.scancode;
            bool down = e.type == SDL_KEYDOWN;
            if (scancode < 0 || scancode >= SDL_NUM_SCANCODES) break;
            if (!down && !key_is_down[scancode]) break;
            key_is_down[scancode] = down;
            event.kind = KEY_INPUT;
            event.is_down = down ? 1 : 0;
            event.key = key_code_from_backend(e.key.keysym.sym);
            event.auto_repeat = down && e.key.repeat != 0;
            event.modifiers = (e.key.keysym.mod & KMOD_SHIFT ? u32(SHIFT_HELD) : 0u) |
                              (e.key.keysym.mod & KMOD_CTRL ? u32(CONTROL_HELD) : 0u);
            frame_events.push_back(event);
            break;
        }
        case SDL_TEXTINPUT:
            append_characters(e.text.text);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            if (e.button.button != SDL_BUTTON_LEFT) break;
            bool down = e.type == SDL_MOUSEBUTTONDOWN;
            if (!down && !left_button_is_down) break;
            left_button_is_down = down;
            // Keep receiving the button's release when it happens outside the window.
            SDL_CaptureMouse(down ? SDL_TRUE : SDL_FALSE);
            event.kind = KEY_INPUT;
            event.is_down = down ? 1 : 0;
            event.key = MOUSE_BUTTON_LEFT;
            if (only_window) {
                f32 scale_x = 1, scale_y = 1;
                pixels_per_point(only_window, scale_x, scale_y);
                event.pointer_x = static_cast<s32>(static_cast<f32>(e.button.x) * scale_x);
                event.pointer_y = static_cast<s32>(static_cast<f32>(e.button.y) * scale_y);
            }
            frame_events.push_back(event);
            break;
        }
        case SDL_MOUSEMOTION: {
            if (!only_window) break;
            f32 scale_x = 1, scale_y = 1;
            pixels_per_point(only_window, scale_x, scale_y);
            event.kind = POINTER_MOVED;
            event.pointer_x = static_cast<s32>(static_cast<f32>(e.motion.x) * scale_x);
            event.pointer_y = static_cast<s32>(static_cast<f32>(e.motion.y) * scale_y);
            frame_events.push_back(event);
            break;
        }
        case SDL_MOUSEWHEEL: {
            if (e.wheel.y == 0) break;
            s32 notches = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.y : e.wheel.y;
            event.kind = WHEEL_INPUT;
            event.wheel_amount = notches * 120;
            frame_events.push_back(event);
            break;
        }
        default:
            break;
        }
    }
}

Display_Size sdl_display_size(Window *window) {
    Display_Size size;
    SDL_DisplayMode mode;
    int display = window ? SDL_GetWindowDisplayIndex(sdl_of(window)) : 0;
    if (SDL_GetDesktopDisplayMode(display < 0 ? 0 : display, &mode) == 0) {
        size.width = mode.w;
        size.height = mode.h;
    }
    return size;
}

Mouse_Position sdl_mouse_position(Window *window, bool flip) {
    Mouse_Position result;
    int global_x = 0, global_y = 0, window_x = 0, window_y = 0;
    SDL_GetGlobalMouseState(&global_x, &global_y);
    SDL_GetWindowPosition(sdl_of(window), &window_x, &window_y);
    result.x = global_x - window_x;
    result.y = global_y - window_y;
    if (flip) {
        int width = 0, height = 0;
        SDL_GetWindowSize(sdl_of(window), &width, &height);
        result.y = height - result.y;
    }
    f32 scale_x = 1, scale_y = 1;
    pixels_per_point(window, scale_x, scale_y);
    result.x = static_cast<s64>(static_cast<f32>(result.x) * scale_x);
    result.y = static_cast<s64>(static_cast<f32>(result.y) * scale_y);
    result.ok = true;
    return result;
}

bool sdl_set_fullscreen(Window *window, bool on, Saved_Placement &saved) {
    SDL_Window *sdl = sdl_of(window);
    if (on) {
        SDL_GetWindowPosition(sdl, &saved.x, &saved.y);
        SDL_GetWindowSize(sdl, &saved.width, &saved.height);
        saved.was_bordered = (SDL_GetWindowFlags(sdl) & SDL_WINDOW_BORDERLESS) == 0;
        // On X11 SDL's fullscreen needs a window manager that has the state, and
        // SDL cannot tell whether there is one; X11 is the other backend's, so
        // here (asked for by name) the window covers the screen itself.
        std::string_view driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
        saved.used_system_fullscreen =
            driver != "x11" && SDL_SetWindowFullscreen(sdl, SDL_WINDOW_FULLSCREEN_DESKTOP) == 0;
        if (saved.used_system_fullscreen) return true;
        SDL_Rect bounds;
        int display = SDL_GetWindowDisplayIndex(sdl);
        if (display < 0 || SDL_GetDisplayBounds(display, &bounds) != 0) return false;
        SDL_SetWindowBordered(sdl, SDL_FALSE);
        SDL_SetWindowPosition(sdl, bounds.x, bounds.y);
        SDL_SetWindowSize(sdl, bounds.w, bounds.h);
        return true;
    }
    if (saved.width <= 0 || saved.height <= 0) return false;  // never entered fullscreen
    if (saved.used_system_fullscreen) SDL_SetWindowFullscreen(sdl, 0);
    SDL_SetWindowBordered(sdl, saved.was_bordered ? SDL_TRUE : SDL_FALSE);
    SDL_SetWindowSize(sdl, saved.width, saved.height);
    SDL_SetWindowPosition(sdl, saved.x, saved.y);
    return true;
}

bool sdl_create_gl_context(Window *window, int major, int minor, std::string &error) {
    Sdl_Window &w = *static_cast<Sdl_Window *>(window->native);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, major);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, minor);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    w.gl = SDL_GL_CreateContext(w.sdl);
    if (!w.gl) {
        error = SDL_GetError();
        return false;
    }
    SDL_GL_MakeCurrent(w.sdl, w.gl);
    return true;
}

void sdl_window_drawable_size(Window *window, s32 &width, s32 &height) {
    SDL_GL_GetDrawableSize(sdl_of(window), &width, &height);
}

void sdl_swap_window_buffers(Window *window) { SDL_GL_SwapWindow(sdl_of(window)); }

// SDL leaves the background to the first frame, and takes no plain pixels.
bool sdl_window_paints_background(Window *) { return false; }
bool sdl_show_window_pixels(Window *, u8 *, s32, s32, s32, s32) { return false; }

// SDL 2 puts only text on the clipboard: the path is offered, the image is not.
bool sdl_offer_clipboard(Window *, Clipboard_Offer offer) { return SDL_SetClipboardText(offer.text.c_str()) == 0; }

}  // namespace

Key_Code key_code_from_backend(s32 backend_key) {
    if (backend_key >= SDLK_a && backend_key <= SDLK_z) return static_cast<Key_Code>(backend_key - SDLK_a + 'A');
    switch (backend_key) {
    case SDLK_ESCAPE: return ESCAPE;
    case SDLK_SPACE:  return SPACEBAR;
    case SDLK_LEFT:   return ARROW_LEFT;
    case SDLK_RIGHT:  return ARROW_RIGHT;
    case SDLK_UP:     return ARROW_UP;
    case SDLK_DOWN:   return ARROW_DOWN;
    case SDLK_PAGEUP:   return PAGE_UP;
    case SDLK_PAGEDOWN: return PAGE_DOWN;
    case SDLK_HOME:   return HOME;
    case SDLK_END:    return END;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return ENTER;
    case SDLK_DELETE: return DELETE;
    case SDLK_F11:    return F11;
    case SDLK_PLUS:
    case SDLK_KP_PLUS:   return static_cast<Key_Code>('+');
    case SDLK_MINUS:
    case SDLK_KP_MINUS:  return static_cast<Key_Code>('-');
    case SDLK_EQUALS:
    case SDLK_KP_EQUALS: return static_cast<Key_Code>('=');
    case SDLK_0:
    case SDLK_KP_0:      return static_cast<Key_Code>('0');
    case SDLK_1:
    case SDLK_KP_1:      return static_cast<Key_Code>('1');
    default:          return UNKNOWN;
    }
}

const Window_Backend SDL_BACKEND = {
    "sdl",
    sdl_connect,
    sdl_open_window,
    sdl_pump_window_events,
    sdl_wake_main_thread,
    sdl_display_size,
    sdl_mouse_position,
    sdl_set_fullscreen,
    sdl_create_gl_context,
    sdl_window_drawable_size,
    sdl_swap_window_buffers,
    sdl_window_paints_background,
    sdl_show_window_pixels,
    sdl_offer_clipboard,
};
