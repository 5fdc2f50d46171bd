// Stepping through the folder in the real viewer: keys, wrap-around, held
// keys, several presses in one frame, modifiers, one-image folders and a
// damaged image among good ones.
#include "viewer_driver.h"

#include <thread>

#include <csignal>
#include <cstdlib>

namespace {

const Rgb RED = {220, 40, 40}, GREEN = {40, 200, 60}, BLUE = {40, 70, 220}, YELLOW = {230, 210, 40};

// a.png red, b.png green, c.png blue, and a file that is not an image.
void three_images(const Temp_Folder &folder) {
    write_solid_image(folder / "a.png", 300, 200, 3, RED);
    write_solid_image(folder / "b.png", 300, 200, 3, GREEN);
    write_solid_image(folder / "c.png", 300, 200, 3, BLUE);
    write_text_file(folder / "notes.txt", "not an image");
}

TEST(Stepping, EveryStepKeyStepsItsWayAndWrapsAroundBothEnds) {
    Temp_Folder folder;
    three_images(folder);
    Viewer v = start_viewer(folder, {"b.png"});
    ASSERT_TRUE(first_frame_shows(v, centre_shows(GREEN))) << v.process->stderr_text();
    bool met = false;

    struct Case {
        const char *key, *line;
        Rgb shows;
    } cases[] = {
        {"Right", "ARROW_RIGHT", BLUE},          {"d", "(enum out of range: 68)", RED}, // past the last: the first
        {"l", "(enum out of range: 76)", GREEN}, {"Left", "ARROW_LEFT", RED},
        {"a", "(enum out of range: 65)", BLUE}, // before the first: the last
        {"h", "(enum out of range: 72)", GREEN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        tap_key(c.key);
        expect_line_then_screen(v, c.line, 1, centre_shows(c.shows), c.key);
    }
    // The new image stands at zoom 1, fitted and centred like the first.
    Frame f = wait_for_frame(v, centre_shows(GREEN), met);
    EXPECT_TRUE(shows_rectangle(f, 450, 300, 750, 500, GREEN));
    quit_with_escape(v);
}

TEST(Stepping, AHeldKeyStepsOnceAndShiftDoesNotMatter) {
    Temp_Folder folder;
    three_images(folder);
    Viewer v = start_viewer(folder, {"a.png"});
    ASSERT_TRUE(first_frame_shows(v, centre_shows(RED))) << v.process->stderr_text();
    bool met = false;

    if (!on_wayland()) watch_keys(v.window);
    key_down("Right");
    if (on_wayland()) {
        // Wayland repeats in the client: held past the delay and ten repeats at the compositor's rate.
        std::this_thread::sleep_for(std::chrono::milliseconds(600 + 10 * 40 + 200));
    } else {
        // Let the server repeat the key many times before letting go.
        EXPECT_TRUE(wait_for_key_presses("Right", 10));
    }
    key_up("Right");
    // A later event that prints: once it shows, every repeat before it was handled.
    button(1, true);
    button(1, false);
    ASSERT_TRUE(v.process->wait_for_line("Stop dragging"));
    EXPECT_EQ(count_lines(*v.process, "ARROW_RIGHT"), 1);
    wait_for_frame(v, centre_shows(GREEN), met);
    EXPECT_TRUE(met);

    key_down("Shift_L");
    tap_key("d");
    key_up("Shift_L");
    expect_line_then_screen(v, "(enum out of range: 68)", 1, centre_shows(BLUE), "Shift+D");
    key_down("Control_L");
    tap_key("h");
    key_up("Control_L");
    expect_line_then_screen(v, "(enum out of range: 72)", 1, centre_shows(GREEN), "Ctrl+H");
    quit_with_escape(v);
}

TEST(Stepping, TwoPressesInOneFrameMakeTwoSteps) {
    Temp_Folder folder;
    three_images(folder);
    write_solid_image(folder / "d.png", 300, 200, 3, YELLOW);
    Viewer v = start_viewer(folder, {"a.png"});
    ASSERT_TRUE(first_frame_shows(v, centre_shows(RED))) << v.process->stderr_text();

    // Frozen, the viewer finds both presses waiting at its next pump.
    v.process->pause();
    tap_key("Right");
    tap_key("Right");
    v.process->resume();
    // The second step waits for the loader the first one started: c, not b.
    expect_line_then_screen(v, "ARROW_RIGHT", 2, centre_shows(BLUE), "two steps");
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", 3, centre_shows(YELLOW), "one more");
    v.process->pause();
    tap_key("Left");
    tap_key("Right");
    tap_key("Left");
    v.process->resume();
    expect_line_then_screen(v, "ARROW_LEFT", 2, centre_shows(BLUE), "back, forth, back");
    quit_with_escape(v);
}

TEST(Stepping, AOneImageFolderShowsThatImageAgainEitherWay) {
    Temp_Folder folder;
    write_solid_image(folder / "only.jpg", 300, 200, 3, BLUE);
    write_text_file(folder / "readme.png", "a name is not enough");
    Viewer v = start_viewer(folder, {"only.jpg"});
    ASSERT_TRUE(first_frame_shows(v, centre_shows(BLUE))) << v.process->stderr_text();
    for (int i = 1; i <= 3; ++i) {
        tap_key("Right");
        expect_line_then_screen(v, "ARROW_RIGHT", i, centre_shows(BLUE), "forward");
        tap_key("Left");
        expect_line_then_screen(v, "ARROW_LEFT", i, centre_shows(BLUE), "back");
    }
    quit_with_escape(v);
}

TEST(Stepping, ADamagedImageShowsItsNameAloneAndSteppingGoesOnPastIt) {
    Temp_Folder folder;
    three_images(folder);
    // b.png keeps a sound header and loses its pixels.
    std::string whole = read_file(folder / "b.png");
    write_text_file(folder / "b.png", whole.substr(0, 60));
    Viewer v = start_viewer(folder, {"a.png"});
    ASSERT_TRUE(first_frame_shows(v, centre_shows(RED))) << v.process->stderr_text();

    auto background_with_caption = [](const Frame &f) {
        return near(f.at(600, 400), BACKGROUND) && white_pixels(f, 500, 712 - 30, 700, 713) > 30;
    };
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", 1, background_with_caption, "onto the damaged image");
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", 2, centre_shows(BLUE), "past it");
    tap_key("Left");
    expect_line_then_screen(v, "ARROW_LEFT", 1, background_with_caption, "back onto it");
    tap_key("Left");
    expect_line_then_screen(v, "ARROW_LEFT", 2, centre_shows(RED), "back past it");
    tap_key("Left");
    expect_line_then_screen(v, "ARROW_LEFT", 3, centre_shows(BLUE), "wrapping");

    tap_key("Escape");
    ASSERT_TRUE(v.process->wait_exit());
    EXPECT_EQ(v.process->exit_status, 0);
    EXPECT_NE(v.process->stderr_text().find("Unable to load bitmap 'b.png'."), std::string::npos);
    expect_clean_stderr(*v.process);
}

} // namespace

namespace {

// A neighbour that takes a while to decode: 48 MP of PNG (12 MP in a
// sanitizer build, where our own code runs ten times slower), all one colour.
void write_slow_image(const std::string &path) {
    bool sanitized = viewer_sanitizer() != NO_SANITIZER;
    const int width = sanitized ? 4000 : 8000, height = sanitized ? 3000 : 6000;
    Large_Png_Options solid;
    solid.gradient = true;
    solid.top = solid.bottom = {40, 200, 60};
    ASSERT_TRUE(write_large_png(path, width, height, solid)) << path;
}

// The window is up well before the first picture (a large image decodes
// meanwhile) and before OpenGL has started: presses made then are steps all
// the same, and the window says whose it is from the start.
TEST(Stepping, PressesMadeBeforeTheFirstPictureAreAllSteps) {
    Temp_Folder folder;
    Large_Png_Options gradient;  // 24 MP of 16-bit RGB
    gradient.kind = Large_Png_Options::RGB16;
    gradient.gradient = true;
    gradient.top = {255, 0, 0};
    gradient.bottom = {0, 0, 255};
    ASSERT_TRUE(write_large_png(folder / "a.png", 6000, 4000, gradient));
    write_solid_image(folder / "b.png", 300, 200, 3, GREEN);
    write_solid_image(folder / "c.png", 300, 200, 3, BLUE);
    Viewer v = start_viewer(folder, {"a.png"});
    ASSERT_NE(v.window, 0u) << v.process->stderr_text();
    Window_Identity identity = window_identity(v.window);
    // X11's class is the program's name; Wayland's app id that of the desktop file.
    std::string program = std::filesystem::path(viewer_binary()).filename().string();
    EXPECT_EQ(identity.class_name, on_wayland() ? "orvane" : program);
    EXPECT_EQ(identity.pid, v.process->pid);
    EXPECT_TRUE(identity.takes_close_requests);

    tap_key("Right");
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", 2, centre_shows(BLUE), "two presses before the first picture");
    // The window manager's close request reaches the viewer once it is up too.
    send_close_request(v.window);
    ASSERT_TRUE(v.process->wait_exit());
    EXPECT_EQ(v.process->exit_status, 0);
    expect_clean_stderr(*v.process);
}

// Presses and releases sent all at once, each pair with one timestamp, are as
// many steps: only the window system's own repeat flag makes a repeat. (SDL's
// X11 driver guesses repeats from timestamps instead.)
TEST(Stepping, AFloodOfPressesIsAsManySteps) {
    const char *system = std::getenv("ORVANE_WINDOW_SYSTEM");
    if (system && std::string(system) == "sdl") GTEST_SKIP() << "SDL tells repeats by their timing";
    Temp_Folder folder;
    write_solid_image(folder / "a.png", 30, 20, 3, {200, 60, 40});
    write_solid_image(folder / "b.png", 30, 20, 3, {40, 70, 220});
    Viewer v = start_viewer(folder, {"a.png"});
    ASSERT_TRUE(first_frame_shows(v, centre_shows({200, 60, 40})));
    key_flood("Right", 41);
    // 41 steps in a folder of two: the other image.
    expect_line_then_screen(v, "ARROW_RIGHT", 41, centre_shows({40, 70, 220}), "41 presses, 41 steps");
    quit_with_escape(v);
    EXPECT_EQ(count_lines(*v.process, "ARROW_RIGHT"), 41);
}

TEST(Stepping, PressesMadeWhileAStepWaitsAreAllTakenInOrder) {
    Temp_Folder folder;
    write_solid_image(folder / "a.png", 300, 200, 3, {200, 60, 40});
    write_slow_image(folder / "b.png");
    write_slow_image(folder / "c.png");
    write_solid_image(folder / "d.png", 300, 200, 3, {40, 70, 220});
    Viewer v = start_viewer(folder, {"a.png"});
    ASSERT_TRUE(first_frame_shows(v, centre_shows({200, 60, 40})));
    // At once: the second and third presses come while the first step may still wait.
    tap_key("Right");
    tap_key("Right");
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", 3, centre_shows({40, 70, 220}), "three presses, three steps");
    EXPECT_EQ(count_lines(*v.process, "ARROW_RIGHT"), 3);
    quit_with_escape(v);
}

TEST(Stepping, EscapeCloseAndTerminationEndTheViewerEvenWhileAStepWaits) {
    Temp_Folder folder;
    write_solid_image(folder / "a.png", 300, 200, 3, {200, 60, 40});
    write_slow_image(folder / "b.png");
    enum Ending { ESCAPE_KEY, CLOSE_REQUEST, TERMINATION };
    for (Ending ending : {ESCAPE_KEY, CLOSE_REQUEST, TERMINATION}) {
        SCOPED_TRACE(ending == ESCAPE_KEY ? "Escape" : ending == CLOSE_REQUEST ? "close request" : "SIGTERM");
        Viewer v = start_viewer(folder, {"a.png"});
        ASSERT_TRUE(first_frame_shows(v, centre_shows({200, 60, 40})));
        tap_key("Left");
        tap_key("Right");  // b.png: the next loader may well still be decoding it
        ASSERT_TRUE(v.process->wait_for_line("ARROW_RIGHT"));
        if (ending == CLOSE_REQUEST) send_close_request(v.window);
        else if (ending == TERMINATION) ::kill(v.process->pid, SIGTERM);
        else tap_key("Escape");
        ASSERT_TRUE(v.process->wait_exit());
        EXPECT_EQ(v.process->exit_status, 0);
        expect_clean_stderr(*v.process);
    }
}

}  // namespace
