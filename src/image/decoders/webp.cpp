// WebP over libwebp: still images whole, animated ones frame by frame composed
// on the canvas (libwebp's animation decoder, which applies disposal and blending). The ICCP profile is
// converted to sRGB and an EXIF orientation applied. Any thread; every
// decoder object is per call.
#include "image/decoder.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

namespace {
// Owns the demuxer for one scope, so each early return in the callers frees it. libwebp's demuxer
// points into the file's bytes instead of copying them, so those bytes must outlive this object.
struct Demux {
    WebPDemuxer *demux = nullptr;
    ~Demux() {
        if (demux) WebPDemuxDelete(demux);
    }
};
// Frees the animation decoder, and with it the canvas that WebPAnimDecoderGetNext hands out: a
// frame pointer is dead once this is destroyed.
struct Animation {
    WebPAnimDecoder *decoder = nullptr;
    ~Animation() {
        if (decoder) WebPAnimDecoderDelete(decoder);
    }
};

// The file demuxed and its canvas size, checked against the budget before
// anything is allocated for it.
bool open_canvas(const WebPData &data, Demux &demux, s64 &width, s64 &height, std::string &reason) {
    demux.demux = WebPDemux(&data);
    if (!demux.demux) {
        reason = "the WebP file is damaged";
        return false;
    }
    width = WebPDemuxGetI(demux.demux, WEBP_FF_CANVAS_WIDTH);
    height = WebPDemuxGetI(demux.demux, WEBP_FF_CANVAS_HEIGHT);
    return image_within_budget(width, height, reason);
}

// Returns a copy, because the bytes may not be used through the iterator once it is released.
// Chunk numbers start at 1, and a missing chunk gives an empty string.
std::string chunk_of(WebPDemuxer *demux, const char *fourcc) {
    WebPChunkIterator chunk;
    std::string bytes;
    if (WebPDemuxGetChunk(demux, fourcc, 1, &chunk)) {
        bytes.assign(reinterpret_cast<const char *>(chunk.chunk.bytes), chunk.chunk.size);
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    return bytes;
}
// The colour profile and the EXIF orientation, which the dispatch applies.
void webp_metadata(const Demux &demux, std::string &icc, int &orientation, Photo_Facts *facts = nullptr) {
    // An output whose flag is not set is left alone, so the caller's default stands. An EXIF flag
    // without its chunk gives an empty string, which exif_orientation answers with 1.
    u32 flags = WebPDemuxGetI(demux.demux, WEBP_FF_FORMAT_FLAGS);
    if (flags & ICCP_FLAG) icc = chunk_of(demux.demux, "ICCP");
    if (flags & EXIF_FLAG) {
        std::string exif = chunk_of(demux.demux, "EXIF");
        orientation = exif_orientation(reinterpret_cast<const u8 *>(exif.data()), exif.size());
        if (facts) read_photo_facts(reinterpret_cast<const u8 *>(exif.data()), exif.size(), *facts);
    }
}
}  // namespace

// A still reduced by at least this much in each direction is decoded reduced
// by libwebp's own scaler (a thumbnail): nearer sizes go through ours.
const s64 SCALED_DECODE_FACTOR = 4;

// Checks the header, then the canvas against the budget, then reads the metadata, and only then
// allocates one bitmap. One of three ways fills it: an animation's first frame, a reduced decode
// or a full one. The bitmap reaches `decoded` on success alone, though the profile and orientation
// may be set before a failure.
bool decode_webp(Decoded &decoded, const u8 *bytes, size_t size, Image_Size at_least, std::string &reason) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes, size, &features) != VP8_STATUS_OK) {
        reason = "the WebP file is damaged";
        return false;
    }
    WebPData data = {bytes, size};
    Demux demux;
    s64 width = 0, height = 0;
    if (!open_canvas(data, demux, width, height, reason)) return false;
    webp_metadata(demux, decoded.icc, decoded.orientation, &decoded.facts);
    // An animation gets four channels whatever its header says of alpha: its decoder writes RGBA,
    // and the copy below relies on both buffers having the same layout.
    bool alpha = features.has_alpha || features.has_animation;
    // The size wanted, in the file's own orientation.
    if (decoded.orientation >= 5) std::swap(at_least.width, at_least.height);
    Image_Size scaled = {static_cast<s32>(width), static_cast<s32>(height)};
    if (!features.has_animation && at_least.width > 0 && at_least.height > 0) {
        Image_Size fit = fit_within(scaled, at_least);
        // For a 4000 x 3000 canvas, a fit of 400 x 300 passes (1600 <= 4000, 1200 <= 3000) and is
        // decoded at that size. A fit of 1200 x 900 does not (4800 > 4000), so the picture is
        // decoded whole.
        if (static_cast<s64>(fit.width) * SCALED_DECODE_FACTOR <= width &&
            static_cast<s64>(fit.height) * SCALED_DECODE_FACTOR <= height)
            scaled = fit;
    }
    Bitmap out = allocate_bitmap(scaled.width, scaled.height, alpha ? RGBA8 : RGB8);
    if (!out.data) {
        reason = format_text("% x % pixels do not fit in memory", scaled.width, scaled.height);
        return false;
    }
    // The canvas size is kept even when fewer pixels are decoded, which is how a reduced copy is
    // recognised.
    out.image_width = static_cast<s32>(width);
    out.image_height = static_cast<s32>(height);
    size_t length = static_cast<size_t>(out.stride) * out.height;
    if (features.has_animation) {
        WebPAnimDecoderOptions options;
        // Fills in the defaults, so it must come before the settings below.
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
        // The frame belongs to the decoder, which dies at the end of this block, so it is copied.
        // Both sides have packed rows: 100 x 50 pixels are 400 bytes a row, 20000 in all.
        std::memcpy(out.data.get(), frame, length);
        // Asked after the first frame is taken, so an animated file of a single frame counts as
        // still.
        out.animated = WebPAnimDecoderHasMoreFrames(animation.decoder);
    } else if (scaled.width != width || scaled.height != height) {
        WebPDecoderConfig config;
        if (!WebPInitDecoderConfig(&config)) {
            reason = "the WebP decoder cannot be set up";
            return false;
        }
        config.options.use_scaling = 1;
        config.options.scaled_width = scaled.width;
        config.options.scaled_height = scaled.height;
        config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
        // libwebp writes straight into the bitmap, within the stride and size given here. The
        // colorspace must agree with the format allocated above, so both follow `alpha`.
        config.output.is_external_memory = 1;
        config.output.u.RGBA.rgba = out.data.get();
        config.output.u.RGBA.stride = static_cast<int>(out.stride);
        config.output.u.RGBA.size = length;
        VP8StatusCode status = WebPDecode(bytes, size, &config);
        // Runs before the status is looked at, so that a failed decode is cleaned up too; external
        // pixels are left alone.
        WebPFreeDecBuffer(&config.output);
        if (status != VP8_STATUS_OK) {
            reason = "the WebP file is damaged";
            return false;
        }
    } else {
        u8 *done = alpha ? WebPDecodeRGBAInto(bytes, size, out.data.get(), length, static_cast<int>(out.stride))
                         : WebPDecodeRGBInto(bytes, size, out.data.get(), length, static_cast<int>(out.stride));
        if (!done) {
            reason = "the WebP file is damaged";
            return false;
        }
    }
    decoded.bitmap = std::move(out);
    return true;
}

namespace {
// What lasts from one frame to the next. The closure in decoder.next shares ownership, so it is
// freed with the last copy of that closure.
struct Webp_Frames {
    Animation animation;
    int last_timestamp = 0;
    s32 width = 0, height = 0;
};
}  // namespace

// The animation decoder goes on reading `bytes` after this returns, so they must stay in place as
// long as decoder.next is used. The demuxer here serves only the canvas size and the metadata.
bool open_webp_frames(Frame_Decoder &decoder, const u8 *bytes, size_t size, std::string &reason) {
    WebPData data = {bytes, size};
    WebPAnimDecoderOptions options;
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    auto state = std::make_shared<Webp_Frames>();
    Demux demux;
    s64 width = 0, height = 0;
    // Must precede WebPAnimDecoderNew, which allocates whole canvases itself.
    if (!open_canvas(data, demux, width, height, reason)) return false;
    state->animation.decoder = WebPAnimDecoderNew(&data, &options);
    WebPAnimInfo info;
    if (!state->animation.decoder || !WebPAnimDecoderGetInfo(state->animation.decoder, &info)) {
        reason = "the WebP animation is damaged";
        return false;
    }
    state->width = static_cast<s32>(width);
    state->height = static_cast<s32>(height);
    webp_metadata(demux, decoder.icc, decoder.orientation);
    // WebP's loop count of 0 means for ever, as it does in frame_stream_plays.
    decoder.plays = static_cast<s32>(info.loop_count);
    decoder.width = width;
    decoder.height = height;
    decoder.next = [state](Animation_Frame &frame, s32 &, std::string &why) {
        // False with an empty `why` is the ordinary end; false with a text is a failure.
        why.clear();
        WebPAnimDecoder *animation = state->animation.decoder;
        if (!WebPAnimDecoderHasMoreFrames(animation)) return false;
        u8 *pixels = nullptr;
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(animation, &pixels, &timestamp)) {
            why = "a WebP frame is damaged";
            return false;
        }
        // Each frame gets its own buffer, since the decoder draws the next one over its canvas.
        Bitmap picture = allocate_bitmap(state->width, state->height, RGBA8);
        if (!picture.data) {
            why = "the frame does not fit in memory";
            return false;
        }
        std::memcpy(picture.data.get(), pixels, static_cast<size_t>(picture.stride) * picture.height);
        frame.picture = std::move(picture);
        // Timestamps are where each frame ends.
        frame.delay_ms = timestamp - state->last_timestamp;
        // Ends at 100 and 250 ms give delays of 100 and 150; the first is measured from 0.
        state->last_timestamp = timestamp;
        frame.last = !WebPAnimDecoderHasMoreFrames(animation);
        return true;
    };
    return true;
}
