// The decoders the decoding program loads late, from a module of its own
// (late_module.cpp), and the program's stand-ins for them (late_decoders.cpp).
// The decoding program's only thread.
#pragma once

#include "image/decoder.h"

// What the module hands over.
struct Late_Decoders {
    Still_Decoder decode_heif;
    Still_Decoder decode_jxl;
    Still_Decoder decode_avif_sequence;
    Still_Decoder decode_raw;
    Still_Decoder decode_svg;
    Region_Decoder decode_svg_region;
    bool (*open_avif_frames)(Frame_Decoder &decoder, const u8 *bytes, size_t size, std::string &reason);
    void (*load_plugins)();
};
// The module's one entry point.
#define LATE_DECODERS_ENTRY "viewer_late_decoders"
// In the decoding program: loads the module once (true when its decoders are
// there); and whether it has yet to be tried, as in a process forked before.
bool load_late_decoders();
bool late_decoders_untried();
