// Animation figures from the real viewer under Xvfb: start to first frame for
// an animated GIF against a still one of the same size, the CPU an animation
// costs per frame shown (and while paused; the viewer and all its processes),
// and the peak memory while a 500-frame animation plays, past the frame budget.
#include "bench_common.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace harness;

namespace {

const int RUNS = 5;
const Rgb BACKGROUND = {25, 27, 28};

bool run(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }


// Starts the viewer on `name` and waits for its first frame; the milliseconds it took.
double start_and_wait(const Temp_Folder &folder, const std::string &name, std::unique_ptr<Process> &p) {
    auto start = Clock::now();
    p = spawn({viewer_binary(), name}, folder.path);
    Rect centre = {360 + 600, 116 + 400, 1, 1};
    bool met = false;
    wait_for_screen(centre, [&](const Screen_Image &shot) {
        Rgb c = shot.at(centre.x, centre.y);
        return !near(c, BACKGROUND, 30) && !near(c, {0, 0, 0}, 3);
    }, met);
    return met ? ms_since(start) : -1;
}

void quit(Process &p) {
    focus_window(find_window("Orvane Image Viewer"));
    tap_key("Escape");
    p.wait_exit();
}

// An animated GIF of `count` frames of the 64-colour picture, each rolled
// `step` pixels further, at `delay_cs` hundredths of a second a frame.
bool write_rolling_gif(const Temp_Folder &folder, const std::string &name, int count, int step, int delay_cs) {
    std::string frames;
    for (int i = 0; i < count; ++i) frames += " \\( base.png -roll +" + std::to_string(i * step) + "+0 \\)";
    return run("cd '" + folder.path + "' && convert -delay " + std::to_string(delay_cs) + frames + " -loop 0 " + name);
}

}  // namespace

int main() {
    // Each file alone in its folder, as the harness's sets are not: its own neighbours.
    Temp_Folder still, play, long_one;
    for (const Temp_Folder *f : {&still, &play, &long_one}) {
        write_image_as(*f / "base.png", ".png", 480, 270, 3, photo_like(480, 270, {200, 120, 60}));
        if (!run("cd '" + f->path + "' && convert base.png -colors 64 base.png")) return 1;
    }
    if (!run("cd '" + still.path + "' && convert base.png still.gif") || !write_rolling_gif(play, "play.gif", 60, 8, 5) ||
        !write_rolling_gif(long_one, "long.gif", 500, 1, 5))
        return 1;
    for (const Temp_Folder *f : {&still, &play, &long_one}) std::remove((*f / "base.png").c_str());
    x_server();

    std::vector<double> still_first, play_first;
    for (int i = 0; i < RUNS; ++i) {
        std::unique_ptr<Process> p;
        still_first.push_back(start_and_wait(still, "still.gif", p));
        quit(*p);
        play_first.push_back(start_and_wait(play, "play.gif", p));
        quit(*p);
    }
    report("start to first frame, still 480 x 270 GIF", stats_of(still_first));
    report("start to first frame, 60-frame 480 x 270 GIF", stats_of(play_first));

    // CPU per frame shown: 20 frames a second, after the first pass is decoded.
    std::vector<double> per_frame, paused;
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<Process> p;
        start_and_wait(play, "play.gif", p);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        double before = tree_cpu_seconds(p->pid);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        per_frame.push_back((tree_cpu_seconds(p->pid) - before) * 1000 / 60);
        focus_window(find_window("Orvane Image Viewer"));
        tap_key("space");
        p->wait_for_line("Animation paused");
        before = tree_cpu_seconds(p->pid);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        paused.push_back((tree_cpu_seconds(p->pid) - before) * 100 / 2);
        quit(*p);
    }
    report("CPU per frame shown, 480 x 270 at 20 frames/s", stats_of(per_frame));
    report("CPU while paused", stats_of(paused), "% of a core");

    // 500 frames of 480 x 270 (259 MB decoded, past the 256 MB budget): played
    // for 30 s, more than a whole pass, decoded on the fly.
    std::unique_ptr<Process> p;
    start_and_wait(long_one, "long.gif", p);
    double before = tree_cpu_seconds(p->pid);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    double cpu = tree_cpu_seconds(p->pid) - before;
    quit(*p);
    report("peak memory, 500-frame 480 x 270 GIF played 30 s", stats_of({p->max_rss_kb / 1024.0}), "MiB");
    report("CPU per frame shown, same, decoding on the fly", stats_of({cpu * 1000 / 600}));
    std::unique_ptr<Process> q;
    start_and_wait(still, "still.gif", q);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    quit(*q);
    report("peak memory, still 480 x 270 GIF, for comparison", stats_of({q->max_rss_kb / 1024.0}), "MiB");
    return 0;
}
