// The formats people have, in the real viewer: files written by ImageMagick
// and cjxl (as a phone, a browser or a scanner would leave them) show their
// colour at the fitted rectangle, in the folder order whatever their names;
// a portrait photo's orientation turns it upright; a truncated HDR neighbour
// costs only itself; a camera's raw file shows its preview, then its raw
// data; an SVG drawing stays sharp zoomed in; a picture too large to hold
// whole opens, and shows its own pixels at one to one.
#include "viewer_driver.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

const Rgb COLOUR = {200, 60, 40};

TEST(Formats, EachFormatShowsItsColourAtTheFittedRectangle) {
    Temp_Folder folder;
    std::string solid = "convert -size 300x200 xc:'rgb(200,60,40)' ";
    struct Case {
        const char *name, *command;
        int tolerance;
    } cases[] = {
        {"photo.webp", "%s -quality 95 photo.webp", 8},
        {"lossless.webp", "%s -define webp:lossless=true lossless.webp", 4},
        {"phone.heic", "%s -quality 95 phone.heic", 8},
        {"phone.avif", "%s -quality 95 phone.avif", 8},
        {"scan.tiff", "%s -compress lzw scan.tiff", 4},
        {"deep.png", "%s -depth 16 deep.png", 4},
        {"print.jpg", "%s -colorspace CMYK -quality 98 print.jpg", 8},
        {"next.jxl", "%s next.ppm && cjxl -d 0 next.ppm next.jxl && rm next.ppm", 4},
        {"notes.txt", "%s png:notes.txt", 4},  // a PNG with another name: the header decides
    };
    for (const Case &c : cases) {
        char command[512];
        std::snprintf(command, sizeof command, c.command, solid.c_str());
        ASSERT_TRUE(made_in(folder, command)) << command;
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Viewer v = start_viewer(folder, {c.name});
        bool met = false;
        Frame f = wait_for_frame(
            v,
            [&](const Frame &f) {
                return shows_rectangle(f, 450, 300, 750, 500, COLOUR, 1) &&
                       near(f.at(600, 400), COLOUR, c.tolerance);
            },
            met);
        EXPECT_TRUE(met) << v.process->stderr_text();
        save_on_failure(f.shot, "format");
        quit_with_escape(v);
    }
}

TEST(Formats, APortraitPhotoStandsUprightAndFitsAsAPortrait) {
    Temp_Folder folder;
    // Stored on its side, 400 x 300, red on top as stored; orientation 6 says
    // turn it a quarter clockwise: upright 300 x 400 with red on the right.
    ASSERT_TRUE(made_in(folder, "convert -size 400x150 xc:red -size 400x150 xc:blue -append stored.jpg"));
    write_text_file(folder / "side.jpg", with_jpeg_segment(read_file(folder / "stored.jpg"), 0xE1,
                                                           std::string("Exif\0\0", 6) + exif_orientation_block(6)));
    std::remove((folder / "stored.jpg").c_str());
    Viewer v = start_viewer(folder, {"side.jpg"});
    bool met = false;
    Frame f = wait_for_frame(
        v,
        [](const Frame &f) {
            return near(f.at(700, 400), {254, 0, 0}, 12) && near(f.at(500, 400), {0, 0, 254}, 12) &&
                   near(f.at(448, 400), BACKGROUND) && near(f.at(751, 400), BACKGROUND) &&
                   !near(f.at(600, 201), BACKGROUND, 30) && near(f.at(600, 198), BACKGROUND);
        },
        met);
    EXPECT_TRUE(met) << v.process->stderr_text();
    save_on_failure(f.shot, "portrait");
    quit_with_escape(v);
}

TEST(Formats, ATruncatedHdrNeighbourCostsOnlyItself) {
    Temp_Folder folder;
    write_solid_image(folder / "a.png", 300, 200, 3, COLOUR);
    write_text_file(folder / "b.hdr", std::string("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 64 +X 64\n\x02\x02\x00\x40\x00", 52));
    write_solid_image(folder / "c.png", 300, 200, 3, {40, 200, 60});
    Viewer v = start_viewer(folder, {"a.png"});
    ASSERT_TRUE(first_frame_shows(v, centre_shows(COLOUR)));
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", 1, centre_shows(BACKGROUND), "the damaged HDR: its name alone");
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", 2, centre_shows({40, 200, 60}), "and on past it");
    EXPECT_NE(v.process->stderr_text().find("Unable to load bitmap 'b.hdr'."), std::string::npos);
    quit_with_escape(v);
}

// HEIF, AVIF and JPEG XL decode in processes forked once their module is
// loaded; the first processes are forked before, while the viewer starts.
// Stepping from a JPEG (which the first process decodes, and is kept for)
// onto each of them must show it all the same, an animated AVIF included.
TEST(Formats, DecodersLoadedLateServeTheNeighboursOfTheFirstImage) {
    Temp_Folder folder;
    std::string solid = "convert -size 300x200 xc:";
    ASSERT_TRUE(made_in(folder, solid + "'rgb(200,60,40)' -quality 95 a.jpg && " + solid +
                    "'rgb(40,200,60)' -quality 95 b.heic && " + solid + "'rgb(40,60,200)' f1.png && " + solid +
                    "'rgb(40,60,200)' f2.png && avifenc -l --fps 5 f1.png f2.png c.avif && " + solid +
                    "'rgb(220,220,40)' d.ppm && cjxl -d 0 d.ppm d.jxl && rm f1.png f2.png d.ppm"));
    Viewer v = start_viewer(folder, {"a.jpg"});
    ASSERT_TRUE(first_frame_shows(v, centre_shows(COLOUR)));
    const Rgb after[] = {{40, 200, 60}, {40, 60, 200}, {220, 220, 40}, COLOUR};
    for (int step = 0; step < 4; ++step) {
        tap_key("Right");
        expect_line_then_screen(v, "ARROW_RIGHT", step + 1, centre_shows(after[step]), "step " + std::to_string(step + 1));
    }
    EXPECT_EQ(v.process->stderr_text().find("Unable to load bitmap"), std::string::npos) << v.process->stderr_text();
    quit_with_escape(v);
}

// Without its module beside it, the decoding program still decodes what it
// links, and a HEIF file is refused with the reason.
TEST(Formats, WithoutTheModuleHeifIsRefusedAndPngStillShows) {
    Temp_Folder folder, programs;
    namespace fs = std::filesystem;
    fs::path built = fs::path(viewer_binary()).parent_path();
    fs::copy_file(built / "viewer", programs / "viewer");
    fs::copy_file(built / "viewer-decode", programs / "viewer-decode");
    write_solid_image(folder / "a.png", 300, 200, 3, COLOUR);
    ASSERT_TRUE(made_in(folder, "convert -size 300x200 xc:'rgb(40,200,60)' b.heic"));
    x_server();
    Viewer v;
    v.process = spawn({programs / "viewer", "a.png"}, folder.path);
    v.window = find_window(TITLE);
    ASSERT_NE(v.window, 0u) << v.process->stderr_text();
    v.rect = window_rect(v.window);
    focus_window(v.window);
    ASSERT_TRUE(first_frame_shows(v, centre_shows(COLOUR)));
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", 1, centre_shows(BACKGROUND), "the HEIF file: its name alone");
    EXPECT_NE(v.process->stderr_text().find("Unable to load bitmap 'b.heic'.\nb.heic: the decoder's module is missing"),
              std::string::npos)
        << v.process->stderr_text();
    quit_with_escape(v);
}

// A camera's raw file: its preview is what the fitted view shows (here told
// apart from its raw data by a tint), and one to one shows the raw data's own
// pixels: 1-pixel stripes a preview cannot hold.
TEST(Formats, ACameraRawShowsItsPreviewThenItsRawDataAtOneToOne) {
    Temp_Folder folder;
    // A full-size preview, as many cameras write: it covers any screen.
    Dng_Picture raw{2400, 1600, {}}, preview{2400, 1600, {}};
    for (int y = 0; y < raw.height; ++y)
        for (int x = 0; x < raw.width; ++x) raw.rgb.insert(raw.rgb.end(), 3, x % 2 ? 255 : 0);
    const Rgb TINT = {110, 130, 170};
    for (int i = 0; i < preview.width * preview.height; ++i) preview.rgb.insert(preview.rgb.end(), {TINT.r, TINT.g, TINT.b});
    write_text_file(folder / "photo.dng", dng_file(raw, preview, 1));
    Viewer v = start_viewer(folder, {"photo.dng"});
    ASSERT_TRUE(first_frame_shows(v, [&](const Frame &f) { return near(f.at(600, 400), TINT, 8); }))
        << v.process->stderr_text();
    move_pointer(v.rect.x + 600, v.rect.y + 400);
    tap_key("1");
    ASSERT_TRUE(v.process->wait_for_line("One to one"));
    bool met = false;
    Frame f = wait_for_frame(
        v,
        [](const Frame &f) {
            for (int x = 590; x < 610; ++x) {
                Rgb here = f.at(x, 400), next = f.at(x + 1, 400);
                bool dark = here.r < 40 && here.g < 40 && here.b < 40;
                bool light = here.r > 215 && here.g > 215 && here.b > 215;
                if (!(dark || light) || near(here, next, 60)) return false;
            }
            return true;
        },
        met);
    EXPECT_TRUE(met) << "every other screen pixel a stripe of the raw data";
    save_on_failure(f.shot, "raw-one-to-one");
    quit_with_escape(v);
}

// How many pixels of a row lie between the two colours of a black shape on
// white, at the widest of its edges; -1 when the row crosses no edge.
int widest_edge(const Frame &f, int y) {
    int widest = -1, run = 0, last = 0;  // last: -1 dark, 1 light, 0 neither seen yet
    for (int x = 0; x < f.window.width; ++x) {
        Rgb c = f.at(x, y);
        bool dark = c.r < 30 && c.g < 30 && c.b < 30, light = c.r > 225 && c.g > 225 && c.b > 225;
        if (!dark && !light) {
            run += last != 0;
            continue;
        }
        int now = dark ? -1 : 1;
        if (last != 0 && now != last) widest = std::max(widest, run);
        last = now;
        run = 0;
    }
    return widest;
}

// An SVG drawing zoomed in eight times is drawn anew at that zoom: its edges
// stay one screen pixel wide, where the picture's own pixels enlarged would
// blur them over eight. Turned a quarter, the same.
TEST(Formats, AnSvgZoomedInKeepsItsEdgesSharp) {
    Temp_Folder folder;
    write_text_file(folder / "drawing.svg",
                    "<svg xmlns='http://www.w3.org/2000/svg' width='300' height='200'>"
                    "<rect width='300' height='200' fill='#ffffff'/>"
                    "<rect x='100.3' y='50.3' width='100' height='100' fill='#000000'/></svg>");
    Viewer v = start_viewer(folder, {"drawing.svg"});
    ASSERT_TRUE(first_frame_shows(v, [](const Frame &f) {
        return near(f.at(460, 310), WHITE, 4) && near(f.at(600, 400), Rgb{0, 0, 0}, 4);
    })) << v.process->stderr_text();
    for (int press = 0; press < 19; ++press) tap_key("plus");
    ASSERT_TRUE(v.process->wait_for_line("8.6127615"));
    for (const char *turn : {"", "r"}) {
        SCOPED_TRACE(*turn ? "turned" : "upright");
        if (*turn) {
            tap_key(turn);
            ASSERT_TRUE(v.process->wait_for_line("Rotated clockwise: drawing.svg"));
            for (int press = 0; press < 19; ++press) tap_key("plus");
            ASSERT_TRUE(v.process->wait_for_line("8.6127615", 2));
        }
        bool met = false;
        Frame f = wait_for_frame(
            v,
            [](const Frame &f) {
                int edge = widest_edge(f, 400);
                return edge >= 0 && edge <= 1;
            },
            met);
        EXPECT_TRUE(met) << "edge " << widest_edge(f, 400) << " pixels wide";
        save_on_failure(f.shot, "svg-zoomed");
    }
    quit_with_escape(v);
}

// Pictures past the pixel budget (lowered to 4 MP, so that the sanitized
// runs stay quick; the image tests take a 270 MP JPEG past the real one) open
// fitted, each quadrant's colour in its place; one to one at the top-left
// corner shows their own pixels there, a 1-pixel checkerboard, decoded as a
// part: a JPEG, a tiled TIFF with its pyramid of levels and one without (read
// and reduced a band at a time), and a PNG (read a row at a time).
TEST(Formats, PicturesTooLargeToHoldOpenFittedAndShowTheirOwnPixelsAtOneToOne) {
    struct Case {
        const char *name;
        int width, height;
        std::function<bool(const std::string &)> write;
        std::vector<std::string> env;
    } cases[] = {
        {"panorama.jpg", 4096, 2640, [](const std::string &path) { return write_large_jpeg(path, 4096, 2640); },
         {"VIEWER_PIXEL_BUDGET=4194304"}},
        {"pyramid.tif", 4096, 3072,
         [](const std::string &path) { return write_pyramid_tiff(path, 4096, 3072, Pyramid_Options{}); },
         {"VIEWER_PIXEL_BUDGET=4194304"}},
        {"scan.tif", 3072, 2048,
         [](const std::string &path) {
             Pyramid_Options flat;
             flat.levels = false;
             return write_pyramid_tiff(path, 3072, 2048, flat);
         },
         {"VIEWER_PIXEL_BUDGET=4194304"}},
        {"poster.png", 3072, 2048,
         [](const std::string &path) { return write_large_png(path, 3072, 2048, Large_Png_Options{}); },
         {"VIEWER_PIXEL_BUDGET=4194304"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Temp_Folder folder;
        ASSERT_TRUE(c.write(folder / c.name));
        Viewer v = start_viewer(folder, {c.name}, c.env);
        ASSERT_TRUE(first_frame_shows(v, [](const Frame &f) {
            return near(f.at(300, 200), LARGE_RED, 10) && near(f.at(900, 200), LARGE_GREEN, 10) &&
                   near(f.at(300, 600), LARGE_BLUE, 10) && near(f.at(900, 600), LARGE_YELLOW, 10);
        })) << v.process->stderr_text();
        // The pointer on the fitted picture's top-left corner keeps it there at one to one.
        double fit = std::min(1200.0 / c.width, 800.0 / c.height);
        int x0 = static_cast<int>(std::ceil((1200 - c.width * fit) / 2)), y0 = static_cast<int>(std::ceil((800 - c.height * fit) / 2));
        move_pointer(v.rect.x + x0, v.rect.y + y0);
        tap_key("1");
        ASSERT_TRUE(v.process->wait_for_line("One to one"));
        bool met = false;
        Frame f = wait_for_frame(
            v,
            [&](const Frame &f) {
                // Along the checkerboard's first rows, every pixel the opposite of the next.
                for (int x = x0 + 4; x < x0 + 50; ++x) {
                    Rgb here = f.at(x, y0 + 20), next = f.at(x + 1, y0 + 20);
                    bool dark = here.r < 40 && here.g < 40, light = here.r > 215 && here.g > 215;
                    if (!(dark || light) || near(here, next, 100)) return false;
                }
                return near(f.at(x0 + 200, y0 + 200), LARGE_RED, 10);
            },
            met);
        EXPECT_TRUE(met) << "the corner's own pixels at one to one";
        save_on_failure(f.shot, "large-one-to-one");
        EXPECT_EQ(v.process->stderr_text().find("Unable to load bitmap"), std::string::npos) << v.process->stderr_text();
        quit_with_escape(v);
    }
}

}  // namespace
