// The X11 window backend over Xlib and GLX (libepoxy), on one connection: it
// makes and maps the window, shows a first frame of plain pixels before the
// GL driver loads, reads input, does fullscreen through the window manager or,
// without one that can, by covering the screen borderless, and makes the GL
// context on the window's own visual. Main thread only, but wake_main_thread.
// No input method: typed characters are Latin-1 at most.
//
// Xlib names its window type Window, as the layer names its record: Xlib's is
// renamed here while its headers are read.
#define Window X_Window
#include <epoxy/glx.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Window

#include "window/window_backends.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

struct X11_Window {
    X_Window id = 0;
    s32 width = 0, height = 0;
    bool viewable = false;  // mapped and exposed: what is put on it now stays
    GLXContext context = nullptr;
};

struct Connection {
    Display *display = nullptr;
    int screen = 0;
    Atom wm_protocols = 0, wm_delete_window = 0, net_wm_state = 0, net_wm_state_fullscreen = 0;
    Window *window = nullptr;  // the one window
    // The clipboard while we hold it, and the transfers too large for one
    // property going out a piece at a time (INCR).
    Atom clipboard = 0, targets = 0, incr = 0, utf8_string = 0, text = 0, png = 0, uri_list = 0, text_plain = 0,
         text_plain_utf8 = 0;
    // What the window is made with.
    Atom net_wm_name = 0, net_wm_pid = 0, net_wm_window_type = 0, net_wm_window_type_normal = 0;
    Clipboard_Offer offer;
    bool holds_clipboard = false;
    std::string png_made;  // the offer's PNG once made
    bool png_started = false, png_done = false;
    std::vector<XSelectionRequestEvent> waiting_for_png;  // answered once it is made
    struct Transfer {
        X_Window requestor = 0;
        Atom property = 0, type = 0;
        std::string bytes;
        size_t sent = 0;
    };
    std::vector<Transfer> transfers;
    std::array<bool, 256> key_down{};  // by keycode: releases only for keys seen down
    bool left_button_down = false;
};
Connection x;


X11_Window &native(Window *window) { return *static_cast<X11_Window *>(window->native); }

int lowest_bit(unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++shift;
    return shift;
}

int ignore_x_errors(Display *, XErrorEvent *) { return 0; }

bool has_colour_fields(const Visual *visual) {
    return visual && (visual->c_class == TrueColor || visual->c_class == DirectColor);
}

unsigned long background_pixel(const Visual *visual, const f32 colour[3]) {
    unsigned long masks[3] = {visual->red_mask, visual->green_mask, visual->blue_mask};
    unsigned long pixel = 0;
    for (int i = 0; i < 3; ++i) {
        f32 c = colour[i] < 0 ? 0 : colour[i] > 1 ? 1 : colour[i];
        unsigned long top = masks[i] >> lowest_bit(masks[i]);
        pixel |= (static_cast<unsigned long>(c * static_cast<f32>(top) + 0.5f) << lowest_bit(masks[i])) & masks[i];
    }
    return pixel;
}

bool x11_connect(bool report) {
    if (x.display) return true;
    x.display = XOpenDisplay(nullptr);
    if (!x.display) {
        if (report) {
            const char *name = XDisplayName(nullptr);
            report_window_failure("Opening the display",
                                  std::string("no X display at '") + (name ? name : "") + "'");
        }
        return false;
    }
    x.screen = DefaultScreen(x.display);
    fcntl(ConnectionNumber(x.display), F_SETFD, FD_CLOEXEC);
    // One round trip for every atom, not one each: the first image's decode
    // starts only once the display is known, and each trip waits for the
    // server to be scheduled.
    struct Named_Atom {
        const char *name;
        Atom *atom;
    } const atoms[] = {{"WM_PROTOCOLS", &x.wm_protocols},
                       {"WM_DELETE_WINDOW", &x.wm_delete_window},
                       {"_NET_WM_STATE", &x.net_wm_state},
                       {"_NET_WM_STATE_FULLSCREEN", &x.net_wm_state_fullscreen},
                       {"CLIPBOARD", &x.clipboard},
                       {"TARGETS", &x.targets},
                       {"INCR", &x.incr},
                       {"UTF8_STRING", &x.utf8_string},
                       {"TEXT", &x.text},
                       {"image/png", &x.png},
                       {"text/uri-list", &x.uri_list},
                       {"text/plain", &x.text_plain},
                       {"text/plain;charset=utf-8", &x.text_plain_utf8},
                       {"_NET_WM_NAME", &x.net_wm_name},
                       {"_NET_WM_PID", &x.net_wm_pid},
                       {"_NET_WM_WINDOW_TYPE", &x.net_wm_window_type},
                       {"_NET_WM_WINDOW_TYPE_NORMAL", &x.net_wm_window_type_normal}};
    const int count = static_cast<int>(std::size(atoms));
    char *names[std::size(atoms)];
    Atom values[std::size(atoms)] = {};
    for (int i = 0; i < count; ++i) names[i] = const_cast<char *>(atoms[i].name);
    XInternAtoms(x.display, names, count, False, values);
    for (int i = 0; i < count; ++i) *atoms[i].atom = values[i];
    main_thread_wake_fd();
    return true;
}

void set_text_property(X_Window id, Atom name, Atom type, std::string_view text) {
    XChangeProperty(x.display, id, name, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
}

// The desktop's scale as X11 desktops state it: Xft.dpi in the resource
// database, 96 being 1 (nothing below 1). The size the viewer asks for is in
// those units, as on Wayland, so the window looks as large on a dense screen
// and the caption, made for the window's height, grows with it.
f64 desktop_scale() {
    const char *resources = XResourceManagerString(x.display);
    std::string_view text = resources ? resources : "";
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.rfind("Xft.dpi:", 0) != 0) continue;
        std::string number(line.substr(8));
        f64 dpi = std::strtod(number.c_str(), nullptr);
        return dpi > 96 && dpi <= 960 ? dpi / 96 : 1;
    }
    return 1;
}

const long WINDOW_EVENTS = ExposureMask | StructureNotifyMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                           ButtonReleaseMask | PointerMotionMask | FocusChangeMask;

Window *x11_open_window(s32 client_width, s32 client_height, std::string_view title, s32 left, s32 top,
                    const f32 colour[3]) {
    if (!x11_connect(true)) return nullptr;
    Visual *visual = DefaultVisual(x.display, x.screen);
    if (!has_colour_fields(visual) || DefaultDepth(x.display, x.screen) < 24) {
        report_window_failure("Creating the window", "the screen has no true-colour visual of 24 bits or more");
        return nullptr;
    }
    f64 scale = desktop_scale();
    if (scale != 1) {
        // Larger about the same centre, within the screen.
        s32 width = std::min(static_cast<s32>(client_width * scale + 0.5), DisplayWidth(x.display, x.screen));
        s32 height = std::min(static_cast<s32>(client_height * scale + 0.5), DisplayHeight(x.display, x.screen));
        left = std::max(0, left - (width - client_width) / 2);
        top = std::max(0, top - (height - client_height) / 2);
        client_width = width;
        client_height = height;
    }
    XSetWindowAttributes attributes{};
    attributes.background_pixel = background_pixel(visual, colour);
    attributes.event_mask = WINDOW_EVENTS;
    X_Window id = XCreateWindow(x.display, RootWindow(x.display, x.screen), left, top,
                                static_cast<unsigned>(client_width), static_cast<unsigned>(client_height), 0,
                                CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
    if (!id) {
        report_window_failure("Creating the window", "the X server refused it");
        return nullptr;
    }
    XSizeHints *size_hints = XAllocSizeHints();
    XWMHints *wm_hints = XAllocWMHints();
    XClassHint *class_hint = XAllocClassHint();
    std::vector<std::string_view> arguments = program_arguments();
    std::string class_name(arguments.empty() ? "viewer" : file_name_of_path(arguments[0]));
    if (size_hints && wm_hints && class_hint) {
        size_hints->flags = USPosition;
        size_hints->x = left;
        size_hints->y = top;
        wm_hints->flags = InputHint;
        wm_hints->input = True;
        class_hint->res_name = class_name.data();
        class_hint->res_class = class_name.data();
        XSetWMProperties(x.display, id, nullptr, nullptr, nullptr, 0, size_hints, wm_hints, class_hint);
    }
    XFree(size_hints);
    XFree(wm_hints);
    XFree(class_hint);
    set_text_property(id, x.net_wm_name, x.utf8_string, title);
    set_text_property(id, XA_WM_NAME, XA_STRING, title);
    long pid = static_cast<long>(getpid());
    XChangeProperty(x.display, id, x.net_wm_pid, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&pid), 1);
    XChangeProperty(x.display, id, x.net_wm_window_type, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&x.net_wm_window_type_normal), 1);
    XSetWMProtocols(x.display, id, &x.wm_delete_window, 1);
    // Held keys repeat as presses alone, without releases between them.
    XkbSetDetectableAutoRepeat(x.display, True, nullptr);
    XMapWindow(x.display, id);
    XFlush(x.display);

    X11_Window *state = new X11_Window{};
    state->id = id;
    state->width = client_width;
    state->height = client_height;
    Window *window = new Window{};
    window->backend = &X11_BACKEND;
    for (int i = 0; i < 3; ++i) window->colour[i] = colour[i];
    window->native = state;
    x.window = window;
    return window;
}

// Waits up to wait_ms (-1: for ever) for the connection to have something to
// read or for a wake; a wake is consumed.
void wait_for_events(s32 wait_ms) {
    if (wait_ms != 0 && !XPending(x.display) && !close_signal_pending()) {
        pollfd fds[2] = {{ConnectionNumber(x.display), POLLIN, 0}, {main_thread_wake_fd(), POLLIN, 0}};
        while (poll(fds, 2, wait_ms) < 0 && errno == EINTR && !close_signal_pending()) {
        }
    }
    drain_main_thread_wake();
}

void push(const Input_Event &event) { frame_events.push_back(event); }

void push_key(bool down, Key_Code key, bool repeat = false, unsigned state = 0) {
    Input_Event event;
    event.kind = KEY_INPUT;
    event.is_down = down ? 1 : 0;
    event.key = key;
    event.auto_repeat = repeat;
    event.modifiers = (state & ShiftMask ? u32(SHIFT_HELD) : 0u) | (state & ControlMask ? u32(CONTROL_HELD) : 0u);
    push(event);
}

void translate_key(XKeyEvent &e, bool down) {
    unsigned code = e.keycode & 0xFF;
    bool was_down = x.key_down[code];
    if (!down && !was_down) return;
    x.key_down[code] = down;
    push_key(down, key_code_from_x11_keysym(static_cast<u32>(XLookupKeysym(&e, 0))), down && was_down, e.state);
    if (!down) return;
    char text[32];
    int length = XLookupString(&e, text, sizeof text, nullptr, nullptr);
    for (int i = 0; i < length; ++i) {
        u32 code_point = static_cast<u8>(text[i]);  // Latin-1, as XLookupString gives it
        if (code_point <= 31 || code_point == 127) continue;
        Input_Event event;
        event.kind = CHARACTER_INPUT;
        event.character = code_point;
        push(event);
    }
}

// ---- The clipboard ---------------------------------------------------------------

// Bytes a property takes in one request; more go out in pieces.
const size_t PROPERTY_PIECE = 256 * 1024;

void put_property(X_Window requestor, Atom property, Atom type, std::string_view bytes) {
    XChangeProperty(x.display, requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
}

// Answers into the requestor's property, whole or announced as INCR.
void send_selection_bytes(X_Window requestor, Atom property, Atom type, std::string bytes) {
    if (bytes.size() <= PROPERTY_PIECE) {
        put_property(requestor, property, type, bytes);
        return;
    }
    // The requestor deletes the property to ask for each next piece.
    XSelectInput(x.display, requestor, PropertyChangeMask);
    long size = static_cast<long>(bytes.size());
    XChangeProperty(x.display, requestor, property, x.incr, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&size), 1);
    x.transfers.push_back({requestor, property, type, std::move(bytes), 0});
}

void answer_selection_request(const XSelectionRequestEvent &request) {
    XSelectionEvent reply = {};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    Atom property = request.property ? request.property : request.target;  // from clients of old
    reply.property = property;
    const Clipboard_Offer &offer = x.offer;
    Atom target = request.target;
    if (!x.holds_clipboard || request.selection != x.clipboard) {
        reply.property = None;
    } else if (target == x.targets) {
        std::vector<Atom> offered = {x.targets, x.utf8_string, x.text, XA_STRING, x.text_plain, x.text_plain_utf8};
        if (!offer.uri_list.empty()) offered.push_back(x.uri_list);
        if (offer.start_png) offered.push_back(x.png);
        XChangeProperty(x.display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(offered.data()), static_cast<int>(offered.size()));
    } else if (target == x.png && offer.start_png) {
        // Made in the background: the window goes on meanwhile, and the
        // requests are answered when it is there.
        if (!x.png_done) {
            x.waiting_for_png.push_back(request);
            if (!x.png_started) offer.start_png(), x.png_started = true;
            return;
        }
        if (x.png_made.empty()) reply.property = None;
        else send_selection_bytes(request.requestor, property, x.png, x.png_made);
    } else if (target == x.uri_list && !offer.uri_list.empty()) {
        send_selection_bytes(request.requestor, property, x.uri_list, offer.uri_list);
    } else if (target == x.utf8_string || target == x.text || target == x.text_plain_utf8) {
        send_selection_bytes(request.requestor, property, target == x.text ? x.utf8_string : target, offer.text);
    } else if (target == XA_STRING || target == x.text_plain) {
        send_selection_bytes(request.requestor, property, target, offer.text);
    } else {
        reply.property = None;
    }
    XSendEvent(x.display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent *>(&reply));
    XFlush(x.display);
}

// The requestor took a piece (deleted the property): the next, and an empty one to end.
void continue_transfer(const XPropertyEvent &event) {
    if (event.state != PropertyDelete) return;
    for (size_t i = 0; i < x.transfers.size(); ++i) {
        auto &t = x.transfers[i];
        if (t.requestor != event.window || t.property != event.atom) continue;
        size_t piece = std::min(PROPERTY_PIECE, t.bytes.size() - t.sent);
        put_property(t.requestor, t.property, t.type, std::string_view(t.bytes).substr(t.sent, piece));
        t.sent += piece;
        if (piece == 0) {
            XSelectInput(x.display, t.requestor, NoEventMask);
            x.transfers.erase(x.transfers.begin() + static_cast<std::ptrdiff_t>(i));
        }
        XFlush(x.display);
        return;
    }
}

bool x11_offer_clipboard(Window *window, Clipboard_Offer offer) {
    if (!x.display || !window) return false;
    XSetSelectionOwner(x.display, x.clipboard, native(window).id, CurrentTime);
    x.holds_clipboard = XGetSelectionOwner(x.display, x.clipboard) == native(window).id;
    x.offer = std::move(offer);
    x.png_made.clear();
    x.png_started = x.png_done = false;
    x.waiting_for_png.clear();
    XFlush(x.display);
    return x.holds_clipboard;
}

// The PNG being made is done: the requests waiting for it are answered.
void answer_png_requests() {
    if (!x.png_started || x.png_done || !x.offer.png_ready || !x.offer.png_ready(x.png_made)) return;
    x.png_done = true;
    std::vector<XSelectionRequestEvent> waiting;
    waiting.swap(x.waiting_for_png);
    for (const XSelectionRequestEvent &request : waiting) answer_selection_request(request);
}

void translate(XEvent &e) {
    if (e.type == SelectionRequest) {
        answer_selection_request(e.xselectionrequest);
        return;
    }
    if (e.type == SelectionClear && e.xselectionclear.selection == x.clipboard) {
        // Another program took the clipboard.
        // The requests waiting for the PNG are refused once it is done.
        x.holds_clipboard = false;
        return;
    }
    if (e.type == PropertyNotify && !x.transfers.empty()) {
        continue_transfer(e.xproperty);
        return;
    }
    Window *window = x.window;
    if (!window || e.xany.window != native(window).id) return;
    X11_Window &w = native(window);
    Input_Event event;
    switch (e.type) {
    case KeyPress:
    case KeyRelease:
        translate_key(e.xkey, e.type == KeyPress);
        return;
    case ButtonPress:
    case ButtonRelease: {
        bool down = e.type == ButtonPress;
        if (e.xbutton.button == Button4 || e.xbutton.button == Button5) {
            if (!down) return;
            event.kind = WHEEL_INPUT;
            event.wheel_amount = e.xbutton.button == Button4 ? 120 : -120;
            push(event);
        } else if (e.xbutton.button == Button1) {
            if (!down && !x.left_button_down) return;
            x.left_button_down = down;
            push_key(down, MOUSE_BUTTON_LEFT);
            frame_events.back().pointer_x = e.xbutton.x;
            frame_events.back().pointer_y = e.xbutton.y;
        }
        return;
    }
    case MotionNotify:
        // While the button holds the pointer the window has it everywhere (the
        // press's implicit grab), outside the window too.
        event.kind = POINTER_MOVED;
        event.pointer_x = e.xmotion.x;
        event.pointer_y = e.xmotion.y;
        push(event);
        return;
    case Expose:
        w.viewable = true;
        if (e.xexpose.count != 0) return;
        event.kind = WINDOW_EXPOSED;
        push(event);
        return;
    case MapNotify:
        event.kind = WINDOW_EXPOSED;
        push(event);
        return;
    case UnmapNotify:
        w.viewable = false;
        event.kind = WINDOW_HIDDEN;
        push(event);
        return;
    case ConfigureNotify:
        if (e.xconfigure.width == w.width && e.xconfigure.height == w.height) return;
        w.width = e.xconfigure.width;
        w.height = e.xconfigure.height;
        note_window_resize(window, w.width, w.height);
        return;
    case ClientMessage:
        if (e.xclient.message_type != x.wm_protocols ||
            static_cast<Atom>(e.xclient.data.l[0]) != x.wm_delete_window)
            return;
        // The window goes away at once; the viewer ends after this pass.
        XUnmapWindow(x.display, w.id);
        XFlush(x.display);
        event.kind = CLOSE_REQUEST;
        push(event);
        return;
    default:
        return;
    }
}

void x11_pump_window_events(s32 wait_ms) {
    if (!x.display) return;
    wait_for_events(wait_ms);
    while (XPending(x.display)) {
        XEvent e;
        XNextEvent(x.display, &e);
        translate(e);
    }
    answer_png_requests();
    if (take_close_signal()) {
        Input_Event event;
        event.kind = CLOSE_REQUEST;
        push(event);
    }
}

// The X screen spans every monitor: at least the size of any one.
Display_Size x11_display_size(Window *) {
    if (!x.display) return {};
    return {DisplayWidth(x.display, x.screen), DisplayHeight(x.display, x.screen)};
}

Mouse_Position x11_mouse_position(Window *window, bool flip) {
    Mouse_Position result;
    X_Window root = 0, child = 0;
    int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
    unsigned mask = 0;
    X11_Window &w = native(window);
    if (!XQueryPointer(x.display, w.id, &root, &child, &root_x, &root_y, &window_x, &window_y, &mask))
        return result;  // on another screen
    result.x = window_x;
    result.y = flip ? w.height - window_y : window_y;
    result.ok = true;
    return result;
}

// The EWMH check window: present on the root and pointing at itself while a
// compliant window manager runs. A stale property left by a dead manager fails.
bool window_manager_is_running(X_Window root) {
    Atom check = XInternAtom(x.display, "_NET_SUPPORTING_WM_CHECK", False);
    X_Window found[2] = {0, 0};
    X_Window owners[2] = {root, 0};
    for (int i = 0; i < 2; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        if (XGetWindowProperty(x.display, owners[i], check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                               &data) != Success)
            return false;
        if (data && type == XA_WINDOW && format == 32 && count == 1) found[i] = *reinterpret_cast<X_Window *>(data);
        if (data) XFree(data);
        if (!found[i]) return false;
        if (i == 0) owners[1] = found[0];
    }
    return found[0] == found[1];
}

bool window_manager_has_fullscreen(X_Window root) {
    if (!window_manager_is_running(root)) return false;
    Atom supported = XInternAtom(x.display, "_NET_SUPPORTED", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(x.display, root, supported, 0, 4096, False, XA_ATOM, &type, &format, &count, &after,
                           &data) != Success)
        return false;
    bool found = false;
    if (data && type == XA_ATOM && format == 32) {
        const Atom *atoms = reinterpret_cast<const Atom *>(data);
        for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == x.net_wm_state_fullscreen;
    }
    if (data) XFree(data);
    return found;
}

// Where the window is now, on the root, as the X server has it (F11 may come
// faster than the configure events that would tell us).
bool placement(X_Window id, Saved_Placement &saved) {
    XSync(x.display, False);
    XWindowAttributes attributes;
    X_Window child = 0;
    if (!XGetWindowAttributes(x.display, id, &attributes) ||
        !XTranslateCoordinates(x.display, id, RootWindow(x.display, x.screen), 0, 0, &saved.x, &saved.y, &child))
        return false;
    saved.width = attributes.width;
    saved.height = attributes.height;
    return true;
}

// Borderless while it covers the screen, for a window manager without a fullscreen state.
void set_decorated(X_Window id, bool decorated) {
    long motif[5] = {2, 0, decorated ? 1 : 0, 0, 0};  // flags: decorations; then functions, decorations
    Atom motif_hints = XInternAtom(x.display, "_MOTIF_WM_HINTS", False);
    XChangeProperty(x.display, id, motif_hints, motif_hints, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(motif), 5);
}

void ask_window_manager(X_Window id, bool fullscreen) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = x.net_wm_state;
    event.xclient.format = 32;
    event.xclient.data.l[0] = fullscreen ? 1 : 0;  // _NET_WM_STATE_ADD or _REMOVE
    event.xclient.data.l[1] = static_cast<long>(x.net_wm_state_fullscreen);
    event.xclient.data.l[3] = 1;  // from a normal application
    XSendEvent(x.display, RootWindow(x.display, x.screen), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
}

bool x11_set_fullscreen(Window *window, bool on, Saved_Placement &saved) {
    X11_Window &w = native(window);
    X_Window root = RootWindow(x.display, x.screen);
    if (on) {
        if (!placement(w.id, saved)) return false;
        saved.was_bordered = true;
        saved.used_system_fullscreen = window_manager_has_fullscreen(root);
        if (saved.used_system_fullscreen) {
            ask_window_manager(w.id, true);
        } else {
            set_decorated(w.id, false);
            XMoveResizeWindow(x.display, w.id, 0, 0, static_cast<unsigned>(DisplayWidth(x.display, x.screen)),
                              static_cast<unsigned>(DisplayHeight(x.display, x.screen)));
        }
        XFlush(x.display);
        return true;
    }
    if (saved.width <= 0 || saved.height <= 0) return false;  // never entered fullscreen
    // The window manager puts back what it took; without one, so do we.
    if (saved.used_system_fullscreen) {
        ask_window_manager(w.id, false);
    } else {
        set_decorated(w.id, saved.was_bordered);
        XMoveResizeWindow(x.display, w.id, saved.x, saved.y, static_cast<unsigned>(saved.width),
                          static_cast<unsigned>(saved.height));
    }
    XFlush(x.display);
    return true;
}

// A core-profile context of that version on the window's own visual, made current.
bool x11_create_gl_context(Window *window, int major, int minor, std::string &error) {
    X11_Window &w = native(window);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(x.display, w.id, &attributes) || !attributes.visual) {
        error = "the window's visual is unknown";
        return false;
    }
    VisualID wanted_visual = XVisualIDFromVisual(attributes.visual);
    const int config_attributes[] = {GLX_X_RENDERABLE, True, GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_RENDER_TYPE,
                                     GLX_RGBA_BIT, GLX_DOUBLEBUFFER, True, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8,
                                     GLX_BLUE_SIZE, 8, None};
    int count = 0;
    GLXFBConfig *configs = glXChooseFBConfig(x.display, x.screen, config_attributes, &count);
    GLXFBConfig chosen = nullptr;
    for (int i = 0; configs && i < count && !chosen; ++i) {
        int visual = 0;
        if (glXGetFBConfigAttrib(x.display, configs[i], GLX_VISUAL_ID, &visual) == Success &&
            static_cast<VisualID>(visual) == wanted_visual)
            chosen = configs[i];
    }
    if (configs) XFree(configs);
    if (!chosen) {
        error = "no double-buffered RGB configuration matches the window's visual";
        return false;
    }
    if (!epoxy_has_glx_extension(x.display, x.screen, "GLX_ARB_create_context_profile")) {
        error = "GLX_ARB_create_context_profile is missing";
        return false;
    }
    const int context_attributes[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, major, GLX_CONTEXT_MINOR_VERSION_ARB, minor,
                                      GLX_CONTEXT_PROFILE_MASK_ARB, GLX_CONTEXT_CORE_PROFILE_BIT_ARB, None};
    // A refused version is an X error, not a null return alone: keep it from ending the process.
    XSync(x.display, False);
    int (*previous)(Display *, XErrorEvent *) = XSetErrorHandler(ignore_x_errors);
    GLXContext context = glXCreateContextAttribsARB(x.display, chosen, nullptr, True, context_attributes);
    XSync(x.display, False);
    XSetErrorHandler(previous);
    if (!context) {
        error = "the driver refuses an OpenGL " + std::to_string(major) + "." + std::to_string(minor) +
                " core context";
        return false;
    }
    if (!glXMakeCurrent(x.display, w.id, context)) {
        glXDestroyContext(x.display, context);
        error = "the OpenGL context cannot be made current";
        return false;
    }
    w.context = context;
    return true;
}

void x11_window_drawable_size(Window *window, s32 &width, s32 &height) {
    width = native(window).width;
    height = native(window).height;
}

void x11_swap_window_buffers(Window *window) { glXSwapBuffers(x.display, native(window).id); }

// The X server paints exposed parts in the background colour the window was made with.
bool x11_window_paints_background(Window *) { return true; }

// RGBA rows, width * 4 bytes each, put on the window at (x, y) through its own
// visual; the pixels are turned into the visual's layout in place. Pixels put
// before the window is viewable are lost: the first frame waits for its first
// exposure, a short while at most (a window manager may hold it back).
bool x11_show_window_pixels(Window *window, u8 *rgba, s32 left, s32 top, s32 width, s32 height) {
    X11_Window &w = native(window);
    if (!rgba || width <= 0 || height <= 0) return false;
    static const f64 MOST_WAIT_SECONDS = 0.25;
    f64 until = monotonic_seconds() + MOST_WAIT_SECONDS;
    for (f64 left_seconds = MOST_WAIT_SECONDS; !w.viewable && left_seconds > 0;
         left_seconds = until - monotonic_seconds()) {
        XEvent e;
        // Only the exposure is taken out of turn; it goes back for the pump.
        if (XCheckTypedWindowEvent(x.display, w.id, Expose, &e)) {
            w.viewable = true;
            XPutBackEvent(x.display, &e);
            break;
        }
        pollfd p{ConnectionNumber(x.display), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left_seconds * 1000) + 1);
        XEventsQueued(x.display, QueuedAfterReading);
    }

    XWindowAttributes attributes;
    if (!XGetWindowAttributes(x.display, w.id, &attributes) || !attributes.visual) return false;
    const Visual *visual = attributes.visual;
    if (!has_colour_fields(visual) || attributes.depth < 24) return false;
    int shifts[3] = {lowest_bit(visual->red_mask), lowest_bit(visual->green_mask), lowest_bit(visual->blue_mask)};
    XImage *image = XCreateImage(x.display, attributes.visual, static_cast<unsigned>(attributes.depth), ZPixmap, 0,
                                 nullptr, static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    if (!image) return false;
    if (image->bits_per_pixel != 32) {
        XDestroyImage(image);
        return false;
    }
    size_t count = static_cast<size_t>(width) * height;
    for (size_t i = 0; i < count; ++i) {
        u8 *p = rgba + i * 4;
        u32 pixel = static_cast<u32>(p[0]) << shifts[0] | static_cast<u32>(p[1]) << shifts[1] |
                    static_cast<u32>(p[2]) << shifts[2];
        std::memcpy(p, &pixel, 4);
    }
    image->data = reinterpret_cast<char *>(rgba);
    const uint16_t one = 1;  // the pixels are in this machine's byte order; Xlib swaps if the server's differs
    image->byte_order = *reinterpret_cast<const u8 *>(&one) ? LSBFirst : MSBFirst;
    GC gc = XCreateGC(x.display, w.id, 0, nullptr);
    XPutImage(x.display, w.id, gc, image, 0, 0, left, top, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
    XFreeGC(x.display, gc);
    XFlush(x.display);
    image->data = nullptr;  // the caller's
    XDestroyImage(image);
    return true;
}

}  // namespace

Key_Code key_code_from_x11_keysym(u32 keysym) {
    if (keysym >= XK_a && keysym <= XK_z) return static_cast<Key_Code>(keysym - XK_a + 'A');
    switch (keysym) {
    case XK_Escape:      return ESCAPE;
    case XK_space:       return SPACEBAR;
    case XK_Left:        return ARROW_LEFT;
    case XK_Right:       return ARROW_RIGHT;
    case XK_KP_Up:
    case XK_Up:          return ARROW_UP;
    case XK_KP_Down:
    case XK_Down:        return ARROW_DOWN;
    case XK_KP_Page_Up:
    case XK_Page_Up:     return PAGE_UP;
    case XK_KP_Page_Down:
    case XK_Page_Down:   return PAGE_DOWN;
    case XK_KP_Home:
    case XK_Home:        return HOME;
    case XK_KP_End:
    case XK_End:         return END;
    case XK_Return:
    case XK_KP_Enter:    return ENTER;
    case XK_Delete:
    case XK_KP_Delete:   return DELETE;
    case XK_F11:         return F11;
    case XK_plus:
    case XK_KP_Add:      return static_cast<Key_Code>('+');
    case XK_minus:
    case XK_KP_Subtract: return static_cast<Key_Code>('-');
    case XK_equal:
    case XK_KP_Equal:    return static_cast<Key_Code>('=');
    case XK_0:
    case XK_KP_0:
    case XK_KP_Insert:   return static_cast<Key_Code>('0');
    case XK_1:
    case XK_KP_1:        return static_cast<Key_Code>('1');
    default:             return UNKNOWN;
    }
}

const Window_Backend X11_BACKEND = {
    "x11",
    x11_connect,
    x11_open_window,
    x11_pump_window_events,
    poke_main_thread,
    x11_display_size,
    x11_mouse_position,
    x11_set_fullscreen,
    x11_create_gl_context,
    x11_window_drawable_size,
    x11_swap_window_buffers,
    x11_window_paints_background,
    x11_show_window_pixels,
    x11_offer_clipboard,
};
