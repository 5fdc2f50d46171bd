// Which files are images, from their first bytes alone, and the reading of
// files and the size budget every decoder checks. No decoder library is used
// here: the viewer itself links none, and only its decoding process loads
// them. Callable from any thread.
#include "image/decoder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <zlib.h>

namespace {
struct File_Descriptor {
    int fd = -1;
    ~File_Descriptor() {
        if (fd >= 0) close(fd);
    }
};

// What a file's header said, and the file as it was when it said it.
struct Probe_Memory {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified, changed;
    bool is_image;
};

bool same_time(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool same_file(const Probe_Memory &m, const struct stat &s) {
    return m.device == s.st_dev && m.inode == s.st_ino && m.size == s.st_size && same_time(m.modified, s.st_mtim) &&
           same_time(m.changed, s.st_ctim);
}

std::mutex probe_memory_lock;  // the loaders probe at once
std::unordered_map<std::string, Probe_Memory> probe_memory;
const size_t MOST_REMEMBERED = 1 << 17;

bool probe_header(const char *path) {
    // The header alone decides; at most a small fixed prefix is read.
    File_Descriptor file;
    file.fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (file.fd < 0) return false;
    struct stat info;
    if (fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    u8 header[4096];
    ssize_t got;
    do {
        got = read(file.fd, header, sizeof header);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    return probe_image_bytes(header, static_cast<size_t>(got));
}
}  // namespace

s64 image_pixel_budget() {
    static const s64 budget = [] {
        s64 pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
        s64 limit = 256LL << 20;
        if (pages > 0 && page_size > 0) limit = std::min(limit, pages / 16 * page_size);
        // VIEWER_PIXEL_BUDGET may lower it, never raise it: the fuzzers keep
        // each input's work within their timeout.
        if (const char *set = std::getenv("VIEWER_PIXEL_BUDGET")) {
            s64 asked = std::atoll(set);
            if (asked > 0) limit = std::min(limit, asked);
        }
        return std::max<s64>(limit, 1 << 20);
    }();
    return budget;
}

bool image_within_budget(s64 width, s64 height, std::string &reason) {
    if (width <= 0 || height <= 0) {
        reason = "the image has no pixels";
        return false;
    }
    if (width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE) {
        reason = format_text("% x % pixels: a side is longer than %", width, height, MAX_IMAGE_SIDE);
        return false;
    }
    if (width * height > image_pixel_budget()) {
        reason = format_text("% x % pixels: more than the % allowed", width, height, image_pixel_budget());
        return false;
    }
    return true;
}

int open_regular_file(const char *path, std::string &reason) {
    // Non-blocking, so a pipe or device swapped in under the name cannot hang
    // the open; whether it is a regular file is asked of the opened descriptor.
    int file = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (file < 0) {
        reason = std::strerror(errno);
        return -1;
    }
    struct stat info;
    if (fstat(file, &info) != 0) reason = std::strerror(errno);
    else if (!S_ISREG(info.st_mode)) reason = "not a regular file";
    else return file;
    close(file);
    return -1;
}

bool read_open_file(int file, std::string &bytes, std::string &reason) {
    struct stat info;
    if (fstat(file, &info) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    // The size at the start bounds the read: a file that grows meanwhile cannot make us read for ever.
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t got = pread(file, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            reason = std::strerror(errno);
            return false;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    return true;
}

// ---- Header tests ------------------------------------------------------------------

namespace {
// The major brand of an ISO base media file's ftyp box.
bool major_brand_is(const u8 *bytes, size_t size, const char *brand) {
    return size >= 12 && std::memcmp(bytes + 4, "ftyp", 4) == 0 && std::memcmp(bytes + 8, brand, 4) == 0;
}

// The ftyp box's brands: "avis" marks a sequence.
bool has_brand(const u8 *bytes, size_t size, const char *brand) {
    if (size < 16 || std::memcmp(bytes + 4, "ftyp", 4) != 0) return false;
    size_t box = static_cast<size_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    box = std::min(box, size);
    if (box >= 12 && std::memcmp(bytes + 8, brand, 4) == 0) return true;
    for (size_t at = 16; at + 4 <= box; at += 4)
        if (std::memcmp(bytes + at, brand, 4) == 0) return true;
    return false;
}
}  // namespace

bool is_jpeg_header(const u8 *bytes, size_t size) {
    return size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

bool is_png_header(const u8 *bytes, size_t size) {
    static const u8 SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return size >= 8 && std::memcmp(bytes, SIGNATURE, 8) == 0;
}

bool is_gif_header(const u8 *bytes, size_t size) {
    return size >= 6 && (std::memcmp(bytes, "GIF87a", 6) == 0 || std::memcmp(bytes, "GIF89a", 6) == 0);
}

bool is_webp_header(const u8 *bytes, size_t size) {
    return size >= 12 && std::memcmp(bytes, "RIFF", 4) == 0 && std::memcmp(bytes + 8, "WEBP", 4) == 0;
}

bool is_tiff_header(const u8 *bytes, size_t size) {
    return size >= 4 && ((std::memcmp(bytes, "II", 2) == 0 && (bytes[2] == 42 || bytes[2] == 43) && bytes[3] == 0) ||
                         (std::memcmp(bytes, "MM", 2) == 0 && bytes[2] == 0 && (bytes[3] == 42 || bytes[3] == 43)));
}

// The major brands libheif says it reads (its heif_check_filetype answering
// "yes, supported"; a test holds the two together).
bool is_heif_header(const u8 *bytes, size_t size) {
    return major_brand_is(bytes, size, "heic") || major_brand_is(bytes, size, "heix") ||
           major_brand_is(bytes, size, "avif");
}

// A bare codestream, or the container's signature box (what libjxl's
// JxlSignatureCheck accepts; a test holds the two together).
bool is_jxl_header(const u8 *bytes, size_t size) {
    static const u8 CONTAINER[12] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    return (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0x0A) || (size >= 12 && std::memcmp(bytes, CONTAINER, 12) == 0);
}

bool is_avif_sequence_header(const u8 *bytes, size_t size) { return has_brand(bytes, size, "avis"); }

namespace {
u32 get_u16(const u8 *p, bool big) { return big ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]); }
u32 get_u32(const u8 *p, bool big) {
    return big ? (u32(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]) : (u32(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0]);
}

// The makers whose cameras write their raw data in a TIFF structure (NEF,
// ARW, PEF, SRW, 3FR, IIQ and others), as their Make tag spells them.
bool is_raw_maker(std::string_view make) {
    static const char *const MAKERS[] = {"NIKON",     "SONY",    "PENTAX",  "RICOH", "SAMSUNG", "Canon", "OLYMPUS",
                                         "Hasselblad", "Phase One", "Leaf",  "Mamiya", "Kodak", "EASTMAN KODAK",
                                         "LEICA",     "Leica",   "SIGMA",   "Panasonic", "FUJIFILM"};
    for (const char *maker : MAKERS)
        if (make.substr(0, std::strlen(maker)) == maker) return true;
    return false;
}

// A TIFF-structured camera raw file: CR2's own mark after the header, or a
// first IFD (within the bytes given) with a DNGVersion tag or a camera
// maker's Make. A plain TIFF a camera wrote is claimed too; its decoder then
// hands it to the TIFF decoder.
bool is_tiff_raw(const u8 *bytes, size_t size) {
    if (size < 16 || !(bytes[0] == bytes[1] && (bytes[0] == 'I' || bytes[0] == 'M'))) return false;
    bool big = bytes[0] == 'M';
    if (get_u16(bytes + 2, big) != 42) return false;
    if (!big && bytes[8] == 'C' && bytes[9] == 'R' && bytes[10] == 2) return true;  // CR2
    u32 ifd = get_u32(bytes + 4, big);
    if (ifd < 8 || ifd > size - 2) return false;
    u32 count = get_u16(bytes + ifd, big);
    for (u32 i = 0; i < count; ++i) {
        size_t at = ifd + 2 + static_cast<size_t>(i) * 12;
        if (at + 12 > size) break;
        u32 tag = get_u16(bytes + at, big), type = get_u16(bytes + at + 2, big), length = get_u32(bytes + at + 4, big);
        if (tag == 0xC612) return true;  // DNGVersion
        if (tag == 0x010F && type == 2 && length > 0) {
            size_t text = length <= 4 ? at + 8 : get_u32(bytes + at + 8, big);
            if (text >= size || length > size - text) return false;
            return is_raw_maker(std::string_view(reinterpret_cast<const char *>(bytes + text), length));
        }
    }
    return false;
}
}  // namespace

// Camera raw files LibRaw reads: the TIFF-structured ones above, CR3 (an ISO
// base media file), Fujifilm's RAF, Olympus's ORF and Panasonic's RW2 (TIFF
// with marks of their own).
bool is_raw_header(const u8 *bytes, size_t size) {
    if (major_brand_is(bytes, size, "crx ")) return true;
    if (size >= 16 && std::memcmp(bytes, "FUJIFILMCCD-RAW", 15) == 0) return true;
    if (size >= 4 && (std::memcmp(bytes, "IIRO", 4) == 0 || std::memcmp(bytes, "IIRS", 4) == 0 ||
                      std::memcmp(bytes, "MMOR", 4) == 0 || std::memcmp(bytes, "IIU\0", 4) == 0))
        return true;
    return is_tiff_raw(bytes, size);
}

namespace {
// An SVG document: after a byte order mark, an XML declaration, comments, a
// doctype and white space, the first element is svg (with or without a
// namespace prefix), all within the bytes given.
bool is_svg_text(const u8 *bytes, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(bytes), size);
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    auto skip_until = [&](std::string_view end) {
        size_t found = text.find(end);
        if (found == std::string_view::npos) return false;
        text.remove_prefix(found + end.size());
        return true;
    };
    for (;;) {
        size_t first = text.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos) return false;
        text.remove_prefix(first);
        if (text.substr(0, 2) == "<?") {
            if (!skip_until("?>")) return false;
        } else if (text.substr(0, 4) == "<!--") {
            if (!skip_until("-->")) return false;
        } else if (text.substr(0, 9) == "<!DOCTYPE") {
            size_t bracket = text.find('['), close = text.find('>');
            if (bracket != std::string_view::npos && bracket < close && !skip_until("]")) return false;
            if (!skip_until(">")) return false;
        } else {
            break;
        }
    }
    for (std::string_view open : {"<svg", "<svg:svg"})
        if (text.size() > open.size() && text.substr(0, open.size()) == open &&
            text[open.size()] != '\0' && std::strchr(" \t\r\n>/", text[open.size()]))
            return true;
    return false;
}

// The first bytes a gzip stream (an SVGZ file) holds, as many as `bytes`
// gives and `out` takes: a stream cut short is what a header read leaves.
size_t gunzip_prefix(const u8 *bytes, size_t size, u8 *out, size_t room) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return 0;
    stream.next_in = const_cast<u8 *>(bytes);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = out;
    stream.avail_out = static_cast<uInt>(room);
    int result = inflate(&stream, Z_SYNC_FLUSH);
    size_t made = room - stream.avail_out;
    inflateEnd(&stream);
    return result == Z_OK || result == Z_STREAM_END || result == Z_BUF_ERROR ? made : 0;
}
}  // namespace

// An SVG document, or one compressed with gzip (SVGZ, which librsvg reads as it is).
bool is_svg_header(const u8 *bytes, size_t size) {
    if (size >= 3 && bytes[0] == 0x1F && bytes[1] == 0x8B && bytes[2] == 8) {
        u8 text[4096];
        return is_svg_text(text, gunzip_prefix(bytes, size, text, sizeof text));
    }
    return is_svg_text(bytes, size);
}

namespace {
#define HEADER_TEST(id, header, decode, frames, region, late, mime) header,
const Header_Test HEADER_TESTS[] = {IMAGE_FORMATS(HEADER_TEST)};
#undef HEADER_TEST
// What parts each row decodes, from the table without its decoders: the
// viewer links none.
#define NO_REGION NO_PARTS
#define PHOTO_PARTS(decoder) PARTS_OF_A_PHOTO
#define DRAWING_PARTS(decoder) PARTS_OF_A_DRAWING
#define PARTS_OF(id, header, decode, frames, region, late, mime) region,
const Image_Parts PARTS[] = {IMAGE_FORMATS(PARTS_OF)};
#undef PARTS_OF
#undef NO_REGION
#undef PHOTO_PARTS
#undef DRAWING_PARTS
}  // namespace

bool probe_image_bytes(const u8 *header, size_t size) {
    for (Header_Test is_header : HEADER_TESTS)
        if (is_header(header, size)) return true;
    return false;
}

Image_Parts image_file_parts(const char *path) {
    u8 header[4096];
    ssize_t got = -1;
    File_Descriptor file;
    file.fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat info;
    if (file.fd < 0 || fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return NO_PARTS;
    do {
        got = read(file.fd, header, sizeof header);
    } while (got < 0 && errno == EINTR);
    for (size_t row = 0; got > 0 && row < std::size(HEADER_TESTS); ++row)
        if (HEADER_TESTS[row](header, static_cast<size_t>(got))) return PARTS[row];
    return NO_PARTS;
}

void release_bitmap(Bitmap &bitmap) { bitmap = Bitmap{}; }

bool probe_image_file(const char *path) {
    // The folder is listed again where it cannot be watched or its watch lost
    // track: a file unchanged since its last probe (same inode, size,
    // modification and change times) costs a stat instead of an open, a read
    // and a close. A file written in place since, such as a download, is
    // probed again.
    struct stat before;
    if (stat(path, &before) != 0 || !S_ISREG(before.st_mode)) return false;
    {
        std::lock_guard<std::mutex> hold(probe_memory_lock);
        auto found = probe_memory.find(path);
        if (found != probe_memory.end() && same_file(found->second, before)) return found->second.is_image;
    }
    // Changed while it is read: the next listing sees other times and probes again.
    bool is_image = probe_header(path);
    std::lock_guard<std::mutex> hold(probe_memory_lock);
    if (probe_memory.size() >= MOST_REMEMBERED) probe_memory.clear();
    probe_memory[path] = {before.st_dev, before.st_ino, before.st_size, before.st_mtim, before.st_ctim, is_image};
    return is_image;
}
