// Step latency through 4000 x 3000 JPEGs, key press to the new image on screen,
// driven by real key events under Xvfb and read back from the screen.
// Paced: a step every 1.5 s, so the neighbour is always decoded by then.
// Burst: 10 presses 60 ms apart; time from the last press to the last image.
#include "bench_common.h"

#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace harness;

namespace {

const Rgb TINTS[] = {{220, 60, 60}, {60, 200, 60}, {60, 80, 230}, {230, 220, 60}, {210, 60, 210}, {60, 210, 210}};
const int IMAGES = 6;

Rgb centre_colour(Rgb tint) {  // photo_like's shade at the centre is 0.75
    return {static_cast<u8>(tint.r * 3 / 4), static_cast<u8>(tint.g * 3 / 4), static_cast<u8>(tint.b * 3 / 4)};
}

bool wait_for_centre(Rect centre, Rgb want) {
    bool met = false;
    wait_for_screen(centre, [&](const Screen_Image &s) { return near(s.at(centre.x, centre.y), want, 25); }, met,
                    std::chrono::seconds(60));
    return met;
}

// CPU time the process has used so far, user and system, in milliseconds.
double cpu_ms_of(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main() {
    Temp_Folder folder;
    for (int i = 0; i < IMAGES; ++i)
        write_image_as(folder / ("photo" + std::to_string(i) + ".jpg"), ".jpg", 4000, 3000, 3,
                       photo_like(4000, 3000, TINTS[i]));
    x_server();
    auto p = spawn({viewer_binary(), "photo0.jpg"}, folder.path);
    unsigned long window = find_window("Orvane Image Viewer");
    if (!window) return 1;
    Rect r = window_rect(window);
    Rect centre = {r.x + r.width / 2, r.y + r.height / 2, 1, 1};
    focus_window(window);
    if (!wait_for_centre(centre, centre_colour(TINTS[0]))) return 1;

    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    double idle_start = cpu_ms_of(p->pid);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("%-58s %9.2f %% of a core\n", "idle CPU over 3 s", (cpu_ms_of(p->pid) - idle_start) / 30.0);

    int shown = 0;
    std::vector<double> paced;
    double paced_start = cpu_ms_of(p->pid);
    for (int step = 0; step < 10; ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        auto start = Clock::now();
        tap_key("Right");
        shown = (shown + 1) % IMAGES;
        if (!wait_for_centre(centre, centre_colour(TINTS[shown]))) return 1;
        paced.push_back(ms_since(start));
    }
    report("paced step (1.5 s apart), press to image on screen", stats_of(paced));
    std::printf("%-58s %9.2f ms\n", "CPU per paced step, the pause after it included", (cpu_ms_of(p->pid) - paced_start) / 10);

    std::vector<double> burst;
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        Clock::time_point last;
        for (int press = 0; press < 10; ++press) {
            if (press) std::this_thread::sleep_for(std::chrono::milliseconds(60));
            last = Clock::now();
            tap_key("Right");
        }
        shown = (shown + 10) % IMAGES;
        if (!wait_for_centre(centre, centre_colour(TINTS[shown]))) return 1;
        burst.push_back(ms_since(last));
    }
    report("burst of 10 presses 60 ms apart, last press to last image", stats_of(burst));
    tap_key("Escape");
    p->wait_exit();
    return 0;
}
