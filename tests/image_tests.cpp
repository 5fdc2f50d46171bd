// The image layer on real files the tests write and on bitmaps made here:
// which decoder gives which layout, JPEG decoded at a reduced size, the
// reduced copies (no aliasing, no colour from transparent pixels, flat stays
// flat) and the mip halving, and files that are not regular files.
#include "harness.h"
#include "image/image.h"
#include "image/decoder.h"

#include <gtest/gtest.h>
#include <jxl/decode.h>
#include <libheif/heif.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(WithinPixels, KeepsTheAspectAndNeverPassesTheCount) {
    struct Case {
        Image_Size size;
        s64 most;
        Image_Size want;
    } cases[] = {
        {{16384, 16384}, 134217728, {11585, 11585}},  // half of 16384^2, rounded down
        {{6000, 4000}, 24000000, {6000, 4000}},        // exactly the count: its own size
        {{60000, 1000}, 6000000, {18973, 316}},
        {{65535, 2}, 1000, {1000, 1}},                 // never below one pixel a side
        {{40, 30}, 0, {1, 1}},
    };
    for (const Case &c : cases) {
        Image_Size got = within_pixels(c.size, c.most);
        EXPECT_EQ(got.width, c.want.width) << c.size.width << "x" << c.size.height;
        EXPECT_EQ(got.height, c.want.height) << c.size.width << "x" << c.size.height;
        EXPECT_LE(static_cast<s64>(got.width) * got.height, std::max<s64>(c.most, 1));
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

TEST(ReducedCopy, EachChannelOfAPixelIsFilteredAsAOneChannelImageWouldBe) {
    // Colour channels are filtered together, as the lanes of one vector; an
    // opaque image's channels must come out as each alone would, byte for byte.
    const s32 w = 211, h = 37;
    for (Texture_Format format : {RGB8, RGBA8}) {
        s32 channels = format == RGB8 ? 3 : 4;
        SCOPED_TRACE(channels);
        std::vector<u8> pixels(static_cast<size_t>(w) * h * channels);
        u32 state = 12345;
        for (size_t i = 0; i < pixels.size(); ++i) {
            state = state * 1103515245u + 12345u;
            pixels[i] = channels == 4 && i % 4 == 3 ? 255 : static_cast<u8>(state >> 16);
        }
        for (Image_Size out : {Image_Size{70, 12}, Image_Size{200, 37}, Image_Size{13, 5}}) {
            Bitmap together = resized_bitmap(bitmap_of(w, h, format, pixels), out);
            ASSERT_EQ(together.width, out.width);
            for (s32 c = 0; c < channels; ++c) {
                std::vector<u8> plane;
                for (size_t i = static_cast<size_t>(c); i < pixels.size(); i += channels) plane.push_back(pixels[i]);
                Bitmap alone = resized_bitmap(bitmap_of(w, h, R8, plane), out);
                for (s32 y = 0; y < out.height; ++y)
                    for (s32 x = 0; x < out.width; ++x)
                        ASSERT_EQ(together.data[y * together.stride + x * channels + c], alone.data[y * alone.stride + x])
                            << "channel " << c << " at " << x << "," << y << " of " << out.width << "x" << out.height;
            }
        }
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

std::string png_chunk(const char *type, const std::string &data);

// The folder probe's header tests are written without the decoder libraries
// (the viewer links none); they must say what the libraries' own tests say.
TEST(HeaderTest, HeifJxlAndPngAgreeWithTheirLibraries) {
    auto ftyp = [](const std::string &major, const std::vector<std::string> &compatible, size_t box_size) {
        std::string box(4, '\0');
        box[3] = static_cast<char>(box_size);
        box += "ftyp" + major + std::string(4, '\0');
        for (const std::string &brand : compatible) box += brand;
        return box;
    };
    std::vector<std::string> inputs;
    for (const char *brand : {"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs", "mif1", "msf1", "avif",
                              "avis", "jpeg", "isom", "mp41", "HEIC", "    "}) {
        inputs.push_back(ftyp(brand, {}, 16));
        inputs.push_back(ftyp("mif1", {"mif1", brand}, 24));
        inputs.push_back(ftyp(brand, {"mif1"}, 20).substr(0, 12));
        inputs.push_back(ftyp(brand, {}, 16).substr(0, 11));
    }
    inputs.push_back(std::string("\0\0\0\x10" "ftxp" "heic", 12));
    const std::string container("\0\0\0\x0cJXL \x0d\x0a\x87\x0a", 12);
    for (const std::string &jxl : {std::string("\xff\x0a"), std::string("\xff\x0a\0\0\0\0\0\0", 8),
                                   std::string("\xff"), std::string("\xff\x0b"), container + "rest",
                                   container.substr(0, 11), container.substr(0, 4) + "JXM " + container.substr(8)})
        inputs.push_back(jxl);
    const std::string signature("\x89PNG\r\n\x1a\n", 8);
    for (const std::string &png : {signature, signature + "IHDR", signature.substr(0, 7),
                                   std::string("\x89PNG\r\n\x1a\r")})
        inputs.push_back(png);
    inputs.push_back(std::string(16, '\0'));

    for (const std::string &input : inputs) {
        SCOPED_TRACE(testing::PrintToString(input));
        const u8 *bytes = reinterpret_cast<const u8 *>(input.data());
        EXPECT_EQ(is_heif_header(bytes, input.size()),
                  heif_check_filetype(bytes, static_cast<int>(input.size())) == heif_filetype_yes_supported);
        JxlSignature jxl = JxlSignatureCheck(bytes, input.size());
        EXPECT_EQ(is_jxl_header(bytes, input.size()), jxl == JXL_SIG_CODESTREAM || jxl == JXL_SIG_CONTAINER);
        EXPECT_EQ(is_png_header(bytes, input.size()), input.size() >= 8 && png_sig_cmp(bytes, 0, 8) == 0);
    }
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

// HEVC is decoded by the viewer's own libde265 plugin (worker threads): the
// picture comes back whole, its halves in their places, at an odd size whose
// chroma planes are rounded up. (ImageMagick here writes 8-bit 4:2:0 only.)
TEST_F(Decode, HeicComesBackAsItsPictureThroughTheThreadedHevcDecoder) {
    ASSERT_EQ(std::system(("cd '" + folder.path + "' && convert -size 95x63 xc:'rgb(200,40,40)' " +
                           "-fill 'rgb(40,60,200)' -draw 'rectangle 48,0 94,62' -quality 95 halves.heic")
                              .c_str()),
              0);
    Bitmap b;
    ASSERT_TRUE(decode_image_file(b, folder / "halves.heic"));
    ASSERT_EQ(b.width, 95);
    ASSERT_EQ(b.height, 63);
    ASSERT_EQ(b.format, RGB8);
    for (int y : {0, 31, 62}) {
        SCOPED_TRACE(y);
        const u8 *left = b.data.get() + y * b.stride + 8 * 3, *right = b.data.get() + y * b.stride + 90 * 3;
        EXPECT_NEAR(left[0], 200, 10);
        EXPECT_NEAR(left[2], 40, 10);
        EXPECT_NEAR(right[0], 40, 10);
        EXPECT_NEAR(right[2], 200, 10);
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
        // PNG: a 30000 x 30000 IHDR, then nothing.
        {"PNG header", "big.png",
         std::string("\x89PNG\r\n\x1A\n", 8) +
             png_chunk("IHDR", std::string("\0\0\x75\x30\0\0\x75\x30\x08\x02\0\0\0", 13)),
         "more than the"},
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

// A 60 x 40 picture of four quadrants, as the file stores it for an EXIF
// orientation: upright it is red, green over blue, yellow.
const Rgb R = {220, 30, 30}, G = {30, 200, 30}, B = {30, 30, 220}, Y = {230, 220, 30};
struct Stored_Quadrants {
    int orientation;
    Rgb top_left, top_right, bottom_left, bottom_right;  // as stored
} STORED[] = {
    {1, R, G, B, Y}, {2, G, R, Y, B}, {3, Y, B, G, R}, {4, B, Y, R, G},
    {5, R, B, G, Y}, {6, G, Y, R, B}, {7, Y, G, B, R}, {8, B, R, Y, G},
};

std::vector<u8> quadrants(int width, int height, const Stored_Quadrants &q) {
    std::vector<u8> pixels;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            Rgb c = y < height / 2 ? (x < width / 2 ? q.top_left : q.top_right)
                                   : (x < width / 2 ? q.bottom_left : q.bottom_right);
            pixels.insert(pixels.end(), {c.r, c.g, c.b});
        }
    return pixels;
}

std::string png_chunk(const char *type, const std::string &data) {
    std::string chunk(4, '\0');
    for (int i = 0; i < 4; ++i) chunk[i] = static_cast<char>(data.size() >> (24 - 8 * i));
    std::string typed = type + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(typed.data()), static_cast<uInt>(typed.size()));
    chunk += typed;
    for (int i = 0; i < 4; ++i) chunk += static_cast<char>(crc >> (24 - 8 * i));
    return chunk;
}

std::string with_png_chunk(const std::string &png, const char *type, const std::string &data) {
    return png.substr(0, 33) + png_chunk(type, data) + png.substr(33);  // after the signature and IHDR
}

void expect_upright_quadrants(const Bitmap &b) {
    ASSERT_EQ(b.width, 60);
    ASSERT_EQ(b.height, 40);
    EXPECT_EQ(b.image_width, 60);
    int c = channel_count(b.format);
    auto at = [&](int x, int y) {
        const u8 *p = &b.data[y * b.stride + x * c];
        return Rgb{p[0], p[1], p[2]};
    };
    EXPECT_TRUE(near(at(12, 8), R, 12));
    EXPECT_TRUE(near(at(48, 8), G, 12));
    EXPECT_TRUE(near(at(12, 32), B, 12));
    EXPECT_TRUE(near(at(48, 32), Y, 12));
}

TEST_F(Decode, EveryExifOrientationComesOutUpright) {
    for (const Stored_Quadrants &q : STORED) {
        SCOPED_TRACE(q.orientation);
        bool turned = q.orientation >= 5;
        int w = turned ? 40 : 60, h = turned ? 60 : 40;
        write_image_as(folder / "stored.jpg", ".jpg", w, h, 3, quadrants(w, h, q));
        write_text_file(folder / "q.jpg", with_jpeg_segment(read_file(folder / "stored.jpg"), 0xE1,
                                                            std::string("Exif\0\0", 6) + exif_orientation_block(q.orientation)));
        Bitmap b;
        ASSERT_TRUE(decode_image_file(b, folder / "q.jpg"));
        expect_upright_quadrants(b);
        // Asked for a reduced size, the fit is of the upright picture.
        ASSERT_TRUE(decode_image_file(b, folder / "q.jpg", {60, 40}));
        EXPECT_EQ(b.width, 60);
    }
    // PNG keeps its EXIF in an eXIf chunk.
    const Stored_Quadrants &six = STORED[5];
    write_image_as(folder / "stored.png", ".png", 40, 60, 3, quadrants(40, 60, six));
    write_text_file(folder / "q.png", with_png_chunk(read_file(folder / "stored.png"), "eXIf", exif_orientation_block(6)));
    Bitmap b;
    ASSERT_TRUE(decode_image_file(b, folder / "q.png"));
    expect_upright_quadrants(b);
}

TEST_F(Decode, AnEmbeddedProfileIsConvertedToSrgb) {
    // The pixels hold sRGB (200, 60, 40) as a wide-gamut space writes it.
    u8 want[3] = {200, 60, 40};
    Wide_Gamut wide = wide_gamut({{want[0], want[1], want[2]}});
    const std::string &icc = wide.icc;
    u8 stored[3] = {wide.stored[0].r, wide.stored[0].g, wide.stored[0].b};
    ASSERT_GT(std::abs(stored[0] - want[0]) + std::abs(stored[1] - want[1]), 20);  // a difference to see

    std::vector<u8> pixels;
    for (int i = 0; i < 32 * 16; ++i) pixels.insert(pixels.end(), {stored[0], stored[1], stored[2]});
    write_image_as(folder / "plain.png", ".png", 32, 16, 3, pixels);
    write_image_as(folder / "plain.jpg", ".jpg", 32, 16, 3, pixels);
    // ICC in PNG: name, compression method 0, zlib data.
    std::string compressed(compressBound(icc.size()), '\0');
    uLongf compressed_size = compressed.size();
    compress(reinterpret_cast<Bytef *>(compressed.data()), &compressed_size,
             reinterpret_cast<const Bytef *>(icc.data()), icc.size());
    compressed.resize(compressed_size);
    write_text_file(folder / "wide.png", with_png_chunk(read_file(folder / "plain.png"), "iCCP",
                                                        std::string("wide\0\0", 6) + compressed));
    write_text_file(folder / "wide.jpg", with_jpeg_segment(read_file(folder / "plain.jpg"), 0xE2,
                                                           std::string("ICC_PROFILE\0\x01\x01", 14) + icc));
    for (const char *name : {"wide.png", "wide.jpg"}) {
        SCOPED_TRACE(name);
        Bitmap b;
        ASSERT_TRUE(decode_image_file(b, folder / name));
        const u8 *p = &b.data[8 * b.stride + 16 * 3];
        EXPECT_NEAR(p[0], want[0], 4);
        EXPECT_NEAR(p[1], want[1], 4);
        EXPECT_NEAR(p[2], want[2], 4);
    }
}

TEST_F(Decode, RadianceHdrIsToneMappedAndATruncatedOneFailsInsteadOfLooping) {
    std::string header = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 8\n";
    // Run-length coded scanlines: for each of r, g, b, e one run of 8.
    std::string line = std::string("\x02\x02\x00\x08", 4) + "\x88\x80" + "\x88\x40" + "\x88\x10" + "\x88\x81";
    write_text_file(folder / "ok.hdr", header + line + line);
    Bitmap b;
    ASSERT_TRUE(decode_image_file(b, folder / "ok.hdr"));
    EXPECT_EQ(b.width, 8);
    // 0x80 x 2^(0x81 - 136) = 1.0: full; 0.5 and 0.125 through gamma 2.2.
    EXPECT_EQ(b.data[0], 255);
    EXPECT_EQ(b.data[1], 186);
    EXPECT_EQ(b.data[2], 99);

    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"ends inside a scanline", header + line.substr(0, 7)},
        {"a run of zero", header + std::string("\x02\x02\x00\x08\x00\x00\x00\x00", 8)},
        {"a run past the scanline", header + std::string("\x02\x02\x00\x08\x89\x80", 6)},
        {"no data", header},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_text_file(folder / "bad.hdr", c.bytes);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(decode_image_file(b, folder / "bad.hdr"));
        testing::internal::GetCapturedStderr();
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

// The probe remembers what a file's header said; a file changed since (in
// place, or replaced by another under its name) must be probed again.
TEST_F(Decode, AProbedFileChangedSinceIsProbedAgain) {
    std::string path = folder / "download.png";
    write_text_file(path, "");  // a download just begun
    EXPECT_FALSE(probe_image_file(path.c_str()));
    write_solid_image(folder / "image.png", 8, 8, 3, {1, 2, 3});
    std::string png = read_file(folder / "image.png");
    // Modification times set apart where the change is in place, and kept the
    // same where the file is replaced: then only its identity tells.
    struct Change {
        const char *what;
        std::string bytes;
        bool in_place;
        time_t modified;
        bool image;
    } changes[] = {
        {"written in place", png, true, 2000000, true},
        {"written over in place, same size", std::string(png.size(), 'x'), true, 2000001, false},
        {"an image renamed over it, same size and time", png, false, 2000001, true},
        {"a non-image renamed over it, same size and time", std::string(png.size(), 'y'), false, 2000001, false},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        std::string written = c.in_place ? path : folder / "other";
        write_text_file(written, c.bytes);  // truncates and writes: in place, the same inode
        timespec times[2] = {{c.modified, 0}, {c.modified, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, written.c_str(), times, 0), 0);
        if (!c.in_place) {
            ASSERT_EQ(rename(written.c_str(), path.c_str()), 0);
        }
        EXPECT_EQ(probe_image_file(path.c_str()), c.image);
        EXPECT_EQ(probe_image_file(path.c_str()), c.image);  // and remembered so
    }
}

// ---- PNG without libpng -------------------------------------------------------------

struct Png_Options {
    int colour_type = PNG_COLOR_TYPE_RGB;
    int depth = 8;
    int filter = PNG_ALL_FILTERS;
    bool interlaced = false;
    bool split = false;  // the image data in many small IDAT chunks
    bool colour_chunks = false;  // gAMA of sRGB, cHRM, sRGB, text
    int gamma = 0;               // a gAMA chunk with this value, if not 0
    bool palette = false, transparency = false;
};

// A PNG written by libpng as told, of varied pixels: noise over gradients, so
// that every filter's prediction matters.
std::string write_png(int width, int height, const Png_Options &o) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, [](png_structp p, png_bytep data, size_t n) {
        static_cast<std::string *>(png_get_io_ptr(p))->append(reinterpret_cast<char *>(data), n);
    }, nullptr);
    int type = o.palette ? PNG_COLOR_TYPE_PALETTE : o.colour_type;
    png_set_IHDR(png, info, width, height, o.depth, type, o.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color colours[16];
    for (int i = 0; i < 16; ++i) colours[i] = {png_byte(i * 16), png_byte(255 - i * 16), png_byte(i * 7)};
    if (o.palette) png_set_PLTE(png, info, colours, 16);
    png_byte alphas[16];
    for (int i = 0; i < 16; ++i) alphas[i] = png_byte(i * 17);
    png_color_16 transparent_grey{};
    transparent_grey.gray = 7;
    if (o.transparency && o.palette) png_set_tRNS(png, info, alphas, 16, nullptr);
    else if (o.transparency) png_set_tRNS(png, info, nullptr, 0, &transparent_grey);
    if (o.colour_chunks) {
        png_set_gAMA_fixed(png, info, 45455);
        png_set_cHRM_fixed(png, info, 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000);
        png_text text{};
        text.compression = PNG_TEXT_COMPRESSION_NONE;
        text.key = const_cast<char *>("Comment");
        text.text = const_cast<char *>("made by a test");
        png_set_text(png, info, &text, 1);
    }
    if (o.gamma) png_set_gAMA_fixed(png, info, o.gamma);
    if (o.split) png_set_compression_buffer_size(png, 100);
    png_set_filter(png, 0, o.filter);
    png_write_info(png, info);
    int channels = o.palette ? 1 : png_get_channels(png, info);
    size_t row_bytes = png_get_rowbytes(png, info);
    std::vector<png_byte> row(row_bytes);
    u32 noise = 12345;
    int passes = o.interlaced ? png_set_interlace_handling(png) : 1;
    for (int pass = 0; pass < passes; ++pass) {
        noise = 12345;
        for (int y = 0; y < height; ++y) {
            for (size_t i = 0; i < row_bytes; ++i) {
                noise = noise * 1103515245 + 12345;
                int x = static_cast<int>(i) / std::max(channels, 1);
                int value = (x * 5 + y * 3 + static_cast<int>(i % 4) * 60) + static_cast<int>(noise >> 28);
                row[i] = o.palette ? png_byte(value % 16) : png_byte(value);
            }
            png_write_row(png, row.data());
        }
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// The same outcome as libpng's: both fail, or the same pixels in the same layout.
void expect_as_libpng(const std::string &file, const char *what) {
    SCOPED_TRACE(what);
    const u8 *bytes = reinterpret_cast<const u8 *>(file.data());
    Decoded decoded;
    Bitmap theirs;
    std::string our_reason, their_reason;
    bool ours_ok = decode_png(decoded, bytes, file.size(), {}, our_reason);
    const Bitmap &ours = decoded.bitmap;
    bool theirs_ok = decode_png_with_libpng(theirs, bytes, file.size(), their_reason);
    ASSERT_EQ(ours_ok, theirs_ok) << our_reason << " / " << their_reason;
    if (!ours_ok) return;
    ASSERT_EQ(ours.format, theirs.format);
    ASSERT_EQ(ours.width, theirs.width);
    ASSERT_EQ(ours.height, theirs.height);
    size_t row = static_cast<size_t>(ours.width) * channel_count(ours.format);
    int differing = 0;
    for (s32 y = 0; y < ours.height; ++y)
        differing += std::memcmp(ours.data.get() + y * ours.stride, theirs.data.get() + y * theirs.stride, row) != 0;
    EXPECT_EQ(differing, 0) << "rows differ";
}

// The chunk starting at `chunk_start` given a new CRC after a change to its data.
void fix_crc(std::string &file, size_t chunk_start) {
    u32 length = u32(u8(file[chunk_start])) << 24 | u32(u8(file[chunk_start + 1])) << 16 |
                 u32(u8(file[chunk_start + 2])) << 8 | u8(file[chunk_start + 3]);
    u32 crc = static_cast<u32>(crc32(0, reinterpret_cast<const Bytef *>(file.data() + chunk_start + 4), length + 4));
    for (int i = 0; i < 4; ++i) file[chunk_start + 8 + length + i] = static_cast<char>(crc >> (24 - 8 * i));
}

TEST(PlainPng, EveryFilterAndLayoutDecodesAsLibpngDoes) {
    const int TYPES[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
    const int FILTERS[] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH,
                           PNG_ALL_FILTERS};
    const int SIZES[][2] = {{1, 1}, {3, 7}, {61, 13}};
    for (int type : TYPES)
        for (int filter : FILTERS)
            for (const auto &size : SIZES) {
                Png_Options o;
                o.colour_type = type;
                o.filter = filter;
                o.split = size[0] == 61;
                o.colour_chunks = size[0] == 3;
                std::string file = write_png(size[0], size[1], o);
                std::string what = "type " + std::to_string(type) + ", filter " + std::to_string(filter) + ", " +
                                   std::to_string(size[0]) + " x " + std::to_string(size[1]);
                Bitmap plain;
                EXPECT_TRUE(decode_plain_png(plain, reinterpret_cast<const u8 *>(file.data()), file.size())) << what;
                expect_as_libpng(file, what.c_str());
            }
}

TEST(PlainPng, WhatItLeavesToLibpngAndDamageComeOutAsLibpngSays) {
    struct Case {
        const char *what;
        Png_Options options;
    } left[] = {
        {"palette", {PNG_COLOR_TYPE_RGB, 8, PNG_ALL_FILTERS, false, false, false, 0, true, false}},
        {"palette with transparency", {PNG_COLOR_TYPE_RGB, 8, PNG_ALL_FILTERS, false, false, false, 0, true, true}},
        {"grey with a transparent value", {PNG_COLOR_TYPE_GRAY, 8, PNG_ALL_FILTERS, false, false, false, 0, false, true}},
        {"16 bits", {PNG_COLOR_TYPE_RGB, 16, PNG_ALL_FILTERS, false, false, false, 0, false, false}},
        {"4-bit grey", {PNG_COLOR_TYPE_GRAY, 4, PNG_ALL_FILTERS, false, false, false, 0, false, false}},
        {"interlaced", {PNG_COLOR_TYPE_RGB, 8, PNG_ALL_FILTERS, true, false, false, 0, false, false}},
        {"gamma 1.0", {PNG_COLOR_TYPE_RGB, 8, PNG_ALL_FILTERS, false, false, false, 100000, false, false}},
    };
    for (const Case &c : left) {
        std::string file = write_png(29, 11, c.options);
        ASSERT_FALSE(file.empty()) << c.what;
        Bitmap plain;
        EXPECT_FALSE(decode_plain_png(plain, reinterpret_cast<const u8 *>(file.data()), file.size())) << c.what;
        expect_as_libpng(file, c.what);
    }

    Png_Options split;
    split.split = true;
    split.filter = PNG_FILTER_PAETH;
    std::string good = write_png(40, 30, split);
    size_t idat = good.find("IDAT") - 4, second_idat = good.find("IDAT", idat + 8) - 4, end = good.find("IEND") - 4;
    ASSERT_LT(idat, second_idat);
    std::vector<std::pair<std::string, std::string>> damaged;
    std::string bad_crc = good;
    u32 first_length = u32(u8(good[idat + 2])) << 8 | u8(good[idat + 3]);
    bad_crc[idat + 8 + first_length] ^= 1;  // the CRC itself; the data is sound
    damaged.push_back({"an IDAT with a wrong CRC", bad_crc});
    damaged.push_back({"cut inside the image data", good.substr(0, second_idat + 20)});
    damaged.push_back({"no IEND", good.substr(0, end)});
    std::string bad_stream = good;
    bad_stream[idat + 8 + 5] ^= 0x55;  // inside the deflate stream
    fix_crc(bad_stream, idat);
    damaged.push_back({"a damaged deflate stream", bad_stream});
    std::string header_only = good.substr(0, idat);
    damaged.push_back({"no image data", header_only + good.substr(end)});
    std::string wide = good;
    wide[16] = 0x10;  // width 0x10000028: past libpng's limit
    fix_crc(wide, 8);
    damaged.push_back({"wider than libpng allows", wide});
    for (const auto &[what, file] : damaged) {
        Bitmap plain;
        EXPECT_FALSE(decode_plain_png(plain, reinterpret_cast<const u8 *>(file.data()), file.size())) << what;
        expect_as_libpng(file, what.c_str());
    }
}

// ---- PNG a row at a time, and restart points --------------------------------------

// Every pixel of the file as the row reader gives it (RGB or RGBA), with
// restart points noted in `index` when asked.
std::vector<u8> png_rows_of(const std::string &file, Image_Region region, std::string_view index,
                            std::string *record, std::string &reason) {
    Bitmap out;
    if (!read_png_part(reinterpret_cast<const u8 *>(file.data()), file.size(), 1, region, out, index, record, reason))
        return {};
    std::vector<u8> pixels;
    size_t row = static_cast<size_t>(out.width) * channel_count(out.format);
    for (s32 y = 0; y < out.height; ++y)
        pixels.insert(pixels.end(), out.data.get() + y * out.stride, out.data.get() + y * out.stride + row);
    return pixels;
}

// Rows read a row at a time are libpng's in every layout the format has: bit
// depths below 8 and 16, palettes, a transparent colour, grey with alpha.
TEST(PngRows, EveryLayoutComesAsLibpngGivesIt) {
    struct Case {
        const char *what;
        int type, depth;
        bool palette, transparency;
    } cases[] = {
        {"1-bit grey", PNG_COLOR_TYPE_GRAY, 1, false, false},
        {"2-bit grey", PNG_COLOR_TYPE_GRAY, 2, false, false},
        {"4-bit grey with a transparent value", PNG_COLOR_TYPE_GRAY, 4, false, true},
        {"8-bit grey with a transparent value", PNG_COLOR_TYPE_GRAY, 8, false, true},
        {"16-bit grey", PNG_COLOR_TYPE_GRAY, 16, false, false},
        {"grey and alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false},
        {"16-bit grey and alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, false},
        {"RGB with a transparent colour", PNG_COLOR_TYPE_RGB, 8, false, true},
        {"16-bit RGB with a transparent colour", PNG_COLOR_TYPE_RGB, 16, false, true},
        {"16-bit RGBA", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false},
        {"4-bit palette", PNG_COLOR_TYPE_PALETTE, 4, true, false},
        {"palette with transparency", PNG_COLOR_TYPE_PALETTE, 8, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Png_Options o;
        o.colour_type = c.type;
        o.depth = c.depth;
        o.palette = c.palette;
        o.transparency = c.transparency;
        const int W = 37, H = 23;
        std::string file = write_png(W, H, o);
        ASSERT_FALSE(file.empty());
        Bitmap theirs;
        std::string reason;
        ASSERT_TRUE(decode_png_with_libpng(theirs, reinterpret_cast<const u8 *>(file.data()), file.size(), reason));
        Bitmap ours;
        ASSERT_TRUE(read_png_part(reinterpret_cast<const u8 *>(file.data()), file.size(), 1, {1.0, 5, 3, 29, 17},
                                  ours, {}, nullptr, reason))
            << reason;
        ASSERT_EQ(ours.width, 29);
        ASSERT_EQ(ours.height, 17);
        bool their_alpha = theirs.format == RGBA8 || theirs.format == RG8;
        ASSERT_EQ(ours.format == RGBA8, their_alpha);
        int differing = 0;
        for (int y = 0; y < ours.height; ++y)
            for (int x = 0; x < ours.width; ++x) {
                const u8 *p = ours.data.get() + y * ours.stride + x * channel_count(ours.format);
                const u8 *q = theirs.data.get() + (y + 3) * theirs.stride + (x + 5) * channel_count(theirs.format);
                bool grey = theirs.format == R8 || theirs.format == RG8;
                u8 want[4] = {q[0], grey ? q[0] : q[1], grey ? q[0] : q[2], 255};
                if (their_alpha) want[3] = q[channel_count(theirs.format) - 1];
                // Fully transparent: libpng leaves no colour to compare.
                bool same = want[3] == 0 ? p[3] == 0 : std::memcmp(p, want, channel_count(ours.format)) == 0;
                if (!same && differing++ < 3)
                    ADD_FAILURE() << "at " << x << "," << y << ": " << int(p[0]) << " " << int(p[1]) << " " << int(p[2])
                                  << " against " << int(want[0]) << " " << int(want[1]) << " " << int(want[2]) << " "
                                  << int(want[3]);
            }
        EXPECT_EQ(differing, 0);
    }
}

// A part read from the restart points a whole read noted is exactly the part
// read from the top, in any layout, wherever it starts; restart points of
// another file, cut short or scrambled are never read out of bounds, and
// those that do not hold together for the file are not used.
TEST(PngRows, APartFromRestartPointsIsThePartFromTheTop) {
    struct Case {
        const char *what;
        int type, depth;
        bool split;
        int width, height;
    } cases[] = {
        {"RGB in small chunks", PNG_COLOR_TYPE_RGB, 8, true, 301, 1500},
        {"16-bit RGBA", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, 301, 1500},
        {"2-bit grey", PNG_COLOR_TYPE_GRAY, 2, false, 301, 1500},
        // Repetitive, so that deflate's blocks are megabytes long and end
        // anywhere in a row, also past the window's reach back into it.
        {"rows longer than zlib's window", PNG_COLOR_TYPE_RGB, 8, false, 40000, 60},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Png_Options o;
        o.colour_type = c.type;
        o.depth = c.depth;
        o.split = c.split;
        const int W = c.width, H = c.height;
        std::string file = write_png(W, H, o);
        if (W > 32768) {
            Temp_Folder folder;
            Large_Png_Options repetitive;
            repetitive.rows = [&](int y, u8 *row) {
                for (int i = 0; i < W * 3; ++i) row[i] = static_cast<u8>((i / 7 + y) * (i % 3 + 1));
            };
            ASSERT_TRUE(write_large_png(folder / "wide.png", W, H, repetitive));
            file = read_file(folder / "wide.png");
        }
        std::string index, reason;
        ASSERT_FALSE(png_rows_of(file, {1.0, 0, 0, W, H}, {}, &index, reason).empty()) << reason;
        ASSERT_GT(index.size(), 32768u) << "no restart point was noted";
        for (Image_Region part : {Image_Region{1.0, 0, 0, W, 10}, Image_Region{1.0, 17, H / 2, W / 2, H / 8},
                                  Image_Region{1.0, W - 51, H - 5, 51, 5}, Image_Region{0.5, 0, H / 5, W / 2, H / 15}}) {
            SCOPED_TRACE(testing::Message() << "part at " << part.x << "," << part.y);
            std::vector<u8> from_top = png_rows_of(file, part, {}, nullptr, reason);
            ASSERT_FALSE(from_top.empty()) << reason;
            EXPECT_TRUE(png_rows_of(file, part, index, nullptr, reason) == from_top);
        }
    }
    Png_Options o;
    std::string file = write_png(301, 1500, o), other = write_png(301, 1400, o);
    std::string index, other_index, reason;
    png_rows_of(file, {1.0, 0, 0, 301, 1500}, {}, &index, reason);
    png_rows_of(other, {1.0, 0, 0, 301, 1400}, {}, &other_index, reason);
    ASSERT_FALSE(index.empty());
    ASSERT_FALSE(other_index.empty());
    Image_Region bottom{1.0, 0, 1390, 301, 10};
    std::vector<u8> want = png_rows_of(file, bottom, {}, nullptr, reason);
    EXPECT_TRUE(png_rows_of(file, bottom, other_index, nullptr, reason) == want) << "another file's";
    for (size_t cut : {size_t{10}, size_t{40}, index.size() / 2, index.size() - 1})
        EXPECT_TRUE(png_rows_of(file, bottom, std::string_view(index).substr(0, cut), nullptr, reason) == want)
            << "cut to " << cut;
    // Scrambled: whatever comes, nothing is read outside the file (the sanitizers' runs tell).
    u32 noise = 99;
    for (int round = 0; round < 200; ++round) {
        std::string scrambled = index;
        for (int flips = 0; flips < 4; ++flips) {
            noise = noise * 1103515245 + 12345;
            size_t at = 48 + (noise >> 8) % std::min<size_t>(scrambled.size() - 48, 4096);
            scrambled[at] = static_cast<char>(noise >> 24);
        }
        png_rows_of(file, bottom, scrambled, nullptr, reason);
    }
}

}  // namespace

namespace {
// Left half red, right half blue, `width` x `height`.
std::vector<u8> two_halves(int width, int height) {
    std::vector<u8> pixels(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            u8 *p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
            bool left = x < width / 2;
            p[0] = left ? 200 : 40;
            p[1] = 40;
            p[2] = left ? 40 : 200;
        }
    return pixels;
}
}  // namespace

// A thumbnail comes within its square, upright, its halves in their places,
// from each decoder's reduced decode where it has one (JPEG's DCT, WebP's
// scaler), and says the picture's own size.
TEST_F(Decode, ThumbnailsComeUprightWithinTheirSquareFromEveryFormat) {
    write_image_as(folder / "wide.jpg", ".jpg", 800, 400, 3, two_halves(800, 400));
    write_image_as(folder / "wide.png", ".png", 800, 400, 3, two_halves(800, 400));
    ASSERT_EQ(std::system(("cd '" + folder.path + "' && convert wide.png -quality 90 wide.webp").c_str()), 0);
    // Stored 400 x 800, blue above red; orientation 6 turns it a quarter
    // clockwise, to 800 x 400 with red on the left.
    std::vector<u8> tall(400u * 800u * 3);
    for (int y = 0; y < 800; ++y)
        for (int x = 0; x < 400; ++x) {
            u8 *p = &tall[(static_cast<size_t>(y) * 400 + x) * 3];
            bool bottom = y >= 400;
            p[0] = bottom ? 200 : 40, p[1] = 40, p[2] = bottom ? 40 : 200;
        }
    write_image_as(folder / "stored.jpg", ".jpg", 400, 800, 3, tall);
    write_text_file(folder / "turned.jpg", with_jpeg_segment(read_file(folder / "stored.jpg"), 0xE1,
                                                             std::string("Exif\0\0", 6) + exif_orientation_block(6)));
    for (const char *name : {"wide.jpg", "wide.png", "wide.webp", "turned.jpg"}) {
        SCOPED_TRACE(name);
        std::string bytes = read_file(folder / name);
        Bitmap b;
        std::string reason;
        ASSERT_TRUE(decode_thumbnail_bytes(b, nullptr, reinterpret_cast<const u8 *>(bytes.data()), bytes.size(), 128,
                                           reason))
            << reason;
        EXPECT_EQ(b.width, 128);
        EXPECT_EQ(b.height, 64);
        EXPECT_EQ(b.image_width, 800);
        EXPECT_EQ(b.image_height, 400);
        EXPECT_FALSE(b.animated);
        int c = channel_count(b.format);
        const u8 *left = &b.data[32 * b.stride + 10 * c], *right = &b.data[32 * b.stride + 118 * c];
        EXPECT_NEAR(left[0], 200, 12);
        EXPECT_NEAR(left[2], 40, 12);
        EXPECT_NEAR(right[0], 40, 12);
        EXPECT_NEAR(right[2], 200, 12);
    }
}

// What the cache holds comes back as it was written: the keys from the text
// chunks (tEXt, or iTXt as some writers use), the pixels exactly. A file that
// is not a PNG, or is cut short, is refused or read no further than it goes.
TEST(ThumbnailFile, KeysAndPixelsComeBackAsWrittenAndNothingElseIsTaken) {
    Bitmap pixels = allocate_bitmap(5, 3, RGBA8);
    for (int i = 0; i < 5 * 3 * 4; ++i) pixels.data[i] = static_cast<u8>(i * 37 + 11);
    Thumbnail_Keys keys{"file:///tmp/a%20b.png", 1700000000, 1234};
    std::string png = encode_thumbnail_png(pixels, keys, {500, 300});
    ASSERT_FALSE(png.empty());

    Bitmap back;
    Thumbnail_Keys read;
    std::string reason;
    ASSERT_TRUE(decode_thumbnail_bytes(back, &read, reinterpret_cast<const u8 *>(png.data()), png.size(), 0, reason))
        << reason;
    EXPECT_EQ(read.uri, keys.uri);
    EXPECT_EQ(read.mtime, keys.mtime);
    EXPECT_EQ(read.size, keys.size);
    ASSERT_EQ(back.width, 5);
    ASSERT_EQ(back.height, 3);
    ASSERT_EQ(back.format, RGBA8);
    for (int y = 0; y < 3; ++y)
        EXPECT_EQ(std::memcmp(&back.data[y * back.stride], &pixels.data[y * pixels.stride], 20), 0) << y;
    EXPECT_NE(png.find(std::string("Thumb::Image::Width\0" "500", 23)), std::string::npos);

    // Keys not written are not read; an iTXt key is.
    std::string bare = encode_thumbnail_png(pixels, {"file:///x.png", -1, -1}, {});
    std::string itxt = std::string("Thumb::MTime\0\0\0\0\0", 17) + "42";
    std::string with_itxt = with_png_chunk(bare, "iTXt", itxt);
    ASSERT_TRUE(read_thumbnail_keys(reinterpret_cast<const u8 *>(with_itxt.data()), with_itxt.size(), read));
    EXPECT_EQ(read.uri, "file:///x.png");
    EXPECT_EQ(read.mtime, 42);
    EXPECT_EQ(read.size, -1);
    // A time that is not a plain count says nothing.
    std::string odd = with_png_chunk(bare, "tEXt", std::string("Thumb::MTime\0" "12.5", 17));
    ASSERT_TRUE(read_thumbnail_keys(reinterpret_cast<const u8 *>(odd.data()), odd.size(), read));
    EXPECT_EQ(read.mtime, -1);

    // Cut inside the URI's chunk: that chunk is not taken, and nothing is read past the end.
    size_t uri_at = png.find("Thumb::URI");
    ASSERT_NE(uri_at, std::string::npos);
    for (size_t cut : {uri_at + 3, uri_at + 12, static_cast<size_t>(7), static_cast<size_t>(8)}) {
        std::vector<u8> prefix(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(cut));
        bool is_png = read_thumbnail_keys(prefix.data(), prefix.size(), read);
        EXPECT_EQ(is_png, cut >= 8) << cut;
        EXPECT_TRUE(read.uri.empty()) << cut;
    }
    std::vector<u8> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0};
    EXPECT_FALSE(decode_thumbnail_bytes(back, &read, jpeg.data(), jpeg.size(), 0, reason));
    EXPECT_EQ(reason, "the thumbnail is not a PNG file");
}

namespace {
// A HEIC of `width` x `height` in two halves (red, blue) carrying a thumbnail
// of `thumbnail_side` that is all green: which one a decode shows tells which
// it read. False when libheif here has no HEVC encoder.
bool write_heic_with_thumbnail(const std::string &path, int width, int height, int thumbnail_side,
                               const std::string &exif = {}) {
    heif_context *context = heif_context_alloc();
    heif_encoder *encoder = nullptr;
    bool ok = heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code == heif_error_Ok;
    auto picture = [&](bool halves) {
        heif_image *image = nullptr;
        heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
        heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
        int stride = 0;
        u8 *plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                u8 *p = plane + y * stride + x * 3;
                bool left = x < width / 2;
                p[0] = halves ? (left ? 200 : 40) : 40;
                p[1] = halves ? 40 : 200;
                p[2] = halves ? (left ? 40 : 200) : 40;
            }
        return image;
    };
    heif_image *main_picture = picture(true), *green = picture(false);
    heif_image_handle *handle = nullptr, *thumbnail = nullptr;
    if (ok) heif_encoder_set_lossy_quality(encoder, 90);
    ok = ok && heif_context_encode_image(context, main_picture, encoder, nullptr, &handle).code == heif_error_Ok;
    ok = ok && heif_context_encode_thumbnail(context, green, handle, encoder, nullptr, thumbnail_side, &thumbnail).code ==
                   heif_error_Ok;
    if (ok && !exif.empty())
        ok = heif_context_add_exif_metadata(context, handle, exif.data(), static_cast<int>(exif.size())).code ==
             heif_error_Ok;
    ok = ok && heif_context_write_to_file(context, path.c_str()).code == heif_error_Ok;
    if (thumbnail) heif_image_handle_release(thumbnail);
    if (handle) heif_image_handle_release(handle);
    heif_image_release(main_picture);
    heif_image_release(green);
    if (encoder) heif_encoder_release(encoder);
    heif_context_free(context);
    return ok;
}
}  // namespace

namespace {
struct Heif_Form {
    heif_compression_format format;  // HEVC or AV1
    int orientation;                 // written as the container's turn and mirror
    heif_matrix_coefficients matrix;
    bool full_range;
    const char *chroma;              // the encoder's: 420, 422, 444
    int width = 128, height = 64;  // coded as they are; other sizes are padded to 64 and cut back
};

// A picture of colour blocks on a gradient, written in `form`.
bool write_heif_in_form(const std::string &path, const Heif_Form &form, int width, int height) {
    heif_context *context = heif_context_alloc();
    heif_encoder *encoder = nullptr;
    bool ok = heif_context_get_encoder_for_format(context, form.format, &encoder).code == heif_error_Ok;
    heif_image *image = nullptr;
    heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
    int stride = 0;
    u8 *plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            u8 *p = plane + y * stride + x * 3;
            int block = (x / 16 + y / 16) % 3;
            p[0] = static_cast<u8>(block == 0 ? 220 : 30 + x * 2);
            p[1] = static_cast<u8>(block == 1 ? 200 : 20 + y * 3);
            p[2] = static_cast<u8>(block == 2 ? 210 : 60);
        }
    heif_color_profile_nclx *nclx = heif_nclx_color_profile_alloc();
    nclx->matrix_coefficients = form.matrix;
    nclx->full_range_flag = form.full_range;
    heif_image_set_nclx_color_profile(image, nclx);  // converted by it, and written as its colr box
    heif_encoding_options *options = heif_encoding_options_alloc();
    options->output_nclx_profile = nclx;
    options->macOS_compatibility_workaround_no_nclx_profile = 0;
    options->image_orientation = static_cast<heif_orientation>(form.orientation);
    heif_image_handle *handle = nullptr;
    if (ok) {
        heif_encoder_set_lossy_quality(encoder, 95);
        ok = heif_encoder_set_parameter(encoder, "chroma", form.chroma).code == heif_error_Ok;
    }
    ok = ok && heif_context_encode_image(context, image, encoder, options, &handle).code == heif_error_Ok;
    ok = ok && heif_context_write_to_file(context, path.c_str()).code == heif_error_Ok;
    if (handle) heif_image_handle_release(handle);
    heif_encoding_options_free(options);
    heif_nclx_color_profile_free(nclx);
    heif_image_release(image);
    if (encoder) heif_encoder_release(encoder);
    heif_context_free(context);
    return ok;
}
}  // namespace

// An 8-bit HEIC or AVIF is converted to RGB and turned by the decoder's own
// path, not libheif's: every pixel must come out as libheif's own conversion,
// turn and mirror give it, whatever the turn, the matrix, the range and the
// chroma (and at a size coded larger, where libheif's path is kept).
TEST_F(Decode, AHeicOrAvifComesOutAsLibheifWouldGiveItInEveryTurnMatrixAndChroma) {
    const heif_compression_format HEVC = heif_compression_HEVC, AV1 = heif_compression_AV1;
    const Heif_Form forms[] = {
        {HEVC, 1, heif_matrix_coefficients_ITU_R_BT_601_6, true, "420"},
        {HEVC, 2, heif_matrix_coefficients_ITU_R_BT_601_6, true, "420"},
        {HEVC, 3, heif_matrix_coefficients_ITU_R_BT_709_5, false, "420"},
        {HEVC, 4, heif_matrix_coefficients_ITU_R_BT_709_5, true, "422"},
        {HEVC, 5, heif_matrix_coefficients_ITU_R_BT_2020_2_non_constant_luminance, true, "420"},
        {HEVC, 6, heif_matrix_coefficients_ITU_R_BT_601_6, false, "444"},
        {HEVC, 7, heif_matrix_coefficients_ITU_R_BT_601_6, true, "422"},
        {HEVC, 8, heif_matrix_coefficients_RGB_GBR, true, "444"},
        {HEVC, 6, heif_matrix_coefficients_ITU_R_BT_709_5, true, "420", 62, 38},
        {AV1, 6, heif_matrix_coefficients_ITU_R_BT_601_6, true, "420"},
        {AV1, 3, heif_matrix_coefficients_ITU_R_BT_709_5, false, "444"},
        {AV1, 1, heif_matrix_coefficients_ITU_R_BT_601_6, true, "420", 61, 37},
    };
    for (const Heif_Form &form : forms) {
        SCOPED_TRACE(testing::Message() << (form.format == AV1 ? "AVIF" : "HEIC") << ", orientation "
                                        << form.orientation << ", matrix " << form.matrix
                                        << (form.full_range ? " full" : " limited") << ", " << form.chroma << ", "
                                        << form.width << " x " << form.height);
        std::string path = folder / (form.format == AV1 ? "form.avif" : "form.heic");
        if (!write_heif_in_form(path, form, form.width, form.height)) GTEST_SKIP() << "no encoder with these options";
        Bitmap ours;
        ASSERT_TRUE(decode_image_file(ours, path));
        heif_context *context = heif_context_alloc();
        heif_image_handle *handle = nullptr;
        heif_image *theirs = nullptr;
        ASSERT_EQ(heif_context_read_from_file(context, path.c_str(), nullptr).code, heif_error_Ok);
        ASSERT_EQ(heif_context_get_primary_image_handle(context, &handle).code, heif_error_Ok);
        // Through libheif's own decoder plugins, not the viewer's.
        heif_decoding_options *options = heif_decoding_options_alloc();
        options->decoder_id = form.format == AV1 ? "dav1d" : "libde265";
        heif_error decoded =
            heif_decode_image(handle, &theirs, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options);
        heif_decoding_options_free(options);
        ASSERT_EQ(decoded.code, heif_error_Ok) << decoded.message;
        int stride = 0;
        const u8 *plane = heif_image_get_plane_readonly(theirs, heif_channel_interleaved, &stride);
        int w = heif_image_get_width(theirs, heif_channel_interleaved);
        int h = heif_image_get_height(theirs, heif_channel_interleaved);
        ASSERT_EQ(ours.width, w);
        ASSERT_EQ(ours.height, h);
        ASSERT_EQ(ours.format, RGB8);
        int worst = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w * 3; ++x)
                worst = std::max(worst, std::abs(ours.data[y * ours.stride + x] - plane[y * stride + x]));
        EXPECT_LE(worst, 2);
        heif_image_release(theirs);
        heif_image_handle_release(handle);
        heif_context_free(context);
    }
}

// A HEIF file's own thumbnail stands in for its picture when it holds as
// much as the thumbnail asked for, and only then; either way the picture's
// own size is said.
TEST_F(Decode, AHeifThumbnailItemIsUsedOnlyWhenLargeEnough) {
    if (!write_heic_with_thumbnail(folder / "photo.heic", 800, 400, 320)) GTEST_SKIP() << "no HEVC encoder";
    std::string bytes = read_file(folder / "photo.heic");
    struct Case {
        s32 side;
        bool from_thumbnail;
    } cases[] = {{128, true}, {320, true}, {512, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.side);
        Bitmap b;
        std::string reason;
        ASSERT_TRUE(decode_thumbnail_bytes(b, nullptr, reinterpret_cast<const u8 *>(bytes.data()), bytes.size(), c.side,
                                           reason))
            << reason;
        EXPECT_EQ(b.width, c.side);
        EXPECT_EQ(b.height, c.side / 2);
        EXPECT_EQ(b.image_width, 800);
        EXPECT_EQ(b.image_height, 400);
        const u8 *left = &b.data[(b.height / 2) * b.stride + 4 * channel_count(b.format)];
        if (c.from_thumbnail) {
            EXPECT_NEAR(left[1], 200, 16);  // green: the file's thumbnail
            EXPECT_NEAR(left[0], 40, 16);
        } else {
            EXPECT_NEAR(left[0], 200, 16);  // red: the picture itself
            EXPECT_NEAR(left[1], 40, 16);
        }
    }
}

// A TIFF of 2 x 1 grey pixels whose first IFD names the camera and points to
// an EXIF IFD with the ISO and the date taken, as cameras and scanners write them.
static std::string tiff_with_exif() {
    std::string t("MM\0\x2A\0\0\0\x08", 8);
    auto u16 = [&](unsigned v) { t += static_cast<char>(v >> 8), t += static_cast<char>(v & 255); };
    auto u32 = [&](unsigned v) { u16(v >> 16), u16(v & 0xFFFF); };
    auto entry = [&](unsigned tag, unsigned type, unsigned count, unsigned value) {
        u16(tag), u16(type), u32(count);
        type == 3 && count == 1 ? (u16(value), u16(0)) : u32(value);
    };
    u16(11);
    entry(0x0100, 3, 1, 2);     // width
    entry(0x0101, 3, 1, 1);     // height
    entry(0x0102, 3, 1, 8);     // bits per sample
    entry(0x0103, 3, 1, 1);     // no compression
    entry(0x0106, 3, 1, 1);     // grey, black is zero
    entry(0x010F, 2, 6, 200);   // make
    entry(0x0110, 2, 13, 210);  // model
    entry(0x0111, 4, 1, 300);   // the strip
    entry(0x0116, 3, 1, 1);     // rows per strip
    entry(0x0117, 4, 1, 2);     // its bytes
    entry(0x8769, 4, 1, 400);   // the EXIF IFD
    u32(0);
    t.resize(200, '\0');
    t += std::string("Canon\0", 6);
    t.resize(210, '\0');
    t += std::string("Canon EOS R5\0", 13);
    t.resize(300, '\0');
    t += std::string("\x40\xC0", 2);
    t.resize(400, '\0');
    u16(2);
    entry(0x8827, 3, 1, 400);   // ISO
    entry(0x9003, 2, 20, 500);  // date taken
    u32(0);
    t.resize(500, '\0');
    t += std::string("2024:05:01 12:34:56\0", 20);
    return t;
}

// Its Make is a camera maker's, so the raw decoder is asked first: it hands
// the TIFF on.
TEST_F(Decode, ATiffSaysHowItsPhotoWasTaken) {
    std::string tiff = tiff_with_exif();
    ASSERT_TRUE(is_raw_header(reinterpret_cast<const u8 *>(tiff.data()), tiff.size()));
    Bitmap b;
    Photo_Facts facts;
    std::string reason;
    ASSERT_TRUE(decode_image_bytes(b, reinterpret_cast<const u8 *>(tiff.data()), tiff.size(), {}, reason, &facts))
        << reason;
    EXPECT_EQ(b.width, 2);
    EXPECT_STREQ(facts.format, "TIFF");
    EXPECT_STREQ(facts.camera, "Canon EOS R5");
    EXPECT_STREQ(facts.iso, "ISO 400");
    EXPECT_STREQ(facts.taken, "2024-05-01 12:34:56");
}

// What a photo says of how it was taken comes with its decode, from a
// JPEG's APP1 and a HEIF's EXIF item alike.
TEST_F(Decode, ThePhotosExifFactsComeWithTheDecode) {
    std::string exif = photo_exif_block();
    write_solid_image(folder / "plain.jpg", 32, 16, 3, {90, 90, 90});
    std::string jpeg = with_jpeg_segment(read_file(folder / "plain.jpg"), 0xE1, std::string("Exif\0\0", 6) + exif);
    std::vector<std::pair<std::string, std::string>> files = {{"JPEG", jpeg}};
    if (write_heic_with_thumbnail(folder / "photo.heic", 64, 32, 32, exif))
        files.push_back({"HEIF", read_file(folder / "photo.heic")});
    // A JPEG XL codestream in a container with an Exif box (4 bytes of offset to the TIFF header first).
    write_solid_image(folder / "plain.png", 32, 16, 3, {90, 90, 90});
    if (std::system(("cjxl -d 0 " + folder / "plain.png" + " " + folder / "plain.jxl" + " >/dev/null 2>&1").c_str()) ==
        0) {
        std::string codestream = read_file(folder / "plain.jxl");
        auto box = [](const char *type, const std::string &payload) {
            u32 size = static_cast<u32>(payload.size() + 8);
            std::string out = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
            return out + std::string(type, 4) + payload;
        };
        std::string container = std::string("\0\0\0\x0CJXL \x0D\x0A\x87\x0A", 12) +
                                box("ftyp", std::string("jxl \0\0\0\0jxl ", 12)) +
                                box("Exif", std::string("\0\0\0\0", 4) + exif) + box("jxlc", codestream);
        ASSERT_EQ(codestream.substr(0, 2), "\xFF\x0A");  // a bare codestream, as cjxl writes it
        files.push_back({"JPEG XL", container});
    }
    for (const auto &[format, bytes] : files) {
        SCOPED_TRACE(format);
        Bitmap b;
        Photo_Facts facts;
        std::string reason;
        ASSERT_TRUE(decode_image_bytes(b, reinterpret_cast<const u8 *>(bytes.data()), bytes.size(), {}, reason, &facts))
            << reason;
        EXPECT_STREQ(facts.format, format.c_str());
        EXPECT_STREQ(facts.taken, "2024-05-01 12:34:56");
        EXPECT_STREQ(facts.camera, "Canon EOS R5");
        EXPECT_STREQ(facts.lens, "RF50mm F1.2 L");
        EXPECT_STREQ(facts.focal_length, "50 mm");
        EXPECT_STREQ(facts.exposure, "1/250 s");
        EXPECT_STREQ(facts.aperture, "f/2.8");
        EXPECT_STREQ(facts.iso, "ISO 400");
    }
    // A block cut anywhere says what it still holds, and never reads past.
    for (size_t cut = 0; cut < exif.size(); ++cut) {
        Photo_Facts facts;
        read_photo_facts(reinterpret_cast<const u8 *>(exif.data()), cut, facts);
        if (cut < 100) {
            EXPECT_STREQ(facts.camera, "") << cut;  // its text lies past the cut
        }
    }
}

// ---- Camera raw and SVG --------------------------------------------------------

// A DNG whose raw data is the quadrants at 120 x 80 as stored for the
// orientation, with a 60 x 40 preview of the same.
std::string quadrant_dng(const Stored_Quadrants &q) {
    Dng_Picture raw{120, 80, quadrants(120, 80, q)}, preview{60, 40, quadrants(60, 40, q)};
    bool turns = q.orientation >= 5;
    if (turns) raw = {80, 120, {}}, preview = {40, 60, {}};
    // Stored turned, the picture's sides swap: the quadrants as the file holds them.
    raw.rgb = quadrants(raw.width, raw.height, q);
    preview.rgb = quadrants(preview.width, preview.height, q);
    return dng_file(raw, preview, q.orientation);
}

Rgb pixel_at(const Bitmap &b, int x, int y) {
    const u8 *p = &b.data[y * b.stride + x * channel_count(b.format)];
    return Rgb{p[0], p[1], p[2]};
}

// A step or a thumbnail wants at most the window's size: the camera's preview
// serves it, upright, standing for the whole raw; asked for everything, the
// raw data itself is developed, upright, in the right colours.
TEST_F(Decode, ACameraRawShowsItsPreviewWhenThatIsEnoughAndItsRawDataWhenAskedForAll) {
    for (const Stored_Quadrants &q : {STORED[0], STORED[2], STORED[5], STORED[7]}) {
        SCOPED_TRACE(q.orientation);
        std::string dng = quadrant_dng(q);
        const u8 *bytes = reinterpret_cast<const u8 *>(dng.data());
        ASSERT_TRUE(probe_image_bytes(bytes, std::min<size_t>(dng.size(), 4096)));
        Bitmap b;
        Photo_Facts facts;
        std::string reason;
        ASSERT_TRUE(decode_image_bytes(b, bytes, dng.size(), {60, 40}, reason, &facts)) << reason;
        EXPECT_EQ(b.width, 60);
        EXPECT_EQ(b.height, 40);
        EXPECT_EQ(b.image_width, 120);
        EXPECT_EQ(b.image_height, 80);
        EXPECT_TRUE(near(pixel_at(b, 12, 8), R, 12));
        EXPECT_TRUE(near(pixel_at(b, 48, 8), G, 12));
        EXPECT_TRUE(near(pixel_at(b, 12, 32), B, 12));
        EXPECT_TRUE(near(pixel_at(b, 48, 32), Y, 12));
        EXPECT_STREQ(facts.camera, "Canon EOS R5");
        EXPECT_STREQ(facts.format, "DNG");

        ASSERT_TRUE(decode_image_bytes(b, bytes, dng.size(), {}, reason)) << reason;
        EXPECT_EQ(b.width, 120);
        EXPECT_EQ(b.height, 80);
        EXPECT_EQ(b.image_width, 120);
        // Developed: the hue of each quadrant is the one it was written in.
        auto hue_matches = [](Rgb got, Rgb want) {
            auto order = [](Rgb c) { return std::array<int, 3>{c.r > 128, c.g > 128, c.b > 128}; };
            return order(got) == order(want);
        };
        EXPECT_TRUE(hue_matches(pixel_at(b, 24, 16), R)) << int(pixel_at(b, 24, 16).r);
        EXPECT_TRUE(hue_matches(pixel_at(b, 96, 16), G));
        EXPECT_TRUE(hue_matches(pixel_at(b, 24, 64), B));
        EXPECT_TRUE(hue_matches(pixel_at(b, 96, 64), Y));
    }
}

// What the raw decoder must refuse, or hand on, with its reason.
TEST_F(Decode, ARawThatIsDamagedOrTooLargeIsRefusedWithItsReason) {
    std::string dng = quadrant_dng(STORED[0]);
    std::string huge = dng;
    // The raw IFD's width and height (its second and third entries) claim 60000 x 60000.
    size_t raw_ifd = dng.find(std::string("\x0C\0\xFE\0\x04\0", 6));
    ASSERT_NE(raw_ifd, std::string::npos);
    for (size_t entry : {1, 2}) huge.replace(raw_ifd + 2 + entry * 12 + 8, 4, std::string("\x60\xEA\0\0", 4));
    struct Case {
        const char *name;
        std::string bytes;
        const char *reason;
    } cases[] = {
        {"claims 60000 x 60000", huge, "pixels"},
        {"cut after its header", dng.substr(0, 300), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bitmap b;
        std::string reason;
        EXPECT_FALSE(decode_image_bytes(b, reinterpret_cast<const u8 *>(c.bytes.data()), c.bytes.size(), {}, reason));
        EXPECT_FALSE(reason.empty());
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
}

namespace {
// `text` as gzip writes it (an SVGZ file's bytes).
std::string gzipped(const std::string &text) {
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, text.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}
}  // namespace

TEST(HeaderTest, EachCameraRawFamilyAndSvgIsKnownByItsFirstBytes) {
    auto tiff_with_make = [](const char *make) {
        std::string t("II\x2A\0\x08\0\0\0\x01\0\x0F\x01\x02\0", 14);
        u32 length = static_cast<u32>(std::strlen(make) + 1);
        t += std::string{char(length), 0, 0, 0, 26, 0, 0, 0};
        t += std::string(4, '\0');
        t += make;
        t += '\0';
        return t;
    };
    struct Case {
        const char *name;
        std::string bytes;
        bool raw, svg;
    } cases[] = {
        {"CR2", std::string("II\x2A\0\x10\0\0\0CR\x02\0", 12) + std::string(8, '\0'), true, false},
        {"CR3", std::string("\0\0\0\x18" "ftypcrx \0\0\0\x01" "crx isom", 24), true, false},
        {"RAF", "FUJIFILMCCD-RAW 0201FF383501", true, false},
        {"ORF", std::string("IIRO\x08\0\0\0", 8), true, false},
        {"RW2", std::string("IIU\0\x08\0\0\0", 8), true, false},
        {"NEF", tiff_with_make("NIKON CORPORATION"), true, false},
        {"ARW", tiff_with_make("SONY"), true, false},
        {"a scanner's TIFF", tiff_with_make("Epson"), false, false},
        {"a Make that runs past the end", tiff_with_make("NIKON").substr(0, 30), false, false},
        {"SVG", "<svg xmlns='http://www.w3.org/2000/svg'/>", false, true},
        {"SVG after a declaration, a comment and a doctype",
         "\xEF\xBB\xBF<?xml version='1.0'?>\n<!-- drawn -->\n<!DOCTYPE svg PUBLIC '-//W3C//DTD SVG 1.1//EN' "
         "'x' [ <!ENTITY a 'b'> ]>\n<svg:svg>",
         false, true},
        {"an SVG cut in its comment", "<?xml version='1.0'?><!-- drawn", false, false},
        {"another XML document", "<?xml version='1.0'?><html><svg/></html>", false, false},
        {"an element named svgz", "<svgz>", false, false},
        {"'<svg' and nothing after", "<svg", false, false},
        {"SVGZ", gzipped("<?xml version='1.0'?>\n<svg xmlns='http://www.w3.org/2000/svg'/>"), false, true},
        {"SVGZ cut after its first bytes", gzipped("<svg xmlns='http://www.w3.org/2000/svg'/>").substr(0, 20), false,
         true},
        {"gzip of another document", gzipped("<html><svg/></html>"), false, false},
        {"a gzip header alone", gzipped("<svg/>").substr(0, 10), false, false},
        {"gzip's marks before garbage", std::string("\x1F\x8B\x08\0garbage and more garbage", 27), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const u8 *bytes = reinterpret_cast<const u8 *>(c.bytes.data());
        EXPECT_EQ(is_raw_header(bytes, c.bytes.size()), c.raw);
        EXPECT_EQ(is_svg_header(bytes, c.bytes.size()), c.svg);
    }
}

// A drawing is drawn at the size asked for, and a part of it at any scale
// has edges as sharp as at its own size.
TEST_F(Decode, AnSvgIsDrawnAtTheSizeAskedForAndAPartStaysSharpAtAnyScale) {
    const std::string svg =
        "<svg xmlns='http://www.w3.org/2000/svg' width='200' height='100'>"
        "<rect width='200' height='100' fill='#ffffff'/><rect x='50' y='25' width='100' height='50' fill='#ff0000'/>"
        "</svg>";
    const u8 *bytes = reinterpret_cast<const u8 *>(svg.data());
    Bitmap b;
    Photo_Facts facts;
    std::string reason;
    ASSERT_TRUE(decode_image_bytes(b, bytes, svg.size(), {100, 100}, reason, &facts)) << reason;
    EXPECT_EQ(b.width, 100);
    EXPECT_EQ(b.height, 50);
    EXPECT_EQ(b.image_width, 200);
    EXPECT_STREQ(facts.format, "SVG");
    EXPECT_TRUE(near(pixel_at(b, 50, 25), {255, 0, 0}, 2));
    EXPECT_TRUE(near(pixel_at(b, 5, 5), {255, 255, 255}, 2));
    // Compressed (SVGZ), the same drawing.
    std::string svgz = gzipped(svg);
    Bitmap z;
    ASSERT_TRUE(decode_image_bytes(z, reinterpret_cast<const u8 *>(svgz.data()), svgz.size(), {100, 100}, reason))
        << reason;
    ASSERT_EQ(z.width, 100);
    ASSERT_EQ(z.height, 50);
    EXPECT_EQ(std::memcmp(z.data.get(), b.data.get(), static_cast<size_t>(b.stride) * b.height), 0);

    // 8 times its size, the 64 x 64 pixels around the red rectangle's top-left
    // corner (50, 25 of the drawing: 400, 200 at the scale).
    ASSERT_TRUE(decode_region_bytes(b, bytes, svg.size(), {8.0, 368, 168, 64, 64}, reason)) << reason;
    ASSERT_EQ(b.width, 64);
    ASSERT_EQ(b.height, 64);
    EXPECT_TRUE(near(pixel_at(b, 31, 40), {255, 255, 255}, 2));  // left of the edge
    EXPECT_TRUE(near(pixel_at(b, 32, 40), {255, 0, 0}, 2));      // right of it: no blur between
    EXPECT_TRUE(near(pixel_at(b, 40, 31), {255, 255, 255}, 2));
    EXPECT_TRUE(near(pixel_at(b, 40, 32), {255, 0, 0}, 2));

    // A part the drawing cannot be drawn at is refused with its reason.
    for (Image_Region bad : {Image_Region{0.0, 0, 0, 10, 10}, Image_Region{1e6, 0, 0, 10, 10},
                             Image_Region{1.0, 0, 0, 0, 10}, Image_Region{1.0, 0, 0, 40000, 10}}) {
        EXPECT_FALSE(decode_region_bytes(b, bytes, svg.size(), bad, reason));
        EXPECT_FALSE(reason.empty());
    }
    // A raster format without a reader of parts (BMP) draws none.
    write_solid_image(folder / "r.bmp", 40, 30, 3, {10, 20, 30});
    std::string bmp = read_file(folder / "r.bmp");
    EXPECT_FALSE(region_decodable_bytes(reinterpret_cast<const u8 *>(bmp.data()), bmp.size()));
    EXPECT_TRUE(region_decodable_bytes(bytes, svg.size()));
}

TEST_F(Decode, AnSvgWithoutASizeOrDamagedIsRefusedWithItsReason) {
    struct Case {
        const char *name, *svg, *reason;
    } cases[] = {
        {"no size", "<svg xmlns='http://www.w3.org/2000/svg' width='100%'><rect width='5' height='5'/></svg>",
         "neither a size"},
        {"not well formed", "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><rect", "damaged"},
        {"a size past the largest side", "<svg xmlns='http://www.w3.org/2000/svg' width='70000' height='10'/>",
         "not one that can be drawn"},
        {"a viewBox past any whole number",
         "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 1e30 10'/>", "not one that can be drawn"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bitmap b;
        std::string reason;
        EXPECT_FALSE(decode_image_bytes(b, reinterpret_cast<const u8 *>(c.svg), std::strlen(c.svg), {}, reason));
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
}

// ---- Parts of a photo too large to hold whole ------------------------------------

// A part at the photo's own size is exactly those pixels of the whole,
// upright whatever the orientation; at a reduced scale, the same place's
// colours; the part asked for must be one of the picture.
TEST_F(Decode, AJpegPartIsThosePixelsOfTheWholeUprightAtAnyScale) {
    for (const Stored_Quadrants &q : STORED) {
        SCOPED_TRACE(q.orientation);
        bool turned = q.orientation >= 5;
        int w = turned ? 40 : 60, h = turned ? 60 : 40;
        write_image_as(folder / "stored.jpg", ".jpg", w, h, 3, quadrants(w, h, q));
        std::string jpeg = with_jpeg_segment(read_file(folder / "stored.jpg"), 0xE1,
                                             std::string("Exif\0\0", 6) + exif_orientation_block(q.orientation));
        const u8 *bytes = reinterpret_cast<const u8 *>(jpeg.data());
        Bitmap whole, part;
        std::string reason;
        ASSERT_TRUE(decode_image_bytes(whole, bytes, jpeg.size(), {}, reason)) << reason;
        ASSERT_EQ(whole.width, 60);
        ASSERT_TRUE(decode_region_bytes(part, bytes, jpeg.size(), {1.0, 22, 13, 30, 20}, reason)) << reason;
        ASSERT_EQ(part.width, 30);
        ASSERT_EQ(part.height, 20);
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 30; ++x)
                ASSERT_TRUE(near(pixel_at(part, x, y), pixel_at(whole, 22 + x, 13 + y), 0)) << x << "," << y;
        // Half the size: each quadrant's colour where the whole has it.
        ASSERT_TRUE(decode_region_bytes(part, bytes, jpeg.size(), {0.5, 0, 0, 30, 20}, reason)) << reason;
        ASSERT_EQ(part.width, 30);
        EXPECT_TRUE(near(pixel_at(part, 6, 4), R, 16));
        EXPECT_TRUE(near(pixel_at(part, 24, 4), G, 16));
        EXPECT_TRUE(near(pixel_at(part, 6, 16), B, 16));
        EXPECT_TRUE(near(pixel_at(part, 24, 16), Y, 16));
    }
    write_image_as(folder / "plain.jpg", ".jpg", 60, 40, 3, quadrants(60, 40, STORED[0]));
    std::string jpeg = read_file(folder / "plain.jpg");
    for (Image_Region bad : {Image_Region{2.0, 0, 0, 10, 10}, Image_Region{0.0, 0, 0, 10, 10},
                             Image_Region{1.0, 55, 0, 10, 10}, Image_Region{1.0, -1, 0, 10, 10},
                             Image_Region{1.0, 0, 0, 0, 10}}) {
        Bitmap part;
        std::string reason;
        EXPECT_FALSE(decode_region_bytes(part, reinterpret_cast<const u8 *>(jpeg.data()), jpeg.size(), bad, reason));
        EXPECT_FALSE(reason.empty());
    }
}

// A figure of this process's /proc status in KB ("VmRSS:", "VmHWM:").
long status_kb(const char *field) {
    std::string status = read_file("/proc/self/status");
    size_t at = status.find(field);
    return at == std::string::npos ? -1 : std::stol(status.substr(at + std::strlen(field)));
}

// Runs `work` in a child process, as a decoding process runs a job: how far
// its peak resident memory rose above what it started with, in MB; -1 when
// the work failed. (A child's peak starts at its resident memory after the fork.)
double peak_mb_of(const std::function<bool()> &work) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        malloc_trim(0);  // memory this process freed but kept would hide the work's own
        long start_kb = status_kb("VmRSS:");
        long rise_kb = work() ? status_kb("VmHWM:") - start_kb : -1024;
        ssize_t written = write(pipe_fds[1], &rise_kb, sizeof rise_kb);
        _exit(written == sizeof rise_kb ? 0 : 1);
    }
    close(pipe_fds[1]);
    long rise_kb = -1024;
    ssize_t got = read(pipe_fds[0], &rise_kb, sizeof rise_kb);
    close(pipe_fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || got != sizeof rise_kb) return -1;
    return rise_kb / 1024.0;
}

// A picture past the budget costs a decoding process a small part of what
// holding it would (four bytes a pixel), for its fitted copy and for a part
// of it at its own size. Not under a sanitizer, whose shadow memory and
// quarantine would be measured too.
void expect_bounded_memory(const u8 *bytes, size_t size, s64 pixels) {
#ifndef VIEWER_SANITIZED
    double whole_mb = pixels * 4 / 1048576.0;
    double fitted = peak_mb_of([&] {
        Bitmap b;
        std::string reason, part_index;  // noted, as a decoding process does
        return decode_image_bytes(b, bytes, size, {1920, 1080}, reason, nullptr, &part_index);
    });
    double part = peak_mb_of([&] {
        Bitmap b;
        std::string reason;
        return decode_region_bytes(b, bytes, size, {1.0, 9000, 6000, 1920, 1080}, reason);
    });
    EXPECT_GE(fitted, 0);
    EXPECT_GE(part, 0);
    EXPECT_LT(fitted, whole_mb / 4) << "of " << whole_mb << " MB whole";
    EXPECT_LT(part, whole_mb / 4) << "of " << whole_mb << " MB whole";
    std::printf("peak above start: fitted %.0f MB, a part at one to one %.0f MB (whole: %.0f MB)\n", fitted, part,
                whole_mb);
#else
    (void)bytes, (void)size, (void)pixels;
#endif
}

// A photo past the pixel budget is decoded reduced inside the DCT when a
// reduced copy is asked for, and refused whole, with the reason; its decoding
// holds a small part of what the whole would take.
TEST_F(Decode, AJpegPastTheBudgetComesReducedAndIsRefusedWhole) {
    ASSERT_TRUE(write_large_jpeg(folder / "large.jpg", 20480, 13200));  // 270 MP: past the 256 MP budget
    std::string jpeg = read_file(folder / "large.jpg");
    const u8 *bytes = reinterpret_cast<const u8 *>(jpeg.data());
    Bitmap b;
    std::string reason;
    ASSERT_TRUE(decode_image_bytes(b, bytes, jpeg.size(), {1920, 1080}, reason)) << reason;
    EXPECT_EQ(b.width, 2560);  // an eighth
    EXPECT_EQ(b.image_width, 20480);
    EXPECT_TRUE(near(pixel_at(b, 2500, 1600), LARGE_YELLOW, 8));
    EXPECT_FALSE(decode_image_bytes(b, bytes, jpeg.size(), {}, reason));
    EXPECT_NE(reason.find("more than the"), std::string::npos) << reason;
    expect_bounded_memory(bytes, jpeg.size(), 20480LL * 13200);
    // Near its bottom-right corner at its own size, and its two checkerboards.
    ASSERT_TRUE(decode_region_bytes(b, bytes, jpeg.size(), {1.0, 20480 - 200, 13200 - 200, 40, 30}, reason)) << reason;
    EXPECT_TRUE(near(pixel_at(b, 39, 29), LARGE_YELLOW, 8));
    for (int corner : {0, 1}) {
        s32 x0 = corner ? 20480 - 8 : 0, y0 = corner ? 13200 - 8 : 0;
        ASSERT_TRUE(decode_region_bytes(b, bytes, jpeg.size(), {1.0, x0, y0, 8, 8}, reason)) << reason;
        for (int x = 0; x < 8; ++x)
            EXPECT_TRUE(near(pixel_at(b, x, 2), (x0 + x + y0 + 2) % 2 ? Rgb{255, 255, 255} : Rgb{0, 0, 0}, 24));
    }
}

// A PNG past the pixel budget is read a row at a time: reduced when a
// reduced copy is asked for, and a part at its own size from its far corner;
// refused whole, cut short, interlaced or wider than libpng reads, each with
// its reason; its decoding holds a small part of what the whole would take.
// Just past the budget: 20480 x 13200 at 256 MP; under the sanitizers, whose
// pixel loops run ten times slower, the tests' budget is 64 MP and the picture
// a quarter of that, through the same code.
TEST_F(Decode, APngPastTheBudgetComesReducedAPartAtATime) {
    double scale = std::sqrt(static_cast<double>(image_pixel_budget()) / (256LL << 20));
    const s32 W = static_cast<s32>(std::lround(20480 * scale)), H = static_cast<s32>(std::lround(13200 * scale));
    ASSERT_GT(static_cast<s64>(W) * H, image_pixel_budget());
    ASSERT_TRUE(write_large_png(folder / "large.png", W, H, {}));
    std::string png = read_file(folder / "large.png");
    const u8 *bytes = reinterpret_cast<const u8 *>(png.data());
    Bitmap b;
    std::string reason;
    ASSERT_TRUE(decode_image_bytes(b, bytes, png.size(), {1920, 1080}, reason)) << reason;
    EXPECT_EQ(b.height, 1080);
    EXPECT_EQ(b.image_width, W);
    EXPECT_TRUE(near(pixel_at(b, 200, 200), LARGE_RED, 4));
    EXPECT_TRUE(near(pixel_at(b, b.width - 200, 200), LARGE_GREEN, 4));
    EXPECT_TRUE(near(pixel_at(b, 200, b.height - 200), LARGE_BLUE, 4));
    EXPECT_TRUE(near(pixel_at(b, b.width - 200, b.height - 200), LARGE_YELLOW, 4));
    EXPECT_FALSE(decode_image_bytes(b, bytes, png.size(), {}, reason));
    EXPECT_NE(reason.find("more than the"), std::string::npos) << reason;
    expect_bounded_memory(bytes, png.size(), static_cast<s64>(W) * H);
    ASSERT_TRUE(decode_region_bytes(b, bytes, png.size(), {1.0, W - 8, H - 8, 8, 8}, reason)) << reason;
    for (int x = 0; x < 8; ++x)
        EXPECT_TRUE(near(pixel_at(b, x, 2), (W - 8 + x + H - 8 + 2) % 2 ? Rgb{255, 255, 255} : Rgb{0, 0, 0}, 0));

    std::string signature("\x89PNG\r\n\x1A\n", 8);
    auto ihdr = [](u32 width, u32 height, bool interlaced) {
        std::string data;
        for (u32 v : {width, height})
            for (int shift = 24; shift >= 0; shift -= 8) data += static_cast<char>((v >> shift) & 0xFF);
        data += std::string("\x08\x02\0\0", 4);
        data += static_cast<char>(interlaced ? 1 : 0);
        return png_chunk("IHDR", data);
    };
    std::string some_data = png_chunk("IDAT", std::string("\x78\x01\x01\x00\x00\xFF\xFF\x00\x00\x00\x01", 11));
    struct Case {
        const char *what;
        std::string bytes, want_reason;
    } cases[] = {
        {"cut short", png.substr(0, 65536), "damaged"},
        {"interlaced", signature + ihdr(static_cast<u32>(W), static_cast<u32>(H), true) + some_data + png_chunk("IEND", ""),
         "interlaced"},
        {"two million wide", signature + ihdr(2000000, 200, false) + some_data + png_chunk("IEND", ""), "longer than"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reason.clear();
        EXPECT_FALSE(decode_image_bytes(b, reinterpret_cast<const u8 *>(c.bytes.data()), c.bytes.size(), {1920, 1080},
                                        reason));
        EXPECT_NE(reason.find(c.want_reason), std::string::npos) << reason;
    }
}

// A PNG's part, read a row at a time, is exactly those pixels of the whole
// as libpng's simplified reader gives them, upright whatever its eXIf
// orientation, from RGB of 8 or 16 bits a sample and from a palette.
TEST_F(Decode, APngPartIsThosePixelsOfTheWholeUpright) {
    struct Case {
        Large_Png_Options::Kind kind;
        int orientation;
    } cases[] = {{Large_Png_Options::RGB8, 1},
                 {Large_Png_Options::PALETTE, 6},
                 {Large_Png_Options::RGB16, 3},
                 {Large_Png_Options::RGB8, 8},
                 {Large_Png_Options::RGBA8, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << ", orientation " << c.orientation);
        Large_Png_Options options;
        options.kind = c.kind;
        options.orientation = c.orientation;
        ASSERT_TRUE(write_large_png(folder / "part.png", 700, 500, options));
        std::string png = read_file(folder / "part.png");
        const u8 *bytes = reinterpret_cast<const u8 *>(png.data());
        Bitmap whole, part;
        std::string reason;
        ASSERT_TRUE(decode_image_bytes(whole, bytes, png.size(), {}, reason)) << reason;
        ASSERT_EQ(whole.width, c.orientation >= 5 ? 500 : 700);
        // The colours as written (16 bits with no gamma said are sRGB's, not linear).
        Rgb quarter = pixel_at(whole, whole.width / 4, whole.height / 4);
        EXPECT_TRUE(near(quarter, LARGE_RED, 1) || near(quarter, LARGE_GREEN, 1) || near(quarter, LARGE_BLUE, 1) ||
                    near(quarter, LARGE_YELLOW, 1))
            << testing::PrintToString(quarter);
        for (Image_Region region :
             {Image_Region{1.0, 150, 240, 300, 40}, Image_Region{1.0, whole.width - 70, whole.height - 70, 70, 70}}) {
            ASSERT_TRUE(decode_region_bytes(part, bytes, png.size(), region, reason)) << reason;
            ASSERT_EQ(part.width, region.width);
            ASSERT_EQ(part.height, region.height);
            for (int y = 0; y < region.height; ++y)
                for (int x = 0; x < region.width; ++x)
                    ASSERT_TRUE(near(pixel_at(part, x, y), pixel_at(whole, region.x + x, region.y + y), 0))
                        << x << "," << y << " of the part at " << region.x << "," << region.y << ": "
                        << testing::PrintToString(pixel_at(part, x, y)) << " against "
                        << testing::PrintToString(pixel_at(whole, region.x + x, region.y + y));
        }
    }
}

// A tiled TIFF's part at its own size is exactly those pixels of the whole,
// upright whatever its orientation tag.
TEST_F(Decode, ATiffPartIsThosePixelsOfTheWholeUpright) {
    for (int orientation : {1, 3, 6, 8}) {
        SCOPED_TRACE(orientation);
        Pyramid_Options options;
        options.orientation = orientation;
        ASSERT_TRUE(write_pyramid_tiff(folder / "tiled.tif", 2048, 1536, options));
        std::string tiff = read_file(folder / "tiled.tif");
        const u8 *bytes = reinterpret_cast<const u8 *>(tiff.data());
        Bitmap whole, part;
        std::string reason;
        ASSERT_TRUE(decode_image_bytes(whole, bytes, tiff.size(), {}, reason)) << reason;
        bool turns = orientation >= 5;
        ASSERT_EQ(whole.width, turns ? 1536 : 2048);
        // Across tiles, and the far corner's checkerboard.
        for (Image_Region region : {Image_Region{1.0, 250, 240, 300, 40}, Image_Region{1.0, whole.width - 70, whole.height - 70, 70, 70}}) {
            ASSERT_TRUE(decode_region_bytes(part, bytes, tiff.size(), region, reason)) << reason;
            ASSERT_EQ(part.width, region.width);
            ASSERT_EQ(part.height, region.height);
            for (int y = 0; y < region.height; ++y)
                for (int x = 0; x < region.width; ++x)
                    ASSERT_TRUE(near(pixel_at(part, x, y), pixel_at(whole, region.x + x, region.y + y), 0))
                        << x << "," << y << " of the part at " << region.x << "," << region.y;
        }
    }
}

// A pyramid's reduced copy serves what is asked for reduced, whether its
// levels are pages or SubIFDs: with the full size's tiles damaged, the fitted
// picture and a reduced part still come, in the right colours; only what
// needs the full size shows the damage.
// A tiled TIFF past the pixel budget, with its pyramid of levels and without
// (then read and reduced a band at a time): fitted, and a part at one to one,
// each within a small part of what the whole would hold.
TEST_F(Decode, ATiffPastTheBudgetIsReadInPartsWithinAFractionOfItsSize) {
#ifdef VIEWER_SANITIZED
    GTEST_SKIP() << "memory is what this measures, and the sanitizers' shadow counts";
#endif
    for (bool levels : {true, false}) {
        SCOPED_TRACE(levels ? "with levels" : "without");
        Pyramid_Options options;
        options.levels = levels;
        ASSERT_TRUE(write_pyramid_tiff(folder / "scan.tif", 20480, 13200, options));  // 270 MP
        std::string tiff = read_file(folder / "scan.tif");
        const u8 *bytes = reinterpret_cast<const u8 *>(tiff.data());
        Bitmap b;
        std::string reason;
        ASSERT_TRUE(decode_image_bytes(b, bytes, tiff.size(), {1920, 1080}, reason)) << reason;
        EXPECT_EQ(b.image_width, 20480);
        EXPECT_TRUE(near(pixel_at(b, b.width * 3 / 4, b.height * 3 / 4), LARGE_YELLOW, 4));
        expect_bounded_memory(bytes, tiff.size(), 20480LL * 13200);
    }
}

TEST_F(Decode, ATiffPyramidServesReducedSizesFromItsLevels) {
    for (bool subifds : {false, true}) {
        SCOPED_TRACE(subifds ? "SubIFDs" : "pages");
        Pyramid_Options options;
        options.subifds = subifds;
        options.damaged_full_size = true;
        ASSERT_TRUE(write_pyramid_tiff(folder / "pyramid.tif", 4096, 2048, options));
        std::string tiff = read_file(folder / "pyramid.tif");
        const u8 *bytes = reinterpret_cast<const u8 *>(tiff.data());
        Bitmap b;
        std::string reason;
        ASSERT_TRUE(decode_image_bytes(b, bytes, tiff.size(), {800, 600}, reason)) << reason;
        EXPECT_EQ(b.width, 800);
        EXPECT_EQ(b.height, 400);
        EXPECT_EQ(b.image_width, 4096);
        EXPECT_TRUE(near(pixel_at(b, 200, 100), LARGE_RED, 4));
        EXPECT_TRUE(near(pixel_at(b, 600, 300), LARGE_YELLOW, 4));
        ASSERT_TRUE(decode_region_bytes(b, bytes, tiff.size(), {0.25, 512, 256, 100, 50}, reason)) << reason;
        EXPECT_TRUE(near(pixel_at(b, 50, 25), LARGE_YELLOW, 4));
        // libtiff shows what it can of damaged tiles, as for a whole TIFF: not the picture.
        if (decode_region_bytes(b, bytes, tiff.size(), {1.0, 1000, 500, 100, 50}, reason)) {
            EXPECT_FALSE(near(pixel_at(b, 50, 25), LARGE_RED, 40));
        }
    }
}
