// Start-up figures: process start to the first frame on screen and peak memory
// for a 4000 x 3000 JPEG and a 1920 x 1080 PNG, read from a real window under
// Xvfb; and the decode and the texture upload alone, in this process.
#include "bench_common.h"
#include "render/render.h"
#include "window/window.h"

#include <string>

using namespace harness;

namespace {

const int RUNS = 5;

struct Sample {
    const char *name;
    int width, height;
    Rgb tint;
};

void time_viewer_start(const Temp_Folder &folder, const Sample &s) {
    std::vector<double> to_frame, rss_mb;
    Rgb background = {25, 27, 28};
    for (int run = 0; run < RUNS; ++run) {
        auto start = Clock::now();
        auto p = spawn({viewer_binary(), s.name}, folder.path);
        // The first frame is the first time the image's centre is on screen.
        Rect centre = {360 + 600, 116 + 400, 1, 1};
        bool met = false;
        wait_for_screen(centre, [&](const Screen_Image &shot) { return !near(shot.at(centre.x, centre.y), background, 30) && !near(shot.at(centre.x, centre.y), {0, 0, 0}, 3); }, met);
        double elapsed = ms_since(start);
        if (!met) {
            std::printf("%s: no frame seen\n", s.name);
            return;
        }
        to_frame.push_back(elapsed);
        unsigned long window = find_window("Orvane Image Viewer");
        focus_window(window);
        tap_key("Escape");
        p->wait_exit();
        rss_mb.push_back(p->max_rss_kb / 1024.0);
    }
    report((std::string("start to first frame, ") + s.name).c_str(), stats_of(to_frame));
    report((std::string("peak memory, ") + s.name).c_str(), stats_of(rss_mb), "MiB");
}

// Uploads and draws with it once, so the driver has really taken the pixels.
Stats time_upload(Window *window, const Bitmap &bitmap) {
    std::vector<double> times;
    for (int run = 0; run < RUNS; ++run) {
        Texture texture;
        auto start = Clock::now();
        upload_texture(texture, bitmap);
        use_image_texture(texture);
        begin_quads();
        add_quad(0, 0, 1, 1, {});
        flush_quads();
        present_frame(window);
        times.push_back(ms_since(start));
        release_texture(texture);
    }
    return stats_of(times);
}

}  // namespace

int main() {
    // Each image alone in its folder: both loaders decode it again as its own neighbour.
    Temp_Folder folders[2];
    Sample samples[] = {{"photo.jpg", 4000, 3000, {180, 120, 60}}, {"screen.png", 1920, 1080, {60, 140, 200}}};
    for (int i = 0; i < 2; ++i)
        write_image_as(folders[i] / samples[i].name, i == 0 ? ".jpg" : ".png", samples[i].width, samples[i].height, 3,
                       photo_like(samples[i].width, samples[i].height, samples[i].tint));
    x_server();

    for (int i = 0; i < 2; ++i) time_viewer_start(folders[i], samples[i]);

    // Decode and upload alone, with a window and context of our own.
    const f32 grey[3] = {0.1f, 0.1f, 0.1f};
    Window *window = open_window(640, 480, "bench", 0, 0, nullptr, grey);
    if (!window || prepare_rendering(window, 0) < 0) return 1;
    set_render_window(window);
    for (const Sample &s : samples) {
        std::vector<double> decode;
        Bitmap full;
        for (int run = 0; run < RUNS; ++run) {
            auto start = Clock::now();
            decode_image_file(full, folders[&s - samples] / s.name);
            decode.push_back(ms_since(start));
        }
        report((std::string("decode_image_file, ") + s.name).c_str(), stats_of(decode));
        report((std::string("upload_texture (+ one draw), full size, ") + s.name).c_str(), time_upload(window, full));
        // What a step uploads: the copy fitted to a 1200 x 800 window.
        Bitmap fitted = resized_bitmap(full, fit_within({full.width, full.height}, {1200, 800}));
        report((std::string("upload_texture (+ one draw), fitted copy, ") + s.name).c_str(),
               time_upload(window, fitted));
    }
    return 0;
}
