// The viewer's side of the decoding processes: decode_image_file hands the
// opened file to a decoding process, forked for it by a fork server (this
// executable's name + "-decode", beside it, started on first use), which
// decodes under an address-space and CPU-time limit and a seccomp filter and
// writes the pixels into a memfd (pixel_buffers.cpp). A crash, a loop or an
// allocation past the limit in a decoder costs only that image. A process that
// has answered is kept for the next image, up to DECODES_PER_PROCESS images;
// one that has failed is not. Any thread.
// Without a decoding program beside the executable (the test programs),
// decoding runs in this process, with the decoders the program links: the
// viewer links none (no_decoders.cpp stands in for them).
#include "decoding/client.h"
#include "decoding/pixel_buffers.h"

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {
#ifdef VIEWER_SANITIZED
const s64 SLOWER = 4;  // a sanitized decoder's pace
#else
const s64 SLOWER = 1;
#endif

// How long a job may take in wall-clock time. A process that loops is ended
// by its CPU limit; one that is stopped or blocked uses no CPU, and is given
// up on after this: ten seconds, and one more a megabyte of file (decoders
// read tens of megabytes a second). VIEWER_DECODE_SECONDS sets the ten.
s64 answer_deadline_ms(int file) {
    static const s64 base_seconds = [] {
        const char *set = std::getenv("VIEWER_DECODE_SECONDS");
        long seconds = set ? std::atol(set) : 0;
        return static_cast<s64>(seconds > 0 ? seconds : 10);
    }();
    struct stat info;
    s64 megabytes = file >= 0 && fstat(file, &info) == 0 ? static_cast<s64>(info.st_size) >> 20 : 0;
    return std::min<s64>((base_seconds + megabytes) * 1000 * SLOWER, 600000);
}

// How long the fork server may take to say it forked a process. It forks in
// a millisecond (tens under a sanitizer), but may first be loading its late
// decoders (a tenth of a second, seconds under a sanitizer, whose fonts for
// SVG text it opens then); one that does not answer (stopped, blocked) is
// replaced, or every decode would wait out its whole limit.
s64 fork_deadline_ms() { return 3000 * SLOWER; }

std::mutex helpers_lock;  // guards the seven below
std::string helper_path;  // empty: decode in this process
bool helper_path_known = false;
pid_t server_pid = -1;
int server_socket = -1;
u32 server_generation = 0;  // counts fork servers started, so a stale one is replaced once
// Asked for ahead, so that the fork and the sandbox are behind it when a
// decode needs a process.
Helper spare;
// Processes that have answered and may take more images. Once the first
// neighbours are decoded, a step starts one decode at a time: one is enough,
// and each kept process holds memory.
std::vector<Helper> kept;
const size_t MOST_KEPT = 1;

// The decoding program beside the viewer (a build), or in its private folder
// relative to it (installed): NAME-decode either way.
std::string find_helper() {
    if (const char *chosen = std::getenv("VIEWER_DECODE_HELPER")) return chosen;
    std::string path = program_part_path("-decode");
    return !path.empty() && access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// Under helpers_lock.
void know_helper_path() {
    if (helper_path_known) return;
    helper_path = find_helper();
    helper_path_known = true;
}

// The viewer's environment, with malloc asked to take huge pages where the
// system gives them on request: a decoder's buffers of tens of MB then cost
// a fault every 2 MB instead of every 4 KB.
std::vector<std::string> decoding_environment() {
    std::vector<std::string> entries;
    bool tuned = false;
    for (char **entry = environ; *entry; ++entry) {
        std::string text = *entry;
        if (text.rfind("GLIBC_TUNABLES=", 0) == 0) {
            tuned = true;
            if (text.find("glibc.malloc.hugetlb") == std::string::npos)
                text += (text.size() > 15 ? ":" : "") + std::string("glibc.malloc.hugetlb=1");
        }
        entries.push_back(std::move(text));
    }
    if (!tuned) entries.push_back("GLIBC_TUNABLES=glibc.malloc.hugetlb=1");
    return entries;
}

// Under helpers_lock.
void start_server() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 3);  // dup2 clears close-on-exec
    const char *argv[] = {helper_path.c_str(), nullptr};
    std::vector<std::string> environment = decoding_environment();
    std::vector<char *> envp;
    for (std::string &entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int failed =
        posix_spawn(&pid, helper_path.c_str(), &actions, nullptr, const_cast<char **>(argv), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pair[1]);
    if (failed) {
        close(pair[0]);
        return;
    }
    server_pid = pid;
    server_socket = pair[0];
    ++server_generation;
}

void stop_server() {
    if (server_socket >= 0) close(server_socket);
    if (server_pid > 0) {
        kill(server_pid, SIGKILL);
        waitpid(server_pid, nullptr, 0);
    }
    server_socket = -1;
    server_pid = -1;
}

// Asks the fork server (started, or started again after it died, as needed)
// for a decoding process. Under helpers_lock.
bool ask_for_helper(Helper &helper, bool every_decoder = false) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (server_socket < 0) start_server();
        int pair[2];
        if (server_socket < 0 || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
        Decode_Request request;
        request.every_decoder = every_decoder;
        bool sent = send_decode_job(server_socket, request, -1, pair[1]);
        close(pair[1]);
        if (sent) {
            helper = {pair[0]};
            helper.server_generation = server_generation;
            return true;
        }
        close(pair[0]);
        stop_server();
    }
    return false;
}
}  // namespace

// Hanging up is what ends a decoding process that is still at work: the fork
// server sees it and kills the process.
void end_helper(Helper &helper) {
    if (helper.socket >= 0) close(helper.socket);
    helper = {};
}

// The fork server that should have forked `helper` did not say so in time:
// it is ended (with the spare it was asked for), and the next request starts
// another. Once per server, however many jobs found it silent.
void replace_silent_server(const Helper &helper) {
    std::lock_guard<std::mutex> hold(helpers_lock);
    if (helper.server_generation != server_generation || server_pid < 0) return;
    log_error("The decoding processes' server stopped answering; starting another.");
    stop_server();
    end_helper(spare);
}

namespace {
// A kept process that has something to say while idle has ended (or is
// saying nonsense): either way it takes no more. Its fork server's word that
// it was forked is the exception: the server says it after fork() returns,
// and a busy machine can run the new process through its first job before.
bool still_idle(Helper &helper) {
    for (;;) {
        pollfd ready = {helper.socket, POLLIN, 0};
        if (poll(&ready, 1, 0) == 0) return true;
        Decode_Reply said;
        if (recv(helper.socket, &said, sizeof said, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof said) ||
            said.kind != HELPER_STARTED)
            return false;
        helper.pid = said.value;
    }
}
}  // namespace

// A decoding process: a kept one, else the spare with another asked for in
// its place. With `every_decoder`, one asked for now, with the late decoders
// loaded first: kept ones and the spare may have been forked before.
Helper_Outcome take_helper(Helper &helper, std::string &reason, bool every_decoder) {
    std::lock_guard<std::mutex> hold(helpers_lock);
    know_helper_path();
    if (helper_path.empty()) return IN_THIS_PROCESS;
    if (every_decoder) {
        if (ask_for_helper(helper, true)) return HELPER_READY;
        reason = "the decoding process cannot be started";
        return HELPER_FAILED;
    }
    while (!kept.empty()) {
        helper = kept.back();
        kept.pop_back();
        if (still_idle(helper)) return HELPER_READY;
        end_helper(helper);
    }
    if (spare.socket >= 0 || ask_for_helper(spare)) {
        helper = spare;
        spare = {};
        ask_for_helper(spare);
        return HELPER_READY;
    }
    reason = "the decoding process cannot be started";
    return HELPER_FAILED;
}

// After a decode that was answered: the process is kept for another, unless
// it has had its share or enough are kept.
void keep_or_end_helper(Helper &helper, const Decode_Reply &reply) {
    std::lock_guard<std::mutex> hold(helpers_lock);
    if (++helper.jobs < DECODES_PER_PROCESS && !reply.spent && kept.size() < MOST_KEPT) {
        kept.push_back(helper);
        helper = {};
    } else {
        end_helper(helper);
    }
}

namespace {
// How the process ended, as a reason.
std::string how_it_ended(const Helper &helper) {
    if (!helper.ended) return "the decoder ended without an answer";
    int status = helper.status;
    if (WIFSIGNALED(status)) {
        int signal = WTERMSIG(status);
        if (signal == SIGXCPU) return "the decoder took too long and was stopped";
        if (signal == SIGSYS) return "the decoder tried something it may not do and was stopped";
        return format_text("the decoder crashed (signal %)", signal);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return format_text("the decoder failed (exit status %), most likely out of memory", WEXITSTATUS(status));
    return "the decoder ended without an answer";
}

// Reads the socket until the answer comes; false, with the reason, when the
// process ended or went quiet instead.
bool await_reply(Helper &helper, Decode_Reply &reply, s64 deadline_ms, std::string &reason) {
    f64 start = monotonic_seconds();
    f64 until = start + static_cast<f64>(deadline_ms) / 1000.0;
    // A new process is first said forked by its server: that comes soon or not at all.
    bool unforked = helper.pid < 0 && helper.jobs == 0;
    f64 fork_until = std::min(until, start + static_cast<f64>(fork_deadline_ms()) / 1000.0);
    for (;;) {
        // The process's CPU limit ends a loop; this ends one that waits without using any.
        pollfd ready = {helper.socket, POLLIN, 0};
        int polled;
        do {
            f64 left = (unforked && helper.pid < 0 ? fork_until : until) - monotonic_seconds();
            polled = left <= 0 ? 0 : poll(&ready, 1, static_cast<int>(left * 1000) + 1);
        } while (polled < 0 && errno == EINTR);
        if (polled == 0 && unforked && helper.pid < 0) {
            replace_silent_server(helper);
            reason = "the decoding processes' server did not answer";
            return false;
        }
        if (polled == 0) {
            reason = "the decoder took too long and was stopped";
            return false;
        }
        ssize_t got = polled > 0 ? recv(helper.socket, &reply, sizeof reply, 0) : -1;
        if (got != static_cast<ssize_t>(sizeof reply)) {
            reason = how_it_ended(helper);
            return false;
        }
        if (reply.kind == HELPER_STARTED) {
            helper.pid = reply.value;
        } else if (reply.kind == HELPER_ENDED) {
            helper.ended = true;
            helper.status = reply.value;
            reason = how_it_ended(helper);
            return false;
        } else {
            reply.reason[sizeof reply.reason - 1] = 0;
            return true;
        }
    }
}
}  // namespace

// One job and its answer: the pixels, or the reason there are none. `file` is
// -1 for the later frames of an animation.
bool run_job(Helper &helper, Decode_Request request, int file, Bitmap &bitmap, Decode_Reply &reply,
             std::string &reason, int part_index_in, std::string *part_index_out) {
    Pixel_Buffer buffer = take_buffer();
    if (buffer.memfd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    reply = {};
    bool ok = send_decode_job(helper.socket, request, file, buffer.memfd, part_index_in) &&
              await_reply(helper, reply, answer_deadline_ms(file), reason);
    if (ok && !reply.ok) {
        reason = reply.ask_another ? "no decoding process had the decoder ready" : reply.reason;
        ok = false;
    }
    // Sealed, the pixels can no longer shrink under the mapping (a read past
    // the end would be a SIGBUS), whatever a process does next. Not against
    // writes: that seal waits for the kernel to drain its page lists, tens of
    // milliseconds on a busy machine, and pixels are only ever shown.
    if (ok && !buffer.sealed && fcntl(buffer.memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
        reason = "the decoder's answer does not hold together";
        ok = false;
    }
    buffer.sealed = buffer.sealed || ok;
    ok = ok && map_pixels(buffer, reply, bitmap, part_index_out, reason);
    // A process that failed may still be writing to it: not handed round.
    if (!ok) drop_buffer(buffer);
    return ok;
}

namespace {
template <size_t N> void end_text(char (&field)[N]) { field[N - 1] = 0; }

// Text from another process: ended within each field, whatever came.
Photo_Facts ended_facts(Photo_Facts facts) {
    end_text(facts.format), end_text(facts.taken), end_text(facts.camera), end_text(facts.lens);
    end_text(facts.focal_length), end_text(facts.exposure), end_text(facts.aperture), end_text(facts.iso);
    return facts;
}

// A part index as a sealed memfd for a decoding process (-1 when there is
// none, or none can be made: the part is then read without it).
struct Index_Memfd {
    int fd = -1;
    explicit Index_Memfd(std::string_view index) {
        if (index.empty() || index.size() > MOST_PART_INDEX_BYTES) return;
        fd = memfd_create("viewer-part-index", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        size_t written = 0;
        while (fd >= 0 && written < index.size()) {
            ssize_t n = write(fd, index.data() + written, index.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        if (fd >= 0 && (written != index.size() ||
                        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)) {
            close(fd);
            fd = -1;
        }
    }
    ~Index_Memfd() {
        if (fd >= 0) close(fd);
    }
    Index_Memfd(const Index_Memfd &) = delete;
    Index_Memfd &operator=(const Index_Memfd &) = delete;
};

// True when the job is worth another process: this one never started (asked
// for ahead of a fork server that has since died), or was forked before its
// fork server had the decoder the file needs.
bool worth_another(const Helper &helper, const Decode_Reply &reply) {
    return reply.ask_another || (helper.jobs == 0 && helper.pid < 0 && !helper.ended);
}

// The image in a process taken for it, kept afterwards if it answered; a
// second process when the first was not worth it.
bool decode_in_helper(int file, Bitmap &bitmap, Image_Size at_least, s64 most_pixels, Photo_Facts *facts,
                      std::string &reason, const Image_Region *region = nullptr, std::string *part_index_out = nullptr,
                      std::string_view part_index_in = {}) {
    bool again = true, every_decoder = false;
    bool ok = false;
    Index_Memfd index(region ? part_index_in : std::string_view{});
    for (int attempt = 0; attempt < 3 && again && !ok; ++attempt) {
        Helper helper;
        Helper_Outcome outcome = take_helper(helper, reason, every_decoder);
        if (outcome == IN_THIS_PROCESS) {
            std::string bytes;
            if (!read_open_file(file, bytes, reason)) return false;
            const u8 *data = reinterpret_cast<const u8 *>(bytes.data());
            if (region ? !decode_region_bytes(bitmap, data, bytes.size(), *region, reason, part_index_in)
                       : !decode_image_bytes(bitmap, data, bytes.size(), at_least, reason, facts, part_index_out))
                return false;
            reduce_to_pixels(bitmap, most_pixels);
            return true;
        }
        if (outcome != HELPER_READY) return false;
        Decode_Reply reply;
        Decode_Request request{at_least.width, at_least.height, DECODE_STILL};
        request.most_pixels = most_pixels;
        if (region) {
            request.mode = DECODE_REGION;
            request.region_scale = region->scale;
            request.region_x = region->x;
            request.region_y = region->y;
            request.region_width = region->width;
            request.region_height = region->height;
        }
        ok = run_job(helper, request, file, bitmap, reply, reason, index.fd, region ? nullptr : part_index_out);
        if (ok && facts) *facts = ended_facts(reply.facts);
        again = worth_another(helper, reply);
        every_decoder = every_decoder || reply.ask_another;
        if (ok) keep_or_end_helper(helper, reply);
        else end_helper(helper);
    }
    return ok;
}
}  // namespace

struct Thumbnail_Maker::Held {
    Helper helper;
    bool lowered = false;  // its process's priority
};
Thumbnail_Maker::Thumbnail_Maker() : held(std::make_unique<Held>()) {}
Thumbnail_Maker::~Thumbnail_Maker() { end_helper(held->helper); }

namespace {
// A thumbnail job in the maker's process, taken when it holds none, kept
// while it takes more; a second process when the first was not worth it.
bool thumbnail_job(Thumbnail_Maker &maker, int file, Decode_Request request, Bitmap &bitmap,
                   Thumbnail_Check &check, std::string &reason) {
    Helper &helper = maker.held->helper;
    bool again = true, every_decoder = false, ok = false;
    for (int attempt = 0; attempt < 3 && again && !ok; ++attempt) {
        if (helper.socket < 0 || every_decoder) {
            end_helper(helper);
            maker.held->lowered = false;
            Helper_Outcome outcome = take_helper(helper, reason, every_decoder);
            if (outcome == IN_THIS_PROCESS) {
                std::string bytes;
                Thumbnail_Keys keys;
                bool cached = request.mode == READ_THUMBNAIL;
                if (!read_open_file(file, bytes, reason) ||
                    !decode_thumbnail_bytes(bitmap, cached ? &keys : nullptr, reinterpret_cast<const u8 *>(bytes.data()),
                                            bytes.size(), request.thumbnail_side, reason))
                    return false;
                check = {keys.uri.empty() ? 0 : text_hash(keys.uri), keys.mtime, keys.size};
                return true;
            }
            if (outcome != HELPER_READY) return false;
        }
        Decode_Reply reply;
        // The file is read from its start by every process that gets it.
        lseek(file, 0, SEEK_SET);
        ok = run_job(helper, request, file, bitmap, reply, reason);
        again = worth_another(helper, reply);
        every_decoder = every_decoder || reply.ask_another;
        // Its process yields to the viewer's drawing, as the thread asking does.
        if (helper.pid > 0 && !maker.held->lowered) {
            lower_process_priority(helper.pid);
            maker.held->lowered = true;
        }
        if (ok) {
            // Small: copied out, so that the buffer (mapped on both sides)
            // goes round again at once instead of a new one for each.
            Bitmap copy = copied_bitmap(bitmap);
            if (copy.data) bitmap = std::move(copy);
            check = {reply.thumb_uri_hash, reply.thumb_mtime, reply.thumb_size};
            ++helper.jobs;
            if (reply.spent) end_helper(helper);
        } else {
            end_helper(helper);
        }
    }
    return ok;
}
}  // namespace

bool make_thumbnail(Thumbnail_Maker &maker, int file, s32 side, Bitmap &bitmap, std::string &reason) {
    Decode_Request request{side, side, DECODE_STILL};
    request.thumbnail_side = side;
    Thumbnail_Check unused;
    return thumbnail_job(maker, file, request, bitmap, unused, reason);
}

bool read_cached_thumbnail(Thumbnail_Maker &maker, int file, s32 side, Bitmap &bitmap, Thumbnail_Check &check,
                           std::string &reason) {
    Decode_Request request{0, 0, READ_THUMBNAIL};
    request.thumbnail_side = side;
    return thumbnail_job(maker, file, request, bitmap, check, reason);
}

bool decode_image_region(Bitmap &bitmap, std::string_view path, Image_Region region, std::string_view part_index) {
    const char *path_c = scratch_c_string(path);
    std::string reason;
    bool ok = false;
    int file = open_regular_file(path_c, reason);
    if (file >= 0) {
        ok = decode_in_helper(file, bitmap, {}, 0, nullptr, reason, &region, nullptr, part_index);
        close(file);
    }
    if (!ok) {
        log_error("Unable to load bitmap '%'.", path);
        log_error("%: %", path, reason);
    }
    return ok;
}

void start_decoding() {
    std::lock_guard<std::mutex> hold(helpers_lock);
    know_helper_path();
    if (!helper_path.empty() && spare.socket < 0) ask_for_helper(spare);
}

bool decode_image_file(Bitmap &bitmap, std::string_view path, Image_Size at_least, s64 most_pixels,
                       Photo_Facts *facts, std::string *part_index) {
    const char *path_c = scratch_c_string(path);
    std::string reason;
    bool ok = false;
    int file = open_regular_file(path_c, reason);
    if (file >= 0) {
        ok = decode_in_helper(file, bitmap, at_least, most_pixels, facts, reason, nullptr, part_index);
        close(file);
    }
    if (!ok) {
        log_error("Unable to load bitmap '%'.", path);
        log_error("%: %", path, reason);
    }
    return ok;
}

