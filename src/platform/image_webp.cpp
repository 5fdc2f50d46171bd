// WebP over libwebp: still images whole, animated ones as their first frame
// composed on the canvas (libwebp's animation decoder). The ICCP profile is
// converted to sRGB and an EXIF orientation applied. Any thread; every
// decoder object is per call.
#include "image_backend.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

// Bytes 4 to 7 hold the RIFF length and are not compared. The size test comes first, so a shorter
// prefix is refused before either memcmp reads it.
bool is_webp_header(const u8 *bytes, size_t size) {
    return size >= 12 && std::memcmp(bytes, "RIFF", 4) == 0 && std::memcmp(bytes + 8, "WEBP", 4) == 0;
}

namespace {
// Frees the demuxer on every return path of decode_webp. The demuxer points into the caller's
// bytes rather than copying them, so those must outlive it.
struct Demux {
    WebPDemuxer *demux = nullptr;
    ~Demux() {
        if (demux) WebPDemuxDelete(demux);
    }
};
struct Animation {
    WebPAnimDecoder *decoder = nullptr;
    ~Animation() {
        if (decoder) WebPAnimDecoderDelete(decoder);
    }
};

// Copies the first chunk with that tag, because the iterator's bytes are not ours to keep after
// its release. An absent chunk gives an empty string.
std::string chunk_of(WebPDemuxer *demux, const char *fourcc) {
    WebPChunkIterator chunk;
    std::string bytes;
    if (WebPDemuxGetChunk(demux, fourcc, 1, &chunk)) {
        bytes.assign(reinterpret_cast<const char *>(chunk.chunk.bytes), chunk.chunk.size);
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    return bytes;
}
}  // namespace

bool decode_webp(Bitmap &bitmap, const u8 *bytes, size_t size, std::string &reason) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes, size, &features) != VP8_STATUS_OK) {
        reason = "the WebP file is damaged";
        return false;
    }
    WebPData data = {bytes, size};
    Demux demux;
    demux.demux = WebPDemux(&data);
    if (!demux.demux) {
        reason = "the WebP file is damaged";
        return false;
    }
    // The canvas, not a single frame, sets the bitmap's size, and it is checked against the budget
    // before pixels are allocated.
    s64 width = WebPDemuxGetI(demux.demux, WEBP_FF_CANVAS_WIDTH);
    s64 height = WebPDemuxGetI(demux.demux, WEBP_FF_CANVAS_HEIGHT);
    if (!image_within_budget(width, height, reason)) return false;
    // The animation decoder writes only four-channel pixels, so an animation gets RGBA8 even if
    // its frames are opaque.
    bool alpha = features.has_alpha || features.has_animation;
    Bitmap out = allocate_bitmap(static_cast<s32>(width), static_cast<s32>(height), alpha ? RGBA8 : RGB8);
    if (!out.data) {
        reason = format_text("% x % pixels do not fit in memory", width, height);
        return false;
    }
    size_t length = static_cast<size_t>(out.stride) * out.height;
    if (features.has_animation) {
        WebPAnimDecoderOptions options;
        WebPAnimDecoderOptionsInit(&options);
        options.color_mode = MODE_RGBA;
        options.use_threads = 0;
        Animation animation;
        animation.decoder = WebPAnimDecoderNew(&data, &options);
        u8 *frame = nullptr;
        int timestamp = 0;
        if (!animation.decoder || !WebPAnimDecoderGetNext(animation.decoder, &frame, &timestamp)) {
            reason = "the WebP animation is damaged";
            return false;
        }
        // The frame belongs to the decoder and dies with it at the end of this block, hence the
        // copy. Canvas rows are packed, so out.stride must be exactly width * 4: 100 x 50 pixels
        // make 400 * 50 = 20000 bytes.
        std::memcpy(out.data.get(), frame, length);
    } else {
        u8 *done = alpha ? WebPDecodeRGBAInto(bytes, size, out.data.get(), length, static_cast<int>(out.stride))
                         : WebPDecodeRGBInto(bytes, size, out.data.get(), length, static_cast<int>(out.stride));
        if (!done) {
            reason = "the WebP file is damaged";
            return false;
        }
    }
    u32 flags = WebPDemuxGetI(demux.demux, WEBP_FF_FORMAT_FLAGS);
    if (flags & ICCP_FLAG) convert_to_srgb(out, chunk_of(demux.demux, "ICCP"));
    if (flags & EXIF_FLAG) {
        std::string exif = chunk_of(demux.demux, "EXIF");
        int orientation = exif_orientation(reinterpret_cast<const u8 *>(exif.data()), exif.size());
        if (!turn_upright(out, orientation, reason)) return false;
    }
    // The caller's bitmap is assigned only here, so a failure at any earlier step leaves it as it
    // was.
    bitmap = std::move(out);
    return true;
}
