// The viewer's globals and procedures, shared by main.cpp (the command line)
// and the tests that drive them. Everything here belongs to the main thread, except a neighbour
// slot while its loader runs (see viewer.cpp).
#pragma once

#include "render/render.h"
#include "base/system.h"
#include "window/window.h"
#include "app/viewer_math.h"

#include <string>

// main thread
extern f32 zoom;
extern s32 window_width;
extern s32 window_height;
extern Vector2 pan_offset;
extern bool is_fullscreen;
extern Saved_Placement saved_window_state;
extern Window *the_window;
extern Font *caption_font;

extern bool needs_redraw;  // main thread: what is on screen is out of date
extern bool dragging;      // main thread: the left button holds the picture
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

// main thread; loaders read current_path while they run. A slot's bitmap is
// the image fitted to the screen; its fitted copy is made for the window.
extern std::string current_path;
extern Bitmap current_bitmap;
extern Bitmap current_fitted;
extern Texture current_texture;

// the previous loader's until seen finished, then the main thread's
extern std::string prev_path;
extern Bitmap prev_bitmap;
extern Bitmap prev_fitted;
extern Image_Size prev_fit_area;
extern Thread *prev_loader;

// the next loader's until seen finished, then the main thread's
extern std::string next_path;
extern Bitmap next_bitmap;
extern Bitmap next_fitted;
extern Image_Size next_fit_area;
extern Thread *next_loader;

// Full resolution of the image on screen, decoded when a zoom needs it: the
// detail loader's slot until seen finished, then the main thread's.
extern std::string detail_path;
extern std::vector<Bitmap> detail_levels;
extern Thread *detail_loader;
extern std::string detail_for;  // main thread: whose chain detail_texture holds
extern Texture detail_texture;
extern Texture_Upload detail_upload;

// The animation of the image on screen (null for a still image) and where its
// playback stands; main thread. A neighbour's travels with its slot.
struct Animation;
extern Animation *current_animation;
extern Animation *prev_animation;
extern Animation *next_animation;
extern u64 shown_frame;  // counted on through the passes
extern bool playback_paused;
extern bool playback_over;
extern bool window_hidden;

// The built-in caption font, embedded at build time.
extern const u8 caption_font_bytes[];
extern const size_t caption_font_byte_count;

// One loader run: lists and probes the working directory, finds current_path in
// the folder order and decodes the neighbour of that direction into its slot.
template <Direction direction>
s64 thread_proc_load_image(Thread *thread);

s64 thread_proc_load_detail(Thread *thread);
s64 thread_proc_load_first(Thread *thread);

Thread *start_loader(Direction direction);
void visitor(const Folder_Entry &entry, void *folder_order);

void step_back(Key_Code key);
void step_forward(Key_Code key);
void wheel_zoom(s32 wheel_amount);
void keyboard_zoom(s32 wheel_amount);
void start_drag();
void stop_drag();
void drag_to(s32 x, s32 y);
void toggle_fullscreen();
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

// Runs the viewer with the remembered program arguments; returns the exit status.
int run_viewer();
