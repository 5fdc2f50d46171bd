// OpenGL on the X11 window SDL made without asking SDL for OpenGL. A window made
// for OpenGL makes SDL load the GL driver (on a software renderer, LLVM with it)
// before the window exists; made plainly, the window is up at once, can show a
// first frame of plain pixels, and the driver loads afterwards. Also the early
// window (window_x11_early.h), made before SDL's video start. Kept apart from
// window_sdl2.cpp because the X11 headers define names the viewer uses too.
// Main thread only, but for the thread that watches the early connection.
#include <SDL.h>
#include <SDL_syswm.h>
#include "window/sdl_library.h"

#include <string>

#include "base/system.h"
#include "window/window_x11_early.h"

#if defined(SDL_VIDEO_DRIVER_X11)
#include <epoxy/glx.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {
struct X11_Target {
    Display *display = nullptr;
    ::Window window = 0;
};

bool x11_target(SDL_Window *sdl, X11_Target &target) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(sdl, &info) || info.subsystem != SDL_SYSWM_X11) return false;
    target.display = info.info.x11.display;
    target.window = info.info.x11.window;
    return target.display && target.window;
}

int lowest_bit(unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++shift;
    return shift;
}

int ignore_x_errors(Display *, XErrorEvent *) { return 0; }

// Pixels made of red, green and blue fields. SDL prefers DirectColor visuals,
// to which it gives an identity colour map, so the same fields hold there.
bool has_colour_fields(const Visual *visual) {
    return visual && (visual->c_class == TrueColor || visual->c_class == DirectColor);
}

// RGBA rows, width * 4 bytes each, put on the window at (x, y) through its own visual.
// The pixels are turned into the visual's layout in place.
bool put_pixels(Display *display, ::Window window, uint8_t *rgba, int x, int y, int width, int height) {
    if (!rgba || width <= 0 || height <= 0) return false;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || !attributes.visual) return false;
    const Visual *visual = attributes.visual;
    if (!has_colour_fields(visual) || attributes.depth < 24) return false;
    int shifts[3] = {lowest_bit(visual->red_mask), lowest_bit(visual->green_mask), lowest_bit(visual->blue_mask)};
    XImage *image = XCreateImage(display, attributes.visual, static_cast<unsigned>(attributes.depth), ZPixmap, 0,
                                 nullptr, static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    if (!image) return false;
    if (image->bits_per_pixel != 32) {
        XDestroyImage(image);
        return false;
    }
    size_t count = static_cast<size_t>(width) * height;
    for (size_t i = 0; i < count; ++i) {
        uint8_t *p = rgba + i * 4;
        uint32_t pixel = static_cast<uint32_t>(p[0]) << shifts[0] | static_cast<uint32_t>(p[1]) << shifts[1] |
                         static_cast<uint32_t>(p[2]) << shifts[2];
        std::memcpy(p, &pixel, 4);
    }
    image->data = reinterpret_cast<char *>(rgba);
    const uint16_t one = 1;  // the pixels are in this machine's byte order; Xlib swaps if the server's differs
    image->byte_order = *reinterpret_cast<const uint8_t *>(&one) ? LSBFirst : MSBFirst;
    GC gc = XCreateGC(display, window, 0, nullptr);
    XPutImage(display, window, gc, image, 0, 0, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFreeGC(display, gc);
    XFlush(display);
    image->data = nullptr;  // the caller's
    XDestroyImage(image);
    return true;
}

unsigned long background_pixel(const Visual *visual, const float colour[3]) {
    unsigned long masks[3] = {visual->red_mask, visual->green_mask, visual->blue_mask};
    unsigned long pixel = 0;
    for (int i = 0; i < 3; ++i) {
        float c = colour[i] < 0 ? 0 : colour[i] > 1 ? 1 : colour[i];
        unsigned long top = masks[i] >> lowest_bit(masks[i]);
        pixel |= (static_cast<unsigned long>(c * static_cast<float>(top) + 0.5f) << lowest_bit(masks[i])) & masks[i];
    }
    return pixel;
}
}  // namespace

bool plain_window_possible() {
    const char *driver = SDL_GetCurrentVideoDriver();
    return driver && std::strcmp(driver, "x11") == 0;
}

bool put_window_pixels(SDL_Window *sdl, uint8_t *rgba, int x, int y, int width, int height) {
    X11_Target target;
    return x11_target(sdl, target) && put_pixels(target.display, target.window, rgba, x, y, width, height);
}

// The X server paints exposed parts of the window in this colour, from the
// moment the window maps until (and around) the frames drawn into it.
void set_window_background(SDL_Window *sdl, const float colour[3]) {
    X11_Target target;
    if (!x11_target(sdl, target)) return;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(target.display, target.window, &attributes) || !has_colour_fields(attributes.visual))
        return;
    XSetWindowBackground(target.display, target.window, background_pixel(attributes.visual, colour));
    XClearWindow(target.display, target.window);
    XFlush(target.display);
}

// A core-profile context of that version on the window's own visual, made current.
bool create_glx_context(SDL_Window *sdl, int major, int minor, std::string &error) {
    X11_Target target;
    if (!x11_target(sdl, target)) {
        error = "the window is not an X11 window";
        return false;
    }
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(target.display, target.window, &attributes) || !attributes.visual) {
        error = "the window's visual is unknown";
        return false;
    }
    VisualID wanted_visual = XVisualIDFromVisual(attributes.visual);
    int screen = XScreenNumberOfScreen(attributes.screen);
    const int config_attributes[] = {GLX_X_RENDERABLE, True, GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_RENDER_TYPE,
                                     GLX_RGBA_BIT, GLX_DOUBLEBUFFER, True, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8,
                                     GLX_BLUE_SIZE, 8, None};
    int count = 0;
    GLXFBConfig *configs = glXChooseFBConfig(target.display, screen, config_attributes, &count);
    GLXFBConfig chosen = nullptr;
    for (int i = 0; configs && i < count && !chosen; ++i) {
        int visual = 0;
        if (glXGetFBConfigAttrib(target.display, configs[i], GLX_VISUAL_ID, &visual) == Success &&
            static_cast<VisualID>(visual) == wanted_visual)
            chosen = configs[i];
    }
    if (configs) XFree(configs);
    if (!chosen) {
        error = "no double-buffered RGB configuration matches the window's visual";
        return false;
    }
    if (!epoxy_has_glx_extension(target.display, screen, "GLX_ARB_create_context_profile")) {
        error = "GLX_ARB_create_context_profile is missing";
        return false;
    }
    const int context_attributes[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, major, GLX_CONTEXT_MINOR_VERSION_ARB, minor,
                                      GLX_CONTEXT_PROFILE_MASK_ARB, GLX_CONTEXT_CORE_PROFILE_BIT_ARB, None};
    // A refused version is an X error, not a null return alone: keep it from ending the process.
    XSync(target.display, False);
    int (*previous)(Display *, XErrorEvent *) = XSetErrorHandler(ignore_x_errors);
    GLXContext context = glXCreateContextAttribsARB(target.display, chosen, nullptr, True, context_attributes);
    XSync(target.display, False);
    XSetErrorHandler(previous);
    if (!context) {
        error = "the driver refuses an OpenGL " + std::to_string(major) + "." + std::to_string(minor) +
                " core context";
        return false;
    }
    if (!glXMakeCurrent(target.display, target.window, context)) {
        glXDestroyContext(target.display, context);
        error = "the OpenGL context cannot be made current";
        return false;
    }
    return true;
}

void swap_glx_buffers(SDL_Window *sdl) {
    X11_Target target;
    if (x11_target(sdl, target)) glXSwapBuffers(target.display, target.window);
}

// The X screen's size in one connection, where SDL would use X11: its video
// start takes tens of milliseconds more. With several monitors the screen
// spans them all, so it is at least the size of any one. The same connection
// then makes the window (below). It stays open until SDL has its own: an X
// server left without clients resets itself.
static Display *size_connection = nullptr;

bool x11_screen_size(int &width, int &height) {
    const char *driver = std::getenv("SDL_VIDEODRIVER");  // SDL is not loaded yet
    if (size_connection || (driver && std::strcmp(driver, "x11") != 0)) return false;
    size_connection = XOpenDisplay(nullptr);
    if (!size_connection) return false;
    width = DisplayWidth(size_connection, DefaultScreen(size_connection));
    height = DisplayHeight(size_connection, DefaultScreen(size_connection));
    return width > 0 && height > 0;
}

// ---- The early window -----------------------------------------------------------
// Made on size_connection before SDL's video start, so that the first picture
// is up while SDL starts. SDL adopts it afterwards; from then on SDL's
// connection takes its events, except the window manager's close requests,
// which go to the client that made the window: a thread watches for them.

namespace {
struct Early_Window {
    ::Window window = 0;
    int width = 0, height = 0;
    Atom wm_protocols = 0, wm_delete_window = 0;
    bool exposed = false;                // viewable: what is put on it now stays
    std::vector<Early_Input> held;       // read while waiting to be viewable
    std::thread watcher;                 // after the hand-over
    std::mutex lock;
    std::condition_variable drained;
    std::atomic<bool> readable{false};   // the watcher saw data; the main thread reads it
};
// Never destroyed: the watcher waits on it while the program ends.
Early_Window &early = *new Early_Window;

const long EARLY_EVENTS = ExposureMask | StructureNotifyMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                          ButtonReleaseMask | PointerMotionMask | FocusChangeMask;
// What SDL selects on the windows it makes.
const long SDL_EVENTS = FocusChangeMask | EnterWindowMask | LeaveWindowMask | ExposureMask | ButtonPressMask |
                        ButtonReleaseMask | PointerMotionMask | KeyPressMask | KeyReleaseMask | PropertyChangeMask |
                        StructureNotifyMask | KeymapStateMask;

int32_t sdl_key_of(KeySym symbol) {
    if (symbol >= XK_a && symbol <= XK_z) return static_cast<int32_t>(SDLK_a + (symbol - XK_a));
    switch (symbol) {
    case XK_Escape:      return SDLK_ESCAPE;
    case XK_space:       return SDLK_SPACE;
    case XK_Left:        return SDLK_LEFT;
    case XK_Right:       return SDLK_RIGHT;
    case XK_F11:         return SDLK_F11;
    case XK_plus:        return SDLK_PLUS;
    case XK_minus:       return SDLK_MINUS;
    case XK_equal:       return SDLK_EQUALS;
    case XK_0:           return SDLK_0;
    case XK_KP_Add:      return SDLK_KP_PLUS;
    case XK_KP_Subtract: return SDLK_KP_MINUS;
    case XK_KP_Equal:    return SDLK_KP_EQUALS;
    case XK_KP_0:
    case XK_KP_Insert:   return SDLK_KP_0;
    default:             return SDLK_UNKNOWN;
    }
}

void translate(XEvent &e, std::vector<Early_Input> &out) {
    Early_Input input;
    switch (e.type) {
    case KeyPress:
    case KeyRelease:
        input.kind = EARLY_KEY;
        input.down = e.type == KeyPress;
        input.key = sdl_key_of(XLookupKeysym(&e.xkey, 0));
        break;
    case ButtonPress:
    case ButtonRelease:
        input.kind = EARLY_BUTTON;
        input.down = e.type == ButtonPress;
        input.button = static_cast<int32_t>(e.xbutton.button);
        input.x = e.xbutton.x;
        input.y = e.xbutton.y;
        break;
    case MotionNotify:
        input.kind = EARLY_MOTION;
        input.x = e.xmotion.x;
        input.y = e.xmotion.y;
        break;
    case Expose:
        early.exposed = true;
        if (e.xexpose.count != 0) return;
        input.kind = EARLY_EXPOSED;
        break;
    case UnmapNotify:
        early.exposed = false;
        input.kind = EARLY_HIDDEN;
        break;
    case ConfigureNotify:
        if (e.xconfigure.width == early.width && e.xconfigure.height == early.height) return;
        early.width = e.xconfigure.width;
        early.height = e.xconfigure.height;
        input.kind = EARLY_RESIZED;
        input.x = early.width;
        input.y = early.height;
        break;
    case ClientMessage:
        if (e.xclient.message_type != early.wm_protocols ||
            static_cast<Atom>(e.xclient.data.l[0]) != early.wm_delete_window)
            return;
        input.kind = EARLY_CLOSE;
        break;
    default:
        return;
    }
    out.push_back(input);
}

void read_queued(std::vector<Early_Input> &out) {
    while (XPending(size_connection)) {
        XEvent e;
        XNextEvent(size_connection, &e);
        translate(e, out);
    }
}

// What was read while waiting to be viewable, then what is queued, in order.
void take_inputs(std::vector<Early_Input> &out) {
    out.insert(out.end(), early.held.begin(), early.held.end());
    early.held.clear();
    read_queued(out);
}

// Waits up to wait_ms for the connection to have something to read.
void wait_readable(int wait_ms) {
    if (wait_ms <= 0 || XPending(size_connection)) return;
    pollfd p{ConnectionNumber(size_connection), POLLIN, 0};
    poll(&p, 1, wait_ms);
}
}  // namespace

bool open_early_window(int x, int y, int width, int height, const char *title, const char *class_name,
                       const float colour[3]) {
    if (!size_connection || early.window) return false;
    Display *display = size_connection;
    int screen = DefaultScreen(display);
    Visual *visual = DefaultVisual(display, screen);
    if (!has_colour_fields(visual) || DefaultDepth(display, screen) < 24) return false;
    XSetWindowAttributes attributes{};
    attributes.background_pixel = background_pixel(visual, colour);
    attributes.event_mask = EARLY_EVENTS;
    ::Window window = XCreateWindow(display, RootWindow(display, screen), x, y, static_cast<unsigned>(width),
                                    static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                    CWBackPixel | CWEventMask, &attributes);
    if (!window) return false;
    XSizeHints *size_hints = XAllocSizeHints();
    XWMHints *wm_hints = XAllocWMHints();
    XClassHint *class_hint = XAllocClassHint();
    if (!size_hints || !wm_hints || !class_hint) {
        XFree(size_hints);
        XFree(wm_hints);
        XFree(class_hint);
        XDestroyWindow(display, window);
        return false;
    }
    size_hints->flags = USPosition;
    size_hints->x = x;
    size_hints->y = y;
    wm_hints->flags = InputHint;
    wm_hints->input = True;
    std::string name = class_name;
    class_hint->res_name = name.data();
    class_hint->res_class = name.data();
    XSetWMProperties(display, window, nullptr, nullptr, nullptr, 0, size_hints, wm_hints, class_hint);
    XFree(size_hints);
    XFree(wm_hints);
    XFree(class_hint);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const unsigned char *title_bytes = reinterpret_cast<const unsigned char *>(title);
    int title_length = static_cast<int>(std::strlen(title));
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    title_bytes, title_length);
    XChangeProperty(display, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace, title_bytes, title_length);
    long pid = static_cast<long>(getpid());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&pid), 1);
    Atom normal = XInternAtom(display, "_NET_WM_WINDOW_TYPE_NORMAL", False);
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<unsigned char *>(&normal), 1);
    early.wm_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    early.wm_delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window, &early.wm_delete_window, 1);
    // Held keys report no release-and-press pairs, as with SDL.
    XkbSetDetectableAutoRepeat(display, True, nullptr);
    XMapWindow(display, window);
    XFlush(display);
    early.window = window;
    early.width = width;
    early.height = height;
    return true;
}

void pump_early_window(int wait_ms, std::vector<Early_Input> &out) {
    if (!early.window) return;
    wait_readable(wait_ms);
    take_inputs(out);
}

void early_window_size(int &width, int &height) {
    width = early.width;
    height = early.height;
}

unsigned long early_window_id() { return early.window; }

bool put_early_window_pixels(uint8_t *rgba, int x, int y, int width, int height) {
    if (!early.window) return false;
    // Pixels put before the window is viewable are lost: wait for its first
    // exposure, a short while at most (a window manager may hold it back).
    static const f64 MOST_WAIT_SECONDS = 0.25;
    f64 until = monotonic_seconds() + MOST_WAIT_SECONDS;
    read_queued(early.held);
    for (f64 left = MOST_WAIT_SECONDS; !early.exposed && left > 0; left = until - monotonic_seconds()) {
        wait_readable(static_cast<int>(left * 1000) + 1);
        read_queued(early.held);
    }
    return put_pixels(size_connection, early.window, rgba, x, y, width, height);
}

void wake_main_thread();

void hand_over_early_window(SDL_Window *sdl, std::vector<Early_Input> &out) {
    if (!early.window) return;
    // The early connection lets go first: a button press goes to one client only.
    XSelectInput(size_connection, early.window, NoEventMask);
    XSync(size_connection, False);
    take_inputs(out);
    X11_Target target;
    if (x11_target(sdl, target)) {
        XSelectInput(target.display, target.window, SDL_EVENTS);
        XFlush(target.display);
    }
    early.watcher = std::thread([] {
        pollfd p{ConnectionNumber(size_connection), POLLIN, 0};
        for (;;) {
            if (poll(&p, 1, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return;  // the server has gone: nothing more will come
            if (!(p.revents & POLLIN)) continue;
            early.readable = true;
            wake_main_thread();
            std::unique_lock<std::mutex> hold(early.lock);
            early.drained.wait(hold, [] { return !early.readable.load(); });
        }
    });
    early.watcher.detach();
}

bool early_window_close_requested() {
    if (!early.readable) return false;
    std::vector<Early_Input> inputs;
    read_queued(inputs);
    {
        std::lock_guard<std::mutex> hold(early.lock);
        early.readable = false;
    }
    early.drained.notify_one();
    for (const Early_Input &input : inputs)
        if (input.kind == EARLY_CLOSE) return true;
    return false;
}

void end_screen_size_connection() {
    if (early.window) return;  // it made the window, and hears the close requests
    if (size_connection) XCloseDisplay(size_connection);
    size_connection = nullptr;
}

#else
bool plain_window_possible() { return false; }
bool put_window_pixels(SDL_Window *, unsigned char *, int, int, int, int) { return false; }
void set_window_background(SDL_Window *, const float *) {}
bool create_glx_context(SDL_Window *, int, int, std::string &error) {
    error = "no X11 support";
    return false;
}
void swap_glx_buffers(SDL_Window *) {}
bool x11_screen_size(int &, int &) { return false; }
void end_screen_size_connection() {}
bool open_early_window(int, int, int, int, const char *, const char *, const float *) { return false; }
void pump_early_window(int, std::vector<Early_Input> &) {}
void early_window_size(int &width, int &height) { width = height = 0; }
unsigned long early_window_id() { return 0; }
bool put_early_window_pixels(uint8_t *, int, int, int, int) { return false; }
void hand_over_early_window(SDL_Window *, std::vector<Early_Input> &) {}
bool early_window_close_requested() { return false; }
#endif
