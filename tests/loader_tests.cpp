// The neighbour loaders on real threads, in real temporary folders of real
// image files: which files make the folder order, which neighbour each
// direction picks, and what a slot holds when a neighbour cannot be had.
#include "harness.h"
#include "app/viewer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;

namespace {

// Runs the test inside its own temporary folder, as the viewer runs inside the
// folder it shows.
class Loader : public testing::Test {
protected:
    Temp_Folder folder;
    std::string previous_cwd = std::filesystem::current_path().string();

    void SetUp() override {
        ASSERT_EQ(chdir(folder.path.c_str()), 0);
        start_folder();
        neighbours[PREVIOUS].slot.path.clear();
        neighbours[NEXT].slot.path.clear();
        release_bitmap(neighbours[PREVIOUS].slot.bitmap);
        release_bitmap(neighbours[NEXT].slot.bitmap);
    }
    void TearDown() override {
        stop_folder();
        ASSERT_EQ(chdir(previous_cwd.c_str()), 0);
        release_bitmap(neighbours[PREVIOUS].slot.bitmap);
        release_bitmap(neighbours[NEXT].slot.bitmap);
    }

    // Both loaders at once, as at start-up.
    static void run_both_loaders() {
        start_loader(PREVIOUS);
        start_loader(NEXT);
        finish_loader(PREVIOUS);
        finish_loader(NEXT);
    }

    // An image whose width names it, so a decoded slot tells which file it holds.
    void image(const std::string &name, int width, const char *format = ".png") {
        std::vector<u8> pixels(static_cast<size_t>(width) * 4 * 3, 128);
        write_image_as(folder / name, format, width, 4, 3, pixels);
    }
};

std::vector<std::string> folder_order_of(const std::string &path) {
    std::vector<std::string> order;
    EXPECT_TRUE(list_folder(path, visitor, &order));
    sort_in_place(order, compare_paths);
    return order;
}

TEST_F(Loader, FolderOrderHoldsEveryDecodableFileAndNothingElse) {
    image("b.png", 10);
    image("a.txt", 11);                                  // a PNG whatever its name says
    write_text_file(folder / "c.png", "not an image");   // a name is not enough
    image("noextension", 12, ".bmp");
    image(".hidden.tga", 13, ".tga");
    std::filesystem::create_directory(folder / "d.png");  // folders never
    image("d.png/inside.png", 14);                      // nor what is in them
    std::filesystem::create_symlink("b.png", folder / "e.png");
    std::filesystem::create_directory_symlink("d.png", folder / "f.png");
    std::filesystem::create_symlink("gone.png", folder / "g.png");  // dangling: no file to read
    ASSERT_EQ(mkfifo((folder / "h.png").c_str(), 0600), 0);      // reading its header would wait forever

    EXPECT_EQ(folder_order_of(folder.path),
              (std::vector<std::string>{".hidden.tga", "a.txt", "b.png", "e.png", "noextension"}));
}

TEST_F(Loader, ListingAMissingFolderFailsWithItsReasonAndPrintsNothing) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::vector<std::string> order;
    std::string reason;
    EXPECT_FALSE(list_folder(folder / "missing", visitor, &order, &reason));
    std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(reason.rfind("Unable to open directory '" + (folder / "missing") + "': 2 ", 0), 0u) << reason;
    EXPECT_EQ(out + err, "");
}

TEST_F(Loader, EachDirectionDecodesItsNeighbourWrappingAround) {
    image("a.png", 10);
    image("b.png", 20);
    image("c.png", 30);
    image("B.png", 40);  // capitals sort first
    struct Case {
        const char *current, *want_prev, *want_next;
        int prev_width, next_width;
    } cases[] = {
        {"B.png", "c.png", "a.png", 30, 10},      // first: previous wraps to the last
        {"b.png", "a.png", "c.png", 10, 30},      // middle
        {"c.png", "b.png", "B.png", 20, 40},      // last: next wraps to the first
        {"A.PNG", "c.png", "B.png", 30, 40},      // not found: the names it would sort between
        {"b.png.old", "b.png", "c.png", 20, 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.current);
        current.path = c.current;
        run_both_loaders();
        EXPECT_EQ(neighbours[PREVIOUS].slot.path, c.want_prev);
        EXPECT_EQ(neighbours[NEXT].slot.path, c.want_next);
        EXPECT_EQ(neighbours[PREVIOUS].slot.bitmap.width, c.prev_width);
        EXPECT_EQ(neighbours[NEXT].slot.bitmap.width, c.next_width);
        EXPECT_EQ(neighbours[PREVIOUS].slot.bitmap.format, RGB8);
        EXPECT_NE(neighbours[PREVIOUS].slot.bitmap.data, nullptr);
    }
}

TEST_F(Loader, OneImageFillsBothSlotsWithSeparateDecodes) {
    image("only.png", 17);
    write_text_file(folder / "notes.txt", "text");
    current.path = "only.png";
    run_both_loaders();
    EXPECT_EQ(neighbours[PREVIOUS].slot.path, "only.png");
    EXPECT_EQ(neighbours[NEXT].slot.path, "only.png");
    ASSERT_NE(neighbours[PREVIOUS].slot.bitmap.data, nullptr);
    ASSERT_NE(neighbours[NEXT].slot.bitmap.data, nullptr);
    EXPECT_NE(neighbours[PREVIOUS].slot.bitmap.data.get(), neighbours[NEXT].slot.bitmap.data.get());
    EXPECT_EQ(neighbours[NEXT].slot.bitmap.width, 17);
}

TEST_F(Loader, EveryRunSeesFilesAddedOrRemovedSinceTheLast) {
    image("a.png", 10);
    image("c.png", 30);
    current.path = "a.png";
    run_both_loaders();
    EXPECT_EQ(neighbours[NEXT].slot.path, "c.png");

    image("b.png", 20);
    run_both_loaders();
    EXPECT_EQ(neighbours[NEXT].slot.path, "b.png");
    EXPECT_EQ(neighbours[NEXT].slot.bitmap.width, 20);

    std::filesystem::remove(folder / "b.png");
    std::filesystem::remove(folder / "c.png");
    run_both_loaders();
    EXPECT_EQ(neighbours[NEXT].slot.path, "a.png");
    EXPECT_EQ(neighbours[PREVIOUS].slot.path, "a.png");
}

TEST_F(Loader, ANeighbourThatWillNotDecodeLeavesItsNameAndAnEmptyBitmap) {
    image("a.png", 10);
    image("c.png", 30);
    // A sound header with the pixel data cut off: it passes the probe, then fails.
    std::string whole = read_file(folder / "c.png");
    write_text_file(folder / "b.png", whole.substr(0, 60));
    ASSERT_TRUE(probe_image_file((folder / "b.png").c_str()));

    // The slot holds pixels from an earlier run; they must not survive the failed decode.
    current.path = "c.png";
    testing::internal::CaptureStderr();
    run_both_loaders();  // its previous neighbour is the damaged one
    testing::internal::GetCapturedStderr();
    ASSERT_NE(neighbours[NEXT].slot.bitmap.data, nullptr);

    current.path = "a.png";
    testing::internal::CaptureStderr();
    run_both_loaders();
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(neighbours[NEXT].slot.path, "b.png");
    EXPECT_EQ(neighbours[NEXT].slot.bitmap.data, nullptr);
    EXPECT_EQ(neighbours[NEXT].slot.bitmap.width, 0);
    EXPECT_NE(errors.find("Unable to load bitmap 'b.png'."), std::string::npos) << errors;
    EXPECT_EQ(neighbours[PREVIOUS].slot.path, "c.png");
    EXPECT_EQ(neighbours[PREVIOUS].slot.bitmap.width, 30);
}

TEST_F(Loader, AnEmptyFolderOrderKeepsTheImageOnScreenAsNeighbour) {
    // Nothing decodable: the neighbour is the current name, decoded if it can be.
    write_text_file(folder / "notes.txt", "text");
    current.path = "shown.png";
    testing::internal::CaptureStderr();
    run_both_loaders();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(neighbours[PREVIOUS].slot.path, "shown.png");
    EXPECT_EQ(neighbours[NEXT].slot.path, "shown.png");
    EXPECT_EQ(neighbours[NEXT].slot.bitmap.data, nullptr);

    // A working directory that has gone away cannot be listed at all.
    std::string gone = folder / "gone";
    std::filesystem::create_directory(gone);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    std::filesystem::remove(gone);
    // Said once on standard error, and again only after the folder could be
    // listed in between; a step keeps the image on screen.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        if (run == 0) start_folder();
        run_both_loaders();
        std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, run == 0 ? "Unable to get the current directory.\n" : "");
        for (const Neighbour &neighbour : neighbours) {
            EXPECT_TRUE(neighbour.slot.stays);
            EXPECT_EQ(neighbour.slot.bitmap.data, nullptr);
        }
    }
}

// Waits (bounded) until the folder thread has looked at every change told.
bool wait_until_settled() {
    for (auto end = Clock::now() + DEADLINE; Clock::now() < end; sleep_ms(2))
        if (folder_settled()) return true;
    return false;
}

// The neighbour a fresh listing gives.
std::string listed_neighbour(const std::vector<std::string> &listed, const std::string &on_screen, Direction d) {
    if (listed.empty()) return on_screen;
    Folder_Order order;
    for (const std::string &name : listed) order_append(order, name);
    sort_folder_order(order);
    return std::string(order_name(order, neighbour_index(d, place_in_folder_order(order, on_screen), order_size(order))));
}

// After each change, the watched order gives every neighbour a fresh listing
// gives, at once, with the folder thread held (the changed names that could
// come between are probed on the spot), and once the folder thread has
// looked at everything the whole order is the listing's.
TEST_F(Loader, TheWatchedOrderIsAFreshListingAfterEveryChange) {
    Temp_Folder outside;  // the same file system: renames in and out
    for (const char *name : {"a.png", "c.png", "d.png", "g.png"}) image(name, 10);
    write_text_file(folder / "notes.txt", "text");
    image("../" + std::filesystem::path(outside.path).filename().string() + "/m.png", 10);
    image("../" + std::filesystem::path(outside.path).filename().string() + "/x.png", 10);
    std::string png = read_file(folder / "a.png");
    struct Change {
        const char *what;
        std::function<void()> make;
    } changes[] = {
        {"created", [&] { image("b.png", 12); }},
        {"created, not an image", [&] { write_text_file(folder / "b2.txt", "text"); }},
        {"deleted", [&] { std::filesystem::remove(folder / "a.png"); }},
        {"renamed in", [&] { std::filesystem::rename(outside / "m.png", folder / "m.png"); }},
        {"renamed out", [&] { std::filesystem::rename(folder / "c.png", outside / "c.png"); }},
        {"renamed within", [&] { std::filesystem::rename(folder / "d.png", folder / "e.png"); }},
        {"renamed over another", [&] { std::filesystem::rename(folder / "e.png", folder / "g.png"); }},
        {"rewritten into an image", [&] { write_text_file(folder / "notes.txt", png); }},
        {"rewritten into text", [&] { write_text_file(folder / "b.png", "no longer"); }},
        {"made unreadable", [&] { chmod((folder / "g.png").c_str(), 0); }},
        {"a sub-folder", [&] {
             std::filesystem::create_directory(folder / "sub.png");
             image("sub.png/inner.png", 10);
         }},
        {"a link to an image", [&] { std::filesystem::create_symlink("g.png", folder / "link.png"); }},
        {"many at once", [&] {
             for (int i = 0; i < 300; ++i) write_text_file(folder / format_text("n%.png", 100 + i), png);
             std::filesystem::remove(folder / "n150.png");
         }},
        {"renamed in, over the image on screen's neighbour",
         [&] { std::filesystem::rename(outside / "x.png", folder / "m.png"); }},
    };
    ASSERT_TRUE(wait_until_settled());
    for (const Change &change : changes) {
        SCOPED_TRACE(change.what);
        hold_folder_thread(true);
        change.make();
        std::vector<std::string> listed = folder_order_of(folder.path);
        for (const std::string &on_screen : {std::string("a.png"), std::string("m.png"), std::string("notes.txt"),
                                             std::string("zzz.png"), std::string("n200.png")})
            for (Direction d : DIRECTIONS) {
                std::string name;
                ASSERT_TRUE(folder_neighbour(on_screen, d, name));
                EXPECT_EQ(name, listed_neighbour(listed, on_screen, d)) << on_screen << (d == NEXT ? " next" : " previous");
            }
        hold_folder_thread(false);
        ASSERT_TRUE(wait_until_settled());
        EXPECT_EQ(folder_names(), listed);
    }
}

// The watched folder removed while it is the working directory: the system
// does not tell its watch (the directory is still held), only that its files
// went. The neighbours stay, as for a folder that cannot be listed, and the
// reason is said once.
TEST_F(Loader, TheWatchedFolderRemovedUnderItKeepsTheNeighboursAndSaysSoOnce) {
    std::string inner = folder / "inner";
    std::filesystem::create_directory(inner);
    ASSERT_EQ(chdir(inner.c_str()), 0);
    image("inner/a.png", 10);
    image("inner/b.png", 20);
    start_folder();
    current.path = "a.png";
    run_both_loaders();
    EXPECT_EQ(neighbours[NEXT].slot.path, "b.png");
    std::filesystem::remove_all(inner);
    testing::internal::CaptureStderr();
    run_both_loaders();
    for (const Neighbour &neighbour : neighbours) EXPECT_TRUE(neighbour.slot.stays);
    for (auto end = Clock::now() + DEADLINE; Clock::now() < end && !folder_settled();) sleep_ms(2);
    run_both_loaders();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to get the current directory.\n");
}

// Where the folder cannot be watched, or the watch loses track (its queue
// overflowed), the folder thread lists the folder again by itself.
TEST_F(Loader, UnwatchedOrOverflowedTheFolderIsListedAgainInTheBackground) {
    image("a.png", 10);
    image("b.png", 10);
    for (bool watched : {false, true}) {
        SCOPED_TRACE(watched);
        start_folder(nullptr, watched);
        ASSERT_TRUE(wait_until_settled());
        u64 before = folder_generation();
        std::filesystem::remove(folder / (watched ? "c.png" : "a.png"));
        image(watched ? "a.png" : "c.png", 10);
        if (watched) folder_lose_track();
        for (auto end = Clock::now() + DEADLINE; Clock::now() < end && folder_names() != folder_order_of(folder.path);)
            sleep_ms(5);
        EXPECT_EQ(folder_names(), folder_order_of(folder.path));
        EXPECT_NE(folder_generation(), before);
    }
}

TEST(Threads, WritesAreVisibleOnceFinishedAndUnstartedCountsAsFinished) {
    static int written = 0;
    Thread *t = new_thread_object();
    ASSERT_TRUE(create_thread(
        t,
        [](Thread *) -> s64 {
            written = 42;
            return 0;
        },
        16384));
    ASSERT_TRUE(start_thread(t));
    EXPECT_TRUE(thread_finished(t, -1));
    EXPECT_EQ(written, 42);
    release_thread(t);
    free_thread_object(t);

    Thread *never = new_thread_object();
    EXPECT_TRUE(thread_finished(never, 0));
    release_thread(never);
    free_thread_object(never);
}

// A step lets go of a loader it no longer wants: freeing a running thread's
// object does not wait for it, and the thread runs on to its end unharmed
// (the sanitizer builds see any use of the freed object).
TEST(Threads, AThreadLetGoWhileRunningRunsOnAlone) {
    static std::atomic<int> stage{0};
    static int data = 7;
    Thread *t = new_thread_object();
    ASSERT_TRUE(create_thread(
        t,
        [](Thread *self) -> s64 {
            while (stage.load() == 0) sleep_ms(1);
            stage = *static_cast<int *>(thread_data(self));
            return 0;
        },
        16384));
    set_thread_data(t, &data);
    ASSERT_TRUE(start_thread(t));
    EXPECT_FALSE(thread_finished(t, 10));
    free_thread_object(t);
    stage = 1;
    while (stage.load() != 7) sleep_ms(1);
}

// The grid may ask again for what it wants while thumbnails it asked for are
// made and not yet taken (one pass plans before it takes), or while every
// worker is making one: those are not made again, so each comes once and is
// counted once. One that changed side meanwhile is made at the new side.
// (One test: the workers keep the folder they started in, as the viewer does.)
TEST_F(Loader, AThumbnailAskedForAgainIsMadeOnce) {
    Temp_Folder cache;
    setenv("XDG_CACHE_HOME", cache.path.c_str(), 1);
    image("a.png", 8);
    image("b.png", 9);
    auto wait_until = [](const std::function<bool()> &done) {
        auto deadline = Clock::now() + DEADLINE;
        while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    want_thumbnails({"a.png", "b.png"}, 128);
    ASSERT_TRUE(wait_until([] { return thumbnails_waiting() == 2 && !thumbnails_working(); }));
    want_thumbnails({"a.png", "b.png"}, 128);
    ASSERT_TRUE(wait_until([] { return !thumbnails_working(); }));
    std::vector<Thumbnail_Result> results = take_thumbnails();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_NE(results[0].name, results[1].name);
    // Asked for at another size, they are made for that size.
    want_thumbnails({"a.png"}, 256);
    ASSERT_TRUE(wait_until([] { return thumbnails_waiting() == 1 && !thumbnails_working(); }));
    results = take_thumbnails();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].side, 256);

    // New files, so that none comes from the cache. Asked for again while
    // being made (the workers held once they took them, so that they are seen
    // in flight on a machine of any speed): with both workers busy, at the
    // same side (each comes once) and at another (each once at both sides);
    // with one worker idle, at another side (the idle one takes it at once).
    struct Case {
        std::vector<std::string> names;
        s32 second_side;
        size_t results;
    } cases[] = {{{"c.png", "d.png"}, 128, 2}, {{"e.png", "f.png"}, 256, 4}, {{"g.png"}, 256, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.names[0] + " at " + std::to_string(c.second_side));
        for (const std::string &name : c.names) image(name, 10);
        hold_thumbnail_workers(true);
        // Let go however the case ends, or a failed wait would leave them held.
        struct Release {
            ~Release() { hold_thumbnail_workers(false); }
        } release;
        want_thumbnails(c.names, 128);
        size_t busy = c.names.size();
        ASSERT_TRUE(wait_until([busy] { return thumbnails_in_flight() == busy; }));
        want_thumbnails(c.names, c.second_side);
        // The idle worker takes the one asked for at the other side.
        const size_t WORKERS = 2;  // the viewer's thumbnail threads
        size_t taken = busy < WORKERS ? busy + 1 : busy;
        ASSERT_TRUE(wait_until([taken] { return thumbnails_in_flight() == taken; }));
        hold_thumbnail_workers(false);
        ASSERT_TRUE(wait_until([] { return !thumbnails_working(); }));
        results = take_thumbnails();
        EXPECT_EQ(results.size(), c.results);
        std::map<std::pair<std::string, s32>, int> seen;
        for (const Thumbnail_Result &r : results) ++seen[{r.name, r.side}];
        for (const auto &[key, count] : seen) EXPECT_EQ(count, 1) << key.first << " at " << key.second;
        for (const std::string &name : c.names) EXPECT_EQ(seen.count({name, c.second_side}), 1u) << name;
    }
    unsetenv("XDG_CACHE_HOME");
}

}  // namespace
