// The viewer: state, start-up, frame loop, dispatch, steps, view handlers,
// drawing and the loaders. Everything runs on the main thread except the
// thread_proc_load_* procedures, each on a loader thread writing only its slot.
#include "app/viewer.h"

#include "app/animation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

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

// main thread; both loaders read current.path, so it changes only while no loader runs.
Slot current;
Texture current_texture;
Neighbour neighbours[2];

Detail detail;
Playback playback;
bool window_hidden = false;

static const f32 BACKGROUND[3] = {0.098f, 0.106f, 0.11f};
static const Colour WHITE = {1, 1, 1, 1};
static const size_t LOADER_SCRATCH_SIZE = 16384;
static const Image_Size FIRST_WINDOW_SIZE = {1200, 800};
// Waiting for input with nothing else to do: long, since any event ends the wait.
static const s32 IDLE_WAIT_MS = 250;
// Waiting for a loader: how long an event may wait to be answered, at most.
static const s32 WAIT_SLICE_MS = 20;
// Pixels of the full-resolution chain uploaded per pass: about 10 ms of software GL.
static const s64 DETAIL_SLICE_PIXELS = 1 << 20;
// Frames kept in memory per animation: the one on screen may hold them all
// (it then loops without decoding); a neighbour decodes ahead an eighth of
// that, so a step onto it plays at once without the neighbours costing much.
static const s64 ANIMATION_BUDGET = 256LL << 20;
static const s64 NEIGHBOUR_ANIMATION_BUDGET = 32LL << 20;
// After a stall longer than this (a step, a hidden window), playback goes on
// from now rather than hurrying through the frames it missed.
static const f64 MOST_LATE_SECONDS = 0.25;

// ---- Pictures (any thread) -------------------------------------------------------

// The decoded image becomes the slot's bitmap, no more than half as large
// again as the screen needs, plus its copy fitted to `area`. A copy that
// cannot be made leaves the larger one.
static void prepare_picture(Bitmap decoded, Image_Size area, Bitmap &screen, Bitmap &fitted) {
    Image_Size own = {decoded.image_width, decoded.image_height};
    bool animated = decoded.animated;
    Image_Size for_screen = fit_within(own, screen_size);
    screen = std::move(decoded);
    // Only a source for fitted copies.
    if (worth_reducing({screen.width, screen.height}, for_screen)) {
        Bitmap smaller = resized_bitmap(screen, for_screen);
        if (smaller.data) screen = std::move(smaller);
    }
    screen.animated = animated;
    release_bitmap(fitted);
    if (area.width <= 0 || area.height <= 0) return;
    Image_Size for_area = fit_within(own, area);
    if (screen.width > for_area.width || screen.height > for_area.height) fitted = resized_bitmap(screen, for_area);
}

[[noreturn]] void end_viewer(int status) {
    // Loaders may still run: end here rather than tear down globals they read.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// ---- Loaders (loader threads) -----------------------------------------------------

void visitor(const Folder_Entry &entry, void *folder_order) {
    // Extension plays no part: the header decides.
    if (probe_image_file(scratch_c_string(entry.full_path)))
        static_cast<std::vector<std::string> *>(folder_order)->emplace_back(entry.name);
}

template <Direction direction>
s64 thread_proc_load_image(Thread *) {
    Neighbour &neighbour = neighbours[direction];
    Slot &slot = neighbour.slot;

    std::string_view folder = working_directory();
    std::vector<std::string> folder_order;
    list_folder(folder, visitor, &folder_order);
    sort_in_place(folder_order, compare_paths);

    const std::string on_screen = current.path;  // read once, after the scan
    s64 n = static_cast<s64>(folder_order.size());
    if (n == 0) {
        // Nothing to step to (the folder cannot be listed or holds no image any
        // more): the neighbour is the image on screen, decoded again if it can be.
        slot.path = on_screen;
    } else {
        slot.path = std::move(folder_order[neighbour_index(direction, place_in_order(folder_order, on_screen), n)]);
    }
    // A neighbour that will not decode (damaged, or removed since the listing)
    // leaves its name with an empty bitmap: a step onto it shows the caption alone.
    release_bitmap(slot.bitmap);
    release_bitmap(slot.fitted);
    Bitmap decoded;
    if (decode_image_file(decoded, slot.path, screen_size))
        prepare_picture(std::move(decoded), neighbour.fit_area, slot.bitmap, slot.fitted);
    if (slot.bitmap.animated)
        slot.animation.reset(start_animation(slot.path, screen_size, NEIGHBOUR_ANIMATION_BUDGET));
    return 0;
}

// Decodes current.path into the current slot, fitted for the screen and for
// the window's size at creation.
s64 thread_proc_load_first(Thread *) {
    Bitmap decoded;
    first_image_decoded = decode_image_file(decoded, current.path, screen_size);
    // Fitted for the size the window is made at; start-up refits if it came out otherwise.
    if (first_image_decoded) prepare_picture(std::move(decoded), FIRST_WINDOW_SIZE, current.bitmap, current.fitted);
    return 0;
}

// Decodes detail.path at full resolution and halves it down to 1 x 1 into
// detail.levels, starting at the first level the GPU takes.
s64 thread_proc_load_detail(Thread *) {
    Bitmap full;
    if (decode_image_file(full, detail.path)) {
        std::vector<Bitmap> levels;
        levels.push_back(std::move(full));
        while (levels.back().width > 1 || levels.back().height > 1) {
            Bitmap half = halved_bitmap(levels.back());
            if (!half.data) break;
            if (levels.back().width > largest_texture_side || levels.back().height > largest_texture_side)
                levels.pop_back();
            levels.push_back(std::move(half));
        }
        if (levels.back().width <= 1 && levels.back().height <= 1) detail.levels = std::move(levels);
    }
    wake_main_thread();
    return 0;
}

template s64 thread_proc_load_image<PREVIOUS>(Thread *);
template s64 thread_proc_load_image<NEXT>(Thread *);

// A loader for that direction, created but not started.
static Thread *create_loader(Direction direction) {
    static s64 (*const LOADER_PROCEDURES[2])(Thread *) = {thread_proc_load_image<PREVIOUS>,
                                                          thread_proc_load_image<NEXT>};
    neighbours[direction].fit_area = {window_width, window_height};
    Thread *thread = new_thread_object();
    create_thread(thread, LOADER_PROCEDURES[direction], LOADER_SCRATCH_SIZE);
    return thread;
}

Thread *start_loader(Direction direction) {
    Thread *thread = create_loader(direction);
    // A thread that cannot start leaves its slot as it was and counts as finished.
    start_thread(thread);
    return thread;
}

// ---- Showing a picture (main thread) ------------------------------------------

// The pixels a fitted view shows: the window-sized copy, made again when the
// window has changed size, or the screen copy itself when it is no larger.
static const Bitmap &fit_picture(const Bitmap &screen, Bitmap &fitted) {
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
static void show_picture(const Bitmap &screen, Bitmap &fitted) {
    upload_texture(current_texture, fit_picture(screen, fitted));
    needs_redraw = true;
}

// The first picture, put on the window before OpenGL is up, where the window
// takes plain pixels: the driver's start-up then delays nothing that is seen.
// Only when its pixels land one to one; otherwise the GPU's frame comes first.
static void show_first_frame_early() {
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
static void show_current() {
    Shown_Frame frame;
    if (playback.shown_frame > 0 && animation_frame(current.animation.get(), playback.shown_frame, frame)) {
        upload_texture(current_texture, *frame.picture);
        needs_redraw = true;
    } else {
        show_picture(current.bitmap, current.fitted);
    }
}

// Playback starts over for the image that has just come on screen; a pause
// belonged to the one before.
static void start_playback() {
    playback.shown_frame = 0;
    playback.passes_finished = 0;
    playback.over = false;
    playback.paused = false;
    playback.frame_shown_at = monotonic_seconds();
    if (current.animation) set_animation_budget(current.animation.get(), ANIMATION_BUDGET);
    else if (current.bitmap.animated)
        current.animation.reset(start_animation(current.path, screen_size, ANIMATION_BUDGET));
}

// Milliseconds until the frame on screen has had its time; -1 when nothing is
// due (a still image, paused, over, hidden, or the next frame not yet decoded:
// the decoding thread wakes the loop when it lands).
static s32 animation_due_in_ms() {
    Shown_Frame frame, next;
    if (!current.animation || playback.paused || playback.over || window_hidden ||
        !animation_frame(current.animation.get(), playback.shown_frame, frame) ||
        !animation_frame(current.animation.get(), playback.shown_frame + 1, next))
        return -1;
    f64 due = playback.frame_shown_at + frame.delay_ms / 1000.0;
    return static_cast<s32>(std::clamp((due - monotonic_seconds()) * 1000.0 + 0.999, 0.0, 3600000.0));
}

// Shows the next frame when the one on screen has had its time.
static void advance_animation() {
    Shown_Frame frame, next;
    if (!current.animation || playback.paused || playback.over || window_hidden ||
        !animation_frame(current.animation.get(), playback.shown_frame, frame))
        return;
    if (frame.last && frame.plays != 0 && playback.passes_finished + 1 >= frame.plays) {
        playback.over = true;
        return;
    }
    f64 now = monotonic_seconds();
    f64 due = playback.frame_shown_at + frame.delay_ms / 1000.0;
    if (now < due || !animation_frame(current.animation.get(), playback.shown_frame + 1, next)) return;  // a frame that is late wakes us
    if (frame.last) ++playback.passes_finished;
    ++playback.shown_frame;
    playback.frame_shown_at = now - due > MOST_LATE_SECONDS ? now : due;
    upload_texture(current_texture, *next.picture);
    needs_redraw = true;
    animation_shown(current.animation.get(), playback.shown_frame);
}

void toggle_playback() {
    if (!current.animation) return;
    playback.paused = !playback.paused;
    playback.frame_shown_at = monotonic_seconds();  // a resumed frame gets its whole time again
    print_formatted(playback.paused ? "Animation paused\n" : "Animation playing\n");
}

// Drops the full-resolution chain: it belongs to the image that was on screen.
static void forget_detail() {
    release_texture(detail.texture);
    detail.upload = Texture_Upload{};
    detail.shown_for.clear();
    detail.tried_for.clear();
}

static f32 shown_width() {
    Image_Rectangle r = image_rectangle(current_texture.width, current_texture.height, window_width, window_height,
                                        view.zoom, view.pan_offset);
    return r.x1 - r.x0;
}

// True when the picture is drawn larger than the pixels of its fitted copy and
// the image has more to show.
static bool detail_wanted() {
    if (current.animation) return false;  // its frames are as large as they come
    bool reduced = current_texture.handle && current_texture.pixel_width < current_texture.width;
    return reduced && shown_width() > static_cast<f32>(current_texture.pixel_width) * 1.01f;
}

static bool detail_ready() { return detail.shown_for == current.path && detail.upload.done && detail.texture.handle; }

// One pass's share of the full-resolution work: take a finished chain, upload
// a slice of it, or start decoding one when the view needs it.
static void advance_detail() {
    if (detail.loader && thread_finished(detail.loader, 0)) {
        release_thread(detail.loader);
        free_thread_object(detail.loader);
        detail.loader = nullptr;
        if (detail.path == current.path && !detail.levels.empty() &&
            begin_chain_upload(detail.texture, detail.levels, detail.upload))
            detail.shown_for = detail.path;
        else
            detail.levels.clear();
        // One try per image on screen: a full decode that failed is not retried every pass.
        if (detail.shown_for != current.path && detail.path == current.path) detail.tried_for = current.path;
    }
    if (detail.shown_for == current.path && detail.texture.handle && !detail.upload.done) {
        if (continue_chain_upload(detail.texture, detail.levels, detail.upload, DETAIL_SLICE_PIXELS)) {
            detail.levels.clear();
            needs_redraw = true;
        }
    }
    if (!detail.loader && detail.shown_for != current.path && detail.tried_for != current.path && detail_wanted()) {
        detail.path = current.path;
        detail.loader = new_thread_object();
        create_thread(detail.loader, thread_proc_load_detail, LOADER_SCRATCH_SIZE);
        start_thread(detail.loader);
    }
}


// ---- Steps ------------------------------------------------------------------------

// Keeps the window answering while the main thread waits for a loader:
// Escape and a close request end the viewer at once, a resize or an expose
// repaints what is on screen, and every other input is kept, in order, for
// after the wait (so every press is still a step).
static void wait_for_loader(Thread *loader) {
    // The loader is waited on, the window's events looked at between waits: a
    // pass over them can cost the window system tens of milliseconds of round
    // trips (focus and keyboard state, as a new window gets), which would
    // otherwise hold back a picture that is ready.
    while (!thread_finished(loader, WAIT_SLICE_MS)) {
        pump_window_events(0);
        for (const Input_Event &event : frame_events) {
            bool escape = event.kind == KEY_INPUT && event.key == ESCAPE && event.is_down;
            if (event.kind == CLOSE_REQUEST || escape) end_viewer(0);
            if (event.kind == WINDOW_EXPOSED) needs_redraw = true, window_hidden = false;
            else if (event.kind == WINDOW_HIDDEN) window_hidden = true;
            else deferred_events.push_back(event);
        }
        std::vector<Resize_Record> resizes = pending_window_resizes();
        if (!resizes.empty()) handle_resizes(resizes);
        if (needs_redraw && current_texture.handle) {
            needs_redraw = false;
            draw_one_frame();
        }
    }
}

static void step(Direction direction, Key_Code key) {
    print_formatted("%\n", key);
    view.zoom = 1.0f;
    view.pan_offset = {};
    // A drag goes on over the new image: it moves by increments from the reset offset.

    Neighbour &taken = neighbours[direction];
    Neighbour &dropped = neighbours[opposite(direction)];
    wait_for_loader(taken.loader);
    release_thread(taken.loader);
    free_thread_object(taken.loader);
    taken.loader = nullptr;
    // The opposite slot is overwritten below and current.path changes: the
    // opposite loader must be done with both first. It is left unreleased for
    // the next step in its own direction.
    wait_for_loader(dropped.loader);

    release_texture(current_texture);
    show_picture(taken.slot.bitmap, taken.slot.fitted);
    forget_detail();
    // The animation stepped away from stops and frees its frames (as does the
    // dropped neighbour's, with its pixels, when its slot is overwritten); the
    // one stepped onto plays from its first frame, which is on screen now.
    current.animation.reset();
    dropped.slot = std::move(current);
    current = std::move(taken.slot);
    taken.slot = Slot{};
    start_playback();

    taken.loader = start_loader(direction);
}

void step_back(Key_Code key) { step(PREVIOUS, key); }
void step_forward(Key_Code key) { step(NEXT, key); }

// ---- View handlers ----------------------------------------------------------------

// Where the fitted picture's top-left corner is before the pan offset.
static Vector2 picture_origin() {
    Image_Rectangle r = image_rectangle(current_texture.width, current_texture.height, window_width, window_height,
                                        1.0f, {});
    return {r.x0, r.y0};
}

void wheel_zoom(s32 wheel_amount) {
    Mouse_Position mouse = mouse_position(the_window, false);
    Vector2 anchor = {static_cast<f32>(mouse.x), static_cast<f32>(mouse.y)};
    Zoom_Step result = zoom_step(view.zoom, view.pan_offset, anchor, picture_origin(), wheel_amount);
    view.pan_offset = result.pan_offset;
    view.zoom = result.zoom;
    needs_redraw = true;
    print_formatted("Wheel %\n", wheel_amount);
    print_formatted("%\n", view.zoom);
}

// '+' and '-': one wheel notch about the window's centre; the new zoom is printed.
void keyboard_zoom(s32 wheel_amount) {
    Vector2 centre = {static_cast<f32>(window_width / 2), static_cast<f32>(window_height / 2)};
    Zoom_Step result = zoom_step(view.zoom, view.pan_offset, centre, picture_origin(), wheel_amount);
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

// ---- Drawing ----------------------------------------------------------------------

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
    clear_target(BACKGROUND[0], BACKGROUND[1], BACKGROUND[2], 1.0f);
    Image_Rectangle r = image_rectangle(current_texture.width, current_texture.height, window_width, window_height,
                                        view.zoom, view.pan_offset);
    // Larger than the fitted copy: the full resolution once it is there.
    // Smaller: its mip levels, so fine detail averages out instead of aliasing.
    f32 shown = r.x1 - r.x0;
    if (detail_wanted() && detail_ready()) {
        use_image_texture(detail.texture);
    } else {
        if (shown < static_cast<f32>(current_texture.pixel_width) * 0.99f) ensure_texture_mipmaps(current_texture);
        use_image_texture(current_texture);
    }
    begin_quads();
    add_quad(r.x0, r.y0, r.x1, r.y1, WHITE);
    flush_quads();

    s64 text_width = measure_text(caption_font, current.path);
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
        if (changed) {
            my_init_fonts();
            // While the first image loads, its loader owns the current slot; start-up fits it afterwards.
            if (!first_loader) show_current();
        }
        needs_redraw = true;
    }
}

void dispatch_event(const Input_Event &event, bool &quit_requested) {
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
        if (event.key == ESCAPE && event.is_down) quit_requested = true;
        if ((event.key == '+' || event.key == '=') && event.is_down) keyboard_zoom(120);
        if (event.key == '-' && event.is_down) keyboard_zoom(-120);
        if (event.key == '0' && event.is_down) {
            view.zoom = 1.0f;
            view.pan_offset = {};
            needs_redraw = true;
        }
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
    start_thread(first_loader);

    the_window = open_window(window_width, window_height, "Orvane Image Viewer", 960 - window_width / 2,
                             516 - window_height / 2, nullptr, BACKGROUND);
    if (!the_window) return 1;
    request_dark_title_bar(the_window);

    // Nothing competes with the first frame: the loaders start once it is shown.
    for (Direction direction : DIRECTIONS) neighbours[direction].loader = create_loader(direction);

    Render_Size size = render_size(the_window);
    window_width = size.width;
    window_height = size.height;
    my_init_fonts();
    wait_for_loader(first_loader);  // the window answers meanwhile, showing its background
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
    if (!first_image_decoded) return 1;
    show_picture(current.bitmap, current.fitted);
    if (!current_texture.handle) {
        log_error("Unable to upload bitmap '%'.", current.path);
        return 1;
    }
    draw_one_frame();
    // The loaders were made for the size the window had at creation.
    for (Neighbour &neighbour : neighbours) {
        neighbour.fit_area = {window_width, window_height};
        start_thread(neighbour.loader);
    }
    // The same picture again through the multisampled target, which costs the
    // software renderer tens of milliseconds the first time.
    begin_multisampling();
    draw_one_frame();
    needs_redraw = false;
    start_playback();
    return 0;
}

void run_one_pass(bool &quit_requested) {
    // Sleep until something happens, unless a slice of the full resolution waits.
    bool uploading = detail.shown_for == current.path && detail.texture.handle && !detail.upload.done;
    s32 wait_ms = uploading || !deferred_events.empty() ? 0 : IDLE_WAIT_MS;
    s32 frame_due_ms = animation_due_in_ms();
    if (frame_due_ms >= 0) wait_ms = std::min(wait_ms, frame_due_ms);
    pump_window_events(wait_ms);
    handle_resizes(pending_window_resizes());
    // A step may wait and pump again, which refills frame_events: work on a copy.
    std::vector<Input_Event> events = frame_events;
    for (const Input_Event &event : events) dispatch_event(event, quit_requested);
    while (!deferred_events.empty()) {
        Input_Event event = deferred_events.front();
        deferred_events.erase(deferred_events.begin());
        dispatch_event(event, quit_requested);
    }
    advance_detail();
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

Keys and mouse:
  Right, D, L         next image
  Left, A, H          previous image
  mouse wheel         zoom toward the pointer
  +, =  and  -        zoom in and out about the window's centre
  0                   back to the fitted view
  left button, drag   move the picture
  F11                 fullscreen on and off
  Space               pause and resume an animation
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
