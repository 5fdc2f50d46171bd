// The real viewer in a real window on a private Xvfb with Mesa's software
// OpenGL: real key, wheel and button events in, standard output lines and
// screen pixels out. Every wait has a deadline; none is a fixed sleep.
#include "viewer_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <sys/stat.h>

namespace {

TEST(Viewer, StartsPrintsItsSetUpAndShowsTheFittedImageWithCaption) {
    Temp_Folder folder;
    write_solid_image(folder / "wide.png", 2000, 1000, 3, {200, 40, 40});
    Viewer v = start_viewer(folder, {"wide.png"});
    ASSERT_NE(v.window, 0u) << v.process->stderr_text();
    Rect opened = opened_window_rect();
    EXPECT_EQ(v.rect.x, opened.x);
    EXPECT_EQ(v.rect.y, opened.y);
    EXPECT_EQ(v.rect.width, 1200);
    EXPECT_EQ(v.rect.height, 800);

    ASSERT_TRUE(v.process->wait_for_line("Wanted MSAA: 8"));
    std::vector<std::string> lines = v.process->stdout_lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::filesystem::canonical(folder.path).string());
    EXPECT_EQ(lines[1], "Wanted MSAA: 8");
    const std::vector<std::string> possible = {"Chosen MSAA: 0", "Chosen MSAA: 1", "Chosen MSAA: 2", "Chosen MSAA: 4",
                                               "Chosen MSAA: 8"};
    EXPECT_NE(std::find(possible.begin(), possible.end(), lines[2]), possible.end()) << lines[2];

    // 2000 x 1000 fits as 1200 x 600, centred: rows 100 to 700.
    bool met = false;
    Frame f = wait_for_frame(
        v,
        [](const Frame &f) {
            return shows_rectangle(f, 0, 100, 1200, 700, {200, 40, 40});
        },
        met);
    EXPECT_TRUE(met);
    // The caption is white, over the image, centred, rising from the baseline
    // at 712; only the descenders of p and g go below it.
    EXPECT_GT(white_pixels(f, 450, 712 - 30, 750, 713), 100);
    EXPECT_EQ(white_pixels(f, 0, 712 - 30, 400, 720), 0);
    EXPECT_EQ(white_pixels(f, 800, 712 - 30, 1200, 720), 0);
    EXPECT_EQ(white_pixels(f, 450, 726, 750, 800), 0);
    save_on_failure(f.shot, "startup");

    quit_with_escape(v);
}

// An X11 desktop's scale (Xft.dpi, 96 being 1): the window opens larger by it
// about the same centre, and the picture and the caption fit it as they fit
// any window of that size.
TEST(Viewer, TheDesktopsDpiOnX11ScalesTheWindowAndItsCaption) {
    const char *system = std::getenv("ORVANE_WINDOW_SYSTEM");
    if (on_wayland() || (system && std::string(system) == "sdl"))
        GTEST_SKIP() << "the X11 backend's reading of the desktop";
    Temp_Folder folder;
    write_solid_image(folder / "wide.png", 2000, 1000, 3, {200, 40, 40});
    x_server();
    set_x_resources("Xft.antialias:\t1\nXft.dpi:\t120\n");
    Viewer v = start_viewer(folder, {"wide.png"});
    set_x_resources("");
    ASSERT_NE(v.window, 0u) << v.process->stderr_text();
    // 1200 x 800 by 1.25, centred where 1200 x 800 would be.
    EXPECT_EQ(v.rect.width, 1500);
    EXPECT_EQ(v.rect.height, 1000);
    EXPECT_EQ(v.rect.x, 210);
    EXPECT_EQ(v.rect.y, 16);
    // 2000 x 1000 fits as 1500 x 750 from row 125; the caption (1000 / 24 = 41
    // pixels high, its baseline at row 890) as for any window 1000 high.
    bool met = false;
    Frame f = wait_for_frame(
        v,
        [](const Frame &f) {
            return f.window.width == 1500 && shows_rectangle(f, 0, 125, 1500, 875, {200, 40, 40}) &&
                   white_pixels(f, 600, 890 - 36, 900, 891) > 200;
        },
        met);
    EXPECT_TRUE(met);
    save_on_failure(f.shot, "dpi");
    quit_with_escape(v);
}

TEST(Viewer, SmallerImageKeepsItsSizeAndAFolderInTheArgumentIsIgnored) {
    Temp_Folder folder;
    write_solid_image(folder / "small.bmp", 300, 200, 3, {40, 200, 40});
    Viewer v = start_viewer(folder, {"/no/such/folder/small.bmp"});
    EXPECT_TRUE(first_frame_shows(v, [](const Frame &f) {
        return shows_rectangle(f, 450, 300, 750, 500, {40, 200, 40});
    })) << v.process->stderr_text();

    send_close_request(v.window);
    ASSERT_TRUE(v.process->wait_exit());
    EXPECT_EQ(v.process->exit_status, 0);
    expect_clean_stderr(*v.process);
}

TEST(Viewer, OneAndTwoChannelImagesLookGreyAndKeepTheirTransparency) {
    struct Case {
        const char *name;
        int channels;
        Rgb fill;
        u8 alpha;
        Rgb want;
    } cases[] = {
        {"grey.png", 1, {128, 0, 0}, 255, {128, 128, 128}},
        {"grey_alpha.png", 2, {200, 0, 0}, 255, {200, 200, 200}},
        // Half transparent over the background: 200 x 0.5 + 25 x 0.5 and so on.
        {"grey_half.png", 2, {200, 0, 0}, 128, {113, 114, 114}},
        {"colour_half.png", 4, {255, 0, 0}, 128, {140, 13, 14}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Temp_Folder folder;
        write_solid_image(folder / c.name, 400, 300, c.channels, c.fill, c.alpha);
        Viewer v = start_viewer(folder, {c.name});
        EXPECT_TRUE(first_frame_shows(v, [&](const Frame &f) {
            return shows_rectangle(f, 400, 250, 800, 550, c.want);
        })) << v.process->stderr_text();
        tap_key("Escape");
        ASSERT_TRUE(v.process->wait_exit());
        EXPECT_EQ(v.process->exit_status, 0);
    }
}

TEST(Viewer, RowsOfAnOddWidthImageDoNotSkew) {
    // 333 RGB pixels make rows of 999 bytes: read with 4-byte row alignment the
    // split between the halves would drift sideways row by row.
    Temp_Folder folder;
    const int width = 333, height = 300, split = 166;
    std::vector<u8> pixels(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            u8 *p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = x < split ? 220 : 30;
            p[1] = 40;
            p[2] = x < split ? 30 : 220;
        }
    write_image_as(folder / "odd.png", ".png", width, height, 3, pixels);
    Viewer v = start_viewer(folder, {"odd.png"});
    // Drawn at its own size from (600 - 166.5, 400 - 150) = (433.5, 250).
    const int left = 434, split_x = 434 + split;
    bool met = false;
    Frame f = wait_for_frame(
        v,
        [&](const Frame &f) {
            for (int y : {253, 300, 400, 500, 546}) {
                if (!near(f.at(left + 3, y), {220, 40, 30}, 10) || !near(f.at(split_x - 3, y), {220, 40, 30}, 10) ||
                    !near(f.at(split_x + 3, y), {30, 40, 220}, 10) || !near(f.at(left + 329, y), {30, 40, 220}, 10))
                    return false;
            }
            return true;
        },
        met);
    EXPECT_TRUE(met);
    save_on_failure(f.shot, "odd-width");
    quit_with_escape(v);
}

TEST(Viewer, ImageWiderThanTheLargestTextureIsStillShown) {
    Temp_Folder folder;
    write_solid_image(folder / "panorama.png", 17000, 400, 3, {30, 60, 220});
    Viewer v = start_viewer(folder, {"panorama.png"});
    ASSERT_NE(v.window, 0u) << v.process->stderr_text();
    // 1200 x 28.2 about the centre row 400.
    EXPECT_TRUE(first_frame_shows(v, [](const Frame &f) {
        return near(f.at(600, 400), {30, 60, 220}) && near(f.at(10, 400), {30, 60, 220}) &&
               near(f.at(600, 370), BACKGROUND);
    })) << v.process->stderr_text();
    quit_with_escape(v);
}

TEST(Viewer, ResizingRefitsTheImageAndMovesTheCaptionEvenDownToTwentyPixels) {
    Temp_Folder folder;
    write_solid_image(folder / "wide.png", 2000, 1000, 3, {200, 40, 40});
    Viewer v = start_viewer(folder, {"wide.png"});
    ASSERT_TRUE(first_frame_shows(v, [](const Frame &f) {
        return shows_rectangle(f, 0, 100, 1200, 700, {200, 40, 40});
    })) << v.process->stderr_text();
    bool met = false;

    // 800 x 600: the image is 800 x 400 from row 100, the caption's baseline at 534.
    resize_window(v.window, 800, 600);
    Frame f = wait_for_frame(
        v,
        [](const Frame &f) {
            return f.window.width == 800 && shows_rectangle(f, 0, 100, 800, 500, {200, 40, 40}) &&
                   white_pixels(f, 250, 534 - 20, 550, 535) > 50 && white_pixels(f, 250, 540, 550, 600) == 0;
        },
        met);
    EXPECT_TRUE(met);
    save_on_failure(f.shot, "resized");

    // Too low for any caption: the font is made at size 0 and the viewer runs on.
    resize_window(v.window, 400, 20);
    f = wait_for_frame(
        v, [](const Frame &f) { return f.window.height == 20 && near(f.at(5, 10), BACKGROUND); }, met);
    EXPECT_TRUE(met);
    resize_window(v.window, 1000, 500);
    f = wait_for_frame(
        v,
        [](const Frame &f) {
            return f.window.height == 500 && shows_rectangle(f, 0, 0, 1000, 500, {200, 40, 40});
        },
        met);
    EXPECT_TRUE(met);
    save_on_failure(f.shot, "regrown");

    quit_with_escape(v);
}

TEST(Viewer, StartUpFailuresSayWhyAndExitNonZero) {
    Temp_Folder folder;
    write_text_file(folder / "notes.png", "a text file with an image name");
    write_solid_image(folder / "fine.png", 40, 30, 3, {1, 2, 3});
    struct Case {
        const char *what;
        std::vector<std::string> arguments, set_env, unset_env;
        int want_status;
        std::string want_stderr;
    } cases[] = {
        {"no argument", {}, {}, {}, 2, "Usage: viewer IMAGE\n"},
        {"missing file", {"missing.png"}, {}, {}, 1, "Unable to load bitmap 'missing.png'.\n"},
        {"not decodable", {"notes.png"}, {}, {}, 1, "Unable to load bitmap 'notes.png'.\n"},
        {"no display", {"fine.png"}, {}, {"DISPLAY", "WAYLAND_DISPLAY"}, 1, "CreateWindowExW returned 0.\n"},
        {"no OpenGL 3.3", {"fine.png"}, {"MESA_GL_VERSION_OVERRIDE=3.1"}, {}, 1, "OpenGL 3.3 is not available"},
    };
    x_server();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {viewer_binary()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        auto p = spawn(argv, folder.path, c.set_env, c.unset_env);
        ASSERT_TRUE(p->wait_exit());
        EXPECT_EQ(p->exit_status, c.want_status);
        std::string err = p->stderr_text();
        // Libraries may say something first (libwayland does, with no display).
        size_t at = err.find(c.want_stderr);
        EXPECT_TRUE(at != std::string::npos && (at == 0 || err[at - 1] == '\n')) << err;
        // Always a reason on a line of its own after the fixed text.
        EXPECT_EQ(err.back(), '\n');
        expect_clean_stderr(*p);
    }
    // The display failure names its cause on a second line.
    auto p = spawn({viewer_binary(), "fine.png"}, folder.path, {}, {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(p->wait_exit());
    std::string err = p->stderr_text();
    size_t fixed = err.find("CreateWindowExW returned 0.\n");
    ASSERT_NE(fixed, std::string::npos) << err;
    EXPECT_GT(err.size(), fixed + 28 + 2) << err;
}

TEST(Viewer, HelpVersionAndUnknownOptionsAndFilesNamedLikeOptions) {
    Temp_Folder folder;
    struct Case {
        std::vector<std::string> arguments;
        int want_status;
        std::string want_stdout_start, want_stderr;
    } cases[] = {
        {{"--help"}, 0, "Usage: viewer IMAGE\n", ""},
        {{"--version"}, 0, "Orvane Image Viewer ", ""},
        {{"--bogus"}, 2, "", "Usage: viewer IMAGE\n"},
        {{"--help", "a.png"}, 2, "", "Usage: viewer IMAGE\n"},  // options stand alone
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        std::vector<std::string> argv = {viewer_binary()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        auto p = spawn(argv, folder.path);
        ASSERT_TRUE(p->wait_exit());
        EXPECT_EQ(p->exit_status, c.want_status);
        EXPECT_EQ(p->stdout_text().rfind(c.want_stdout_start, 0), 0u) << p->stdout_text();
        EXPECT_EQ(p->stderr_text(), c.want_stderr);
    }
    auto help = spawn({viewer_binary(), "--help"}, folder.path);
    ASSERT_TRUE(help->wait_exit());
    for (const char *part : {"Escape", "F11", "+, =", "Exit status"})
        EXPECT_NE(help->stdout_text().find(part), std::string::npos) << part;

    // Real files with such names open as themselves.
    write_image_as(folder / "--help", ".png", 300, 200, 3, std::vector<u8>(300 * 200 * 3, 200));
    write_solid_image(folder / "-x.png", 300, 200, 3, {40, 200, 60});
    for (const char *name : {"./--help", "-x.png"}) {
        SCOPED_TRACE(name);
        Viewer v = start_viewer(folder, {name});
        EXPECT_TRUE(first_frame_shows(v, [](const Frame &f) { return !near(f.at(600, 400), BACKGROUND, 30); }));
        quit_with_escape(v);
    }
}

} // namespace

// A caption in scripts the built-in font lacks is drawn from the installed
// fonts that have them: two characters in either order look different (two
// replacement boxes would look the same), and neither looks like the boxes
// shown for characters no font has.
TEST(Viewer, CaptionsInEveryScriptComeFromInstalledFonts) {
    Temp_Folder folder;
    const std::vector<std::string> names = {
        "\xCD\xB8\xCD\xB9.png",                      // unassigned: two boxes
        "\xCE\xB1\xCE\xB2 \xD8\xB9\xD8\xB1.png",      // αβ عر
        "\xCE\xB2\xCE\xB1 \xD8\xB1\xD8\xB9.png",      // βα رع
        "\xE6\x97\xA5\xE6\x9C\xAC.png",              // 日本
        "\xE6\x9C\xAC\xE6\x97\xA5.png",              // 本日
    };
    // A colour each, so that the picture tells when the step's frame is up.
    const Rgb colours[] = {{60, 60, 200}, {200, 60, 60}, {60, 200, 60}, {200, 200, 60}, {60, 200, 200}};
    for (size_t i = 0; i < names.size(); ++i) write_solid_image(folder / names[i], 300, 200, 3, colours[i]);
    Viewer v = start_viewer(folder, {names[0]});
    ASSERT_TRUE(first_frame_shows(v, centre_shows(colours[0])));
    std::vector<std::vector<u8>> captions;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            tap_key("Right");
            ASSERT_TRUE(v.process->wait_for_line("ARROW_RIGHT", static_cast<int>(i)));
        }
        bool met = false;
        wait_for_frame(v, centre_shows(colours[i]), met);
        ASSERT_TRUE(met) << names[i];
        // The caption's band, drawn in the same frame as the picture.
        Screen_Image band = grab_screen({v.rect.x + 200, v.rect.y + 660, 800, 70});
        EXPECT_GT(std::count(band.rgb.begin(), band.rgb.end(), 255), 30) << names[i];
        captions.push_back(band.rgb);
    }
    EXPECT_NE(captions[1], captions[2]) << "Greek and Arabic in either order look alike: boxes";
    EXPECT_NE(captions[3], captions[4]) << "Japanese in either order looks alike: boxes";
    for (size_t i = 1; i < captions.size(); ++i) EXPECT_NE(captions[i], captions[0]) << names[i];
    quit_with_escape(v);
}

// weston, the reference compositor, as well as sway: the viewer starts on its
// headless backend (where SDL's Wayland start crashed), shows the picture and
// ends on a termination. weston draws no decorations of its own: the viewer's
// title bar comes from libdecor, a band of one colour along the window's top
// edge. Read through weston's own screenshooter.
TEST(Weston, TheViewerStartsNativelyAndShowsThePicture) {
    if (!on_wayland()) GTEST_SKIP() << "runs once, with the Wayland tests";
    Temp_Folder runtime, folder;
    chmod(runtime.path.c_str(), 0700);
    write_solid_image(folder / "wide.png", 2000, 1000, 3, {200, 40, 40});
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.path, "WAYLAND_DISPLAY=weston-test"};
    auto weston = spawn({"/usr/bin/weston", "--debug", "--backend=headless-backend.so", "--use-pixman",
                         "--socket=weston-test", "--width=1280", "--height=900", "--idle-time=0"},
                        runtime.path, env, {"DISPLAY", "WAYLAND_DISPLAY"});
    auto deadline = Clock::now() + DEADLINE;
    while (!std::filesystem::exists(runtime / "weston-test") && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(runtime / "weston-test")) << weston->stdout_text() << weston->stderr_text();

    auto viewer = spawn({viewer_binary(), "wide.png"}, folder.path, env, {"DISPLAY"});
    ASSERT_TRUE(viewer->wait_for_line("Wanted MSAA: 8")) << viewer->stderr_text();
    // The window is 1200 x 800, 1200 x 600 of it red from row 100; somewhere on
    // the screen: the red area is at least that large once drawn.
    int red = 0, shot_width = 0, shot_height = 0;
    std::vector<u8> shot;
    std::string shot_error;
    while (Clock::now() < deadline && red < 1200 * 590) {
        for (const auto &entry : std::filesystem::directory_iterator(runtime.path))
            if (entry.path().filename().string().rfind("wayland-screenshot", 0) == 0)
                std::filesystem::remove(entry.path());
        auto shooter = spawn({"/usr/bin/weston-screenshooter"}, runtime.path, env, {"DISPLAY"});
        shooter->wait_exit();
        for (const auto &entry : std::filesystem::directory_iterator(runtime.path)) {
            if (entry.path().filename().string().rfind("wayland-screenshot", 0) != 0) continue;
            if (!decode_png_bytes(read_file(entry.path().string()), shot_width, shot_height, shot)) continue;
            red = 0;
            for (size_t i = 0; i + 2 < shot.size(); i += 3)
                red += near({shot[i], shot[i + 1], shot[i + 2]}, {200, 40, 40});
        }
        shot_error = shooter->stderr_text();
    }
    EXPECT_GE(red, 1200 * 590) << shot_error;
    // The red rows start 100 below the window's top edge; the title bar sits
    // above it, its middle row one colour (but for the title's letters and
    // the buttons) across the window, which the desktop's pattern is not.
    int top = shot_height, left = shot_width, right = 0;
    for (int y = 0; y < shot_height; ++y)
        for (int x = 0; x < shot_width; ++x) {
            const u8 *p = &shot[(static_cast<size_t>(y) * shot_width + x) * 3];
            if (!near({p[0], p[1], p[2]}, {200, 40, 40})) continue;
            top = std::min(top, y), left = std::min(left, x), right = std::max(right, x);
        }
    int bar_row = top - 100 - 12;
    ASSERT_GE(bar_row, 0) << "no room above the window for a title bar";
    std::map<std::array<u8, 3>, int> colours;
    for (int x = left; x <= right; ++x) {
        const u8 *p = &shot[(static_cast<size_t>(bar_row) * shot_width + x) * 3];
        ++colours[{p[0], p[1], p[2]}];
    }
    int most = 0;
    for (const auto &[colour, count] : colours) most = std::max(most, count);
    EXPECT_GE(most, (right - left + 1) * 7 / 10) << "no title bar above the window";
    ::kill(viewer->pid, SIGTERM);
    ASSERT_TRUE(viewer->wait_exit());
    EXPECT_EQ(viewer->exit_status, 0);
    expect_clean_stderr(*viewer);
    ::kill(weston->pid, SIGTERM);
    weston->wait_exit();
}
