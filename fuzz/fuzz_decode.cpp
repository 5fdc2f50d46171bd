// One libFuzzer target per decoder backend, chosen at build time by
// FUZZ_BACKEND: the header probe, then the decode, on the fuzzer's bytes.
// Built with AddressSanitizer and UndefinedBehaviorSanitizer (make fuzz).
#include "image/decoder.h"

#include <cstddef>
#include <cstdint>

namespace {
// The JPEG target also varies the reduced size asked for, so scaled decoding
// and the turn upright get their share.
[[maybe_unused]] bool decode_jpeg_any_size(Bitmap &bitmap, const u8 *bytes, size_t size, std::string &reason) {
    Image_Size at_least = {};
    if (size > 0 && (bytes[size - 1] & 1)) at_least = {static_cast<s32>(bytes[size - 1]), 37};
    return decode_jpeg(bitmap, bytes, size, at_least, reason);
}

[[maybe_unused]] bool decode_any(Bitmap &bitmap, const u8 *bytes, size_t size, std::string &reason) {
    return decode_image_bytes(bitmap, bytes, size, {}, reason);
}

// Every frame of an animation in turn, composed, for the formats that
// animate (up to 64 MP of frames in all, to keep each run short); a still
// image comes out as one frame.
[[maybe_unused]] bool decode_frames(Bitmap &bitmap, const u8 *bytes, size_t size, std::string &reason) {
    Frame_Decoder decoder;
    if (!open_frame_decoder(decoder, bytes, size, reason)) return false;
    Animation_Frame frame;
    s64 pixels = 0;
    for (int i = 0; i < 1000 && pixels < (64LL << 20) && decoder.next(frame, decoder.plays, reason); ++i) {
        pixels += static_cast<s64>(frame.picture.width) * frame.picture.height;
        bitmap = std::move(frame.picture);
        if (frame.last) break;
        frame = Animation_Frame{};
    }
    return bitmap.data != nullptr;
}

struct Target {
    bool (*is_header)(const u8 *, size_t);
    bool (*decode)(Bitmap &, const u8 *, size_t, std::string &);
};

#define TARGET_jpeg {is_jpeg_header, decode_jpeg_any_size}
#define TARGET_png {is_png_header, decode_png}
#define TARGET_pnm {is_pnm_header, decode_pnm}
#define TARGET_hdr {is_hdr_header, decode_hdr}
#define TARGET_webp {is_webp_header, decode_webp}
#define TARGET_heif {is_heif_header, decode_heif}
#define TARGET_jxl {is_jxl_header, decode_jxl}
#define TARGET_tiff {is_tiff_header, decode_tiff}
#define TARGET_gif {is_gif_header, decode_gif}
#define TARGET_frames {probe_image_bytes, decode_frames}  // GIF, APNG, animated WebP, AVIF sequences
#define TARGET_stb {probe_image_bytes, decode_any}  // BMP, PSD, PIC, TGA and the dispatch
#define TARGET_OF(name) TARGET_##name
#define EXPAND(name) TARGET_OF(name)
const Target TARGET = EXPAND(FUZZ_BACKEND);
}  // namespace

volatile u32 touched_sum;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    TARGET.is_header(data, size);
    Bitmap bitmap;
    std::string reason;
    if (TARGET.decode(bitmap, data, size, reason) && bitmap.data) {
        // Every pixel handed back must be readable: a sum touches them all.
        u32 sum = 0;
        for (s32 y = 0; y < bitmap.height; ++y)
            for (s64 x = 0; x < static_cast<s64>(bitmap.width) * channel_count(bitmap.format); ++x)
                sum += bitmap.data[y * bitmap.stride + x];
        touched_sum = sum;
    }
    return 0;
}
