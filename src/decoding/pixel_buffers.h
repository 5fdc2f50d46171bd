// The memfds a decoding process writes pixels into, handed round between
// jobs; any thread (the pool has a lock of its own).
#pragma once

#include "decoding/protocol.h"

// The memfds pixels come back in are handed round again: a buffer whose
// image has been let go goes to the next job still mapped here, and the
// decoding process keeps its last few mapped too. On a virtualised machine a
// page's first touch in a new mapping costs more than writing it, so a step
// then touches no new page on either side. The price: a decoding process can
// still write to the pixels of the last images it decoded while they are
// shown. Pixels only, which the viewer shows and never interprets.
struct Pixel_Buffer {
    int memfd = -1;
    u8 *mapping = nullptr;  // ours, shared with the decoding process
    size_t mapped = 0;
    bool sealed = false;
};

// A free buffer still mapped, or a fresh memfd (memfd -1 when none can be had).
Pixel_Buffer take_buffer();
// Unmaps and closes it: a buffer a failed process may still write to.
void drop_buffer(Pixel_Buffer &buffer);
// The pixels the process wrote into the buffer, mapped after checking that
// the answer holds together; the bitmap gives the buffer back when let go.
// With `part_index`, the part index that follows the pixels, if any.
bool map_pixels(Pixel_Buffer &buffer, const Decode_Reply &reply, Bitmap &bitmap, std::string *part_index,
                std::string &reason);
