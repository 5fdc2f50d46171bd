// The harness's display under Wayland (HARNESS_DISPLAY=wayland): a private
// headless sway, windows found and moved through its IPC socket, and a client
// of our own that reads the screen (wlr-screencopy) and holds one virtual
// keyboard and one virtual pointer for the whole test program, so that keys
// and buttons arrive as a person's would, in order, one device throughout.
#include "harness_wayland.h"
#include "screen_pixels.h"

#include <nlohmann/json.hpp>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace harness::wayland {

namespace {

// Everything the display's two channels share, filled in stages by start(): the scale, folder and
// process id first, then the two socket paths, then the layout read over IPC, then the Wayland
// objects and keymap from connect_input(). The IPC socket serves the window functions, the Wayland
// connection serves input and screen reads. The Stopper in start() releases it all at exit.
struct Session {
    // Set as the last step of start(), so until then scale() still answers from the environment.
    bool started = false;
    int compositor_pid = -1;
    std::string runtime_dir, socket, ipc_socket;
    int scale = 1;
    // The denominator of absolute pointer motion; read_layout() has to run again after any change
    // of scale.
    int layout_width = 0, layout_height = 0;  // in the compositor's logical units
    wl_display *display = nullptr;
    wl_registry *registry = nullptr;
    wl_seat *seat = nullptr;
    zwp_virtual_keyboard_manager_v1 *keyboards = nullptr;
    zwlr_virtual_pointer_manager_v1 *pointers = nullptr;
    zwp_virtual_keyboard_v1 *keyboard = nullptr;
    zwlr_virtual_pointer_v1 *pointer = nullptr;
    wl_shm *shm = nullptr;
    wl_output *output = nullptr;
    zwlr_screencopy_manager_v1 *screencopy = nullptr;
    xkb_context *xkb = nullptr;
    xkb_keymap *keymap = nullptr;
    xkb_state *state = nullptr;
};
Session session;

// Event timestamps are 32-bit milliseconds with no fixed origin, so the steady clock cut to 32
// bits will do; it wraps after about 49.7 days.
u32 now_ms() {
    return static_cast<u32>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// ---- The compositor's IPC ----------------------------------------------------------

std::string ipc(u32 type, const std::string &payload) {
    // Each call opens a connection of its own and closes it after one reply, so no state or unread
    // reply carries over to the next call.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most one byte less than the field is copied into a zeroed struct, which keeps the path
    // terminated.
    std::strncpy(address.sun_path, session.ipc_socket.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("cannot reach the compositor's IPC at " + session.ipc_socket);
    }
    // The i3 framing that sway speaks: 6 bytes of magic, then the payload length and the message
    // type as 32-bit words in the machine's byte order, then the payload.
    std::string message = "i3-ipc";
    u32 header[2] = {static_cast<u32>(payload.size()), type};
    message.append(reinterpret_cast<const char *>(header), sizeof header);
    message += payload;
    if (write(fd, message.data(), message.size()) != static_cast<ssize_t>(message.size())) {
        close(fd);
        throw std::runtime_error("the compositor's IPC refused a message");
    }
    // A stream socket may hand over a large tree in pieces, so this reads on until the count is
    // complete; false means the stream ended or failed before that.
    auto read_exactly = [&](char *to, size_t count) {
        size_t got = 0;
        while (got < count) {
            ssize_t n = read(fd, to + got, count - got);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    };
    // 6 bytes of magic + 4 of length + 4 of type = 14. The length is at offset 6; the reply's type
    // is not looked at.
    char reply_header[14];
    std::string reply;
    if (read_exactly(reply_header, sizeof reply_header)) {
        u32 length = 0;
        std::memcpy(&length, reply_header + 6, 4);
        reply.resize(length);
        // A reply cut short becomes an empty string. The JSON readers parse without exceptions, so
        // they see it as discarded rather than as half a tree.
        if (!read_exactly(reply.data(), length)) reply.clear();
    }
    close(fd);
    return reply;
}

const u32 RUN_COMMAND = 0, GET_OUTPUTS = 3, GET_TREE = 4;

// Returns once the compositor has replied, and drops the reply. A caller that depends on the
// effect has to look for it, as resize_window() does by polling the window's size.
void command(const std::string &text) { ipc(RUN_COMMAND, text); }

// The toplevel windows in the tree, floating ones too.
void collect_windows(const nlohmann::json &node, std::vector<nlohmann::json> &out) {
    // Containers of the tree have no numeric pid, windows do. The search goes on below a match
    // too, since the recursion doesn't depend on this test.
    if (node.contains("pid") && node["pid"].is_number() && node.value("type", "") != "workspace") out.push_back(node);
    for (const char *children : {"nodes", "floating_nodes"})
        if (node.contains(children))
            for (const auto &child : node[children]) collect_windows(child, out);
}

// Asks for a fresh tree at each call, so callers that poll see changes. An unreadable reply gives
// an empty list, which looks the same as having no windows.
std::vector<nlohmann::json> windows() {
    std::vector<nlohmann::json> out;
    auto tree = nlohmann::json::parse(ipc(GET_TREE, ""), nullptr, false);
    if (!tree.is_discarded()) collect_windows(tree, out);
    return out;
}

// Copies the node out, because the list it comes from is a temporary that ends with the loop.
// `found` is left as it was when the result is false.
bool find_by_id(unsigned long id, nlohmann::json &found) {
    for (auto &node : windows())
        if (node.value("id", 0ul) == id) {
            found = node;
            return true;
        }
    return false;
}

// The outputs' extent in logical units, which absolute pointer motion spans.
void read_layout() {
    // Starts again from zero because the extent can shrink: a 1920 x 1080 mode is 1920 x 1080
    // units at scale 1 but 960 x 540 at scale 2.
    session.layout_width = session.layout_height = 0;
    auto outputs = nlohmann::json::parse(ipc(GET_OUTPUTS, ""), nullptr, false);
    if (!outputs.is_discarded())
        for (const auto &o : outputs) {
            const auto &rect = o["rect"];
            // The extent is the furthest right and bottom edge of the outputs, not a sum of their
            // sizes: one at x 0 and one at x 1920, both 1920 wide, give 3840.
            session.layout_width = std::max(session.layout_width, rect.value("x", 0) + rect.value("width", 0));
            session.layout_height = std::max(session.layout_height, rect.value("y", 0) + rect.value("height", 0));
        }
    if (session.layout_width <= 0) throw std::runtime_error("the compositor has no output");
}

// ---- Input and screen reads ----------------------------------------------------------

void registry_global(void *, wl_registry *registry, u32 name, const char *interface, u32 version) {
    // As a string_view the comparisons below are of the text; two plain char pointers would be
    // compared by address.
    std::string_view kind = interface;
    if (kind == wl_seat_interface.name && !session.seat)
        session.seat = static_cast<wl_seat *>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    else if (kind == zwp_virtual_keyboard_manager_v1_interface.name)
        session.keyboards = static_cast<zwp_virtual_keyboard_manager_v1 *>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    else if (kind == zwlr_virtual_pointer_manager_v1_interface.name)
        session.pointers = static_cast<zwlr_virtual_pointer_manager_v1 *>(
            wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, std::min(version, 1u)));
    else if (kind == wl_shm_interface.name && !session.shm)
        session.shm = static_cast<wl_shm *>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    else if (kind == wl_output_interface.name && !session.output)
        session.output = static_cast<wl_output *>(wl_registry_bind(registry, name, &wl_output_interface, 1));
    else if (kind == zwlr_screencopy_manager_v1_interface.name)
        session.screencopy = static_cast<zwlr_screencopy_manager_v1 *>(
            wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, 1));
}
// Nothing bound here is expected to go away, but the entry must exist: libwayland aborts on an
// event whose listener function is null.
void registry_global_remove(void *, wl_registry *, u32) {}
const wl_registry_listener REGISTRY_LISTENER = {registry_global, registry_global_remove};

// Needs the compositor's socket path in the session. It binds the globals, builds the keymap, and
// creates the two virtual devices that serve until exit.
void connect_input() {
    session.display = wl_display_connect(session.socket.c_str());
    if (!session.display) throw std::runtime_error("cannot connect to the compositor at " + session.socket);
    session.registry = wl_display_get_registry(session.display);
    wl_registry_add_listener(session.registry, &REGISTRY_LISTENER, nullptr);
    // The registry announces its globals as events, so the pointers tested below are filled by
    // registry_global() during this round trip.
    wl_display_roundtrip(session.display);
    if (!session.seat || !session.keyboards || !session.pointers)
        throw std::runtime_error("the compositor offers no virtual keyboard or pointer");
    if (!session.shm || !session.output || !session.screencopy)
        throw std::runtime_error("the compositor offers no screen copies");
    // The same keymap is used twice: here, to look up keys and to track modifiers, and in the
    // compositor, which gets it as text. Both must agree, or a keycode found here would mean
    // another symbol there.
    session.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names = {"evdev", "pc105", "us", "", ""};
    session.keymap = xkb_keymap_new_from_names(session.xkb, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!session.keymap) throw std::runtime_error("no keymap (is xkb-data installed?)");
    session.state = xkb_state_new(session.keymap);
    char *text = xkb_keymap_get_as_string(session.keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    // Counts the terminating NUL, so whoever maps the file finds a complete C string.
    size_t size = std::strlen(text) + 1;
    int fd = memfd_create("harness-keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text, size) != static_cast<ssize_t>(size))
        throw std::runtime_error("cannot hand the keymap over");
    std::free(text);
    // The keymap has to follow the creation of the keyboard at once: the protocol treats a key
    // sent before any keymap as an error.
    session.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(session.keyboards, session.seat);
    zwp_virtual_keyboard_v1_keymap(session.keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<u32>(size));
    // libwayland duplicates a descriptor when it queues the request, so ours can be closed before
    // anything has been flushed.
    close(fd);
    session.pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(session.pointers, session.seat);
    // Once this returns the compositor has handled the creation of both devices, so the first key
    // or motion has a device to come from.
    wl_display_roundtrip(session.display);
}

// Waits until the compositor has handled everything sent, as an X sync does.
void sync_input() {
    if (wl_display_roundtrip(session.display) < 0) throw std::runtime_error("the compositor went away");
}

// The key that gives the named symbol on its first level, else on any (as
// XTest's lookup would: "plus" is the key of "=" pressed without Shift).
xkb_keycode_t keycode_of(const char *name) {
    // Names are XKB keysym names and case matters: "a" and "A" are different symbols on the same
    // key. An unknown name throws instead of sending nothing.
    xkb_keysym_t wanted = xkb_keysym_from_name(name, XKB_KEYSYM_NO_FLAGS);
    if (wanted == XKB_KEY_NoSymbol) throw std::runtime_error(std::string("unknown key ") + name);
    xkb_keycode_t found = 0;
    // Levels are the outer loop so that a key giving the symbol unshifted wins over a lower
    // keycode that gives it with a modifier. "A" has no key on level 0 and is found on level 1 as
    // the key of "a"; the caller presses Shift itself.
    for (int level = 0; level < 4 && !found; ++level)
        for (xkb_keycode_t code = xkb_keymap_min_keycode(session.keymap);
             code <= xkb_keymap_max_keycode(session.keymap) && !found; ++code) {
            const xkb_keysym_t *syms = nullptr;
            // Looks in layout 0, the one layout of this keymap. A key without this level gives a
            // count of 0 and is passed over.
            int count = xkb_keymap_key_get_syms_by_level(session.keymap, code, 0, static_cast<xkb_level_index_t>(level),
                                                        &syms);
            for (int i = 0; i < count && !found; ++i)
                if (syms[i] == wanted) found = code;
        }
    if (!found) throw std::runtime_error(std::string("no key gives ") + name);
    return found;
}

// Queues the event without waiting; callers end with sync_input(), which lets key_flood() send
// many keys in one go.
void send_key(xkb_keycode_t code, bool down) {
    // XKB keycodes are the kernel's key codes plus 8, and the protocol wants the latter: the A key
    // is 38 in the keymap and 30 here.
    zwp_virtual_keyboard_v1_key(session.keyboard, now_ms(), code - 8,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    // A virtual keyboard states its modifiers itself.
    xkb_state_component changed = xkb_state_update_key(session.state, code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    // Ordinary keys leave the modifier state alone and send nothing more. Pressing or releasing
    // Shift changes it, and without this message the keys after it would be read as unshifted.
    if (changed)
        zwp_virtual_keyboard_v1_modifiers(session.keyboard,
                                          xkb_state_serialize_mods(session.state, XKB_STATE_MODS_DEPRESSED),
                                          xkb_state_serialize_mods(session.state, XKB_STATE_MODS_LATCHED),
                                          xkb_state_serialize_mods(session.state, XKB_STATE_MODS_LOCKED),
                                          xkb_state_serialize_layout(session.state, XKB_STATE_LAYOUT_EFFECTIVE));
}

// A cursor theme whose every pointer is one transparent pixel, for the
// compositor and the viewer alike: the headless output draws the pointer into
// the very picture a screen copy reads. (Xcursor files: a header, a table of
// contents, one image chunk.)
void write_invisible_cursors(const std::string &folder) {
    std::filesystem::create_directories(folder);
    // The type number of an image chunk, and the nominal size the theme is asked for, which
    // matches the 24 in the compositor's configuration. In the words below, 28 is the 16-byte
    // header plus one 12-byte entry, and 36 is the nine words that come before the pixel.
    const u32 IMAGE = 0xfffd0002u, SIZE = 24;
    std::vector<u32> words = {0x72756358u /* "Xcur" */, 16, 0x10000, 1,  // header, one entry
                              IMAGE, SIZE, 28,                          // the entry: the image at byte 28
                              36, IMAGE, SIZE, 1, 1, 1, 0, 0, 0,         // image: 1 x 1, hot spot 0, 0
                              0x00000000u};                             // its one pixel, transparent
    std::string bytes(reinterpret_cast<const char *>(words.data()), words.size() * 4);
    // The same file under several names, since programs ask for a pointer shape by name.
    for (const char *name : {"left_ptr", "default", "arrow", "grabbing", "hand1", "text", "xterm"})
        std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
}

// Rounds down, for negative positions too: at scale 2, 1921 becomes 960 and -1 becomes -1, where
// integer division would give 0. Callers who must cover a whole length add scale - 1 first, which
// rounds up.
int logical(int device_pixels) {
    return static_cast<int>(std::floor(static_cast<double>(device_pixels) / session.scale));
}

// One frame of screen copy: what the compositor says of its buffer, then
// whether the copy came.
struct Copy_Frame {
    u32 format = 0, width = 0, height = 0, stride = 0, flags = 0;
    // `described` ends the first wait of a grab and `done` the second; `ready` tells a finished
    // copy from a failed one.
    bool described = false, done = false, ready = false;
};

// Comes before any copy is asked for: the client has to supply a buffer of exactly this format,
// size and stride.
void frame_buffer(void *data, zwlr_screencopy_frame_v1 *, u32 format, u32 width, u32 height, u32 stride) {
    auto *f = static_cast<Copy_Frame *>(data);
    f->format = format, f->width = width, f->height = height, f->stride = stride;
    f->described = true;
}
void frame_flags(void *data, zwlr_screencopy_frame_v1 *, u32 flags) { static_cast<Copy_Frame *>(data)->flags = flags; }
void frame_ready(void *data, zwlr_screencopy_frame_v1 *, u32, u32, u32) {
    auto *f = static_cast<Copy_Frame *>(data);
    f->ready = f->done = true;
}
// A failure can come before the buffer was described, so it sets `described` as well; otherwise
// grab_screen() would wait for that until its deadline. `ready` stays false.
void frame_failed(void *data, zwlr_screencopy_frame_v1 *) {
    auto *f = static_cast<Copy_Frame *>(data);
    f->done = true;
    f->described = true;
}
// The manager is bound at version 1, whose frames send these four events; entries for events of
// later versions, if the struct has them, stay null.
const zwlr_screencopy_frame_v1_listener FRAME_LISTENER = {frame_buffer, frame_flags, frame_ready, frame_failed};

// Reads the compositor's events until `flag` holds; false if it went away or the deadline passed.
bool dispatch_until(const bool &flag, Clock::time_point deadline) {
    // `flag` is a reference to a field that the listeners change while events are dispatched
    // below, so it is read anew on each turn.
    while (!flag) {
        // Non-zero means events are already queued. They must be dispatched before reading is
        // allowed, and one of them may be the one waited for.
        if (wl_display_prepare_read(session.display) != 0) {
            if (wl_display_dispatch_pending(session.display) < 0) return false;
            continue;
        }
        // Requests are only buffered until now; polling without the flush could wait for an answer
        // to something never sent.
        wl_display_flush(session.display);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p = {wl_display_get_fd(session.display), POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            // A prepared read has to end in a read or a cancel. A poll cut short by a signal also
            // lands here, as does a remainder under one millisecond, which rounds to 0; the clock
            // decides whether to give up or go round again.
            wl_display_cancel_read(session.display);
            if (Clock::now() >= deadline) return false;
            continue;
        }
        if (wl_display_read_events(session.display) < 0 || wl_display_dispatch_pending(session.display) < 0)
            return false;
    }
    return true;
}

// The buffer the compositor copies into, kept from grab to grab while its shape holds.
struct Copy_Buffer {
    wl_buffer *buffer = nullptr;
    void *pixels = nullptr;
    size_t size = 0;
    u32 format = 0, width = 0, height = 0, stride = 0;
};
Copy_Buffer copy_buffer;

void drop_copy_buffer() {
    if (copy_buffer.buffer) wl_buffer_destroy(copy_buffer.buffer);
    if (copy_buffer.pixels) munmap(copy_buffer.pixels, copy_buffer.size);
    copy_buffer = Copy_Buffer{};
}

// Makes copy_buffer fit the frame just described, and does nothing when the last grab had the same
// shape, so that polling a screen area doesn't map new memory each time. On false copy_buffer is
// empty.
bool buffer_for(const Copy_Frame &f) {
    if (copy_buffer.buffer && copy_buffer.format == f.format && copy_buffer.width == f.width &&
        copy_buffer.height == f.height && copy_buffer.stride == f.stride)
        return true;
    drop_copy_buffer();
    size_t size = static_cast<size_t>(f.stride) * f.height;
    // Pixels are 4 bytes, so a row of 1920 needs a stride of at least 7680; less would make the
    // row reads run past their row.
    if (size == 0 || f.stride < f.width * 4) return false;
    int fd = memfd_create("harness-screen", MFD_CLOEXEC);
    if (fd < 0) return false;
    void *pixels = ftruncate(fd, static_cast<off_t>(size)) == 0
                       ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                       : MAP_FAILED;
    if (pixels == MAP_FAILED) {
        close(fd);
        return false;
    }
    wl_shm_pool *pool = wl_shm_create_pool(session.shm, fd, static_cast<int>(size));
    copy_buffer.buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<int>(f.width), static_cast<int>(f.height),
                                                   static_cast<int>(f.stride), f.format);
    // The buffer keeps the pool's memory alive on the compositor's side, and the mapping outlives
    // its descriptor on ours, so neither the pool nor the descriptor is needed any longer.
    wl_shm_pool_destroy(pool);
    close(fd);
    copy_buffer.pixels = pixels;
    copy_buffer.size = size;
    copy_buffer.format = f.format, copy_buffer.width = f.width, copy_buffer.height = f.height;
    copy_buffer.stride = f.stride;
    return true;
}


}  // namespace

// The exact text "wayland" chooses this display; any other value, or none, does not.
bool active() {
    const char *chosen = std::getenv("HARNESS_DISPLAY");
    return chosen && std::string_view(chosen) == "wayland";
}

// Before the compositor starts, the scale it will start with.
int scale() {
    // After the start the session's value counts, because set_output_scale() may have changed it.
    // Before it, the variable is read as a whole number: "2" gives 2, "1.5" gives 1, and "0", a
    // negative number or plain text gives 1.
    if (session.started) return session.scale;
    const char *scale_text = std::getenv("HARNESS_SCALE");
    return scale_text && std::atoi(scale_text) > 0 ? std::atoi(scale_text) : 1;
}

// Brings the display up once; later calls return at once. The order is fixed: the configuration
// and cursors must exist before the fork, the sockets appear after it, and the layout and the
// input devices need those sockets.
void start() {
    if (session.started) return;
    session.scale = scale();
    std::string pattern = (std::filesystem::temp_directory_path() / "viewer-wayland-XXXXXX").string();
    // Replaces the X's in place, so `pattern` holds the real folder name afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    session.runtime_dir = pattern;
    // The compositor refuses to run as root: it runs as nobody, in a folder of its own.
    bool root = getuid() == 0;
    const uid_t NOBODY = 65534;
    {
        // The mode is in device pixels: at scale 2 it is 3840 x 2160, which leaves 1920 x 1080
        // units. Windows float without borders or size limits so that they keep the sizes tests
        // give them, and focus doesn't follow the pointer, so moving it can't redirect the keys.
        // The block's end closes the file before sway reads it.
        std::ofstream config(session.runtime_dir + "/config");
        // The same layout of 1920 x 1080 units at any scale.
        config << "output HEADLESS-1 mode " << 1920 * session.scale << "x" << 1080 * session.scale << " scale "
               << session.scale << "\n"
               << "default_border none\ndefault_floating_border none\nxwayland disable\n"
               << "focus_follows_mouse no\nfor_window [app_id=\".*\"] floating enable\n"
               << "floating_minimum_size 1 x 1\nfloating_maximum_size -1 x -1\n"
               // The headless output draws the pointer into the screen copies: an invisible one.
               << "seat * xcursor_theme harness-invisible 24\n";
    }
    // The file still belongs to this user when the compositor runs as nobody, so it has to be
    // readable by others.
    chmod((session.runtime_dir + "/config").c_str(), 0644);
    write_invisible_cursors(session.runtime_dir + "/icons/harness-invisible/cursors");
    // mkdtemp makes a folder that its owner alone can enter, and the compositor must create its
    // sockets in it.
    if (root && chown(session.runtime_dir.c_str(), NOBODY, NOBODY) != 0)
        throw std::runtime_error("cannot hand the compositor's folder to nobody");
    int pid = fork();
    if (pid == 0) {
        // Opened before the change of user; the descriptor stays usable afterwards.
        int log = open((session.runtime_dir + "/compositor.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) dup2(log, 1), dup2(log, 2);
        // The groups go first and the user last: once the user is nobody, the process may no
        // longer change its groups.
        if (root && (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) _exit(126);
        setenv("XDG_RUNTIME_DIR", session.runtime_dir.c_str(), 1);
        // No screen, no input hardware and no GPU are needed: a headless output, no wait for
        // devices, and drawing in software.
        setenv("WLR_BACKENDS", "headless", 1);
        setenv("WLR_LIBINPUT_NO_DEVICES", "1", 1);
        setenv("WLR_RENDERER", "pixman", 1);
        setenv("XCURSOR_PATH", (session.runtime_dir + "/icons").c_str(), 1);
        // With either variable set, the compositor could open as a window inside the desktop that
        // runs the tests.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        execlp("sway", "sway", "-c", (session.runtime_dir + "/config").c_str(), static_cast<char *>(nullptr));
        // Leaves without running the test program's exit handlers and destructors, which belong to
        // the parent. The parent sees the exit in its wait loop.
        _exit(127);
    }
    session.compositor_pid = pid;
    // The compositor goes with the test program.
    static struct Stopper {
        // Runs when the test program exits normally. The Wayland objects go before the connection
        // they send their requests through, and the compositor is gone before its folder is
        // removed. Each pointer is tested because start() may have thrown halfway.
        ~Stopper() {
            if (session.display) {
                if (session.keyboard) zwp_virtual_keyboard_v1_destroy(session.keyboard);
                if (session.pointer) zwlr_virtual_pointer_v1_destroy(session.pointer);
                if (session.pointers) zwlr_virtual_pointer_manager_v1_destroy(session.pointers);
                // This protocol has no request to destroy the manager, so just the client's side
                // of it is freed.
                if (session.keyboards) wl_proxy_destroy(reinterpret_cast<wl_proxy *>(session.keyboards));
                drop_copy_buffer();
                if (session.screencopy) zwlr_screencopy_manager_v1_destroy(session.screencopy);
                if (session.output) wl_output_destroy(session.output);
                if (session.shm) wl_shm_destroy(session.shm);
                if (session.seat) wl_seat_destroy(session.seat);
                if (session.registry) wl_registry_destroy(session.registry);
                wl_display_disconnect(session.display);
            }
            if (session.state) xkb_state_unref(session.state);
            if (session.keymap) xkb_keymap_unref(session.keymap);
            if (session.xkb) xkb_context_unref(session.xkb);
            // The test matters: a pid of -1 would make kill() signal every process this user may
            // signal.
            if (session.compositor_pid > 0) {
                ::kill(session.compositor_pid, SIGTERM);
                // Reaps the process and makes sure it no longer writes into the folder deleted
                // next.
                waitpid(session.compositor_pid, nullptr, 0);
            }
            std::error_code ignored;
            std::filesystem::remove_all(session.runtime_dir, ignored);
        }
    } stopper;
    auto deadline = Clock::now() + DEADLINE;
    while (Clock::now() < deadline && (session.socket.empty() || session.ipc_socket.empty())) {
        int status = 0;
        // Notices a compositor that exits early, such as one that is not installed (status 127),
        // instead of waiting out the deadline. The process is reaped by this call, so its id is
        // cleared and the Stopper won't signal a number that may be reused.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            session.compositor_pid = -1;
            throw std::runtime_error("sway did not start (is it installed?); see " + session.runtime_dir +
                                     "/compositor.log");
        }
        std::error_code ignored;
        for (const auto &entry : std::filesystem::directory_iterator(session.runtime_dir, ignored)) {
            std::string name = entry.path().filename().string();
            // The folder also holds a lock file next to the socket, as in "wayland-1" and
            // "wayland-1.lock"; the name and the file type together pick the socket.
            if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos && entry.is_socket())
                session.socket = entry.path().string();
            if (name.rfind("sway-ipc.", 0) == 0 && entry.is_socket()) session.ipc_socket = entry.path().string();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (session.socket.empty() || session.ipc_socket.empty()) throw std::runtime_error("sway made no socket");
    // The viewer started from here finds the compositor, and no X server.
    setenv("WAYLAND_DISPLAY", session.socket.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", session.runtime_dir.c_str(), 1);
    // Programs started from here load the same transparent pointer, since a client may set its own
    // pointer image over its window.
    setenv("XCURSOR_PATH", (session.runtime_dir + "/icons").c_str(), 1);
    setenv("XCURSOR_THEME", "harness-invisible", 1);
    unsetenv("DISPLAY");
    // Goes through the IPC socket, so it works before the Wayland connection exists.
    read_layout();
    connect_input();
    session.started = true;
}

// Looks at least once, even with a limit of zero. The title must match exactly and the window be
// visible; with several matches the first in tree order is taken. The id returned is sway's
// container id, which the other window functions expect.
unsigned long find_window(const std::string &title, Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    do {
        for (const auto &node : windows())
            if (node.value("name", "") == title && node.value("visible", false)) return node.value("id", 0ul);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < deadline);
    return 0;
}

bool window_exists(unsigned long window) {
    nlohmann::json node;
    return find_by_id(window, node);
}

Rect window_rect(unsigned long window) {
    nlohmann::json node;
    Rect r;
    if (!find_by_id(window, node)) return r;
    // The inner rectangle is relative to the outer one, so the positions are added, then turned
    // into device pixels: an outer x of 100 with an inner x of 0 is 200 at scale 2. A window that
    // is gone gives a rectangle of zeros.
    const auto &outer = node["rect"], &inner = node["window_rect"];
    r.x = (outer.value("x", 0) + inner.value("x", 0)) * session.scale;
    r.y = (outer.value("y", 0) + inner.value("y", 0)) * session.scale;
    r.width = inner.value("width", 0) * session.scale;
    r.height = inner.value("height", 0) * session.scale;
    return r;
}

Window_Identity window_identity(unsigned long window) {
    Window_Identity identity;
    nlohmann::json node;
    if (!find_by_id(window, node)) return identity;
    // The app_id is Wayland's counterpart of the X class name. It can be null in the tree, and
    // converting a null to a string would throw.
    if (node.contains("app_id") && node["app_id"].is_string()) identity.class_name = node["app_id"];
    identity.pid = node.value("pid", -1L);
    identity.takes_close_requests = true;  // every xdg toplevel does
    return identity;
}

// Takes and returns device pixels. The exchange has two steps, each with its own wait: the
// compositor describes the buffer it wants, then fills the one it is given. On failure the image
// has zero width and no pixels, with the position still set.
Screen_Image grab_screen(Rect area) {
    Screen_Image shot;
    shot.x = area.x;
    shot.y = area.y;
    // The region in logical units, copied in device pixels at the output's scale.
    Copy_Frame f;
    // The size is rounded up to whole units: at scale 2, a width of 101 becomes 51 units, which
    // arrive as 102 pixels and are cut back to 101 below.
    zwlr_screencopy_frame_v1 *frame = zwlr_screencopy_manager_v1_capture_output_region(
        session.screencopy, 0, session.output, logical(area.x), logical(area.y),
        logical(area.width + session.scale - 1), logical(area.height + session.scale - 1));
    zwlr_screencopy_frame_v1_add_listener(frame, &FRAME_LISTENER, &f);
    // One deadline covers both waits together.
    auto deadline = Clock::now() + DEADLINE;
    bool copied = false;
    // Only 32-bit layouts with blue first in memory (XRGB, ARGB), as the compositor offers.
    if (dispatch_until(f.described, deadline) && !f.done &&
        (f.format == WL_SHM_FORMAT_XRGB8888 || f.format == WL_SHM_FORMAT_ARGB8888) && buffer_for(f)) {
        zwlr_screencopy_frame_v1_copy(frame, copy_buffer.buffer);
        copied = dispatch_until(f.done, deadline) && f.ready;
    }
    // Done on success and failure alike, and before `f` goes out of scope, since the listener
    // holds a pointer to it.
    zwlr_screencopy_frame_v1_destroy(frame);
    if (!copied) return shot;
    // Exactly the area asked for, from the grab of whole logical units.
    shot.width = std::min(area.width, static_cast<int>(f.width));
    shot.height = std::min(area.height, static_cast<int>(f.height));
    shot.rgb.resize(static_cast<size_t>(shot.width) * shot.height * 3);
    const u8 *pixels = static_cast<const u8 *>(copy_buffer.pixels);
    bool upside_down = f.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
    for (int y = 0; y < shot.height; ++y) {
        // When the compositor marks the copy as inverted, its last row is the top one: with a
        // height of 100, row 0 is read from row 99.
        int from = upside_down ? static_cast<int>(f.height) - 1 - y : y;
        copy_xrgb_rows(pixels + static_cast<size_t>(from) * f.stride, f.stride, shot.width, 1,
                       &shot.rgb[static_cast<size_t>(y) * shot.width * 3]);
    }
    return shot;
}

void focus_window(unsigned long window) { command("[con_id=" + std::to_string(window) + "] focus"); }

// The protocol takes a position together with the extent it is measured against. At scale 2,
// device pixel (200, 100) is sent as (100, 50) out of 1920 x 1080. Negative positions become 0,
// since the cast to unsigned would make them huge.
void move_pointer(int x, int y) {
    zwlr_virtual_pointer_v1_motion_absolute(session.pointer, now_ms(), static_cast<u32>(std::max(0, logical(x))),
                                            static_cast<u32>(std::max(0, logical(y))),
                                            static_cast<u32>(session.layout_width),
                                            static_cast<u32>(session.layout_height));
    // Ends the group of pointer events; clients act on a group as a whole.
    zwlr_virtual_pointer_v1_frame(session.pointer);
    sync_input();
}

// Returns after the compositor has handled the event, so a screen grab or a pointer move that
// follows comes after it.
void key(const char *name, bool down) {
    send_key(keycode_of(name), down);
    sync_input();
}

void key_flood(const char *name, int count) {
    xkb_keycode_t code = keycode_of(name);
    // The key is looked up once and there is a single wait after the loop, so the presses and
    // releases leave as one burst in strict order.
    for (int i = 0; i < count; ++i) send_key(code, true), send_key(code, false);
    sync_input();
}

void button(int number, bool down) {
    if (number == 4 || number == 5) {
        // X reports a notch as a press and a release of button 4 or 5. Here one scroll event is
        // the whole notch, so the press sends it and the release must add nothing.
        if (!down) return;
        // A wheel notch: 15 units, as a mouse wheel scrolls. Away from the user is negative.
        double value = number == 4 ? -15.0 : 15.0;
        zwlr_virtual_pointer_v1_axis_source(session.pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
        zwlr_virtual_pointer_v1_axis_discrete(session.pointer, now_ms(), WL_POINTER_AXIS_VERTICAL_SCROLL,
                                              wl_fixed_from_double(value), number == 4 ? -1 : 1);
    } else {
        // Numbers follow X: 1 left, 2 middle; any other number that gets here is the right button.
        u32 code = number == 1 ? BTN_LEFT : number == 2 ? BTN_MIDDLE : BTN_RIGHT;
        zwlr_virtual_pointer_v1_button(session.pointer, now_ms(), code,
                                       down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    }
    zwlr_virtual_pointer_v1_frame(session.pointer);
    sync_input();
}

void set_output_scale(int scale) {
    command("output HEADLESS-1 scale " + std::to_string(scale));
    // From here on window positions, pointer moves and grabs convert with the new value. The mode
    // in device pixels stays, so the extent in units changes and must be read again, or absolute
    // motion would be measured against the old one.
    session.scale = scale;
    read_layout();
}

// In sway, `kill` asks the window to close through its close event; the program decides what to do
// and its process is not signalled.
void send_close_request(unsigned long window) { command("[con_id=" + std::to_string(window) + "] kill"); }

// As an X resize is done once synced, this returns once the compositor has the new size (or the deadline passed).
void resize_window(unsigned long window, int width, int height) {
    // sway counts in logical units, so 800 x 600 device pixels at scale 2 are sent as 400 x 300.
    // The loop below compares in device pixels again, as window_rect() reports them.
    command("[con_id=" + std::to_string(window) + "] resize set width " + std::to_string(logical(width)) +
            " px height " + std::to_string(logical(height)) + " px");
    auto deadline = Clock::now() + DEADLINE;
    while (Clock::now() < deadline) {
        Rect now = window_rect(window);
        if (now.width == width && now.height == height) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace harness::wayland
