// AVIF image sequences (animated AVIF) over libavif, frame by frame; still
// AVIF stays with libheif (decoders/heif.cpp). Any thread; a decoder per call,
// single-threaded, with libavif's own size limit set to our budget before it
// allocates anything.
#include "image/decoder.h"

#include <avif/avif.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {
// Parses a sequence's container once, then decodes a frame at each call of `next` and converts it
// from YUV to 8-bit RGBA. The libavif decoder lives in a state the `next` closure shares, so it is
// destroyed with the last copy of that closure, or on an early return from opening. It reads the
// caller's bytes in place, so they must outlive the closure. The still path opens a sequence the
// same way and takes its first frame.
struct Avif_State {
    avifDecoder *decoder = nullptr;
    ~Avif_State() {
        if (decoder) avifDecoderDestroy(decoder);
    }
};

bool read_avif_frame(Avif_State &state, Animation_Frame &frame, std::string &reason) {
    reason.clear();
    avifDecoder *decoder = state.decoder;
    // imageIndex is -1 after parsing, so with 3 images the calls at -1, 0 and 1 go on and the one
    // at 2 ends here, `reason` left empty to mean the end rather than damage.
    if (decoder->imageIndex + 1 >= decoder->imageCount) return false;
    avifResult result = avifDecoderNextImage(decoder);
    if (result != AVIF_RESULT_OK) {
        reason = format_text("an AVIF frame is damaged (%)", avifResultToString(result));
        return false;
    }
    avifImage *image = decoder->image;
    if (!image_within_budget(image->width, image->height, reason)) return false;
    Bitmap picture = allocate_bitmap(static_cast<s32>(image->width), static_cast<s32>(image->height), RGBA8);
    if (!picture.data) {
        reason = "the frame does not fit in memory";
        return false;
    }
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image);
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    rgb.pixels = picture.data.get();
    // The conversion writes straight into the bitmap, so it must step by the bitmap's own stride.
    rgb.rowBytes = static_cast<u32>(picture.stride);
    if (avifImageYUVToRGB(image, &rgb) != AVIF_RESULT_OK) {
        reason = "an AVIF frame cannot be converted";
        return false;
    }
    frame.picture = std::move(picture);
    // Seconds to whole milliseconds, rounded: 0.04 s gives 40.5, cut to 40. The clamp to an hour
    // keeps the cast within s32.
    frame.delay_ms = static_cast<s32>(std::clamp(decoder->imageTiming.duration * 1000.0 + 0.5, 0.0, 3600000.0));
    frame.last = decoder->imageIndex + 1 >= decoder->imageCount;
    return true;
}
}  // namespace

bool open_avif_frames(Frame_Decoder &decoder, const u8 *bytes, size_t size, std::string &reason) {
    auto state = std::make_shared<Avif_State>();
    state->decoder = avifDecoderCreate();
    if (!state->decoder) {
        reason = "no memory for the AVIF decoder";
        return false;
    }
    avifDecoder *avif = state->decoder;
    avif->maxThreads = 1;
    // The field is 32 bits wide: a larger budget is capped, not wrapped.
    avif->imageSizeLimit = static_cast<u32>(std::min<s64>(image_pixel_budget(), UINT32_MAX));
    avif->ignoreExif = AVIF_TRUE;
    avif->ignoreXMP = AVIF_TRUE;
    avifResult result = avifDecoderSetIOMemory(avif, bytes, size);
    if (result == AVIF_RESULT_OK) result = avifDecoderParse(avif);
    if (result != AVIF_RESULT_OK) {
        reason = format_text("the AVIF file is damaged (%)", avifResultToString(result));
        return false;
    }
    if (!image_within_budget(avif->image->width, avif->image->height, reason)) return false;
    // libavif of this age does not read a repetition count: sequences loop, as browsers play them.
    decoder.plays = 0;
    decoder.width = avif->image->width;
    decoder.height = avif->image->height;
    decoder.next = [state](Animation_Frame &frame, s32 &, std::string &why) {
        return read_avif_frame(*state, frame, why);
    };
    return true;
}

bool decode_avif_sequence(Decoded &decoded, const u8 *bytes, size_t size, Image_Size, std::string &reason) {
    Frame_Decoder decoder;
    // Ignores the wanted size and fills only the bitmap.
    return open_avif_frames(decoder, bytes, size, reason) && first_frame_as_still(decoder, decoded.bitmap, reason);
}
