// The decoding processes as the loaders use them: a process is kept for the
// next image once it has answered, for a bounded number of images, and never
// after it has failed; whatever it did before, each image comes back whole.
#include "harness.h"
#include "platform/image.h"
#include "platform/image_backend.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace harness;

namespace {

const bool USES_TEST_DECODERS = setenv("VIEWER_DECODE_HELPER", DECODE_TEST_HELPER, 1) == 0;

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

}  // namespace
