// Driving the real viewer under Xvfb: start it in a folder, wait for frames,
// read pixels relative to its window. Shared by the end-to-end tests.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

using namespace harness;

inline const Rgb BACKGROUND = {25, 27, 28};
inline const Rgb WHITE = {255, 255, 255};
inline const char *TITLE = "Orvane Image Viewer";

// Where the window opens: on X11 the viewer places it; a Wayland client
// cannot place itself, and the compositor centres it.
inline Rect opened_window_rect() { return on_wayland() ? Rect{360, 140, 1200, 800} : Rect{360, 116, 1200, 800}; }

struct Viewer {
    std::unique_ptr<Process> process;
    unsigned long window = 0;
    Rect rect;
};

// Starts the viewer in `folder` and waits for its window and first frame.
inline Viewer start_viewer(const Temp_Folder &folder, const std::vector<std::string> &arguments,
                           const std::vector<std::string> &env = {}) {
    x_server();
    Viewer v;
    std::vector<std::string> argv = {viewer_binary()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    v.process = spawn(argv, folder.path, env);
    v.window = find_window(TITLE);
    if (v.window) {
        v.rect = window_rect(v.window);
        focus_window(v.window);
        move_pointer(v.rect.x + 5, v.rect.y + 5);
    }
    return v;
}

// Sanitizer builds report on standard error and may keep the exit status.
inline void expect_clean_stderr(Process &p) {
    std::string err = p.stderr_text();
    for (const char *word : {"Sanitizer", "runtime error:", "LeakSanitizer"})
        EXPECT_EQ(err.find(word), std::string::npos) << err;
}

inline void save_on_failure(const Screen_Image &shot, const std::string &name) {
    if (!testing::Test::HasFailure()) return;
    std::string path = std::filesystem::temp_directory_path() / ("viewer-" + name + ".png");
    write_png(path, shot.width, shot.height, shot.rgb);
    ADD_FAILURE() << "screen saved to " << path;
}

// Window-relative pixel reads on a grab of the whole window.
struct Frame {
    Screen_Image shot;
    Rect window;
    Rgb at(int x, int y) const { return shot.at(window.x + x, window.y + y); }
};

inline Frame wait_for_frame(const Viewer &v, const std::function<bool(const Frame &)> &ok, bool &met) {
    Frame f{{}, window_rect(v.window)};
    met = wait_for_screen_into(f.window, f.shot, [&](const Screen_Image &) { return ok(f); });
    return f;
}

// The image covers exactly the pixels x0..x1-1, y0..y1-1: its four corner pixels
// and centre show `colour`, the pixels just outside each edge the background.
// `margin` loosens both for rectangles with fractional corners.
inline bool shows_rectangle(const Frame &f, int x0, int y0, int x1, int y1, Rgb colour, int margin = 0) {
    const int tolerance = 6;
    int left = x0 + margin, top = y0 + margin, right = x1 - 1 - margin, bottom = y1 - 1 - margin;
    bool inside = near(f.at(left, top), colour, tolerance) && near(f.at(right, top), colour, tolerance) &&
                  near(f.at(left, bottom), colour, tolerance) && near(f.at(right, bottom), colour, tolerance) &&
                  near(f.at((x0 + x1) / 2, (y0 + y1) / 2), colour, tolerance);
    auto outside_ok = [&](int x, int y) {
        return x < 0 || y < 0 || x >= f.window.width || y >= f.window.height || near(f.at(x, y), BACKGROUND);
    };
    bool outside = outside_ok(x0 - 1 - margin, top) && outside_ok(x1 + margin, bottom) &&
                   outside_ok(left, y0 - 1 - margin) && outside_ok(right, y1 + margin);
    return inside && outside;
}

inline int white_pixels(const Frame &f, int x0, int y0, int x1, int y1) {
    int count = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            count += near(f.at(x, y), WHITE, 20);
    return count;
}

// The colour at the window's centre, for images drawn over it.
inline std::function<bool(const Frame &)> centre_shows(Rgb colour) {
    return [colour](const Frame &f) { return near(f.at(f.window.width / 2, f.window.height / 2), colour); };
}

// Waits for a line and then for the screen; both must come.
inline void expect_line_then_screen(Viewer &v, const std::string &line, int count,
                                    const std::function<bool(const Frame &)> &ok, const std::string &what) {
    EXPECT_TRUE(v.process->wait_for_line(line, count)) << what << ": no line '" << line << "' x" << count << " in\n"
                                                       << v.process->stdout_text();
    bool met = false;
    Frame f = wait_for_frame(v, ok, met);
    EXPECT_TRUE(met) << what;
    save_on_failure(f.shot, "step");
}

// The start-up lines are out. The first picture may be on screen before them
// (it does not wait for OpenGL); what key presses print comes after them.
inline bool started_up(Process &p) {
    auto deadline = Clock::now() + DEADLINE;
    for (;;) {
        for (const std::string &line : p.stdout_lines())
            if (line.rfind("Chosen MSAA: ", 0) == 0) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The window came, a frame passes `ok` and the start-up lines are out; on
// failure the screen is saved.
inline bool first_frame_shows(const Viewer &v, const std::function<bool(const Frame &)> &ok) {
    if (!v.window) return false;
    bool met = false;
    Frame f = wait_for_frame(v, ok, met);
    if (!met) {
        std::string path = std::filesystem::temp_directory_path() / "viewer-first-frame.png";
        write_png(path, f.shot.width, f.shot.height, f.shot.rgb);
        ADD_FAILURE() << "first frame not as expected; screen saved to " << path;
        return false;
    }
    if (!started_up(*v.process)) {
        ADD_FAILURE() << "no start-up lines in\n" << v.process->stdout_text();
        return false;
    }
    return true;
}

inline void quit_with_escape(Viewer &v) {
    tap_key("Escape");
    ASSERT_TRUE(v.process->wait_exit());
    EXPECT_EQ(v.process->exit_status, 0);
    expect_clean_stderr(*v.process);
}

inline int count_lines(Process &p, const std::string &line) {
    int n = 0;
    for (const std::string &l : p.stdout_lines())
        n += l == line;
    return n;
}

inline std::string real_path(const std::string &path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// What md5sum says of the text: a computation of its own, not the viewer's.
inline std::string md5_of(const std::string &text) {
    std::string command = "printf '%s' '" + text + "' | md5sum";
    FILE *pipe = popen(command.c_str(), "r");
    char digest[33] = {};
    if (!pipe || std::fread(digest, 1, 32, pipe) != 32) digest[0] = 0;
    if (pipe) pclose(pipe);
    return digest;
}
