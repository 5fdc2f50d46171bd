// Picture quality in the real viewer: a large image shown fitted does not
// alias, zooming in after a step brings the full resolution, and a resize
// after a step fits the new image to the new size.
#include "viewer_driver.h"

#include <cmath>

namespace {

double grey_deviation(const Frame &f, int x0, int y0, int x1, int y1, double *mean = nullptr) {
    double sum = 0, squares = 0;
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            Rgb c = f.at(x, y);
            double g = (c.r + c.g + c.b) / 3.0;
            sum += g;
            squares += g * g;
            ++n;
        }
    double m = sum / n;
    if (mean) *mean = m;
    return std::sqrt(std::max(0.0, squares / n - m * m));
}

// The picture's fine pattern averaged away: a mid grey, flat. The mean
// matters: a window not yet on the screen, or the picture before a step,
// is flat too.
bool shows_flat_grey(const Frame &f, int x0, int y0, int x1, int y1) {
    double mean = 0;
    return grey_deviation(f, x0, y0, x1, y1, &mean) < 10 && std::abs(mean - 127.5) < 15;
}

// Black and white in 1-pixel columns (stripes) or a 1-pixel checker.
void write_pattern(const std::string &path, int width, int height, bool checker) {
    std::vector<u8> pixels(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            u8 v = ((checker ? x + y : x) % 2) ? 255 : 0;
            for (int c = 0; c < 3; ++c) pixels[(static_cast<size_t>(y) * width + x) * 3 + c] = v;
        }
    write_image_as(path, ".png", width, height, 3, pixels);
}

TEST(Quality, FineStripesShownFittedAreAFlatGreyNotAMoirePattern) {
    Temp_Folder folder;
    write_pattern(folder / "stripes.png", 4000, 600, false);  // fits as 1200 x 180, rows 310 to 490
    Viewer v = start_viewer(folder, {"stripes.png"});
    bool met = false;
    double mean = 0;
    Frame f = wait_for_frame(
        v,
        [&](const Frame &f) {
            // The image is there, not the background, from the region's first
            // row to its last: a grab taken while a frame goes up can hold its
            // top rows only.
            for (int row : {320, 479}) {
                grey_deviation(f, 0, row, 1200, row + 1, &mean);
                if (std::abs(mean - 127.5) >= 25) return false;
            }
            grey_deviation(f, 0, 320, 1200, 480, &mean);
            return std::abs(mean - 127.5) < 25;
        },
        met);
    ASSERT_TRUE(met) << v.process->stderr_text();
    double deviation = grey_deviation(f, 0, 320, 1200, 480, &mean);
    EXPECT_LE(deviation, 3.0);
    save_on_failure(f.shot, "stripes");
    quit_with_escape(v);
}

TEST(Quality, ZoomingInAfterAStepBringsTheFullResolution) {
    Temp_Folder folder;
    write_solid_image(folder / "a.png", 300, 200, 3, {40, 200, 60});
    write_pattern(folder / "b.png", 2400, 1600, true);  // fitted at half size: a flat grey
    Viewer v = start_viewer(folder, {"a.png"});
    ASSERT_TRUE(first_frame_shows(v, centre_shows({40, 200, 60})));
    tap_key("Right");
    ASSERT_TRUE(v.process->wait_for_line("ARROW_RIGHT"));
    bool met = false;
    Frame f = wait_for_frame(v, [](const Frame &f) { return shows_flat_grey(f, 500, 300, 700, 500); }, met);
    EXPECT_TRUE(met) << "fitted, the checker should average to grey";

    // Seven notches toward the centre: zoom 2.21, each pixel of the image
    // about 1.1 pixels of the screen. Magnified smoothly the checker beats
    // against the screen's grid, but it must be there: the fitted copy,
    // magnified, would stay a flat grey.
    move_pointer(v.rect.x + 600, v.rect.y + 400);
    wheel(7);
    ASSERT_TRUE(v.process->wait_for_line("Wheel 120", 7));
    f = wait_for_frame(v, [](const Frame &f) { return grey_deviation(f, 550, 350, 650, 450) > 25; }, met);
    EXPECT_TRUE(met) << "the zoomed picture is not sharp: " << grey_deviation(f, 550, 350, 650, 450);
    save_on_failure(f.shot, "detail");
    quit_with_escape(v);
}

// Past half the pixel budget the full resolution is not held: zooming in
// shows a reduced copy, and says so. The picture is fitted at 0.3: its
// columns 2 pixels wide (left half) are finer than the screen can show there
// and average to grey, but survive the reduced copy (0.71 of the picture's
// size); its 1-pixel checker (right half) survives only at full resolution.
TEST(Quality, ZoomingIntoAPictureOverHalfTheBudgetShowsAReducedCopy) {
    Temp_Folder folder;
    const int W = 4000, H = 1000;  // fitted as 1200 x 300, rows 250 to 550
    std::vector<u8> pixels(static_cast<size_t>(W) * H * 3);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            u8 v = ((x < W / 2 ? x / 2 : x + y) % 2) ? 255 : 0;
            for (int c = 0; c < 3; ++c) pixels[(static_cast<size_t>(y) * W + x) * 3 + c] = v;
        }
    // A BMP: formats that read parts of themselves (JPEG, PNG, TIFF) show those instead.
    write_image_as(folder / "b.bmp", ".bmp", W, H, 3, pixels);
    std::string budget = std::to_string(W * H);
    Viewer v = start_viewer(folder, {"b.bmp"}, {"VIEWER_PIXEL_BUDGET=" + budget});
    bool met = false;
    // Columns count as shown where they vary by more than 25 levels; fitted,
    // the filter leaves only a faint ripple of them.
    auto columns_shown = [](const Frame &f) { return grey_deviation(f, 300, 350, 500, 450) > 25; };
    Frame f = wait_for_frame(
        v,
        [&](const Frame &f) {
            double mean = 0;
            grey_deviation(f, 300, 350, 500, 450, &mean);
            return !columns_shown(f) && std::abs(mean - 127.5) < 15 && shows_flat_grey(f, 700, 350, 900, 450);
        },
        met);
    EXPECT_TRUE(met) << "fitted, both halves should average to grey: " << grey_deviation(f, 300, 350, 500, 450) << " "
                     << grey_deviation(f, 700, 350, 900, 450);
    save_on_failure(f.shot, "reduced-fitted");
    if (!met) return;

    // Twelve notches about the centre: zoom 3.9, each pixel of the picture
    // 1.17 pixels of the screen.
    move_pointer(v.rect.x + 600, v.rect.y + 400);
    wheel(12);
    ASSERT_TRUE(v.process->wait_for_line("Wheel 120", 12));
    std::string said = "b.bmp: 4000 x 1000 pixels, more than the 2000000 shown at full resolution: "
                       "zooming in shows 2828 x 707.\n";
    for (auto end = Clock::now() + DEADLINE; Clock::now() < end && v.process->stderr_text().find(said) == std::string::npos;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(v.process->stderr_text().find(said), std::string::npos) << v.process->stderr_text();
    // The columns come back once the reduced copy is up; the checker stays grey.
    f = wait_for_frame(v, columns_shown, met);
    EXPECT_TRUE(met) << "the reduced copy is not shown: " << grey_deviation(f, 300, 350, 500, 450);
    EXPECT_LT(grey_deviation(f, 700, 350, 900, 450), 10) << "the checker is sharp: the full resolution was held";
    save_on_failure(f.shot, "reduced-detail");
    quit_with_escape(v);
}

TEST(Quality, AResizeAfterAStepFitsTheNewImageToTheNewSize) {
    Temp_Folder folder;
    write_solid_image(folder / "a.png", 300, 200, 3, {40, 200, 60});
    write_solid_image(folder / "b.jpg", 3000, 1000, 3, {200, 60, 40});
    Viewer v = start_viewer(folder, {"a.png"});
    ASSERT_TRUE(first_frame_shows(v, centre_shows({40, 200, 60})));
    tap_key("Right");
    expect_line_then_screen(
        v, "ARROW_RIGHT", 1, [](const Frame &f) { return shows_rectangle(f, 0, 200, 1200, 600, {200, 60, 40}, 1); },
        "the step");
    struct Size {
        int width, height, y0, y1;
    } sizes[] = {{800, 600, 167, 433}, {1000, 500, 84, 416}, {1400, 900, 217, 683}};
    for (const Size &s : sizes) {
        SCOPED_TRACE(s.width);
        resize_window(v.window, s.width, s.height);
        bool met = false;
        Frame f = wait_for_frame(
            v,
            [&](const Frame &f) {
                return f.window.width == s.width && shows_rectangle(f, 0, s.y0, s.width, s.y1, {200, 60, 40}, 1);
            },
            met);
        EXPECT_TRUE(met);
        save_on_failure(f.shot, "resize");
    }
    quit_with_escape(v);
}

}  // namespace
