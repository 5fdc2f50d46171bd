// Animations in the image layer and the frame buffer that plays them: files
// written by ImageMagick and avifenc (an APNG written here, chunk by chunk)
// come out frame by frame, composed with their disposal and blend, with the
// delays browsers show and their loop count; a hostile frame is refused; the
// frames are all kept within the byte budget and decoded on the fly past it.
// Everything goes through the decoding processes, as in the viewer.
#include "app/animation.h"
#include "harness.h"
#include "image/image.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace harness;

namespace {

// The decoding program beside the viewer, for every decode in this test program.
const bool USES_DECODING_PROCESSES = setenv("VIEWER_DECODE_HELPER", DECODE_HELPER, 1) == 0;

struct Rgba {
    int r, g, b, a;
};

Rgba pixel(const Bitmap &b, int x, int y) {
    const u8 *p = b.data.get() + y * b.stride + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

::testing::AssertionResult near(Rgba got, Rgba want, int tolerance = 4) {
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance && std::abs(got.a - want.a) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got.r << "," << got.g << "," << got.b << "," << got.a
                                         << " want " << want.r << "," << want.g << "," << want.b << "," << want.a;
}

// Every frame of the file, through the same stream the viewer reads.
std::vector<Animation_Frame> all_frames(const std::string &path, s32 &plays, size_t most = 50) {
    std::vector<Animation_Frame> frames;
    Frame_Stream *stream = open_frame_stream(path);
    if (!stream) return frames;
    Animation_Frame frame;
    while (frames.size() < most && read_next_frame(stream, frame)) {
        EXPECT_EQ(frame.picture.format, RGBA8);
        frames.push_back(std::move(frame));
        frame = Animation_Frame{};
    }
    plays = frame_stream_plays(stream);
    close_frame_stream(stream);
    return frames;
}

std::string be32(u32 v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string be16(u32 v) { return {char(v >> 8), char(v)}; }

std::string chunk(const char *type, const std::string &data) {
    std::string typed = type + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(typed.data()), static_cast<uInt>(typed.size()));
    return be32(static_cast<u32>(data.size())) + typed + be32(static_cast<u32>(crc));
}

// Rows of RGBA pixels, the left half one colour and the right half another,
// filter byte 0, deflated.
std::string deflated_halves(int width, int height, Rgba left, Rgba right) {
    std::string raw;
    for (int y = 0; y < height; ++y) {
        raw += '\0';
        for (int x = 0; x < width; ++x) {
            Rgba c = x < width / 2 ? left : right;
            raw += {char(c.r), char(c.g), char(c.b), char(c.a)};
        }
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef *>(out.data()), &size, reinterpret_cast<const Bytef *>(raw.data()),
             static_cast<uLong>(raw.size()));
    out.resize(size);
    return out;
}

std::string deflated_rgba(int width, int height, Rgba fill) { return deflated_halves(width, height, fill, fill); }

std::string frame_control(u32 sequence, u32 width, u32 height, u32 x, u32 y, u32 delay_num, u32 delay_den,
                          u8 dispose, u8 blend) {
    return chunk("fcTL", be32(sequence) + be32(width) + be32(height) + be32(x) + be32(y) + be16(delay_num) +
                             be16(delay_den) + std::string{char(dispose), char(blend)});
}

TEST(Frames, AGifIsComposedWithEachDisposalAndPlaysAsBrowsersPlayIt) {
    Temp_Folder folder;
    // Red canvas; a lime square "restored to previous"; a blue one "restored to
    // background"; a yellow one. Delays: 0 (shown as 100 ms), then 30 ms.
    ASSERT_TRUE(made_in(folder,
                    "convert -dispose None -delay 0 -size 40x40 xc:red -dispose Previous -delay 3 "
                    "-page +0+0 -size 10x10 xc:lime -dispose Background -page +20+20 xc:blue -dispose None "
                    "-page +30+0 xc:yellow -loop 2 anim.gif"));
    s32 plays = -1;
    std::vector<Animation_Frame> frames = all_frames(folder / "anim.gif", plays);
    ASSERT_EQ(frames.size(), 4u);
    const Rgba RED = {255, 0, 0, 255}, LIME = {0, 255, 0, 255}, BLUE = {0, 0, 255, 255},
               YELLOW = {255, 255, 0, 255}, CLEAR = {0, 0, 0, 0};
    struct Expect {
        int x, y;
        Rgba want;
    };
    const std::vector<Expect> wants[4] = {
        {{5, 5, RED}, {25, 25, RED}, {35, 5, RED}},
        {{5, 5, LIME}, {25, 25, RED}, {35, 5, RED}},
        {{5, 5, RED}, {25, 25, BLUE}, {35, 5, RED}},     // the lime square's area restored
        {{5, 5, RED}, {25, 25, CLEAR}, {35, 5, YELLOW}},  // the blue square's area cleared
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].picture.width, 40);
        EXPECT_EQ(frames[i].picture.height, 40);
        for (const Expect &e : wants[i]) EXPECT_TRUE(near(pixel(frames[i].picture, e.x, e.y), e.want, 0));
        EXPECT_EQ(frames[i].last, i == 3);
    }
    EXPECT_EQ(frames[0].delay_ms, 100);
    EXPECT_EQ(frames[1].delay_ms, 30);
    EXPECT_EQ(plays, 2);  // ImageMagick's -loop 2 stores one repetition: two plays

    Bitmap still;
    ASSERT_TRUE(decode_image_file(still, folder / "anim.gif"));
    EXPECT_TRUE(still.animated);
    ASSERT_TRUE(made_in(folder, "convert -size 8x8 xc:red still.gif"));
    ASSERT_TRUE(decode_image_file(still, folder / "still.gif"));
    EXPECT_FALSE(still.animated);
}

TEST(Frames, WebpAndAvifSequencesComeFrameByFrameWithTheirDelaysAndLoops) {
    Temp_Folder folder;
    ASSERT_TRUE(made_in(folder,
                    "convert -size 32x24 xc:'rgb(200,30,30)' a.png && convert -size 32x24 "
                    "xc:'rgb(30,30,200)' b.png && convert -size 32x24 xc:'rgb(30,200,30)' c.png && avifenc -l "
                    "--fps 20 a.png b.png c.png anim.avif && img2webp -loop 2 -lossless -d 50 a.png b.png -d 10 "
                    "c.png -o anim.webp"));
    struct Case {
        const char *name;
        s32 delays[3];
        s32 plays;
        int tolerance;
    } cases[] = {
        {"anim.webp", {50, 50, 100}, 2, 0},  // 10 ms shows as 100
        {"anim.avif", {50, 50, 50}, 0, 6},   // no repetition count read: for ever
    };
    const Rgba COLOURS[3] = {{200, 30, 30, 255}, {30, 30, 200, 255}, {30, 200, 30, 255}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        s32 plays = -1;
        std::vector<Animation_Frame> frames = all_frames(folder / c.name, plays);
        ASSERT_EQ(frames.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(near(pixel(frames[i].picture, 16, 12), COLOURS[i], c.tolerance)) << i;
            EXPECT_EQ(frames[i].delay_ms, c.delays[i]) << i;
            EXPECT_EQ(frames[i].last, i == 2);
        }
        EXPECT_EQ(plays, c.plays);
        Bitmap still;
        ASSERT_TRUE(decode_image_file(still, folder / c.name));
        EXPECT_TRUE(still.animated);
        EXPECT_EQ(still.width, 32);
    }
}

TEST(Frames, AnApngBlendsOverAndRestoresToPrevious) {
    Temp_Folder folder;
    const Rgba RED = {255, 0, 0, 255}, HALF_BLUE = {0, 0, 255, 128}, GREEN = {0, 255, 0, 255};
    std::string png = "\x89PNG\r\n\x1a\n";
    png += chunk("IHDR", be32(4) + be32(4) + std::string{8, 6, 0, 0, 0});
    png += chunk("acTL", be32(3) + be32(1));
    png += frame_control(0, 4, 4, 0, 0, 1, 10, 0, 0);  // the default image is frame 0: 100 ms
    png += chunk("IDAT", deflated_rgba(4, 4, RED));
    png += frame_control(1, 2, 2, 1, 1, 0, 0, 2, 1);   // 0 ms, blended over, restored to previous
    png += chunk("fdAT", be32(2) + deflated_rgba(2, 2, HALF_BLUE));
    png += frame_control(3, 1, 1, 3, 3, 25, 1000, 0, 0);  // 25 ms, replaces its pixel
    png += chunk("fdAT", be32(4) + deflated_rgba(1, 1, GREEN));
    png += chunk("IEND", "");
    write_text_file(folder / "anim.png", png);

    s32 plays = -1;
    std::vector<Animation_Frame> frames = all_frames(folder / "anim.png", plays);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(near(pixel(frames[0].picture, 1, 1), RED, 0));
    EXPECT_TRUE(near(pixel(frames[1].picture, 1, 1), {127, 0, 128, 255}, 1));  // half blue over red
    EXPECT_TRUE(near(pixel(frames[1].picture, 0, 0), RED, 0));
    EXPECT_TRUE(near(pixel(frames[2].picture, 1, 1), RED, 0));  // restored
    EXPECT_TRUE(near(pixel(frames[2].picture, 3, 3), GREEN, 0));
    EXPECT_EQ(frames[0].delay_ms, 100);
    EXPECT_EQ(frames[1].delay_ms, 100);
    EXPECT_EQ(frames[2].delay_ms, 25);
    EXPECT_EQ(plays, 1);
    Bitmap still;
    ASSERT_TRUE(decode_image_file(still, folder / "anim.png"));
    EXPECT_TRUE(still.animated);
}

// An animated WebP and an APNG whose frames are stored turned (EXIF
// orientation 6) and in a wide-gamut space play, and every frame comes out
// upright and in sRGB, as the still decode of their first frame does.
TEST(Frames, TurnedWideGamutAnimationsPlayUprightInSrgb) {
    Temp_Folder folder;
    // Two frames, each stored 24 x 16 with its left half one colour and its
    // right half another: upright (a quarter turn clockwise) the left half is
    // the top of a 16 x 24 picture.
    const std::vector<Rgba> WANTED = {{200, 60, 40, 255}, {40, 90, 200, 255}, {60, 180, 70, 255}, {220, 200, 40, 255}};
    std::vector<Rgb> wanted_rgb;
    for (Rgba c : WANTED) wanted_rgb.push_back({u8(c.r), u8(c.g), u8(c.b)});
    Wide_Gamut wide = wide_gamut(wanted_rgb);
    std::vector<Rgba> stored;
    for (Rgb c : wide.stored) stored.push_back({c.r, c.g, c.b, 255});
    ASSERT_GT(std::abs(stored[0].r - WANTED[0].r) + std::abs(stored[0].g - WANTED[0].g), 20);
    const std::string exif = exif_orientation_block(6);

    std::string png = "\x89PNG\r\n\x1a\n";
    png += chunk("IHDR", be32(24) + be32(16) + std::string{8, 6, 0, 0, 0});
    std::string compressed_icc(compressBound(static_cast<uLong>(wide.icc.size())), '\0');
    uLongf compressed_size = compressed_icc.size();
    compress(reinterpret_cast<Bytef *>(compressed_icc.data()), &compressed_size,
             reinterpret_cast<const Bytef *>(wide.icc.data()), static_cast<uLong>(wide.icc.size()));
    compressed_icc.resize(compressed_size);
    png += chunk("iCCP", std::string("wide\0\0", 6) + compressed_icc);
    png += chunk("eXIf", exif);
    png += chunk("acTL", be32(2) + be32(0));
    png += frame_control(0, 24, 16, 0, 0, 1, 10, 0, 0);
    png += chunk("IDAT", deflated_halves(24, 16, stored[0], stored[1]));
    png += frame_control(1, 24, 16, 0, 0, 1, 10, 0, 0);
    png += chunk("fdAT", be32(2) + deflated_halves(24, 16, stored[2], stored[3]));
    png += chunk("IEND", "");
    write_text_file(folder / "turned.png", png);

    // The WebP from the same frames, with its profile and EXIF chunks.
    for (int frame = 0; frame < 2; ++frame) {
        std::string single = "\x89PNG\r\n\x1a\n";
        single += chunk("IHDR", be32(24) + be32(16) + std::string{8, 6, 0, 0, 0});
        single += chunk("IDAT", deflated_halves(24, 16, stored[2 * frame], stored[2 * frame + 1]));
        single += chunk("IEND", "");
        write_text_file(folder / (frame == 0 ? "f0.png" : "f1.png"), single);
    }
    write_text_file(folder / "wide.icc", wide.icc);
    write_text_file(folder / "turned.exif", exif);
    ASSERT_TRUE(made_in(folder,
                    "img2webp -loop 0 -lossless -d 100 f0.png f1.png -o plain.webp && webpmux -set icc wide.icc "
                    "plain.webp -o icc.webp && webpmux -set exif turned.exif icc.webp -o turned.webp && rm f0.png "
                    "f1.png plain.webp icc.webp wide.icc turned.exif"));

    for (const char *name : {"turned.png", "turned.webp"}) {
        SCOPED_TRACE(name);
        s32 plays = -1;
        std::vector<Animation_Frame> frames = all_frames(folder / name, plays);
        ASSERT_EQ(frames.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            const Bitmap &picture = frames[i].picture;
            ASSERT_EQ(picture.width, 16);
            ASSERT_EQ(picture.height, 24);
            EXPECT_TRUE(near(pixel(picture, 8, 4), WANTED[2 * i]));       // the stored left half, on top
            EXPECT_TRUE(near(pixel(picture, 8, 19), WANTED[2 * i + 1]));  // the right half, below
        }
        Bitmap still;
        ASSERT_TRUE(decode_image_file(still, folder / name));
        EXPECT_TRUE(still.animated);  // so the viewer plays it
        EXPECT_EQ(still.width, 16);
        EXPECT_EQ(still.height, 24);
    }
}

TEST(Frames, HostileFramesAreRefusedOrClippedAndAStillIsOneFrame) {
    Temp_Folder folder;
    // A 10 x 10 GIF whose one frame claims 65535 x 65535 pixels.
    const std::string PIXEL_DATA("\x02\x02\x44\x01\x00", 5);  // one index 0, LZW-coded, then the block end
    std::string huge = std::string("GIF89a\x0a\x00\x0a\x00\x80\x00\x00", 13) + std::string(6, '\0') +
                       std::string("\x2c\x00\x00\x00\x00\xff\xff\xff\xff\x00", 10) + PIXEL_DATA + ";";
    write_text_file(folder / "huge.gif", huge);
    s32 plays = 0;
    EXPECT_TRUE(all_frames(folder / "huge.gif", plays).empty());
    Bitmap b;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(decode_image_file(b, folder / "huge.gif"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("65535 x 65535 pixels"), std::string::npos);

    // A frame hanging over the canvas' right and bottom edges is clipped to it.
    ASSERT_TRUE(made_in(folder,
                    "convert -size 20x20 xc:red -page 20x20+15+15 -size 10x10 xc:blue -loop 0 over.gif"));
    std::vector<Animation_Frame> frames = all_frames(folder / "over.gif", plays);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(near(pixel(frames[1].picture, 17, 17), {0, 0, 255, 255}, 0));
    EXPECT_TRUE(near(pixel(frames[1].picture, 10, 10), {255, 0, 0, 255}, 0));
    EXPECT_EQ(plays, 0);

    // Two 1-pixel frames on a 5000 x 5000 canvas: 25 MP a frame, over what is
    // played; the first frame is shown as a still.
    std::string frame = std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10) + PIXEL_DATA;
    write_text_file(folder / "vast.gif", std::string("GIF89a\x88\x13\x88\x13\x80\x00\x00", 13) +
                                             std::string(3, '\0') + "\xff\xff\xff" + frame + frame + ";");
    frames = all_frames(folder / "vast.gif", plays);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].picture.width, 5000);
    ASSERT_TRUE(decode_image_file(b, folder / "vast.gif"));
    EXPECT_FALSE(b.animated);

    write_solid_image(folder / "still.png", 6, 4, 3, {10, 20, 30});
    frames = all_frames(folder / "still.png", plays);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].last);
    EXPECT_TRUE(near(pixel(frames[0].picture, 3, 2), {10, 20, 30, 255}, 0));
}

// Waits (bounded) for frame `sequence` of the animation.
bool wait_frame(Animation *animation, u64 sequence, Shown_Frame &frame) {
    for (auto end = Clock::now() + DEADLINE; Clock::now() < end;) {
        if (animation_frame(animation, sequence, frame)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

int open_descriptors() {
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) count += entry.exists() ? 1 : 0;
    return count;
}

// Frames kept in memory hold no descriptor each: a long animation read whole
// leaves the process with a few more descriptors at most.
TEST(Frames, KeptFramesHoldNoDescriptorEach) {
    Temp_Folder folder;
    // 300 frames of 8 x 8, red and blue in turn, each replacing the canvas.
    std::string png = "\x89PNG\r\n\x1a\n";
    png += chunk("IHDR", be32(8) + be32(8) + std::string{8, 6, 0, 0, 0});
    png += chunk("acTL", be32(300) + be32(0));
    for (u32 i = 0; i < 300; ++i) {
        png += frame_control(i == 0 ? 0 : 2 * i - 1, 8, 8, 0, 0, 2, 100, 0, 0);
        std::string pixels = deflated_rgba(8, 8, i % 2 ? Rgba{0, 0, 255, 255} : Rgba{255, 0, 0, 255});
        png += i == 0 ? chunk("IDAT", pixels) : chunk("fdAT", be32(2 * i) + pixels);
    }
    png += chunk("IEND", "");
    write_text_file(folder / "long.png", png);
    int before = open_descriptors();
    s32 plays = -1;
    std::vector<Animation_Frame> frames = all_frames(folder / "long.png", plays, 1000);
    ASSERT_EQ(frames.size(), 300u);
    EXPECT_TRUE(near(pixel(frames[299].picture, 4, 4), {0, 0, 255, 255}, 0));
    EXPECT_LT(open_descriptors() - before, 16);
}

TEST(FrameBuffer, KeepsEveryFrameWithinTheBudgetAndDecodesOnTheFlyPastIt) {
    Temp_Folder folder;
    // Ten 100 x 100 frames, each its own grey (10, 20, ... 100): 40,000 bytes a frame.
    std::string command = "convert -delay 2 -size 100x100";
    for (int i = 1; i <= 10; ++i) command += " xc:'rgb(" + std::to_string(i * 10) + ",0,0)'";
    ASSERT_TRUE(made_in(folder, command + " -loop 0 ten.gif"));
    const s64 FRAME = 100 * 100 * 4;
    for (s64 budget : {FRAME * 20, FRAME * 3}) {
        SCOPED_TRACE(budget);
        Animation *animation = start_animation(folder / "ten.gif", {1920, 1080}, budget);
        ASSERT_NE(animation, nullptr);
        s64 most_held = 0;
        // Two and a half passes, shown in order as the viewer shows them.
        for (u64 sequence = 0; sequence < 25; ++sequence) {
            Shown_Frame frame;
            ASSERT_TRUE(wait_frame(animation, sequence, frame)) << sequence;
            EXPECT_EQ(frame.picture->data[0], (sequence % 10 + 1) * 10) << sequence;
            EXPECT_EQ(frame.last, sequence % 10 == 9) << sequence;
            EXPECT_EQ(frame.plays, 0);
            animation_shown(animation, sequence);
            most_held = std::max(most_held, animation_bytes_held(animation));
        }
        if (budget > FRAME * 10) {
            EXPECT_TRUE(animation_holds_every_frame(animation));
            EXPECT_EQ(most_held, FRAME * 10);
        } else {
            EXPECT_FALSE(animation_holds_every_frame(animation));
            EXPECT_LE(most_held, FRAME * 5);  // the frame on screen and the few decoded ahead
        }
        stop_animation(animation);
        EXPECT_EQ(animation, nullptr);
    }
}

}  // namespace
