// What decoding in a separate process costs: decode_image_file through the
// decoding process (a warm one waiting, as the loaders find it) against the
// same decode in this process, for an 800 x 600 and a 12 MP JPEG.
#include "bench_common.h"
#include "platform/image_backend.h"

#include <cstdlib>
#include <string>

using namespace harness;

int main(int, char **argv) {
    std::string helper = std::string(argv[0]);
    helper = helper.substr(0, helper.rfind('/')) + "/../viewer-decode";
    setenv("VIEWER_DECODE_HELPER", helper.c_str(), 1);
    Temp_Folder folder;
    struct Sample {
        const char *name;
        int width, height;
    } samples[] = {{"photo800.jpg", 800, 600}, {"photo12mp.jpg", 4000, 3000}};
    const int RUNS = 15;
    for (const Sample &s : samples) {
        std::string path = folder / s.name;
        write_image_as(path, ".jpg", s.width, s.height, 3, photo_like(s.width, s.height, {180, 120, 60}));
        std::string bytes = read_file(path);
        std::vector<double> inside, outside;
        for (int run = 0; run < RUNS; ++run) {
            Bitmap bitmap;
            std::string reason;
            auto start = Clock::now();
            decode_image_bytes(bitmap, reinterpret_cast<const u8 *>(bytes.data()), bytes.size(), {1920, 1080},
                               reason);
            inside.push_back(ms_since(start));
            // A spare process is started by each decode; give it time to be ready, as a step's pause does.
            decode_image_file(bitmap, path, {1920, 1080});
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            start = Clock::now();
            decode_image_file(bitmap, path, {1920, 1080});
            outside.push_back(ms_since(start));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        Stats in = stats_of(inside), out = stats_of(outside);
        report((std::string("decode in this process (file already read), ") + s.name).c_str(), in);
        report((std::string("decode in the decoding process, ") + s.name).c_str(), out);
        std::printf("%-58s %9.2f ms (%.1f %% of the decode)\n", "  overhead, medians", out.median - in.median,
                    100.0 * (out.median - in.median) / in.median);
    }
    return 0;
}
