// Copying grabbed screen pixels into RGB. Built optimised and without
// sanitizers, like the fixture writer: a test polls the screen while it waits
// for a frame, and instrumented this copy took a core from the viewer it waits on.
#include "screen_pixels.h"

#include <cstring>

namespace harness {

void copy_xrgb_rows(const std::uint8_t *from, std::size_t stride, int width, int height, std::uint8_t *to) {
    for (int y = 0; y < height; ++y) {
        const std::uint8_t *in = from + static_cast<std::size_t>(y) * stride;
        std::uint8_t *out = to + static_cast<std::size_t>(y) * width * 3;
        for (int x = 0; x < width; ++x, in += 4, out += 3) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
    }
}

}  // namespace harness
