// The image slots and their loaders: each neighbour's loader finds the
// neighbour of the image on screen in the folder order and decodes it into
// its slot; a step hands a neighbour's slot to the screen. Loader threads
// write only their own slot; the rest is the main thread's.
#include "app/viewer.h"

#include <atomic>

// Waiting for a loader: the window's wait between looks at the loader, at
// most (a loader that ends wakes it at once).
static const s32 WAIT_SLICE_MS = 100;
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

// The slot's picture decoded for the screen, with what the file says about
// itself and where its parts may start reading.
static bool decode_slot_picture(Slot &slot, Bitmap &decoded) {
    std::string part_index;
    bool ok = decode_image_file(decoded, slot.path, screen_size, 0, &slot.facts, &part_index);
    slot.part_index = part_index.empty() ? nullptr : std::make_shared<const std::string>(std::move(part_index));
    return ok;
}

// One run: the thread holds its own share of the run it was given, so a step
// that lets go of it leaves nothing the thread still writes.
static s64 thread_proc_load_image(Thread *thread) {
    std::shared_ptr<Loader_Run> run = std::move(*static_cast<std::shared_ptr<Loader_Run> *>(thread_data(thread)));
    delete static_cast<std::shared_ptr<Loader_Run> *>(thread_data(thread));
    Slot &slot = run->slot;

    // With nothing to step to (the folder holds no image any more) the
    // neighbour is the image on screen, decoded again if it can be.
    if (!folder_neighbour(run->on_screen, run->direction, slot.path)) {
        slot.path = run->on_screen;
        slot.stays = true;
        return 0;
    }
    // A neighbour that will not decode (damaged, or removed since the listing)
    // leaves its name with an empty bitmap: a step onto it shows the caption alone.
    slot.identity = file_identity(slot.path);  // before the decode: a change during it shows later
    Slot &before = run->reuse;
    if (before.path == slot.path && before.identity.exists && same_file_version(before.identity, slot.identity)) {
        // Still the neighbour, and the same file: not decoded again.
        slot.bitmap = std::move(before.bitmap);
        slot.fitted = std::move(before.fitted);
        slot.animation = std::move(before.animation);
        slot.facts = before.facts;
        slot.part_index = std::move(before.part_index);
        return 0;
    }
    Bitmap decoded;
    if (decode_slot_picture(slot, decoded))
        prepare_picture(std::move(decoded), run->fit_area, slot.bitmap, slot.fitted);
    if (slot.bitmap.animated)
        slot.animation.reset(start_animation(slot.path, screen_size, NEIGHBOUR_ANIMATION_BUDGET));
    return 0;
}

// Decodes current.path into the current slot, fitted for the screen and for
// the window's size at creation.
s64 thread_proc_load_first(Thread *) {
    Bitmap decoded;
    current.identity = file_identity(current.path);
    first_image_decoded = decode_slot_picture(current, decoded);
    // Fitted for the size the window is made at; start-up refits if it came out otherwise.
    if (first_image_decoded) prepare_picture(std::move(decoded), FIRST_WINDOW_SIZE, current.bitmap, current.fitted);
    return 0;
}

// Lets go of that direction's run, finished or not: its slot is not wanted.
static void let_go_of_loader(Neighbour &neighbour) {
    free_thread_object(neighbour.loader);
    neighbour.loader = nullptr;
    neighbour.run.reset();
}

void start_loader(Direction direction, Slot reuse) {
    Neighbour &neighbour = neighbours[direction];
    let_go_of_loader(neighbour);
    neighbour.run = std::make_shared<Loader_Run>();
    neighbour.run->direction = direction;
    neighbour.run->reuse = std::move(reuse);
    neighbour.run->on_screen = current.path;
    neighbour.run->fit_area = {window_width, window_height};
    neighbour.loader = new_thread_object();
    create_thread(neighbour.loader, thread_proc_load_image, LOADER_SCRATCH_SIZE);
    set_thread_end_call(neighbour.loader, wake_main_thread);  // a step may be waiting
    auto *share = new std::shared_ptr<Loader_Run>(neighbour.run);
    set_thread_data(neighbour.loader, share);
    // A thread that cannot start leaves the slot as it was.
    if (!start_thread(neighbour.loader)) {
        delete share;
        let_go_of_loader(neighbour);
    }
}

// The run has finished: its slot takes the neighbour's place.
static void take_run(Neighbour &neighbour) {
    release_thread(neighbour.loader);
    neighbour.slot = std::move(neighbour.run->slot);
    let_go_of_loader(neighbour);
}

void finish_loader(Direction direction) {
    Neighbour &neighbour = neighbours[direction];
    if (!neighbour.loader) return;
    thread_finished(neighbour.loader, -1);
    take_run(neighbour);
}

// ---- Steps ------------------------------------------------------------------------

// Keeps the window answering while the main thread waits for a loader:
// Escape and a close request end the viewer at once, a resize or an expose
// repaints what is on screen, and every other input is kept, in order, for
// after the wait (so every press is still a step). Loaders wake the window's
// wait when they end: nothing is polled.
void wait_for_thread(Thread *thread) {
    // The window's events are looked at between waits on the thread: a pass
    // over them can cost the window system tens of milliseconds of round
    // trips (focus and keyboard state, as a new window gets), which would
    // otherwise hold back a picture that is ready.
    while (!thread_finished(thread, 0)) {
        pump_window_events(WAIT_SLICE_MS);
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

// Waits for that direction's run, if any, with the window answering, and
// puts its slot in place.
static void wait_for_loader(Direction direction) {
    Neighbour &neighbour = neighbours[direction];
    if (!neighbour.loader) return;
    wait_for_thread(neighbour.loader);
    take_run(neighbour);
}

// A step that way; `removed`: the image on screen has left the folder, so the
// neighbour the other way stays the neighbour of the image stepped onto.
static void step_from(Direction direction, Key_Code key, bool removed) {
    print_formatted("%\n", key);
    // Kept, the view goes on over the next image, turn and all.
    Turn kept_turn = current_turn();
    if (!keep_view) {
        view.zoom = 1.0f;
        view.pan_offset = {};
    }
    // A drag goes on over the new image: it moves by increments from the reset offset.

    Neighbour &taken = neighbours[direction];
    Neighbour &dropped = neighbours[opposite(direction)];
    wait_for_loader(direction);
    // A picture is shown only while its file is as it was decoded: one written
    // since (a download, an edit saved, a decode that failed on a half-written
    // file) is decoded again. So is a neighbour that the folder's changes
    // since made another file: a file that came between, or the neighbour
    // gone (the picture is kept when it is still the neighbour).
    if (!taken.slot.stays) {
        std::string neighbour;
        bool listed = folder_neighbour(current.path, direction, neighbour);
        bool file_changed = !same_file_version(taken.slot.identity, file_identity(taken.slot.path));
        bool folder_changed = !listed || neighbour != taken.slot.path;
        if (file_changed || folder_changed) {
            start_loader(direction, file_changed ? Slot{} : std::move(taken.slot));
            wait_for_loader(direction);
        }
    }
    if (taken.slot.stays) {
        // No folder order to step to: the picture on screen stays.
        taken.slot = Slot{};
        start_loader(direction);
        return;
    }

    release_texture(current_texture);
    show_picture(taken.slot.bitmap, taken.slot.fitted);
    forget_detail();
    forget_close_up();
    // The opposite neighbour becomes the image stepped away from: a run still
    // making the old one is let go, not waited for. The animation stepped away
    // from stops and frees its frames (as does the dropped neighbour's, with
    // its pixels, when its slot is overwritten); the one stepped onto plays
    // from its first frame, which is on screen now.
    current.animation.reset();
    if (removed) {
        current = Slot{};
    } else {
        let_go_of_loader(dropped);
        dropped.slot = std::move(current);
    }
    current = std::move(taken.slot);
    taken.slot = Slot{};
    if (keep_view) set_turn(current.path, kept_turn);
    start_playback();

    start_loader(direction);
}

void step(Direction direction, Key_Code key) { step_from(direction, key, false); }

void step_past_removed(Key_Code key) {
    std::string gone = current.path;
    step_from(NEXT, key, true);
    if (current.path != gone) return;
    // It was the folder's last image: nothing is left to show.
    release_texture(current_texture);
    release_bitmap(current.bitmap);
    release_bitmap(current.fitted);
    forget_detail();
    forget_close_up();
    needs_redraw = true;
}

// Decodes current.path into the current slot, fitted for the window.
static s64 thread_proc_load_chosen(Thread *) {
    Bitmap decoded;
    current.identity = file_identity(current.path);
    if (decode_slot_picture(current, decoded))
        prepare_picture(std::move(decoded), {window_width, window_height}, current.bitmap, current.fitted);
    return 0;
}

// Decodes current.path into the current slot with the window answering; the
// thread owns the slot until it has finished.
static void decode_current() {
    Thread *loader = new_thread_object();
    if (create_thread(loader, thread_proc_load_chosen, LOADER_SCRATCH_SIZE)) {
        set_thread_end_call(loader, wake_main_thread);
        if (start_thread(loader)) wait_for_thread(loader);
        release_thread(loader);
    }
    free_thread_object(loader);
    release_texture(current_texture);
    show_picture(current.bitmap, current.fitted);
    forget_detail();
    forget_close_up();
    start_playback();
}

void open_image(const std::string &name) {
    view.zoom = 1.0f;
    view.pan_offset = {};
    if (name == current.path && same_file_version(current.identity, file_identity(name))) return;
    for (Neighbour &neighbour : neighbours) let_go_of_loader(neighbour);
    for (Neighbour &neighbour : neighbours) neighbour.slot = Slot{};
    current = Slot{};
    current.path = name;
    // The window answers meanwhile, still showing what it showed.
    decode_current();
    for (Direction direction : DIRECTIONS) start_loader(direction);
}

void reload_current() {
    std::string name = current.path;
    current.animation.reset();
    current = Slot{};
    current.path = name;
    decode_current();
    print_formatted("Reloaded %\n", name);
}

// The folder order as the neighbours were last checked against.
static u64 neighbours_generation = 0;

// A file finished since (an editor saving it): the picture on screen is shown
// anew with its view kept, a neighbour decoded anew.
static void follow_written_files() {
    for (const std::string &name : take_written_names()) {
        if (name == current.path && !current.path.empty() &&
            !same_file_version(current.identity, file_identity(name))) {
            reload_current();
            continue;
        }
        for (Direction direction : DIRECTIONS) {
            Neighbour &neighbour = neighbours[direction];
            if (!neighbour.loader && !neighbour.slot.stays && neighbour.slot.path == name &&
                !same_file_version(neighbour.slot.identity, file_identity(name)))
                start_loader(direction);
        }
    }
}

void follow_folder() {
    follow_written_files();
    u64 generation = folder_generation();
    if (generation == neighbours_generation) return;
    // A run still going is looked at when it ends (its end wakes the window).
    for (Neighbour &neighbour : neighbours)
        if (neighbour.loader && !thread_finished(neighbour.loader, 0)) return;
    neighbours_generation = generation;
    for (Direction direction : DIRECTIONS) {
        Neighbour &neighbour = neighbours[direction];
        if (neighbour.loader) take_run(neighbour);
        std::string name;
        if (neighbour.slot.stays || !folder_neighbour(current.path, direction, name)) continue;
        if (name != neighbour.slot.path) start_loader(direction);
    }
}

void step_back(Key_Code key) { step(PREVIOUS, key); }
void step_forward(Key_Code key) { step(NEXT, key); }
