// Acting on the image on screen in the real viewer: the trash and back,
// deleting for ever, turning the view and writing the turn into a JPEG, the
// information panel, the clipboard as another program reads it, a picture
// rewritten on disk, the view kept across steps and one to one.
#include "viewer_driver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <sstream>

namespace {

// Any two of these colours differ by at least 160 in some channel, far more than the widest
// tolerance used below, 30 for JPEG pictures, so one cannot pass for another.
const Rgb GREEN = {40, 200, 60}, BLUE = {40, 70, 220}, RED = {200, 40, 40}, YELLOW = {230, 210, 40};

// lstat does not follow links, so a dangling symbolic link still counts as existing. A failure of
// another kind, such as an unreadable parent folder, reads as absent.
bool exists(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// A private data folder for the trash.
std::vector<std::string> private_data(const Temp_Folder &data) { return {"XDG_DATA_HOME=" + data.path}; }

// Shift stays down around the whole tap and is let go afterwards; left down, it would change the
// meaning of the keys tapped next.
void shifted(const char *key) {
    key_down("Shift_L");
    tap_key(key);
    key_up("Shift_L");
}

// The modifiers go down before the key and come up after it, in reverse order, so the viewer sees
// the key with both still held.
void with_control(const char *key, bool shift = false) {
    key_down("Control_L");
    if (shift) key_down("Shift_L");
    tap_key(key);
    if (shift) key_up("Shift_L");
    key_up("Control_L");
}

// The rectangle is that of an upright 300 x 200 picture at 100%, centred on (600, 400): 600 ± 150
// and 400 ± 100. A picture still zoomed, turned or panned does not match, so this also checks that
// the view was reset.
bool shows_colour(const Viewer &v, Rgb colour, const std::string &what) {
    bool met = false;
    Frame f = wait_for_frame(v, [&](const Frame &f) { return shows_rectangle(f, 450, 300, 750, 500, colour); }, met);
    save_on_failure(f.shot, what);
    return met;
}

// The file acted on is the middle one of three, so the image after it (red) and the one before it
// (green) can be told apart after each step. The steps build on each other: the restore needs the
// trashed file, and the deletion for ever needs the restored one.
TEST(Trash, DeleteTrashesAndStepsOnUPutsBackAndShiftDeleteAsksFirst) {
    Temp_Folder folder, data;
    write_solid_image(folder / "a.png", 300, 200, 3, GREEN);
    write_solid_image(folder / "b.png", 300, 200, 3, BLUE);
    write_solid_image(folder / "c.png", 300, 200, 3, RED);
    // Taken before the viewer starts, because the trashed and the restored copy are both compared
    // with these bytes.
    std::string b_bytes = read_file(folder / "b.png");
    Viewer v = start_viewer(folder, {"b.png"}, private_data(data));
    ASSERT_TRUE(first_frame_shows(v, [](const Frame &f) { return shows_rectangle(f, 450, 300, 750, 500, BLUE); }));

    tap_key("Delete");
    ASSERT_TRUE(v.process->wait_for_line("Trashed b.png"));
    EXPECT_TRUE(shows_colour(v, RED, "trashed")) << "the next image, as a step";
    EXPECT_FALSE(exists(folder / "b.png"));
    EXPECT_EQ(read_file(data / "Trash/files/b.png"), b_bytes);
    // regex_match has to match the whole file, so an extra line or a missing final newline fails
    // as well as a wrong path or date format.
    std::string info = read_file(data / "Trash/info/b.png.trashinfo");
    EXPECT_TRUE(std::regex_match(info, std::regex("\\[Trash Info\\]\nPath=" + folder.path +
                                                  "/b\\.png\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
        << info;
    // Left from the image after it: the one before the trashed one.
    tap_key("Left");
    // With b.png gone the folder holds a.png and c.png. Stepping back from c.png must therefore
    // reach a.png directly, without stopping at the trashed file.
    EXPECT_TRUE(shows_colour(v, GREEN, "previous after trash"));

    tap_key("u");
    ASSERT_TRUE(v.process->wait_for_line("Restored b.png"));
    EXPECT_EQ(read_file(folder / "b.png"), b_bytes);
    EXPECT_FALSE(exists(data / "Trash/info/b.png.trashinfo"));
    // Restoring also goes back to the picture: blue is shown without a step key.
    EXPECT_TRUE(shows_colour(v, BLUE, "restored"));

    // The first press only asks. The file must still be there after it, and only the second press
    // deletes.
    shifted("Delete");
    ASSERT_TRUE(v.process->wait_for_line("Shift+Delete again deletes b.png for ever"));
    EXPECT_TRUE(exists(folder / "b.png")) << "not before the confirmation";
    shifted("Delete");
    ASSERT_TRUE(v.process->wait_for_line("Deleted b.png for ever"));
    EXPECT_FALSE(exists(folder / "b.png"));
    // The restore had emptied this place in the trash, so a file here now would mean that the
    // deletion went through the trash after all.
    EXPECT_FALSE(exists(data / "Trash/files/b.png"));
    EXPECT_TRUE(shows_colour(v, RED, "deleted"));
    quit_with_escape(v);
}

// A regular file named Trash stands where a folder is needed, so no folder can be made below it.
// Unlike a folder without write permission, this also fails for root.
TEST(Trash, ATrashThatCannotBeMadeLeavesTheFileAndSaysWhy) {
    Temp_Folder folder, data;
    write_solid_image(folder / "a.png", 300, 200, 3, GREEN);
    write_solid_image(folder / "b.png", 300, 200, 3, BLUE);
    write_text_file(data / "Trash", "a file where the trash would be");
    Viewer v = start_viewer(folder, {"a.png"}, private_data(data));
    ASSERT_TRUE(first_frame_shows(v, [](const Frame &f) { return shows_rectangle(f, 450, 300, 750, 500, GREEN); }));
    tap_key("Delete");
    // The message is looked for in stderr by polling. Running into the deadline only ends the
    // loop; the expectations after it then fail and print what was said.
    auto deadline = Clock::now() + DEADLINE;
    while (v.process->stderr_text().find("Unable to move a.png to the trash") == std::string::npos &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string err = v.process->stderr_text();
    EXPECT_NE(err.find("Unable to move a.png to the trash: "), std::string::npos) << err;
    EXPECT_NE(err.find("It stays where it was."), std::string::npos) << err;
    EXPECT_TRUE(exists(folder / "a.png"));
    // Nothing else happened: the next key steps from a.png as before.
    tap_key("Right");
    EXPECT_TRUE(shows_colour(v, BLUE, "step after failed trash"));
    tap_key("Escape");
    ASSERT_TRUE(v.process->wait_exit());
}

// A picture of four colours, one per quarter, tells every turn apart.
std::vector<u8> four_colours(int width, int height) {
    // Rows run from the top, three bytes a pixel. At 200 x 100 the pixel (99, 49) is the last red
    // one, (100, 49) is green and (99, 50) is blue. With an odd size the right or bottom half gets
    // the extra pixel.
    std::vector<u8> rgb;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            Rgb c = y < height / 2 ? (x < width / 2 ? RED : GREEN) : (x < width / 2 ? BLUE : YELLOW);
            rgb.insert(rgb.end(), {c.r, c.g, c.b});
        }
    return rgb;
}

// The picture covers that rectangle with these colours in its quarters:
// top left, top right, bottom left, bottom right.
bool shows_quarters(const Frame &f, int x0, int y0, int x1, int y1, const Rgb (&quarters)[4], int tolerance = 6) {
    // One point in the middle of each quarter is sampled, and one just outside the middle of each
    // side. For 500, 350, 700, 450 those are (550, 375), (650, 375), (550, 425) and (650, 425),
    // then background at (498, 400), (701, 400), (600, 348) and (600, 451). The outer points catch
    // a picture that is too large; the gap to the edge leaves room for a blended border pixel.
    int w = x1 - x0, h = y1 - y0;
    return near(f.at(x0 + w / 4, y0 + h / 4), quarters[0], tolerance) &&
           near(f.at(x0 + 3 * w / 4, y0 + h / 4), quarters[1], tolerance) &&
           near(f.at(x0 + w / 4, y0 + 3 * h / 4), quarters[2], tolerance) &&
           near(f.at(x0 + 3 * w / 4, y0 + 3 * h / 4), quarters[3], tolerance) &&
           near(f.at(x0 - 2, y0 + h / 2), BACKGROUND) && near(f.at(x1 + 1, y0 + h / 2), BACKGROUND) &&
           near(f.at(x0 + w / 2, y0 - 2), BACKGROUND) && near(f.at(x0 + w / 2, y1 + 1), BACKGROUND);
}

const Rgb UPRIGHT[4] = {RED, GREEN, BLUE, YELLOW};
// A clockwise quarter turn brings the bottom left to the top left and the top left to the top
// right, so red moves from the first place to the second.
const Rgb CLOCKWISE[4] = {BLUE, RED, YELLOW, GREEN};
// Half a turn swaps opposite corners, which is UPRIGHT read backwards.
const Rgb HALF[4] = {YELLOW, BLUE, GREEN, RED};
// CLOCKWISE mirrored left to right as seen on screen. Mirroring the picture first and turning it
// afterwards would give yellow, green, blue, red instead, so this order tells the two apart.
const Rgb CLOCKWISE_FLIPPED[4] = {RED, BLUE, GREEN, YELLOW};

TEST(Turn, RotateAndFlipTurnWhatIsSeenAndAPngIsNotRewritten) {
    Temp_Folder folder;
    write_png(folder / "a.png", 200, 100, four_colours(200, 100));
    std::string bytes = read_file(folder / "a.png");
    Viewer v = start_viewer(folder, {"a.png"});
    ASSERT_TRUE(first_frame_shows(v, [](const Frame &f) { return shows_quarters(f, 500, 350, 700, 450, UPRIGHT); }));
    // The cases are cumulative: each starts from the view the one before left, so they cannot be
    // reordered alone. A 200 x 100 picture turned once covers 100 x 200, that is 550 to 650 by 300
    // to 500. The counter-clockwise case starts from HALF and so ends at CLOCKWISE.
    struct Case {
        const char *key;
        bool shift;
        const char *line;
        int x0, y0, x1, y1;
        const Rgb (&quarters)[4];
    } cases[] = {
        {"r", false, "Rotated clockwise: a.png", 550, 300, 650, 500, CLOCKWISE},
        {"r", false, "Rotated clockwise: a.png", 500, 350, 700, 450, HALF},
        {"r", true, "Rotated counter-clockwise: a.png", 550, 300, 650, 500, CLOCKWISE},
        {"f", false, "Flipped: a.png", 550, 300, 650, 500, CLOCKWISE_FLIPPED},
        {"f", false, "Flipped: a.png", 550, 300, 650, 500, CLOCKWISE},
    };
    // How often each line has been expected so far. Two cases print the same line, and without the
    // count the second would be satisfied by the output of the first and look at the frame too
    // early.
    std::map<std::string, int> seen;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.line) + (c.shift ? " (shift)" : ""));
        if (c.shift) shifted(c.key);
        else tap_key(c.key);
        ASSERT_TRUE(v.process->wait_for_line(c.line, ++seen[c.line]));
        bool met = false;
        Frame f = wait_for_frame(
            v, [&](const Frame &f) { return shows_quarters(f, c.x0, c.y0, c.x1, c.y1, c.quarters); }, met);
        EXPECT_TRUE(met);
        save_on_failure(f.shot, "turn");
    }
    // Zoom acts on the turned picture: one notch about its centre.
    move_pointer(v.rect.x + 600, v.rect.y + 400);
    wheel(1);
    ASSERT_TRUE(v.process->wait_for_line("1.12"));
    bool met = false;
    // At zoom 1.12 the turned 100 x 200 picture covers 112 x 224, so 600 ± 56 by 400 ± 112. Had
    // the zoom acted on the unturned size, it would be 224 wide and 112 high.
    Frame f = wait_for_frame(
        v, [&](const Frame &f) { return shows_quarters(f, 544, 288, 656, 512, CLOCKWISE, 8); }, met);
    EXPECT_TRUE(met);
    save_on_failure(f.shot, "turn-zoom");

    // The view is turned and flipped at this point, so there is something to save; the refusal
    // comes from the file's format alone.
    with_control("s");
    auto deadline = Clock::now() + DEADLINE;
    while (v.process->stderr_text().find("not rewritten") == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(v.process->stderr_text().find(
                  "a.png: PNG files are not rewritten; only a JPEG's rotation is written. It is unchanged."),
              std::string::npos)
        << v.process->stderr_text();
    EXPECT_EQ(read_file(folder / "a.png"), bytes);
    tap_key("Escape");
    ASSERT_TRUE(v.process->wait_exit());
}

// The JPEG carries an Exif orientation from the start, so saving can change that value in place.
// This is what allows the comparison byte by byte after the viewer has quit.
TEST(Turn, CtrlSWritesOnlyTheOrientationOfAJpegAndANewStartShowsItTurned) {
    Temp_Folder folder;
    write_image_as(folder / "plain.jpg", ".jpg", 200, 100, 3, four_colours(200, 100));
    // The length 6 is given because the Exif header ends in two zero bytes, which a plain C string
    // would lose. Orientation 1 means upright.
    std::string jpeg = with_jpeg_segment(read_file(folder / "plain.jpg"), 0xE1,
                                         std::string("Exif\0\0", 6) + exif_orientation_block(1));
    write_text_file(folder / "a.jpg", jpeg);
    // Only a.jpg may remain: the folder is listed at the end to find leftover files, and this one
    // would be counted among them.
    std::filesystem::remove(folder / "plain.jpg");
    // A mode that a newly created file would not usually have, so a save that replaces the file
    // without carrying its permissions over is noticed.
    chmod((folder / "a.jpg").c_str(), 0640);
    // Its thumbnails in the desktop's cache stand for the old version: dropped.
    Temp_Folder cache;
    // Thumbnails are named by the MD5 of the file's URI, with links in the folder's path resolved.
    // The name must equal the one the viewer works out, or the stale files would stay and the
    // check at the end would fail.
    std::string key = md5_of("file://" + real_path(folder.path) + "/a.jpg") + ".png";
    for (const char *flavour : {"normal", "large"}) {
        std::filesystem::create_directories(cache / "thumbnails/" + flavour);
        write_text_file(cache / "thumbnails/" + flavour + "/" + key, "stale");
    }
    Viewer v = start_viewer(folder, {"a.jpg"}, {"XDG_CACHE_HOME=" + cache.path});
    // JPEG is lossy, so the colours are compared with a tolerance of 30 here.
    ASSERT_TRUE(first_frame_shows(v, [](const Frame &f) { return shows_quarters(f, 500, 350, 700, 450, UPRIGHT, 30); }));
    tap_key("r");
    ASSERT_TRUE(v.process->wait_for_line("Rotated clockwise: a.jpg"));
    with_control("s");
    ASSERT_TRUE(v.process->wait_for_line("Saved rotation of a.jpg: orientation 6")) << v.process->stderr_text();
    // The reload must come before the frame is judged: the picture looked the same before the
    // save. If the view kept its own turn on top of the file's, the result would be HALF over 500
    // to 700 by 350 to 450.
    ASSERT_TRUE(v.process->wait_for_line("Reloaded a.jpg"));
    // Still seen turned once: the file turns it now, the view no more.
    bool met = false;
    Frame f = wait_for_frame(
        v, [](const Frame &f) { return shows_quarters(f, 550, 300, 650, 500, CLOCKWISE, 30); }, met);
    EXPECT_TRUE(met);
    save_on_failure(f.shot, "saved-turn");
    quit_with_escape(v);

    std::string saved = read_file(folder / "a.jpg");
    // Fatal on a mismatch, because the loop below indexes both strings by the length of the
    // original.
    ASSERT_EQ(saved.size(), jpeg.size());
    std::vector<size_t> differing;
    for (size_t i = 0; i < jpeg.size(); ++i)
        if (saved[i] != jpeg[i]) differing.push_back(i);
    // Both 1 and 6 fit in the low byte of the orientation, so exactly one byte may differ. This
    // too must stop the test, since the next line reads the first entry.
    ASSERT_EQ(differing.size(), 1u);
    EXPECT_EQ(saved[differing[0]], '\x06');
    struct stat info;
    ASSERT_EQ(stat((folder / "a.jpg").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    for (const auto &entry : std::filesystem::directory_iterator(folder.path))
        EXPECT_EQ(entry.path().filename(), "a.jpg") << "a temporary file left behind";
    for (const char *flavour : {"normal", "large"})
        EXPECT_FALSE(exists(cache / "thumbnails/" + flavour + "/" + key)) << flavour;

    // A fresh process has no turn of its own, so what it shows comes from the orientation in the
    // file.
    Viewer again = start_viewer(folder, {"a.jpg"});
    EXPECT_TRUE(first_frame_shows(again, [](const Frame &f) {
        return shows_quarters(f, 550, 300, 650, 500, CLOCKWISE, 30);
    }));
    quit_with_escape(again);
}

// A file's size as the panel says it.
std::string size_text(const std::string &path) {
    // Below 1024 the exact count is given; above it, KB of 1024 bytes rounded to one decimal. 1536
    // bytes give "1.5 KB", and 2000 bytes give 1.953, rounded to 2 and written "2 KB", since the
    // stream drops a trailing zero.
    auto bytes = std::filesystem::file_size(path);
    std::ostringstream text;
    if (bytes < 1024) text << bytes << " bytes";
    else text << std::round(static_cast<double>(bytes) / 1024 * 10) / 10 << " KB";
    return text.str();
}

// One picture has camera data and the other has none, so the step shows that the panel follows the
// current image and leaves out the fields it lacks.
TEST(Information, ThePanelShowsTheFileAndItsExifAndStaysWhileStepping) {
    Temp_Folder folder;
    write_solid_image(folder / "plain.jpg", 300, 200, 3, GREEN);
    write_text_file(folder / "a.jpg", with_jpeg_segment(read_file(folder / "plain.jpg"), 0xE1,
                                                        std::string("Exif\0\0", 6) + photo_exif_block()));
    std::filesystem::remove(folder / "plain.jpg");
    write_solid_image(folder / "b.png", 300, 200, 3, BLUE);
    Viewer v = start_viewer(folder, {"a.jpg"});
    ASSERT_TRUE(first_frame_shows(v, [](const Frame &f) { return shows_rectangle(f, 450, 300, 750, 500, GREEN, 1); }));
    tap_key("i");
    ASSERT_TRUE(v.process->wait_for_line("Information shown"));
    // Read from the file on disk, because its length depends on the JPEG encoder.
    std::string size = size_text(folder / "a.jpg");
    ASSERT_TRUE(v.process->wait_for_line(
        "Information: a.jpg | 1 of 2 | 300 x 200 pixels | " + size +
        " | JPEG | Zoom 100% | 2024-05-01 12:34:56 | Canon EOS R5 | RF50mm F1.2 L | 50 mm | 1/250 s | f/2.8 | ISO 400"))
        << v.process->stdout_text();
    // A dark panel with white text over the top left.
    bool met = false;
    // Column 5 is sampled over 55 rows, 5 to 59, and at least 51 must be dark. The white pixels
    // are counted separately over the top left 300 x 300, so an empty panel does not pass.
    Frame f = wait_for_frame(
        v,
        [](const Frame &f) {
            int dark = 0;
            for (int y = 5; y < 60; ++y) dark += f.at(5, y).r < 15;
            return dark > 50 && white_pixels(f, 0, 0, 300, 300) > 100;
        },
        met);
    EXPECT_TRUE(met);
    save_on_failure(f.shot, "information");

    // The information key is not pressed again: the line for b.png appears only if the panel
    // stayed open across the step.
    tap_key("Right");
    ASSERT_TRUE(v.process->wait_for_line("Information: b.png | 2 of 2 | 300 x 200 pixels | " +
                                         size_text(folder / "b.png") +
                                         " | PNG | Zoom 100%"))
        << v.process->stdout_text();
    tap_key("i");
    ASSERT_TRUE(v.process->wait_for_line("Information hidden"));
    // The point (5, 30) lies in the column found dark above and outside the picture, so the
    // background returns there once the panel is gone.
    f = wait_for_frame(v, [](const Frame &f) { return near(f.at(5, 30), BACKGROUND); }, met);
    EXPECT_TRUE(met);
    quit_with_escape(v);
}

// Another program reading the CLIPBOARD: its targets, or one target's bytes
// (through INCR when they are large). Under Wayland, wl-paste reads it.
struct Clipboard_Reader {
    // A connection of its own makes this a separate client to the X server. It must stay declared
    // before the window, whose initialiser uses it. A null display sends read() to wl-paste; the
    // other X calls need it non-null.
    Display *display = on_wayland() ? nullptr : XOpenDisplay(x_server().display.c_str());
    ::Window window = display ? XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0) : 0;
    ~Clipboard_Reader() {
        if (!display) return;
        XDestroyWindow(display, window);
        XCloseDisplay(display);
    }

    // TARGETS are the types offered, a line each, as the X reader gives them.
    bool read_wayland(const char *target, std::string &bytes, std::string &type) {
        // Without --no-newline, wl-paste may add a line end to text, and the comparisons of exact
        // bytes would fail.
        std::string options = std::string(target) == "TARGETS" ? std::string("--list-types")
                                                               : std::string("--no-newline --type '") + target + "'";
        FILE *pipe = popen(("wl-paste " + options + " 2>/dev/null").c_str(), "r");
        if (!pipe) return false;
        bytes.clear();
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) bytes.append(buffer, n);
        // The type reported is simply the one asked for; only the X path learns it from the owner.
        type = target;
        // wl-paste exits with an error when the type is not offered, which becomes false here,
        // just as a refusal does under X.
        return pclose(pipe) == 0;
    }

    // Takes the first queued event of this type for the window and leaves other types in the
    // queue. It polls without blocking, so an owner that never answers ends in false at the
    // deadline.
    bool wait_for(int type, XEvent &event) {
        auto deadline = Clock::now() + DEADLINE;
        while (Clock::now() < deadline) {
            if (XCheckTypedWindowEvent(display, window, type, &event)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // The bytes and their type's name; false when the owner refused.
    bool read(const char *target, std::string &bytes, std::string &type) {
        if (!display) return read_wayland(target, bytes, type);
        Atom property = XInternAtom(display, "ORVANE_TEST", False);
        // Selected before the request, since the pieces of a large transfer are announced by
        // property changes and the first could otherwise be missed. SelectionNotify arrives
        // without a mask.
        XSelectInput(display, window, PropertyChangeMask);
        XConvertSelection(display, XInternAtom(display, "CLIPBOARD", False), XInternAtom(display, target, False),
                          property, window, CurrentTime);
        XFlush(display);
        XEvent event;
        // A property of None is how X reports that the conversion was refused or that nobody owns
        // the selection.
        if (!wait_for(SelectionNotify, event) || event.xselection.property == None) return false;
        // The owner's setting of the property itself came before: not a piece.
        XSync(display, False);
        // XSync has queued what the server had sent, so this empties it. No piece can be lost: an
        // INCR owner sends the first only after the property is deleted, which happens in the read
        // below.
        while (XCheckTypedWindowEvent(display, window, PropertyNotify, &event)) {
        }
        Atom actual = 0;
        bool incremental = false;
        bytes.clear();
        for (;;) {
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char *data = nullptr;
            // The length is in units of 4 bytes, so 1 << 28 allows 1 GiB and one call takes the
            // whole value. The True deletes the property once read, which is the signal for an
            // INCR owner to send the next piece.
            XGetWindowProperty(display, window, property, 0, 1 << 28, True, AnyPropertyType, &actual, &format, &count,
                               &after, &data);
            // Xlib hands over 32-bit items as an array of long, which takes 8 bytes each on 64-bit
            // Linux: three atoms are 24 bytes there, not 12.
            size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
            std::string piece(reinterpret_cast<char *>(data), count * unit);
            if (data) XFree(data);
            // The INCR value itself is only a size hint, so it is not added to the bytes.
            if (actual == XInternAtom(display, "INCR", False)) {
                incremental = true;
            } else {
                if (format == 32 && actual == XA_ATOM) {
                    for (unsigned long i = 0; i < count; ++i) {
                        char *name = XGetAtomName(display, reinterpret_cast<const Atom *>(piece.data())[i]);
                        bytes += std::string(name) + "\n";
                        XFree(name);
                    }
                } else {
                    bytes += piece;
                }
                // A plain value is complete after one read. An incremental one ends with a piece
                // of length zero, so an empty piece there means success, not a missing value.
                if (!incremental || count == 0) break;
            }
            XFlush(display);
            // The next piece: a new value of the property.
            do {
                // The reader's own deletion raises a PropertyNotify too, with the state
                // PropertyDelete. Going on at that one would read an empty property and end the
                // transfer early.
                if (!wait_for(PropertyNotify, event)) return false;
            } while (event.xproperty.atom != property || event.xproperty.state != PropertyNewValue);
        }
        // After an incremental transfer this is the type of the last, empty piece, because each
        // read overwrites it.
        char *name = XGetAtomName(display, actual);
        type = name ? name : "";
        if (name) XFree(name);
        return true;
    }
};

TEST(Clipboard, CtrlCOffersThePictureAsPngAndTheFileCtrlShiftCThePath) {
    Temp_Folder folder;
    // Noise, so that its PNG is far too large for one property.
    std::vector<u8> noise(600 * 400 * 3);
    // A fixed seed gives the same picture on each run. Its 720,000 random bytes hardly compress,
    // so the PNG stays well above the 256 KB checked below.
    std::mt19937 random(7);
    for (u8 &byte : noise) byte = static_cast<u8>(random());
    write_png(folder / "a b.png", 600, 400, noise);
    Viewer v = start_viewer(folder, {"a b.png"});
    // Noise has no single colour to look for, so one pixel in the middle that is not exactly the
    // background counts as shown.
    ASSERT_TRUE(first_frame_shows(v, [](const Frame &f) { return !near(f.at(600, 400), BACKGROUND, 0); }));
    with_control("c");
    ASSERT_TRUE(v.process->wait_for_line("Copied a b.png"));

    Clipboard_Reader reader;
    std::string bytes, type;
    const char *system = std::getenv("ORVANE_WINDOW_SYSTEM");
    if (system && std::string(system) == "sdl") {
        // SDL 2 offers text alone: the path.
        ASSERT_TRUE(reader.read("UTF8_STRING", bytes, type));
        EXPECT_EQ(bytes, folder.path + "/a b.png");
        quit_with_escape(v);
        return;
    }
    ASSERT_TRUE(reader.read("TARGETS", bytes, type));
    for (const char *target : {"image/png\n", "text/uri-list\n", "UTF8_STRING\n"})
        EXPECT_NE(bytes.find(target), std::string::npos) << bytes;
    ASSERT_TRUE(reader.read("image/png", bytes, type));
    EXPECT_EQ(type, "image/png");
    EXPECT_GT(bytes.size(), 256u * 1024) << "small enough for one property: INCR untested";
    int width = 0, height = 0;
    std::vector<u8> rgb;
    ASSERT_TRUE(decode_png_bytes(bytes, width, height, rgb));
    EXPECT_EQ(width, 600);
    EXPECT_EQ(height, 400);
    EXPECT_TRUE(rgb == noise) << "the picture itself, at full resolution";
    ASSERT_TRUE(reader.read("text/uri-list", bytes, type));
    // A URI list escapes the space as %20 and ends its line with CR LF, while the plain text is
    // the bare path with neither.
    EXPECT_EQ(bytes, "file://" + folder.path + "/a%20b.png\r\n");
    ASSERT_TRUE(reader.read("UTF8_STRING", bytes, type));
    EXPECT_EQ(bytes, folder.path + "/a b.png");

    with_control("c", true);
    ASSERT_TRUE(v.process->wait_for_line("Copied the path of a b.png"));
    // The second copy must replace the first offer, not add to it: the picture is gone from the
    // targets, and asking for it all the same is refused.
    ASSERT_TRUE(reader.read("TARGETS", bytes, type));
    EXPECT_EQ(bytes.find("image/png"), std::string::npos) << bytes;
    EXPECT_FALSE(reader.read("image/png", bytes, type));
    ASSERT_TRUE(reader.read("UTF8_STRING", bytes, type));
    EXPECT_EQ(bytes, folder.path + "/a b.png");
    quit_with_escape(v);
}

// The picture is turned before it is rewritten, because a view reset by the reload could not be
// told from an untouched one. Turned, 300 x 200 covers 200 x 300: 600 ± 100 by 400 ± 150.
TEST(Reload, APictureRewrittenOnDiskIsShownAgainWithItsViewKept) {
    Temp_Folder folder;
    write_solid_image(folder / "a.png", 300, 200, 3, GREEN);
    write_solid_image(folder / "b.png", 300, 200, 3, BLUE);
    Viewer v = start_viewer(folder, {"a.png"});
    ASSERT_TRUE(first_frame_shows(v, [](const Frame &f) { return shows_rectangle(f, 450, 300, 750, 500, GREEN); }));
    tap_key("r");
    ASSERT_TRUE(v.process->wait_for_line("Rotated clockwise: a.png"));
    // Rewritten in place, as an editor saving it does.
    write_solid_image(folder / "a.png", 300, 200, 3, RED);
    ASSERT_TRUE(v.process->wait_for_line("Reloaded a.png"));
    bool met = false;
    Frame f = wait_for_frame(v, [](const Frame &f) { return shows_rectangle(f, 500, 250, 700, 550, RED); }, met);
    EXPECT_TRUE(met) << "the new picture, still turned";
    save_on_failure(f.shot, "reload");
    // Replaced by a rename, as other editors save.
    write_solid_image(folder / ".a.new.png", 300, 200, 3, YELLOW);
    // The rename puts a different file under the old name in one step, so watching only the file
    // opened first would not notice it.
    std::filesystem::rename(folder / ".a.new.png", folder / "a.png");
    ASSERT_TRUE(v.process->wait_for_line("Reloaded a.png", 2));
    f = wait_for_frame(v, [](const Frame &f) { return shows_rectangle(f, 500, 250, 700, 550, YELLOW); }, met);
    EXPECT_TRUE(met);
    // The neighbour rewritten is what a step shows.
    write_solid_image(folder / "b.png", 300, 200, 3, GREEN);
    // b.png was blue when the viewer started, so blue here would mean pixels decoded before the
    // rewrite. The step also drops the turn: the upright rectangle is expected.
    tap_key("Right");
    EXPECT_TRUE(shows_colour(v, GREEN, "neighbour rewritten"));
    quit_with_escape(v);
}

TEST(View, KKeepsZoomPanAndTurnAcrossStepsAndOneShowsPixelsOneToOne) {
    Temp_Folder folder;
    write_solid_image(folder / "a.png", 300, 200, 3, GREEN);
    write_solid_image(folder / "b.png", 300, 200, 3, BLUE);
    // 1-pixel stripes, larger than the window: fitted, they blur to grey.
    std::vector<u8> stripes;
    // Each pixel gets three equal bytes, black in even columns and white in odd ones.
    for (int y = 0; y < 1600; ++y)
        for (int x = 0; x < 2400; ++x) stripes.insert(stripes.end(), 3, x % 2 ? 255 : 0);
    write_png(folder / "c.png", 2400, 1600, stripes);
    Viewer v = start_viewer(folder, {"a.png"});
    ASSERT_TRUE(first_frame_shows(v, [](const Frame &f) { return shows_rectangle(f, 450, 300, 750, 500, GREEN); }));
    tap_key("k");
    ASSERT_TRUE(v.process->wait_for_line("Keep view on"));
    // The pointer is at the picture's centre, so the notch zooms without moving it: 336 x 224 at
    // 1.12, that is 432 to 768 by 288 to 512.
    move_pointer(v.rect.x + 600, v.rect.y + 400);
    wheel(1);
    ASSERT_TRUE(v.process->wait_for_line("1.12"));
    tap_key("Right");
    ASSERT_TRUE(v.process->wait_for_line("ARROW_RIGHT"));
    bool met = false;
    Frame f = wait_for_frame(v, [](const Frame &f) { return shows_rectangle(f, 432, 288, 768, 512, BLUE); }, met);
    EXPECT_TRUE(met) << "zoom kept across the step";
    save_on_failure(f.shot, "kept");
    tap_key("k");
    ASSERT_TRUE(v.process->wait_for_line("Keep view off"));
    // Switching the option off is checked by the next step, which must bring back the plain 300 x
    // 200 rectangle.
    tap_key("Left");
    EXPECT_TRUE(shows_colour(v, GREEN, "view reset again"));

    tap_key("Left");  // c.png, by wrapping
    ASSERT_TRUE(v.process->wait_for_line("ARROW_LEFT", 2));
    tap_key("1");
    ASSERT_TRUE(v.process->wait_for_line("One to one"));
    // Zoom is relative to the fitted size. A 2400 x 1600 picture fits 1200 x 800 at one half, so
    // showing its pixels one to one takes a zoom of 2.
    ASSERT_TRUE(v.process->wait_for_line("2"));
    f = wait_for_frame(
        v,
        [](const Frame &f) {
            // Each of 20 neighbouring pixels must be the opposite of the one to its right, and
            // within 10 of pure black or white. Blurred grey fails whichever colour is expected,
            // while the stripes may start with either.
            for (int x = 590; x < 610; ++x)
                if (!near(f.at(x, 400), f.at(x + 1, 400).r > 128 ? Rgb{0, 0, 0} : WHITE, 10)) return false;
            return near(f.at(600, 400), WHITE, 10) || near(f.at(600, 400), Rgb{0, 0, 0}, 10);
        },
        met);
    EXPECT_TRUE(met) << "every other screen pixel a stripe";
    save_on_failure(f.shot, "one-to-one");
    quit_with_escape(v);
}

}  // namespace
