// The decoding processes. The viewer starts this program once, with one end of
// a socket as descriptor 3: it loads every decoder (their libraries' start-up
// costs more than most decodes) and then serves as a fork server. For each
// socket the viewer sends it, it forks a decoding process, says its pid on
// that socket, and says its wait status there once it has ended. The forked
// process takes jobs (an opened file and an empty memfd), one at a time,
// decodes inside its sandbox, writes the pixels into the memfd and answers;
// an animation is one job per frame, each with a memfd of its own, until the
// last, and then the process ends. So does a process whose decode fails, and
// one the viewer hangs up on: it gives a process a few images at most, one
// after the other, so whatever a decoder does wrong stays with that process,
// while a step costs no fork, and no fresh address space to fault in.
#include "decoding/late_decoders.h"
#include "decoding/protocol.h"
#include "decoding/sandbox.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <map>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
const int SOCKET = 3;

s32 jobs_taken = 0;  // by this process, the one at work included
// What those jobs used of the process's share: a decode counts
// THUMBNAILS_PER_DECODE, a thumbnail one.
s32 work_done = 0;
const s32 WORK_PER_PROCESS = DECODES_PER_PROCESS * THUMBNAILS_PER_DECODE;

#ifdef VIEWER_SANITIZED
const bool SANITIZED = true;  // its reports go to standard error: kept
#else
const bool SANITIZED = false;
#endif

#ifdef VIEWER_TEST_DECODERS
// Test decoders: files (with an image header, to be in the folder order) that
// name a misbehaviour near their start make the decoder crash, loop or eat
// memory; "count" decodes to one grey pixel of the number of jobs this process
// has taken, which shows how processes are reused.
const s32 CPU_SECONDS = 2;
const s64 TEST_ADDRESS_SPACE = 1LL << 30;  // small, so eating it is quick
bool asks(std::string_view bytes, const char *what) { return bytes.find(what) < 64; }
void misbehave_if_asked(std::string_view bytes) {
    if (asks(bytes, "#viewer-test crash")) std::abort();
    if (asks(bytes, "#viewer-test loop")) {
        volatile u64 spin = 0;
        for (;;) spin = spin + 1;
    }
    if (asks(bytes, "#viewer-test hang"))  // stopped, blocked: no CPU used, no answer
        for (;;) sleep(1000);
    if (asks(bytes, "#viewer-test eat"))
        for (;;) {
            // The address-space limit counts what is reserved, touched or not:
            // one byte a block keeps the CPU limit out of it on a busy machine.
            volatile u8 *block = static_cast<u8 *>(std::malloc(64 << 20));
            if (!block) std::_Exit(3);  // what a decoder does when memory runs out
            block[0] = 1;
        }
}
// "escape PID" tries, from inside the sandbox, what a hostile decoder would
// to reach past it, and decodes to one pixel an attempt: 255 where it got
// through, 0 where it failed. PID is the viewer's.
bool is_null_device(int fd) {
    struct stat info;
    return fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3);
}
bool escape_if_asked(std::string_view bytes, int pixels, Bitmap &bitmap) {
    size_t at = bytes.find("#viewer-test escape ");
    if (at >= 64) return false;
    pid_t viewer = static_cast<pid_t>(std::atol(std::string(bytes.substr(at + 20, 12)).c_str()));
    bool escaped[5] = {};
    rlimit limit = {};
    escaped[0] = prlimit(viewer, RLIMIT_NOFILE, nullptr, &limit) == 0;  // another process's limits, read
    rlimit none = {0, 0};
    escaped[1] = prlimit(viewer, RLIMIT_CORE, &none, nullptr) == 0;     // and set (to nothing harmful)
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {      // a limit of its own raised
        if (getrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0) continue;
        rlimit higher = {limit.rlim_max, limit.rlim_max};
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max &&
            setrlimit(static_cast<__rlimit_resource>(resource), &higher) == 0)
            escaped[2] = true;
        rlimit lower = limit;
        if (lower.rlim_cur > 0 && lower.rlim_cur != RLIM_INFINITY) --lower.rlim_cur;
        if (setrlimit(static_cast<__rlimit_resource>(resource), &lower) == 0 && lower.rlim_cur != limit.rlim_cur)
            escaped[2] = true;  // setting at all, even lower, is not the decoder's to do
    }
    // The viewer's standard output and error, reached through inherited descriptors.
    escaped[3] = !is_null_device(1) || (!SANITIZED && !is_null_device(2));
    for (int fd = 0; fd < 1024; ++fd) {  // anything held but the socket and this job's memfd
        struct stat info;
        if (fd <= 2 || fd == SOCKET || fd == pixels || fstat(fd, &info) != 0) continue;
        escaped[4] = true;
    }
    bitmap = allocate_bitmap(5, 1, R8);
    for (int i = 0; i < 5; ++i) bitmap.data[i] = escaped[i] ? 255 : 0;
    bitmap.image_width = 5;
    bitmap.image_height = 1;
    return true;
}

// "busy-after": once answered, the process works on (as freeing a large
// job's memory does) until it has used over half its CPU time.
bool busy_after_asked(std::string_view bytes) { return asks(bytes, "busy-after"); }
void be_busy_past_half() {
    const s64 past_half_ns = CPU_SECONDS * 500000000LL + 100000000LL;
    timespec used = {};
    volatile u64 spin = 0;
    do {
        for (int i = 0; i < 1000000; ++i) spin = spin + 1;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    } while (used.tv_sec * 1000000000LL + used.tv_nsec < past_half_ns);
}
bool count_if_asked(std::string_view bytes, Bitmap &bitmap) {
    if (!asks(bytes, "#viewer-test count")) return false;
    bitmap = allocate_bitmap(1, 1, R8);
    bitmap.data[0] = static_cast<u8>(jobs_taken);
    bitmap.image_width = bitmap.image_height = 1;
    return true;
}
// VIEWER_TEST_LATE_FORK_WORD: the fork server says a process was forked a
// third of a second late, as a busy machine can make it, after the process
// has answered its first job.
void tell_forked_late_if_asked() {
    if (std::getenv("VIEWER_TEST_LATE_FORK_WORD")) usleep(300000);
}
#else
const s32 CPU_SECONDS = 60;
const s64 TEST_ADDRESS_SPACE = 0;
void misbehave_if_asked(std::string_view) {}
bool busy_after_asked(std::string_view) { return false; }
void be_busy_past_half() {}
bool escape_if_asked(std::string_view, int, Bitmap &) { return false; }
bool count_if_asked(std::string_view, Bitmap &) { return false; }
void tell_forked_late_if_asked() {}
#endif

[[noreturn]] void answer(const Decode_Reply &reply) {
    send(SOCKET, &reply, sizeof reply, MSG_NOSIGNAL);
    std::_Exit(0);
}

// True once the process has used half the CPU time it has in all: the next
// job might not have its share, so there is none.
bool spent() {
    timespec used = {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return used.tv_sec >= CPU_SECONDS / 2;
}

// What the last answer said: the viewer sends another job only when it said
// not spent, so that job is taken even if freeing the last one's memory
// since has crossed the line.
bool said_spent = false;

void answer_and_stay(Decode_Reply reply) {
    reply.spent = spent() || work_done >= WORK_PER_PROCESS ? 1 : 0;
    said_spent = reply.spent != 0;
    if (send(SOCKET, &reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply)) std::_Exit(0);
}

[[noreturn]] void refuse(const std::string &reason) {
    Decode_Reply reply;
    std::strncpy(reply.reason, reason.c_str(), sizeof reply.reason - 1);
    answer(reply);
}

// A job's memfd, mapped for writing. The memfds of this process's last few
// jobs stay mapped: the viewer hands the same few buffers round again as it
// steps, and on a virtualised machine the first touch of each page of a new
// mapping costs more than the decoder's writes to it. Identified by inode,
// which cannot be reused while our mapping keeps the memfd alive.
struct Kept_Mapping {
    dev_t device;
    ino_t inode;
    u8 *mapping;
    size_t length;
};
std::vector<Kept_Mapping> kept_mappings;  // the most recently used last
const size_t MOST_KEPT_MAPPINGS = 4;
const size_t MOST_KEPT_BYTES = 96 << 20;  // what they may hold, beyond the viewer's own use

struct Output {
    int memfd = -1;
    u8 *mapping = nullptr;
    size_t length = 0;  // what the decoder asked for
    size_t mapped = 0;
    bool kept = false;  // among kept_mappings, else unmapped after the job
    size_t most = 0;    // a decoder's pixels beyond this will be reduced: not worth the memfd (0: any)
};

size_t kept_bytes() {
    size_t total = 0;
    for (const Kept_Mapping &kept : kept_mappings) total += kept.length;
    return total;
}

// At least `length` bytes of the memfd, grown to that if it is smaller. A
// buffer handed round again may be larger than needed, never smaller than it
// was: the viewer seals it against shrinking.
bool map_memfd(Output &output, size_t length) {
    struct stat info;
    if (fstat(output.memfd, &info) != 0) return false;
    if (static_cast<size_t>(info.st_size) < length && ftruncate(output.memfd, static_cast<off_t>(length)) != 0)
        return false;
    output.length = length;
    for (auto kept = kept_mappings.begin(); kept != kept_mappings.end(); ++kept) {
        if (kept->device != info.st_dev || kept->inode != info.st_ino) continue;
        Kept_Mapping found = *kept;
        kept_mappings.erase(kept);
        if (found.length >= length) {
            kept_mappings.push_back(found);
            output.mapping = found.mapping;
            output.mapped = found.length;
            output.kept = true;
            return true;
        }
        munmap(found.mapping, found.length);
        break;
    }
    void *mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, output.memfd, 0);
    if (mapped == MAP_FAILED) return false;
    output.mapping = static_cast<u8 *>(mapped);
    output.mapped = length;
    output.kept = length <= MOST_KEPT_BYTES;
    if (output.kept) {
        while (!kept_mappings.empty() &&
               (kept_mappings.size() >= MOST_KEPT_MAPPINGS || kept_bytes() + length > MOST_KEPT_BYTES)) {
            munmap(kept_mappings.front().mapping, kept_mappings.front().length);
            kept_mappings.erase(kept_mappings.begin());
        }
        kept_mappings.push_back({info.st_dev, info.st_ino, output.mapping, length});
    }
    return true;
}

void unmap_memfd(Output &output) {
    if (output.mapping && !output.kept) munmap(output.mapping, output.mapped);
    output.mapping = nullptr;
}

// Offered to the decoder as its output buffer (still images only: an
// animation's decoder keeps a canvas of its own across frames).
// Pixels that will be reduced to the need are decoded on the heap instead:
// its pages come in huge ones, a memfd's a fault (or a populated page) per
// 4 KB (36 MB of a 12 MP picture: about 60 ms here).
u8 *map_output(size_t length, void *context) {
    Output &output = *static_cast<Output *>(context);
    if (output.most && length > output.most) return nullptr;
    return map_memfd(output, length) ? output.mapping : nullptr;
}

// Less than this beyond a job's pixels is not worth giving back.
const off_t LEAST_RETURNED_BYTES = 1 << 20;

// The pixels into the memfd, rows packed, and after them (from the next page)
// the part index, if any. When the decoder wrote the pixels there already,
// nothing is copied. The reply describes them.
void hand_over(int pixels, Bitmap &bitmap, Decode_Reply &reply, Output output = {},
               const std::string &part_index = {}) {
    size_t row = static_cast<size_t>(bitmap.width) * channel_count(bitmap.format);
    size_t length = row * static_cast<size_t>(bitmap.height);
    // A decoder may have asked for more room than its pixels took in the end.
    bool in_memfd = output.mapping && bitmap.data.get() == output.mapping;
    bool in_place = in_memfd && output.length >= length && bitmap.stride == static_cast<s64>(row);
    if (in_memfd && !in_place) {
        // The memfd's own pixels in another layout: moved out of it first.
        Bitmap copy = allocate_bitmap(bitmap.width, bitmap.height, bitmap.format);
        if (!copy.data) refuse("no room for the pixels");
        for (s32 y = 0; y < bitmap.height; ++y)
            std::memcpy(copy.data.get() + y * copy.stride, bitmap.data.get() + y * bitmap.stride, row);
        copy.image_width = bitmap.image_width;
        copy.image_height = bitmap.image_height;
        bitmap = std::move(copy);
    }
    if (!in_place) {
        unmap_memfd(output);
        output.memfd = pixels;
        if (!map_memfd(output, length)) refuse("no room for the pixels");
        for (s32 y = 0; y < bitmap.height; ++y)
            std::memcpy(output.mapping + y * row, bitmap.data.get() + y * bitmap.stride, row);
    }
    unmap_memfd(output);
    // What lies beyond the pixels (the full resolution a reduced copy was made
    // from) goes back to the system before the answer, not after it; a little
    // (a thumbnail's decode) stays, or each job would fault it in again.
    struct stat info;
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    off_t used = static_cast<off_t>((length + page - 1) / page * page);
    if (!part_index.empty() && part_index.size() <= MOST_PART_INDEX_BYTES) {
        size_t written = 0;
        while (written < part_index.size()) {
            ssize_t n = pwrite(pixels, part_index.data() + written, part_index.size() - written, used + written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        if (written == part_index.size()) {
            reply.part_index_bytes = written;
            used += static_cast<off_t>((written + page - 1) / page * page);
        }
    }
    if (fstat(pixels, &info) == 0 && info.st_size - used >= LEAST_RETURNED_BYTES)
        fallocate(pixels, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, used, info.st_size - used);
    close(pixels);
    reply.ok = 1;
    reply.width = bitmap.width;
    reply.height = bitmap.height;
    reply.image_width = bitmap.image_width;
    reply.image_height = bitmap.image_height;
    reply.format = bitmap.format;
    reply.stride = static_cast<s64>(row);
    release_bitmap(bitmap);  // in place: the mapping is the Output's, not the bitmap's
}

// Only what the viewer asked for leaves this process: a picture larger than
// that is reduced here, as the viewer would reduce it, so that its full
// resolution is never held by both processes (nor mapped by the viewer).
// When no smaller copy can be made, the picture goes as it is.
void reduce_to_need(Bitmap &bitmap, Image_Size at_least) {
    if (at_least.width <= 0 || at_least.height <= 0) return;
    Image_Size needed = fit_within({bitmap.image_width, bitmap.image_height}, at_least);
    if (!worth_reducing({bitmap.width, bitmap.height}, needed)) return;
    Bitmap smaller = resized_bitmap(bitmap, needed);
    if (!smaller.data) return;
    smaller.animated = bitmap.animated;
    release_bitmap(bitmap);
    bitmap = std::move(smaller);
}

[[noreturn]] void decode_frames(std::string_view bytes, int pixels) {
    Frame_Decoder decoder;
    std::string reason;
    if (!open_frame_decoder(decoder, reinterpret_cast<const u8 *>(bytes.data()), bytes.size(), reason)) refuse(reason);
    for (;;) {
        Animation_Frame frame;
        if (!decoder.next(frame, decoder.plays, reason)) refuse(reason.empty() ? "no further frame" : reason);
        Decode_Reply reply;
        hand_over(pixels, frame.picture, reply);
        reply.delay_ms = frame.delay_ms;
        reply.plays = decoder.plays;
        reply.more = !frame.last;
        if (frame.last) answer(reply);
        if (send(SOCKET, &reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply)) std::_Exit(0);
        Decode_Request request;
        int file = -1, unused = -1;
        // The viewer closing its end is how it says it wants no more.
        if (!receive_decode_job(SOCKET, request, file, pixels, unused) || file >= 0) std::_Exit(0);
    }
}

// One still image or one animation, from the job to its answer.
// Files up to this size are read into a buffer kept from job to job: mapping
// and unmapping a small file costs more than copying it.
const size_t LARGEST_READ_FILE = 1 << 20;
std::vector<char> read_buffer;

// A part's index from the viewer's memfd (none: empty), within its bound.
std::string read_part_index(int memfd) {
    std::string index;
    struct stat info;
    if (memfd < 0) return index;
    if (fstat(memfd, &info) == 0 && info.st_size > 0 && static_cast<u64>(info.st_size) <= MOST_PART_INDEX_BYTES) {
        index.resize(static_cast<size_t>(info.st_size));
        size_t got = 0;
        while (got < index.size()) {
            ssize_t n = pread(memfd, index.data() + got, index.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        index.resize(got);
    }
    close(memfd);
    return index;
}

void decode_job(Decode_Request request, int file, int pixels, int part_index_memfd) {
    std::string part_index = read_part_index(part_index_memfd);
    // A larger file is mapped, not read: no copy of it. Should it shrink
    // meanwhile, the SIGBUS ends only this process, as any other crash of a
    // decoder does.
    struct stat info;
    if (fstat(file, &info) != 0) refuse(std::strerror(errno));
    size_t size = static_cast<size_t>(info.st_size);
    void *mapped = nullptr;
    if (size <= LARGEST_READ_FILE) {
        if (read_buffer.size() < size) read_buffer.resize(size);
        size_t got = 0;
        while (got < size) {
            ssize_t n = pread(file, read_buffer.data() + got, size - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        size = got;  // a file that shrank is decoded as far as it went
    } else {
        // Populated at once up to 64 MB; a larger file (a pyramid, a huge
        // scan) is read as its decoder touches it, which is often a part.
        int populate = size <= (64u << 20) ? MAP_POPULATE : 0;
        mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | populate, file, 0);
        if (mapped == MAP_FAILED) refuse(std::strerror(errno));
    }
    close(file);
    std::string_view bytes(mapped ? static_cast<const char *>(mapped) : read_buffer.data(), size);
#ifdef VIEWER_LATE_DECODERS
    if (late_decoders_untried() && needs_late_decoder(reinterpret_cast<const u8 *>(bytes.data()), size)) {
        Decode_Reply reply;
        reply.ask_another = 1;
        answer(reply);
    }
#endif
    misbehave_if_asked(bytes);
    bool busy_after = busy_after_asked(bytes);
    if (request.mode == DECODE_FRAMES) decode_frames(bytes, pixels);
    Output output;
    output.memfd = pixels;
    // Kept unreduced only within 1.5 times the need each way (worth_reducing).
    if (request.at_least_width > 0 && request.at_least_height > 0 && request.mode != DECODE_REGION)
        output.most =
            static_cast<size_t>(request.at_least_width) * static_cast<size_t>(request.at_least_height) * 4 * 9 / 4;
    offer_output_pixels(map_output, &output);  // released by hand_over, not by the bitmap
    if (mapped) offer_file_mapping(static_cast<const u8 *>(mapped), size);
    Bitmap bitmap;
    std::string reason;
    Decode_Reply reply;
    const u8 *data = reinterpret_cast<const u8 *>(bytes.data());
    bool cached = request.mode == READ_THUMBNAIL;
    Thumbnail_Keys keys;
    bool decoded = escape_if_asked(bytes, pixels, bitmap) || count_if_asked(bytes, bitmap);
    bool region = request.mode == DECODE_REGION;
    if (!decoded && region)
        decoded = decode_region_bytes(bitmap, data, size,
                                      {request.region_scale, request.region_x, request.region_y, request.region_width,
                                       request.region_height},
                                      reason, part_index);
    else if (!decoded && (cached || request.thumbnail_side > 0))
        decoded = decode_thumbnail_bytes(bitmap, cached ? &keys : nullptr, data, size, request.thumbnail_side, reason);
    else if (!decoded)
        decoded = decode_image_bytes(bitmap, data, size, {request.at_least_width, request.at_least_height}, reason,
                                     &reply.facts, &part_index);
    if (!decoded) refuse(reason);
    reply.thumb_mtime = keys.mtime;
    reply.thumb_size = keys.size;
    reply.thumb_uri_hash = keys.uri.empty() ? 0 : text_hash(keys.uri);
    offer_output_pixels(nullptr, nullptr);
    offer_file_mapping(nullptr, 0);
    if (mapped) munmap(mapped, size);

    bool animated = bitmap.animated;
    reduce_to_need(bitmap, {request.at_least_width, request.at_least_height});
    reduce_to_pixels(bitmap, request.most_pixels);
    hand_over(pixels, bitmap, reply, output, region ? std::string() : part_index);
    reply.more = animated;
    answer_and_stay(reply);
    if (busy_after) be_busy_past_half();
}

// One decoding process's life, from the fork to its last answer.
// A decoding process holds its socket and the memfds it is given, nothing
// else: standard input and output (and error, but where a sanitizer reports
// there) are the null device, every other descriptor inherited is closed.
void drop_inherited_descriptors() {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) std::_Exit(2);
    for (int fd = 0; fd <= 2; ++fd)
        if ((fd != 2 || !SANITIZED) && dup2(null, fd) < 0) std::_Exit(2);
    if (null > 2) close(null);
    close_range(SOCKET + 1, ~0U, 0);
}

// A decoding process is forked from one thread and our code runs on that
// thread alone (a decoder's worker threads run its library's code, which is
// not instrumented): ThreadSanitizer has no second thread of ours to find a
// race against, and its checks of every byte the resampler reads made up most
// of that tree's test time. Under it, a job's own reads and writes go unwatched.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
struct Unwatched_By_Race_Checker {
    Unwatched_By_Race_Checker() { __tsan_ignore_thread_begin(); }
    ~Unwatched_By_Race_Checker() { __tsan_ignore_thread_end(); }
    Unwatched_By_Race_Checker(const Unwatched_By_Race_Checker &) = delete;
    Unwatched_By_Race_Checker &operator=(const Unwatched_By_Race_Checker &) = delete;
};
#else
struct Unwatched_By_Race_Checker {};
#endif

[[noreturn]] void decode_jobs() {
    drop_inherited_descriptors();
    // Room for the largest image the budget allows, in 4 bytes a pixel, three
    // times over (decoders keep working copies), and the libraries themselves.
    s64 address_space = TEST_ADDRESS_SPACE ? TEST_ADDRESS_SPACE : image_pixel_budget() * 4 * 3 + (1LL << 30);
    std::string reason;
    if (!enter_decode_sandbox(address_space, CPU_SECONDS, reason))
        refuse("the decoder cannot be confined: " + reason);
    for (s32 job = 0; work_done < WORK_PER_PROCESS; ++job) {
        Decode_Request request;
        int file = -1, pixels = -1, part_index = -1;
        // Not a job (the viewer hung up, or said something else): nothing to answer.
        if (!receive_decode_job(SOCKET, request, file, pixels, part_index) || file < 0) std::_Exit(job == 0 ? 2 : 0);
        if (job > 0 && said_spent) std::_Exit(0);  // it said so with its last answer
        jobs_taken = job + 1;
        work_done += request.thumbnail_side > 0 || request.mode == READ_THUMBNAIL ? 1 : THUMBNAILS_PER_DECODE;
        [[maybe_unused]] Unwatched_By_Race_Checker unwatched;
        decode_job(request, file, pixels, part_index);
    }
    std::_Exit(0);
}

void tell(int socket, Decode_Message kind, s32 value) {
    Decode_Reply word;
    word.kind = kind;
    word.value = value;
    send(socket, &word, sizeof word, MSG_NOSIGNAL);
}
}  // namespace

int main() {
    // Started by hand rather than by the viewer (which hands over a
    // SOCK_SEQPACKET socket as descriptor 3): say what this is, and end.
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(SOCKET, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) {
        const char text[] = "This is the image viewer's decoding program: the viewer starts it, it is not run by hand.\n";
        ssize_t written = write(2, text, sizeof text - 1);
        (void)written;
        return 2;
    }
    // Nothing of ours goes to the viewer's standard input or output.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        if (null > 2) close(null);
    }
    // Loaded and compiled once here, and in every decoding process by inheritance.
    load_decoder_plugins();
    std::string unprepared;
    prepare_decode_sandbox(unprepared);  // else each process compiles the filter itself

    // Children's ends are learnt from a signalfd, in the same poll as requests.
    sigset_t child_ended, before;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child_ended, &before);
    int ended = signalfd(-1, &child_ended, SFD_CLOEXEC);
    if (ended < 0) return 2;
    std::map<pid_t, int> sockets;  // each running decoding process's socket, our copy

    for (;;) {
        // Requests, ends of processes, and hang-ups: a viewer that hangs up on a
        // process still at work no longer wants it.
        std::vector<pollfd> ready = {{SOCKET, POLLIN, 0}, {ended, POLLIN, 0}};
        for (const auto &[pid, socket] : sockets) ready.push_back({socket, 0, 0});
        int polled = poll(ready.data(), ready.size(), -1);
        if (polled < 0) {
            if (errno == EINTR) continue;
            return 2;
        }
        for (size_t i = 2; i < ready.size(); ++i) {
            if (!ready[i].revents) continue;
            for (auto it = sockets.begin(); it != sockets.end(); ++it)
                if (it->second == ready[i].fd) {
                    kill(it->first, SIGKILL);  // not yet waited for, so the pid is still that process
                    close(it->second);
                    sockets.erase(it);
                    break;
                }
        }
        if (ready[1].revents) {
            signalfd_siginfo info;
            while (read(ended, &info, sizeof info) < 0 && errno == EINTR) {
            }
            int status = 0;
            pid_t pid;
            while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
                auto found = sockets.find(pid);
                if (found == sockets.end()) continue;
                tell(found->second, HELPER_ENDED, status);
                close(found->second);
                sockets.erase(found);
            }
        }
        if (ready[0].revents) {
            Decode_Request request;
            int socket = -1, unused = -1, none = -1;
            // The viewer has gone (or says nothing we know): so do we, and the
            // processes we forked for it, waited for so none is left a zombie.
            if (!receive_decode_job(SOCKET, request, unused, socket, none)) {
                for (const auto &[pid, its_socket] : sockets) kill(pid, SIGKILL);
                while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
                }
                return 0;
            }
#ifdef VIEWER_LATE_DECODERS
            // The decoders left out of the start load only when a file needs
            // them: a folder of photos never pays for their libraries.
            if (request.every_decoder) load_late_decoders();
#endif
            pid_t pid = fork();
            if (pid == 0) {
                for (const auto &[other, other_socket] : sockets) close(other_socket);
                close(ended);
                sigprocmask(SIG_SETMASK, &before, nullptr);
                if (dup2(socket, SOCKET) < 0) std::_Exit(2);  // in place of the fork server's socket
                close(socket);
                decode_jobs();
            }
            if (pid < 0) {
                close(socket);  // the viewer sees its end close without a word
                continue;
            }
            tell_forked_late_if_asked();
            tell(socket, HELPER_STARTED, pid);
            sockets[pid] = socket;
        }
    }
}
