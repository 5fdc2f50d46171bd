// The thumbnail grid side by side with another viewer's thumbnail mode, as a
// person sees it: the viewer is started on a folder in a private Xvfb, Enter
// (Return) is pressed once its first picture stands, and the screen is read
// as fast as the X server gives it until it stops changing. Figures:
//   enter_first_frame   Enter to the first change of the window
//   enter_complete      Enter to the last change (the first screen of thumbnails done)
//   all_made            (all) Enter to the last of N thumbnails in the cache
//                       folder, nothing pressed after it
//   page_first, page_complete   (warm) Page Down to the first and last change
//   idle_cpu_ms, idle_changes   3 s after everything is done
//   end_first_frame, scroll_worst  (huge) End, then 20 Page Ups, each once
//                       the window is still: the longest from a press to its change
//   peak_rss_mb         the viewer's peak resident memory (its start included)
//   rss_before_mb, rss_in_grid_mb   its resident memory before Enter, and at the end
// Usage: grid_bench LABEL MODE FOLDER CACHE FILES COMMAND...
//   MODE cold or all (the thumbnails in CACHE removed first), warm or huge; CACHE becomes XDG_CACHE_HOME;
//   FILES: how many thumbnails make the folder's whole set (cold).
// Figures are reported, never judged.
#include "harness.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <signal.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace harness;
using u64 = std::uint64_t;

namespace {
// The keys, as X keysym names; a peer with other bindings gets its own
// through GRID_NEXT_KEY, GRID_PRIOR_KEY and GRID_END_KEY.
const char *key_name(const char *variable, const char *ours) {
    const char *set = std::getenv(variable);
    return set && *set ? set : ours;
}

Display *display() { return static_cast<Display *>(x_server().connection); }

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::set<Window> top_levels() {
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
Window new_window(const std::set<Window> &before) {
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
u64 screen_hash(Window window) {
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
int damage_event = 0;
Damage damage = 0;
void watch_damage(Window window) {
    int error = 0;
    if (!XDamageQueryExtension(display(), &damage_event, &error)) {
        std::fprintf(stderr, "no DAMAGE extension\n");
        std::exit(1);
    }
    damage = XDamageCreate(display(), window, XDamageReportNonEmpty);
    XSync(display(), False);
}

// True when the window was drawn since the last call, waiting at most `wait_ms`.
bool drawn(double wait_ms) {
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
Changes watch(Window window, Clock::time_point start, double quiet_ms, double limit_ms) {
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

size_t files_under(const std::string &folder) {
    size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file(error) && it->path().filename().string()[0] != '.') ++count;
    return count;
}

std::vector<int> process_tree(int top) {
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

long long cpu_ticks(const std::vector<int> &pids) {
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

long status_kb(int pid, const char *key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

void report(const std::string &label, const char *metric, double value) {
    std::printf("%s\t%s\t%.1f\n", label.c_str(), metric, value);
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char **argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: grid_bench LABEL cold|all|warm|huge FOLDER CACHE FILES COMMAND...\n");
        return 2;
    }
    std::string label = argv[1], mode = argv[2], folder = argv[3], cache = argv[4];
    size_t files = static_cast<size_t>(std::atol(argv[5]));
    std::string command;
    for (int i = 6; i < argc; ++i) command += std::string(i > 6 ? " " : "") + argv[i];
    // Cold: no thumbnail in the desktop's cache nor in the peer's own; the
    // rest of the cache folder (the GL driver's compiled shaders) stays, as
    // on any desktop.
    if (mode == "cold" || mode == "all")
        for (const char *folder : {"thumbnails", "nsxiv", "sxiv"}) std::filesystem::remove_all(cache + "/" + folder);
    std::filesystem::create_directories(cache);

    std::set<Window> before = top_levels();
    auto viewer = spawn({"/bin/sh", "-c", "exec " + command}, folder, {"XDG_CACHE_HOME=" + cache});
    Window window = new_window(before);
    if (!window) {
        std::fprintf(stderr, "%s: no window\n%s", label.c_str(), viewer->stderr_text().c_str());
        return 1;
    }
    XWindowAttributes a;
    XGetWindowAttributes(display(), window, &a);
    focus_window(window);
    move_pointer(a.x + a.width - 2, a.y + a.height - 2);
    watch_damage(window);
    // The first picture stands.
    watch(window, Clock::now(), 1500, 30000);


    report(label, "rss_before_mb", status_kb(viewer->pid, "VmRSS:") / 1024.0);
    auto start = Clock::now();
    tap_key("Return");
    if (mode == "cold") {
        Changes first = watch(window, start, 1000, 120000);
        report(label, "enter_first_frame", first.first);
        report(label, "enter_complete", first.last);
    } else if (mode == "all") {
        // Until the cache holds every thumbnail, no key pressed after Enter.
        double made_at = -1;
        while (ms_since(start) < 300000) {
            if (files_under(cache + "/thumbnails") + files_under(cache + "/nsxiv") >= files) {
                made_at = ms_since(start);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        report(label, "all_made", made_at);
    } else if (mode == "warm") {
        Changes first = watch(window, start, 1000, 30000);
        report(label, "enter_first_frame", first.first);
        report(label, "enter_complete", first.last);
        report(label, "enter_first_to_complete", first.last - first.first);
        auto page = Clock::now();
        tap_key(key_name("GRID_NEXT_KEY", "Next"));
        Changes paged = watch(window, page, 1000, 30000);
        report(label, "page_first", paged.first);
        report(label, "page_complete", paged.last);
        std::vector<int> tree = process_tree(viewer->pid);
        long long ticks = cpu_ticks(tree);
        Changes idle = watch(window, Clock::now(), 3000, 3000);
        report(label, "idle_cpu_ms", static_cast<double>(cpu_ticks(tree) - ticks) * 1000.0 / sysconf(_SC_CLK_TCK));
        report(label, "idle_changes", idle.count);
    } else {
        Changes first = watch(window, start, 1000, 30000);
        report(label, "enter_first_frame", first.first);
        report(label, "enter_complete", first.last);
        auto end = Clock::now();
        tap_key(key_name("GRID_END_KEY", "End"));
        Changes last = watch(window, end, 1000, 30000);
        report(label, "end_first_frame", last.first);
        report(label, "end_complete", last.last);
        double worst = 0;
        for (int i = 0; i < 20; ++i) {
            auto press = Clock::now();
            tap_key(key_name("GRID_PRIOR_KEY", "Prior"));
            Changes one = watch(window, press, 300, 2000);
            worst = std::max(worst, one.first < 0 ? 2000.0 : one.first);
        }
        report(label, "scroll_worst", worst);
    }
    report(label, "peak_rss_mb", status_kb(viewer->pid, "VmHWM:") / 1024.0);
    report(label, "rss_in_grid_mb", status_kb(viewer->pid, "VmRSS:") / 1024.0);
    kill(viewer->pid, SIGKILL);
    viewer->wait_exit(std::chrono::seconds(10));
    kill(x_server().pid, SIGTERM);
    return 0;
}
