// What decoding in a separate process costs: decode_image_file through the
// decoding process (one asked for ahead, as the loaders find it) against the
// same decode in this process, for an 800 x 600 and a 12 MP JPEG, a 12 MP HEIC
// and AVIF; and the CPU each decode costs in the decoding processes, fork and
// sandbox included.
#include "bench_common.h"
#include "image/decoder.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

using namespace harness;

namespace {
// The fork server: our child process, found through /proc.
int fork_server_pid() {
    DIR *tasks = opendir("/proc/self/task");
    int found = -1;
    while (dirent *task = tasks ? readdir(tasks) : nullptr) {
        std::ifstream children(std::string("/proc/self/task/") + task->d_name + "/children");
        int pid;
        if (children >> pid) found = pid;
    }
    if (tasks) closedir(tasks);
    return found;
}

}  // namespace

int main(int, char **argv) {
    decode_as_the_decoding_processes_do(argv);
    std::string helper = std::string(argv[0]);
    helper = helper.substr(0, helper.rfind('/')) + "/../viewer-decode";
    setenv("VIEWER_DECODE_HELPER", helper.c_str(), 1);
    Temp_Folder folder;
    struct Sample {
        const char *name;
        int width, height;
        const char *from_png;  // ImageMagick's command from a PNG of the same picture, or none
        int runs, many;
    } samples[] = {{"photo800.jpg", 800, 600, nullptr, 15, 100},
                   {"photo12mp.jpg", 4000, 3000, nullptr, 15, 100},
                   {"photo12mp.heic", 4000, 3000, "convert '%s' -quality 80 '%s'", 7, 10},
                   {"photo12mp.avif", 4000, 3000, "convert '%s' -quality 80 '%s'", 7, 10}};
    for (const Sample &s : samples) {
        std::string path = folder / s.name;
        std::vector<u8> pixels = photo_like(s.width, s.height, {180, 120, 60});
        if (s.from_png) {
            std::string png = folder / "source.png";
            write_image_as(png, ".png", s.width, s.height, 3, pixels);
            char command[1024];
            std::snprintf(command, sizeof command, s.from_png, png.c_str(), path.c_str());
            if (std::system(command) != 0) {
                std::printf("%-58s (could not be written: is ImageMagick missing?)\n", s.name);
                continue;
            }
        } else {
            write_image_as(path, ".jpg", s.width, s.height, 3, pixels);
        }
        const int RUNS = s.runs, MANY = s.many;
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
        // CPU in the decoding processes, over many decodes in a row.
        int server = fork_server_pid();
        double before = cpu_seconds(server);
        for (int run = 0; run < MANY; ++run) {
            Bitmap bitmap;
            decode_image_file(bitmap, path, {1920, 1080});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last ones reaped
        double cpu_ms = (cpu_seconds(server) - before) * 1000 / MANY;
        Stats in = stats_of(inside), out = stats_of(outside);
        report((std::string("decode in this process (file already read), ") + s.name).c_str(), in);
        report((std::string("decode in the decoding process, ") + s.name).c_str(), out);
        std::printf("%-58s %9.2f ms (%.1f %% of the decode)\n", "  overhead, medians", out.median - in.median,
                    100.0 * (out.median - in.median) / in.median);
        std::printf("%-58s %9.2f ms (decode in this process: %.2f ms)\n", "  CPU per decode in the decoding processes", cpu_ms,
                    in.median);
    }
    return 0;
}
