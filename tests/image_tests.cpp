// The image layer on real files the tests write and on bitmaps made here:
// which decoder gives which layout, JPEG decoded at a reduced size, the
// reduced copies (no aliasing, no colour from transparent pixels, flat stays
// flat) and the mip halving, and files that are not regular files.
#include "harness.h"
#include "platform/image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sys/stat.h>

using namespace harness;

namespace {

Bitmap bitmap_of(s32 width, s32 height, Texture_Format format, const std::vector<u8> &pixels) {
    Bitmap b = allocate_bitmap(width, height, format);
    std::copy(pixels.begin(), pixels.end(), b.data.get());
    return b;
}

// Vertical 1-pixel stripes, black and white.
Bitmap stripes(s32 width, s32 height) {
    std::vector<u8> pixels(static_cast<size_t>(width) * height);
    for (s32 y = 0; y < height; ++y)
        for (s32 x = 0; x < width; ++x) pixels[static_cast<size_t>(y) * width + x] = x % 2 ? 255 : 0;
    return bitmap_of(width, height, R8, pixels);
}

double deviation_of_row(const Bitmap &b, s32 row) {
    double sum = 0, squares = 0;
    for (s32 x = 0; x < b.width; ++x) {
        double v = b.data[row * b.stride + x];
        sum += v;
        squares += v * v;
    }
    double mean = sum / b.width;
    return std::sqrt(std::max(0.0, squares / b.width - mean * mean));
}

TEST(FitWithin, KeepsTheAspectRoundsUpAndNeverEnlarges) {
    struct Case {
        Image_Size size, area, want;
    } cases[] = {
        {{4000, 3000}, {1920, 1080}, {1440, 1080}},
        {{4000, 3000}, {1200, 800}, {1067, 800}},  // 1066.67 rounds up
        {{1920, 1080}, {1200, 800}, {1200, 675}},
        {{300, 200}, {1200, 800}, {300, 200}},     // smaller: its own size
        {{17000, 3}, {1200, 800}, {1200, 1}},      // never below one pixel
        {{640, 480}, {0, 0}, {1, 1}},
    };
    for (const Case &c : cases) {
        Image_Size got = fit_within(c.size, c.area);
        EXPECT_EQ(got.width, c.want.width) << c.size.width << "x" << c.size.height;
        EXPECT_EQ(got.height, c.want.height) << c.size.width << "x" << c.size.height;
    }
}

TEST(ReducedCopy, FineStripesBecomeAFlatGreyAtEveryRatio) {
    // The case that aliases worst: detail at the finest the source can hold.
    for (s32 out : {1200, 1067, 1440, 700, 333}) {
        SCOPED_TRACE(out);
        Bitmap small = resized_bitmap(stripes(4000, 6), {out, 2});
        ASSERT_EQ(small.width, out);
        EXPECT_LT(deviation_of_row(small, 1), 1.5);
        EXPECT_NEAR(small.data[small.stride + out / 2], 127.5, 3);
        EXPECT_EQ(small.image_width, 4000);  // still knows the size it shows
    }
}

TEST(ReducedCopy, AFlatColourStaysExactlyThatColourToTheEdges) {
    std::vector<u8> pixels;
    for (int i = 0; i < 97 * 61; ++i) pixels.insert(pixels.end(), {200, 40, 7});
    Bitmap small = resized_bitmap(bitmap_of(97, 61, RGB8, pixels), {30, 19});
    ASSERT_EQ(small.width, 30);
    ASSERT_EQ(small.height, 19);
    for (s32 y = 0; y < 19; ++y)
        for (s32 x = 0; x < 30; ++x) {
            const u8 *p = &small.data[y * small.stride + x * 3];
            ASSERT_EQ(p[0], 200);
            ASSERT_EQ(p[1], 40);
            ASSERT_EQ(p[2], 7);
        }
}

TEST(ReducedCopy, TransparentPixelsLendNoColour) {
    // Opaque red beside fully transparent green: the mixed pixels are red, half transparent.
    std::vector<u8> pixels;
    for (int x = 0; x < 40; ++x) {
        if (x % 2) pixels.insert(pixels.end(), {0, 255, 0, 0});
        else pixels.insert(pixels.end(), {255, 0, 0, 255});
    }
    Bitmap small = resized_bitmap(bitmap_of(40, 1, RGBA8, pixels), {10, 1});
    for (s32 x = 1; x < 9; ++x) {
        const u8 *p = &small.data[x * 4];
        EXPECT_GE(p[0], 250) << x;
        EXPECT_LE(p[1], 5) << x;
        EXPECT_NEAR(p[3], 128, 4) << x;
    }
}

TEST(MipLevel, HalvingSizesLevelsAsOpenGLDoesAndAveragesEveryPixel) {
    // 5 x 3: level 1 is 2 x 1 (rounded down); the odd column and row join the blocks before them.
    Bitmap b = bitmap_of(5, 3, R8, {0, 100, 10, 20, 90,  //
                                    200, 60, 20, 30, 0,  //
                                    30, 30, 40, 40, 60});
    Bitmap half = halved_bitmap(b);
    ASSERT_EQ(half.width, 2);
    ASSERT_EQ(half.height, 1);
    EXPECT_EQ(half.data[0], 70);  // (0 + 100 + 200 + 60 + 30 + 30) / 6
    EXPECT_EQ(half.data[1], 34);  // (10 + 20 + 90 + 20 + 30 + 0 + 40 + 40 + 60) / 9
    for (Image_Size size = {half.width, half.height}; size.width > 1 || size.height > 1;) {
        half = halved_bitmap(half);
        size = {half.width, half.height};
    }
    EXPECT_EQ(half.width, 1);
    EXPECT_EQ(half.height, 1);
}

class Decode : public testing::Test {
protected:
    Temp_Folder folder;
};

TEST_F(Decode, EachLayoutComesBackWithItsOwnChannels) {
    struct Case {
        const char *name;
        int channels;
        Texture_Format want;
    } cases[] = {
        {"grey.png", 1, R8}, {"grey_alpha.png", 2, RG8}, {"rgb.png", 3, RGB8}, {"rgba.png", 4, RGBA8},
        {"rgb.jpg", 3, RGB8}, {"rgb.bmp", 3, RGB8}, {"rgba.tga", 4, RGBA8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_solid_image(folder / c.name, 33, 21, c.channels, {90, 160, 30}, 200);
        Bitmap b;
        ASSERT_TRUE(decode_image_file(b, folder / c.name));
        EXPECT_EQ(b.format, c.want);
        EXPECT_EQ(b.width, 33);
        EXPECT_EQ(b.height, 21);
        EXPECT_EQ(b.image_width, 33);
        EXPECT_NEAR(b.data[10 * b.stride + 16 * channel_count(c.want)], 90, 3);
        EXPECT_TRUE(probe_image_file((folder / c.name).c_str()));
    }
}

TEST_F(Decode, AJpegDecodesReducedOnlyWhenAskedAndNeverBelowTheFit) {
    std::vector<u8> pixels(4000u * 3000u * 3, 120);
    write_image_as(folder / "big.jpg", ".jpg", 4000, 3000, 3, pixels);
    Bitmap full, reduced;
    ASSERT_TRUE(decode_image_file(full, folder / "big.jpg"));
    EXPECT_EQ(full.width, 4000);
    EXPECT_EQ(full.height, 3000);
    ASSERT_TRUE(decode_image_file(reduced, folder / "big.jpg", {1920, 1080}));
    EXPECT_LT(reduced.width, 4000);
    EXPECT_GE(reduced.width, 1440);  // the fit of 4000 x 3000 into 1920 x 1080
    EXPECT_GE(reduced.height, 1080);
    EXPECT_EQ(reduced.image_width, 4000);
    EXPECT_EQ(reduced.image_height, 3000);
    EXPECT_NEAR(reduced.data[reduced.stride * 500 + 3 * 700], 120, 3);
}

TEST_F(Decode, PnmSamplesScaleFromTheirMaxvalAndAreReadBigEndian) {
    struct Case {
        const char *what;
        std::string bytes;
        Texture_Format want_format;
        std::vector<u8> want;  // the first pixel
    } cases[] = {
        {"8-bit PPM", std::string("P6\n2 1\n255\n") + std::string("\x7C\x00\x82\x01\x02\x03", 6), RGB8, {124, 0, 130}},
        {"16-bit PPM", std::string("P6 1 1 65535\n") + std::string("\x7C\x7C\x00\x00\x82\x82", 6), RGB8,
         {124, 0, 130}},
        {"16-bit PGM, high byte first", std::string("P5 2 1 65535\n") + std::string("\x00\xFF\xFF\x00", 4), R8,
         {1}},
        {"maxval 1000", std::string("P5 1 1 1000\n") + std::string("\x01\xF4", 2), R8, {128}},
        {"maxval 15, comments", "P5 # made by hand\n1 # one wide\n1\n15\n\x0F", R8, {255}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_text_file(folder / "p.pnm", c.bytes);
        Bitmap b;
        ASSERT_TRUE(decode_image_file(b, folder / "p.pnm"));
        EXPECT_EQ(b.format, c.want_format);
        for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(b.data[i], c.want[i]) << i;
    }
}

TEST_F(Decode, AHeaderThatPromisesMoreThanTheFileOrTheBudgetIsRefusedWithItsReason) {
    struct Case {
        const char *what, *name;
        std::string bytes, want_reason;
    } cases[] = {
        {"header only", "q.ppm", "P6 1200 800 255\n", "ends before its pixels do"},
        {"one row short", "r.pgm", "P5 4 4 255\n" + std::string(12, '\x40'), "ends before its pixels do"},
        {"40000 x 40000 grey", "big.pgm", "P5 40000 40000 255\n", "more than the"},
        {"a side over 65535", "wide.ppm", "P6 70000 1 255\n", "longer than 65535"},
        // TGA: an 18-byte header of 65535 x 65535, run-length coded.
        {"TGA header", "big.tga", std::string("\0\0\x0A\0\0\0\0\0\0\0\0\0\xFF\xFF\xFF\xFF\x18\0", 18), "more than the"},
        // GIF: a logical screen of 65535 x 65535 and nothing after it.
        {"GIF screen", "big.gif", std::string("GIF89a\xFF\xFF\xFF\xFF\0\0\0", 13), "more than the"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_text_file(folder / c.name, c.bytes);
        Bitmap b;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(decode_image_file(b, folder / c.name));
        std::string said = testing::internal::GetCapturedStderr();
        std::string first = "Unable to load bitmap '" + (folder / c.name) + "'.\n";
        EXPECT_EQ(said.substr(0, first.size()), first);
        EXPECT_NE(said.find(c.want_reason, first.size()), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
        EXPECT_EQ(b.data, nullptr);
    }
}

TEST_F(Decode, OnlyRegularFilesAreReadAndAFailureSaysWhich) {
    std::string fifo = folder / "pipe.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    write_text_file(folder / "text.png", "not an image at all");
    for (const std::string &path : {fifo, folder / "text.png", folder / "missing.png", folder.path}) {
        SCOPED_TRACE(path);
        Bitmap b;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(decode_image_file(b, path));  // a pipe must not block here
        std::string said = testing::internal::GetCapturedStderr();
        std::string first = "Unable to load bitmap '" + path + "'.\n";
        EXPECT_EQ(said.substr(0, first.size()), first);
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;  // and one line saying why
        EXPECT_EQ(b.data, nullptr);
        EXPECT_FALSE(probe_image_file(path.c_str()));
    }
}

}  // namespace
