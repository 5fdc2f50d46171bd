// How the picture sits in the window: zoom by wheel and keys about a point
// that stays in place, drag by the pointer's motions, fullscreen. Main thread only.
#include "app/viewer.h"

// Where the fitted picture's top-left corner is before the pan offset.
static Vector2 picture_origin() {
    Image_Rectangle r = image_rectangle(current_texture.width, current_texture.height, window_width, window_height,
                                        1.0f, {});
    return {r.x0, r.y0};
}

void wheel_zoom(s32 wheel_amount) {
    Mouse_Position mouse = mouse_position(the_window, false);
    Vector2 anchor = {static_cast<f32>(mouse.x), static_cast<f32>(mouse.y)};
    Zoom_Step result = zoom_step(view.zoom, view.pan_offset, anchor, picture_origin(), wheel_amount,
                                 zoom_bounds(current_texture.width, current_texture.height, window_width, window_height));
    view.pan_offset = result.pan_offset;
    view.zoom = result.zoom;
    needs_redraw = true;
    print_formatted("Wheel %\n", wheel_amount);
    print_formatted("%\n", view.zoom);
}

// '+' and '-': one wheel notch about the window's centre; the new zoom is printed.
void keyboard_zoom(s32 wheel_amount) {
    Vector2 centre = {static_cast<f32>(window_width / 2), static_cast<f32>(window_height / 2)};
    Zoom_Step result = zoom_step(view.zoom, view.pan_offset, centre, picture_origin(), wheel_amount,
                                 zoom_bounds(current_texture.width, current_texture.height, window_width, window_height));
    view.pan_offset = result.pan_offset;
    view.zoom = result.zoom;
    needs_redraw = true;
    print_formatted("%\n", view.zoom);
}

void start_drag(s32 x, s32 y) {
    print_formatted("Start dragging\n");
    view.dragging = true;
    view.drag_last_pointer = {static_cast<f32>(x), static_cast<f32>(y)};
}

void stop_drag() {
    print_formatted("Stop dragging\n");
    view.dragging = false;
}

void drag_to(s32 x, s32 y) {
    if (!view.dragging) return;
    Vector2 pointer = {static_cast<f32>(x), static_cast<f32>(y)};
    view.pan_offset.x += pointer.x - view.drag_last_pointer.x;
    view.pan_offset.y += pointer.y - view.drag_last_pointer.y;
    view.drag_last_pointer = pointer;
    needs_redraw = true;
}

void toggle_fullscreen() {
    is_fullscreen = !is_fullscreen;
    set_fullscreen(the_window, is_fullscreen, saved_window_state);
    needs_redraw = true;
}
