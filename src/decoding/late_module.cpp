// The module of late decoders (HEIF and AVIF, JPEG XL, camera raw, SVG):
// its one visible symbol hands them to the decoding program, which provides
// everything else they call.
#include "decoding/late_decoders.h"

namespace {
// Before the decoding processes are forked: what the decoders would otherwise load from files.
void prepare() {
    load_decoder_plugins();
    prepare_svg_decoder();
}
}  // namespace

extern "C" __attribute__((visibility("default"))) const Late_Decoders *viewer_late_decoders() {
    static const Late_Decoders decoders = {decode_heif, decode_jxl,        decode_avif_sequence, decode_raw,
                                           decode_svg,  decode_svg_region, open_avif_frames,     prepare};
    return &decoders;
}
