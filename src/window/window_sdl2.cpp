// Window and input over SDL2. Main thread only.
// SDL places the client area, not the outer frame: without a window manager the
// two coincide. Fullscreen falls back to a borderless display-sized window where
// the window manager cannot do it (or there is none).
#include "window/window.h"
#include "window/window_backend.h"
#include "window/window_x11_early.h"

#include <SDL.h>
#include "window/sdl_library.h"

#ifdef _WIN32
#include <windows.h>  // first: the other two build on it
#include <dwmapi.h>
#include <timeapi.h>
#include <SDL_syswm.h>
#endif

#include <algorithm>
#include <array>

struct Window {
    SDL_Window   *sdl = nullptr;
    SDL_GLContext gl  = nullptr;
    f32           colour[3] = {};
    bool          plain = false;  // made without SDL's OpenGL: GLX directly (window_glx.cpp)
    // Made on X11 before SDL's video start (window_x11_early.h); SDL adopts it
    // when first needed after the first picture, until then sdl is null.
    bool          early = false;
    bool          adopted = false;
};

std::vector<Input_Event> frame_events;

// Live in their own files because the X11 headers clash with our names.
bool window_manager_supports_fullscreen(SDL_Window *window);
bool set_adopted_window_fullscreen(SDL_Window *window, bool on, bool use_window_manager, int x, int y, int width,
                                   int height);
bool adopted_window_placement(SDL_Window *window, int &x, int &y, int &width, int &height);
bool plain_window_possible();
bool put_window_pixels(SDL_Window *sdl, u8 *rgba, int x, int y, int width, int height);
bool create_glx_context(SDL_Window *sdl, int major, int minor, std::string &error);
void swap_glx_buffers(SDL_Window *sdl);
void set_window_background(SDL_Window *sdl, const f32 colour[3]);
bool x11_screen_size(int &width, int &height);
void end_screen_size_connection();

static std::vector<Resize_Record> gathered_resizes;     // since the last pending_window_resizes
static std::array<bool, SDL_NUM_SCANCODES> key_is_down; // releases only for keys seen down
static bool left_button_is_down = false;
static Window *only_window = nullptr;                   // events carry SDL ids; we have one window
static u32 wake_event_type = 0;                         // set once when the video subsystem starts
static std::vector<Input_Event> handed_over_events;     // came to the early window before SDL took it
static std::vector<s32> early_keys_down;                // SDL keycodes held while the window was early

static void pixels_per_point(Window *window, f32 &x, f32 &y);

void append_value(std::string &out, Key_Code key) {
    switch (key) {
    case UNKNOWN:           out += "UNKNOWN"; return;
    case ESCAPE:            out += "ESCAPE"; return;
    case SPACEBAR:          out += "SPACEBAR"; return;
    case ARROW_LEFT:        out += "ARROW_LEFT"; return;
    case ARROW_RIGHT:       out += "ARROW_RIGHT"; return;
    case F11:               out += "F11"; return;
    case MOUSE_BUTTON_LEFT: out += "MOUSE_BUTTON_LEFT"; return;
    }
    out += "(enum out of range: ";
    append_value(out, static_cast<u32>(key));
    out += ")";
}

Key_Code key_code_from_backend(s32 backend_key) {
    if (backend_key >= SDLK_a && backend_key <= SDLK_z) return static_cast<Key_Code>(backend_key - SDLK_a + 'A');
    switch (backend_key) {
    case SDLK_ESCAPE: return ESCAPE;
    case SDLK_SPACE:  return SPACEBAR;
    case SDLK_LEFT:   return ARROW_LEFT;
    case SDLK_RIGHT:  return ARROW_RIGHT;
    case SDLK_F11:    return F11;
    case SDLK_PLUS:
    case SDLK_KP_PLUS:   return static_cast<Key_Code>('+');
    case SDLK_MINUS:
    case SDLK_KP_MINUS:  return static_cast<Key_Code>('-');
    case SDLK_EQUALS:
    case SDLK_KP_EQUALS: return static_cast<Key_Code>('=');
    case SDLK_0:
    case SDLK_KP_0:      return static_cast<Key_Code>('0');
    default:          return UNKNOWN;
    }
}

static void report_window_failure(const char *what) {
    write_standard_error("CreateWindowExW returned 0.\n");
    log_error("% failed: %", what, SDL_GetError());
}

// Connects to the display once, for open_window and display_size alike.
// Failures are reported only when `report` is set; a later call tries again.
static bool start_video(bool report) {
    std::string error;
    if (!load_sdl_library(error)) {
        if (report) {
            write_standard_error("CreateWindowExW returned 0.\n");
            log_error("Opening the display failed: %", error);
        }
        return false;
    }
    if (SDL_WasInit(SDL_INIT_VIDEO)) return true;
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // A click that focuses the window is still a click.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    bool started = SDL_Init(SDL_INIT_VIDEO) == 0;
    end_screen_size_connection();  // SDL has its own by now
    if (!started) {
        if (report) report_window_failure("Opening the display");
        return false;
    }
    // With no display SDL falls back to drivers that show nothing: a window
    // nobody can see or close. Only an explicit request may use them.
    std::string_view driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
    if ((driver == "offscreen" || driver == "dummy") && !SDL_getenv("SDL_VIDEODRIVER")) {
        SDL_Quit();
        SDL_SetError("no display is available (is DISPLAY or WAYLAND_DISPLAY set?)");
        if (report) report_window_failure("Opening the display");
        return false;
    }
    wake_event_type = SDL_RegisterEvents(1);
    if (wake_event_type == static_cast<u32>(-1)) wake_event_type = 0;
    SDL_EventState(SDL_DROPFILE, SDL_DISABLE);
    SDL_EventState(SDL_DROPTEXT, SDL_DISABLE);
    return true;
}

Window *open_window(s32 client_width, s32 client_height, std::string_view title, s32 x, s32 y,
                    Window *parent, const f32 colour[3]) {
    (void)parent;  // only top-level windows are made here
    std::string title_c(title);
    std::vector<std::string_view> arguments = program_arguments();
    std::string class_name(arguments.empty() ? "viewer" : file_name_of_path(arguments[0]));
    if (open_early_window(x, y, client_width, client_height, title_c.c_str(), class_name.c_str(), colour)) {
        Window *window = new Window{};
        window->plain = window->early = true;
        for (int i = 0; i < 3; ++i) window->colour[i] = colour[i];
        only_window = window;
        return window;
    }
    if (!start_video(true)) return nullptr;
    // On X11 the window is made plainly and gets its OpenGL context from GLX
    // later, so that it is up (and can show a first frame) before the driver loads.
    bool plain = plain_window_possible();
    u32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_SHOWN | (plain ? 0 : SDL_WINDOW_OPENGL);
    SDL_Window *sdl = SDL_CreateWindow(title_c.c_str(), x, y, client_width, client_height, flags);
    if (!sdl) {
        report_window_failure("Creating the window");
        return nullptr;
    }
    Window *window = new Window{};
    window->sdl = sdl;
    window->plain = plain;
    for (int i = 0; i < 3; ++i) window->colour[i] = colour[i];
    if (plain) set_window_background(sdl, colour);
    only_window = window;
    return window;
}

static void note_resize(Window *window);

static void append_early_inputs(const std::vector<Early_Input> &inputs, std::vector<Input_Event> &out) {
    for (const Early_Input &input : inputs) {
        Input_Event event;
        switch (input.kind) {
        case EARLY_KEY: {
            auto held = std::find(early_keys_down.begin(), early_keys_down.end(), input.key);
            bool was_down = held != early_keys_down.end();
            if (!input.down && !was_down) continue;
            if (input.down && !was_down) early_keys_down.push_back(input.key);
            if (!input.down) early_keys_down.erase(held);
            event.kind = KEY_INPUT;
            event.is_down = input.down ? 1 : 0;
            event.key = key_code_from_backend(input.key);
            event.auto_repeat = input.down && was_down;
            break;
        }
        case EARLY_BUTTON:
            if (input.button == 4 || input.button == 5) {
                if (!input.down) continue;
                event.kind = WHEEL_INPUT;
                event.wheel_amount = input.button == 4 ? 120 : -120;
            } else if (input.button == 1) {
                if (!input.down && !left_button_is_down) continue;
                left_button_is_down = input.down;
                event.kind = KEY_INPUT;
                event.is_down = input.down ? 1 : 0;
                event.key = MOUSE_BUTTON_LEFT;
            } else {
                continue;
            }
            break;
        case EARLY_MOTION:
            event.kind = POINTER_MOVED;
            event.pointer_x = input.x;
            event.pointer_y = input.y;
            break;
        case EARLY_EXPOSED: event.kind = WINDOW_EXPOSED; break;
        case EARLY_HIDDEN:  event.kind = WINDOW_HIDDEN; break;
        case EARLY_CLOSE:   event.kind = CLOSE_REQUEST; break;
        case EARLY_RESIZED:
            if (only_window) note_resize(only_window);
            continue;
        }
        out.push_back(event);
    }
}

// SDL takes over the early window: its video starts now, after the first picture.
static bool adopt_early_window(Window *window) {
    if (!window || window->sdl) return window != nullptr;
    if (!start_video(true)) return false;
    SDL_Window *sdl = SDL_CreateWindowFrom(reinterpret_cast<const void *>(early_window_id()));
    if (!sdl) {
        report_window_failure("Taking over the window");
        return false;
    }
    window->sdl = sdl;
    window->early = false;
    window->adopted = true;
    std::vector<Early_Input> inputs;
    hand_over_early_window(sdl, inputs);
    append_early_inputs(inputs, handed_over_events);
    // Keys held across the hand-over: their releases come through SDL.
    for (s32 key : early_keys_down) {
        SDL_Scancode scancode = SDL_GetScancodeFromKey(key);
        if (scancode > 0 && scancode < SDL_NUM_SCANCODES) key_is_down[scancode] = true;
    }
    early_keys_down.clear();
    return true;
}

static void note_resize(Window *window) {
    Resize_Record record{window, 0, 0};
    window_drawable_size(window, record.client_width, record.client_height);
    for (Resize_Record &gathered : gathered_resizes) {
        if (gathered.window == window) {
            gathered = record;
            return;
        }
    }
    gathered_resizes.push_back(record);
}

static void append_characters(std::string_view utf8) {
    for (size_t at = 0; at < utf8.size();) {
        u32 code = next_code_point(utf8, at);
        if (code <= 31) continue;
        Input_Event event;
        event.kind = CHARACTER_INPUT;
        event.character = code;
        frame_events.push_back(event);
    }
}

void wake_main_thread() {
    if (!wake_event_type) return;  // also while SDL is not loaded
    SDL_Event e{};
    e.type = wake_event_type;
    SDL_PushEvent(&e);  // SDL's event queue is safe to push from any thread
}

Display_Size display_size(Window *window) {
    Display_Size size;
    if (!window && !start_video(false)) return size;
    if (window && !adopt_early_window(window)) return size;
    SDL_DisplayMode mode;
    int display = window ? SDL_GetWindowDisplayIndex(window->sdl) : 0;
    if (SDL_GetDesktopDisplayMode(display < 0 ? 0 : display, &mode) == 0) {
        size.width = mode.w;
        size.height = mode.h;
    }
    return size;
}

Display_Size display_size_before_window() {
    int width = 0, height = 0;
    if ((!sdl_library.loaded || !SDL_WasInit(SDL_INIT_VIDEO)) && x11_screen_size(width, height)) return {width, height};
    return display_size(nullptr);
}

void pump_window_events(s32 wait_ms) {
    frame_events.clear();
    if (only_window && only_window->early) {
        std::vector<Early_Input> inputs;
        pump_early_window(wait_ms, inputs);
        append_early_inputs(inputs, frame_events);
        return;
    }
    if (!handed_over_events.empty()) {
        frame_events.swap(handed_over_events);
        wait_ms = 0;
    }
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
                note_resize(only_window);
            } else if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SHOWN ||
                       e.window.event == SDL_WINDOWEVENT_RESTORED) {
                event.kind = WINDOW_EXPOSED;
                frame_events.push_back(event);
            } else if (e.window.event == SDL_WINDOWEVENT_HIDDEN || e.window.event == SDL_WINDOWEVENT_MINIMIZED) {
                event.kind = WINDOW_HIDDEN;
                frame_events.push_back(event);
            } else if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
                // The window goes away at once; the viewer ends after this pass.
                SDL_HideWindow(only_window->sdl);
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
    // The window manager's close request for a window made before SDL started.
    if (only_window && early_window_close_requested()) {
        SDL_HideWindow(only_window->sdl);
        Input_Event event;
        event.kind = CLOSE_REQUEST;
        frame_events.push_back(event);
    }
}

std::vector<Resize_Record> pending_window_resizes() {
    std::vector<Resize_Record> records;
    records.swap(gathered_resizes);
    return records;
}

// Drawable pixels per window point: 1 unless the display is scaled.
static void pixels_per_point(Window *window, f32 &x, f32 &y) {
    x = y = 1;
    if (!window->sdl) return;  // an X11 window: pixels are points
    int points_w = 0, points_h = 0, pixels_w = 0, pixels_h = 0;
    SDL_GetWindowSize(window->sdl, &points_w, &points_h);
    SDL_GL_GetDrawableSize(window->sdl, &pixels_w, &pixels_h);
    x = points_w > 0 && pixels_w > 0 ? static_cast<f32>(pixels_w) / static_cast<f32>(points_w) : 1;
    y = points_h > 0 && pixels_h > 0 ? static_cast<f32>(pixels_h) / static_cast<f32>(points_h) : 1;
}

Mouse_Position mouse_position(Window *window, bool flip) {
    Mouse_Position result;
    if (!adopt_early_window(window)) return result;
    int global_x = 0, global_y = 0, window_x = 0, window_y = 0;
    SDL_GetGlobalMouseState(&global_x, &global_y);
    SDL_GetWindowPosition(window->sdl, &window_x, &window_y);
    result.x = global_x - window_x;
    result.y = global_y - window_y;
    if (flip) {
        int width = 0, height = 0;
        SDL_GetWindowSize(window->sdl, &width, &height);
        result.y = height - result.y;
    }
    f32 scale_x = 1, scale_y = 1;
    pixels_per_point(window, scale_x, scale_y);
    result.x = static_cast<s64>(static_cast<f32>(result.x) * scale_x);
    result.y = static_cast<s64>(static_cast<f32>(result.y) * scale_y);
    result.ok = true;
    return result;
}

bool set_fullscreen(Window *window, bool on, Saved_Placement &saved) {
    print_formatted("desire_fullscreen=%\n", on);
    if (!adopt_early_window(window)) return false;
    SDL_Window *sdl = window->sdl;
    if (on) {
        if (!window->adopted || !adopted_window_placement(sdl, saved.x, saved.y, saved.width, saved.height)) {
            SDL_GetWindowPosition(sdl, &saved.x, &saved.y);
            SDL_GetWindowSize(sdl, &saved.width, &saved.height);
        }
        saved.was_bordered = (SDL_GetWindowFlags(sdl) & SDL_WINDOW_BORDERLESS) == 0;
        saved.used_system_fullscreen = window_manager_supports_fullscreen(sdl);
        if (saved.used_system_fullscreen) {
            if (window->adopted) return set_adopted_window_fullscreen(sdl, true, true, 0, 0, 0, 0);
            return SDL_SetWindowFullscreen(sdl, SDL_WINDOW_FULLSCREEN_DESKTOP) == 0;
        }

        SDL_Rect bounds;
        int display = SDL_GetWindowDisplayIndex(sdl);
        if (display < 0 || SDL_GetDisplayBounds(display, &bounds) != 0) return false;
        if (window->adopted) return set_adopted_window_fullscreen(sdl, true, false, bounds.x, bounds.y, bounds.w, bounds.h);
        SDL_SetWindowBordered(sdl, SDL_FALSE);
        SDL_SetWindowPosition(sdl, bounds.x, bounds.y);
        SDL_SetWindowSize(sdl, bounds.w, bounds.h);
        return true;
    }
    if (saved.width <= 0 || saved.height <= 0) return false;  // never entered fullscreen
    if (window->adopted) {
        // The window manager puts back what it took; without one, so do we.
        if (saved.used_system_fullscreen) return set_adopted_window_fullscreen(sdl, false, true, 0, 0, 0, 0);
        return set_adopted_window_fullscreen(sdl, false, false, saved.x, saved.y, saved.width, saved.height);
    }
    if (saved.used_system_fullscreen) SDL_SetWindowFullscreen(sdl, 0);
    SDL_SetWindowBordered(sdl, saved.was_bordered ? SDL_TRUE : SDL_FALSE);
    SDL_SetWindowSize(sdl, saved.width, saved.height);
    SDL_SetWindowPosition(sdl, saved.x, saved.y);
    return true;
}

void request_dpi_awareness() {
#ifdef _WIN32
    SetProcessDPIAware();
#endif
}

void request_timer_resolution(u32 milliseconds) {
#ifdef _WIN32
    timeBeginPeriod(milliseconds);
#else
    (void)milliseconds;
#endif
}

void request_dark_title_bar(Window *window) {
#ifdef _WIN32
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (window && SDL_GetWindowWMInfo(window->sdl, &info) && info.subsystem == SDL_SYSWM_WINDOWS) {
        BOOL dark = TRUE;
        DwmSetWindowAttribute(info.info.win.window, 20, &dark, sizeof dark);
    }
#else
    (void)window;
#endif
}

// ---- For the renderer ----------------------------------------------------------

bool create_gl_context(Window *window, int major, int minor, std::string &error) {
    if (!adopt_early_window(window)) {
        error = SDL_GetError();
        return false;
    }
    if (window->plain) return create_glx_context(window->sdl, major, minor, error);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, major);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, minor);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    window->gl = SDL_GL_CreateContext(window->sdl);
    if (!window->gl) {
        error = SDL_GetError();
        return false;
    }
    SDL_GL_MakeCurrent(window->sdl, window->gl);
    return true;
}

void window_drawable_size(Window *window, s32 &width, s32 &height) {
    width = height = 0;
    if (window && window->early)
        early_window_size(width, height);
    else if (window)
        SDL_GL_GetDrawableSize(window->sdl, &width, &height);
}

void swap_window_buffers(Window *window) {
    if (window->plain)
        swap_glx_buffers(window->sdl);
    else
        SDL_GL_SwapWindow(window->sdl);
}

bool window_paints_background(Window *window) { return window && window->plain; }

bool show_window_pixels(Window *window, u8 *rgba, s32 x, s32 y, s32 width, s32 height) {
    if (window && window->early) return put_early_window_pixels(rgba, x, y, width, height);
    return window && window->plain && put_window_pixels(window->sdl, rgba, x, y, width, height);
}

void window_background_colour(Window *window, f32 colour[3]) {
    for (int i = 0; i < 3; ++i) colour[i] = window->colour[i];
}
