// Animations in the real viewer: frames appear in order at their delays, a
// loop count ends on the last frame, delays of 0 play at a tenth of a second,
// Space pauses and resumes with a line on stdout, and a step away stops the
// animation while a step onto one (decoded ahead by its loader) plays it.
// Time windows are generous: the order and the stop decide, not the clock.
#include "viewer_driver.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

const Rgb RED = {255, 0, 0}, LIME = {0, 255, 0}, BLUE = {0, 0, 255}, YELLOW = {255, 255, 0}, CYAN = {0, 255, 255};

// The colour at the window's centre, one pixel grabbed.
Rgb centre(const Viewer &v) {
    Screen_Image s = grab_screen({v.rect.x + v.rect.width / 2, v.rect.y + v.rect.height / 2, 1, 1});
    return s.at(s.x, s.y);
}

struct Segment {
    Rgb colour;
    double seconds;  // how long it stayed, as far as sampling saw
};

// The colours the centre showed for `seconds`, repeats merged; colours off
// `palette` (a frame being drawn) are skipped.
std::vector<Segment> watch_centre(const Viewer &v, double seconds, const std::vector<Rgb> &palette) {
    std::vector<Segment> seen;
    auto start = Clock::now(), last = start;
    while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
        Rgb c = centre(v);
        auto now = Clock::now();
        bool known = false;
        for (const Rgb &p : palette) known = known || near(c, p, 8);
        if (known) {
            if (seen.empty() || !near(seen.back().colour, c, 8)) seen.push_back({c, 0});
            seen.back().seconds += std::chrono::duration<double>(now - last).count();
        }
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return seen;
}

std::string describe(const std::vector<Segment> &seen) {
    std::string out;
    for (const Segment &s : seen) {
        char line[64];
        std::snprintf(line, sizeof line, "(%d,%d,%d) %d ms\n", s.colour.r, s.colour.g, s.colour.b,
                      static_cast<int>(s.seconds * 1000));
        out += line;
    }
    return out;
}

TEST(Animation, FramesComeInOrderAtTheirDelaysAndTheLoopCountEndsOnTheLastFrame) {
    Temp_Folder folder;
    // Two plays of red, lime, blue at 400 ms each.
    ASSERT_TRUE(made_in(folder, "convert -delay 40 -size 300x200 xc:red xc:lime xc:blue -loop 2 rgb.gif"));
    Viewer v = start_viewer(folder, {"rgb.gif"});
    ASSERT_TRUE(first_frame_shows(v, centre_shows(RED)));
    std::vector<Segment> seen = watch_centre(v, 4.0, {RED, LIME, BLUE});
    // The first frame's time may be over before watching begins (a slow start
    // of the GL context, as under a sanitizer): it was seen above.
    if (!seen.empty() && near(seen[0].colour, LIME, 8)) seen.insert(seen.begin(), {RED, 0});
    std::vector<Rgb> order = {RED, LIME, BLUE, RED, LIME, BLUE};
    ASSERT_EQ(seen.size(), order.size()) << describe(seen);
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_TRUE(near(seen[i].colour, order[i], 8)) << i << "\n" << describe(seen);
        // Each whole frame stays about its 400 ms; the first was partly gone before watching began.
        if (i > 0 && i + 1 < order.size()) {
            EXPECT_GT(seen[i].seconds, 0.2) << i << "\n" << describe(seen);
            EXPECT_LT(seen[i].seconds, 1.2) << i << "\n" << describe(seen);
        }
    }
    // The last frame stays: the two plays are over.
    EXPECT_GT(seen.back().seconds, 1.0) << describe(seen);
    quit_with_escape(v);
}

TEST(Animation, DelaysOfZeroPlayAtATenthOfASecond) {
    Temp_Folder folder;
    ASSERT_TRUE(made_in(folder, "convert -delay 0 -size 300x200 xc:red xc:lime -loop 0 fast.gif"));
    Viewer v = start_viewer(folder, {"fast.gif"});
    ASSERT_TRUE(first_frame_shows(v, centre_shows(RED)));
    std::vector<Segment> seen = watch_centre(v, 2.0, {RED, LIME});
    // At 100 ms a frame: about 20 changes in 2 s. Played as written (0 ms, as
    // fast as frames can be drawn) it would be several times that.
    EXPECT_GE(seen.size(), 8u) << describe(seen);
    EXPECT_LE(seen.size(), 30u) << describe(seen);
    quit_with_escape(v);
}

TEST(Animation, SpacePausesAndResumesAndStepsStopAndStartPlayback) {
    Temp_Folder folder;
    ASSERT_TRUE(made_in(folder, "convert -delay 20 -size 300x200 xc:red xc:lime -loop 0 a.gif && convert -size 300x200 "
                    "xc:blue b.png && convert -size 300x200 xc:yellow c1.png && convert -size 300x200 xc:cyan c2.png "
                    "&& img2webp -loop 0 -lossless -d 200 c1.png c2.png -o c.webp && rm c1.png c2.png"));
    Viewer v = start_viewer(folder, {"a.gif"});
    ASSERT_TRUE(first_frame_shows(v, centre_shows(RED)));
    bool met = false;
    wait_for_frame(v, centre_shows(LIME), met);
    EXPECT_TRUE(met) << "the animation does not play";

    tap_key("space");
    ASSERT_TRUE(v.process->wait_for_line("Animation paused")) << v.process->stdout_text();
    std::vector<Segment> paused = watch_centre(v, 1.0, {RED, LIME});
    EXPECT_EQ(paused.size(), 1u) << "changed while paused\n" << describe(paused);
    tap_key("space");
    ASSERT_TRUE(v.process->wait_for_line("Animation playing")) << v.process->stdout_text();
    EXPECT_GE(watch_centre(v, 1.0, {RED, LIME}).size(), 2u) << "did not resume";

    // Onto a still image: it stays; onto an animated WebP: it plays.
    tap_key("Right");
    ASSERT_TRUE(v.process->wait_for_line("ARROW_RIGHT", 1));
    wait_for_frame(v, centre_shows(BLUE), met);
    EXPECT_TRUE(met);
    EXPECT_EQ(watch_centre(v, 0.8, {RED, LIME, BLUE}).size(), 1u);
    tap_key("Right");
    ASSERT_TRUE(v.process->wait_for_line("ARROW_RIGHT", 2));
    std::vector<Segment> webp = watch_centre(v, 1.5, {YELLOW, CYAN});
    EXPECT_GE(webp.size(), 3u) << describe(webp);
    // Back past the still to the GIF, which plays again from its first frame.
    tap_key("Left");
    tap_key("Left");
    ASSERT_TRUE(v.process->wait_for_line("ARROW_LEFT", 2));
    std::vector<Segment> again = watch_centre(v, 1.5, {RED, LIME});
    EXPECT_GE(again.size(), 3u) << describe(again);
    EXPECT_EQ(count_lines(*v.process, "Animation paused"), 1);
    quit_with_escape(v);
}

}  // namespace
