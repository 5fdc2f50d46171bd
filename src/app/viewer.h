// The viewer's records and procedures, shared by its files (app/), main.cpp
// (the command line) and the tests that drive them. Everything here belongs
// to the main thread, except a neighbour slot while its loader runs and the
// detail levels while the detail loader runs.
#pragma once

#include "render/render.h"
#include "base/system.h"
#include "window/window.h"
#include "app/animation.h"
#include "app/viewer_math.h"

#include <memory>
#include <string>

// main thread
extern s32 window_width;
extern s32 window_height;
extern bool is_fullscreen;
extern Saved_Placement saved_window_state;
extern Window *the_window;
extern Font *caption_font;

extern bool needs_redraw;  // main thread: what is on screen is out of date
extern std::vector<Input_Event> deferred_events;  // main thread: input kept while a step waited

// Flushes the output and ends the process with that status at once; loaders
// still running are not waited for.
[[noreturn]] void end_viewer(int status);

// Set at start-up before any loader starts, then only read.
extern Image_Size screen_size;
extern s32 largest_texture_side;

// The first image's loader owns the current slot until seen finished.
extern Thread *first_loader;
extern bool first_image_decoded;

// An image slot: the image on screen, or a neighbour decoded ahead. The bitmap
// is the image fitted to the screen (the image itself when it fits), carrying
// the image's own size; the fitted copy is made for the window and left empty
// when the bitmap is no larger than that. An animated image's frames travel
// with its slot (null for a still image).
struct Slot {
    std::string path;  // a bare file name in the working directory
    Bitmap bitmap;
    Bitmap fitted;
    Animation_Handle animation;
    // A neighbour's: the folder could not be listed, so there is none; a step
    // keeps the image on screen and tries again.
    bool stays = false;
    // The file as it was when it was decoded (or failed to be): a step onto a
    // file changed since decodes it again.
    File_Identity identity;
    Photo_Facts facts;  // for the information panel
    // Where parts of the picture may start reading (a large PNG's restart
    // points), for the close-up; shared with its loader, never changed.
    std::shared_ptr<const std::string> part_index;
};

// One run of a neighbour's loader: what it was asked for (the neighbour of
// which image, fitted to which area) and the slot it makes. Held by the main
// thread and by the loader's thread; the last to let go frees it, so a step
// that no longer wants a run lets it go without waiting for it.
struct Loader_Run {
    Direction direction = NEXT;
    std::string on_screen;
    Image_Size fit_area;
    Slot reuse;  // a picture decoded before: kept when it is still the neighbour, unchanged
    Slot slot;   // the loader's until the main thread has seen it finish
};

// A neighbour of the image on screen, one per Direction: its slot, and the
// loader run that is making the next one (none when the slot is up to date).
struct Neighbour {
    Slot slot;
    Thread *loader = nullptr;
    std::shared_ptr<Loader_Run> run;
};

// main thread; loaders read current.path while they run.
extern Slot current;
extern Texture current_texture;
extern Neighbour neighbours[2];  // indexed by Direction

// How the picture sits in the window; main thread. A step resets it.
struct View {
    f32 zoom = 1.0f;           // on the fitted size
    Vector2 pan_offset;        // added to the fitted picture's position
    bool dragging = false;     // the left button holds the picture
    Vector2 drag_last_pointer; // a drag moves the picture by each pointer motion
};
extern View view;

// The full resolution of the image on screen, for zooming in past its fitted
// copy: decoded on demand by the detail loader (path and levels are its until
// seen finished), then uploaded as a mip chain a slice per pass.
struct Detail {
    std::string path;
    s64 most_pixels = 0;  // the loader's: a picture of more comes reduced to within them
    std::vector<Bitmap> levels;
    Thread *loader = nullptr;
    std::string shown_for;  // main thread: whose chain the texture holds
    std::string tried_for;  // main thread: the image whose full decode failed
    Texture texture;
    Texture_Upload upload;
};
extern Detail detail;

// A picture zoomed past its pixels on screen: the part in the window decoded
// anew at the zoom (close_up.cpp). The loader writes bitmap and drawn until
// seen finished; the rest is the main thread's.
struct Close_Up {
    std::string path;     // the image the loader draws a part of
    Image_Region asked;   // the part it draws
    std::shared_ptr<const std::string> part_index;  // that image's
    Bitmap bitmap;
    bool drawn = false;
    Thread *loader = nullptr;
    std::string shown_for;  // whose part the texture holds
    Image_Region shown;
    Texture texture;
    std::string known_for;  // the image `parts` was asked of
    Image_Parts parts = NO_PARTS;
    std::string failed_for;  // the image whose part could not be drawn
};
extern Close_Up close_up;

// Where the playback of current.animation stands; main thread.
struct Playback {
    u64 shown_frame = 0;     // the frame on screen, counted on through the passes
    f64 frame_shown_at = 0;  // when it appeared
    s32 passes_finished = 0;
    bool paused = false;
    bool over = false;       // the passes the file asks for are done: the last frame stays
};
extern Playback playback;
extern bool window_hidden;

inline constexpr f32 BACKGROUND[3] = {0.098f, 0.106f, 0.11f};
inline constexpr Colour WHITE = {1, 1, 1, 1};
inline constexpr size_t LOADER_SCRATCH_SIZE = 16384;
inline constexpr Image_Size FIRST_WINDOW_SIZE = {1200, 800};

// The built-in caption font, embedded at build time.
extern const u8 caption_font_bytes[];
extern const size_t caption_font_byte_count;

s64 thread_proc_load_detail(Thread *thread);
s64 thread_proc_load_first(Thread *thread);

// Starts a run of that direction's loader for the image on screen (letting go
// of one still running): it lists and probes the working directory, finds the
// image in the folder order and decodes its neighbour.
void start_loader(Direction direction, Slot reuse = {});
// Waits for that direction's run, if any, and puts its slot in place; the
// window is not looked at meanwhile (tests, benchmarks, the end).
void finish_loader(Direction direction);


// folder.cpp: the folder order of the working directory, kept by the folder
// thread from the system's word on what changed. start_folder begins with a
// listing in the background; `change_call` (any thread) is called after the
// order changed. Unwatched (as where the system cannot watch), it is listed
// again in the background when the folder is seen changed.
void start_folder(void (*change_call)() = nullptr, bool watch = true);
void stop_folder();
// The neighbour of `on_screen` that way in the order as a listing made now
// would give it (the image itself when the folder holds no other), after the
// first listing is in; false when the folder could not be listed. Any thread.
bool folder_neighbour(const std::string &on_screen, Direction direction, std::string &name);
u64 folder_generation();  // changes when the order does
// A copy of the order as it stands (the names known to be images so far) and
// its generation; false until the first listing has been tried.
bool folder_order_now(Folder_Order &order, u64 &generation);
// The names of files finished (written and closed, moved in) since the last
// call, each change once; main thread.
std::vector<std::string> take_written_names();
// Where the name stands in the order as it stands (0-based) and the order's
// size; false when it is not there (or no listing is in yet).
bool folder_place(const std::string &name, s64 &index, s64 &count);
// Tests: the order as it stands; whether every change told has been looked
// at; losing track as an overflowing queue does; keeping the folder thread
// from looking at changes (once its first listing is in).
std::vector<std::string> folder_names();
bool folder_settled();
void folder_lose_track();
void hold_folder_thread(bool held);
// A visitor for list_folder that collects the names of images into a
// std::vector<std::string>: the folder order in one listing, once sorted.
void visitor(const Folder_Entry &entry, void *folder_order);
// Main thread: a neighbour that the folder's changes made another file is
// decoded again.
void follow_folder();

void step_back(Key_Code key);
void step_forward(Key_Code key);
void wheel_zoom(s32 wheel_amount);
void keyboard_zoom(s32 wheel_amount);
// The left button went down at (x, y): the picture follows the pointer from there.
void start_drag(s32 x, s32 y);
void stop_drag();
void drag_to(s32 x, s32 y);
void toggle_fullscreen();
// The view's turn of each image (for as long as the viewer runs) and what
// the picture on screen covers with it.
Turn current_turn();
void set_turn(const std::string &name, Turn turn);
Image_Size shown_picture_size();     // the texture's size, turned
Image_Rectangle picture_rectangle();  // where the picture is drawn
f32 shown_texture_width();           // on screen, of the texture's width
void reset_view();
void turn_picture(s32 quarters, bool flip);
// K: steps keep zoom, pan and turn while it is on.
extern bool keep_view;
void toggle_keep_view();
void one_to_one();
// Space: pauses or resumes the animation on screen, with a line on stdout.
void toggle_playback();

void my_init_fonts();
void draw_one_frame();

// Start-up up to the frame loop: window, loaders, rendering, font, first image.
// Returns 0, or the exit status when the viewer cannot go on.
int start_viewer(std::string_view image_argument);
void handle_resizes(const std::vector<Resize_Record> &records);
void dispatch_event(const Input_Event &event, bool &quit_requested);
// One pass of the frame loop: events, resizes, dispatch, drawing, pacing.
void run_one_pass(bool &quit_requested);

// Between the viewer's own files. slots.cpp: the decoded image as a slot's
// bitmap and fitted copy (any thread); a neighbour's loader, made but not
// started; waiting for a loader while the window answers; a step.
void prepare_picture(Bitmap decoded, Image_Size area, Bitmap &screen, Bitmap &fitted);
void wait_for_thread(Thread *thread);
void step(Direction direction, Key_Code key);
// The image on screen left the folder (trashed, deleted): the next one is
// shown as a step would, and the previous neighbour stays what it was.
void step_past_removed(Key_Code key);
// Shows that image of the working directory as a step would, its neighbours decoded afresh.
void open_image(const std::string &name);
// Decodes the image on screen again (its file was rewritten), keeping the view.
void reload_current();
// drawing.cpp: the pixels a fitted view shows, put in current_texture.
const Bitmap &fit_picture(const Bitmap &screen, Bitmap &fitted);
void show_picture(const Bitmap &screen, Bitmap &fitted);
void show_first_frame_early();
void show_current();
// One white texel: rectangles of a colour.
const Texture &solid_texture();
std::string caption_text();
// actions.cpp: the trash, deleting, and notices across the top of the window.
void show_notice(const std::string &text);
s32 notice_due_in_ms();  // until the notice goes; -1: none
void draw_notice();
void trash_current();
void restore_last_trashed();
// Shift+Delete: the first press asks, the same again within 3 seconds deletes.
void delete_current_for_ever();
// Ctrl+S: the view's turn written into the file (a JPEG's EXIF orientation).
void save_turn_to_file();
// Ctrl+C: the image and its file on the clipboard; `with_image` false: the path alone.
void copy_to_clipboard(bool with_image);
// information.cpp: the panel of what the image is (I).
void toggle_information();
void follow_information();  // each pass
void draw_information();
// playback.cpp
void start_playback();
s32 animation_due_in_ms();
void advance_animation();
// detail.cpp
void forget_detail();
bool detail_wanted();
bool detail_ready();
void advance_detail();
// close_up.cpp
void forget_close_up();
bool close_up_wanted();
void advance_close_up();
void draw_close_up();

// thumbnails.cpp: thumbnails made by worker threads, from the desktop's cache
// or by the decoding processes (and then cached).
struct Thumbnail_Result {
    std::string name;
    s32 side = 0;          // made for a cell of that side
    Bitmap bitmap;         // RGB within side x side, its own size as image size; empty: broken
    File_Identity identity;  // the file as it was thumbnailed
    bool from_cache = false;
    bool made = false;     // decoded now
};
// Main thread: the names wanted now, most wanted first, for cells of that
// side, in place of those wanted before (a thumbnail being made goes on).
void want_thumbnails(std::vector<std::string> names, s32 side);
std::vector<Thumbnail_Result> take_thumbnails();  // main thread: those done since
// Main thread: the rest of the folder, made into the cache alone once nothing
// wanted waits, in place of the rest asked for before.
void fill_thumbnails(std::vector<std::string> names);
// Once, when the rest has all been looked at and every thumbnail asked for is
// in the cache and taken: how many the rest made.
bool folder_filled(s64 &made);
bool thumbnails_idle();  // nothing wanted, being made, or done and not taken
// Tests: whether thumbnails are wanted or being made, and how many are done
// and not taken, or being made.
bool thumbnails_working();
size_t thumbnails_waiting();
size_t thumbnails_in_flight();
// Tests: while held, a worker that took a thumbnail waits before making it,
// so that a test sees it in flight however fast or slow the machine is.
void hold_thumbnail_workers(bool held);
// The desktop's cached thumbnails of that image of the working directory
// removed: its file was rewritten by us.
void forget_cached_thumbnail(const std::string &name);

// grid.cpp: the grid of the folder's thumbnails, shown in place of the
// picture. Main thread.
bool grid_shown();
void show_grid();
// How long until the grid wants a frame for thumbnails held back; -1: none.
s32 grid_due_in_ms();
// An event while the grid is shown.
void grid_event(const Input_Event &event, bool &quit_requested);
// Each pass: thumbnails that came in, the folder's changes, what to make next.
void follow_grid();
void draw_grid();

// Runs the viewer with the remembered program arguments; returns the exit status.
int run_viewer();
