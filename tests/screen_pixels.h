// The screen grab's pixel copy, kept apart so that it builds without sanitizers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace harness {

// Rows of 32-bit pixels as an X server keeps them at depth 24 (blue, green,
// red, unused in memory), `stride` bytes apart, into tight RGB.
void copy_xrgb_rows(const std::uint8_t *from, std::size_t stride, int width, int height, std::uint8_t *to);

}  // namespace harness
