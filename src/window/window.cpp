// The window layer's front: picks one backend per process and forwards to it.
// Wayland in a Wayland session, X11 where there is only an X display, SDL (its
// video driver chosen there) where neither can be had; ORVANE_WINDOW_SYSTEM=
// wayland, x11 or sdl forces one, so that each is tested on the same display.
// Main thread only, but wake_main_thread.
#include "window/window_backends.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

std::vector<Input_Event> frame_events;

namespace {
std::vector<Resize_Record> gathered_resizes;  // since the last pending_window_resizes
// Set once, on the main thread, before any loader can wake it.
std::atomic<const Window_Backend *> chosen{nullptr};

int wake_fd = -1;
volatile sig_atomic_t close_signalled = 0;
void on_close_signal(int) {
    close_signalled = 1;
    poke_main_thread();
}

bool has_text(const char *value) { return value && *value; }

// The Wayland backend is a module of its own, loaded in a Wayland session
// only: its libraries would cost every start on X11 about a millisecond.
// Null, with the reason logged when asked, when it cannot be had.
const Window_Backend *wayland_backend(bool report) {
    static const Window_Backend *loaded = nullptr;
    static std::string failure;
    if (!loaded && failure.empty()) {
        std::string path = program_part_path("-wayland.so");
        void *module = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto entry = module ? reinterpret_cast<const Window_Backend *(*)()>(dlsym(module, WINDOW_MODULE_ENTRY))
                            : nullptr;
        if (entry) {
            loaded = entry();
        } else if (path.empty()) {
            failure = "the Wayland module is missing";
        } else {
            const char *why = dlerror();
            failure = std::string("the Wayland module does not load: ") + (why ? why : "not ours");
        }
    }
    if (!loaded && report) report_window_failure("Starting the Wayland backend", failure);
    return loaded;
}

bool wayland_reachable() {
    const Window_Backend *wayland = wayland_backend(false);
    return wayland && wayland->connect(false);
}

// The backend for this process, connected; null when none can be had.
const Window_Backend *backend(bool report) {
    if (const Window_Backend *b = chosen.load()) return b;
    const char *forced = std::getenv("ORVANE_WINDOW_SYSTEM");
    std::string_view want = has_text(forced) ? forced : "";
    const Window_Backend *b = nullptr;
    if (want == "x11") {
        b = &X11_BACKEND;
    } else if (want == "wayland") {
        if (!(b = wayland_backend(report))) return nullptr;
    } else if (want == "sdl") {
        b = &SDL_BACKEND;
    } else if (has_text(std::getenv("WAYLAND_DISPLAY")) && wayland_reachable()) {
        // A Wayland session: natively, not through Xwayland (which would blur a scaled output).
        b = wayland_backend(false);
    } else if (has_text(std::getenv("DISPLAY")) && X11_BACKEND.connect(false)) {
        b = &X11_BACKEND;
    } else {
        // Neither named: a compositor at its default place, else whatever SDL finds.
        b = wayland_reachable() ? wayland_backend(false) : &SDL_BACKEND;
    }
    if (!b->connect(report)) return nullptr;
    chosen.store(b);
    return b;
}
}  // namespace

void append_value(std::string &out, Key_Code key) {
    switch (key) {
    case UNKNOWN:           out += "UNKNOWN"; return;
    case ESCAPE:            out += "ESCAPE"; return;
    case SPACEBAR:          out += "SPACEBAR"; return;
    case ARROW_LEFT:        out += "ARROW_LEFT"; return;
    case ARROW_RIGHT:       out += "ARROW_RIGHT"; return;
    case ARROW_UP:          out += "ARROW_UP"; return;
    case ARROW_DOWN:        out += "ARROW_DOWN"; return;
    case PAGE_UP:           out += "PAGE_UP"; return;
    case PAGE_DOWN:         out += "PAGE_DOWN"; return;
    case HOME:              out += "HOME"; return;
    case END:               out += "END"; return;
    case ENTER:             out += "ENTER"; return;
    case DELETE:            out += "DELETE"; return;
    case F11:               out += "F11"; return;
    case MOUSE_BUTTON_LEFT: out += "MOUSE_BUTTON_LEFT"; return;
    }
    out += "(enum out of range: ";
    append_value(out, static_cast<u32>(key));
    out += ")";
}

int main_thread_wake_fd() {
    if (wake_fd >= 0) return wake_fd;
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct sigaction action = {};
    action.sa_handler = on_close_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return wake_fd;
}

void poke_main_thread() {
    if (wake_fd < 0) return;
    u64 one = 1;
    ssize_t written = write(wake_fd, &one, sizeof one);
    (void)written;  // a full counter wakes as well
}

void drain_main_thread_wake() {
    u64 count = 0;
    ssize_t got = read(wake_fd, &count, sizeof count);
    (void)got;
}

bool close_signal_pending() { return close_signalled; }

bool take_close_signal() {
    if (!close_signalled) return false;
    close_signalled = 0;
    return true;
}

void report_window_failure(std::string_view what, std::string_view reason) {
    write_standard_error("CreateWindowExW returned 0.\n");
    log_error("% failed: %", what, reason);
}

void note_window_resize(Window *window, s32 width, s32 height) {
    Resize_Record record{window, width, height};
    for (Resize_Record &gathered : gathered_resizes) {
        if (gathered.window == window) {
            gathered = record;
            return;
        }
    }
    gathered_resizes.push_back(record);
}

std::vector<Resize_Record> pending_window_resizes() {
    std::vector<Resize_Record> records;
    records.swap(gathered_resizes);
    return records;
}

Window *open_window(s32 client_width, s32 client_height, std::string_view title, s32 x, s32 y, Window *parent,
                    const f32 colour[3]) {
    (void)parent;  // only top-level windows are made here
    const Window_Backend *b = backend(true);
    return b ? b->open_window(client_width, client_height, title, x, y, colour) : nullptr;
}

void pump_window_events(s32 wait_ms) {
    frame_events.clear();
    if (const Window_Backend *b = chosen.load()) b->pump_window_events(wait_ms);
}

void wake_main_thread() {
    if (const Window_Backend *b = chosen.load()) b->wake_main_thread();
}

Display_Size display_size(Window *window) {
    if (window) return window->backend->display_size(window);
    const Window_Backend *b = backend(false);
    return b ? b->display_size(nullptr) : Display_Size{};
}

Display_Size display_size_before_window() { return display_size(nullptr); }

Mouse_Position mouse_position(Window *window, bool flip) { return window->backend->mouse_position(window, flip); }

bool offer_clipboard(Window *window, Clipboard_Offer offer) {
    return window && window->backend->offer_clipboard(window, std::move(offer));
}

bool set_fullscreen(Window *window, bool on, Saved_Placement &saved) {
    print_formatted("desire_fullscreen=%\n", on);
    return window->backend->set_fullscreen(window, on, saved);
}

// Sizes are pixels and timers fine-grained on the systems we run on; the
// title bar follows the desktop's theme.
void request_dpi_awareness() {}
void request_timer_resolution(u32) {}
void request_dark_title_bar(Window *) {}

bool create_gl_context(Window *window, int major, int minor, std::string &error) {
    return window->backend->create_gl_context(window, major, minor, error);
}

void window_drawable_size(Window *window, s32 &width, s32 &height) {
    width = height = 0;
    if (window) window->backend->window_drawable_size(window, width, height);
}

void swap_window_buffers(Window *window) { window->backend->swap_window_buffers(window); }

void window_background_colour(Window *window, f32 colour[3]) {
    for (int i = 0; i < 3; ++i) colour[i] = window->colour[i];
}

bool window_paints_background(Window *window) { return window && window->backend->window_paints_background(window); }

bool show_window_pixels(Window *window, u8 *rgba, s32 x, s32 y, s32 width, s32 height) {
    return window && window->backend->show_window_pixels(window, rgba, x, y, width, height);
}
