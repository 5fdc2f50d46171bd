// A frame without OpenGL: the first picture and its caption composed on the
// CPU and put on the window as plain pixels, before the GL driver has loaded.
// Main thread only.
#include "render/gl_state.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {
// Source-over blending in 8-bit sRGB values, as the blend state does it; below
// the shader's alpha cut nothing is drawn.
inline void blend_pixel(u8 *to, u32 r, u32 g, u32 b, u32 a) {
    if (a < 26) return;  // alpha < 0.1
    u32 keep = 255 - a;
    to[0] = static_cast<u8>((r * a + to[0] * keep + 127) / 255);
    to[1] = static_cast<u8>((g * a + to[1] * keep + 127) / 255);
    to[2] = static_cast<u8>((b * a + to[2] * keep + 127) / 255);
}
}  // namespace

bool present_software_frame(Window *window, const f32 background[3], const Bitmap &picture, s32 x, s32 y,
                            Font *font, s64 text_x, s64 text_y, Colour text_colour) {
    s32 width = 0, height = 0;
    window_drawable_size(window, width, height);
    int channels = static_cast<int>(picture.format) + 1;
    if (width <= 0 || height <= 0 || !picture.data || channels < 1 || channels > 4) return false;
    static const std::vector<Placed_Glyph> NO_TEXT;
    const Font_Backend *f = font && font->backend && font->pixel_height > 0 ? font->backend : nullptr;
    const std::vector<Placed_Glyph> &text = f ? f->layout : NO_TEXT;

    // The part of the window to compose: all of it, or, where the window system
    // paints the background itself, only what covers the picture and the caption.
    s64 left = 0, top = 0, right = width, bottom = height;
    if (window_paints_background(window)) {
        left = x, top = y, right = static_cast<s64>(x) + picture.width, bottom = static_cast<s64>(y) + picture.height;
        for (const Placed_Glyph &placed : text) {
            const Glyph &glyph = *placed.glyph;
            if (glyph.width == 0) continue;
            s64 x0 = text_x + placed.pen_x + glyph.left, y0 = text_y - glyph.top;
            left = std::min(left, x0), top = std::min(top, y0);
            right = std::max<s64>(right, x0 + glyph.width), bottom = std::max<s64>(bottom, y0 + glyph.height);
        }
        left = std::max<s64>(left, 0), top = std::max<s64>(top, 0);
        right = std::min<s64>(right, width), bottom = std::min<s64>(bottom, height);
        if (right <= left || bottom <= top) return true;  // all of it background, painted already
    }
    s32 area_width = static_cast<s32>(right - left), area_height = static_cast<s32>(bottom - top);
    size_t frame_size = static_cast<size_t>(area_width) * area_height * 4;
    // Every byte is written below: no zeroing first.
    std::unique_ptr<u8[]> frame(new (std::nothrow) u8[frame_size]);
    if (!frame) return false;
    populate_pages(frame.get(), frame_size);
    auto at = [&](s64 column, s64 row) {
        return &frame[(static_cast<size_t>(row - top) * area_width + static_cast<size_t>(column - left)) * 4];
    };
    u8 fill[4];
    for (int i = 0; i < 3; ++i) fill[i] = static_cast<u8>(std::clamp(background[i], 0.0f, 1.0f) * 255.0f + 0.5f);
    fill[3] = 255;
    for (size_t i = 0; i < frame_size; i += 4) std::memcpy(&frame[i], fill, 4);

    s64 picture_top = std::max<s64>(y, top), picture_bottom = std::min<s64>(static_cast<s64>(y) + picture.height, bottom);
    s64 picture_left = std::max<s64>(x, left), picture_right = std::min<s64>(static_cast<s64>(x) + picture.width, right);
    for (s64 row = picture_top; row < picture_bottom; ++row) {
        const u8 *from = picture.data.get() + (row - y) * picture.stride;
        u8 *to = at(picture_left, row);
        const u8 *p = from + (picture_left - x) * channels;
        // Opaque pixels replace what is under them: copied, as blending gives them.
        if (channels == 3) {
            for (s64 column = picture_left; column < picture_right; ++column, to += 4, p += 3)
                to[0] = p[0], to[1] = p[1], to[2] = p[2];
            continue;
        }
        if (channels == 1) {
            for (s64 column = picture_left; column < picture_right; ++column, to += 4, ++p)
                to[0] = to[1] = to[2] = p[0];
            continue;
        }
        for (s64 column = picture_left; column < picture_right; ++column, to += 4, p += channels) {
            if (channels == 2) blend_pixel(to, p[0], p[0], p[0], p[1]);
            else blend_pixel(to, p[0], p[1], p[2], p[3]);
        }
    }

    u32 r = static_cast<u32>(std::clamp(text_colour.r, 0.0f, 1.0f) * 255.0f + 0.5f);
    u32 g = static_cast<u32>(std::clamp(text_colour.g, 0.0f, 1.0f) * 255.0f + 0.5f);
    u32 b = static_cast<u32>(std::clamp(text_colour.b, 0.0f, 1.0f) * 255.0f + 0.5f);
    f32 alpha = std::clamp(text_colour.a, 0.0f, 1.0f);
    for (const Placed_Glyph &placed : text) {
        const Glyph &glyph = *placed.glyph;
        s64 x0 = text_x + placed.pen_x + glyph.left, y0 = text_y - glyph.top;
        for (s32 gy = 0; gy < glyph.height; ++gy) {
            s64 row = y0 + gy;
            if (row < top || row >= bottom) continue;
            const u8 *coverage = &f->atlas[static_cast<size_t>(glyph.atlas_y + gy) * f->atlas_width + glyph.atlas_x];
            for (s32 gx = 0; gx < glyph.width; ++gx) {
                s64 column = x0 + gx;
                if (column < left || column >= right) continue;
                u32 a = static_cast<u32>(static_cast<f32>(coverage[gx]) * alpha + 0.5f);
                blend_pixel(at(column, row), r, g, b, a);
            }
        }
    }
    return show_window_pixels(window, frame.get(), static_cast<s32>(left), static_cast<s32>(top), area_width,
                              area_height);
}
