// The module of late decoders (HEIF and AVIF, JPEG XL): its one visible
// symbol hands them to the decoding program, which provides everything else
// they call.
#include "decoding/late_decoders.h"

extern "C" __attribute__((visibility("default"))) const Late_Decoders *viewer_late_decoders() {
    static const Late_Decoders decoders = {decode_heif, decode_jxl, decode_avif_sequence, open_avif_frames,
                                           load_decoder_plugins};
    return &decoders;
}
