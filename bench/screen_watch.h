// Watching a viewer's window as a person sees it, for the benchmarks that
// press keys and time the screen: the new window, its damage (read only when
// the X server says it was drawn), a hash of its pixels through shared
// memory, the changes until it stands still, and the processes' CPU and memory.
#pragma once

#include "harness.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace screen_watch {
using namespace harness;
using u64 = std::uint64_t;

// A key as an X keysym name: `ours`, or the peer's from that variable.
inline const char *key_name(const char *variable, const char *ours) {
    const char *set = std::getenv(variable);
    return set && *set ? set : ours;
}

inline Display *display() { return static_cast<Display *>(x_server().connection); }

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline std::set<Window> top_levels() {
    std::set<Window> found;
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display(), DefaultRootWindow(display()), &root, &parent, &children, &count) && children) {
        found.insert(children, children + count);
        XFree(children);
    }
    return found;
}

// The largest new viewable window.
inline Window new_window(const std::set<Window> &before) {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        Window best = 0;
        long best_area = 0;
        for (Window w : top_levels()) {
            XWindowAttributes a;
            if (before.count(w) || !XGetWindowAttributes(display(), w, &a) || a.map_state != IsViewable) continue;
            long area = static_cast<long>(a.width) * a.height;
            if (area >= 64 * 64 && area > best_area) best = w, best_area = area;
        }
        if (best) return best;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

struct Changes {
    double first = -1, last = -1;  // ms from the start given
    int count = 0;
};

// A hash of the window's pixels now, read through shared memory (a plain
// read of a 1200 x 800 window costs the X server tens of milliseconds).
inline u64 screen_hash(Window window) {
    static XImage *image = nullptr;
    static XShmSegmentInfo segment = {};
    static int width = 0, height = 0;
    XWindowAttributes a;
    if (!XGetWindowAttributes(display(), window, &a)) return 0;
    if (!image || a.width != width || a.height != height) {
        if (image) {
            XShmDetach(display(), &segment);
            XDestroyImage(image);
            shmdt(segment.shmaddr);
            shmctl(segment.shmid, IPC_RMID, nullptr);
        }
        width = a.width, height = a.height;
        image = XShmCreateImage(display(), a.visual, static_cast<unsigned>(a.depth), ZPixmap, nullptr, &segment,
                                static_cast<unsigned>(width), static_cast<unsigned>(height));
        segment.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
        segment.shmaddr = image->data = static_cast<char *>(shmat(segment.shmid, nullptr, 0));
        segment.readOnly = False;
        XShmAttach(display(), &segment);
    }
    if (!XShmGetImage(display(), window, image, 0, 0, AllPlanes)) return 0;
    u64 hash = 0xcbf29ce484222325ULL;
    size_t bytes = static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(image->height);
    const u64 *words = reinterpret_cast<const u64 *>(image->data);
    for (size_t i = 0; i < bytes / 8; ++i) hash = (hash ^ words[i]) * 0x100000001b3ULL;
    return hash;
}


// The window's damage, so that it is read only when the X server says it was
// drawn: reading it all the time would take a core from the viewer.
inline int damage_event = 0;
inline Damage damage = 0;
inline void watch_damage(Window window) {
    int error = 0;
    if (!XDamageQueryExtension(display(), &damage_event, &error)) {
        std::fprintf(stderr, "no DAMAGE extension\n");
        std::exit(1);
    }
    damage = XDamageCreate(display(), window, XDamageReportNonEmpty);
    XSync(display(), False);
}

// True when the window was drawn since the last call, waiting at most `wait_ms`.
inline bool drawn(double wait_ms) {
    bool any = false;
    auto until = Clock::now() + std::chrono::microseconds(static_cast<long>(wait_ms * 1000));
    for (;;) {
        while (XPending(display())) {
            XEvent event;
            XNextEvent(display(), &event);
            if (event.type == damage_event + XDamageNotify) any = true;
        }
        if (any) {
            XDamageSubtract(display(), damage, None, None);
            XFlush(display());
            return true;
        }
        double left = std::chrono::duration<double, std::milli>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd ready = {ConnectionNumber(display()), POLLIN, 0};
        poll(&ready, 1, static_cast<int>(left) + 1);
    }
}

// Follows the window until it has not changed for `quiet_ms`: the changes
// since `start` (a draw that leaves the pixels as they were is none).
inline Changes watch(Window window, Clock::time_point start, double quiet_ms, double limit_ms) {
    Changes changes;
    u64 shown = screen_hash(window);
    auto last_change = Clock::now();
    for (;;) {
        double left = std::min(quiet_ms - ms_since(last_change), limit_ms - ms_since(start));
        if (left <= 0) return changes;
        if (!drawn(std::min(left, 50.0))) continue;
        u64 now = screen_hash(window);
        if (now == shown) continue;
        shown = now;
        last_change = Clock::now();
        double at = ms_since(start);
        if (changes.first < 0) changes.first = at;
        changes.last = at;
        ++changes.count;
    }
}

// The first change of the window after `start`, waiting up to `limit_ms`
// for it however long the viewer takes; -1 when none came.
inline double first_change(Window window, Clock::time_point start, double limit_ms) {
    u64 shown = screen_hash(window);
    while (ms_since(start) < limit_ms) {
        if (!drawn(std::min(limit_ms - ms_since(start), 50.0))) continue;
        if (screen_hash(window) != shown) return ms_since(start);
    }
    return -1;
}

inline size_t files_under(const std::string &folder) {
    size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file(error) && it->path().filename().string()[0] != '.') ++count;
    return count;
}

inline std::vector<int> process_tree(int top) {
    std::vector<int> tree = {top};
    for (size_t i = 0; i < tree.size(); ++i)
        for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
            std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            std::getline(stat, line);
            size_t close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(line.substr(close + 2));
            std::string state;
            int parent = 0;
            fields >> state >> parent;
            if (parent == tree[i]) tree.push_back(std::stoi(name));
        }
    return tree;
}

inline long long cpu_ticks(const std::vector<int> &pids) {
    long long total = 0;
    for (int pid : pids) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        for (int i = 0; i < 11 && fields >> field; ++i) {
        }
        long long user = 0, system = 0;
        fields >> user >> system;
        total += user + system;
    }
    return total;
}

inline long status_kb(int pid, const char *key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

inline void report(const std::string &label, const char *metric, double value) {
    std::printf("%s\t%s\t%.1f\n", label.c_str(), metric, value);
    std::fflush(stdout);
}
}  // namespace screen_watch
