// The decode by header: each backend's header test picks its decoder, stb_image
// takes what none claims; and an animation's decoder, a still as one frame.
// Callable from any thread at once on different files.
#include "image/decoder.h"

#include <algorithm>
#include <memory>

namespace {
// The backends with a header test of their own, tried in this order; stb_image
// takes what none of them claims.
struct Backend {
    bool (*is_header)(const u8 *bytes, size_t size);
    bool (*decode)(Bitmap &bitmap, const u8 *bytes, size_t size, std::string &reason);
    // Formats that animate: every frame in turn.
    bool (*open_frames)(Frame_Decoder &decoder, const u8 *bytes, size_t size, std::string &reason);
    bool late = false;  // loaded late by the decoding program
};
const Backend BACKENDS[] = {
    {is_png_header, decode_png, open_apng_frames},
    {is_gif_header, decode_gif, open_gif_frames},
    {is_pnm_header, decode_pnm, nullptr},
    {is_hdr_header, decode_hdr, nullptr},
    {is_webp_header, decode_webp, open_webp_frames},
    {is_avif_sequence_header, decode_avif_sequence, open_avif_frames, true},
    {is_heif_header, decode_heif, nullptr, true},
    {is_jxl_header, decode_jxl, nullptr, true},
    {is_tiff_header, decode_tiff, nullptr},
};

const Backend *backend_for(const u8 *bytes, size_t size) {
    for (const Backend &backend : BACKENDS)
        if (backend.is_header(bytes, size)) return &backend;
    return nullptr;
}
}  // namespace

bool decode_image_bytes(Bitmap &bitmap, const u8 *bytes, size_t size, Image_Size at_least, std::string &reason) {
    Bitmap decoded;
    bool ok = false;
    if (is_jpeg_header(bytes, size)) {
        ok = decode_jpeg(decoded, bytes, size, at_least, reason);
    } else {
        const Backend *chosen = backend_for(bytes, size);
        ok = chosen ? chosen->decode(decoded, bytes, size, reason)
                    : decode_with_stb(decoded, std::string_view(reinterpret_cast<const char *>(bytes), size), reason);
    }
    if (ok && (!decoded.data || decoded.width <= 0 || decoded.height <= 0)) {
        reason = "the image has no pixels";
        ok = false;
    }
    if (static_cast<s64>(decoded.image_width) * decoded.image_height > MAX_ANIMATION_PIXELS) decoded.animated = false;
    if (ok) bitmap = std::move(decoded);
    return ok;
}

bool needs_late_decoder(const u8 *bytes, size_t size) {
    const Backend *chosen = is_jpeg_header(bytes, size) ? nullptr : backend_for(bytes, size);
    return chosen && chosen->late;
}

bool first_frame_as_still(Frame_Decoder &decoder, Bitmap &bitmap, std::string &reason) {
    Animation_Frame frame;
    if (!decoder.next(frame, decoder.plays, reason)) {
        if (reason.empty()) reason = "the file holds no image";
        return false;
    }
    bitmap = std::move(frame.picture);
    bitmap.animated = !frame.last;
    return true;
}

s32 shown_delay_ms(s64 file_delay_ms) {
    if (file_delay_ms < 20) return 100;
    return static_cast<s32>(std::min<s64>(file_delay_ms, INT32_MAX));
}

bool open_frame_decoder(Frame_Decoder &decoder, const u8 *bytes, size_t size, std::string &reason) {
    const Backend *chosen = is_jpeg_header(bytes, size) ? nullptr : backend_for(bytes, size);
    Frame_Decoder opened;
    std::string why;
    bool opened_ok = chosen && chosen->open_frames && chosen->open_frames(opened, bytes, size, why);
    if (!opened_ok && chosen && chosen->open_frames == open_gif_frames) {
        reason = why;  // a GIF has no other decoder to fall back on
        return false;
    }
    if (!opened_ok || opened.width * opened.height > MAX_ANIMATION_PIXELS) {
        // A still image (or a PNG without animation control): one frame.
        auto done = std::make_shared<bool>(false);
        opened.plays = 1;
        opened.next = [bytes, size, done](Animation_Frame &frame, s32 &, std::string &failure) {
            failure.clear();
            if (*done) return false;
            *done = true;
            Bitmap still;
            if (!decode_image_bytes(still, bytes, size, {}, failure)) return false;
            frame.picture = rgba_copy(still);
            if (!frame.picture.data) failure = "the frame does not fit in memory";
            frame.delay_ms = 0;
            frame.last = true;
            return frame.picture.data != nullptr;
        };
    }
    decoder.plays = opened.plays;
    decoder.next = [inner = std::move(opened.next)](Animation_Frame &frame, s32 &plays, std::string &failure) {
        if (!inner(frame, plays, failure)) return false;
        frame.delay_ms = shown_delay_ms(frame.delay_ms);
        return true;
    };
    return true;
}

