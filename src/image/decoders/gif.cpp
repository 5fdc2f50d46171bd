// GIF over giflib, read record by record: every frame composed on an RGBA
// canvas with its disposal ("restore to background" clears to transparent as
// browsers do, "restore to previous" puts back the canvas from before it),
// its delay and the NETSCAPE loop count. Any thread; a decoder per call.
// giflib is driven one image at a time so that no frame count or frame size
// the file claims is trusted: each frame is checked against the budget and
// clipped to the canvas.
#include "image/decoder.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {
struct Reader {
    const u8 *bytes = nullptr;
    size_t size = 0;
    size_t at = 0;
};

int read_from_memory(GifFileType *gif, GifByteType *into, int count) {
    Reader *reader = static_cast<Reader *>(gif->UserData);
    size_t n = std::min(static_cast<size_t>(std::max(count, 0)), reader->size - reader->at);
    std::memcpy(into, reader->bytes + reader->at, n);
    reader->at += n;
    return static_cast<int>(n);
}

struct Gif_State {
    Reader reader;
    GifFileType *gif = nullptr;
    Bitmap canvas;              // RGBA: what the frames so far leave
    std::vector<u8> before;     // the canvas before a "restore to previous" frame
    std::vector<u8> indices;    // one frame's colour indices
    // The last frame's disposal, applied before the next frame is drawn.
    int disposal = DISPOSAL_UNSPECIFIED;
    s32 left = 0, top = 0, right = 0, bottom = 0;
    // The graphic control of the image to come.
    GraphicsControlBlock control{};
    bool image_pending = false;  // its descriptor is the next record
    bool at_end = false;
    s32 frames = 0;
    ~Gif_State() {
        if (gif) DGifCloseFile(gif, nullptr);
    }
};

void reset_control(GraphicsControlBlock &control) {
    control = {};
    control.DisposalMode = DISPOSAL_UNSPECIFIED;
    control.TransparentColor = NO_TRANSPARENT_COLOR;
}

// Reads records up to the next image's descriptor (image_pending) or the end,
// taking in the extensions on the way.
bool read_to_next_image(Gif_State &state, s32 &plays) {
    GifFileType *gif = state.gif;
    while (!state.image_pending && !state.at_end) {
        GifRecordType record;
        if (DGifGetRecordType(gif, &record) == GIF_ERROR) return false;
        if (record == TERMINATE_RECORD_TYPE) {
            state.at_end = true;
        } else if (record == IMAGE_DESC_RECORD_TYPE) {
            state.image_pending = true;
        } else if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType *block = nullptr;
            if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
            bool netscape = false;
            if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4)
                DGifExtensionToGCB(block[0], block + 1, &state.control);
            if (code == APPLICATION_EXT_FUNC_CODE && block && block[0] == 11 &&
                (std::memcmp(block + 1, "NETSCAPE2.0", 11) == 0 || std::memcmp(block + 1, "ANIMEXTS1.0", 11) == 0))
                netscape = true;
            while (block) {
                if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
                // The loop sub-block: 1, then how often to repeat, little-endian; 0 for
                // ever. Browsers play the animation once more than it repeats.
                if (netscape && block && block[0] >= 3 && block[1] == 1) {
                    int repeats = block[2] | block[3] << 8;
                    plays = repeats == 0 ? 0 : repeats + 1;
                }
            }
        }
    }
    return true;
}

void apply_disposal(Gif_State &state) {
    u8 *pixels = state.canvas.data.get();
    if (state.disposal == DISPOSE_BACKGROUND) {
        for (s32 y = state.top; y < state.bottom; ++y)
            std::memset(pixels + y * state.canvas.stride + state.left * 4, 0,
                        static_cast<size_t>(state.right - state.left) * 4);
    } else if (state.disposal == DISPOSE_PREVIOUS && !state.before.empty()) {
        std::memcpy(pixels, state.before.data(), state.before.size());
    }
    state.disposal = DISPOSAL_UNSPECIFIED;
}

bool read_frame(Gif_State &state, Animation_Frame &frame, s32 &plays, std::string &reason) {
    reason.clear();
    if (!read_to_next_image(state, plays)) {
        if (state.frames == 0) reason = "the GIF file is damaged";
        return false;
    }
    if (state.at_end) {
        if (state.frames == 0) reason = "the GIF file holds no image";
        return false;
    }
    GifFileType *gif = state.gif;
    state.image_pending = false;
    if (DGifGetImageDesc(gif) == GIF_ERROR) {
        reason = "the GIF file is damaged";
        return false;
    }
    GifImageDesc desc = gif->Image;
    // giflib keeps every descriptor it reads; a frame needs only its own.
    ColorMapObject *colours = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    std::vector<GifColorType> palette;
    if (colours && colours->Colors) palette.assign(colours->Colors, colours->Colors + colours->ColorCount);
    GifFreeSavedImages(gif);
    gif->ImageCount = 0;  // which GifFreeSavedImages leaves, and the next descriptor would index by
    if (palette.empty()) {
        reason = "a GIF frame has no colour table";
        return false;
    }
    if (!image_within_budget(desc.Width, desc.Height, reason)) return false;
    state.indices.resize(static_cast<size_t>(desc.Width) * desc.Height);
    static const int PASS_START[4] = {0, 4, 2, 1}, PASS_STEP[4] = {8, 8, 4, 2};
    int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        int start = desc.Interlace ? PASS_START[pass] : 0, step = desc.Interlace ? PASS_STEP[pass] : 1;
        for (int y = start; y < desc.Height; y += step)
            if (DGifGetLine(gif, state.indices.data() + static_cast<size_t>(y) * desc.Width, desc.Width) ==
                GIF_ERROR) {
                reason = "the GIF file is damaged";
                return false;
            }
    }

    apply_disposal(state);
    GraphicsControlBlock control = state.control;
    reset_control(state.control);
    if (control.DisposalMode == DISPOSE_PREVIOUS) {
        size_t length = static_cast<size_t>(state.canvas.stride) * state.canvas.height;
        state.before.assign(state.canvas.data.get(), state.canvas.data.get() + length);
    }
    // The frame's rectangle, clipped to the canvas.
    s32 left = std::clamp<s32>(desc.Left, 0, state.canvas.width);
    s32 top = std::clamp<s32>(desc.Top, 0, state.canvas.height);
    s32 right = std::clamp<s32>(desc.Left + desc.Width, left, state.canvas.width);
    s32 bottom = std::clamp<s32>(desc.Top + desc.Height, top, state.canvas.height);
    for (s32 y = top; y < bottom; ++y) {
        const u8 *source = state.indices.data() + static_cast<size_t>(y - desc.Top) * desc.Width - desc.Left;
        u8 *target = state.canvas.data.get() + y * state.canvas.stride;
        for (s32 x = left; x < right; ++x) {
            int index = source[x];
            if (index == control.TransparentColor || index >= static_cast<int>(palette.size())) continue;
            u8 *pixel = target + x * 4;
            pixel[0] = palette[index].Red;
            pixel[1] = palette[index].Green;
            pixel[2] = palette[index].Blue;
            pixel[3] = 255;
        }
    }
    state.disposal = control.DisposalMode;
    state.left = left;
    state.top = top;
    state.right = right;
    state.bottom = bottom;

    frame.picture = rgba_copy(state.canvas);
    if (!frame.picture.data) {
        reason = "the frame does not fit in memory";
        return false;
    }
    frame.delay_ms = control.DelayTime * 10;
    ++state.frames;
    // Whether another frame follows decides how the viewer treats this one.
    frame.last = !read_to_next_image(state, plays) || state.at_end;
    return true;
}
}  // namespace

bool open_gif_frames(Frame_Decoder &decoder, const u8 *bytes, size_t size, std::string &reason) {
    auto state = std::make_shared<Gif_State>();
    state->reader = {bytes, size, 0};
    int error = 0;
    state->gif = DGifOpen(&state->reader, read_from_memory, &error);
    if (!state->gif) {
        reason = "the GIF file is damaged";
        return false;
    }
    if (!image_within_budget(state->gif->SWidth, state->gif->SHeight, reason)) return false;
    state->canvas = allocate_bitmap(state->gif->SWidth, state->gif->SHeight, RGBA8);
    if (!state->canvas.data) {
        reason = format_text("% x % pixels do not fit in memory", state->gif->SWidth, state->gif->SHeight);
        return false;
    }
    std::memset(state->canvas.data.get(), 0, static_cast<size_t>(state->canvas.stride) * state->canvas.height);
    reset_control(state->control);
    // No NETSCAPE block: the animation plays once.
    decoder.plays = 1;
    decoder.width = state->gif->SWidth;
    decoder.height = state->gif->SHeight;
    decoder.next = [state](Animation_Frame &frame, s32 &plays, std::string &why) {
        return read_frame(*state, frame, plays, why);
    };
    return true;
}

bool decode_gif(Decoded &decoded, const u8 *bytes, size_t size, Image_Size, std::string &reason) {
    Frame_Decoder decoder;
    return open_gif_frames(decoder, bytes, size, reason) && first_frame_as_still(decoder, decoded.bitmap, reason);
}
