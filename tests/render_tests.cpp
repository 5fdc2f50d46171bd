// On a real window under Xvfb: the frame put on the window before OpenGL
// exists against the frame OpenGL then draws of the same scene (the hand-over
// from one to the other must not show), and frames multisampled only along
// their edges against the same frames multisampled everywhere.
#include "harness.h"
#include "render/render.h"
#include "app/viewer.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace harness;

namespace {

const f32 BACKGROUND[3] = {0.098f, 0.106f, 0.11f};

// A picture that exercises the blending: colour ramps across, alpha falling
// from opaque to clear down its rows (so some rows fall under the alpha cut).
Bitmap test_picture(Texture_Format format, int width, int height) {
    int channels = static_cast<int>(format) + 1;
    Bitmap b = allocate_bitmap(width, height, format);
    for (int y = 0; y < height; ++y) {
        u8 *row = b.data.get() + static_cast<s64>(y) * b.stride;
        for (int x = 0; x < width; ++x) {
            u8 *p = row + x * channels;
            u8 alpha = static_cast<u8>(255 - y * 255 / (height - 1));
            u8 ramp = static_cast<u8>(x * 255 / (width - 1));
            switch (channels) {
                case 1: p[0] = ramp; break;
                case 2: p[0] = ramp, p[1] = alpha; break;
                case 3: p[0] = ramp, p[1] = static_cast<u8>(255 - ramp), p[2] = static_cast<u8>(y * 2); break;
                default: p[0] = ramp, p[1] = static_cast<u8>(255 - ramp), p[2] = static_cast<u8>(y * 2), p[3] = alpha;
            }
        }
    }
    return b;
}

// A window of the test's own, and where it is on the screen.
struct Test_Window {
    Window *window = nullptr;
    Rect area{};
};

Test_Window open_test_window(const char *title) {
    x_server();
    Test_Window opened;
    opened.window = open_window(640, 400, title, 0, 0, nullptr, BACKGROUND);
    unsigned long handle = opened.window ? find_window(title) : 0;
    if (handle) opened.area = window_rect(handle);
    return opened;
}

struct Scene {
    Bitmap picture;
    s32 x, y;
    const char *caption;
};

TEST(SoftwareFrame, LooksLikeTheFrameOpenGLDrawsAfterIt) {
    auto [window, area] = open_test_window("render test");
    ASSERT_NE(window, nullptr);
    ASSERT_GT(area.width, 0);
    Font *font = font_at_pixel_size(caption_font_bytes, caption_font_byte_count, 22);
    ASSERT_NE(font, nullptr);

    Scene scenes[] = {
        {test_picture(RGBA8, 200, 120), 40, 30, "Zoë's café.png"},
        {test_picture(RG8, 120, 90), 400, 60, "grey+alpha"},
        {test_picture(RGB8, 160, 100), -30, 250, "hangs off the left"},
        {test_picture(R8, 90, 60), 600, 330, "grey, off the bottom right"},
    };
    // Only the picture's and the caption's part of the window is put: around
    // the first scene the window system's own background shows (and must match
    // OpenGL's clear); before each later one, a window-sized picture of the
    // background wipes what the scene before left.
    Bitmap wipe = allocate_bitmap(area.width, area.height, RGB8);
    ASSERT_TRUE(wipe.data);
    for (s64 i = 0; i < wipe.stride * wipe.height; ++i) wipe.data[i] = i % 3 == 0 ? 25 : i % 3 == 1 ? 27 : 28;

    // Every scene in software first, each grabbed, then all drawn by OpenGL.
    std::vector<Screen_Image> early;
    for (const Scene &s : scenes) {
        if (&s != &scenes[0]) {
            measure_text(font, "");
            ASSERT_TRUE(present_software_frame(window, BACKGROUND, wipe, 0, 0, font, 0, 0, Colour{1, 1, 1, 1}));
        }
        measure_text(font, s.caption);
        ASSERT_TRUE(present_software_frame(window, BACKGROUND, s.picture, s.x, s.y, font, s.x, s.y + 200,
                                           Colour{1, 1, 1, 1}));
        flush_x();
        bool met = false;
        // The background shows around the picture once the frame is up.
        early.push_back(wait_for_screen(area, [&, area = area](const Screen_Image &shot) {
            return near(shot.at(area.x + 630, area.y + 5), {25, 27, 28}, 1) &&
                   !near(shot.at(area.x + std::max(s.x, 0) + 5, area.y + s.y + 5), {25, 27, 28}, 3);
        }, met));
        EXPECT_TRUE(met) << s.caption;
    }

    ASSERT_GT(prepare_rendering(window, 8), -1);
    set_render_window(window);
    for (size_t i = 0; i < std::size(scenes); ++i) {
        const Scene &s = scenes[i];
        Texture texture;
        ASSERT_TRUE(upload_texture(texture, s.picture));
        clear_target(BACKGROUND[0], BACKGROUND[1], BACKGROUND[2], 1);
        use_image_texture(texture);
        begin_quads();
        add_quad(static_cast<f32>(s.x), static_cast<f32>(s.y), static_cast<f32>(s.x + s.picture.width),
                 static_cast<f32>(s.y + s.picture.height), Colour{1, 1, 1, 1});
        flush_quads();
        measure_text(font, s.caption);
        draw_measured_text(font, s.x, s.y + 200, Colour{1, 1, 1, 1});
        present_frame(window);
        release_texture(texture);
        Screen_Image drawn = grab_screen(area);
        int worst = 0, differing = 0;
        for (size_t k = 0; k < drawn.rgb.size(); ++k) {
            int d = std::abs(static_cast<int>(drawn.rgb[k]) - static_cast<int>(early[i].rgb[k]));
            worst = std::max(worst, d);
            differing += d > 0;
        }
        // Rounding apart, the same pixels: the GPU's blending rounds its own
        // way, so half-transparent pixels may be 1 or 2 apart. A picture out of
        // place, a channel or the alpha cut wrong, or a caption missing is far more.
        EXPECT_LE(worst, 2) << s.caption << ": " << differing << " values differ";
    }
    release_font(font);
}

// Multisampling only the strips around edges that cut through pixels must
// give, pixel for pixel, what multisampling the whole window gives.
TEST(MultisampledFrame, StripsAlongTheEdgesGiveTheWholeFramesPixels) {
    auto [window, area] = open_test_window("strips test");
    ASSERT_NE(window, nullptr);
    ASSERT_GT(area.width, 0);
    ASSERT_GT(prepare_rendering(window, 8), 0) << "the test needs a multisampled target";
    set_render_window(window);
    begin_multisampling();
    Font *font = font_at_pixel_size(caption_font_bytes, caption_font_byte_count, 22);
    ASSERT_NE(font, nullptr);

    struct Placed {
        Bitmap picture;
        f32 x0, y0, x1, y1;
        const char *caption;
    } scenes[] = {
        {test_picture(RGBA8, 200, 120), 40.3f, 30.5f, 40.3f + 340.0f, 30.5f + 204.0f, "scaled, edges inside pixels"},
        {test_picture(RGB8, 160, 100), 100, 62.5f, 260, 162.5f, "whole columns, half rows"},
        {test_picture(R8, 90, 60), -200.25f, -100.75f, 900.6f, 633.3f, "zoomed in past every side"},
        {test_picture(RG8, 120, 90), 33.33f, 250.9f, 153.33f, 340.9f, "grey+alpha, under the caption"},
        {test_picture(RGB8, 160, 100), 20, 40, 180, 140, "on whole pixels"},
    };
    for (const Placed &s : scenes) {
        Texture texture;
        ASSERT_TRUE(upload_texture(texture, s.picture));
        Screen_Image shots[2];
        for (int whole = 1; whole >= 0; --whole) {
            multisample_whole_frames(whole == 1);
            clear_target(BACKGROUND[0], BACKGROUND[1], BACKGROUND[2], 1);
            if (s.x1 - s.x0 < static_cast<f32>(texture.pixel_width)) ensure_texture_mipmaps(texture);
            use_image_texture(texture);
            begin_quads();
            add_quad(s.x0, s.y0, s.x1, s.y1, Colour{1, 1, 1, 1});
            flush_quads();
            measure_text(font, s.caption);
            draw_measured_text(font, 60, 320, Colour{1, 1, 1, 1});
            present_frame(window);
            shots[whole] = grab_screen(area);
        }
        release_texture(texture);
        int differing = 0;
        for (size_t k = 0; k < shots[0].rgb.size(); ++k) differing += shots[0].rgb[k] != shots[1].rgb[k];
        EXPECT_EQ(differing, 0) << s.caption;
    }
    multisample_whole_frames(false);
    release_font(font);
}

}  // namespace
