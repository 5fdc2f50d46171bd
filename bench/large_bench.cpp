// Pictures of any size and the files photographers have, timed as a person
// sees them in a private Xvfb (figures in ms; memory in MB):
//   large_first     a 30,000 x 20,000 (600 MP) JPEG: from the start of the
//                   viewer to its first picture standing (no change for 1.5 s)
//   large_corner    from '1' (one to one) with the pointer on the picture's
//                   top-left corner to the last change (its own pixels there)
//   large_far       the same at its bottom-right corner, the far end of the file
//   large_peak_mb   the peak resident memory of the viewer and, separately,
//                   of its largest decoding process
//   pyramid_*       the same (first picture, one to one at the top-left
//                   corner, memory) for a 100,352 x 100,352 tiled pyramidal
//                   TIFF (deflate tiles, levels down to 512 pixels)
//   png_*           the same for 600 MP PNGs (flat colour, and a photo's
//                   noise) and a 216 MP photo PNG (png_mid: within the budget,
//                   past half of it), read a row at a time
//   raw_step        a step between 24 MP camera raw files (DNG, 6000 x 4000,
//                   full-size preview), a press every 1.5 s: to the window's first change
//   jpeg_step       the same between 24 MP JPEGs
// Usage: large_bench --make FOLDER          makes FOLDER/large, pyramid, raw and jpeg
//        large_bench --make-png FOLDER      makes FOLDER/png, png-photo and png-mid
//        large_bench LABEL FOLDER COMMAND... COMMAND opens its first argument's file
// A peer's one-to-one key through LARGE_ONE_TO_ONE_KEY ("-": it has none);
// LARGE_STEPS=- leaves the steps out (a peer that reads no DNG);
// LARGE_ONLY=png (or large, pyramid, png_photo, png_mid) measures that picture alone.
// Figures are reported, never judged.
#include "bench_common.h"
#include "screen_watch.h"

#include <signal.h>

using namespace screen_watch;

namespace {
const int STEPS = 5;

struct Running {
    std::unique_ptr<harness::Process> viewer;
    Window window = 0;
    XWindowAttributes place{};
};

Running start(const std::string &command, const std::string &folder, const std::string &file) {
    Running r;
    std::set<Window> before = top_levels();
    r.viewer = spawn({"/bin/sh", "-c", "exec " + command + " " + file}, folder, {});
    r.window = new_window(before);
    if (r.window) {
        XGetWindowAttributes(display(), r.window, &r.place);
        focus_window(r.window);
        watch_damage(r.window);
    }
    return r;
}

void stop(Running &r) {
    kill(r.viewer->pid, SIGKILL);
    r.viewer->wait_exit(std::chrono::seconds(10));
}

// The largest peak resident memory among the viewer's descendants (its decoding processes), in MB.
double largest_helper_mb(int viewer) {
    long most = 0;
    std::vector<int> tree = process_tree(viewer);
    for (size_t i = 1; i < tree.size(); ++i) most = std::max(most, status_kb(tree[i], "VmHWM:"));
    return most / 1024.0;
}

// From a key press with the pointer at (x, y) of the window to its last change.
// `quiet_ms`: how long the window must stay unchanged to be settled, longer
// than any pause between the zoom drawn blurred and its detail.
double press_to_settled(Running &r, const char *key, int x, int y, int quiet_ms = 1500) {
    move_pointer(r.place.x + x, r.place.y + y);
    watch(r.window, Clock::now(), 300, 3000);
    auto press = Clock::now();
    tap_key(key);
    Changes changes = watch(r.window, press, quiet_ms, 60000);
    return changes.last < 0 ? -1 : changes.last;
}

double median_step(Running &r) {
    std::vector<double> times;
    watch(r.window, Clock::now(), 1500, 30000);
    for (int i = 0; i < STEPS; ++i) {
        auto press = Clock::now();
        tap_key("Right");
        double changed = first_change(r.window, press, 10000);
        times.push_back(changed < 0 ? 10000 : changed);
        watch(r.window, Clock::now(), 300, 10000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    return stats_of(times).median;
}
}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::string(argv[1]) == "--make-png") {
        std::string folder = argv[2];
        std::filesystem::create_directories(folder + "/png");
        std::filesystem::create_directories(folder + "/png-photo");
        // Each made once: those already there are kept.
        auto missing = [&](const char *file) { return !std::filesystem::exists(folder + file); };
        if (missing("/png/poster.png") && !harness::write_large_png(folder + "/png/poster.png", 30000, 20000, {}))
            return 1;
        // A photo's noise, which deflate cannot squeeze as it does flat colour: 6000 x 4000 tiles.
        std::vector<u8> tile = photo_like(6000, 4000, {180, 140, 110});
        harness::Large_Png_Options photo;
        photo.rows = [&](int y, u8 *rgb) {
            for (int x = 0; x < 30000; x += 6000)
                std::memcpy(rgb + static_cast<size_t>(x) * 3, &tile[static_cast<size_t>(y % 4000) * 6000 * 3], 6000 * 3);
        };
        if (missing("/png-photo/photo.png") &&
            !harness::write_large_png(folder + "/png-photo/photo.png", 30000, 20000, photo))
            return 1;
        // 216 MP (3:2, as the window), within the budget but past half of it: shown in parts too.
        std::filesystem::create_directories(folder + "/png-mid");
        harness::Large_Png_Options mid;
        mid.rows = [&](int y, u8 *rgb) {
            for (int x = 0; x < 18000; x += 6000)
                std::memcpy(rgb + static_cast<size_t>(x) * 3, &tile[static_cast<size_t>(y % 4000) * 6000 * 3], 6000 * 3);
        };
        return !missing("/png-mid/mid.png") || harness::write_large_png(folder + "/png-mid/mid.png", 18000, 12000, mid)
                   ? 0
                   : 1;
    }
    if (argc == 3 && std::string(argv[1]) == "--make") {
        std::string folder = argv[2];
        for (const char *sub : {"/large", "/raw", "/jpeg"}) std::filesystem::create_directories(folder + sub);
        if (!harness::write_large_jpeg(folder + "/large/panorama.jpg", 30000, 20000)) return 1;
        std::filesystem::create_directories(folder + "/pyramid");
        if (!harness::write_pyramid_tiff(folder + "/pyramid/map.tif", 100352, 100352, harness::Pyramid_Options{}))
            return 1;
        const harness::Rgb tints[] = {{220, 60, 60}, {60, 200, 60}, {60, 80, 230}, {230, 220, 60}};
        for (int i = 0; i < 4; ++i) {
            std::vector<u8> photo = photo_like(6000, 4000, tints[i]);
            std::string name = "photo" + std::to_string(i);
            harness::write_image_as(folder + "/jpeg/" + name + ".jpg", ".jpg", 6000, 4000, 3, photo);
            harness::Dng_Picture raw{6000, 4000, photo}, preview{6000, 4000, photo};
            harness::write_text_file(folder + "/raw/" + name + ".dng", harness::dng_file(raw, preview, 1));
        }
        return 0;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: large_bench --make FOLDER | LABEL FOLDER COMMAND...\n");
        return 2;
    }
    std::string label = argv[1], folder = argv[2], command;
    for (int i = 3; i < argc; ++i) command += std::string(i > 3 ? " " : "") + argv[i];

    const char *only_set = std::getenv("LARGE_ONLY");
    std::string only = only_set ? only_set : "";
    auto wanted = [&](const std::string &figure) { return only.empty() || only == figure; };
    const char *one = key_name("LARGE_ONE_TO_ONE_KEY", "1");
    auto started = Clock::now();
    Running r;
    if (wanted("large")) r = start(command, folder + "/large", "panorama.jpg");
    if (wanted("large") && !r.window) {
        std::fprintf(stderr, "%s: no window\n%s", label.c_str(), r.viewer->stderr_text().c_str());
        return 1;
    }
    double appeared = 0;
    Changes first;
    if (r.window) {
        appeared = screen_watch::ms_since(started);
        first = watch(r.window, started, 1500, 60000);
        // A viewer that maps its window only once the picture is in shows no change after.
        report(label, "large_first", first.last >= 0 ? first.last : appeared);
        if (std::string(one) != "-") {
            report(label, "large_corner", press_to_settled(r, one, 1, 1));
            press_to_settled(r, key_name("LARGE_FIT_KEY", "0"), r.place.width / 2, r.place.height / 2);
            report(label, "large_far", press_to_settled(r, one, r.place.width - 2, r.place.height - 2));
        }
        report(label, "large_peak_mb", status_kb(r.viewer->pid, "VmHWM:") / 1024.0);
        report(label, "large_helper_peak_mb", largest_helper_mb(r.viewer->pid));
        stop(r);
    }

    started = Clock::now();
    Running p;
    if (wanted("pyramid")) p = start(command, folder + "/pyramid", "map.tif");
    if (p.window) {
        appeared = screen_watch::ms_since(started);
        first = watch(p.window, started, 1500, 60000);
        report(label, "pyramid_first", first.last >= 0 ? first.last : appeared);
        // The square picture fitted into the window starts (width - height) / 2 in.
        int corner_x = std::max(0, (p.place.width - p.place.height) / 2);
        if (std::string(one) != "-") report(label, "pyramid_corner", press_to_settled(p, one, corner_x, 0));
        report(label, "pyramid_peak_mb", status_kb(p.viewer->pid, "VmHWM:") / 1024.0);
        report(label, "pyramid_helper_peak_mb", largest_helper_mb(p.viewer->pid));
        stop(p);
    }

    // 600 MP PNGs, flat colour and a photo's noise, and a 216 MP photo's:
    // no index, no reduced levels; read a row at a time.
    struct Png_Case {
        const char *sub, *file, *figure;
    } pngs[] = {{"/png", "poster.png", "png"}, {"/png-photo", "photo.png", "png_photo"}, {"/png-mid", "mid.png", "png_mid"}};
    for (const Png_Case &c : pngs) {
        std::string figure = c.figure;
        if (!wanted(figure)) continue;
        started = Clock::now();
        Running g = start(command, folder + c.sub, c.file);
        if (!g.window) continue;
        appeared = screen_watch::ms_since(started);
        first = watch(g.window, started, 10000, 120000);  // quiet for longer than a slow decode could be
        report(label, (figure + "_first").c_str(), first.last >= 0 ? first.last : appeared);
        if (std::string(one) != "-") {
            // A part near the bottom is read from the top: a photo's seconds.
            report(label, (figure + "_corner").c_str(), press_to_settled(g, one, 1, 1, 10000));
            press_to_settled(g, key_name("LARGE_FIT_KEY", "0"), g.place.width / 2, g.place.height / 2);
            report(label, (figure + "_far").c_str(),
                   press_to_settled(g, one, g.place.width - 2, g.place.height - 2, 10000));
        }
        report(label, (figure + "_peak_mb").c_str(), status_kb(g.viewer->pid, "VmHWM:") / 1024.0);
        report(label, (figure + "_helper_peak_mb").c_str(), largest_helper_mb(g.viewer->pid));
        stop(g);
    }

    const char *steps = std::getenv("LARGE_STEPS");
    bool stepping = !(steps && std::string(steps) == "-") && only.empty();
    for (const char *kind : {"raw", "jpeg"}) {
        if (!stepping) break;
        Running s = start(command, folder + "/" + kind, std::string("photo0.") + (kind[0] == 'r' ? "dng" : "jpg"));
        if (!s.window) continue;
        report(label, kind[0] == 'r' ? "raw_step" : "jpeg_step", median_step(s));
        stop(s);
    }
    kill(x_server().pid, SIGTERM);
    return 0;
}
