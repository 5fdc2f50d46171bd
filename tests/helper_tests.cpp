// The decoding processes as the loaders use them: a process is kept for the
// next image once it has answered, for a bounded number of images, and never
// after it has failed; whatever it did before, each image comes back whole.
#include "harness.h"
#include "image/image.h"
#include "decoding/protocol.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <sstream>
#include <unistd.h>
#include <sys/resource.h>

using namespace harness;

namespace {

const bool USES_TEST_DECODERS = setenv("VIEWER_DECODE_HELPER", DECODE_TEST_HELPER, 1) == 0;
// A job's wall-clock limit: two seconds and one a megabyte.
const bool SHORT_DEADLINE = setenv("VIEWER_DECODE_SECONDS", "2", 1) == 0;
// 1 MP, the least there is, so that a picture past the budget is quick to
// make and read (within the test decoders' 2 s of CPU, sanitized too).
const bool SMALL_BUDGET = setenv("VIEWER_PIXEL_BUDGET", "1048576", 1) == 0;

// The number of jobs the process that decoded it had taken, itself included.
int job_number(const std::string &counter) {
    Bitmap b;
    testing::internal::CaptureStderr();
    bool ok = decode_image_file(b, counter);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok) << said;
    return ok ? b.data[0] : -1;
}

TEST(DecodingProcess, TakesABoundedRunOfImagesAndNoneAfterItFails) {
    ASSERT_TRUE(USES_TEST_DECODERS);
    Temp_Folder folder;
    std::string counter = folder / "count.pgm", crash = folder / "crash.pgm", damaged = folder / "damaged.png";
    write_text_file(counter, "P5 1 1 255\n#viewer-test count" + std::string(64, ' '));
    write_text_file(crash, "P5 8 8 255\n#viewer-test crash" + std::string(64, ' '));
    write_solid_image(folder / "red.png", 40, 30, 3, {200, 10, 10});
    write_text_file(damaged, read_file(folder / "red.png").substr(0, 60));  // the header, cut short

    // One loader decoding in turn: the same process answers until it has had
    // its share, then a fresh one takes over. Real images in between come back whole.
    std::vector<int> seen;
    for (int i = 0; i < DECODES_PER_PROCESS + 4; ++i) {
        seen.push_back(job_number(counter));
        if (i % 5 == 0) {
            Bitmap red;
            ASSERT_TRUE(decode_image_file(red, folder / "red.png"));
            ASSERT_EQ(red.width, 40);
            EXPECT_EQ(red.data[29 * red.stride + 39 * 3], 200);
            seen.push_back(-2);  // that image was a job too
        }
    }
    std::vector<int> expected;
    for (int job = 1; expected.size() < seen.size(); ++job) {
        int number = (job - 1) % DECODES_PER_PROCESS + 1;
        expected.push_back(seen[expected.size()] == -2 ? -2 : number);
    }
    EXPECT_EQ(seen, expected);

    // A failure, by a crash or a refusal, ends that process: the next image
    // goes to a fresh one.
    for (const std::string &bad : {crash, damaged}) {
        SCOPED_TRACE(bad);
        EXPECT_GT(job_number(counter), 1);  // kept from before
        Bitmap b;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(decode_image_file(b, bad));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Unable to load bitmap"), std::string::npos);
        EXPECT_EQ(job_number(counter), 1);
    }
}

// What /proc says this process holds: open descriptors, and mappings of
// pixel buffers (a sanitizer's runtime maps memory of its own as it goes).
std::pair<size_t, size_t> descriptors_and_pixel_mappings() {
    size_t descriptors = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) ++descriptors;
    std::istringstream maps(read_file("/proc/self/maps"));
    size_t pixel_mappings = 0;
    for (std::string line; std::getline(maps, line);) pixel_mappings += line.find("viewer-pixels") != std::string::npos;
    return {descriptors, pixel_mappings};
}

bool same_pixels(const Bitmap &a, const Bitmap &b) {
    if (a.width != b.width || a.height != b.height || a.format != b.format) return false;
    size_t row = static_cast<size_t>(a.width) * channel_count(a.format);
    for (s32 y = 0; y < a.height; ++y)
        if (std::memcmp(a.data.get() + y * a.stride, b.data.get() + y * b.stride, row) != 0) return false;
    return true;
}

// Pixel buffers are handed round from image to image, growing and shrinking
// with them, and kept mapped on both sides: every image must still come out
// as decoded in this process, none held may change under a later decode,
// and going round again holds no further descriptor or mapping.
// What a hostile decoder tries from inside the sandbox, each attempt one
// pixel of the answer: 255 where it got through. None may.
// A process that said it takes another job takes it, even when what it did
// after its answer (freeing a large job's memory) used up the CPU time past
// which it would have said no.
TEST(DecodingProcess, WorkAfterAnAnswerDoesNotLoseTheNextJob) {
    ASSERT_TRUE(USES_TEST_DECODERS);
    Temp_Folder folder;
    std::string busy = folder / "busy.pgm", counter = folder / "count.pgm";
    write_text_file(busy, "P5 1 1 255\n#viewer-test count busy-after" + std::string(64, ' '));
    write_text_file(counter, "P5 1 1 255\n#viewer-test count" + std::string(64, ' '));
    int first = job_number(busy);
    ASSERT_GT(first, 0);
    EXPECT_EQ(job_number(counter), first + 1) << "not taken by the same process";
}

TEST(DecodingProcess, ADecoderCannotReachPastItsSandbox) {
    ASSERT_TRUE(USES_TEST_DECODERS);
    Temp_Folder folder;
    std::string escape = folder / "escape.pgm";
    write_text_file(escape, "P5 5 1 255\n#viewer-test escape " + std::to_string(getpid()) + std::string(64, ' '));
    rlimit files_before = {};
    getrlimit(RLIMIT_NOFILE, &files_before);
    Bitmap b;
    testing::internal::CaptureStderr();
    bool ok = decode_image_file(b, escape);
    std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << said;
    ASSERT_EQ(b.width, 5);
    const char *attempts[5] = {"read the viewer's limits", "set the viewer's limits", "raise or set its own limits",
                               "write to the viewer's standard output or error", "hold a descriptor it was not given"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(b.data[i], 0) << attempts[i];
    rlimit files_after = {};
    getrlimit(RLIMIT_NOFILE, &files_after);
    EXPECT_EQ(files_after.rlim_cur, files_before.rlim_cur);
}

// A process that hangs without using CPU time (stopped, blocked) is given up
// on after its wall-clock limit, seconds not minutes, and the next image
// decodes in another.
TEST(DecodingProcess, AHangingDecoderIsGivenUpOnAfterItsLimit) {
    ASSERT_TRUE(USES_TEST_DECODERS && SHORT_DEADLINE);
    Temp_Folder folder;
    write_text_file(folder / "hang.pgm", "P5 8 8 255\n#viewer-test hang" + std::string(64, ' '));
    write_solid_image(folder / "red.png", 40, 30, 3, {200, 10, 10});
    Bitmap b;
    testing::internal::CaptureStderr();
    f64 start = monotonic_seconds();
    EXPECT_FALSE(decode_image_file(b, folder / "hang.pgm"));
    f64 took = monotonic_seconds() - start;
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("hang.pgm: the decoder took too long and was stopped"), std::string::npos) << said;
    EXPECT_LT(took, 60.0);  // the limit was two minutes whatever the file
    ASSERT_TRUE(decode_image_file(b, folder / "red.png"));
    EXPECT_EQ(b.width, 40);
}

// The pids of this process's children that run `program`.
std::vector<pid_t> children_running(const std::string &program) {
    std::vector<pid_t> found;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_file(entry.path() / "stat");
        size_t after_name = stat.rfind(')');
        if (after_name == std::string::npos) continue;
        std::istringstream fields(stat.substr(after_name + 2));
        char state;
        pid_t parent = 0;
        fields >> state >> parent;
        std::error_code error;
        if (parent == getpid() && std::filesystem::read_symlink(entry.path() / "exe", error) == program)
            found.push_back(std::stoi(name));
    }
    return found;
}

// A fork server that stops answering (stopped, or blocked in a bug) is ended
// and another started: decoding goes on, rather than every image waiting out
// its limit for a process that is never forked.
// The fork server's word that a process was forked can come after the
// process answered its first job (a busy machine): the process is still kept.
TEST(DecodingProcess, AKeptProcessIsNotGivenUpForItsForkServersLateWord) {
    ASSERT_TRUE(USES_TEST_DECODERS);
    ASSERT_EQ(setenv("VIEWER_TEST_LATE_FORK_WORD", "1", 1), 0);  // before the server starts
    Temp_Folder folder;
    std::string counter = folder / "count.pgm";
    write_text_file(counter, "P5 1 1 255\n#viewer-test count" + std::string(64, ' '));
    // The spare asked for at the start may have been forked before the word
    // was late: the first job settles which process is kept.
    int first = job_number(counter);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // its word comes meanwhile
    EXPECT_EQ(job_number(counter), first + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(job_number(counter), first + 2);
}

TEST(DecodingProcess, AForkServerThatStopsAnsweringIsReplaced) {
    ASSERT_TRUE(USES_TEST_DECODERS && SHORT_DEADLINE);
    Temp_Folder folder;
    write_solid_image(folder / "red.png", 40, 30, 3, {200, 10, 10});
    Bitmap first;
    ASSERT_TRUE(decode_image_file(first, folder / "red.png"));
    std::vector<pid_t> before = children_running(std::filesystem::canonical(DECODE_TEST_HELPER));
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(kill(before[0], SIGSTOP), 0);

    // Each crash costs its process, so that every image needs a new one.
    write_text_file(folder / "crash.pgm", "P5 8 8 255\n#viewer-test crash" + std::string(64, ' '));
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        Bitmap b;
        EXPECT_FALSE(decode_image_file(b, folder / "crash.pgm"));
        EXPECT_TRUE(decode_image_file(b, folder / "red.png")) << i;
        EXPECT_EQ(b.width, 40);
    }
    std::string said = testing::internal::GetCapturedStderr();
    std::vector<pid_t> after = children_running(std::filesystem::canonical(DECODE_TEST_HELPER));
    kill(before[0], SIGCONT);  // left over only if it was not replaced
    EXPECT_NE(said.find("The decoding processes' server stopped answering; starting another."), std::string::npos)
        << said;
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], before[0]);
}

TEST(DecodingProcess, BuffersHandedRoundLeaveEveryImageWhole) {
    ASSERT_TRUE(USES_TEST_DECODERS);
    Temp_Folder folder;
    struct Sample {
        const char *name;
        int width, height, channels;
    } samples[] = {{"large.png", 640, 480, 3}, {"tiny.png", 7, 5, 4}, {"grey.png", 300, 200, 1},
                   {"wide.png", 1000, 120, 4}, {"large2.png", 640, 481, 3}};
    std::vector<std::string> paths;
    std::vector<Bitmap> expected;
    for (int i = 0; i < 5; ++i) {
        const Sample &s = samples[i];
        std::vector<u8> pixels(static_cast<size_t>(s.width) * s.height * s.channels);
        for (size_t p = 0; p < pixels.size(); ++p) pixels[p] = static_cast<u8>(p * (7 + 2 * i) + p / 977);
        paths.push_back(folder / s.name);
        write_image_as(paths.back(), ".png", s.width, s.height, s.channels, pixels);
        std::string bytes = read_file(paths.back());
        std::string reason;
        expected.emplace_back();
        ASSERT_TRUE(decode_image_bytes(expected.back(), reinterpret_cast<const u8 *>(bytes.data()), bytes.size(),
                                       {0, 0}, reason))
            << reason;
    }
    std::string damaged = folder / "damaged.png";
    write_text_file(damaged, read_file(paths[0]).substr(0, 60));

    // Three held at a time, as the loaders hold the image and its neighbours;
    // each decode lets the oldest go, sizes going up and down.
    struct Held {
        Bitmap bitmap;
        int sample;
    };
    std::deque<Held> held;
    std::pair<size_t, size_t> after_first_round;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 15; ++i) {
            int sample = (i * 3 + round) % 5;
            if (held.size() == 3) held.pop_front();
            if (i == 7) {
                Bitmap none;
                testing::internal::CaptureStderr();
                EXPECT_FALSE(decode_image_file(none, damaged));
                testing::internal::GetCapturedStderr();
            }
            held.push_back({Bitmap{}, sample});
            ASSERT_TRUE(decode_image_file(held.back().bitmap, paths[sample]));
            for (const Held &h : held)
                ASSERT_TRUE(same_pixels(h.bitmap, expected[h.sample]))
                    << "round " << round << ", decode " << i << ": " << paths[h.sample];
        }
        if (round == 0) after_first_round = descriptors_and_pixel_mappings();
    }
    EXPECT_EQ(descriptors_and_pixel_mappings(), after_first_round);
}

// A PNG past the budget, or past half of it (shown in parts too): its decode
// hands back the restart points it noted, and a part read from them in
// another process is exactly the part read from the top, pixel for pixel as written.
TEST(DecodingProcess, ALargePngHandsBackWhereItsPartsMayStart) {
    ASSERT_TRUE(USES_TEST_DECODERS && SMALL_BUDGET);
    Temp_Folder folder;
    for (Image_Size size : {Image_Size{1400, 1000}, Image_Size{900, 700}}) {
        const int W = size.width, H = size.height;
        SCOPED_TRACE(testing::Message() << W << " x " << H);
        auto noise = [](int x, int y, int c) {
            u32 h = (static_cast<u32>(x) * 73856093u) ^ (static_cast<u32>(y) * 19349663u) ^ (static_cast<u32>(c) * 83492791u);
            h ^= h >> 13;
            h *= 0x5bd1e995u;
            return static_cast<u8>(h >> 24);
        };
        Large_Png_Options options;
        options.rows = [&](int y, u8 *row) {
            for (int x = 0; x < W; ++x)
                for (int c = 0; c < 3; ++c) row[x * 3 + c] = noise(x, y, c);
        };
        std::string path = folder / "scan.png";
        ASSERT_TRUE(write_large_png(path, W, H, options));
        Bitmap fitted;
        std::string index;
        ASSERT_TRUE(decode_image_file(fitted, path, {600, 400}, 0, nullptr, &index));
        EXPECT_EQ(fitted.image_width, W);
        EXPECT_LE(fitted.width, 600);
        ASSERT_FALSE(index.empty()) << "no restart points came back";
        Image_Region corner{1.0, W - 300, H - 200, 300, 200};
        Bitmap from_index, from_top;
        ASSERT_TRUE(decode_image_region(from_index, path, corner, index));
        ASSERT_TRUE(decode_image_region(from_top, path, corner));
        ASSERT_TRUE(same_pixels(from_index, from_top));
        int wrong = 0;
        for (int y = 0; y < corner.height; ++y)
            for (int x = 0; x < corner.width; ++x)
                for (int c = 0; c < 3; ++c)
                    wrong += from_index.data[y * from_index.stride + x * channel_count(from_index.format) + c] !=
                             noise(corner.x + x, corner.y + y, c);
        EXPECT_EQ(wrong, 0);
    }
}

}  // namespace
