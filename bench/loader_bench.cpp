// One loader run (list, probe, sort, find, decode the neighbour) against the
// size of the folder: 100, 1,000 and 10,000 files, a quarter of them images.
#include "bench_common.h"
#include "app/viewer.h"

#include <unistd.h>

using namespace harness;

// Times seven start_loader and finish_loader pairs per folder size from inside that folder, then
// checks the neighbour the last run left and reports the times.
int main() {
    for (int files : {100, 1000, 10000}) {
        Temp_Folder folder;
        std::vector<u8> pixels(16 * 16 * 3, 90);
        for (int i = 0; i < files; ++i) {
            // Counting from 100000 keeps each number at six digits (up to 109999), so name order
            // matches creation order.
            std::string name = "file" + std::to_string(100000 + i);
            if (i % 4 == 0) write_image_as(folder / (name + ".png"), ".png", 16, 16, 3, pixels);
            else write_text_file(folder / (name + ".txt"), "some notes that are not an image\n");
        }
        if (chdir(folder.path.c_str()) != 0) return 1;
        // A bare name, resolved through the chdir above; the next image is file100004.png, past
        // three text files.
        current.path = "file100000.png";
        std::vector<double> runs;
        for (int run = 0; run < 7; ++run) {
            auto start = Clock::now();
            start_loader(NEXT);
            finish_loader(NEXT);
            runs.push_back(ms_since(start));
        }
        if (neighbours[NEXT].slot.path != "file100004.png") std::printf("unexpected neighbour %s\n", neighbours[NEXT].slot.path.c_str());
        std::string what = "loader run, " + std::to_string(files) + " files (" + std::to_string((files + 3) / 4) +
                           " images)";
        report(what.c_str(), stats_of(runs));
        // Steps out before the folder object goes out of scope at the end of this pass.
        if (chdir("/") != 0) return 1;
    }
    return 0;
}
