// Test helpers: temporary folders of real image files, a private Xvfb server,
// the real viewer as a child process with its output read while it runs, and
// real X input events (XTest) and screen reads. Waits have deadlines; nothing
// waits a fixed time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace harness {

using u8 = std::uint8_t;

// ---- Files ---------------------------------------------------------------------

struct Temp_Folder {
    std::string path;
    Temp_Folder();
    ~Temp_Folder();
    Temp_Folder(const Temp_Folder &) = delete;
    Temp_Folder &operator=(const Temp_Folder &) = delete;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

struct Rgb {
    u8 r = 0, g = 0, b = 0;
};

// Writes an image of `channels` channels whose every pixel is `fill` (grey uses r,
// alpha uses `alpha`). The format follows the extension: .png .bmp .tga .jpg.
void write_solid_image(const std::string &path, int width, int height, int channels, Rgb fill, u8 alpha = 255);
// Writes pixels as they are, in the format given by `format_extension` regardless of the name.
void write_image_as(const std::string &path, const std::string &format_extension, int width, int height,
                    int channels, const std::vector<u8> &pixels);
void write_text_file(const std::string &path, const std::string &text);
std::string read_file(const std::string &path);
// Runs the shell command in `folder`, as `cd folder && command`, and keeps
// what it wrote there (and what it removed) under the key of the command and
// the folder's files before it: the same command over the same files, in any
// test program of any build tree, copies those files instead of running it
// again. For fixtures made by encoders (x265, aom, libjxl), which took more of
// a run than the tests of their pictures. False when the command fails.
bool made_in(const Temp_Folder &folder, const std::string &command);
void write_png(const std::string &path, int width, int height, const std::vector<u8> &rgb);
// A PNG of 8-bit grey, grey + alpha, RGB or RGBA rows (1 to 4 channels), packed fast.
bool write_png_pixels(const std::string &path, int width, int height, int channels, const u8 *pixels);
// A PNG file's pixels as RGB; false when the bytes are not one.
bool decode_png_bytes(const std::string &bytes, int &width, int &height, std::vector<u8> &rgb);
// A big-endian TIFF block holding one EXIF tag: the orientation (1 to 8).
std::string exif_orientation_block(int orientation);
// A wide-gamut RGB profile (Adobe RGB primaries, gamma 2.2), and the given
// sRGB colours as that space writes them.
struct Wide_Gamut {
    std::string icc;
    std::vector<Rgb> stored;
};
Wide_Gamut wide_gamut(const std::vector<Rgb> &srgb_colours);
// A big-endian TIFF block of EXIF saying how a photo was taken: Canon EOS R5,
// RF50mm F1.2 L, 50 mm, 1/250 s, f/2.8, ISO 400, taken 2024:05:01 12:34:56.
std::string photo_exif_block();
// A DNG file as a camera writes one: its raw data (linear RGB of 16 bits, the
// camera seeing sRGB's primaries, neutral white balance) in a SubIFD, an 8-bit
// RGB preview in the first IFD, the orientation (1 to 8) and "Canon EOS R5".
struct Dng_Picture {
    int width = 0, height = 0;
    std::vector<u8> rgb;  // sRGB, 3 bytes a pixel
};
std::string dng_file(const Dng_Picture &raw, const Dng_Picture &preview, int orientation);
// A baseline JPEG (4:4:4) of any size, written a row at a time, as a
// panorama or a scan too large to hold whole: its quadrants these four
// colours as upright, and a 1-pixel checkerboard of black and white in the
// 64 x 64 pixels at its top-left corner (black at the corner) and at its
// bottom-right one.
inline const Rgb LARGE_RED = {210, 40, 40}, LARGE_GREEN = {40, 190, 60}, LARGE_BLUE = {40, 60, 210},
                 LARGE_YELLOW = {220, 210, 40};
bool write_large_jpeg(const std::string &path, int width, int height);
// A PNG of the same pattern, written a row at a time: RGB (8 or 16 bits a
// sample), RGBA (its bottom half at alpha 128) or a palette of the six
// colours; an eXIf orientation; the
// interlaced flag only set (its data is not interlaced).
struct Large_Png_Options {
    enum Kind { RGB8, RGB16, RGBA8, PALETTE } kind = RGB8;
    int orientation = 1;
    bool interlaced = false;
    // Instead of the pattern, RGB8 rows from here (y, the row's width * 3 bytes to fill).
    std::function<void(int, u8 *)> rows;
    // Instead of the pattern, rows of one colour each from `top` to `bottom` (RGB8 or RGB16):
    // a large picture made in a fraction of a second.
    bool gradient = false;
    Rgb top, bottom;
};
bool write_large_png(const std::string &path, int width, int height, const Large_Png_Options &options);
// A tiled TIFF (256 x 256 tiles, deflate) of the same pattern, with its
// pyramid of levels each half the one before down to 512 pixels: as the pages
// after the first, marked reduced, or as its SubIFDs. Options: no levels; the
// full size's tiles damaged (the levels are sound); an orientation tag.
struct Pyramid_Options {
    bool levels = true;
    bool subifds = false;
    bool damaged_full_size = false;
    int orientation = 1;
};
bool write_pyramid_tiff(const std::string &path, int width, int height, const Pyramid_Options &options);
// The JPEG file's bytes with one more marker segment right after its start.
std::string with_jpeg_segment(const std::string &jpeg, u8 marker, const std::string &body);

// ---- Processes -----------------------------------------------------------------

using Clock = std::chrono::steady_clock;
constexpr auto DEADLINE = std::chrono::seconds(30);  // generous: sanitizer builds are slow

struct Process {
    int pid = -1;
    int stdout_fd = -1, stderr_fd = -1;
    std::mutex lock;
    std::string out, err;  // everything read so far
    bool out_done = false, err_done = false;  // the pipe reached its end
    std::thread out_reader, err_reader;
    int exit_status = -1;   // set by wait_exit
    long max_rss_kb = 0;    // peak resident memory, set by wait_exit
    bool exited = false;

    ~Process();
    std::string stdout_text();
    std::string stderr_text();
    std::vector<std::string> stdout_lines();
    // True once `line` stands on a line of its own in stdout (count: that many times).
    bool wait_for_line(const std::string &line, int count = 1, Clock::duration limit = DEADLINE);
    bool wait_exit(Clock::duration limit = DEADLINE);
    // Freezes and thaws the process, so input sent meanwhile arrives in one frame.
    void pause();
    void resume();
    void kill_now();
};

// Starts `argv` in `cwd`; `unset_env` names variables removed, `set_env` adds NAME=VALUE.
std::unique_ptr<Process> spawn(const std::vector<std::string> &argv, const std::string &cwd,
                               const std::vector<std::string> &set_env = {},
                               const std::vector<std::string> &unset_env = {});

// The build tree whose programs are under test: HARNESS_VIEWER_TREE, else
// the tree this test program was built in. One build of the end-to-end
// programs serves every tree: a sanitized tree runs them on its own viewer.
std::string viewer_tree();
// The viewer in that tree.
std::string viewer_binary();
// What the tree under test was built with (its sanitizer.txt, which the
// build writes): the tests adapt where a sanitizer changes what the viewer can do.
enum Sanitizer { NO_SANITIZER, THREAD_SANITIZER, ADDRESS_SANITIZER };
Sanitizer viewer_sanitizer();

// ---- X server --------------------------------------------------------------------

struct X_Server {
    int pid = -1;
    std::string display;  // ":N"
    void *connection = nullptr;  // Display*
};

// One Xvfb for the whole test program, on first use: borrowed, fresh, from the
// pool the ctest run started, else started for it alone; under
// HARNESS_DISPLAY=wayland a private headless compositor instead (connection null).
X_Server &x_server();
// The tests run under the Wayland compositor: what only X has (size hints,
// the X server's own key delivery, its clipboard) cannot be checked there.
bool on_wayland();
// Device pixels per logical unit of the display (under Wayland, HARNESS_SCALE; else 1), and a new one.
int output_scale();
void set_output_scale(int scale);

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// The top-level window with that title, or 0 when none shows up before the deadline.
unsigned long find_window(const std::string &title, Clock::duration limit = DEADLINE);
Rect window_rect(unsigned long window);  // in root coordinates
bool window_exists(unsigned long window);
// What the window tells the desktop about its program: WM_CLASS's class and _NET_WM_PID (-1 if unset).
struct Window_Identity {
    std::string class_name;
    long pid = -1;
    bool takes_close_requests = false;  // WM_DELETE_WINDOW among its WM_PROTOCOLS
};
Window_Identity window_identity(unsigned long window);
// The window's size hints allow one size only: a window manager would keep the user from resizing it.
bool size_pinned(unsigned long window);

struct Screen_Image {
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<u8> rgb;
    Rgb at(int screen_x, int screen_y) const;
};

Screen_Image grab_screen(Rect area);
// Polls the screen until `ok` holds; returns the last grab either way, and `met`.
Screen_Image wait_for_screen(Rect area, const std::function<bool(const Screen_Image &)> &ok, bool &met,
                             Clock::duration limit = DEADLINE);
// The same into `shot`, whose buffer serves every poll: a grab is megabytes.
bool wait_for_screen_into(Rect area, Screen_Image &shot, const std::function<bool(const Screen_Image &)> &ok,
                          Clock::duration limit = DEADLINE);

bool near(Rgb a, Rgb b, int tolerance = 6);

void focus_window(unsigned long window);
void move_pointer(int root_x, int root_y);
void key_down(const char *keysym_name);
void key_up(const char *keysym_name);
void tap_key(const char *keysym_name);
// Presses and releases the key `count` times with no time between, in one flush.
void key_flood(const char *keysym_name, int count);
void button(int number, bool down);  // 1 left, 4 wheel away, 5 wheel toward
void wheel(int notches);             // positive: away from the user
void send_close_request(unsigned long window);
// The X server's resource database (RESOURCE_MANAGER on the root), as xrdb
// sets it, for programs started from now on; empty: none.
void set_x_resources(const std::string &text);
void resize_window(unsigned long window, int width, int height);
void flush_x();

// Watches the key presses the X server delivers to `window` (auto-repeats included).
void watch_keys(unsigned long window);
// True once that many presses of the key have been delivered since watch_keys.
bool wait_for_key_presses(const char *keysym_name, int count, Clock::duration limit = DEADLINE);

}  // namespace harness
