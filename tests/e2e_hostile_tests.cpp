// Careless and hostile folders in the real viewer: files whose headers promise
// pixels they do not have, 16-bit PNM, a pipe swapped in under a neighbour's
// name while stepping, and the image on screen deleted from under it.
#include "viewer_driver.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The decoding program with test decoders that crash, loop or eat memory, from the tree under test.
std::string decode_test_helper() { return viewer_tree() + "/tests/viewer-decode-test"; }

const Rgb RED = {220, 40, 40}, GREEN = {40, 200, 60};

TEST(Hostile, AHeaderWithoutPixelsShowsNoLeftoverMemory) {
    Temp_Folder folder;
    write_solid_image(folder / "a.ppm.png", 1200, 800, 3, RED);  // sorts before q.ppm
    write_text_file(folder / "q.ppm", "P6 1200 800 255\n");
    Viewer v = start_viewer(folder, {"a.ppm.png"});
    ASSERT_TRUE(first_frame_shows(v, centre_shows(RED)));
    tap_key("Right");
    // Its name alone: the background where the picture would be, nothing of a.ppm.png.
    expect_line_then_screen(v, "ARROW_RIGHT", 1, centre_shows(BACKGROUND), "the damaged neighbour");
    std::string err = v.process->stderr_text();
    EXPECT_NE(err.find("Unable to load bitmap 'q.ppm'.\nq.ppm: the file ends before its pixels do\n"),
              std::string::npos)
        << err;
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", 2, centre_shows(RED), "stepping goes on");
    quit_with_escape(v);
}

// The working folder removed under the viewer: no step shows an empty frame
// (a picture already decoded, or the one on screen, stays), the failure is
// said once on standard error, and nothing of it goes to standard output.
TEST(Hostile, TheWorkingFolderRemovedKeepsAPictureAndSaysSoOnce) {
    Temp_Folder folder;
    write_solid_image(folder / "a.png", 300, 200, 3, RED);
    write_solid_image(folder / "b.png", 300, 200, 3, GREEN);
    Viewer v = start_viewer(folder, {"a.png"});
    ASSERT_TRUE(first_frame_shows(v, centre_shows(RED)));
    std::filesystem::remove_all(folder.path);
    const char *keys[] = {"Right", "Right", "Left", "Left", "Right"};
    int lefts = 0, rights = 0;
    for (const char *key : keys) {
        SCOPED_TRACE(key);
        tap_key(key);
        bool right = std::string(key) == "Right";
        ASSERT_TRUE(v.process->wait_for_line(right ? "ARROW_RIGHT" : "ARROW_LEFT", right ? ++rights : ++lefts));
        bool met = false;
        Frame f = wait_for_frame(v, [](const Frame &f) { return near(f.at(600, 400), RED) || near(f.at(600, 400), GREEN); }, met);
        EXPECT_TRUE(met) << "a picture on screen";
        save_on_failure(f.shot, "removed-folder");
    }
    std::string err = v.process->stderr_text(), out = v.process->stdout_text();
    size_t said = err.find("Unable to get the current directory.\n");
    EXPECT_NE(said, std::string::npos) << err;
    EXPECT_EQ(err.find("Unable to get the current directory.", said + 1), std::string::npos) << err;
    EXPECT_EQ(out.find("Unable"), std::string::npos) << out;
    quit_with_escape(v);
}

// A neighbour decoded ahead is shown only while its file is as it was: a file
// rewritten since (a download finishing, an edit saved) is decoded again, and
// one whose decode failed is tried again once it has changed.
TEST(Hostile, AFileChangedSinceItWasDecodedIsDecodedAgain) {
    const Rgb BLUE = {40, 70, 220};
    Temp_Folder folder;
    write_solid_image(folder / "a.png", 300, 200, 3, RED);
    write_solid_image(folder / "b.png", 300, 200, 3, GREEN);
    write_text_file(folder / "c.png", read_file(folder / "b.png").substr(0, 60));  // half-written
    Viewer v = start_viewer(folder, {"a.png"});
    ASSERT_TRUE(first_frame_shows(v, centre_shows(RED)));
    // There and back: b.png is held decoded, green, in the slot ahead.
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", 1, centre_shows(GREEN), "b.png");
    tap_key("Left");
    expect_line_then_screen(v, "ARROW_LEFT", 1, centre_shows(RED), "a.png");
    write_solid_image(folder / "b.new.png", 320, 200, 3, BLUE);
    std::filesystem::rename(folder / "b.new.png", folder / "b.png");
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", 2, centre_shows(BLUE), "the rewritten file, not the one held");
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", 3, centre_shows(BACKGROUND), "the half-written file: its name alone");
    write_solid_image(folder / "c.png", 300, 200, 3, GREEN);  // the download completes
    tap_key("Left");
    expect_line_then_screen(v, "ARROW_LEFT", 2, centre_shows(BLUE), "back");
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", 4, centre_shows(GREEN), "the completed file at the first visit back");
    quit_with_escape(v);
}

// The neighbours follow the folder as it is at the step: files that appear
// next to the image on screen, or vanish, after its neighbours were decoded
// are reached (or skipped) at once, in both directions.
TEST(Hostile, FilesAddedOrRemovedBesideTheImageChangeItsNeighbours) {
    const Rgb BLUE = {40, 70, 220}, GREY = {128, 128, 128};
    Temp_Folder folder;
    write_solid_image(folder / "a.png", 300, 200, 3, RED);
    write_solid_image(folder / "c.png", 300, 200, 3, GREEN);
    write_solid_image(folder / "e.png", 300, 200, 3, GREY);
    Viewer v = start_viewer(folder, {"c.png"});
    ASSERT_TRUE(first_frame_shows(v, centre_shows(GREEN)));
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", 1, centre_shows(GREY), "e.png");
    tap_key("Left");
    expect_line_then_screen(v, "ARROW_LEFT", 1, centre_shows(GREEN), "c.png");
    // Both neighbours of c.png are decoded (a.png, e.png); d.png comes between.
    Temp_Folder elsewhere;  // written whole, then moved in
    write_solid_image(elsewhere / "d.png", 300, 200, 3, BLUE);
    std::filesystem::rename(elsewhere / "d.png", folder / "d.png");
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", 2, centre_shows(BLUE), "d.png, new beside c.png");
    tap_key("Left");
    expect_line_then_screen(v, "ARROW_LEFT", 2, centre_shows(GREEN), "c.png");
    // And one goes: a.png, c.png's neighbour before, is removed.
    std::filesystem::remove(folder / "a.png");
    tap_key("Left");
    expect_line_then_screen(v, "ARROW_LEFT", 3, centre_shows(GREY), "e.png, round the end: a.png is gone");
    quit_with_escape(v);
}

TEST(Hostile, AHugeHeaderAsTheFirstImageIsRefusedAtOnceInLittleMemory) {
    Temp_Folder folder;
    write_text_file(folder / "big.pgm", "P5 40000 40000 255\n");
    x_server();
    auto p = spawn({viewer_binary(), "big.pgm"}, folder.path);
    ASSERT_TRUE(p->wait_exit());
    EXPECT_EQ(p->exit_status, 1);
    EXPECT_NE(p->stderr_text().find("Unable to load bitmap 'big.pgm'.\nbig.pgm: 40000 x 40000 pixels: more than the"),
              std::string::npos)
        << p->stderr_text();
    EXPECT_LT(p->max_rss_kb, 400 * 1024);  // 1.6 GB claimed
}

TEST(Hostile, SixteenBitPnmShowsItsColours) {
    struct Case {
        const char *name;
        std::string header;
        std::string sample;  // one pixel, big-endian
        Rgb want;
    } cases[] = {
        // Low bytes zero: read in the wrong order, these would show black.
        {"colour.ppm", "P6 64 48 65535\n", std::string("\x7C\x00\x00\x00\x82\x00", 6), {124, 0, 130}},
        {"grey.pgm", "P5 64 48 65535\n", std::string("\x80\x00", 2), {128, 128, 128}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Temp_Folder folder;
        std::string bytes = c.header;
        for (int i = 0; i < 64 * 48; ++i) bytes += c.sample;
        write_text_file(folder / c.name, bytes);
        Viewer v = start_viewer(folder, {c.name});
        EXPECT_TRUE(first_frame_shows(v, [&](const Frame &f) { return shows_rectangle(f, 568, 376, 632, 424, c.want); }))
            << v.process->stderr_text();
        quit_with_escape(v);
    }
}

TEST(Hostile, APipeSwappedInUnderANeighboursNameNeverFreezesTheViewer) {
    Temp_Folder folder;
    write_solid_image(folder / "a.png", 300, 200, 3, RED);
    write_solid_image(folder / "b.png", 300, 200, 3, GREEN);
    write_solid_image(folder / "c.png", 300, 200, 3, {40, 70, 220});
    std::string good = read_file(folder / "b.png");
    Viewer v = start_viewer(folder, {"a.png"});
    ASSERT_TRUE(first_frame_shows(v, centre_shows(RED)));

    // b.png turns into a pipe and back into an image, over and over.
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        std::string pipe = folder / "t", copy = folder / "t2", target = folder / "b.png";
        while (!stop) {
            unlink(pipe.c_str());
            if (mkfifo(pipe.c_str(), 0600) == 0) std::rename(pipe.c_str(), target.c_str());
            write_text_file(copy, good);
            std::rename(copy.c_str(), target.c_str());
        }
    });
    const int PRESSES = 60;
    for (int i = 1; i <= PRESSES; ++i) {
        tap_key(i % 3 ? "Right" : "Left");
        if (!v.process->wait_for_line(i % 3 ? "ARROW_RIGHT" : "ARROW_LEFT", i % 3 ? i - i / 3 : i / 3)) {
            ADD_FAILURE() << "no answer to press " << i;
            break;
        }
    }
    stop = true;
    swapper.join();
    quit_with_escape(v);
}

TEST(Hostile, StepsFromADeletedImageGoToTheNamesItWouldSortBetween) {
    Temp_Folder folder;
    Rgb colours[10];
    for (int i = 0; i < 10; ++i) {
        colours[i] = {static_cast<u8>(20 + 23 * i), static_cast<u8>(230 - 21 * i), static_cast<u8>(i % 2 ? 200 : 40)};
        write_solid_image(folder / ("img" + std::to_string(i) + ".png"), 300, 200, 3, colours[i]);
    }
    Viewer v = start_viewer(folder, {"img4.png"});
    ASSERT_TRUE(first_frame_shows(v, centre_shows(colours[4])));
    ASSERT_EQ(unlink((folder / "img4.png").c_str()), 0);
    struct Press {
        const char *key, *line;
        int count, shows;
    } walk[] = {{"Right", "ARROW_RIGHT", 1, 5},
                {"Left", "ARROW_LEFT", 1, 3},  // the deleted picture is not shown again
                {"Left", "ARROW_LEFT", 2, 2}};
    for (const Press &p : walk) {
        tap_key(p.key);
        expect_line_then_screen(v, p.line, p.count, centre_shows(colours[p.shows]),
                                "img" + std::to_string(p.shows));
    }
    quit_with_escape(v);
}

// The viewer's own peak resident memory, not counting the processes it started.
long own_peak_kb(int pid) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

TEST(Hostile, ADecoderThatCrashesLoopsOrEatsMemoryCostsOnlyItsImage) {
    Temp_Folder folder;
    write_solid_image(folder / "a.png", 300, 200, 3, RED);
    struct Bad {
        const char *name, *marker, *reason;
    } bad[] = {
        {"b.pgm", "#viewer-test crash", "the decoder crashed (signal "},  // abort() cannot signal itself there
        {"c.pgm", "#viewer-test loop", "the decoder took too long"},
        {"d.pgm", "#viewer-test eat", "the decoder failed (exit status 3)"},
    };
    int count = 3;
    bool sanitized = viewer_sanitizer() != NO_SANITIZER;
    if (sanitized) {
        count = 2;  // a sanitizer build sets no address-space limit: memory would really be eaten
        bad[0].reason = "the decoder ";  // and its runtime turns the crash into an exit status
    }
    for (int i = 0; i < count; ++i)
        write_text_file(folder / bad[i].name, "P5 8 8 255\n" + std::string(bad[i].marker) + std::string(64, ' '));
    write_solid_image(folder / "e.png", 300, 200, 3, GREEN);
    x_server();
    Viewer v = start_viewer(folder, {"a.png"}, {"VIEWER_DECODE_HELPER=" + decode_test_helper()});
    ASSERT_TRUE(first_frame_shows(v, centre_shows(RED))) << v.process->stderr_text();
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(bad[i].name);
        tap_key("Right");
        expect_line_then_screen(v, "ARROW_RIGHT", i + 1, centre_shows(BACKGROUND), "its name alone");
        // Standard error is read apart from standard output: its lines may come a little later.
        std::string want = std::string("Unable to load bitmap '") + bad[i].name + "'.\n" + bad[i].name + ": " +
                           bad[i].reason;
        auto deadline = Clock::now() + DEADLINE;
        while (v.process->stderr_text().find(want) == std::string::npos && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_NE(v.process->stderr_text().find(want), std::string::npos) << v.process->stderr_text();
    }
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", count + 1, centre_shows(GREEN), "stepping goes on");
    EXPECT_LT(own_peak_kb(v.process->pid), 400 * 1024);
    if (sanitized) {
        // The crash is on purpose, and a sanitizer in the decoding process reports it: standard error is not clean.
        tap_key("Escape");
        ASSERT_TRUE(v.process->wait_exit());
        EXPECT_EQ(v.process->exit_status, 0);
    } else {
        quit_with_escape(v);
    }
}

// A large picture shown fitted is held once, by the decoding process, while
// it is decoded: the viewer maps only the reduced copy it shows, never the
// full resolution (which it used to map whole for every step onto it): its
// peak grows by less than half the picture's pixels.
TEST(Hostile, ALargePictureShownFittedIsNotHeldWholeByTheViewer) {
    if (viewer_sanitizer() == THREAD_SANITIZER)
        GTEST_SKIP() << "ThreadSanitizer's shadow grows with every byte touched, and its decode of this picture "
                        "outlasts a step's wait: the release and AddressSanitizer runs measure this";
    Temp_Folder folder;
    const char *small[] = {"a.png", "b.png", "c.png", "d.png"};
    for (const char *name : small) write_solid_image(folder / name, 300, 200, 3, RED);
    const int SIDE = 6000;  // 108 MB of pixels
    const long PIXEL_KB = static_cast<long>(SIDE) * SIDE * 3 / 1024;
    write_solid_image(folder / "e.png", SIDE, SIDE, 3, GREEN);
    x_server();
    Viewer v = start_viewer(folder, {"b.png"});
    ASSERT_TRUE(first_frame_shows(v, centre_shows(RED))) << v.process->stderr_text();
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", 1, centre_shows(RED), "c.png");
    long before = own_peak_kb(v.process->pid);
    tap_key("Right");  // e.png is decoded ahead now
    expect_line_then_screen(v, "ARROW_RIGHT", 2, centre_shows(RED), "d.png");
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", 3, centre_shows(GREEN), "e.png");
    EXPECT_LT(own_peak_kb(v.process->pid) - before, PIXEL_KB / 2);
    quit_with_escape(v);
}

// A decoding process that hangs holds up only its own image: a step back to
// the image already decoded on the other side is taken at once, not after the
// hung decode's limit (ten minutes here).
TEST(Hostile, AStepToADecodedImageDoesNotWaitForAHungDecoder) {
    Temp_Folder folder;
    write_solid_image(folder / "a.png", 300, 200, 3, RED);
    write_solid_image(folder / "b.png", 300, 200, 3, GREEN);
    write_text_file(folder / "c.pgm", "P5 8 8 255\n#viewer-test hang" + std::string(64, ' '));
    x_server();
    Viewer v = start_viewer(folder, {"b.png"},
                            {"VIEWER_DECODE_HELPER=" + decode_test_helper(), "VIEWER_DECODE_SECONDS=600"});
    ASSERT_TRUE(first_frame_shows(v, centre_shows(GREEN))) << v.process->stderr_text();
    // The next image's decoder is hung from the start; the previous one is decoded.
    tap_key("Left");
    expect_line_then_screen(v, "ARROW_LEFT", 1, centre_shows(RED), "a.png, while c.pgm's decoder hangs");
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", 1, centre_shows(GREEN), "b.png: the image left, kept");
    tap_key("Left");
    expect_line_then_screen(v, "ARROW_LEFT", 2, centre_shows(RED), "a.png again");
    quit_with_escape(v);
}

TEST(Hostile, APipeAsTheImageToOpenIsRefusedAtOnce) {
    Temp_Folder folder;
    ASSERT_EQ(mkfifo((folder / "x.png").c_str(), 0600), 0);
    x_server();
    auto p = spawn({viewer_binary(), "x.png"}, folder.path);
    ASSERT_TRUE(p->wait_exit());  // it used to wait in open() for a writer, for ever
    EXPECT_EQ(p->exit_status, 1);
    EXPECT_NE(p->stderr_text().find("Unable to load bitmap 'x.png'.\nx.png: not a regular file\n"), std::string::npos)
        << p->stderr_text();
}

TEST(Hostile, EscapeOrCloseEndTheViewerWhileALargeFirstImageDecodes) {
    Temp_Folder folder;
    Large_Png_Options gradient;  // 100 MP of 16-bit RGB: seconds to decode, a moment to write
    gradient.kind = Large_Png_Options::RGB16;
    gradient.gradient = true;
    gradient.top = {255, 0, 0};
    gradient.bottom = {0, 0, 255};
    ASSERT_TRUE(write_large_png(folder / "pano.png", 10000, 10000, gradient));
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "close request" : "Escape");
        Viewer v = start_viewer(folder, {"pano.png"});
        ASSERT_NE(v.window, 0u);
        if (close) send_close_request(v.window);
        else tap_key("Escape");
        ASSERT_TRUE(v.process->wait_exit());
        EXPECT_EQ(v.process->exit_status, 0);
        expect_clean_stderr(*v.process);
    }
}

}  // namespace
