// Decode and reduced-copy figures, no window: each format and size through the
// decode layer at full size and at the reduced size a step needs (fitted to a
// 1920 x 1080 screen), stb_image's JPEG decoder beside libjpeg-turbo, and the
// resampler making the screen and window copies. An argument keeps only the
// files whose names hold it (decode_bench heic).
#include "bench_common.h"
#include "image/image.h"

#include <cstdlib>
#include <string>

using namespace harness;

// Writes sample pictures into a temporary folder, then takes each file through a chain of timed
// stages: full decode, decode for the screen, screen copy, window copy. Each stage works on what
// the last run of the stage before it left behind, so their order matters. Files the external
// tools cannot write are reported and drop out of the chain.
bool stb_decode_for_bench(const char *path);

namespace {

const int RUNS = 7;

// Whatever `work` returns is dropped, so a decode that fails is timed like any other. With 7 runs
// the median is the fourth smallest time.
template <typename Work>
Stats time_runs(Work work) {
    std::vector<double> times;
    for (int run = 0; run < RUNS; ++run) {
        auto start = Clock::now();
        work();
        times.push_back(ms_since(start));
    }
    return stats_of(times);
}

}  // namespace

int main(int argc, char **argv) {
    // Must stay first: it may replace this process and run main again from the top, and an exec
    // would skip the destructor of a folder already made.
    decode_as_the_decoding_processes_do(argv);
    std::string only = argc > 1 ? argv[1] : "";
    // With no argument `only` is empty, and find of an empty string gives 0, so every name is
    // wanted.
    auto wanted = [&](const std::string &name) { return name.find(only) != std::string::npos; };
    Temp_Folder folder;
    struct Sample {
        const char *name;
        int width, height;
    } samples[] = {{"photo12mp.jpg", 4000, 3000}, {"photo800.jpg", 800, 600}, {"screen.png", 1920, 1080},
                   {"photo12mp.png", 4000, 3000}};
    for (const Sample &s : samples) {
        std::string name = s.name;
        // The 12 MP PNG is written even when filtered out, since the newer formats below are
        // converted from it.
        if (!wanted(name) && name != "photo12mp.png") continue;
        write_image_as(folder / name, name.substr(name.size() - 4), s.width, s.height, 3,
                       photo_like(s.width, s.height, {180, 120, 60}));
    }
    const Image_Size screen = {1920, 1080}, window = {1200, 800};
    // The newer formats, written from the 12 MP PNG by ImageMagick and cjxl.
    std::string png = folder / "photo12mp.png";
    struct Written {
        const char *name, *command;
    } written[] = {
        {"photo12mp.webp", "convert '%s' -quality 90 '%s'"}, {"photo12mp.avif", "convert '%s' -quality 80 '%s'"},
        {"photo12mp.heic", "convert '%s' -quality 80 '%s'"}, {"photo12mp.tiff", "convert '%s' -compress lzw '%s'"},
        {"photo12mp.jxl", "cjxl '%s' '%s' -q 90 >/dev/null 2>&1"},
    };
    std::vector<std::string> more;
    for (const Written &w : written) {
        if (!wanted(w.name)) continue;
        char command[1024];
        std::snprintf(command, sizeof command, w.command, png.c_str(), (folder / w.name).c_str());
        if (std::system(command) == 0) more.push_back(w.name);
        else std::printf("%-58s (could not be written: is ImageMagick or cjxl missing?)\n", w.name);
    }

    std::vector<Sample> all;
    for (const Sample &s : samples)
        if (wanted(s.name)) all.push_back(s);
    // The samples point into the strings of `more`, which must not grow or change from here on.
    for (const std::string &name : more) all.push_back({name.c_str(), 4000, 3000});
    for (const Sample &s : all) {
        std::string path = folder / s.name;
        Bitmap bitmap;
        report(("decode full, " + std::string(s.name)).c_str(), time_runs([&] { decode_image_file(bitmap, path); }));
        report(("decode for the screen, " + std::string(s.name)).c_str(),
               time_runs([&] { decode_image_file(bitmap, path, screen); }));
        std::printf("%-58s %d x %d\n", "  decoded at", bitmap.width, bitmap.height);
        Image_Size own = {bitmap.image_width, bitmap.image_height};
        Bitmap screen_copy;
        report(("  screen copy from that, " + std::string(s.name)).c_str(),
               time_runs([&] { screen_copy = resized_bitmap(bitmap, fit_within(own, screen)); }));
        // If the resize gave no data, the decoded bitmap itself takes the place of the screen
        // copy; nothing later in this pass reads `bitmap`.
        if (!screen_copy.data) screen_copy = std::move(bitmap);
        report(("  window copy from the screen copy, " + std::string(s.name)).c_str(),
               time_runs([&] { resized_bitmap(screen_copy, fit_within(own, window)); }));
        if (std::string(s.name).ends_with(".jpg")) {
            report(("stb_image decode full, " + std::string(s.name)).c_str(),
                   time_runs([&] { stb_decode_for_bench(path.c_str()); }));
        }
    }
    // A filtered run ends here, as photo12mp.jpg may not have been written.
    if (!only.empty()) return 0;
    Bitmap big;
    decode_image_file(big, folder / "photo12mp.jpg");
    // Each level is made from the one before, down to 1 x 1, so the first halving reads all 12 MP
    // and the second only about 3.
    report("mip chain by halving, 12 MP", time_runs([&] {
               Bitmap level = halved_bitmap(big);
               while (level.width > 1 || level.height > 1) level = halved_bitmap(level);
           }));
    return 0;
}
