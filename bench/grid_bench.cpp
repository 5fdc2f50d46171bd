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
// A peer with other key bindings gets its own through GRID_NEXT_KEY,
// GRID_PRIOR_KEY and GRID_END_KEY.
#include "screen_watch.h"

#include <signal.h>

using namespace screen_watch;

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
