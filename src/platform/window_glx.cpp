// OpenGL on the X11 window SDL made without asking SDL for OpenGL. A window made
// for OpenGL makes SDL load the GL driver (on a software renderer, LLVM with it)
// before the window exists; made plainly, the window is up at once, can show a
// first frame of plain pixels, and the driver loads afterwards. Kept apart from
// window_sdl2.cpp because the X11 headers define names the viewer uses too.
// Main thread only.
#include <SDL.h>
#include <SDL_syswm.h>

#include <string>

#if defined(SDL_VIDEO_DRIVER_X11)
#include <epoxy/glx.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstring>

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
}  // namespace

bool plain_window_possible() {
    const char *driver = SDL_GetCurrentVideoDriver();
    return driver && std::strcmp(driver, "x11") == 0;
}

// RGBA rows, width * 4 bytes each, put on the window at (x, y) through its own visual.
// The pixels are turned into the visual's layout in place.
bool put_window_pixels(SDL_Window *sdl, uint8_t *rgba, int x, int y, int width, int height) {
    X11_Target target;
    if (!rgba || width <= 0 || height <= 0 || !x11_target(sdl, target)) return false;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(target.display, target.window, &attributes) || !attributes.visual) return false;
    const Visual *visual = attributes.visual;
    if (!has_colour_fields(visual) || attributes.depth < 24) return false;
    int shifts[3] = {lowest_bit(visual->red_mask), lowest_bit(visual->green_mask), lowest_bit(visual->blue_mask)};
    XImage *image = XCreateImage(target.display, attributes.visual, static_cast<unsigned>(attributes.depth), ZPixmap,
                                 0, nullptr, static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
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
    GC gc = XCreateGC(target.display, target.window, 0, nullptr);
    XPutImage(target.display, target.window, gc, image, 0, 0, x, y, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
    XFreeGC(target.display, gc);
    XFlush(target.display);
    image->data = nullptr;  // the caller's
    XDestroyImage(image);
    return true;
}

// The X server paints exposed parts of the window in this colour, from the
// moment the window maps until (and around) the frames drawn into it.
void set_window_background(SDL_Window *sdl, const float colour[3]) {
    X11_Target target;
    if (!x11_target(sdl, target)) return;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(target.display, target.window, &attributes) || !has_colour_fields(attributes.visual))
        return;
    const Visual *visual = attributes.visual;
    unsigned long masks[3] = {visual->red_mask, visual->green_mask, visual->blue_mask};
    unsigned long pixel = 0;
    for (int i = 0; i < 3; ++i) {
        float c = colour[i] < 0 ? 0 : colour[i] > 1 ? 1 : colour[i];
        unsigned long top = masks[i] >> lowest_bit(masks[i]);
        pixel |= (static_cast<unsigned long>(c * static_cast<float>(top) + 0.5f) << lowest_bit(masks[i])) & masks[i];
    }
    XSetWindowBackground(target.display, target.window, pixel);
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
// spans them all, so it is at least the size of any one. The connection stays
// open until SDL has its own: an X server left without clients resets itself.
static Display *size_connection = nullptr;

bool x11_screen_size(int &width, int &height) {
    const char *driver = SDL_getenv("SDL_VIDEODRIVER");
    if (size_connection || (driver && std::strcmp(driver, "x11") != 0)) return false;
    size_connection = XOpenDisplay(nullptr);
    if (!size_connection) return false;
    width = DisplayWidth(size_connection, DefaultScreen(size_connection));
    height = DisplayHeight(size_connection, DefaultScreen(size_connection));
    return width > 0 && height > 0;
}

void end_screen_size_connection() {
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
#endif
