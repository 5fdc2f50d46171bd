// A picture zoomed past the pixels on screen, where its format decodes
// parts of itself: the part in the window, decoded anew by the decoding
// process at the zoom and drawn over the picture. A drawing (SVG) is drawn at
// the zoom, so its edges stay as sharp as the screen's pixels at any zoom; a
// photo too large to hold at full resolution (JPEG past half the pixel
// budget) comes at up to its own pixels. One part at a time; while the next
// is made the last one stays, in its place at whatever zoom, so the picture
// never goes soft then sharp again on a small move. The loader thread writes
// only close_up.bitmap and close_up.drawn.
#include "app/viewer.h"

#include <algorithm>
#include <cmath>

// Pixels drawn beyond the window each way: a pan by less needs no new drawing.
static const s32 CLOSE_UP_MARGIN = 128;

Close_Up close_up;

static s64 thread_proc_draw_close_up(Thread *) {
    Bitmap part;
    close_up.drawn = decode_image_region(part, close_up.path, close_up.asked,
                                         close_up.part_index ? std::string_view(*close_up.part_index) : std::string_view{});
    if (close_up.drawn) close_up.bitmap = std::move(part);
    return 0;
}

void forget_close_up() {
    release_texture(close_up.texture);
    close_up.shown = {};
    close_up.shown_for.clear();
}

// What parts of itself the image on screen decodes (asked of its header once per image).
static Image_Parts current_parts() {
    if (close_up.known_for != current.path) {
        close_up.known_for = current.path;
        close_up.parts = current.path.empty() ? NO_PARTS : image_file_parts(current.path.c_str());
    }
    return close_up.parts;
}

// Screen pixels per pixel of the image's own size, as the picture is drawn now.
static f32 shown_scale() {
    return current_texture.width > 0 ? shown_texture_width() / static_cast<f32>(current_texture.width) : 0.0f;
}

// The scale a part is decoded at: a drawing's the zoom's, a photo's never
// past its own pixels (the GPU enlarges them from there).
static f32 part_scale() {
    f32 scale = shown_scale();
    return current_parts() == PARTS_OF_A_DRAWING ? scale : std::min(scale, 1.0f);
}

bool close_up_wanted() {
    if (current.animation || grid_shown() || !current_texture.handle) return false;
    Image_Parts parts = current_parts();
    if (parts == NO_PARTS) return false;
    // A photo's parts only when it is too large for the full-resolution detail.
    s64 own_pixels = static_cast<s64>(current_texture.width) * current_texture.height;
    if (parts == PARTS_OF_A_PHOTO && own_pixels <= image_pixel_budget() / 2) return false;
    return shown_texture_width() > static_cast<f32>(current_texture.pixel_width) * 1.01f;
}

void advance_close_up() {
    if (close_up.loader && thread_finished(close_up.loader, 0)) {
        release_thread(close_up.loader);
        free_thread_object(close_up.loader);
        close_up.loader = nullptr;
        if (close_up.drawn && close_up.path == current.path && upload_texture(close_up.texture, close_up.bitmap)) {
            close_up.shown = close_up.asked;
            close_up.shown_for = close_up.path;
            needs_redraw = true;
        } else if (!close_up.drawn && close_up.path == current.path) {
            close_up.failed_for = current.path;  // not asked again for this image
        }
        close_up.bitmap = Bitmap{};
    }
    if (close_up.loader || !close_up_wanted() || close_up.failed_for == current.path) return;
    Image_Size size = {current_texture.width, current_texture.height};
    Texture_Rectangle part =
        visible_part(picture_rectangle(), turned_corners(current_turn()), window_width, window_height);
    f32 scale = part_scale();
    if (!(part.u0 < part.u1) || !(scale > 0)) return;
    if (close_up.shown_for == current.path && region_holds(close_up.shown, size, part, scale)) return;
    Image_Region region = close_up_region(part, size, scale, CLOSE_UP_MARGIN);
    if (region.width <= 0 || region.height <= 0) return;
    close_up.path = current.path;
    close_up.part_index = current.part_index;
    close_up.asked = region;
    close_up.drawn = false;
    close_up.loader = new_thread_object();
    create_thread(close_up.loader, thread_proc_draw_close_up, LOADER_SCRATCH_SIZE);
    set_thread_end_call(close_up.loader, wake_main_thread);  // the frame loop takes the drawing
    start_thread(close_up.loader);
}

void draw_close_up() {
    if (!close_up_wanted() || close_up.shown_for != current.path || !close_up.texture.handle) return;
    Texture_Rectangle part = region_part(close_up.shown, {current_texture.width, current_texture.height});
    if (!(part.u0 < part.u1) || !(part.v0 < part.v1)) return;
    Part_On_Screen place = part_on_screen(picture_rectangle(), turned_corners(current_turn()), part);
    // At the zoom it was drawn for, its pixels land on whole screen pixels
    // rather than across two (the shift is under half a pixel).
    Image_Rectangle &r = place.screen;
    f32 width = r.x1 - r.x0, height = r.y1 - r.y0;
    if (std::fabs(width - std::round(width)) < 0.01f && std::fabs(height - std::round(height)) < 0.01f) {
        r.x0 = std::round(r.x0);
        r.y0 = std::round(r.y0);
        r.x1 = r.x0 + std::round(width);
        r.y1 = r.y0 + std::round(height);
    }
    use_image_texture(close_up.texture);
    begin_quads();
    add_quad_with_corners(place.screen.x0, place.screen.y0, place.screen.x1, place.screen.y1, place.corners.u,
                          place.corners.v, WHITE);
    flush_quads();
}
