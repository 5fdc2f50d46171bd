// The viewer: state, start-up, frame loop, dispatch, steps, view handlers,
// drawing and the neighbour loaders. Everything runs on the main thread except
// thread_proc_load_image, which runs on a loader thread and writes only its slot.
#include "viewer.h"

#include <cstdio>
#include <cstdlib>

// ---- Globals ------------------------------------------------------------------

// main thread
f32 zoom = 1.0f;
s32 window_width = 1200;
s32 window_height = 800;
Vector2 pan_offset;
bool is_fullscreen = false;
Saved_Placement saved_window_state;
Window *the_window = nullptr;
Font *caption_font = nullptr;

// main thread; both loaders read current_path, so it changes only while no loader runs
std::string current_path;
Bitmap current_bitmap;
Texture current_texture;

// the previous loader's until seen finished
std::string prev_path;
Bitmap prev_bitmap;
Thread *prev_loader = nullptr;

// the next loader's until seen finished
std::string next_path;
Bitmap next_bitmap;
Thread *next_loader = nullptr;

static const f32 BACKGROUND[3] = {0.098f, 0.106f, 0.11f};
static const Colour WHITE = {1, 1, 1, 1};
static const size_t LOADER_SCRATCH_SIZE = 16384;

// ---- Loaders (loader threads) -----------------------------------------------------

void visitor(const Folder_Entry &entry, void *folder_order) {
    // Extension plays no part: the header decides.
    if (probe_image_file(scratch_c_string(entry.full_path)))
        static_cast<std::vector<std::string> *>(folder_order)->emplace_back(entry.name);
}

template <Direction direction>
s64 thread_proc_load_image(Thread *) {
    std::string &slot_path = direction == PREVIOUS ? prev_path : next_path;
    Bitmap &slot_bitmap = direction == PREVIOUS ? prev_bitmap : next_bitmap;

    std::string_view folder = working_directory();
    std::vector<std::string> folder_order;
    list_folder(folder, visitor, &folder_order);
    sort_in_place(folder_order, compare_paths);

    const std::string current = current_path;  // read once, after the scan
    s64 n = static_cast<s64>(folder_order.size());
    if (n == 0) {
        // Nothing to step to (the folder cannot be listed or holds no image any
        // more): the neighbour is the image on screen, decoded again if it can be.
        slot_path = current;
    } else {
        s64 i = -1;
        for (s64 k = 0; k < n; ++k) {
            if (folder_order[k] == current) {
                i = k;
                break;
            }
        }
        slot_path = std::move(folder_order[neighbour_index(direction, i, n)]);
    }
    // A neighbour that will not decode (damaged, or removed since the listing)
    // leaves its name with an empty bitmap: a step onto it shows the caption alone.
    release_bitmap(slot_bitmap);
    decode_image_file(slot_bitmap, slot_path);
    return 0;
}

template s64 thread_proc_load_image<PREVIOUS>(Thread *);
template s64 thread_proc_load_image<NEXT>(Thread *);

Thread *start_loader(Direction direction) {
    Thread *thread = new_thread_object();
    create_thread(thread, direction == PREVIOUS ? thread_proc_load_image<PREVIOUS> : thread_proc_load_image<NEXT>,
                  LOADER_SCRATCH_SIZE);
    // A thread that cannot start leaves its slot as it was and counts as finished.
    start_thread(thread);
    return thread;
}

// ---- Steps ------------------------------------------------------------------------

static void wait_for_loader(Thread *loader) {
    while (!thread_finished(loader, 0)) {
    }
}

static void step(Direction direction, Key_Code key) {
    print_formatted("%\n", key);
    zoom = 1.0f;
    pan_offset = {};

    Thread *&loader = direction == PREVIOUS ? prev_loader : next_loader;
    wait_for_loader(loader);
    release_thread(loader);
    free_thread_object(loader);
    loader = nullptr;
    // The opposite slot is released and overwritten below and current_path
    // changes: the opposite loader must be done with both first. It is left
    // unreleased for the next step in its own direction.
    wait_for_loader(direction == PREVIOUS ? next_loader : prev_loader);

    std::string &taken_path = direction == PREVIOUS ? prev_path : next_path;
    Bitmap &taken_bitmap = direction == PREVIOUS ? prev_bitmap : next_bitmap;
    std::string &dropped_path = direction == PREVIOUS ? next_path : prev_path;
    Bitmap &dropped_bitmap = direction == PREVIOUS ? next_bitmap : prev_bitmap;

    release_texture(current_texture);
    upload_texture(current_texture, taken_bitmap);
    release_bitmap(dropped_bitmap);
    dropped_path = current_path;
    dropped_bitmap = std::move(current_bitmap);
    current_path = taken_path;
    current_bitmap = std::move(taken_bitmap);

    loader = start_loader(direction);
}

void step_back(Key_Code key) { step(PREVIOUS, key); }
void step_forward(Key_Code key) { step(NEXT, key); }

// ---- View handlers ----------------------------------------------------------------

void wheel_zoom(s32 wheel_amount) {
    Mouse_Position mouse = mouse_position(the_window, false);
    Vector2 anchor = {static_cast<f32>(mouse.x), static_cast<f32>(mouse.y)};
    Zoom_Step result = zoom_step(zoom, pan_offset, anchor, wheel_amount);
    pan_offset = result.pan_offset;
    zoom = result.zoom;
    print_formatted("Wheel %\n", wheel_amount);
    print_formatted("%\n", zoom);
}

void toggle_fullscreen() {
    is_fullscreen = !is_fullscreen;
    set_fullscreen(the_window, is_fullscreen, saved_window_state);
}

// ---- Drawing ----------------------------------------------------------------------

void my_init_fonts() {
    Font *font = font_at_pixel_size(caption_font_bytes, caption_font_byte_count, caption_font_size(window_height));
    if (!font) {
        log_error("The built-in caption font cannot be loaded.");
        std::abort();
    }
    release_font(caption_font);
    caption_font = font;
}

void draw_one_frame() {
    clear_target(BACKGROUND[0], BACKGROUND[1], BACKGROUND[2], 1.0f);
    use_image_texture(current_texture);
    begin_quads();
    Image_Rectangle r = image_rectangle(current_texture.width, current_texture.height, window_width, window_height,
                                        zoom, pan_offset);
    add_quad(r.x0, r.y0, r.x1, r.y1, WHITE);
    flush_quads();

    s64 text_width = measure_text(caption_font, current_path);
    Caption_Position caption = caption_position(window_width, window_height, text_width, caption_font->pixel_height);
    draw_measured_text(caption_font, caption.x, caption.y, WHITE);
    present_frame(the_window);
}

// ---- Frame loop -------------------------------------------------------------------

static bool is_step_back_key(Key_Code key) { return key == ARROW_LEFT || key == 'A' || key == 'H'; }
static bool is_step_forward_key(Key_Code key) { return key == ARROW_RIGHT || key == 'D' || key == 'L'; }

void handle_resizes(const std::vector<Resize_Record> &records) {
    for (const Resize_Record &record : records) {
        update_render_size(record.window);
        if (record.window != the_window) continue;
        bool changed = record.client_width != window_width || record.client_height != window_height;
        window_width = record.client_width;
        window_height = record.client_height;
        if (changed) my_init_fonts();
    }
}

void dispatch_event(const Input_Event &event, bool &quit_requested) {
    if (event.kind == CLOSE_REQUEST) {
        quit_requested = true;
    } else if (event.kind == KEY_INPUT) {
        bool fresh_press = event.is_down && !event.auto_repeat;
        if (is_step_back_key(event.key) && fresh_press) step_back(event.key);
        if (is_step_forward_key(event.key) && fresh_press) step_forward(event.key);
        if (event.key == MOUSE_BUTTON_LEFT && event.is_down) print_formatted("Start dragging\n");
        if (event.key == MOUSE_BUTTON_LEFT && !event.is_down) print_formatted("Stop dragging\n");
        if (event.key == F11 && event.is_down) toggle_fullscreen();
        if (event.key == ESCAPE && event.is_down) quit_requested = true;
    } else if (event.kind == WHEEL_INPUT) {
        wheel_zoom(event.wheel_amount);
    }
}

int start_viewer(std::string_view image_argument) {
    print_formatted("%\n", working_directory());
    request_dpi_awareness();
    request_timer_resolution(1);
    the_window = open_window(window_width, window_height, "Orvane Image Viewer", 960 - window_width / 2,
                             516 - window_height / 2, nullptr, BACKGROUND);
    if (!the_window) return 1;
    request_dark_title_bar(the_window);
    current_path = std::string(file_name_of_path(image_argument));

    prev_loader = start_loader(PREVIOUS);
    next_loader = start_loader(NEXT);

    s32 wanted = 8;
    s32 chosen = prepare_rendering(the_window, wanted);
    if (chosen < 0) return 1;
    log_message("Wanted MSAA: %\nChosen MSAA: %", wanted, chosen);
    Render_Size size = render_size(the_window);
    window_width = size.width;
    window_height = size.height;
    set_render_window(the_window);
    my_init_fonts();
    if (!decode_image_file(current_bitmap, current_path)) return 1;
    if (!upload_texture(current_texture, current_bitmap)) {
        log_error("Unable to upload bitmap '%'.", current_path);
        return 1;
    }
    return 0;
}

void run_one_pass(bool &quit_requested) {
    pump_window_events();
    handle_resizes(pending_window_resizes());
    for (const Input_Event &event : frame_events) dispatch_event(event, quit_requested);
    draw_one_frame();
    sleep_ms(10);
    reset_scratch_storage();
}

int run_viewer() {
    std::vector<std::string_view> arguments = program_arguments();
    if (arguments.size() < 2 || arguments[1].empty()) {
        log_error("Usage: viewer IMAGE");
        return 2;
    }
    if (int failure = start_viewer(arguments[1])) return failure;
    bool quit_requested = false;
    while (!quit_requested) run_one_pass(quit_requested);
    return 0;
}

#ifndef VIEWER_NO_MAIN
[[noreturn]] static void end_process(int status) {
    // Loaders may still run: end here rather than tear down globals they read.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

int main(int argc, char **argv) {
    remember_program_arguments(argc, argv);
    end_process(run_viewer());
}
#endif
