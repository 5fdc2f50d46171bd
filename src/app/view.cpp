// How the picture sits in the window: zoom by wheel and keys about a point
// that stays in place, drag by the pointer's motions, fullscreen. Main thread only.
#include "app/viewer.h"

#include <map>

// Each image's turn, by name, for as long as the viewer runs.
static std::map<std::string, Turn> turns;
bool keep_view = false;

Turn current_turn() {
    auto found = turns.find(current.path);
    return found == turns.end() ? Turn{} : found->second;
}

void set_turn(const std::string &name, Turn turn) {
    if (turn == Turn{}) turns.erase(name);
    else turns[name] = turn;
}

Image_Size shown_picture_size() {
    Image_Size size = {current_texture.width, current_texture.height};
    if (is_sideways(current_turn())) std::swap(size.width, size.height);
    return size;
}

Image_Rectangle picture_rectangle() {
    Image_Size size = shown_picture_size();
    return image_rectangle(size.width, size.height, window_width, window_height, view.zoom, view.pan_offset);
}

f32 shown_texture_width() {
    Image_Rectangle r = picture_rectangle();
    return is_sideways(current_turn()) ? r.y1 - r.y0 : r.x1 - r.x0;
}

static Zoom_Bounds picture_zoom_bounds() {
    Image_Size size = shown_picture_size();
    return zoom_bounds(size.width, size.height, window_width, window_height);
}

// Where the fitted picture's top-left corner is before the pan offset.
static Vector2 picture_origin() {
    Image_Size size = shown_picture_size();
    Image_Rectangle r = image_rectangle(size.width, size.height, window_width, window_height, 1.0f, {});
    return {r.x0, r.y0};
}

void reset_view() {
    view.zoom = 1.0f;
    view.pan_offset = {};
    needs_redraw = true;
}

// R, Shift+R and F: the picture on screen turns at once, from the fitted view.
void turn_picture(s32 quarters, bool flip) {
    Turn turn = current_turn();
    turn = flip ? flipped_left_to_right(turn) : turned_clockwise(turn, quarters);
    set_turn(current.path, turn);
    reset_view();
    if (flip) print_formatted("Flipped: %\n", current.path);
    else print_formatted("Rotated %: %\n", quarters > 0 ? "clockwise" : "counter-clockwise", current.path);
}

void toggle_keep_view() {
    keep_view = !keep_view;
    needs_redraw = true;
    print_formatted("Keep view %\n", keep_view ? "on" : "off");
}

// 1: one pixel of the image to one pixel of the window, about the pointer.
void one_to_one() {
    Image_Size size = shown_picture_size();
    Fitted_Size fitted = fit_image_size(static_cast<f32>(size.width), static_cast<f32>(size.height),
                                        static_cast<f32>(window_width), static_cast<f32>(window_height));
    if (!(fitted.width > 0)) return;
    Mouse_Position mouse = mouse_position(the_window, false);
    Vector2 anchor = {static_cast<f32>(mouse.x), static_cast<f32>(mouse.y)};
    if (!mouse.ok) anchor = {static_cast<f32>(window_width / 2), static_cast<f32>(window_height / 2)};
    Zoom_Step result = zoom_to(view.zoom, view.pan_offset, anchor, picture_origin(),
                               static_cast<f32>(size.width) / fitted.width, picture_zoom_bounds());
    view.pan_offset = result.pan_offset;
    view.zoom = result.zoom;
    needs_redraw = true;
    print_formatted("One to one\n%\n", view.zoom);
}

void wheel_zoom(s32 wheel_amount) {
    Mouse_Position mouse = mouse_position(the_window, false);
    Vector2 anchor = {static_cast<f32>(mouse.x), static_cast<f32>(mouse.y)};
    Zoom_Step result = zoom_step(view.zoom, view.pan_offset, anchor, picture_origin(), wheel_amount,
                                 picture_zoom_bounds());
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
                                 picture_zoom_bounds());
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
