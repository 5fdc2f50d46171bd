// Wheel zoom, fullscreen and the left button in the real viewer.
#include "viewer_driver.h"

#include <thread>

namespace {

const Rgb GREEN = {40, 200, 60}, BLUE = {40, 70, 220}, RED = {200, 40, 40};

bool window_is(unsigned long window, Rect want) {
    auto deadline = Clock::now() + DEADLINE;
    do {
        Rect r = window_rect(window);
        if (r.x == want.x && r.y == want.y && r.width == want.width && r.height == want.height) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < deadline);
    return false;
}

TEST(View, WheelZoomsTowardThePointerAndAStepResetsIt) {
    Temp_Folder folder;
    write_solid_image(folder / "a.png", 300, 200, 3, GREEN);
    write_solid_image(folder / "b.png", 300, 200, 3, BLUE);
    Viewer v = start_viewer(folder, {"a.png"});
    ASSERT_TRUE(first_frame_shows(v, [](const Frame &f) { return shows_rectangle(f, 450, 300, 750, 500, GREEN); }))
        << v.process->stderr_text();
    bool met = false;

    // Zoom 1.12 about (600, 400), the picture's centre: it grows about it.
    move_pointer(v.rect.x + 600, v.rect.y + 400);
    wheel(1);
    ASSERT_TRUE(v.process->wait_for_line("Wheel 120"));
    ASSERT_TRUE(v.process->wait_for_line("1.12"));
    Frame f = wait_for_frame(
        v, [](const Frame &f) { return shows_rectangle(f, 432, 288, 768, 512, GREEN); }, met);
    EXPECT_TRUE(met);
    save_on_failure(f.shot, "zoom1");

    // Again about (700, 300): zoom 1.2544, the corner at (399.84, 286.56).
    move_pointer(v.rect.x + 700, v.rect.y + 300);
    wheel(1);
    ASSERT_TRUE(v.process->wait_for_line("Wheel 120", 2));
    f = wait_for_frame(
        v, [](const Frame &f) { return shows_rectangle(f, 400, 287, 776, 537, GREEN, 1); }, met);
    EXPECT_TRUE(met);
    save_on_failure(f.shot, "zoom2");
    std::vector<std::string> lines = v.process->stdout_lines();
    EXPECT_EQ(lines.back().rfind("1.254", 0), 0u) << lines.back();

    // Toward the user: smaller again.
    wheel(-2);
    ASSERT_TRUE(v.process->wait_for_line("Wheel -120", 2));

    tap_key("Right");
    expect_line_then_screen(
        v, "ARROW_RIGHT", 1, [](const Frame &f) { return shows_rectangle(f, 450, 300, 750, 500, BLUE); },
        "a step resets the view");
    quit_with_escape(v);
}

TEST(View, DraggingMovesThePictureByWhatThePointerMovedAndAStepResetsIt) {
    Temp_Folder folder;
    write_solid_image(folder / "a.png", 300, 200, 3, GREEN);
    write_solid_image(folder / "b.png", 300, 200, 3, BLUE);
    Viewer v = start_viewer(folder, {"a.png"});
    ASSERT_TRUE(first_frame_shows(v, [](const Frame &f) { return shows_rectangle(f, 450, 300, 750, 500, GREEN); }))
        << v.process->stderr_text();
    move_pointer(v.rect.x + 600, v.rect.y + 400);
    button(1, true);
    ASSERT_TRUE(v.process->wait_for_line("Start dragging"));
    move_pointer(v.rect.x + 560, v.rect.y + 420);
    move_pointer(v.rect.x + 500, v.rect.y + 450);  // (-100, +50) in all
    button(1, false);
    ASSERT_TRUE(v.process->wait_for_line("Stop dragging"));
    bool met = false;
    Frame f = wait_for_frame(
        v, [](const Frame &f) { return shows_rectangle(f, 350, 350, 650, 550, GREEN); }, met);
    EXPECT_TRUE(met);
    save_on_failure(f.shot, "drag");
    EXPECT_EQ(count_lines(*v.process, "Start dragging"), 1);
    EXPECT_EQ(count_lines(*v.process, "Stop dragging"), 1);

    // Moving without the button moves nothing; a wheel notch still anchors at
    // the pointer: the corner (350, 350) about (500, 450) by 1.12 goes to (332, 338).
    move_pointer(v.rect.x + 500, v.rect.y + 450);
    wheel(1);
    ASSERT_TRUE(v.process->wait_for_line("1.12"));
    f = wait_for_frame(v, [](const Frame &f) { return shows_rectangle(f, 332, 338, 668, 562, GREEN); }, met);
    EXPECT_TRUE(met);
    save_on_failure(f.shot, "drag-then-wheel");

    tap_key("Right");
    expect_line_then_screen(
        v, "ARROW_RIGHT", 1, [](const Frame &f) { return shows_rectangle(f, 450, 300, 750, 500, BLUE); },
        "a step resets zoom and offset");
    quit_with_escape(v);
}

TEST(View, KeyboardZoomIsOneWheelNotchAboutTheCentreAndZeroFitsAgain) {
    Temp_Folder folder;
    write_solid_image(folder / "a.png", 300, 200, 3, GREEN);
    Viewer v = start_viewer(folder, {"a.png"});
    ASSERT_TRUE(first_frame_shows(v, [](const Frame &f) { return shows_rectangle(f, 450, 300, 750, 500, GREEN); }))
        << v.process->stderr_text();
    move_pointer(v.rect.x + 100, v.rect.y + 100);  // the pointer plays no part
    bool met = false;
    struct Press {
        const char *key, *zoom;  // the start of the zoom line it prints, if any
        int x0, y0, x1, y1;       // what it shows, fractional edges rounded
    } presses[] = {
        {"equal", "1.12", 432, 288, 768, 512},  // as a wheel notch at (600, 400)
        {"KP_Add", "1.2544", 412, 275, 788, 525},
        {"minus", "1.10387", 434, 290, 766, 510},
        {"0", nullptr, 450, 300, 750, 500},
    };
    for (const Press &p : presses) {
        SCOPED_TRACE(p.key);
        size_t lines = v.process->stdout_lines().size();
        tap_key(p.key);
        if (p.zoom) {
            auto deadline = Clock::now() + DEADLINE;
            while (v.process->stdout_lines().size() == lines && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_GT(v.process->stdout_lines().size(), lines);
            EXPECT_EQ(v.process->stdout_lines().back().rfind(p.zoom, 0), 0u) << v.process->stdout_lines().back();
        }
        Frame f = wait_for_frame(
            v, [&](const Frame &f) { return shows_rectangle(f, p.x0, p.y0, p.x1, p.y1, GREEN, 1); }, met);
        EXPECT_TRUE(met);
        save_on_failure(f.shot, "key-zoom");
    }
    EXPECT_EQ(count_lines(*v.process, "Wheel 120"), 0);  // keys print the zoom alone
    quit_with_escape(v);
}

// Where a red dot is on screen: the centre of its red, weighted by how red
// each pixel is, so that edges blended with the green around it count in part.
bool red_dot_centre(const Frame &f, double &x, double &y) {
    double sum = 0, sum_x = 0, sum_y = 0;
    for (int py = 0; py < f.window.height; ++py)
        for (int px = 0; px < f.window.width; ++px) {
            Rgb c = f.at(px, py);
            double w = std::max(0, int(c.r) - int(c.g));
            sum += w, sum_x += w * (px + 0.5), sum_y += w * (py + 0.5);
        }
    if (sum <= 0) return false;
    x = sum_x / sum, y = sum_y / sum;
    return true;
}

// The image point under the pointer stays under it through wheel notches in
// and out, drags, a notch in the middle of a drag and a drag that leaves the
// window with the button held.
TEST(View, ThePointUnderThePointerStaysUnderItThroughZoomAndDrag) {
    Temp_Folder folder;
    // 600 x 400 green, a 6 x 6 red dot centred on (100, 80): on screen at (400, 280).
    std::vector<u8> rgb(600 * 400 * 3);
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 600; ++x) {
            bool dot = x >= 97 && x < 103 && y >= 77 && y < 83;
            Rgb c = dot ? RED : GREEN;
            u8 *p = &rgb[(static_cast<size_t>(y) * 600 + x) * 3];
            p[0] = c.r, p[1] = c.g, p[2] = c.b;
        }
    write_png(folder / "dot.png", 600, 400, rgb);
    Viewer v = start_viewer(folder, {"dot.png"});
    ASSERT_TRUE(first_frame_shows(v, [](const Frame &f) { return shows_rectangle(f, 300, 200, 900, 600, GREEN); }))
        << v.process->stderr_text();

    auto notch = [&](int notches) {
        const char *line = notches > 0 ? "Wheel 120" : "Wheel -120";
        for (int i = 0; i < std::abs(notches); ++i) {
            int seen = count_lines(*v.process, line);
            wheel(notches > 0 ? 1 : -1);
            ASSERT_TRUE(v.process->wait_for_line(line, seen + 1));
        }
    };
    auto expect_dot_at = [&](int x, int y, const char *what) {
        SCOPED_TRACE(what);
        bool met = false;
        double dot_x = 0, dot_y = 0;
        Frame f = wait_for_frame(
            v,
            [&](const Frame &f) {
                return red_dot_centre(f, dot_x, dot_y) && std::abs(dot_x - x) <= 1.0 && std::abs(dot_y - y) <= 1.0;
            },
            met);
        EXPECT_TRUE(met) << "dot at (" << dot_x << ", " << dot_y << "), pointer at (" << x << ", " << y << ")";
        save_on_failure(f.shot, "dot");
    };
    auto drag = [&](std::initializer_list<std::pair<int, int>> path) {
        int starts = count_lines(*v.process, "Start dragging"), stops = count_lines(*v.process, "Stop dragging");
        button(1, true);
        ASSERT_TRUE(v.process->wait_for_line("Start dragging", starts + 1));
        for (auto [x, y] : path) move_pointer(v.rect.x + x, v.rect.y + y);
        button(1, false);
        ASSERT_TRUE(v.process->wait_for_line("Stop dragging", stops + 1));
    };

    move_pointer(v.rect.x + 400, v.rect.y + 280);
    notch(3);
    expect_dot_at(400, 280, "three notches in");
    drag({{460, 310}, {520, 350}});
    expect_dot_at(520, 350, "dragged");
    notch(-2);
    expect_dot_at(520, 350, "two notches out after the drag");

    // A notch while the button holds the picture, then the drag goes on.
    button(1, true);
    ASSERT_TRUE(v.process->wait_for_line("Start dragging", 2));
    wheel(1);
    ASSERT_TRUE(v.process->wait_for_line("Wheel 120", 4));
    move_pointer(v.rect.x + 470, v.rect.y + 300);
    move_pointer(v.rect.x + 450, v.rect.y + 320);
    button(1, false);
    ASSERT_TRUE(v.process->wait_for_line("Stop dragging", 2));
    expect_dot_at(450, 320, "a notch in the middle of a drag");

    // Out of the window and back with the button held.
    drag({{300, 300}, {-60, 250}, {-120, 900}, {430, 330}});
    expect_dot_at(430, 330, "a drag through the outside of the window");
    notch(-1);
    expect_dot_at(430, 330, "a notch out after it");
    quit_with_escape(v);
}

TEST(View, F11CoversTheScreenRefitsAndRestoresThePlacement) {
    Temp_Folder folder;
    write_solid_image(folder / "wide.png", 2000, 1000, 3, RED);
    Viewer v = start_viewer(folder, {"wide.png"});
    ASSERT_TRUE(first_frame_shows(v, [](const Frame &f) { return shows_rectangle(f, 0, 100, 1200, 700, RED); }))
        << v.process->stderr_text();
    bool met = false;

    tap_key("F11");
    ASSERT_TRUE(v.process->wait_for_line("desire_fullscreen=true"));
    EXPECT_TRUE(window_is(v.window, {0, 0, 1920, 1080}));
    // 1920 x 960 from row 60; the caption font is remade for 1080 rows: size 45, baseline 961.
    Frame f = wait_for_frame(
        v,
        [](const Frame &f) {
            return f.window.width == 1920 && shows_rectangle(f, 0, 60, 1920, 1020, RED) &&
                   white_pixels(f, 860, 961 - 40, 1060, 962) > 200 && white_pixels(f, 860, 700, 1060, 900) == 0;
        },
        met);
    EXPECT_TRUE(met);
    save_on_failure(f.shot, "fullscreen");

    tap_key("F11");
    ASSERT_TRUE(v.process->wait_for_line("desire_fullscreen=false"));
    EXPECT_TRUE(window_is(v.window, opened_window_rect()));
    f = wait_for_frame(
        v,
        [](const Frame &f) {
            return f.window.width == 1200 && shows_rectangle(f, 0, 100, 1200, 700, RED) &&
                   white_pixels(f, 500, 712 - 30, 700, 713) > 50;
        },
        met);
    EXPECT_TRUE(met);
    save_on_failure(f.shot, "windowed");
    if (!on_wayland()) {
        EXPECT_FALSE(size_pinned(v.window));  // still resizable once back (X11's size hints)
    }
    quit_with_escape(v);
}

TEST(View, HoldingF11TogglesAtEveryRepeat) {
    Temp_Folder folder;
    write_solid_image(folder / "a.png", 300, 200, 3, GREEN);
    Viewer v = start_viewer(folder, {"a.png"});
    ASSERT_TRUE(first_frame_shows(v, [](const Frame &f) { return shows_rectangle(f, 450, 300, 750, 500, GREEN); }))
        << v.process->stderr_text();

    if (on_wayland()) {
        // Wayland repeats a held key in the client: the viewer's own repeat toggles.
        key_down("F11");
        EXPECT_TRUE(v.process->wait_for_line("desire_fullscreen=false", 3));
        key_up("F11");
    } else {
        watch_keys(v.window);
        key_down("F11");
        ASSERT_TRUE(wait_for_key_presses("F11", 6));
        key_up("F11");
    }
    button(1, true); // once this prints, every F11 press before it was handled
    button(1, false);
    ASSERT_TRUE(v.process->wait_for_line("Stop dragging"));
    int on = count_lines(*v.process, "desire_fullscreen=true");
    int off = count_lines(*v.process, "desire_fullscreen=false");
    EXPECT_GE(on + off, 6);
    EXPECT_TRUE(on == off || on == off + 1) << on << " on, " << off << " off";
    // Where it ends follows the count: an odd number of presses leaves it fullscreen.
    Rect want = on > off ? Rect{0, 0, 1920, 1080} : opened_window_rect();
    Rect now = window_rect(v.window);
    EXPECT_TRUE(window_is(v.window, want)) << on << " on, " << off << " off; the window at " << now.x << ", " << now.y
                                           << ", " << now.width << " x " << now.height;
    quit_with_escape(v);
}

} // namespace

namespace {

// How far apart neighbouring pixels of a one-pixel checkerboard are, on
// average, from 0 (a flat grey: blurred) to 1 (full contrast); 0.5 for one
// drawn with every pixel doubled.
double checkerboard_contrast(const Frame &f, int x0, int y0, int width, int height) {
    double sum = 0;
    int count = 0;
    for (int y = y0; y < y0 + height; ++y)
        for (int x = x0; x + 1 < x0 + width; ++x, ++count) sum += std::abs(f.at(x, y).g - f.at(x + 1, y).g) / 255.0;
    return count ? sum / count : 0;
}

// The caption's edges: along each row, the runs of pixels between the
// background and white, on average as long (about 1 for text rasterised at
// the screen's resolution; 2 or more for text drawn smaller and enlarged).
double caption_edge_width(const Frame &f, int y0, int y1) {
    auto level = [&](int x, int y) { return (f.at(x, y).g - BACKGROUND.g) / double(255 - BACKGROUND.g); };
    long edges = 0, between = 0;
    for (int y = y0; y < y1; ++y) {
        int run = 0;
        bool from_dark = false, from_light = false;
        for (int x = 0; x < f.window.width; ++x) {
            double l = level(x, y);
            if (l > 0.2 && l < 0.8) {
                ++run;
                continue;
            }
            bool dark = l <= 0.2;
            if (run > 0 && ((from_dark && !dark) || (from_light && dark))) edges += 1, between += run;
            run = 0;
            from_dark = dark, from_light = !dark;
        }
    }
    return edges ? static_cast<double>(between) / edges : 99;
}

// At an output scale of 2 one image pixel is one pixel of the screen, the
// caption is drawn at the screen's resolution, and moving to scale 1 refits.
TEST(HiDpi, AtScaleTwoOneImagePixelIsOneScreenPixelAndTheCaptionIsCrisp) {
    if (output_scale() != 2) GTEST_SKIP() << "runs under the Wayland compositor at output scale 2 (wayland-scale2/)";
    Temp_Folder folder;
    std::vector<u8> rgb(200 * 150 * 3);
    for (int y = 0; y < 150; ++y)
        for (int x = 0; x < 200; ++x)
            for (int c = 0; c < 3; ++c) rgb[(static_cast<size_t>(y) * 200 + x) * 3 + c] = (x + y) % 2 ? 255 : 0;
    write_png(folder / "checks.png", 200, 150, rgb);
    Viewer v = start_viewer(folder, {"checks.png"});
    ASSERT_NE(v.window, 0u) << v.process->stderr_text();
    // 1200 x 800 units, as at scale 1: 2400 x 1600 pixels of the screen.
    EXPECT_EQ(v.rect.width, 2400);
    EXPECT_EQ(v.rect.height, 1600);

    // Smaller than the window: its own size, centred at (1100, 725), black at its corner.
    double contrast = 0, edge = 0;
    bool met = false;
    Frame f = wait_for_frame(
        v,
        [&](const Frame &f) {
            contrast = checkerboard_contrast(f, 1100, 725, 200, 150);
            edge = caption_edge_width(f, 1400, 1600);
            return f.window.width == 2400 && contrast >= 0.9 && f.at(1100, 725).g < 30 && f.at(1101, 725).g > 225 &&
                   near(f.at(1099, 800), BACKGROUND) && near(f.at(1300, 800), BACKGROUND) &&
                   white_pixels(f, 0, 1400, 2400, 1600) > 1000;
        },
        met);
    EXPECT_TRUE(met) << "contrast " << contrast;
    EXPECT_LE(edge, 1.6) << "the caption's edges are " << edge << " pixels wide";
    save_on_failure(f.shot, "scale2");

    // The output goes to scale 1: 1200 x 800 pixels, the picture at (500, 325).
    set_output_scale(1);
    f = wait_for_frame(
        v,
        [&](const Frame &f) {
            contrast = checkerboard_contrast(f, 500, 325, 200, 150);
            return f.window.width == 1200 && contrast >= 0.9 && f.at(500, 325).g < 30 &&
                   near(f.at(499, 400), BACKGROUND) && near(f.at(700, 400), BACKGROUND);
        },
        met);
    EXPECT_TRUE(met) << "contrast " << contrast;
    EXPECT_LE(caption_edge_width(f, 700, 800), 1.6);
    save_on_failure(f.shot, "scale1");
    quit_with_escape(v);
}

}  // namespace
