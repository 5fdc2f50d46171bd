// Asks the X11 window manager whether it can make a window fullscreen. Kept apart
// from window_sdl2.cpp because the X11 headers define names the viewer uses too.
// Main thread only.
#include <SDL.h>
#include <SDL_syswm.h>
#include "window/sdl_library.h"

#if defined(SDL_VIDEO_DRIVER_X11)
#include <X11/Xatom.h>
#include <X11/Xlib.h>

// The EWMH check window: present on the root and pointing at itself while a
// compliant window manager runs. A stale property left by a dead manager fails.
static bool window_manager_is_running(Display *display, ::Window root) {
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    ::Window found[2] = {0, 0};
    ::Window *targets[2] = {&found[0], &found[1]};
    ::Window owners[2] = {root, 0};
    for (int i = 0; i < 2; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        if (XGetWindowProperty(display, owners[i], check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                               &data) != Success) {
            return false;
        }
        if (data && type == XA_WINDOW && format == 32 && count == 1) *targets[i] = *reinterpret_cast<::Window *>(data);
        if (data) XFree(data);
        if (!*targets[i]) return false;
        if (i == 0) owners[1] = found[0];
    }
    return found[0] == found[1];
}

static bool window_manager_advertises_fullscreen(Display *display, ::Window root) {
    Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
    Atom fullscreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display, root, supported, 0, 4096, False, XA_ATOM, &type, &format, &count, &after, &data) !=
        Success) {
        return false;
    }
    bool found = false;
    if (data && type == XA_ATOM && format == 32) {
        const Atom *atoms = reinterpret_cast<const Atom *>(data);
        for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == fullscreen;
    }
    if (data) XFree(data);
    return found;
}
#endif

bool window_manager_supports_fullscreen(SDL_Window *window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info)) return true;
#if defined(SDL_VIDEO_DRIVER_X11)
    if (info.subsystem == SDL_SYSWM_X11) {
        Display *display = info.info.x11.display;
        ::Window root = DefaultRootWindow(display);
        return window_manager_is_running(display, root) && window_manager_advertises_fullscreen(display, root);
    }
#endif
    return true;  // other systems place fullscreen windows themselves
}

#if defined(SDL_VIDEO_DRIVER_X11)
// SDL's connection and the X window behind an SDL window on X11.
static bool x11_window_of(SDL_Window *window, Display *&display, ::Window &xwindow) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
    display = info.info.x11.display;
    xwindow = info.info.x11.window;
    return display && xwindow;
}
#endif

// Fullscreen for the window SDL adopted rather than made (window_x11_early.h).
// SDL counts such a window as fixed in size: its own fullscreen and sizing
// calls would pin the window's size hints, and its resizability call moves
// the window by where its frame sits. So it is done here, in the window
// system's terms: the window manager's fullscreen state when it has one,
// else the window moved and sized over the area given.
bool set_adopted_window_fullscreen(SDL_Window *window, bool on, bool use_window_manager, int x, int y, int width,
                                   int height) {
#if defined(SDL_VIDEO_DRIVER_X11)
    Display *display = nullptr;
    ::Window xwindow = 0;
    if (!x11_window_of(window, display, xwindow)) return false;
    if (use_window_manager) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = xwindow;
        event.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = on ? 1 : 0;  // _NET_WM_STATE_ADD or _REMOVE
        event.xclient.data.l[1] = static_cast<long>(XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False));
        event.xclient.data.l[3] = 1;  // from a normal application
        XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
    } else {
        if (width <= 0 || height <= 0) return false;
        // Borderless while it covers the screen, for a window manager without a fullscreen state.
        long motif[5] = {2, 0, on ? 0 : 1, 0, 0};  // flags: decorations; then functions, decorations
        Atom motif_hints = XInternAtom(display, "_MOTIF_WM_HINTS", False);
        XChangeProperty(display, xwindow, motif_hints, motif_hints, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(motif), 5);
        XMoveResizeWindow(display, xwindow, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    }
    XFlush(display);
    return true;
#else
    (void)window, (void)on, (void)use_window_manager, (void)x, (void)y, (void)width, (void)height;
    return false;
#endif
}

// Where the adopted window is now, on the root, as the X server has it: SDL's
// own idea waits for the window's events, and F11 may come faster than they.
bool adopted_window_placement(SDL_Window *window, int &x, int &y, int &width, int &height) {
#if defined(SDL_VIDEO_DRIVER_X11)
    Display *display = nullptr;
    ::Window xwindow = 0;
    if (!x11_window_of(window, display, xwindow)) return false;
    XSync(display, False);
    XWindowAttributes attributes;
    ::Window child = 0;
    if (!XGetWindowAttributes(display, xwindow, &attributes) ||
        !XTranslateCoordinates(display, xwindow, DefaultRootWindow(display), 0, 0, &x, &y, &child))
        return false;
    width = attributes.width;
    height = attributes.height;
    return true;
#else
    (void)window, (void)x, (void)y, (void)width, (void)height;
    return false;
#endif
}
