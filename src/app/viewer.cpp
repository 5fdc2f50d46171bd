// The viewer's start-up and frame loop: its state, the command line, the
// dispatch of each pass's events and the pass itself. Main thread only; the
// other rooms of the viewer are slots.cpp (slots, loaders, steps), view.cpp,
// playback.cpp, detail.cpp, drawing.cpp, actions.cpp (acting on the file)
// and information.cpp.
#include "app/viewer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

// Waiting for input with nothing else to do: long, since any event ends the wait.
static const s32 IDLE_WAIT_MS = 250;

// ---- Globals ------------------------------------------------------------------

// main thread
s32 window_width = 1200;   // FIRST_WINDOW_SIZE until the window says otherwise
s32 window_height = 800;
bool is_fullscreen = false;
Saved_Placement saved_window_state;
Window *the_window = nullptr;
Font *caption_font = nullptr;

bool needs_redraw = true;  // what is on screen is out of date
// main thread: input that came while a step waited, dispatched after it
std::vector<Input_Event> deferred_events;

View view;

// Set before any loader starts, then only read: the display's size, which the
// loaders fit their copies to so that fullscreen needs no new decode.
Image_Size screen_size = {1200, 800};
s32 largest_texture_side = 0;

// The first image's loader: it fills the current slot while the window and the
// rendering context are made, and owns that slot until seen finished.
Thread *first_loader = nullptr;
bool first_image_decoded = false;

// main thread; each loader run is given the image on screen when it starts.
Slot current;
Texture current_texture;
Neighbour neighbours[2];

Detail detail;
Playback playback;
bool window_hidden = false;

[[noreturn]] void end_viewer(int status) {
    // Loaders may still run: end here rather than tear down globals they read.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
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
        if (changed) {
            my_init_fonts();
            // While the first image loads, its loader owns the current slot; start-up fits it afterwards.
            if (!first_loader) show_current();
        }
        needs_redraw = true;
    }
}

// The keys that act on the image on screen or on how it is shown.
static void act_on_key(Key_Code key, u32 modifiers) {
    bool shift = modifiers & SHIFT_HELD, control = modifiers & CONTROL_HELD;
    if (control) {
        if (key == 'S') save_turn_to_file();
        if (key == 'C') copy_to_clipboard(!shift);
        return;
    }
    switch (static_cast<u32>(key)) {
    case DELETE: shift ? delete_current_for_ever() : trash_current(); break;
    case 'U': restore_last_trashed(); break;
    case 'R': turn_picture(shift ? -1 : 1, false); break;
    case 'F': turn_picture(0, true); break;
    case 'I': toggle_information(); break;
    case 'K': toggle_keep_view(); break;
    case '1': one_to_one(); break;
    default: break;
    }
}

void dispatch_event(const Input_Event &event, bool &quit_requested) {
    if (grid_shown()) {
        grid_event(event, quit_requested);
        return;
    }
    if (event.kind == CLOSE_REQUEST) {
        quit_requested = true;
    } else if (event.kind == KEY_INPUT) {
        bool fresh_press = event.is_down && !event.auto_repeat;
        if (is_step_back_key(event.key) && fresh_press) step_back(event.key);
        if (is_step_forward_key(event.key) && fresh_press) step_forward(event.key);
        if (event.key == MOUSE_BUTTON_LEFT && event.is_down) start_drag(event.pointer_x, event.pointer_y);
        if (event.key == MOUSE_BUTTON_LEFT && !event.is_down) stop_drag();
        if (event.key == F11 && event.is_down) toggle_fullscreen();
        if (event.key == SPACEBAR && fresh_press) toggle_playback();
        if (event.key == ENTER && fresh_press) show_grid();
        if (event.key == ESCAPE && event.is_down) quit_requested = true;
        if ((event.key == '+' || event.key == '=') && event.is_down) keyboard_zoom(120);
        if (event.key == '-' && event.is_down) keyboard_zoom(-120);
        if (event.key == '0' && event.is_down) reset_view();
        if (fresh_press) act_on_key(event.key, event.modifiers);
    } else if (event.kind == WHEEL_INPUT) {
        wheel_zoom(event.wheel_amount);
    } else if (event.kind == WINDOW_EXPOSED) {
        needs_redraw = true;
        if (window_hidden) playback.frame_shown_at = monotonic_seconds();
        window_hidden = false;
    } else if (event.kind == WINDOW_HIDDEN) {
        window_hidden = true;
    } else if (event.kind == POINTER_MOVED) {
        drag_to(event.pointer_x, event.pointer_y);
    }
}

int start_viewer(std::string_view image_argument) {
    print_formatted("%\n", working_directory());
    start_decoding();
    request_dpi_awareness();
    request_timer_resolution(1);

    // The first image decodes while the window and the rendering context are made.
    current.path = std::string(file_name_of_path(image_argument));
    Display_Size display = display_size_before_window();
    screen_size = {std::max(display.width, window_width), std::max(display.height, window_height)};
    first_loader = new_thread_object();
    create_thread(first_loader, thread_proc_load_first, LOADER_SCRATCH_SIZE);
    set_thread_end_call(first_loader, wake_main_thread);
    start_thread(first_loader);

    the_window = open_window(window_width, window_height, "Orvane Image Viewer", 960 - window_width / 2,
                             516 - window_height / 2, nullptr, BACKGROUND);
    if (!the_window) return 1;
    request_dark_title_bar(the_window);

    Render_Size size = render_size(the_window);
    window_width = size.width;
    window_height = size.height;
    my_init_fonts();
    wait_for_thread(first_loader);  // the window answers meanwhile, showing its background
    release_thread(first_loader);
    free_thread_object(first_loader);
    first_loader = nullptr;
    if (first_image_decoded) show_first_frame_early();
    // The display the window is on, for the images after the first.
    display = display_size(the_window);
    if (display.width > 0 && display.height > 0)
        screen_size = {std::max(display.width, window_width), std::max(display.height, window_height)};

    s32 wanted = 8;
    s32 chosen = prepare_rendering(the_window, wanted);
    if (chosen < 0) return 1;
    log_message("Wanted MSAA: %\nChosen MSAA: %", wanted, chosen);
    size = render_size(the_window);
    if (size.width != window_width || size.height != window_height) {
        window_width = size.width;
        window_height = size.height;
        my_init_fonts();
    }
    set_render_window(the_window);
    largest_texture_side = max_texture_size();
    if (!first_image_decoded) {
        // A path given as if it were looked up where it stands: say how that is done.
        if (image_argument.find('/') != std::string_view::npos && !file_identity(current.path).exists)
            log_error("The image is looked up by its name in the working directory; orvane-open PATH opens an "
                      "image elsewhere.");
        return 1;
    }
    show_picture(current.bitmap, current.fitted);
    if (!current_texture.handle) {
        log_error("Unable to upload bitmap '%'.", current.path);
        return 1;
    }
    draw_one_frame();
    // Nothing competes with the first frame: the loaders start once it is
    // shown, for the size the window has now.
    start_folder(wake_main_thread);
    for (Direction direction : DIRECTIONS) start_loader(direction);
    // The same picture again through the multisampled target, which costs the
    // software renderer tens of milliseconds the first time.
    begin_multisampling();
    draw_one_frame();
    needs_redraw = false;
    start_playback();
    return 0;
}

// What a step, a picture or a texture freed stays with the allocator, which
// reuses it for the next. Two seconds of whole waits with nothing to do is
// rest: then it is given back to the system, once after each time of work (a
// few MB to tens). Not sooner: stepping through photos a second or so apart
// would give the pages back after each step and fault them in again for the
// next (2-3 ms of CPU a 12 MP step).
static const f64 REST_SECONDS = 2;
static void give_back_memory_at_rest(bool rested, f64 waited_from) {
    static bool worked_since = true;
    static f64 resting_since = -1;
    if (!rested) {
        worked_since = true;
        resting_since = -1;
    } else if (worked_since) {
        if (resting_since < 0) resting_since = waited_from;
        if (monotonic_seconds() - resting_since >= REST_SECONDS) {
            worked_since = false;
            give_back_free_memory();
        }
    }
}

void run_one_pass(bool &quit_requested) {
    // Sleep until something happens, unless a slice of the full resolution waits.
    bool uploading = detail.shown_for == current.path && detail.texture.handle && !detail.upload.done;
    s32 wait_ms = uploading || !deferred_events.empty() ? 0 : IDLE_WAIT_MS;
    s32 frame_due_ms = animation_due_in_ms();
    if (frame_due_ms >= 0) wait_ms = std::min(wait_ms, frame_due_ms);
    s32 grid_due_ms = grid_due_in_ms();
    if (grid_due_ms >= 0) wait_ms = std::min(wait_ms, grid_due_ms);
    s32 notice_due_ms = notice_due_in_ms();
    if (notice_due_ms >= 0) wait_ms = std::min(wait_ms, notice_due_ms);
    f64 waited_from = monotonic_seconds();
    pump_window_events(wait_ms);
    give_back_memory_at_rest(wait_ms == IDLE_WAIT_MS && frame_events.empty() &&
                                 monotonic_seconds() - waited_from >= IDLE_WAIT_MS * 0.9 / 1000.0,
                             waited_from);
    handle_resizes(pending_window_resizes());
    // A step may wait and pump again, which refills frame_events: work on a copy.
    std::vector<Input_Event> events = frame_events;
    for (const Input_Event &event : events) dispatch_event(event, quit_requested);
    while (!deferred_events.empty()) {
        Input_Event event = deferred_events.front();
        deferred_events.erase(deferred_events.begin());
        dispatch_event(event, quit_requested);
    }
    follow_folder();
    follow_information();
    follow_grid();
    advance_detail();
    advance_close_up();
    advance_animation();
    if (needs_redraw) {
        needs_redraw = false;
        draw_one_frame();
    }
    reset_scratch_storage();
}

static const char HELP[] = R"(Usage: % IMAGE
Shows IMAGE, found by its file name in the working directory, and steps through
every image of that directory in byte-wise name order.

A picture rewritten on disk (an editor saving it) is shown again at once.

Keys and mouse:
  Right, D, L         next image
  Left, A, H          previous image
  mouse wheel         zoom toward the pointer
  +, =  and  -        zoom in and out about the window's centre
  0                   back to the fitted view
  left button, drag   move the picture
  F11                 fullscreen on and off
  Space               pause and resume an animation
  1                   one image pixel to one screen pixel, about the pointer
  R, Shift+R          rotate the view clockwise, counter-clockwise
  F                   flip the view left to right
  Ctrl+S              write the rotation into the file (JPEG: its EXIF orientation)
  K                   keep zoom, pan and rotation from image to image (again: off)
  I                   information on the image, kept while stepping (again: off)
  Delete              move the image to the trash and show the next
  U                   put the last trashed images back, newest first
  Shift+Delete        delete for ever (press twice within 3 seconds)
  Ctrl+C              copy the image (as PNG) and its file; Ctrl+Shift+C: its path
  Enter               the folder's thumbnails, and back to the chosen image

In the thumbnails:
  arrows, H J K L     move the selection
  Page Up, Page Down  a screen up or down; Home and End: the first and last
  Enter, double click open the selected image
  mouse wheel         scroll; a click selects
  +, -  and  0        larger, smaller and the default thumbnails
  Escape              quit (as does closing the window)

A file named like an option can be opened as ./NAME.

Exit status: 0 when the window is closed or Escape pressed; 1 when the first
image or the window cannot be had; 2 for a wrong command line.
)";

int run_viewer() {
    std::vector<std::string_view> arguments = program_arguments();
    std::string_view program = arguments.empty() ? "viewer" : file_name_of_path(arguments[0]);
    if (arguments.size() == 2 && arguments[1] == "--help") {
        print_formatted(HELP, program);
        return 0;
    }
    if (arguments.size() == 2 && arguments[1] == "--version") {
        print_formatted("Orvane Image Viewer %\n", VIEWER_VERSION);
        return 0;
    }
    if (arguments.size() < 2 || arguments[1].empty() || arguments[1].starts_with("--")) {
        log_error("Usage: % IMAGE", program);
        return 2;
    }
    if (int failure = start_viewer(arguments[1])) return failure;
    bool quit_requested = false;
    while (!quit_requested) run_one_pass(quit_requested);
    return 0;
}
