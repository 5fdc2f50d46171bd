// Peak memory of the viewer given files whose headers ask for far more than
// they hold: as the image to open (refused, exit 1) and as a neighbour
// stepped onto. The figure to watch is how far below the claimed size it stays.
#include "bench_common.h"

#include <string>

using namespace harness;

int main() {
    struct Hostile {
        const char *name, *claim;
        std::string bytes;
    } files[] = {
        {"big.tga", "65535 x 65535 TGA, 18 bytes",
         std::string("\0\0\x0A\0\0\0\0\0\0\0\0\0\xFF\xFF\xFF\xFF\x18\0", 18)},
        {"big.gif", "65535 x 65535 GIF screen, 13 bytes", std::string("GIF89a\xFF\xFF\xFF\xFF\0\0\0", 13)},
        {"big.pgm", "P5 40000 x 40000, no data", "P5 40000 40000 255\n"},
        {"big.ppm", "P6 20000 x 20000, no data", "P6 20000 20000 255\n"},
        {"trunc.hdr", "truncated Radiance HDR",
         std::string("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 64 +X 64\n\x02\x02\x00\x40\x00", 52)},
    };
    x_server();
    for (const Hostile &h : files) {
        Temp_Folder folder;
        write_text_file(folder / h.name, h.bytes);
        auto p = spawn({viewer_binary(), h.name}, folder.path);
        p->wait_exit();
        std::printf("%-44s as argument 1: exit %d, peak %6.1f MiB\n", h.claim, p->exit_status, p->max_rss_kb / 1024.0);

        // As a neighbour: a small image, then one step onto the hostile file.
        write_solid_image(folder / "a.png", 64, 64, 3, {90, 90, 90});
        auto q = spawn({viewer_binary(), "a.png"}, folder.path);
        unsigned long window = find_window("Orvane Image Viewer");
        if (!window) return 1;
        focus_window(window);
        tap_key("Right");
        q->wait_for_line("ARROW_RIGHT");
        tap_key("Escape");
        q->wait_exit();
        std::printf("%-44s as a neighbour:    exit %d, peak %6.1f MiB\n", h.claim, q->exit_status, q->max_rss_kb / 1024.0);
    }
    return 0;
}
