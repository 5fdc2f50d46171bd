// Pure procedures: fit rule, image rectangle, caption position, formatting,
// file names, UTF-8, name order, neighbour index, zoom step, key translation,
// scratch storage and the caption font's measurements.
#include "render/render.h"
#include "base/system.h"
#include "window/window.h"
#include "app/viewer.h"
#include "app/viewer_math.h"
#include "image/formats.h"

#include <SDL_keycode.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <sstream>
#include <fstream>
#include <set>
#include <cstring>

TEST(FitRule, ShrinksToFitNeverEnlarges) {
    struct Case {
        f32 image_w, image_h, area_w, area_h, want_w, want_h;
    } cases[] = {
        {2000, 3000, 1200, 800, 533.333f, 800},  // width test, then height test on what it left
        {800, 400, 400, 400, 400, 200},          // width test only
        {400, 800, 400, 400, 200, 400},          // height test only
        {300, 200, 1200, 800, 300, 200},         // smaller: keeps its size
        {1200, 800, 1200, 800, 1200, 800},       // equal: untouched
        {640, 480, 0, 0, 0, 0},                  // no area: nothing visible
        {17000, 400, 1200, 800, 1200, 28.2353f}, // very wide
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.image_w << "x" << c.image_h << " in " << c.area_w << "x" << c.area_h);
        Fitted_Size fitted = fit_image_size(c.image_w, c.image_h, c.area_w, c.area_h);
        EXPECT_NEAR(fitted.width, c.want_w, 0.001f);
        EXPECT_NEAR(fitted.height, c.want_h, 0.001f);
    }
}

TEST(ImageRectangle, CentresOnIntegerHalvedCentreThenPansAndZooms) {
    struct Case {
        const char *what;
        s32 tex_w, tex_h, win_w, win_h;
        f32 zoom;
        Vector2 pan;
        Image_Rectangle want;
    } cases[] = {
        {"smaller image keeps its size, centred", 300, 200, 1200, 800, 1, {0, 0}, {450, 300, 750, 500}},
        {"odd width: centre 600, not 600.5", 300, 200, 1201, 801, 1, {0, 0}, {450, 300, 750, 500}},
        {"image as large as the window fills it", 1200, 800, 1200, 800, 1, {0, 0}, {0, 0, 1200, 800}},
        {"zoom 2 grows from the top-left corner", 300, 200, 1200, 800, 2, {0, 0}, {450, 300, 1050, 700}},
        {"pan moves the whole rectangle", 300, 200, 1200, 800, 2, {10, -5}, {460, 295, 1060, 695}},
        {"larger image is fitted first", 2000, 1000, 1200, 800, 1, {0, 0}, {0, 100, 1200, 700}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Image_Rectangle r = image_rectangle(c.tex_w, c.tex_h, c.win_w, c.win_h, c.zoom, c.pan);
        EXPECT_FLOAT_EQ(r.x0, c.want.x0);
        EXPECT_FLOAT_EQ(r.y0, c.want.y0);
        EXPECT_FLOAT_EQ(r.x1, c.want.x1);
        EXPECT_FLOAT_EQ(r.y1, c.want.y1);
    }
}

TEST(Caption, SizeAndPosition) {
    struct Case {
        s32 win_w, win_h;
        s64 text_width;
        s64 want_size, want_x, want_y;
    } cases[] = {
        {1200, 800, 300, 33, 450, 712},  // 720 less a lift of 33 div 4
        {100, 800, 105, 33, -2, 712},    // wider than the window: -5 div 2 truncates to -2
        {1200, 23, 300, 0, 450, 20},     // 20.7 truncated; font size 0
        {1201, 600, 300, 25, 450, 534},
        {1920, 1080, 0, 45, 960, 961},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.win_w << "x" << c.win_h << " text " << c.text_width);
        s64 size = caption_font_size(c.win_h);
        EXPECT_EQ(size, c.want_size);
        Caption_Position at = caption_position(c.win_w, c.win_h, c.text_width, size);
        EXPECT_EQ(at.x, c.want_x);
        EXPECT_EQ(at.y, c.want_y);
    }
}

TEST(Formatting, ValuesTakeTheirTextForms) {
    EXPECT_EQ(format_text("%\n", ARROW_RIGHT), "ARROW_RIGHT\n");
    EXPECT_EQ(format_text("%", MOUSE_BUTTON_LEFT), "MOUSE_BUTTON_LEFT");
    EXPECT_EQ(format_text("%", static_cast<Key_Code>('D')), "(enum out of range: 68)");
    EXPECT_EQ(format_text("%", static_cast<Key_Code>(999)), "(enum out of range: 999)");
    EXPECT_EQ(format_text("desire_fullscreen=%", true), "desire_fullscreen=true");
    EXPECT_EQ(format_text("%/%", false, true), "false/true");
    EXPECT_EQ(format_text("Wheel %", -120), "Wheel -120");
    EXPECT_EQ(format_text("% %", static_cast<s64>(-9000000000), static_cast<u32>(4000000000u)), "-9000000000 4000000000");
    EXPECT_EQ(format_text("'%'", std::string_view("a b")), "'a b'");
    EXPECT_EQ(format_text("% and %", 1), "1 and %");  // a value short: the % stays
}

TEST(Formatting, FloatsInShortestPlainDecimal) {
    struct Case {
        f32 value;
        const char *want;
    } cases[] = {
        {1.12f, "1.12"}, {1.0f, "1"}, {0.5f, "0.5"}, {-12.0f, "-12"}, {0.88f, "0.88"},
        {1e20f, "100000000000000000000"}, {1e-7f, "0.0000001"}, {1.24f, "1.24"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(format_text("%", c.value), c.want);
    }
    // A product with many digits still reads back as the same float, without exponent.
    f32 product = 1.12f * 0.88f;
    std::string text = format_text("%", product);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    f32 back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, product) << text;
}

TEST(Formatting, LogMessageEndsEveryMessageWithOneLineBreak) {
    testing::internal::CaptureStdout();
    log_message("Wanted MSAA: %\nChosen MSAA: %", 8, 4);
    log_message("already ends\n");
    print_formatted("no break");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Wanted MSAA: 8\nChosen MSAA: 4\nalready ends\nno break");
}

TEST(FileNameOfPath, TextAfterTheLastSlashOrBackslash) {
    struct Case {
        const char *path, *want;
    } cases[] = {
        {"photo.png", "photo.png"},          {"/home/a/photo.png", "photo.png"},
        {"C:\\Users\\a\\photo.png", "photo.png"}, {"a\\b/c.png", "c.png"},
        {"a/b\\c.png", "c.png"},             {"folder/", ""},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(file_name_of_path(c.path), c.want);
    }
}

TEST(Utf8, MalformedBytesBecomeReplacementCharacters) {
    struct Case {
        std::string text;
        std::vector<u32> want;
    } cases[] = {
        {"ab", {'a', 'b'}},
        {"\xC3\xA9t\xC3\xA9", {0xE9, 't', 0xE9}},
        {"\xE2\x80\xA2", {0x2022}},
        {"\xF0\x9F\x98\x80", {0x1F600}},
        {"\xFFz", {0xFFFD, 'z'}},              // never a lead byte
        {"\xC3", {0xFFFD}},                    // cut short at the end
        {"\xE2\x28\xA1", {0xFFFD, '(', 0xFFFD}},  // bad continuation
        {"\xC0\xAF", {0xFFFD, 0xFFFD}},        // overlong
        {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},  // surrogate
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<u32> got;
        for (size_t at = 0; at < c.text.size();) got.push_back(next_code_point(c.text, at));
        EXPECT_EQ(got, c.want);
    }
}

TEST(ComparePaths, ByteWiseWithExactResults) {
    struct Case {
        const char *a, *b;
        s64 want;
    } cases[] = {
        {"B.png", "a.png", 'B' - 'a'},               // capitals first
        {"img10.png", "img2.png", '1' - '2'},        // digits one by one
        {"photo.png", "photo.png.jpg", -1},          // a prefix first
        {"photo.png.jpg", "photo.png", 1},
        {"\xC3\xA9t\xC3\xA9.png", "zebra.png", 0xC3 - 'z'},  // non-ASCII after ASCII
        {"zebra.png", "\xC3\xA9t\xC3\xA9.png", 'z' - 0xC3},
        {"same.png", "same.png", 0},
        {"", "", 0},
        {"", "a", -1},
        {"a", "", 1},
        {"\xFF", "\x01", 254},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.a << "' vs '" << c.b << "'");
        EXPECT_EQ(compare_paths(c.a, c.b), c.want);
    }
    std::vector<std::string> names = {"img2.png", "a.png", "\xC3\xA9t\xC3\xA9.png", "B.png", "img10.png",
                                      "photo.png.jpg", "photo.png"};
    sort_in_place(names, compare_paths);
    EXPECT_EQ(names, (std::vector<std::string>{"B.png", "a.png", "img10.png", "img2.png", "photo.png",
                                               "photo.png.jpg", "\xC3\xA9t\xC3\xA9.png"}));
}

Folder_Order order_of(const std::vector<std::string> &names) {
    Folder_Order order;
    for (const std::string &name : names) order_insert(order, name);
    return order;
}

std::vector<std::string> names_of(const Folder_Order &order) {
    std::vector<std::string> names;
    for (s64 i = 0; i < order_size(order); ++i) names.emplace_back(order_name(order, i));
    return names;
}

TEST(NeighbourIndex, WrapsAndANameNoLongerThereHasTheNeighboursOfItsPlace) {
    const Folder_Order order = order_of({"img9.png", "B.png", "img3.png", "img0.png", "img5.png"});
    struct Case {
        const char *name;
        s64 want_previous, want_next;
    } cases[] = {
        {"B.png", 4, 1},     // first: the previous wraps to the last
        {"img3.png", 1, 3},  // middle
        {"img9.png", 3, 0},  // last: the next wraps to the first
        {"img4.png", 2, 3},  // deleted: between img3 and img5
        {"A.png", 4, 0},     // would sort first: wraps back, and the first is next
        {"zz.png", 4, 0},    // would sort last
        {"img3.png.bak", 2, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Order_Place place = place_in_folder_order(order, c.name);
        EXPECT_EQ(neighbour_index(PREVIOUS, place, 5), c.want_previous);
        EXPECT_EQ(neighbour_index(NEXT, place, 5), c.want_next);
    }
    // One name: itself either way, whether or not the current name is it; two: the other.
    for (const char *name : {"only.png", "gone.png"}) {
        Order_Place place = place_in_folder_order(order_of({"only.png"}), name);
        EXPECT_EQ(neighbour_index(PREVIOUS, place, 1), 0);
        EXPECT_EQ(neighbour_index(NEXT, place, 1), 0);
    }
    Order_Place second = place_in_folder_order(order_of({"a.png", "b.png"}), "b.png");
    EXPECT_EQ(neighbour_index(PREVIOUS, second, 2), 0);
    EXPECT_EQ(neighbour_index(NEXT, second, 2), 0);
}

// Inserted one at a time, appended and sorted at once, or removed: the same
// byte-wise order; removals give back the arena's bytes once they are half of it.
TEST(FolderOrder, KeepsByteWiseOrderThroughInsertsAndRemovalsInOneArena) {
    Folder_Order order = order_of({"b.png", "a.png", "\xC3\xA9.png", "B.png", "a.png", "a.png.bak"});
    EXPECT_EQ(names_of(order), (std::vector<std::string>{"B.png", "a.png", "a.png.bak", "b.png", "\xC3\xA9.png"}));
    EXPECT_FALSE(order_insert(order, "b.png"));
    EXPECT_TRUE(order_remove(order, "a.png"));
    EXPECT_FALSE(order_remove(order, "a.png"));
    EXPECT_FALSE(order_remove(order, "zz.png"));
    EXPECT_EQ(names_of(order), (std::vector<std::string>{"B.png", "a.png.bak", "b.png", "\xC3\xA9.png"}));
    EXPECT_TRUE(place_in_folder_order(order, "b.png").found);
    EXPECT_EQ(place_in_folder_order(order, "a.png").index, 1);

    Folder_Order appended;
    for (const char *name : {"b.png", "\xC3\xA9.png", "B.png", "a.png.bak"}) order_append(appended, name);
    sort_folder_order(appended);
    EXPECT_EQ(names_of(appended), names_of(order));

    // 100,000 names of 20 bytes: about 2.4 MB; removing all but the last ten
    // packs the arena, moving those ten. (Removed from the tenth last down, so
    // that each removal moves ten places of the order's index: from the
    // first, 20 GB would move, which the sanitizers check byte by byte.)
    Folder_Order many;
    for (int i = 0; i < 100000; ++i) order_append(many, format_text("IMG_%.jpeg", 10000000 + i));
    sort_folder_order(many);
    EXPECT_LT(many.names.capacity() + many.sorted.capacity() * sizeof(u32), size_t(3) << 20);
    for (int i = 99989; i >= 0; --i) ASSERT_TRUE(order_remove(many, format_text("IMG_%.jpeg", 10000000 + i)));
    EXPECT_EQ(order_size(many), 10);
    EXPECT_LT(many.names.size(), size_t(64) << 10);
    EXPECT_EQ(order_name(many, 0), "IMG_10099990.jpeg");
    EXPECT_EQ(order_name(many, 9), "IMG_10099999.jpeg");
}

// Bounds far from the zoom values the tests below reach.
const Zoom_Bounds UNBOUNDED = {1e-6f, 1e6f};

TEST(ZoomStep, TowardThePointerInSinglePrecision) {
    Zoom_Step one = zoom_step(1.0f, {0, 0}, {100, 50}, {0, 0}, 120, UNBOUNDED);
    EXPECT_EQ(one.zoom, 1.12f);
    EXPECT_FLOAT_EQ(one.pan_offset.x, -12.0f);
    EXPECT_FLOAT_EQ(one.pan_offset.y, -6.0f);
    EXPECT_EQ(format_text("%", one.zoom), "1.12");

    // In and out again is 1.12 x 0.88 computed step by step, not 1.
    Zoom_Step back = zoom_step(one.zoom, one.pan_offset, {100, 50}, {0, 0}, -120, UNBOUNDED);
    volatile f32 step = -120.0f * 0.1f, scale = one.zoom / 100.0f;
    volatile f32 product = step * scale;
    f32 expected = one.zoom + product;
    EXPECT_EQ(back.zoom, expected);
    EXPECT_LT(back.zoom, 1.0f);

    EXPECT_EQ(zoom_step(1.0f, {0, 0}, {0, 0}, {0, 0}, 240, UNBOUNDED).zoom, 1.24f);

    // The pointer on the offset point leaves the offset where it is.
    Zoom_Step still = zoom_step(1.5f, {30, -20}, {30, -20}, {0, 0}, 360, UNBOUNDED);
    EXPECT_FLOAT_EQ(still.pan_offset.x, 30.0f);
    EXPECT_FLOAT_EQ(still.pan_offset.y, -20.0f);
}

// The image point under the anchor stays under it, wherever the fitted
// picture sits in the window and whatever zoom and offset it already has.
TEST(ZoomStep, KeepsTheImagePointUnderTheAnchor) {
    struct Case {
        s32 texture_width, texture_height, window_width, window_height;
        f32 zoom;
        Vector2 pan, anchor;
        s32 wheel;
    } cases[] = {
        {300, 200, 1200, 800, 1.0f, {0, 0}, {500, 325}, 120},      // small picture, centred
        {300, 200, 1200, 800, 1.0f, {0, 0}, {600, 400}, 360},
        {4000, 1000, 1200, 800, 1.0f, {0, 0}, {10, 790}, 120},     // wide: bands above and below
        {300, 200, 1200, 800, 2.5f, {-140, 33}, {402, 282}, -240}, // zoomed and dragged already
        {1000, 3000, 1201, 799, 0.7f, {12.5f, -3}, {0, 0}, 600},   // odd window, anchor at the corner
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.texture_width << "x" << c.texture_height << " zoom " << c.zoom);
        Image_Rectangle before = image_rectangle(c.texture_width, c.texture_height, c.window_width,
                                                 c.window_height, c.zoom, c.pan);
        Image_Rectangle origin = image_rectangle(c.texture_width, c.texture_height, c.window_width,
                                                 c.window_height, 1.0f, {});
        Zoom_Step s = zoom_step(c.zoom, c.pan, c.anchor, {origin.x0, origin.y0}, c.wheel, UNBOUNDED);
        Image_Rectangle after = image_rectangle(c.texture_width, c.texture_height, c.window_width,
                                                c.window_height, s.zoom, s.pan_offset);
        // The anchor's place across the picture, as a fraction of its size, is unchanged.
        f32 u_before = (c.anchor.x - before.x0) / (before.x1 - before.x0);
        f32 u_after = (c.anchor.x - after.x0) / (after.x1 - after.x0);
        f32 v_before = (c.anchor.y - before.y0) / (before.y1 - before.y0);
        f32 v_after = (c.anchor.y - after.y0) / (after.y1 - after.y0);
        EXPECT_NEAR(u_after, u_before, 1e-4f);
        EXPECT_NEAR(v_after, v_before, 1e-4f);
        EXPECT_NE(s.zoom, c.zoom);
    }
}

// Notches without end in either direction stop at the picture's bounds: the
// zoom and the offset stay finite, and the picture can always come back.
TEST(ZoomStep, StaysWithinThePicturesBoundsWhateverTheNotches) {
    struct Case {
        s32 texture_width, texture_height;
        f32 least, most;  // the longer fitted side at 16 pixels; 256 window pixels an image pixel
    } cases[] = {
        {300, 200, 16.0f / 300.0f, 256.0f},         // fits: shown at its own size
        {4000, 3000, 16.0f / 1066.6666f, 256.0f * 4000.0f / 1066.6666f},
        {8, 8, 1.0f, 256.0f},                       // smaller than 16 pixels: never smaller than fitted
        {65535, 1, 16.0f / 1200.0f, 256.0f * 65535.0f / 1200.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.texture_width << "x" << c.texture_height);
        Zoom_Bounds bounds = zoom_bounds(c.texture_width, c.texture_height, 1200, 800);
        EXPECT_NEAR(bounds.least, c.least, c.least * 1e-4f);
        EXPECT_NEAR(bounds.most, c.most, c.most * 1e-4f);
        Image_Rectangle origin = image_rectangle(c.texture_width, c.texture_height, 1200, 800, 1.0f, {});
        for (s32 notch : {120, -120, 120000, -120000}) {
            SCOPED_TRACE(notch);
            f32 zoom = 1.0f;
            Vector2 pan;
            for (int i = 0; i < 1000; ++i) {
                Zoom_Step s = zoom_step(zoom, pan, {100, 50}, {origin.x0, origin.y0}, notch, bounds);
                zoom = s.zoom, pan = s.pan_offset;
            }
            EXPECT_EQ(zoom, notch > 0 ? bounds.most : bounds.least);
            EXPECT_TRUE(std::isfinite(pan.x) && std::isfinite(pan.y));
            Zoom_Step back = zoom_step(zoom, pan, {100, 50}, {origin.x0, origin.y0}, -notch, bounds);
            EXPECT_TRUE(notch > 0 ? back.zoom < zoom : back.zoom > zoom);  // and it comes back
        }
    }
    // No window or picture yet: the fitted view only.
    Zoom_Bounds none = zoom_bounds(0, 0, 1200, 800);
    EXPECT_EQ(none.least, 1.0f);
    EXPECT_EQ(none.most, 1.0f);
}

TEST(KeyTranslation, LettersUpperCaseNamedKeysAndUnknown) {
    struct Case {
        s32 backend;
        Key_Code want;
    } cases[] = {
        {SDLK_a, static_cast<Key_Code>('A')}, {SDLK_d, static_cast<Key_Code>('D')},
        {SDLK_h, static_cast<Key_Code>('H')}, {SDLK_z, static_cast<Key_Code>('Z')},
        {SDLK_LEFT, ARROW_LEFT},              {SDLK_RIGHT, ARROW_RIGHT},
        {SDLK_ESCAPE, ESCAPE},                {SDLK_SPACE, SPACEBAR},
        {SDLK_F11, F11},                      {SDLK_F10, UNKNOWN},
        {SDLK_1, static_cast<Key_Code>('1')},  {SDLK_DELETE, DELETE},
        {SDLK_2, UNKNOWN},
        {SDLK_UP, ARROW_UP},                  {SDLK_DOWN, ARROW_DOWN},
        {SDLK_PAGEUP, PAGE_UP},               {SDLK_PAGEDOWN, PAGE_DOWN},
        {SDLK_HOME, HOME},                    {SDLK_END, END},
        {SDLK_RETURN, ENTER},                 {SDLK_KP_ENTER, ENTER},
        {SDLK_PLUS, static_cast<Key_Code>('+')}, {SDLK_KP_PLUS, static_cast<Key_Code>('+')},
        {SDLK_EQUALS, static_cast<Key_Code>('=')}, {SDLK_MINUS, static_cast<Key_Code>('-')},
        {SDLK_KP_MINUS, static_cast<Key_Code>('-')}, {SDLK_0, static_cast<Key_Code>('0')},
        {SDLK_KP_0, static_cast<Key_Code>('0')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.backend);
        EXPECT_EQ(key_code_from_backend(c.backend), c.want);
    }
}

// X11 reports the keysym of the key without modifiers: shifted '+' is '='.
TEST(KeyTranslation, X11KeysymsAsSdlKeycodesWouldGive) {
    struct Case {
        u32 keysym;
        Key_Code want;
    } cases[] = {
        {XK_a, static_cast<Key_Code>('A')}, {XK_h, static_cast<Key_Code>('H')},
        {XK_z, static_cast<Key_Code>('Z')}, {XK_A, UNKNOWN},  // never the shifted keysym
        {XK_Left, ARROW_LEFT},              {XK_Right, ARROW_RIGHT},
        {XK_Escape, ESCAPE},                {XK_space, SPACEBAR},
        {XK_F11, F11},                      {XK_F10, UNKNOWN},
        {XK_1, static_cast<Key_Code>('1')},  {XK_Delete, DELETE},
        {XK_KP_Delete, DELETE},             {XK_2, UNKNOWN},
        {XK_Up, ARROW_UP},                  {XK_KP_Down, ARROW_DOWN},
        {XK_Page_Up, PAGE_UP},              {XK_KP_Page_Down, PAGE_DOWN},
        {XK_Home, HOME},                    {XK_KP_End, END},
        {XK_Return, ENTER},                 {XK_KP_Enter, ENTER},
        {XK_equal, static_cast<Key_Code>('=')}, {XK_KP_Add, static_cast<Key_Code>('+')},
        {XK_minus, static_cast<Key_Code>('-')}, {XK_KP_Subtract, static_cast<Key_Code>('-')},
        {XK_0, static_cast<Key_Code>('0')},     {XK_KP_Insert, static_cast<Key_Code>('0')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keysym);
        EXPECT_EQ(key_code_from_x11_keysym(c.keysym), c.want);
    }
}

TEST(ScratchStorage, GrowsPastItsFirstBlockAndResets) {
    std::vector<std::string_view> copies;
    for (int i = 0; i < 2000; ++i) copies.push_back(scratch_copy("entry-name-number-" + std::to_string(i)));
    EXPECT_GT(scratch_capacity(), 16384u);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(copies[i], "entry-name-number-" + std::to_string(i));
    EXPECT_STREQ(scratch_c_string(std::string_view("abc", 2)), "ab");
    reset_scratch_storage();
    size_t kept = scratch_capacity();
    scratch_allocate(100);
    EXPECT_EQ(scratch_capacity(), kept);  // reuses what it kept
}

TEST(CaptionFont, MeasuresWithFallbackAndSizeZeroIsEmpty) {
    Font *font = font_at_pixel_size(caption_font_bytes, caption_font_byte_count, 33);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->pixel_height, 33);
    s64 one = measure_text(font, "a");
    EXPECT_GT(one, 0);
    EXPECT_EQ(measure_text(font, "aaaa"), 4 * one);
    EXPECT_EQ(measure_text(font, ""), 0);
    // A character no font has (U+0378 is unassigned) shows the first
    // replacement the font has.
    s64 missing = measure_text(font, "\xCD\xB8");
    // This font has U+FFFD, so that stands in, not the bullet or "?".
    EXPECT_EQ(missing, measure_text(font, "\xEF\xBF\xBD"));
    EXPECT_NE(missing, measure_text(font, "\xE2\x80\xA2"));
    EXPECT_NE(missing, measure_text(font, "?"));
    EXPECT_EQ(measure_text(font, "\xFF"), missing);  // a malformed byte too
    Font *larger = font_at_pixel_size(caption_font_bytes, caption_font_byte_count, 66);
    EXPECT_GT(measure_text(larger, "viewer.png"), measure_text(font, "viewer.png"));

    Font *empty = font_at_pixel_size(caption_font_bytes, caption_font_byte_count, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->pixel_height, 0);
    EXPECT_EQ(measure_text(empty, "anything at all"), 0);

    const u8 not_a_font[16] = {};
    EXPECT_EQ(font_at_pixel_size(not_a_font, sizeof not_a_font, 33), nullptr);
    release_font(font);
    release_font(larger);
    release_font(empty);
}

// Japanese, Greek and Arabic come from the installed fonts that have them
// (fonts-ipafont-gothic and fonts-dejavu-core, as the dependency script
// installs); what no font has is one replacement each.
TEST(CaptionFont, CharactersTheFontLacksComeFromAnInstalledFont) {
    Font *font = font_at_pixel_size(caption_font_bytes, caption_font_byte_count, 33);
    ASSERT_NE(font, nullptr);
    struct Case {
        const char *text;
        s64 missing;
    } cases[] = {
        {"c bl\xC3\xBC" "e \xE6\x97\xA5\xE6\x9C\xAC.png", 0},            // c blüe 日本.png
        {"\xCE\xB1\xCE\xB2\xCE\xB3", 0},                                   // αβγ
        {"\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A", 0},                         // عربي
        {"\xCD\xB8\xCD\xB9", 2},                                             // unassigned
        {"a\xF0\x9F\xAF\xBF" "b", 1},                                        // U+1FBFF, unassigned
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(missing_glyphs(font, c.text), c.missing);
    }
    // Each character its own glyph, not one box for all: the order tells.
    s64 sun = measure_text(font, "\xE6\x97\xA5"), book = measure_text(font, "\xE6\x9C\xAC");
    EXPECT_GT(sun, 0);
    EXPECT_EQ(measure_text(font, "\xE6\x97\xA5\xE6\x9C\xAC"), sun + book);
    release_font(font);
}

// The desktop entry offers the viewer for exactly the MIME types of the format table.
TEST(FormatTable, TheDesktopEntryListsItsMimeTypes) {
    std::set<std::string> table;
#define MIME_OF(id, header, decode, frames, region, late, mime) mime
    std::string_view all = IMAGE_FORMATS(MIME_OF);
#undef MIME_OF
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find(';', at);
        table.insert(std::string(all.substr(at, end - at)));
        at = end + 1;
    }
    std::ifstream entry(std::string(VIEWER_SOURCE_DIR) + "/assets/orvane.desktop");
    ASSERT_TRUE(entry.good());
    std::set<std::string> listed;
    for (std::string line; std::getline(entry, line);) {
        if (line.rfind("MimeType=", 0) != 0) continue;
        std::stringstream types(line.substr(9));
        for (std::string type; std::getline(types, type, ';');)
            if (!type.empty()) listed.insert(type);
    }
    EXPECT_EQ(listed, table);
    EXPECT_GE(table.size(), 10u);
}

// The cache's keys must be the desktop's, byte for byte, or the file manager
// and the viewer never share a thumbnail. The keys were computed with md5sum;
// the first is the freedesktop thumbnail standard's own example.
TEST(ThumbnailCache, FileUrisAndKeysAsTheDesktopWritesThem) {
    struct Case {
        const char *path;
        const char *uri;
        const char *key;
    } cases[] = {
        {"/home/jens/photos/me.png", "file:///home/jens/photos/me.png", "c6ee772d9e49320e97ec29a7eb5b1697"},
        {"/tmp/a b.jpg", "file:///tmp/a%20b.jpg", "45f1b47640b52dc5428fd58ac89fec15"},
        {"/tmp/100%.png", "file:///tmp/100%25.png", "8a004371214b77f20cdd27a950302c6a"},
        {"/tmp/bl\xc3\xbc" "e \xe6\x97\xa5\xe6\x9c\xac.png", "file:///tmp/bl%C3%BCe%20%E6%97%A5%E6%9C%AC.png",
         "2a059f47c354d1df2dd6516410df1bf1"},
        {"/tmp/!$&'()*+,-.:=@_~", "file:///tmp/!$&'()*+,-.:=@_~", "7412731fece5e0010d611c13c42ddecb"},
        {"/tmp/#?;[]\"<>\\^`{|}\t", "file:///tmp/%23%3F%3B%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D%09",
         "163a627e4b09e888478327d6411ff1a1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(file_uri(c.path), c.uri);
        EXPECT_EQ(thumbnail_file_name(c.uri), std::string(c.key) + ".png");
    }
    // The flavour folders a cell's side reads from: the smallest that holds it.
    EXPECT_STREQ(THUMBNAIL_FLAVOURS[flavour_for_side(64)].folder, "normal");
    EXPECT_STREQ(THUMBNAIL_FLAVOURS[flavour_for_side(128)].folder, "normal");
    EXPECT_STREQ(THUMBNAIL_FLAVOURS[flavour_for_side(129)].folder, "large");
    EXPECT_STREQ(THUMBNAIL_FLAVOURS[flavour_for_side(512)].folder, "x-large");
}

// Ten cells in rows of eight: the moves a keyboard makes, at the edges too.
TEST(GridLayout, MovesStayInTheGridAndInTheirColumn) {
    Grid_Layout layout = grid_layout(1200, 663, 128);
    ASSERT_EQ(layout.columns, 8);
    ASSERT_EQ(layout.cell, 144);
    EXPECT_EQ(layout.left, 24);
    struct Case {
        s64 from;
        Grid_Move move;
        s64 count;
        s64 to;
    } cases[] = {
        {0, MOVE_LEFT, 10, 0},       {3, MOVE_LEFT, 10, 2},      {9, MOVE_RIGHT, 10, 9},
        {7, MOVE_RIGHT, 10, 8},      {3, MOVE_DOWN, 10, 9},      {1, MOVE_DOWN, 10, 9},
        {1, MOVE_DOWN, 20, 9},       {9, MOVE_DOWN, 10, 9},      {9, MOVE_UP, 10, 1},
        {2, MOVE_UP, 10, 2},         {5, MOVE_FIRST, 10, 0},     {5, MOVE_LAST, 10, 9},
        // A page is the rows that fit whole (4 here): 32 cells, in the same column.
        {3, MOVE_PAGE_DOWN, 100, 35}, {99, MOVE_PAGE_DOWN, 100, 99}, {90, MOVE_PAGE_DOWN, 100, 98},
        {35, MOVE_PAGE_UP, 100, 3},  {10, MOVE_PAGE_UP, 100, 2}, {0, MOVE_RIGHT, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(format_text("% by % of %", c.from, static_cast<u32>(c.move), c.count));
        EXPECT_EQ(grid_move(layout, c.from, c.count, c.move), c.to);
    }
    EXPECT_EQ(next_thumbnail_side(128, 1), 160);
    EXPECT_EQ(next_thumbnail_side(128, -1), 96);
    EXPECT_EQ(next_thumbnail_side(512, 1), 512);
    EXPECT_EQ(next_thumbnail_side(64, -1), 64);
}

TEST(GridLayout, ScrollShowsTheWholeRowOfTheSelectionAndNoMore) {
    Grid_Layout layout = grid_layout(1200, 663, 128);  // 4.6 rows of 144 on screen
    const s64 count = 100;                              // 13 rows: 1872 pixels
    EXPECT_EQ(most_grid_scroll(layout, count), 1872 - 663);
    EXPECT_EQ(scroll_to_show(layout, 0, 20, count), 0);            // row 2: on screen
    EXPECT_EQ(scroll_to_show(layout, 0, 40, count), 6 * 144 - 663);  // row 5: its bottom at the area's
    EXPECT_EQ(scroll_to_show(layout, 900, 8, count), 144);         // row 1: its top at the area's
    EXPECT_EQ(scroll_to_show(layout, 0, 99, count), 1872 - 663);
    EXPECT_EQ(scroll_to_show(layout, 500, 0, 5), 0);               // all in one row
    // The cells of rows partly on screen; none past the end.
    Index_Range shown = visible_cells(layout, 100, count);
    EXPECT_EQ(shown.first, 0);
    EXPECT_EQ(shown.last, 48);  // rows 0 to 5 (row 5 from 720) reach into 100..763
    shown = visible_cells(layout, 1872 - 663, count);
    EXPECT_EQ(shown.first, 64);
    EXPECT_EQ(shown.last, 100);
    // Clicks: a cell, the gap left of the first column, below the last cell.
    EXPECT_EQ(grid_index_at(layout, 0, count, 24 + 144 + 5, 144 + 5), 9);
    EXPECT_EQ(grid_index_at(layout, 144, count, 30, 5), 8);
    EXPECT_EQ(grid_index_at(layout, 0, count, 10, 5), -1);
    EXPECT_EQ(grid_index_at(layout, 0, 3, 24 + 144 * 4, 5), -1);
    EXPECT_EQ(grid_index_at(layout, 0, count, 30, 663), -1);
}

// The picture as the renderer would show it: each screen pixel takes the
// texel the corner coordinates interpolate to at its centre.
static std::vector<u8> rendered(const std::vector<u8> &pixels, s32 width, s32 height, Turn turn, s32 &shown_width,
                                s32 &shown_height) {
    shown_width = is_sideways(turn) ? height : width;
    shown_height = is_sideways(turn) ? width : height;
    Corner_Coordinates c = turned_corners(turn);
    std::vector<u8> out;
    for (s32 y = 0; y < shown_height; ++y)
        for (s32 x = 0; x < shown_width; ++x) {
            f32 s = (static_cast<f32>(x) + 0.5f) / static_cast<f32>(shown_width);
            f32 t = (static_cast<f32>(y) + 0.5f) / static_cast<f32>(shown_height);
            f32 u = (1 - t) * ((1 - s) * c.u[0] + s * c.u[1]) + t * ((1 - s) * c.u[3] + s * c.u[2]);
            f32 v = (1 - t) * ((1 - s) * c.v[0] + s * c.v[1]) + t * ((1 - s) * c.v[3] + s * c.v[2]);
            s32 tx = static_cast<s32>(u * static_cast<f32>(width)), ty = static_cast<s32>(v * static_cast<f32>(height));
            out.push_back(pixels[static_cast<size_t>(ty * width + tx)]);
        }
    return out;
}

static const Turn EVERY_TURN[8] = {{0, false}, {1, false}, {2, false}, {3, false},
                                   {0, true},  {1, true},  {2, true},  {3, true}};

// A 3 x 2 picture of six grey levels shows each turn unambiguously.
TEST(Turns, CornersShowEachExifOrientationAsTheDecoderTurnsIt) {
    const std::vector<u8> pixels = {10, 20, 30, 40, 50, 60};
    Bitmap source = allocate_bitmap(3, 2, R8);
    std::memcpy(source.data.get(), pixels.data(), pixels.size());
    source.image_width = 3, source.image_height = 2;
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        Turn turn = turn_of_orientation(orientation);
        EXPECT_EQ(orientation_of_turn(turn), orientation);
        s32 w = 0, h = 0;
        std::vector<u8> shown = rendered(pixels, 3, 2, turn, w, h);
        if (orientation == 1) {
            EXPECT_EQ(shown, pixels);
            continue;
        }
        Bitmap upright = oriented_bitmap(source, orientation);
        ASSERT_EQ(upright.width, w);
        ASSERT_EQ(upright.height, h);
        std::vector<u8> expected;
        for (s32 y = 0; y < h; ++y)
            for (s32 x = 0; x < w; ++x) expected.push_back(upright.data[static_cast<size_t>(y * upright.stride + x)]);
        EXPECT_EQ(shown, expected);
    }
    EXPECT_EQ(turn_of_orientation(0), Turn{});
    EXPECT_EQ(turn_of_orientation(9), Turn{});
}

TEST(Turns, KeysTurnAndFlipWhatIsSeenAndCombineWithTheFilesOwn) {
    const std::vector<u8> pixels = {10, 20, 30, 40, 50, 60};
    for (Turn before : EVERY_TURN) {
        SCOPED_TRACE(format_text("% %", before.quarter_turns, before.flipped));
        s32 w = 0, h = 0;
        std::vector<u8> seen = rendered(pixels, 3, 2, before, w, h);
        // Clockwise: the seen picture's bottom-left pixel comes to the top left.
        s32 rw = 0, rh = 0;
        std::vector<u8> turned = rendered(pixels, 3, 2, turned_clockwise(before, 1), rw, rh);
        ASSERT_EQ(rw, h);
        for (s32 y = 0; y < rh; ++y)
            for (s32 x = 0; x < rw; ++x) EXPECT_EQ(turned[y * rw + x], seen[(h - 1 - x) * w + y]);
        EXPECT_EQ(turned_clockwise(turned_clockwise(before, 1), -1), before);
        EXPECT_EQ(turned_clockwise(before, 4), before);
        // Flipped: each row of what is seen reversed.
        std::vector<u8> flipped = rendered(pixels, 3, 2, flipped_left_to_right(before), rw, rh);
        for (s32 y = 0; y < h; ++y)
            for (s32 x = 0; x < w; ++x) EXPECT_EQ(flipped[y * w + x], seen[y * w + (w - 1 - x)]);
        EXPECT_EQ(flipped_left_to_right(flipped_left_to_right(before)), before);
        // Any turn after any other shows what doing one after the other shows.
        for (Turn after : EVERY_TURN) {
            s32 cw = 0, ch = 0;
            std::vector<u8> combined = rendered(pixels, 3, 2, combined_turn(after, before), cw, ch);
            // `after` applied to the seen picture as to an image of its own.
            std::vector<u8> in_two = rendered(seen, w, h, after, rw, rh);
            EXPECT_EQ(combined, in_two);
        }
    }
}

// ---- A drawing's close-up ------------------------------------------------------------

// The texture point a quad shows at a screen point: its corners' coordinates
// interpolated across it, as the GPU draws it.
static void shown_at(Image_Rectangle quad, const Corner_Coordinates &c, f32 x, f32 y, f32 &u, f32 &v) {
    f32 fx = (x - quad.x0) / (quad.x1 - quad.x0), fy = (y - quad.y0) / (quad.y1 - quad.y0);
    u = (c.u[0] * (1 - fx) + c.u[1] * fx) * (1 - fy) + (c.u[3] * (1 - fx) + c.u[2] * fx) * fy;
    v = (c.v[0] * (1 - fx) + c.v[1] * fx) * (1 - fy) + (c.v[3] * (1 - fx) + c.v[2] * fx) * fy;
}

// Whatever the turn, the part of the picture in the window, drawn on its own
// where part_on_screen puts it, covers the window exactly and shows at every
// screen point the texture point the whole picture shows there.
TEST(CloseUp, ThePartInTheWindowDrawnAloneShowsWhatTheWholePictureShows) {
    const Image_Rectangle picture = {-100, -50, 700, 550};
    for (Turn turn : EVERY_TURN) {
        SCOPED_TRACE(format_text("% %", turn.quarter_turns, turn.flipped));
        Corner_Coordinates corners = turned_corners(turn);
        Texture_Rectangle part = visible_part(picture, corners, 400, 300);
        ASSERT_LT(part.u0, part.u1);
        ASSERT_LT(part.v0, part.v1);
        EXPECT_NEAR((part.u1 - part.u0) * (part.v1 - part.v0), (400.0 * 300) / (800 * 600), 1e-4);
        Part_On_Screen place = part_on_screen(picture, corners, part);
        EXPECT_NEAR(place.screen.x0, 0, 1e-3);
        EXPECT_NEAR(place.screen.y0, 0, 1e-3);
        EXPECT_NEAR(place.screen.x1, 400, 1e-3);
        EXPECT_NEAR(place.screen.y1, 300, 1e-3);
        for (f32 x : {0.0f, 13.0f, 399.0f})
            for (f32 y : {0.0f, 170.0f, 299.0f}) {
                f32 u, v, lu, lv;
                shown_at(picture, corners, x, y, u, v);
                shown_at(place.screen, place.corners, x, y, lu, lv);
                EXPECT_NEAR(part.u0 + lu * (part.u1 - part.u0), u, 1e-4) << x << "," << y;
                EXPECT_NEAR(part.v0 + lv * (part.v1 - part.v0), v, 1e-4) << x << "," << y;
            }
    }
    // Off the window altogether: no part.
    Texture_Rectangle none = visible_part({500, 0, 900, 300}, Corner_Coordinates{}, 400, 300);
    EXPECT_GE(none.u0, none.u1);
}

TEST(CloseUp, TheRegionAskedForIsThePartGrownByTheMarginWithinThePictureInWholePixels) {
    struct Case {
        Texture_Rectangle part;
        f32 scale;
        s32 margin;
        Image_Region want;
    } cases[] = {
        {{0.25f, 0.25f, 0.5f, 0.5f}, 2.0f, 10, {2.0, 190, 140, 220, 170}},
        {{0, 0, 1, 1}, 2.0f, 10, {2.0, 0, 0, 800, 600}},           // never past the picture
        {{0.125f, 0.875f, 0.25f, 1.0f}, 1.5f, 0, {1.5, 75, 393, 75, 57}},  // parts of pixels taken whole
    };
    for (const Case &c : cases) {
        Image_Region got = close_up_region(c.part, {400, 300}, c.scale, c.margin);
        EXPECT_EQ(got.scale, c.want.scale);
        EXPECT_EQ(got.x, c.want.x);
        EXPECT_EQ(got.y, c.want.y);
        EXPECT_EQ(got.width, c.want.width);
        EXPECT_EQ(got.height, c.want.height);
        EXPECT_TRUE(region_holds(got, {400, 300}, c.part, c.scale));
    }
    Image_Region held = close_up_region({0.25f, 0.25f, 0.5f, 0.5f}, {400, 300}, 2.0f, 10);
    EXPECT_FALSE(region_holds(held, {400, 300}, {0.25f, 0.25f, 0.5f, 0.5f}, 2.1f)) << "another zoom";
    EXPECT_FALSE(region_holds(held, {400, 300}, {0.2f, 0.25f, 0.5f, 0.5f}, 2.0f)) << "a pan past the margin";
    EXPECT_TRUE(region_holds(held, {400, 300}, {0.24f, 0.24f, 0.51f, 0.51f}, 2.0f)) << "a pan within it";
}
