// Acting on the picture, timed as a person sees it: the viewer is started on
// a folder of 12 MP photographs in a private Xvfb, and each action's key (or,
// for a reload, the close of a program rewriting the file on screen) is timed
// to the first change of the window. Figures (medians of 5, in ms):
//   step      the next image, a press every 1.5 s (its neighbour decoded by then)
//   rotate    a quarter turn of the view
//   delete    the image to the trash and the next on screen
//   reload    the file on screen rewritten in place, from the writer's close (median of 10)
// Usage: action_bench --make FOLDER           makes the folder's photographs
//        action_bench LABEL FOLDER COMMAND...  COMMAND opens photo00.jpg first
// A peer's keys through ACTION_NEXT_KEY and ACTION_ROTATE_KEY ("shift:NAME"
// holds Shift); an action a peer lacks is skipped when its variable is "-"
// (ACTION_DELETE_KEY, ACTION_RELOAD). Figures are reported, never judged.
#include "bench_common.h"
#include "screen_watch.h"

#include <fcntl.h>
#include <signal.h>

using namespace screen_watch;

namespace {

const harness::Rgb TINTS[] = {{220, 60, 60}, {60, 200, 60}, {60, 80, 230}, {230, 220, 60}, {210, 60, 210},
                              {60, 210, 210}, {200, 120, 40}, {90, 90, 90},  {40, 160, 120}, {160, 40, 120},
                              {120, 160, 40}, {40, 40, 160}, {180, 180, 220}, {220, 180, 180}, {100, 200, 250},
                              {250, 100, 150}};
const int IMAGES = 16;
const int REPETITIONS = 5;

std::string image_name(int i) { return "photo" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".jpg"; }

bool wanted(const char *variable) {
    const char *set = std::getenv(variable);
    return !(set && std::string(set) == "-");
}

// Presses the key REPETITIONS times, `pause_ms` apart once the window stands: from each press to the window's first change.
double key_to_change(Window window, const char *key, double pause_ms) {
    std::vector<double> times;
    for (int i = 0; i < REPETITIONS; ++i) {
        bool shift = std::strncmp(key, "shift:", 6) == 0;
        if (shift) key_down("Shift_L");
        auto press = Clock::now();
        tap_key(shift ? key + 6 : key);
        if (shift) key_up("Shift_L");
        double changed = first_change(window, press, 5000);
        times.push_back(changed < 0 ? 5000 : changed);
        watch(window, Clock::now(), 300, 5000);  // until it stands
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(pause_ms)));
    }
    return stats_of(times).median;
}

void write_whole(const std::string &path, const std::string &bytes) {
    int file = open(path.c_str(), O_WRONLY | O_TRUNC);
    size_t done = 0;
    while (file >= 0 && done < bytes.size()) {
        ssize_t n = write(file, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (file >= 0) close(file);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::string(argv[1]) == "--make") {
        std::filesystem::create_directories(argv[2]);
        for (int i = 0; i < IMAGES; ++i)
            harness::write_image_as(std::string(argv[2]) + "/" + image_name(i), ".jpg", 4000, 3000, 3,
                                    photo_like(4000, 3000, TINTS[i]));
        return 0;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: action_bench --make FOLDER | LABEL FOLDER COMMAND...\n");
        return 2;
    }
    std::string label = argv[1], folder = argv[2], command;
    for (int i = 3; i < argc; ++i) command += std::string(i > 3 ? " " : "") + argv[i];
    std::string trash = folder + "-data";
    std::filesystem::remove_all(trash);

    std::set<Window> before = top_levels();
    auto viewer = spawn({"/bin/sh", "-c", "exec " + command}, folder,
                        {"XDG_DATA_HOME=" + trash});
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
    watch(window, Clock::now(), 1500, 30000);  // the first picture stands

    report(label, "step", key_to_change(window, key_name("ACTION_NEXT_KEY", "Right"), 1500));
    report(label, "rotate", key_to_change(window, key_name("ACTION_ROTATE_KEY", "r"), 500));
    // Five steps from the first image, then five deletes, each showing the next.
    int on_screen = REPETITIONS;
    if (wanted("ACTION_DELETE_KEY")) {
        report(label, "delete", key_to_change(window, key_name("ACTION_DELETE_KEY", "Delete"), 1500));
        on_screen += REPETITIONS;
    }
    if (wanted("ACTION_RELOAD")) {
        // Rewritten in place with another picture's bytes, then its own again.
        std::string path = folder + "/" + image_name(on_screen);
        std::string own = harness::read_file(path), other = harness::read_file(folder + "/" + image_name(0));
        std::vector<double> times;
        for (int i = 0; i < 2 * REPETITIONS; ++i) {
            write_whole(path, i % 2 ? own : other);
            auto closed = Clock::now();
            double changed = first_change(window, closed, 5000);
            times.push_back(changed < 0 ? 5000 : changed);
            watch(window, Clock::now(), 300, 5000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        }
        report(label, "reload", stats_of(times).median);
    }
    report(label, "peak_rss_mb", status_kb(viewer->pid, "VmHWM:") / 1024.0);
    kill(viewer->pid, SIGKILL);
    viewer->wait_exit(std::chrono::seconds(10));
    kill(x_server().pid, SIGTERM);
    return 0;
}
