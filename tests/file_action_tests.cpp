// Acting on files for real, in temporary folders: the desktop's trash (in
// and back out, names taken, another file system, trashes that cannot be
// used) and writing a JPEG's orientation without touching the rest.
#include "harness.h"
#include "base/trash.h"
#include "image/decoder.h"
#include "image/image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;

namespace {

// Uses lstat, so a symlink counts as existing even when its target is gone. A failure of any kind,
// such as a parent that is not a folder, reads as absent.
bool exists(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// A private XDG_DATA_HOME for the test, on the same file system as the files.
class Trash : public testing::Test {
protected:
    Temp_Folder files;
    Temp_Folder data;
    // Copied into a string because a later setenv may invalidate what getenv returned. Unset and
    // empty both become "", so TearDown unsets the variable in either case.
    std::string previous = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    // The environment belongs to the whole process, so tests using this fixture must not run at
    // the same time in one process.
    void SetUp() override { setenv("XDG_DATA_HOME", data.path.c_str(), 1); }
    void TearDown() override {
        if (previous.empty()) unsetenv("XDG_DATA_HOME");
        else setenv("XDG_DATA_HOME", previous.c_str(), 1);
    }
};

TEST(TrashInfo, EscapedPathDateAndNamesForTakenOnes) {
    // Escaping works byte by byte on UTF-8: ü is the two bytes C3 BC, and the percent sign itself
    // becomes %25. One-digit date fields are padded to two.
    EXPECT_EQ(trash_info_text("/home/u/a b%ü.jpg", {2026, 1, 2, 3, 4, 5}),
              "[Trash Info]\nPath=/home/u/a%20b%25%C3%BC.jpg\nDeletionDate=2026-01-02T03:04:05\n");
    // A raw newline would end the Path line early, so it has to be escaped; slashes stay as
    // separators.
    EXPECT_EQ(escaped_trash_path("x/-_.!~*'()/y\n#?"), "x/-_.!~*'()/y%0A%23%3F");
    // The number goes before the last extension, and attempt 1 is the name unchanged. A leading
    // dot starts no extension, so .hidden becomes .hidden.2, with the number at the end.
    struct Case {
        const char *name;
        s32 attempt;
        const char *want;
    } cases[] = {
        {"a.jpg", 1, "a.jpg"}, {"a.jpg", 2, "a.2.jpg"}, {"a.b.png", 12, "a.b.12.png"},
        {".hidden", 2, ".hidden.2"}, {"plain", 3, "plain.3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trash_name(c.name, c.attempt), c.want);
    }
}

TEST_F(Trash, MovesWithItsInfoKeepsTakenNamesApartAndPutsBackByteForByte) {
    std::filesystem::create_directory(files / "other");
    write_text_file(files / "a b.png", "first");
    write_text_file(files / "other/a b.png", "second");
    // Same base name in two folders, so the second move meets a name the first has already taken
    // in the trash.
    std::string first_path = files / "a b.png", second_path = files / "other/a b.png";

    Trashed_File first, second;
    std::string reason;
    ASSERT_TRUE(move_to_trash(first_path, first, reason)) << reason;
    ASSERT_TRUE(move_to_trash(second_path, second, reason)) << reason;
    EXPECT_FALSE(exists(first_path));
    EXPECT_FALSE(exists(second_path));
    std::string trash = data / "Trash";
    EXPECT_EQ(first.trashed_path, trash + "/files/a b.png");
    EXPECT_EQ(second.trashed_path, trash + "/files/a b.2.png");
    EXPECT_EQ(read_file(second.trashed_path), "second");
    EXPECT_EQ(first.info_path, trash + "/info/a b.png.trashinfo");
    std::string info = read_file(second.info_path);
    // The temporary folder's path becomes part of a pattern, so its special characters get a
    // backslash to match literally. The date depends on the clock and is checked by shape alone.
    std::regex wanted("\\[Trash Info\\]\nPath=" + std::regex_replace(files.path, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                      "/other/a%20b\\.png\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n");
    EXPECT_TRUE(std::regex_match(info, wanted)) << info;

    // Newest first; never over a file that took the name meanwhile.
    ASSERT_TRUE(restore_from_trash(second, reason)) << reason;
    EXPECT_EQ(read_file(second_path), "second");
    EXPECT_FALSE(exists(second.info_path));
    write_text_file(first_path, "newcomer");
    // A refused restore must change nothing: the newcomer, the trashed file and its info all stay,
    // which is why the same record works again once the name is free.
    EXPECT_FALSE(restore_from_trash(first, reason));
    EXPECT_NE(reason.find("exists"), std::string::npos) << reason;
    EXPECT_EQ(read_file(first_path), "newcomer");
    EXPECT_EQ(read_file(first.trashed_path), "first");
    EXPECT_TRUE(exists(first.info_path));
    std::filesystem::remove(first_path);
    ASSERT_TRUE(restore_from_trash(first, reason)) << reason;
    EXPECT_EQ(read_file(first_path), "first");
}

TEST_F(Trash, ATrashThatCannotBeUsedLeavesTheFileWhereItWas) {
    write_text_file(files / "keep.png", "kept");
    std::string path = files / "keep.png";
    struct Case {
        const char *what;
        const char *in_the_way;  // a plain file where the trash needs a folder
    } cases[] = {{"the trash", "Trash"}, {"its files", "Trash/files"}, {"its info", "Trash/info"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(data / "Trash");
        // In the first case the plain file takes the place of Trash itself, so no folder may be
        // made there; the other two need Trash to exist as their parent.
        if (std::string(c.in_the_way) != "Trash") std::filesystem::create_directories(data / "Trash");
        write_text_file(data / c.in_the_way, "");
        Trashed_File trashed;
        std::string reason;
        EXPECT_FALSE(move_to_trash(path, trashed, reason));
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(read_file(path), "kept");
        // A failed move must leave no info entry behind. The folder test is needed because in the
        // last case info is the plain file in the way.
        if (exists(data / "Trash/info") && std::filesystem::is_directory(data / "Trash/info")) {
            EXPECT_TRUE(std::filesystem::is_empty(data / "Trash/info"));
        }
    }
    // A folder that cannot be written (root may write anywhere).
    if (geteuid() != 0) {
        // Clears the plain file left by the last case, so that the read-only folder below is the
        // one obstacle.
        std::filesystem::remove_all(data / "Trash");
        // Moving a file out takes write permission on its folder, not on the file, so mode 0555
        // makes the move fail at the source while the trash itself is usable.
        ASSERT_EQ(chmod(files.path.c_str(), 0555), 0);
        Trashed_File trashed;
        std::string reason;
        EXPECT_FALSE(move_to_trash(path, trashed, reason));
        chmod(files.path.c_str(), 0755);
        EXPECT_EQ(read_file(path), "kept");
        // is_empty throws on a missing path, so this also requires that the info folder was
        // created before the move failed and that its entry was taken back.
        EXPECT_TRUE(std::filesystem::is_empty(data / "Trash/info"));
    }
    Trashed_File trashed;
    std::string reason;
    EXPECT_FALSE(move_to_trash(files / "missing.png", trashed, reason));
}

// A file on another file system goes to that volume's .Trash-UID, named
// relative to its top; /dev/shm is such a volume where it is a tmpfs of its own.
TEST_F(Trash, AFileOnAnotherFileSystemGoesToThatVolumesTrash) {
    struct stat shm, here;
    // Equal device numbers mean /dev/shm is not a separate file system from the data folder, and
    // the case would then test nothing new.
    if (stat("/dev/shm", &shm) != 0 || stat(data.path.c_str(), &here) != 0 || shm.st_dev == here.st_dev ||
        access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second writable file system at /dev/shm";
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/dev/shm/viewer-trash-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    // Dropping the 9 characters of "/dev/shm/" leaves the path relative to the volume's top, the
    // form expected in the info file.
    std::string folder = pattern, name = folder.substr(9) + "/x.png";
    write_text_file(folder + "/x.png", "on tmpfs");
    Trashed_File trashed;
    std::string reason;
    bool moved = move_to_trash(folder + "/x.png", trashed, reason);
    std::string trash = format_text("/dev/shm/.Trash-%", static_cast<u64>(getuid()));
    struct stat shared;
    // With a shared .Trash at the top of the volume the file may go there instead, so the exact
    // place is checked when there is none.
    bool shared_trash = lstat("/dev/shm/.Trash", &shared) == 0;
    if (moved) {
        if (!shared_trash) {
            // Compares the start alone, since a leftover x.png from elsewhere would turn the name
            // into x.2.png.
            EXPECT_EQ(trashed.trashed_path.rfind(trash + "/files/x", 0), 0u) << trashed.trashed_path;
        }
        EXPECT_NE(read_file(trashed.info_path).find("Path=" + name + "\n"), std::string::npos);
        EXPECT_FALSE(exists(folder + "/x.png"));
        EXPECT_TRUE(restore_from_trash(trashed, reason)) << reason;
    }
    // Expectations from here on do not end the test, so the folder, which no Temp_Folder owns,
    // still gets removed below.
    EXPECT_TRUE(moved) << reason;
    EXPECT_EQ(read_file(folder + "/x.png"), "on tmpfs");
    std::filesystem::remove_all(folder);
}

// A JPEG of 16 x 8 pixels, red on the left half and blue on the right.
std::string two_colour_jpeg(const Temp_Folder &folder) {
    std::vector<u8> rgb;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) rgb.insert(rgb.end(), {u8(x < 8 ? 220 : 20), 20, u8(x < 8 ? 20 : 220)});
    write_image_as(folder / "plain.jpg", ".jpg", 16, 8, 3, rgb);
    return read_file(folder / "plain.jpg");
}

// The length is given because the literal holds zero bytes; without it the string would stop after
// "Exif".
std::string exif_segment_body(const std::string &tiff) { return std::string("Exif\0\0", 6) + tiff; }

// A big-endian TIFF block whose first IFD holds the camera's maker alone.
std::string exif_without_orientation() {
    // The IFD starts at offset 8 and takes 2 + 12 + 4 bytes, ending at 26. Its one entry, tag
    // 0x010F, points to offset 0x1A, also 26, where the 6-byte maker string is appended.
    std::string tiff("MM\0\x2A\0\0\0\x08\0\x01\x01\x0F\0\x02\0\0\0\x06\0\0\0\x1A\0\0\0\0", 26);
    return tiff + std::string("Canon\0", 6);
}

TEST(JpegOrientation, WrittenWithEveryOtherByteKeptWhateverTheExifHeld) {
    Temp_Folder folder;
    std::string plain = two_colour_jpeg(folder);
    struct Case {
        const char *what;
        std::string jpeg;
        // A new segment is 2 marker + 2 length + 6 "Exif" + 26 TIFF bytes = 36. An IFD rewritten
        // with two entries is 2 + 2 * 12 + 4 = 30. An orientation already there is overwritten,
        // adding 0.
        size_t grows;  // bytes added: a segment, or the first IFD again
    } cases[] = {
        {"no EXIF", plain, 36},
        {"EXIF with an orientation", with_jpeg_segment(plain, 0xE1, exif_segment_body(exif_orientation_block(3))), 0},
        {"EXIF without one", with_jpeg_segment(plain, 0xE1, exif_segment_body(exif_without_orientation())), 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string written, reason;
        ASSERT_TRUE(jpeg_with_orientation(c.jpeg, 6, written, reason)) << reason;
        EXPECT_EQ(jpeg_file_orientation(written), 6);
        ASSERT_EQ(written.size(), c.jpeg.size() + c.grows);
        // The tables and image data after the metadata are the same bytes,
        // and a JFIF segment stays first.
        size_t tables = plain.find("\xFF\xDB");
        ASSERT_NE(tables, std::string::npos);
        // Compared from the end, because whatever was added lies before the tables and shifts
        // them.
        EXPECT_EQ(written.substr(written.size() - (plain.size() - tables)), plain.substr(tables));
        // Bytes 2 to 5 are the APP0 marker and its length, 16. With the 2-byte start marker and
        // the 2-byte APP0 marker that makes 20 bytes, which must still come before the inserted
        // segment.
        if (c.grows == 36 && plain.compare(2, 4, "\xFF\xE0\0\x10", 4) == 0) {
            EXPECT_EQ(written.substr(0, 20), c.jpeg.substr(0, 20));
        }
        if (c.grows == 0) {
            size_t differing = 0;
            for (size_t i = 0; i < written.size(); ++i) differing += written[i] != c.jpeg[i];
            // From 3 to 6 changes just the low byte of the 16-bit value.
            EXPECT_EQ(differing, 1u);
        }
        // Decoded, it stands turned clockwise: 8 x 16, red on top.
        Bitmap bitmap;
        Photo_Facts facts;
        ASSERT_TRUE(decode_image_bytes(bitmap, reinterpret_cast<const u8 *>(written.data()), written.size(), {},
                                       reason, &facts))
            << reason;
        EXPECT_EQ(bitmap.width, 8);
        EXPECT_EQ(bitmap.height, 16);
        // Rows 2 and 13 lie well inside the two halves, away from the colour change at row 8 where
        // compression may blend them. Column 4 is mid-width; rows step by stride, pixels by
        // channel count.
        const u8 *top = bitmap.data.get() + 2 * bitmap.stride + 4 * channel_count(bitmap.format);
        const u8 *bottom = bitmap.data.get() + 13 * bitmap.stride + 4 * channel_count(bitmap.format);
        EXPECT_GT(top[0], 150);
        EXPECT_GT(bottom[2], 150);
        EXPECT_STREQ(facts.format, "JPEG");
        if (c.grows == 30) {
            // The maker's offset counts from the start of the TIFF block, so it must still hold
            // after the IFD has been written again with a second entry.
            EXPECT_STREQ(facts.camera, "Canon") << "the other tags still read";
        }
        // Written again: the value changes in place.
        std::string again;
        // Whatever the case began with, the file now has an orientation, so a second write must
        // not grow it.
        ASSERT_TRUE(jpeg_with_orientation(written, 1, again, reason));
        EXPECT_EQ(again.size(), written.size());
        EXPECT_EQ(jpeg_file_orientation(again), 1);
    }
}

TEST(JpegOrientation, RefusesWhatItCannotChangeSafelyAndNeverReadsPast) {
    Temp_Folder folder;
    std::string plain = two_colour_jpeg(folder);
    // Type 4 with the value 6 spread over four bytes, where orientation is normally a two-byte
    // type 3. It must be refused although the number itself is valid.
    std::string long_orientation("MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x04\0\0\0\x01\0\0\0\x06\0\0\0\0", 26);
    // Each input breaks a different precondition: the JPEG start marker, any bytes at all, data
    // after the header, the orientation's type, and an IFD offset (256) inside the block (8 bytes
    // long).
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"a PNG", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\0')},
        {"nothing", ""},
        {"no image data", plain.substr(0, 20)},
        {"its orientation as a LONG", with_jpeg_segment(plain, 0xE1, exif_segment_body(long_orientation))},
        {"an IFD past the block", with_jpeg_segment(plain, 0xE1, exif_segment_body(std::string("MM\0\x2A\0\0\x01\0", 8)))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string written, reason;
        EXPECT_FALSE(jpeg_with_orientation(c.bytes, 6, written, reason));
        EXPECT_FALSE(reason.empty());
    }
    // Every cut of a JPEG with EXIF: refused or written, never read past (the sanitizers watch).
    std::string full = with_jpeg_segment(plain, 0xE1, exif_segment_body(exif_without_orientation()));
    for (size_t cut = 0; cut < full.size(); ++cut) {
        std::string written, reason;
        // Each cut is a string of its own, so reading beyond it leaves the buffer instead of
        // landing in the rest of the full file. Late cuts may be accepted, and then the
        // orientation must read back.
        if (jpeg_with_orientation(full.substr(0, cut), 8, written, reason)) {
            EXPECT_EQ(jpeg_file_orientation(written), 8);
        }
    }
}

}  // namespace
