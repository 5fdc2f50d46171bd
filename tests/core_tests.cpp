// The viewer's own procedures in this process, on a real window and rendering
// context under Xvfb and real loader threads in a real folder: dispatch rules,
// resize handling and the hand-over of bitmaps between slots.
#include "harness.h"
#include "app/viewer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

using namespace harness;

namespace {

Input_Event key(Key_Code code, bool down, bool repeat = false) {
    Input_Event e;
    e.kind = KEY_INPUT;
    e.key = code;
    e.is_down = down ? 1 : 0;
    e.auto_repeat = repeat;
    return e;
}

Input_Event of_kind(u32 kind) {
    Input_Event e;
    e.kind = kind;
    return e;
}

const Key_Code D = static_cast<Key_Code>('D'), A = static_cast<Key_Code>('A');

// Runs the events as one frame's dispatch; returns what it printed.
std::string dispatch_frame(const std::vector<Input_Event> &events, bool &quit) {
    testing::internal::CaptureStdout();
    for (const Input_Event &e : events) dispatch_event(e, quit);
    return testing::internal::GetCapturedStdout();
}

// Started once: the viewer's globals and its window are one per process.
class Core : public testing::Test {
protected:
    static Temp_Folder *folder;

    static void SetUpTestSuite() {
        x_server();
        folder = new Temp_Folder;
        const char *names[] = {"a.png", "b.png", "c.png"};
        for (int i = 0; i < 3; ++i)
            write_solid_image(*folder / names[i], 10 * (i + 1), 8, 3, {static_cast<u8>(80 * i), 90, 40});
        ASSERT_EQ(chdir(folder->path.c_str()), 0);
        testing::internal::CaptureStdout();
        int status = start_viewer("a.png");
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(status, 0);
    }

    // Loaders read the globals: they must be done before those are torn down.
    static void TearDownTestSuite() {
        for (Direction direction : DIRECTIONS) finish_loader(direction);
    }
};
Temp_Folder *Core::folder = nullptr;

TEST_F(Core, APassGoesOnAfterACloseRequestAndOnlyFreshPressesStep) {
    std::string before = current.path;
    bool quit = false;
    std::string said = dispatch_frame({key(D, true, true), key(D, false), key(ESCAPE, false), of_kind(CHARACTER_INPUT),
                                       key(UNKNOWN, true), key(SPACEBAR, true)},
                                      quit);
    EXPECT_FALSE(quit);
    EXPECT_EQ(current.path, before);
    EXPECT_EQ(said, "");

    said = dispatch_frame({of_kind(CLOSE_REQUEST), key(D, true)}, quit);
    EXPECT_TRUE(quit);
    EXPECT_NE(current.path, before);  // the press after the close still stepped
    EXPECT_EQ(said, "(enum out of range: 68)\n");

    quit = false;
    dispatch_frame({key(ESCAPE, true, true)}, quit);  // repeats of Escape count
    EXPECT_TRUE(quit);
}

TEST_F(Core, AForwardAndABackStepHandPixelsOverWithoutDecodingAgain) {
    const u8 *shown = current.bitmap.data.get();
    std::string name = current.path;
    bool quit = false;
    dispatch_frame({key(ARROW_RIGHT, true), key(A, true)}, quit);  // both in one frame
    EXPECT_EQ(current.path, name);
    EXPECT_EQ(current.bitmap.data.get(), shown);  // the same buffer came back
    EXPECT_NE(neighbours[NEXT].slot.bitmap.data.get(), shown);
    EXPECT_EQ(current_texture.width, current.bitmap.width);

    // Two forward steps in one frame: the second waits for the loader the first started.
    dispatch_frame({key(ARROW_RIGHT, true), key(ARROW_RIGHT, true), key(ARROW_RIGHT, true)}, quit);
    EXPECT_EQ(current.path, name);  // three images: round the folder
    EXPECT_NE(current.bitmap.data, nullptr);
}

TEST_F(Core, WheelAndF11ChangeTheViewAndAStepResetsIt) {
    bool quit = false;
    Input_Event wheel = of_kind(WHEEL_INPUT);
    wheel.wheel_amount = 240;
    std::string said = dispatch_frame({wheel}, quit);
    EXPECT_FLOAT_EQ(view.zoom, 1.24f);
    EXPECT_EQ(said.rfind("Wheel 240\n1.24\n", 0), 0u) << said;

    said = dispatch_frame({key(F11, true), key(F11, true, true)}, quit);  // a repeat toggles too
    EXPECT_EQ(said, "desire_fullscreen=true\ndesire_fullscreen=false\n");
    EXPECT_FALSE(is_fullscreen);

    dispatch_frame({key(ARROW_LEFT, true)}, quit);
    EXPECT_EQ(view.zoom, 1.0f);
    EXPECT_EQ(view.pan_offset.x, 0.0f);
    EXPECT_EQ(view.pan_offset.y, 0.0f);
}

// However many notches come, the zoom stops at the picture's bounds and what
// is printed is the bounded zoom, never "inf" or "nan".
TEST_F(Core, EndlessWheelNotchesStopAtThePicturesBounds) {
    bool quit = false;
    Zoom_Bounds bounds = zoom_bounds(current_texture.width, current_texture.height, window_width, window_height);
    for (s32 amount : {120, -120}) {
        SCOPED_TRACE(amount);
        Input_Event wheel = of_kind(WHEEL_INPUT);
        wheel.wheel_amount = amount;
        std::string said = dispatch_frame(std::vector<Input_Event>(1000, wheel), quit);
        EXPECT_EQ(said.find("inf"), std::string::npos);
        EXPECT_EQ(said.find("nan"), std::string::npos);
        EXPECT_EQ(view.zoom, amount > 0 ? bounds.most : bounds.least);
        std::string last = said.substr(said.rfind('\n', said.size() - 2) + 1);
        EXPECT_EQ(last, format_text("%\n", view.zoom));
        EXPECT_TRUE(std::isfinite(view.pan_offset.x) && std::isfinite(view.pan_offset.y));
    }
    dispatch_frame({key(static_cast<Key_Code>('0'), true)}, quit);
    EXPECT_EQ(view.zoom, 1.0f);
}

TEST_F(Core, NothingIsDrawnWhileNothingChangesAndOneChangeDrawsOnce) {
    bool quit = false;
    for (int pass = 0; pass < 4; ++pass) run_one_pass(quit);  // whatever the window still had to say
    u64 before = presented_frame_count();
    auto start = Clock::now();
    int passes = 0;
    while (Clock::now() - start < std::chrono::seconds(1)) {
        run_one_pass(quit);
        ++passes;
    }
    EXPECT_EQ(presented_frame_count(), before) << "over " << passes << " idle passes";
    EXPECT_LT(passes, 50) << "an idle pass should sleep until something happens";

    Input_Event wheel = of_kind(WHEEL_INPUT);
    wheel.wheel_amount = 120;
    testing::internal::CaptureStdout();
    dispatch_event(wheel, quit);
    testing::internal::GetCapturedStdout();
    run_one_pass(quit);
    EXPECT_EQ(presented_frame_count(), before + 1);
    run_one_pass(quit);
    EXPECT_EQ(presented_frame_count(), before + 1);
    EXPECT_FALSE(quit);
}

TEST_F(Core, TheCaptionFontIsRemadeOnlyWhenTheSizeChanges) {
    Window *other = reinterpret_cast<Window *>(&folder);  // any window that is not ours
    s32 width = window_width, height = window_height;
    Font *font = caption_font;

    handle_resizes({{the_window, width, height}});  // the same size again
    EXPECT_EQ(caption_font, font);

    handle_resizes({{other, 640, 480}});  // another window's record
    EXPECT_EQ(window_width, width);
    EXPECT_EQ(caption_font, font);

    handle_resizes({{the_window, width + 1, height}});  // width only: new font, same size
    EXPECT_NE(caption_font, font);
    EXPECT_EQ(caption_font->pixel_height, height / 24);
    EXPECT_EQ(window_width, width + 1);

    handle_resizes({{the_window, width, 23}});
    EXPECT_EQ(caption_font->pixel_height, 0);
    bool quit = false;
    run_one_pass(quit);  // draws with the size-0 font
    EXPECT_FALSE(quit);
    handle_resizes({{the_window, width, height}});
    EXPECT_EQ(caption_font->pixel_height, height / 24);
}

TEST_F(Core, AnAnimationPlaysOnlyWhileSeenAndPausesOnSpace) {
    // Two 8 x 8 frames at 100 ms, for ever; first in the folder order after a wrap.
    ASSERT_TRUE(made_in(*folder, "convert -delay 10 -size 8x8 xc:red xc:blue -loop 0 d.gif"));
    bool quit = false;
    for (int i = 0; i < 8 && current.path != "d.gif"; ++i) dispatch_frame({key(ARROW_RIGHT, true)}, quit);
    ASSERT_EQ(current.path, "d.gif");
    ASSERT_NE(current.animation.get(), nullptr);

    // Runs passes for about `seconds`; how many frames were presented meanwhile.
    auto presented_over = [&](double seconds) {
        u64 before = presented_frame_count();
        for (auto start = Clock::now(); Clock::now() - start < std::chrono::duration<double>(seconds);)
            run_one_pass(quit);
        return presented_frame_count() - before;
    };
    EXPECT_GE(presented_over(1.0), 3u);
    EXPECT_GT(playback.shown_frame, 2u);

    dispatch_frame({of_kind(WINDOW_HIDDEN)}, quit);
    u64 frame = playback.shown_frame;
    EXPECT_EQ(presented_over(1.0), 0u);
    EXPECT_EQ(playback.shown_frame, frame);  // hidden: not a frame further
    dispatch_frame({of_kind(WINDOW_EXPOSED)}, quit);
    EXPECT_GE(presented_over(0.6), 2u);

    EXPECT_EQ(dispatch_frame({key(SPACEBAR, true)}, quit), "Animation paused\n");
    presented_over(0.2);
    frame = playback.shown_frame;
    EXPECT_EQ(presented_over(0.6), 0u);
    EXPECT_EQ(playback.shown_frame, frame);
    EXPECT_EQ(dispatch_frame({key(SPACEBAR, true)}, quit), "Animation playing\n");
    EXPECT_GE(presented_over(0.6), 2u);

    // A step away stops it; the folder is as it was for the tests before.
    std::remove((*folder / "d.gif").c_str());
    dispatch_frame({key(ARROW_RIGHT, true)}, quit);
    EXPECT_EQ(current.animation.get(), nullptr);
    EXPECT_FALSE(quit);
}

}  // namespace
