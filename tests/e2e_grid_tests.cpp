// The thumbnail grid in the real viewer: Enter, the keys and the mouse, and
// the desktop's thumbnail cache it shares with file managers.
#include "viewer_driver.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <climits>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {
using u32 = std::uint32_t;

// The grid at its default side in the 1200 x 800 window: 8 columns of
// 144-pixel cells from x = 24; a 256 x 128 picture's thumbnail is 128 x 64
// in the middle of its cell.
const int CELL = 144, LEFT = 24;
// Sampled inside a cell at fixed points: the fill 10 pixels in from the corner, the frame 1 pixel
// in from the left edge, the broken mark 9 pixels in.
const Rgb SELECTED_CELL = {56, 77, 102}, SELECTION_FRAME = {89, 158, 242}, BROKEN_MARK = {140, 143, 148};
// The tests give file i the colour i (modulo 10 in the large folder), so a thumbnail drawn in the
// wrong cell shows as a wrong colour.
const Rgb COLOURS[10] = {{220, 40, 40},  {40, 200, 60},  {40, 70, 220},  {230, 200, 40}, {200, 60, 200},
                         {40, 200, 200}, {250, 140, 30}, {120, 60, 20},  {150, 230, 150}, {240, 240, 240}};

// Window coordinates of a cell's top-left corner, true while the grid is not scrolled. Index 9 is
// column 1 of row 1: x = 24 + 144 = 168, y = 144.
int cell_x(int index) { return LEFT + index % 8 * CELL; }
int cell_y(int index) { return index / 8 * CELL; }
Rgb cell_centre(const Frame &f, int index) { return f.at(cell_x(index) + CELL / 2, cell_y(index) + CELL / 2); }
// A 128 x 64 thumbnail leaves 8 pixels free at each side of its cell and 40 above and below, so
// neither point falls on the picture: (10, 10) hits the fill, (1, 72) the frame.
bool cell_selected(const Frame &f, int index) {
    return near(f.at(cell_x(index) + 10, cell_y(index) + 10), SELECTED_CELL) &&
           near(f.at(cell_x(index) + 1, cell_y(index) + CELL / 2), SELECTION_FRAME);
}
// An empty cell passes as well: this tells that the cell is not selected, not that it holds a
// thumbnail.
bool cell_plain(const Frame &f, int index) { return near(f.at(cell_x(index) + 10, cell_y(index) + 10), BACKGROUND); }


// Time in whole seconds and size in bytes, the units in which the thumbnail's text keys are
// compared.
struct File_Times {
    long long mtime = 0, size = 0;
};
File_Times times_of(const std::string &path) {
    struct stat info = {};
    stat(path.c_str(), &info);
    return {static_cast<long long>(info.st_mtime), static_cast<long long>(info.st_size)};
}
// The mask drops the file type and keeps the permissions with the setuid, setgid and sticky bits,
// so a comparison with 0700 fails on an extra bit too.
int mode_of(const std::string &path) {
    struct stat info = {};
    stat(path.c_str(), &info);
    return static_cast<int>(info.st_mode & 07777);
}

// Looks for the chunk's type, key, zero byte and value as one run of bytes; the chunk's length and
// checksum are not looked at. The zero is appended as a char, since a string literal would end at
// it.
bool has_text(const std::string &png, const std::string &key, const std::string &value) {
    std::string chunk = "tEXt";
    chunk += key;
    chunk += '\0';
    chunk += value;
    return png.find(chunk) != std::string::npos;
}

// The CRC-32 that PNG chunks carry, one bit at a time: it starts from all ones, takes each byte
// into the low end and is inverted at the end. An empty string gives 0.
u32 crc_of(const std::string &bytes) {
    u32 crc = 0xFFFFFFFFu;
    for (char c : bytes) {
        // Without the cast a char of 128 or more could be sign-extended and disturb the upper 24
        // bits.
        crc ^= static_cast<u8>(c);
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// The PNG with text chunks after its header, as another program's thumbnailer writes them.
std::string with_text(const std::string &png, const std::vector<std::pair<std::string, std::string>> &keys) {
    std::string chunks;
    for (const auto &[key, value] : keys) {
        std::string body = "tEXt";
        body += key;
        body += '\0';
        body += value;
        // A chunk's length counts its data without the 4 bytes of type, while its checksum covers
        // both. For "Software" and "another thumbnailer" the body is 4 + 8 + 1 + 19 = 32 bytes and
        // the length 28.
        u32 length = static_cast<u32>(body.size() - 4), crc = crc_of(body);
        // PNG numbers are big-endian, so the top byte goes first: a length of 28 is written as 0,
        // 0, 0, 28.
        for (int shift = 24; shift >= 0; shift -= 8) chunks += static_cast<char>(length >> shift);
        chunks += body;
        for (int shift = 24; shift >= 0; shift -= 8) chunks += static_cast<char>(crc >> shift);
    }
    // The header ends at byte 33: 8 of signature, then IHDR with 4 of length, 4 of type, 13 of
    // data and 4 of checksum. IHDR must stay the first chunk, so the text goes right behind it.
    return png.substr(0, 33) + chunks + png.substr(33);
}

// Polls the screen until `ok` holds. A miss is recorded with EXPECT and the test goes on, since
// ASSERT cannot be used in a function that returns a value.
Frame wait_for_grid(Viewer &v, const std::function<bool(const Frame &)> &ok, const std::string &what) {
    bool met = false;
    Frame f = wait_for_frame(v, ok, met);
    EXPECT_TRUE(met) << what;
    save_on_failure(f.shot, "grid");
    return f;
}

TEST(Grid, EnterShowsTheFolderWithTheImageOnScreenSelectedAndOpensTheChosenOne) {
    Temp_Folder folder, cache;
    for (int i = 0; i < 10; ++i) {
        std::string name = "a0.png";
        // Names a0.png to a9.png, so the order by name is the order of COLOURS.
        name[1] = static_cast<char>('0' + i);
        write_solid_image(folder / name, 256, 128, 3, COLOURS[i]);
    }
    // An empty cache folder of the test's own keeps the desktop's real cache out of it, which is
    // why the line below can ask for 0 from the cache and 10 made.
    Viewer v = start_viewer(folder, {"a3.png"}, {"XDG_CACHE_HOME=" + cache.path});
    ASSERT_TRUE(first_frame_shows(v, centre_shows(COLOURS[3]))) << v.process->stderr_text();

    tap_key("Return");
    ASSERT_TRUE(v.process->wait_for_line("Grid shown"));
    ASSERT_TRUE(v.process->wait_for_line("Selected 4 of 10: a3.png"));
    ASSERT_TRUE(v.process->wait_for_line("Thumbnails done: 0 from the cache, 10 made, 0 failed"))
        << v.process->stdout_text() << v.process->stderr_text();
    wait_for_grid(
        v,
        [](const Frame &f) {
            for (int i = 0; i < 10; ++i)
                if (!near(cell_centre(f, i), COLOURS[i], 8)) return false;
            return cell_selected(f, 3) && cell_plain(f, 2) && cell_plain(f, 4);
        },
        "every thumbnail in the folder order, the image on screen selected");

    // Down from the first row onto a shorter last row goes to its last cell.
    tap_key("Right");
    ASSERT_TRUE(v.process->wait_for_line("Selected 5 of 10: a4.png"));
    // From index 4, one row down would be index 12, but the second row holds only indexes 8 and 9,
    // so the selection lands on 9, printed as 10 of 10.
    tap_key("Down");
    ASSERT_TRUE(v.process->wait_for_line("Selected 10 of 10: a9.png"));
    wait_for_grid(v, [](const Frame &f) { return cell_selected(f, 9) && cell_plain(f, 3); }, "the selection moved");
    tap_key("Return");
    expect_line_then_screen(v, "Open a9.png", 1, centre_shows(COLOURS[9]), "Enter opens the selected image");
    // Its neighbours are the folder's: a step wraps to the first.
    tap_key("Right");
    expect_line_then_screen(v, "ARROW_RIGHT", 1, centre_shows(COLOURS[0]), "a step from the opened image");

    // A double click opens the cell under the pointer.
    tap_key("Return");
    // "Grid shown" is already on stdout from the first time; this selection has not been printed
    // before, so it marks the second opening.
    ASSERT_TRUE(v.process->wait_for_line("Selected 1 of 10: a0.png"));
    wait_for_grid(v, [](const Frame &f) { return cell_selected(f, 0); }, "the grid again, on the image shown");
    // The pointer moves in screen coordinates, hence the window's corner is added. Cell 5 begins
    // at x = 744, so the click falls at (814, 70) in the window, on the thumbnail.
    move_pointer(v.rect.x + cell_x(5) + 70, v.rect.y + cell_y(5) + 70);
    // Both clicks are sent with no wait between them, so that they count as one double click; the
    // first also selects the cell.
    for (int click = 0; click < 2; ++click) {
        button(1, true);
        button(1, false);
    }
    ASSERT_TRUE(v.process->wait_for_line("Selected 6 of 10: a5.png"));
    expect_line_then_screen(v, "Open a5.png", 1, centre_shows(COLOURS[5]), "a double click opens");
    quit_with_escape(v);
}

// The cache as the freedesktop thumbnail standard has it: the MD5 of the file's URI
// as the name, the URI, time and size as keys, private modes, failures under
// fail/; the next start takes everything from it, and a file rewritten since
// gets a new thumbnail.
TEST(Grid, ThumbnailsAreCachedAsTheDesktopKeepsThemAndServeTheNextStart) {
    Temp_Folder folder, cache;
    // A plain name, one with a space and one with a percent sign: the last two differ from their
    // form in a URI.
    const char *names[3] = {"a.png", "b c.png", "d%.png"};
    for (int i = 0; i < 3; ++i) write_solid_image(folder / names[i], 256, 128, 3, COLOURS[i]);
    // A PNG header that probes, and no pixels after it.
    std::string whole;
    write_solid_image(folder / "whole.png", 64, 64, 3, COLOURS[3]);
    whole = read_file(folder / "whole.png");
    std::filesystem::remove(folder / "whole.png");
    // 40 bytes are the 33 of signature and header and 7 of the next chunk's 8 bytes of length and
    // type.
    write_text_file(folder / "e.png", whole.substr(0, 40));
    std::vector<std::string> env = {"XDG_CACHE_HOME=" + cache.path};
    // The cache name is a hash of the whole URI, so the path must be spelled as the viewer
    // resolves it; a symbolic link left in it would give another name.
    std::string dir = real_path(folder.path);

    {
        Viewer v = start_viewer(folder, {"a.png"}, env);
        ASSERT_TRUE(first_frame_shows(v, centre_shows(COLOURS[0]))) << v.process->stderr_text();
        tap_key("Return");
        ASSERT_TRUE(v.process->wait_for_line("Thumbnails done: 0 from the cache, 3 made, 1 failed"))
            << v.process->stdout_text() << v.process->stderr_text();
        wait_for_grid(
            v,
            [](const Frame &f) {
                // The damaged e.png sorts last, into cell 3.
                return near(cell_centre(f, 0), COLOURS[0]) && near(cell_centre(f, 1), COLOURS[1]) &&
                       near(cell_centre(f, 2), COLOURS[2]) &&
                       near(f.at(cell_x(3) + 8 + 1, cell_y(3) + 8 + 1), BROKEN_MARK, 10);
            },
            "three thumbnails and a broken mark");
        EXPECT_NE(v.process->stderr_text().find("e.png: no thumbnail: "), std::string::npos)
            << v.process->stderr_text();
        quit_with_escape(v);
    }
    std::string root = cache.path + "/thumbnails";
    // A missing folder would read as mode 0, so these lines check that both exist as well.
    EXPECT_EQ(mode_of(root), 0700);
    EXPECT_EQ(mode_of(root + "/normal"), 0700);
    // Written out rather than computed, so the expected hashes do not depend on any escaping code:
    // a space is %20 and the percent sign itself %25.
    const char *escaped[3] = {"a.png", "b%20c.png", "d%25.png"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        std::string uri = "file://" + dir + "/" + escaped[i];
        std::string path = root + "/normal/" + md5_of(uri) + ".png";
        std::string png = read_file(path);
        ASSERT_FALSE(png.empty()) << path;
        EXPECT_EQ(mode_of(path), 0600);
        // The keys describe the original picture, not the thumbnail: its time, its size in bytes,
        // and 256 x 128 where the thumbnail is 128 x 64.
        File_Times t = times_of(folder / names[i]);
        EXPECT_TRUE(has_text(png, "Thumb::URI", uri));
        EXPECT_TRUE(has_text(png, "Thumb::MTime", std::to_string(t.mtime)));
        EXPECT_TRUE(has_text(png, "Thumb::Size", std::to_string(t.size)));
        EXPECT_TRUE(has_text(png, "Thumb::Image::Width", "256"));
        EXPECT_TRUE(has_text(png, "Thumb::Image::Height", "128"));
    }
    int failures = 0;
    // The search is recursive because failures lie in a subfolder of fail/, whose name the test
    // need not know.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root + "/fail")) {
        if (!entry.is_regular_file()) continue;
        ++failures;
        EXPECT_EQ(entry.path().filename().string(), md5_of("file://" + dir + "/e.png") + ".png");
    }
    EXPECT_EQ(failures, 1);

    {
        Viewer v = start_viewer(folder, {"a.png"}, env);
        ASSERT_TRUE(first_frame_shows(v, centre_shows(COLOURS[0])));
        tap_key("Return");
        // The recorded failure counts as the fourth from the cache: e.png is not tried again, so
        // nothing is reported failed and stderr stays silent about it.
        ASSERT_TRUE(v.process->wait_for_line("Thumbnails done: 4 from the cache, 0 made, 0 failed"))
            << v.process->stdout_text();
        wait_for_grid(v, [](const Frame &f) { return near(cell_centre(f, 1), COLOURS[1]); }, "from the cache");
        EXPECT_EQ(v.process->stderr_text().find("no thumbnail"), std::string::npos) << v.process->stderr_text();
        quit_with_escape(v);
    }

    // Rewritten, with another time: the thumbnail no longer stands for it.
    write_solid_image(folder / names[1], 256, 128, 3, COLOURS[6]);
    // The time is kept in whole seconds, so a rewrite within the same second could look unchanged;
    // 5 seconds ahead is sure to differ. The two entries are the access and the modification time.
    timeval later[2] = {{time(nullptr) + 5, 0}, {time(nullptr) + 5, 0}};
    utimes((folder / names[1]).c_str(), later);
    {
        Viewer v = start_viewer(folder, {"a.png"}, env);
        ASSERT_TRUE(first_frame_shows(v, centre_shows(COLOURS[0])));
        tap_key("Return");
        // From the cache come a.png, d%.png and the failure of e.png; only the rewritten file is
        // made anew.
        ASSERT_TRUE(v.process->wait_for_line("Thumbnails done: 3 from the cache, 1 made, 0 failed"))
            << v.process->stdout_text();
        wait_for_grid(v, [](const Frame &f) { return near(cell_centre(f, 1), COLOURS[6]); }, "a new thumbnail");
        quit_with_escape(v);
    }
    // The URI has not changed, so the new thumbnail replaces the old one under the same name, now
    // with the new time.
    std::string png = read_file(root + "/normal/" + md5_of("file://" + dir + "/b%20c.png") + ".png");
    EXPECT_TRUE(has_text(png, "Thumb::MTime", std::to_string(times_of(folder / names[1]).mtime)));
}

// A thumbnail another program wrote under the file's key is shown as it is;
// files that come and go while the grid is up come and go in it.
TEST(Grid, AnotherProgramsThumbnailIsUsedAndTheFoldersChangesShow) {
    Temp_Folder folder, cache;
    write_solid_image(folder / "a.png", 256, 128, 3, COLOURS[0]);
    write_solid_image(folder / "b.png", 256, 128, 3, COLOURS[1]);
    std::string uri = "file://" + real_path(folder.path) + "/a.png";
    File_Times t = times_of(folder / "a.png");
    std::filesystem::create_directories(cache.path + "/thumbnails/normal");
    // The size a 256 x 128 picture's thumbnail has, but magenta where a.png is red: the colour on
    // screen tells which of the two was used.
    std::vector<u8> theirs(128 * 64 * 3);
    for (size_t i = 0; i < theirs.size(); i += 3) theirs[i] = 250, theirs[i + 1] = 0, theirs[i + 2] = 250;
    write_png(folder / "theirs.tmp", 128, 64, theirs);
    std::string png = read_file(folder / "theirs.tmp");
    // Removed before the viewer starts, so that it is not part of the folder shown.
    std::filesystem::remove(folder / "theirs.tmp");
    // Time and URI must match a.png for the entry to stand for it. There is no Thumb::Size here,
    // and the thumbnail must be accepted without it.
    write_text_file(cache.path + "/thumbnails/normal/" + md5_of(uri) + ".png",
                    with_text(png, {{"Thumb::URI", uri}, {"Thumb::MTime", std::to_string(t.mtime)},
                                    {"Software", "another thumbnailer"}}));

    Viewer v = start_viewer(folder, {"b.png"}, {"XDG_CACHE_HOME=" + cache.path});
    ASSERT_TRUE(first_frame_shows(v, centre_shows(COLOURS[1])));
    tap_key("Return");
    ASSERT_TRUE(v.process->wait_for_line("Thumbnails done: 1 from the cache, 1 made, 0 failed"))
        << v.process->stdout_text() << v.process->stderr_text();
    const Rgb MAGENTA = {250, 0, 250};
    wait_for_grid(
        v, [&](const Frame &f) { return near(cell_centre(f, 0), MAGENTA) && near(cell_centre(f, 1), COLOURS[1]); },
        "their thumbnail in the first cell");

    // No key is pressed from here on: the grid has to notice the changes by itself.
    write_solid_image(folder / "c.png", 256, 128, 3, COLOURS[2]);
    wait_for_grid(v, [](const Frame &f) { return near(cell_centre(f, 2), COLOURS[2]); }, "a file added");
    std::filesystem::remove(folder / "a.png");
    // With a.png gone the others move up one cell, and the third is left empty.
    wait_for_grid(
        v,
        [](const Frame &f) {
            return near(cell_centre(f, 0), COLOURS[1]) && near(cell_centre(f, 1), COLOURS[2]) &&
                   near(cell_centre(f, 2), BACKGROUND);
        },
        "a file removed");
    quit_with_escape(v);
}

// A folder of more images than the grid holds has the rest of its thumbnails
// made into the cache in the background, none of them held, and is then at rest.
TEST(Grid, TheRestOfTheFolderIsMadeIntoTheCache) {
    Temp_Folder folder, cache;
    for (int i = 0; i < 150; ++i) {
        char name[16];
        // Three digits with leading zeros make the order by name the order by number.
        std::snprintf(name, sizeof name, "p%03d.png", i);
        write_solid_image(folder / name, 64, 32, 3, COLOURS[i % 10]);
    }
    Viewer v = start_viewer(folder, {"p000.png"}, {"XDG_CACHE_HOME=" + cache.path});
    ASSERT_TRUE(first_frame_shows(v, centre_shows(COLOURS[0])));
    tap_key("Return");
    ASSERT_TRUE(v.process->wait_for_line("Grid shown"));
    auto deadline = Clock::now() + DEADLINE;
    std::string said;
    // How many are made for the folder is not known beforehand, so the line is found by its
    // beginning and the number read from it.
    while (said.empty() && Clock::now() < deadline) {
        for (const std::string &line : v.process->stdout_lines())
            if (line.rfind("Thumbnails of the folder done: ", 0) == 0) said = line;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(said.empty()) << v.process->stdout_text();
    int made = std::atoi(said.c_str() + std::strlen("Thumbnails of the folder done: "));
    EXPECT_GT(made, 0);
    EXPECT_LT(made, 150);  // the cells kept were made for the grid first
    size_t files = 0;
    // Counts files under fail/ too, but not names that begin with a dot; one file for each of the
    // 150 pictures is expected.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(cache.path + "/thumbnails"))
        files += entry.is_regular_file() && entry.path().filename().string()[0] != '.';
    EXPECT_EQ(files, 150u);
    // The last of them are shown from the cache, none made again.
    tap_key("End");
    ASSERT_TRUE(v.process->wait_for_line("Selected 150 of 150: p149.png"));
    std::vector<std::string> done;
    deadline = Clock::now() + DEADLINE;
    while (done.size() < 2 && Clock::now() < deadline) {
        // Each pass reads the whole output again, so without emptying the list the first line
        // would be counted twice and end the wait early.
        done.clear();
        for (const std::string &line : v.process->stdout_lines())
            if (line.rfind("Thumbnails done: ", 0) == 0) done.push_back(line);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One such line from opening the grid, one from the cells that End brought into view.
    ASSERT_EQ(done.size(), 2u) << v.process->stdout_text();
    EXPECT_NE(done[1].find(" from the cache, 0 made, 0 failed"), std::string::npos) << done[1];
    // The line must not begin with a count of 0: together with 0 made and 0 failed, this shows
    // that the cache served the new cells.
    EXPECT_NE(done[1].rfind("Thumbnails done: 0 ", 0), 0u) << done[1];
    quit_with_escape(v);
}

// Where the cache cannot be written (its folder is a file here, which stops
// root too), one line says so and the grid works from memory; the cache's own
// files are thumbnailed without adding to it.
TEST(Grid, WhereTheCacheCannotOrMayNotBeWrittenTheGridWorksFromMemory) {
    Temp_Folder cache;
    {
        Temp_Folder folder;
        write_solid_image(folder / "a.png", 256, 128, 3, COLOURS[0]);
        write_solid_image(folder / "b.png", 256, 128, 3, COLOURS[1]);
        write_text_file(cache / "not-a-folder", "x");
        Viewer v = start_viewer(folder, {"a.png"}, {"XDG_CACHE_HOME=" + cache.path + "/not-a-folder"});
        ASSERT_TRUE(first_frame_shows(v, centre_shows(COLOURS[0])));
        tap_key("Return");
        ASSERT_TRUE(v.process->wait_for_line("Thumbnails done: 0 from the cache, 2 made, 0 failed"))
            << v.process->stdout_text() << v.process->stderr_text();
        wait_for_grid(
            v, [](const Frame &f) { return near(cell_centre(f, 0), COLOURS[0]) && near(cell_centre(f, 1), COLOURS[1]); },
            "thumbnails from memory");
        quit_with_escape(v);
        std::string err = v.process->stderr_text();
        size_t said = err.find("Thumbnails are not saved to the cache: ");
        EXPECT_NE(said, std::string::npos) << err;
        // Searches on from just past the first message, so a second one would be found. Had there
        // been no first, npos + 1 wraps to 0 and the whole text is searched.
        EXPECT_EQ(err.find("Thumbnails are not saved", said + 1), std::string::npos) << err;
    }
    {
        std::string own = cache.path + "/thumbnails/normal";
        std::filesystem::create_directories(own);
        write_solid_image(own + "/a.png", 128, 64, 3, COLOURS[2]);
        write_solid_image(own + "/b.png", 128, 64, 3, COLOURS[3]);
        // The folder to show is a plain path inside the cache, not a Temp_Folder, so the viewer is
        // started step by step here. The window must be found before its rectangle is read and it
        // gets the focus.
        x_server();
        std::vector<std::string> argv = {viewer_binary(), "a.png"};
        Viewer v;
        v.process = spawn(argv, own, {"XDG_CACHE_HOME=" + cache.path});
        v.window = find_window(TITLE);
        ASSERT_TRUE(v.window);
        v.rect = window_rect(v.window);
        focus_window(v.window);
        ASSERT_TRUE(first_frame_shows(v, centre_shows(COLOURS[2])));
        tap_key("Return");
        ASSERT_TRUE(v.process->wait_for_line("Thumbnails done: 0 from the cache, 2 made, 0 failed"))
            << v.process->stdout_text() << v.process->stderr_text();
        quit_with_escape(v);
        size_t files = 0;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(cache.path + "/thumbnails"))
            files += entry.is_regular_file();
        // Still just the two pictures written above: neither thumbnails nor failure records were
        // added, though two thumbnails were made.
        EXPECT_EQ(files, 2u);
        // Leaving the cache's own files out is no write failure, so the message expected in the
        // first block must not appear here.
        EXPECT_EQ(v.process->stderr_text().find("not saved"), std::string::npos) << v.process->stderr_text();
    }
}

}  // namespace
