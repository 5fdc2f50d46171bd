// Test helpers over POSIX, Xlib and XTest (or, under Wayland, harness_wayland.cpp).
// Used from the test's main thread only, except the output readers each Process runs.
#include "harness.h"
#include "harness_wayland.h"
#include "screen_pixels.h"

#include <lcms2.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stb_image_write.h>

// Gives tests what they need to drive the viewer from outside: image and text fixtures on disk,
// child processes with captured output, and a display to send input to and read pixels from. Most
// display helpers first ask wayland::active() and hand over to their counterpart there; otherwise
// they go through dpy(), whose first use makes x_server() borrow, join or start a server. A
// borrowed or started server is exported as DISPLAY, and spawn copies the environment, so the
// server has to be up before the child that should use it. Each Process has two reader threads
// that share its text and done flags with the main thread under its lock, while the X connection,
// the shared grab and the watched keys belong to the main thread alone.
extern char **environ;

namespace harness {

// ---- Files ---------------------------------------------------------------------

Temp_Folder::Temp_Folder() {
    // mkdtemp overwrites the six X characters in place, so it needs a mutable string, and path is
    // taken from that string only once the folder exists.
    std::string pattern = (std::filesystem::temp_directory_path() / "viewer-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

Temp_Folder::~Temp_Folder() {
    std::error_code ignored;
    // A test may have taken away the folder's own write permission, without which its entries
    // cannot be unlinked, so the owner's rights are added back before removal. The error_code
    // overloads report failures through the argument, as a destructor must not throw.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path, ignored);
}

void write_image_as(const std::string &path, const std::string &format, int width, int height, int channels,
                    const std::vector<u8> &pixels) {
    // Stays 0 when no branch matches, so an unknown format throws just as a failed write does. The
    // match is exact: ".jpeg" or ".PNG" is refused.
    int ok = 0;
    if (format == ".png") ok = write_png_pixels(path, width, height, channels, pixels.data());
    else if (format == ".bmp") ok = stbi_write_bmp(path.c_str(), width, height, channels, pixels.data());
    else if (format == ".tga") ok = stbi_write_tga(path.c_str(), width, height, channels, pixels.data());
    else if (format == ".jpg") ok = stbi_write_jpg(path.c_str(), width, height, channels, pixels.data(), 95);
    if (!ok) throw std::runtime_error("could not write " + path);
}

void write_solid_image(const std::string &path, int width, int height, int channels, Rgb fill, u8 alpha) {
    std::vector<u8> pixels(static_cast<size_t>(width) * height * channels);
    const u8 rgba[4] = {fill.r, fill.g, fill.b, alpha};
    // Steps one pixel at a time. One channel stores the red value as grey, two store grey and
    // alpha, and three or four copy that many leading bytes of rgba, so with three the alpha is
    // dropped.
    for (size_t i = 0; i < pixels.size(); i += channels) {
        if (channels == 1) pixels[i] = fill.r;
        else if (channels == 2) pixels[i] = fill.r, pixels[i + 1] = alpha;
        else std::memcpy(&pixels[i], rgba, channels);
    }
    write_image_as(path, std::filesystem::path(path).extension().string(), width, height, channels, pixels);
}

void write_text_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as empty text, the same as an empty file, so callers that
// care must check for existence themselves.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {
// The folder's regular files, name and contents, in name order.
std::vector<std::pair<std::string, std::string>> files_in(const std::string &folder) {
    std::vector<std::pair<std::string, std::string>> files;
    // Looks at the top level alone: subfolders and what they hold are neither part of the fixture
    // key nor recorded as a result.
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back({entry.path().filename().string(), read_file(entry.path())});
    // Directory order is unspecified. Sorting makes the key repeatable and is also what the binary
    // searches in made_in depend on.
    std::sort(files.begin(), files.end());
    return files;
}

std::string fixture_key(const std::string &command, const std::vector<std::pair<std::string, std::string>> &files) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a over the command and every name and byte
    auto mix = [&](std::string_view bytes) {
        for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
        // Ends each field with a byte that UTF-8 text never contains, so the names and contents
        // "ab", "c" do not hash like "a", "bc".
        hash = (hash ^ 0xFF) * 1099511628211ull;
    };
    mix(command);
    for (const auto &[name, contents] : files) mix(name), mix(contents);
    // Sixteen hex digits for the 64-bit hash, zero-padded, plus the terminator.
    char key[17];
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(hash));
    return key;
}
}  // namespace

// Runs a shell command inside the folder, or replays what the same command did to the same files
// before. The key covers the command text and the folder's top-level files, so a command must
// depend on nothing else for a replay to be faithful. Returns false when the command fails, in
// which case nothing is kept.
bool made_in(const Temp_Folder &folder, const std::string &command) {
    namespace fs = std::filesystem;
    std::vector<std::pair<std::string, std::string>> before = files_in(folder.path);
    fs::path kept = fs::path(HARNESS_FIXTURE_CACHE) / fixture_key(command, before);
    std::error_code error;
    if (fs::is_directory(kept, error)) {
        // Replay repeats the effect in two steps: delete the files the command had removed, then
        // copy in those it had created or changed. Files it left alone are in neither list and
        // stay as they are.
        std::istringstream removed(read_file(kept / "removed"));
        for (std::string name; std::getline(removed, name);) fs::remove(folder / name, error);
        for (const auto &entry : fs::directory_iterator(kept / "written"))
            fs::copy_file(entry.path(), folder / entry.path().filename().string(), fs::copy_options::overwrite_existing);
        return true;
    }
    if (std::system(("cd '" + folder.path + "' && " + command + " >/dev/null 2>&1").c_str()) != 0) return false;
    // Kept whole or not at all: written beside, then renamed into place (a
    // test running beside this one may be keeping the same).
    std::vector<std::pair<std::string, std::string>> after = files_in(folder.path);
    // The process id keeps the half-written folder of one test program apart from that of another
    // making the same fixture.
    fs::path making = kept.string() + ".making-" + std::to_string(getpid());
    fs::create_directories(making / "written");
    std::string removed;
    // Compares names alone, so a file whose contents changed does not count as removed. If the
    // command turns a.png into a.jpg, "removed" lists a.png and "written" holds a.jpg.
    for (const auto &file : before)
        if (!std::binary_search(after.begin(), after.end(), file, [](const auto &a, const auto &b) { return a.first < b.first; }))
            removed += file.first + "\n";
    write_text_file(making / "removed", removed);
    // Compares name and contents together, so both new and altered files are stored and untouched
    // ones are skipped.
    for (const auto &file : after)
        if (!std::binary_search(before.begin(), before.end(), file)) write_text_file(making / "written" / file.first, file.second);
    // Renaming onto a folder that already has entries fails. When another test has stored this
    // fixture first, its copy stays, ours is deleted, and the call still succeeds because the
    // command has already done its work here.
    fs::rename(making, kept, error);
    if (error) fs::remove_all(making, error);
    return true;
}

void write_png(const std::string &path, int width, int height, const std::vector<u8> &rgb) {
    if (!write_png_pixels(path, width, height, 3, rgb.data())) throw std::runtime_error("could not write " + path);
}

// Builds an ICC profile with wider primaries than sRGB and a 2.2 gamma, and converts the given
// sRGB colours into it. An image that holds the stored values and embeds the profile should
// therefore show the original colours, within 8-bit rounding.
Wide_Gamut wide_gamut(const std::vector<Rgb> &srgb_colours) {
    cmsCIExyY white = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve *gamma = cmsBuildGamma(nullptr, 2.2);
    // All three channels point at one curve, which is why it is freed once at the end.
    cmsToneCurve *curves[3] = {gamma, gamma, gamma};
    cmsHPROFILE wide = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    Wide_Gamut out;
    cmsUInt32Number length = 0;
    // Called twice: with a null buffer it reports the size needed, then it fills the buffer
    // resized to that length.
    cmsSaveProfileToMem(wide, nullptr, &length);
    out.icc.resize(length);
    cmsSaveProfileToMem(wide, out.icc.data(), &length);
    cmsHTRANSFORM to_wide = cmsCreateTransform(srgb, TYPE_RGB_8, wide, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
    for (Rgb c : srgb_colours) {
        u8 in[3] = {c.r, c.g, c.b}, written[3];
        // The count is in pixels, not bytes: one pixel of three bytes.
        cmsDoTransform(to_wide, in, written, 1);
        out.stored.push_back({written[0], written[1], written[2]});
    }
    cmsDeleteTransform(to_wide);
    cmsCloseProfile(wide);
    cmsCloseProfile(srgb);
    cmsFreeToneCurve(gamma);
    return out;
}

std::string exif_orientation_block(int orientation) {
    // A big-endian TIFF header whose first IFD starts at offset 8 and has one entry: tag 0x0112,
    // type SHORT, count 1, then the value's high byte. The length 19 is given because the text
    // contains zero bytes. For orientation 6 the value field becomes 00 06 00 00, and the whole
    // block is 26 bytes.
    std::string tiff("MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 19);
    tiff += static_cast<char>(orientation);
    tiff += std::string(6, '\0');  // the value's padding, then no next IFD
    return tiff;
}

std::string photo_exif_block() {
    std::string t;
    // Big-endian, to match the MM header. Both helpers append to t, so the order of the calls
    // below is the order of bytes in the block.
    auto u16 = [&](unsigned v) { t += static_cast<char>(v >> 8), t += static_cast<char>(v & 255); };
    auto u32 = [&](unsigned v) { u16(v >> 16), u16(v & 0xFFFF); };
    // IFD0 at 8: Make, Model, the EXIF IFD; values from 100, EXIF IFD at 200.
    t = std::string("MM\0\x2A\0\0\0\x08", 8);
    // Three entries take 2 + 3 * 12 + 4 = 42 bytes, so this IFD ends at offset 50, well before its
    // first outside value at 100.
    u16(3);
    u16(0x010F), u16(2), u32(6), u32(100);
    u16(0x0110), u16(2), u32(13), u32(110);
    u16(0x8769), u16(4), u32(1), u32(200);
    u32(0);
    // Each resize pads with zeros up to an offset already written in an entry. Changing a text's
    // length or an offset means keeping the two in step, and a resize below the current size would
    // cut data off.
    t.resize(100, '\0');
    t += std::string("Canon\0", 6);
    t.resize(110, '\0');
    t += std::string("Canon EOS R5\0", 13);
    t.resize(200, '\0');
    // Six entries take 78 bytes and end at 278, before the values at 300.
    u16(6);
    u16(0x829A), u16(5), u32(1), u32(300);  // exposure 1/250
    u16(0x829D), u16(5), u32(1), u32(308);  // f/2.8
    // A SHORT fits in the entry itself and sits at the front of the four-byte field, so the 400
    // comes first and the zero is padding.
    u16(0x8827), u16(3), u32(1), u16(400), u16(0);
    u16(0x9003), u16(2), u32(20), u32(316);
    u16(0x920A), u16(5), u32(1), u32(340);  // 50 mm
    u16(0xA434), u16(2), u32(14), u32(348);
    u32(0);
    t.resize(300, '\0');
    // Two rationals of eight bytes each: 1/250 at 300 and 28/10 at 308. The date then starts at
    // 316, as its entry says.
    u32(1), u32(250), u32(28), u32(10);
    t += std::string("2024:05:01 12:34:56\0", 20);
    t.resize(340, '\0');
    u32(50), u32(1);
    t += std::string("RF50mm F1.2 L\0", 14);
    return t;
}

// Builds the file front to back: both IFDs first, with zeros where offsets are not yet known, then
// the preview pixels, then the raw samples. The zeros are patched as each position becomes known.
// Both pictures must hold width * height * 3 bytes, since the byte counts in the IFDs are worked
// out from the dimensions.
std::string dng_file(const Dng_Picture &raw, const Dng_Picture &preview, int orientation) {
    // Little-endian TIFF: IFD0 the preview (a reduced image, 8-bit RGB) with
    // the DNG tags, its SubIFD the raw data as linear RGB of 16 bits.
    std::string t("II\x2A\0\x08\0\0\0", 8);
    struct Entry {
        unsigned tag, type, count;
        std::string value;  // the bytes; placed after the IFD when over 4
    };
    auto le16 = [](unsigned v) { return std::string{static_cast<char>(v & 255), static_cast<char>(v >> 8)}; };
    auto le32 = [&](unsigned v) { return le16(v & 0xFFFF) + le16(v >> 16); };
    auto shorts = [&](std::initializer_list<unsigned> v) {
        std::string out;
        for (unsigned x : v) out += le16(x);
        return out;
    };
    auto ascii = [](const char *text) { return std::string(text) + '\0'; };
    // Writes an IFD at the end of t, its values after it; `patch` gets where
    // each entry's value landed. Returns the offset of the IFD.
    auto write_ifd = [&](std::vector<Entry> entries, std::vector<size_t> &value_at) {
        size_t ifd = t.size();
        // Outside values begin after the entry count (2 bytes), the entries (12 each) and the
        // next-IFD offset (4). With 20 entries that is 246 bytes past the start of the IFD.
        size_t values = ifd + 2 + entries.size() * 12 + 4;
        std::string tail;
        t += le16(static_cast<unsigned>(entries.size()));
        value_at.clear();
        for (const Entry &e : entries) {
            t += le16(e.tag) + le16(e.type) + le32(e.count);
            // TIFF stores a value of up to four bytes in the entry itself, padded at the end; a
            // longer one is replaced by its offset. In both cases value_at records where the real
            // bytes are, so put32 can overwrite them later.
            if (e.value.size() <= 4) {
                value_at.push_back(t.size());
                t += e.value + std::string(4 - e.value.size(), '\0');
            } else {
                size_t at = values + tail.size();
                value_at.push_back(at);
                t += le32(static_cast<unsigned>(at));
                tail += e.value;
                // TIFF wants values at even offsets, so a 13-byte text is followed by one padding
                // byte.
                if (tail.size() % 2) tail += '\0';
            }
        }
        // A next-IFD offset of zero ends the chain. The raw IFD is reached through tag 330
        // instead.
        t += le32(0);
        t += tail;
        return ifd;
    };
    // Replaces four bytes with four, so positions recorded earlier stay valid.
    auto put32 = [&](size_t at, size_t value) { t.replace(at, 4, le32(static_cast<unsigned>(value))); };
    std::string matrix;  // XYZ to linear sRGB: the camera sees sRGB's primaries
    // Nine signed rationals over 10000, such as 32406/10000 = 3.2406. Negative values go through
    // unsigned and keep their two's complement bits, which is what the signed type 10 reads.
    for (int v : {32406, -15372, -4986, -9689, 18758, 415, 557, -2040, 10570})
        matrix += le32(static_cast<unsigned>(v)) + le32(10000);
    // Three rationals of 1/1, so equal camera values count as neutral and no channel is scaled
    // against another.
    std::string neutral = le32(1) + le32(1) + le32(1) + le32(1) + le32(1) + le32(1);
    unsigned pw = static_cast<unsigned>(preview.width), ph = static_cast<unsigned>(preview.height);
    unsigned rw = static_cast<unsigned>(raw.width), rh = static_cast<unsigned>(raw.height);
    std::vector<size_t> at0, at1;
    // TIFF requires entries in ascending tag order, and the patches below find theirs by index.
    // Inserting an entry shifts the indexes after it.
    write_ifd({{254, 4, 1, le32(1)},
               {256, 4, 1, le32(pw)},
               {257, 4, 1, le32(ph)},
               {258, 3, 3, shorts({8, 8, 8})},
               {259, 3, 1, le16(1)},
               {262, 3, 1, le16(2)},
               {271, 2, 6, ascii("Canon")},
               {272, 2, 13, ascii("Canon EOS R5")},
               {273, 4, 1, le32(0)},
               {274, 3, 1, le16(static_cast<unsigned>(orientation))},
               {277, 3, 1, le16(3)},
               {278, 4, 1, le32(ph)},
               {279, 4, 1, le32(pw * ph * 3)},
               {284, 3, 1, le16(1)},
               {330, 4, 1, le32(0)},
               {50706, 1, 4, std::string("\1\4\0\0", 4)},
               {50708, 2, 12, ascii("Test Camera")},
               {50721, 10, 9, matrix},
               {50728, 5, 3, neutral},
               {50778, 3, 1, le16(21)}},
              at0);
    size_t raw_ifd = write_ifd({{254, 4, 1, le32(0)},
                                {256, 4, 1, le32(rw)},
                                {257, 4, 1, le32(rh)},
                                {258, 3, 3, shorts({16, 16, 16})},
                                {259, 3, 1, le16(1)},
                                {262, 3, 1, le16(34892)},
                                {273, 4, 1, le32(0)},
                                {277, 3, 1, le16(3)},
                                {278, 4, 1, le32(rh)},
                                {279, 4, 1, le32(rw * rh * 6)},
                                {284, 3, 1, le16(1)},
                                {50717, 4, 1, le32(65535)}},
                               at1);
    // Index 14 is tag 330, the offset of the raw IFD, and index 8 is tag 273, the start of the
    // preview's pixels. The second is patched just before those pixels are appended, while
    // t.size() is still their position.
    put32(at0[14], raw_ifd);
    put32(at0[8], t.size());
    t.append(reinterpret_cast<const char *>(preview.rgb.data()), preview.rgb.size());
    if (t.size() % 2) t += '\0';
    // Index 6 of the raw IFD is its tag 273. The padding byte above keeps the 16-bit samples on an
    // even offset.
    put32(at1[6], t.size());
    for (u8 v : raw.rgb) {
        // Undoes the sRGB curve, since the raw data is declared linear. A value of 10 is 0.0392,
        // on the straight part, and becomes 199; 255 becomes 65535, the white level given in tag
        // 50717.
        double c = v / 255.0;
        double linear = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        t += le16(static_cast<unsigned>(std::lround(linear * 65535)));
    }
    return t;
}

// Inserts a segment directly after the two-byte start marker, ahead of the segments already there,
// so the input must begin with that marker.
std::string with_jpeg_segment(const std::string &jpeg, u8 marker, const std::string &body) {
    // The JPEG length field counts its own two bytes but not the marker. A body of 300 bytes gives
    // 302, stored as 01 2E, and the largest body that fits is 65533 bytes.
    size_t length = body.size() + 2;
    std::string segment = {'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                           static_cast<char>(length & 0xFF)};
    return jpeg.substr(0, 2) + segment + body + jpeg.substr(2);
}

// ---- Processes -----------------------------------------------------------------

static void read_into(int fd, std::mutex &lock, std::string &text, bool &done) {
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // Zero means each copy of the write end is closed, including copies inherited by the
        // child's own children. An error other than an interruption ends the reading in the same
        // way.
        if (got <= 0) break;
        std::lock_guard<std::mutex> hold(lock);
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    std::lock_guard<std::mutex> hold(lock);
    done = true;
}

// Starts argv[0] in cwd with both outputs captured. There is no PATH search, so argv[0] must be a
// path, and a relative one is resolved after the change of folder. A name in set_env replaces the
// inherited value.
std::unique_ptr<Process> spawn(const std::vector<std::string> &argv, const std::string &cwd,
                               const std::vector<std::string> &set_env, const std::vector<std::string> &unset_env) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps processes started later from holding these write ends open, which would
    // keep the readers from reaching end of file. The dup2 copies in the child do not carry the
    // flag, so its outputs survive execve.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    std::vector<std::string> env_strings;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (const std::string &u : unset_env) drop |= name == u;
        for (const std::string &s : set_env) drop |= name == s.substr(0, s.find('='));
        if (!drop) env_strings.push_back(entry);
    }
    for (const std::string &s : set_env) env_strings.push_back(s);
    // The pointers are taken once the string vectors are final, because growth could move the
    // strings. All of this happens before fork: other reader threads may be running, and a child
    // forked from a threaded program should not allocate memory.
    std::vector<char *> env_ptrs, arg_ptrs;
    for (std::string &s : env_strings) env_ptrs.push_back(s.data());
    env_ptrs.push_back(nullptr);
    std::vector<std::string> args = argv;
    for (std::string &s : args) arg_ptrs.push_back(s.data());
    arg_ptrs.push_back(nullptr);

    auto process = std::make_unique<Process>();
    int pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The child's failures show up as exit statuses, 126 for an unusable folder and 127 for a
        // program that could not be run. _exit skips the destructors and exit handlers that belong
        // to the parent.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
        _exit(127);
    }
    // The parent has to drop its own write ends, or the readers would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    process->pid = pid;
    // The threads hold this raw pointer. It stays valid because the Process lives on the heap and
    // its destructor joins both threads before the members go.
    Process *p = process.get();
    process->out_reader = std::thread([p, fd = out_pipe[0]] { read_into(fd, p->lock, p->out, p->out_done); });
    process->err_reader = std::thread([p, fd = err_pipe[0]] { read_into(fd, p->lock, p->err, p->err_done); });
    return process;
}

Process::~Process() {
    // Killing comes before joining, as the readers return only when the pipes close. If wait_exit
    // has already joined them, joinable() is false and the joins are skipped.
    if (!exited) kill_now();
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
}

std::string Process::stdout_text() {
    std::lock_guard<std::mutex> hold(lock);
    return out;
}

std::string Process::stderr_text() {
    std::lock_guard<std::mutex> hold(lock);
    return err;
}

// Splits a snapshot of the output. Text after the last newline counts as a line too, so the final
// element may still be growing.
std::vector<std::string> Process::stdout_lines() {
    std::vector<std::string> lines;
    std::stringstream in(stdout_text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Waits until the output holds at least count lines equal to the given one, counted from the start
// of the process and not from this call. To wait for a second "ready", pass 2.
bool Process::wait_for_line(const std::string &line, int count, Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        bool closed;
        {
            std::lock_guard<std::mutex> hold(lock);
            // Read before the lines are counted. The other way round, the last line could arrive
            // and the pipe close between the two steps, and a line that had been printed would be
            // reported as missing.
            closed = out_done;
        }
        int seen = 0;
        for (const std::string &l : stdout_lines()) seen += l == line;
        if (seen >= count) return true;
        if (closed || Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Returns false at the limit and leaves the process running, so it can be called again. The status
// is polled before the deadline is checked, so a zero limit still notices a process that has
// already ended.
bool Process::wait_exit(Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    while (!exited) {
        int status = 0;
        struct rusage usage {};
        // wait4 both reaps the child and returns its resource usage, from which the peak memory is
        // taken; Linux gives that in kilobytes.
        int got = wait4(pid, &status, WNOHANG, &usage);
        if (got == pid) {
            exited = true;
            max_rss_kb = usage.ru_maxrss;
            // Death by a signal is reported the way a shell does it, as 128 plus the number:
            // SIGKILL gives 137.
            exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Joining here means the captured text is complete when this returns true. It also waits for
    // any descendant that still holds the pipes open.
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
    return true;
}

void Process::pause() { ::kill(pid, SIGSTOP); }
void Process::resume() { ::kill(pid, SIGCONT); }

void Process::kill_now() {
    // Once the child has been reaped its pid may be given to another process, so no signal is sent
    // after exited is set.
    if (exited || pid <= 0) return;
    ::kill(pid, SIGKILL);
    // Reaps the child and joins the readers. SIGKILL also ends a process stopped by pause().
    wait_exit(std::chrono::seconds(10));
}

std::string viewer_tree() {
    const char *chosen = std::getenv("HARNESS_VIEWER_TREE");
    if (chosen && *chosen) return chosen;
    // The test program is expected one folder below the tree's root, so /b/tests/t gives /b.
    return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
}

std::string viewer_binary() { return viewer_tree() + "/viewer"; }

Sanitizer viewer_sanitizer() {
    // Read once and kept. If the lambda throws, the static stays uninitialised and the next call
    // tries again. An empty file means a build with no sanitizer, while a missing one is an error.
    static const Sanitizer built_with = [] {
        std::ifstream in(viewer_tree() + "/sanitizer.txt");
        std::string name;
        if (!in) throw std::runtime_error(viewer_tree() + " has no sanitizer.txt: is it a build tree with tests?");
        in >> name;
        if (name.empty()) return NO_SANITIZER;
        if (name == "thread") return THREAD_SANITIZER;
        if (name == "address") return ADDRESS_SANITIZER;
        throw std::runtime_error("unknown sanitizer in " + viewer_tree() + "/sanitizer.txt: " + name);
    }();
    return built_with;
}

// ---- X server --------------------------------------------------------------------

static Display *dpy() { return static_cast<Display *>(x_server().connection); }

// Xlib's default handler ends the program. Another client's window can vanish between two
// requests, and with this handler the affected call reports failure instead.
static int ignore_x_errors(Display *, XErrorEvent *) { return 0; }

bool on_wayland() { return wayland::active(); }

int output_scale() { return wayland::active() ? wayland::scale() : 1; }

void set_output_scale(int scale) {
    if (!wayland::active()) throw std::logic_error("an X server's scale is its clients' business");
    wayland::set_output_scale(scale);
}

// A server of the pool a ctest run starts in the tree (tests/x-servers.sh;
// none when a test program is run by hand), held under a lock
// until this test program ends. Taken only as it started or reset: a reset
// drops every atom, so finding our mark means a client of its last user is
// still connected and the server kept that user's state; it is passed over.
static bool borrow_pooled_server(X_Server &server) {
    std::string pool = viewer_tree() + "/x-servers";
    const char *MARK = "_HARNESS_SERVER_BORROWED";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        // The pool is numbered from 0 without gaps, so the first missing .display file marks its
        // end.
        for (int i = 0;; ++i) {
            std::string base = pool + "/" + std::to_string(i);
            std::ifstream listed(base + ".display");
            std::string number;
            if (!(listed >> number)) {
                if (i == 0) return false;  // no pool: a program run by hand, or a run without the fixture
                break;
            }
            // Close-on-exec matters here too: a spawned child that kept the descriptor would hold
            // the server's lock after this program had ended.
            int lock = open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (lock < 0) continue;
            // Does not block, so a server in use is passed over and the next one is tried.
            if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
                close(lock);
                continue;
            }
            std::string display = ":" + number;
            Display *connection = XOpenDisplay(display.c_str());
            // The True argument looks the atom up without creating it. The mark is created only
            // after it was found absent, which makes this server recognisable as used until it
            // resets.
            if (connection && XInternAtom(connection, MARK, True) == None) {
                XInternAtom(connection, MARK, False);
                server.display = display;
                server.connection = connection;
                return true;  // the lock stays held: its descriptor closes with the process
            }
            if (connection) XCloseDisplay(connection);
            close(lock);
        }
        // Every server busy, or still resetting after its last user.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Picks the display once, in this order: Wayland, the existing display if HARNESS_USE_DISPLAY is
// set, a server of the pool, and last a server of its own. Later calls return the same object.
X_Server &x_server() {
    static X_Server server;
    if (server.connection) return server;
    if (wayland::active()) {
        // The connection stays null on this path, so each further call to x_server() comes through
        // here again.
        wayland::start();
        return server;
    }
    if (std::getenv("HARNESS_USE_DISPLAY")) {  // an existing server, e.g. for screen_grab
        server.display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ":0";
        server.connection = XOpenDisplay(server.display.c_str());
        if (!server.connection) throw std::runtime_error("cannot connect to " + server.display);
        return server;
    }
    if (borrow_pooled_server(server)) {
        // Children get a copy of this environment from spawn, which is how they find the same
        // server.
        setenv("DISPLAY", server.display.c_str(), 1);
        XSetErrorHandler(ignore_x_errors);
        return server;
    }
    // A plain pipe, without close-on-exec, since the write end has to survive execlp: the script
    // is given its number and reports the display number through it.
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe failed");
    int pid = fork();
    if (pid == 0) {
        std::string fd = std::to_string(ready[1]);
        close(ready[0]);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        // The same server as the pool's, from the one place that says how it is started.
        execlp("sh", "sh", HARNESS_X_SERVERS_SCRIPT, "serve", fd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // With the parent's copy closed, a child that dies before reporting ends the read loop with an
    // empty number instead of leaving it waiting.
    close(ready[1]);
    std::string number;
    char c;
    while (read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    close(ready[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start (is it installed?)");
    server.pid = pid;
    server.display = ":" + number;
    setenv("DISPLAY", server.display.c_str(), 1);
    server.connection = XOpenDisplay(server.display.c_str());
    if (!server.connection) throw std::runtime_error("cannot connect to " + server.display);
    XSetErrorHandler(ignore_x_errors);
    // The server goes with the test program.
    static struct Stopper {
        // Registered only when this program started the server. It is constructed after the server
        // object and therefore destroyed before it, so the pid is still readable here.
        ~Stopper() {
            if (server.pid > 0) {
                ::kill(server.pid, SIGTERM);
                waitpid(server.pid, nullptr, 0);
            }
        }
    } stopper;
    return server;
}

static std::string window_title(Window w) {
    Atom utf8 = XInternAtom(dpy(), "UTF8_STRING", False);
    Atom net_name = XInternAtom(dpy(), "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    std::string title;
    // The 1024 counts 32-bit units, so up to 4096 bytes of the name are read. A missing name or
    // one of another type gives an empty title.
    if (XGetWindowProperty(dpy(), w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        title.assign(reinterpret_cast<char *>(data), count);
        XFree(data);
    }
    return title;
}

Window_Identity window_identity(unsigned long window) {
    if (wayland::active()) return wayland::window_identity(window);
    Window_Identity identity;
    XClassHint hint{};
    if (XGetClassHint(dpy(), window, &hint)) {
        if (hint.res_class) identity.class_name = hint.res_class;
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(dpy(), window, XInternAtom(dpy(), "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) == Success &&
        data) {
        // Xlib hands over 32-bit property items as longs, which take eight bytes each on 64-bit
        // Linux, hence the cast to long.
        if (count == 1 && format == 32) identity.pid = *reinterpret_cast<long *>(data);
        XFree(data);
    }
    Atom *protocols = nullptr;
    int protocol_count = 0;
    if (XGetWMProtocols(dpy(), window, &protocols, &protocol_count)) {
        Atom wanted = XInternAtom(dpy(), "WM_DELETE_WINDOW", False);
        for (int i = 0; i < protocol_count; ++i) identity.takes_close_requests |= protocols[i] == wanted;
        XFree(protocols);
    }
    return identity;
}

// What only an X server can tell: a test that asks under Wayland is one that should have been skipped.
static void x_only(const char *what) {
    if (wayland::active()) throw std::logic_error(std::string(what) + " has no Wayland counterpart: skip the test");
}

// True when the window's hints supply both a minimum and a maximum size and the two are equal.
// Hints without either flag, or no hints, give false.
bool size_pinned(unsigned long window) {
    x_only("size_pinned");
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(dpy(), window, &hints, &supplied)) return false;
    return (hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == hints.max_width &&
           hints.min_height == hints.max_height;
}

// Polls for a visible window with exactly this title and returns 0 if none appears in time. Only
// direct children of the root are examined, so a window that a window manager has placed inside a
// frame is not found. It looks at least once, even with a zero limit.
unsigned long find_window(const std::string &title, Clock::duration limit) {
    if (wayland::active()) return wayland::find_window(title, limit);
    auto deadline = Clock::now() + limit;
    do {
        Window root = DefaultRootWindow(dpy()), parent, *children = nullptr;
        unsigned int count = 0;
        Window found = 0;
        if (XQueryTree(dpy(), root, &root, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count && !found; ++i) {
                XWindowAttributes attributes;
                if (XGetWindowAttributes(dpy(), children[i], &attributes) && attributes.map_state == IsViewable &&
                    window_title(children[i]) == title)
                    found = children[i];
            }
            if (children) XFree(children);
        }
        if (found) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < deadline);
    return 0;
}

bool window_exists(unsigned long window) {
    if (wayland::active()) return wayland::window_exists(window);
    XWindowAttributes attributes;
    return XGetWindowAttributes(dpy(), window, &attributes) != 0 && attributes.map_state == IsViewable;
}

Rect window_rect(unsigned long window) {
    if (wayland::active()) return wayland::window_rect(window);
    XWindowAttributes attributes{};
    Rect r;
    if (!XGetWindowAttributes(dpy(), window, &attributes)) return r;
    Window child;
    // The attributes give a position relative to the parent window; translating the window's
    // origin gives screen coordinates, which the grabs and the pointer use.
    XTranslateCoordinates(dpy(), window, DefaultRootWindow(dpy()), 0, 0, &r.x, &r.y, &child);
    r.width = attributes.width;
    r.height = attributes.height;
    return r;
}

// Takes screen coordinates, not image ones: in a shot that starts at x = 100, screen_x 120 reads
// column 20. Points outside the shot give a default Rgb.
Rgb Screen_Image::at(int screen_x, int screen_y) const {
    int x = screen_x - this->x, y = screen_y - this->y;
    if (x < 0 || y < 0 || x >= width || y >= height) return {};
    const u8 *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
}

// The screen comes through shared memory where the server offers it: a test
// polls the screen while it waits for a frame, and through the socket each
// grab of a window cost Xvfb and the test a few megabytes of copying.
struct Shared_Grab {
    XImage *image = nullptr;
    XShmSegmentInfo segment{};
    bool tried = false, usable = false;
};

// Detaches the server before unmapping the memory here. Destroying an XShm image frees its
// structure but not the pixels, so the segment is unmapped separately.
static void drop_shared_grab(Shared_Grab &grab) {
    if (!grab.image) return;
    XShmDetach(dpy(), &grab.segment);
    XDestroyImage(grab.image);
    shmdt(grab.segment.shmaddr);
    grab.image = nullptr;
}

// An image of the area's size in a segment attached to the server, or null.
static XImage *shared_image(int width, int height) {
    // One image is kept and reused while the requested size stays the same; another size replaces
    // it. The caller must not destroy the result, and the next grab overwrites its pixels.
    static Shared_Grab grab;
    if (!grab.tried) {
        grab.tried = true;
        grab.usable = XShmQueryExtension(dpy());
    }
    if (!grab.usable) return nullptr;
    if (grab.image && grab.image->width == width && grab.image->height == height) return grab.image;
    drop_shared_grab(grab);
    int screen = DefaultScreen(dpy());
    XImage *image = XShmCreateImage(dpy(), DefaultVisual(dpy(), screen), static_cast<unsigned>(DefaultDepth(dpy(), screen)),
                                    ZPixmap, nullptr, &grab.segment, static_cast<unsigned>(width),
                                    static_cast<unsigned>(height));
    if (!image) return nullptr;
    // Uses bytes_per_line and not width * 4, since rows may be padded or have another depth.
    grab.segment.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (grab.segment.shmid < 0) {
        XDestroyImage(image);
        grab.usable = false;
        return nullptr;
    }
    grab.segment.shmaddr = image->data = static_cast<char *>(shmat(grab.segment.shmid, nullptr, 0));
    grab.segment.readOnly = False;
    bool attached = grab.segment.shmaddr != reinterpret_cast<char *>(-1) && XShmAttach(dpy(), &grab.segment);
    // XShmAttach only queues the request. The sync lets the server process it before the segment
    // is marked for removal below.
    XSync(dpy(), False);
    // Marked for removal now: it goes when both sides have let go, however the test ends.
    shmctl(grab.segment.shmid, IPC_RMID, nullptr);
    if (!attached) {
        if (grab.segment.shmaddr != reinterpret_cast<char *>(-1)) shmdt(grab.segment.shmaddr);
        image->data = nullptr;
        XDestroyImage(image);
        // One failure turns shared memory off for the rest of the program, and grabs then go
        // through XGetImage.
        grab.usable = false;
        return nullptr;
    }
    grab.image = image;
    return image;
}

// True for the layout copy_xrgb_rows is given: four bytes per pixel, in memory blue, green, red
// and one unused.
static bool plain_xrgb(const XImage *image) {
    return image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
           image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
}

// Grabs into `shot`, reusing its buffer: fresh megabytes at every poll cost
// page faults, and under the sanitizers shadow memory to clear.
static void grab_screen_into(Rect area, Screen_Image &shot) {
    shot.x = area.x;
    shot.y = area.y;
    // The size stays zero until pixels have arrived, so a width of 0 tells the caller that the
    // grab failed, whatever an earlier grab left in the buffer.
    shot.width = shot.height = 0;
    if (area.width <= 0 || area.height <= 0) return;
    size_t size = static_cast<size_t>(area.width) * area.height * 3;
    XImage *shared = shared_image(area.width, area.height);
    if (shared && plain_xrgb(shared) &&
        XShmGetImage(dpy(), DefaultRootWindow(dpy()), shared, area.x, area.y, AllPlanes)) {
        if (shot.rgb.size() != size) shot.rgb.resize(size);
        copy_xrgb_rows(reinterpret_cast<const u8 *>(shared->data), static_cast<size_t>(shared->bytes_per_line),
                       area.width, area.height, shot.rgb.data());
        shot.width = area.width;
        shot.height = area.height;
        return;
    }
    XImage *image = XGetImage(dpy(), DefaultRootWindow(dpy()), area.x, area.y, static_cast<unsigned>(area.width),
                              static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (!image) return;
    if (shot.rgb.size() != size) shot.rgb.resize(size);
    if (plain_xrgb(image)) {
        copy_xrgb_rows(reinterpret_cast<const u8 *>(image->data), static_cast<size_t>(image->bytes_per_line),
                       area.width, area.height, shot.rgb.data());
    } else {
        // The slow path for other layouts. It still takes red, green and blue from bits 16, 8 and
        // 0 of the pixel value, but XGetPixel deals with byte order and pixel size.
        for (int y = 0; y < area.height; ++y)
            for (int x = 0; x < area.width; ++x) {
                unsigned long pixel = XGetPixel(image, x, y);
                u8 *p = &shot.rgb[(static_cast<size_t>(y) * area.width + x) * 3];
                p[0] = static_cast<u8>((pixel >> 16) & 0xFF);
                p[1] = static_cast<u8>((pixel >> 8) & 0xFF);
                p[2] = static_cast<u8>(pixel & 0xFF);
            }
    }
    XDestroyImage(image);
    shot.width = area.width;
    shot.height = area.height;
}

Screen_Image grab_screen(Rect area) {
    if (wayland::active()) return wayland::grab_screen(area);
    Screen_Image shot;
    grab_screen_into(area, shot);
    return shot;
}

// Grabs until ok accepts a shot or the limit passes. A failed grab is never shown to ok. On false,
// shot holds the last attempt, which a test can use to report what was on screen.
bool wait_for_screen_into(Rect area, Screen_Image &shot, const std::function<bool(const Screen_Image &)> &ok,
                          Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    do {
        if (wayland::active()) shot = grab_screen(area);
        else grab_screen_into(area, shot);
        if (shot.width > 0 && ok(shot)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return false;
}

Screen_Image wait_for_screen(Rect area, const std::function<bool(const Screen_Image &)> &ok, bool &met,
                             Clock::duration limit) {
    Screen_Image shot;
    met = wait_for_screen_into(area, shot, ok, limit);
    return shot;
}

// Each channel is compared on its own and the tolerance is inclusive: 250 and 255 are near with 5.
// The subtraction is done in int, so it does not wrap for u8 values.
bool near(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// Returns once the server has processed the requests sent so far. That says nothing about the
// viewer having handled the resulting events, so tests still have to poll for the effect.
void flush_x() {
    if (!wayland::active()) XSync(dpy(), False);
}

void focus_window(unsigned long window) {
    if (wayland::active()) return wayland::focus_window(window);
    XSetInputFocus(dpy(), window, RevertToPointerRoot, CurrentTime);
    flush_x();
}

void move_pointer(int root_x, int root_y) {
    if (wayland::active()) return wayland::move_pointer(root_x, root_y);
    XTestFakeMotionEvent(dpy(), -1, root_x, root_y, CurrentTime);
    flush_x();
}

// Takes X keysym names such as "Left" or "a". The result is the physical key alone; modifiers have
// to be pressed separately.
static KeyCode keycode(const char *name) {
    KeySym sym = XStringToKeysym(name);
    if (sym == NoSymbol) throw std::runtime_error(std::string("unknown key ") + name);
    return XKeysymToKeycode(dpy(), sym);
}

void key_down(const char *name) {
    if (wayland::active()) return wayland::key(name, true);
    // A few milliseconds apart: a release and a press with one timestamp look
    // like an auto-repeat to the X client.
    XTestFakeKeyEvent(dpy(), keycode(name), True, 5);
    flush_x();
}

void key_up(const char *name) {
    if (wayland::active()) return wayland::key(name, false);
    XTestFakeKeyEvent(dpy(), keycode(name), False, CurrentTime);
    flush_x();
}

void tap_key(const char *name) {
    key_down(name);
    key_up(name);
}

// Queues all presses and releases without delay and syncs once at the end, so they reach the
// client as a burst and not one at a time as with tap_key.
void key_flood(const char *name, int count) {
    if (wayland::active()) return wayland::key_flood(name, count);
    for (int i = 0; i < count; ++i) {
        XTestFakeKeyEvent(dpy(), keycode(name), True, CurrentTime);
        XTestFakeKeyEvent(dpy(), keycode(name), False, CurrentTime);
    }
    flush_x();
}

void button(int number, bool down) {
    if (wayland::active()) return wayland::button(number, down);
    XTestFakeButtonEvent(dpy(), static_cast<unsigned>(number), down ? True : False, CurrentTime);
    flush_x();
}

void wheel(int notches) {
    // X reports wheel notches as clicks of button 4 (up) and 5 (down). wheel(-3) clicks button 5
    // three times, and 0 sends nothing.
    int b = notches > 0 ? 4 : 5;
    for (int i = 0; i < std::abs(notches); ++i) {
        button(b, true);
        button(b, false);
    }
}

void set_x_resources(const std::string &text) {
    x_only("set_x_resources");
    Atom property = XInternAtom(dpy(), "RESOURCE_MANAGER", False);
    // Empty text removes the property altogether, as if no resources had been loaded, instead of
    // leaving an empty one.
    if (text.empty())
        XDeleteProperty(dpy(), DefaultRootWindow(dpy()), property);
    else
        XChangeProperty(dpy(), DefaultRootWindow(dpy()), property, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    flush_x();
}

void send_close_request(unsigned long window) {
    if (wayland::active()) return wayland::send_close_request(window);
    // Builds the WM_DELETE_WINDOW message a window manager sends when the user closes a window.
    // With an empty event mask, the server delivers it to the client that created the window.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(dpy(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy(), window, False, NoEventMask, &event);
    flush_x();
}

// One watch at a time: watch_keys starts a new record, and wait_for_key_presses adds to it.
static unsigned long watched_window = 0;
static std::vector<unsigned> watched_presses;  // keycodes, in order

void watch_keys(unsigned long window) {
    x_only("watch_keys");
    watched_window = window;
    watched_presses.clear();
    // Event selection is per client, so this connection gets its own copy of the key presses
    // without changing what the window's owner receives.
    XSelectInput(dpy(), window, KeyPressMask);
    flush_x();
}

// Counts presses of the key since watch_keys, not since this call. Presses of other keys are
// recorded too, so a later call can still ask for them.
bool wait_for_key_presses(const char *name, int count, Clock::duration limit) {
    unsigned code = keycode(name);
    auto deadline = Clock::now() + limit;
    for (;;) {
        while (XPending(dpy())) {
            XEvent event;
            XNextEvent(dpy(), &event);
            if (event.type == KeyPress && event.xkey.window == watched_window) watched_presses.push_back(event.xkey.keycode);
        }
        int seen = 0;
        for (unsigned c : watched_presses) seen += c == code;
        if (seen >= count) return true;
        // Checked after the queue has been drained, so even a zero limit counts the events that
        // have already arrived.
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void resize_window(unsigned long window, int width, int height) {
    if (wayland::active()) return wayland::resize_window(window, width, height);
    // Asks the server for the new size. The viewer learns of it through an event and redraws in
    // its own time, so wait for the screen before checking pixels.
    XResizeWindow(dpy(), window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    flush_x();
}

}  // namespace harness
