// What is on screen: the picture of the current slot (fitted, or the
// animation's frame), the first frame drawn without OpenGL, the caption font
// and each frame. Main thread only.
#include "app/viewer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

// The pixels a fitted view shows: the window-sized copy, made again when the
// window has changed size, or the screen copy itself when it is no larger.
const Bitmap &fit_picture(const Bitmap &screen, Bitmap &fitted) {
    if (window_width > 0 && window_height > 0) {
        Image_Size wanted = fit_within({screen.image_width, screen.image_height}, {window_width, window_height});
        if (!screen.data || (screen.width <= wanted.width && screen.height <= wanted.height))
            release_bitmap(fitted);
        else if (!fitted.data || fitted.width != wanted.width || fitted.height != wanted.height)
            fitted = resized_bitmap(screen, wanted);
    }
    return fitted.data ? fitted : screen;
}

// Puts the fitted view's pixels in current_texture.
void show_picture(const Bitmap &screen, Bitmap &fitted) {
    upload_texture(current_texture, fit_picture(screen, fitted));
    needs_redraw = true;
}

// The first picture, put on the window before OpenGL is up, where the window
// takes plain pixels: the driver's start-up then delays nothing that is seen.
// Only when its pixels land one to one; otherwise the GPU's frame comes first.
void show_first_frame_early() {
    const Bitmap &shown = fit_picture(current.bitmap, current.fitted);
    Image_Rectangle r = image_rectangle(current.bitmap.image_width, current.bitmap.image_height, window_width,
                                        window_height, 1.0f, {});
    f32 x0 = std::round(r.x0), y0 = std::round(r.y0);
    if (std::fabs(static_cast<f32>(shown.width) - (r.x1 - r.x0)) >= 1.0f ||
        std::fabs(static_cast<f32>(shown.height) - (r.y1 - r.y0)) >= 1.0f)
        return;
    s64 text_width = measure_text(caption_font, current.path);
    Caption_Position caption = caption_position(window_width, window_height, text_width, caption_font->pixel_height);
    present_software_frame(the_window, BACKGROUND, shown, static_cast<s32>(x0), static_cast<s32>(y0), caption_font,
                           caption.x, caption.y, WHITE);
}

// Puts what belongs on screen for the current slot in current_texture: the
// animation's frame once playback has moved past the first, else the picture.
void show_current() {
    Shown_Frame frame;
    if (playback.shown_frame > 0 && animation_frame(current.animation.get(), playback.shown_frame, frame)) {
        upload_texture(current_texture, *frame.picture);
        needs_redraw = true;
    } else {
        show_picture(current.bitmap, current.fitted);
    }
}

const Texture &solid_texture() {
    static Texture solid;
    if (!solid.handle) {
        // Three channels, as photographs have: the software renderer compiles
        // its shaders anew for each texture format it meets.
        Bitmap white = allocate_bitmap(1, 1, RGB8);
        if (white.data) {
            std::fill_n(white.data.get(), 3, u8{255});
            white.image_width = white.image_height = 1;
            upload_texture(solid, white);
        }
    }
    return solid;
}

void my_init_fonts() {
    Font *font = font_at_pixel_size(caption_font_bytes, caption_font_byte_count, caption_font_size(window_height));
    if (!font) {
        log_error("The built-in caption font cannot be loaded.");
        std::abort();
    }
    release_font(caption_font);
    caption_font = font;
    needs_redraw = true;
}

void draw_one_frame() {
    if (grid_shown()) {
        draw_grid();
        return;
    }
    clear_target(BACKGROUND[0], BACKGROUND[1], BACKGROUND[2], 1.0f);
    Image_Rectangle r = picture_rectangle();
    // Larger than the fitted copy: the full resolution once it is there.
    // Smaller: its mip levels, so fine detail averages out instead of aliasing.
    f32 shown = shown_texture_width();
    if (detail_wanted() && detail_ready()) {
        use_image_texture(detail.texture);
    } else {
        if (shown < static_cast<f32>(current_texture.pixel_width) * 0.99f) ensure_texture_mipmaps(current_texture);
        use_image_texture(current_texture);
    }
    begin_quads();
    Corner_Coordinates corners = turned_corners(current_turn());
    add_quad_with_corners(r.x0, r.y0, r.x1, r.y1, corners.u, corners.v, WHITE);
    flush_quads();
    draw_close_up();

    draw_notice();
    draw_information();
    s64 text_width = measure_text(caption_font, caption_text());
    Caption_Position caption = caption_position(window_width, window_height, text_width, caption_font->pixel_height);
    draw_measured_text(caption_font, caption.x, caption.y, WHITE);
    present_frame(the_window);
}
