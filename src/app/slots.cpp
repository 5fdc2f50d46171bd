// The image slots and their loaders: each neighbour's loader lists and probes
// the folder, finds the image on screen in the folder order and decodes its
// neighbour of one direction into its slot; a step hands a neighbour's slot
// to the screen. Loader threads write only their own slot; the rest is the
// main thread's.
#include "app/viewer.h"

#include <atomic>

// Waiting for a loader: how long an event may wait to be answered, at most.
static const s32 WAIT_SLICE_MS = 20;
// Frames a neighbour decodes ahead (an eighth of what the animation on screen
// keeps): a step onto it plays at once without the neighbours costing much.
static const s64 NEIGHBOUR_ANIMATION_BUDGET = 32LL << 20;

// ---- Pictures (any thread) -------------------------------------------------------

// The decoded image becomes the slot's bitmap, no more than half as large
// again as the screen needs, plus its copy fitted to `area`. A copy that
// cannot be made leaves the larger one.
void prepare_picture(Bitmap decoded, Image_Size area, Bitmap &screen, Bitmap &fitted) {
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

// ---- Loaders (loader threads) -----------------------------------------------------

// Both loaders list the folder: a folder that cannot be listed (removed,
// unreadable) is said once on standard error, not at every step, and again
// only after it could be listed in between.
static std::atomic<bool> folder_failure_said{false};

static void report_folder(bool listed, const std::string &reason) {
    if (listed) folder_failure_said = false;
    else if (!folder_failure_said.exchange(true)) log_error("%", reason);
}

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
    std::string reason = folder.empty() ? "Unable to get the current directory." : "";
    bool listed = !folder.empty() && list_folder(folder, visitor, &folder_order, &reason);
    report_folder(listed, reason);
    if (!listed) {
        release_bitmap(slot.bitmap);
        release_bitmap(slot.fitted);
        slot.path = current.path;
        slot.stays = true;
        return 0;
    }
    slot.stays = false;
    sort_in_place(folder_order, compare_paths);

    const std::string on_screen = current.path;  // read once, after the scan
    s64 n = static_cast<s64>(folder_order.size());
    if (n == 0) {
        // Nothing to step to (the folder holds no image any more): the
        // neighbour is the image on screen, decoded again if it can be.
        slot.path = on_screen;
    } else {
        slot.path = std::move(folder_order[neighbour_index(direction, place_in_order(folder_order, on_screen), n)]);
    }
    // A neighbour that will not decode (damaged, or removed since the listing)
    // leaves its name with an empty bitmap: a step onto it shows the caption alone.
    release_bitmap(slot.bitmap);
    release_bitmap(slot.fitted);
    slot.identity = file_identity(slot.path);  // before the decode: a change during it shows later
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
    current.identity = file_identity(current.path);
    first_image_decoded = decode_image_file(decoded, current.path, screen_size);
    // Fitted for the size the window is made at; start-up refits if it came out otherwise.
    if (first_image_decoded) prepare_picture(std::move(decoded), FIRST_WINDOW_SIZE, current.bitmap, current.fitted);
    return 0;
}

template s64 thread_proc_load_image<PREVIOUS>(Thread *);
template s64 thread_proc_load_image<NEXT>(Thread *);

// A loader for that direction, created but not started.
Thread *create_loader(Direction direction) {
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

// ---- Steps ------------------------------------------------------------------------

// Keeps the window answering while the main thread waits for a loader:
// Escape and a close request end the viewer at once, a resize or an expose
// repaints what is on screen, and every other input is kept, in order, for
// after the wait (so every press is still a step).
void wait_for_loader(Thread *loader) {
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

void step(Direction direction, Key_Code key) {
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
    // A picture is shown only while its file is as it was decoded: one written
    // since (a download, an edit saved, a decode that failed on a half-written
    // file) is decoded again, and the folder looked at again with it.
    if (!taken.slot.stays && !same_file_version(taken.slot.identity, file_identity(taken.slot.path))) {
        taken.loader = start_loader(direction);
        wait_for_loader(taken.loader);
        release_thread(taken.loader);
        free_thread_object(taken.loader);
        taken.loader = nullptr;
    }
    if (taken.slot.stays) {
        // No folder order to step in: the picture on screen stays.
        taken.slot = Slot{};
        taken.loader = start_loader(direction);
        return;
    }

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
