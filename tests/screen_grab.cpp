// Saves the screen of an existing X display as a PNG: screen_grab OUT.png [x y w h]
#include "harness.h"

#include <X11/Xlib.h>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc != 2 && argc != 6) {
        std::fprintf(stderr, "Usage: screen_grab OUT.png [x y width height]\n");
        return 2;
    }
    harness::Rect area{0, 0, 1920, 1080};
    if (argc == 6) area = {std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5])};
    harness::Screen_Image shot = harness::grab_screen(area);
    if (shot.width == 0) return 1;
    harness::write_png(argv[1], shot.width, shot.height, shot.rgb);
    return 0;
}
