// The viewer decodes only in its decoding process and links no decoder
// library, which spares every start the loading of a hundred shared objects.
// These stand in for the in-process decoders, for a viewer installed without
// its decoding program.
#include "image/decoder.h"

bool decode_image_bytes(Bitmap &, const u8 *, size_t, Image_Size, std::string &reason, Photo_Facts *, std::string *) {
    reason = "the decoding program is missing";
    return false;
}

bool open_frame_decoder(Frame_Decoder &, const u8 *, size_t, std::string &reason) {
    reason = "the decoding program is missing";
    return false;
}

bool decode_thumbnail_bytes(Bitmap &, Thumbnail_Keys *, const u8 *, size_t, s32, std::string &reason) {
    reason = "the decoding program is missing";
    return false;
}

bool decode_region_bytes(Bitmap &, const u8 *, size_t, Image_Region, std::string &reason, std::string_view) {
    reason = "the decoding program is missing";
    return false;
}
