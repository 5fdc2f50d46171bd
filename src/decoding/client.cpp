// Decoding in separate processes: decode_image_file hands the opened file to
// a decoding process, forked for it by a fork server (this executable's name +
// "-decode", beside it, started on first use), which decodes under an
// address-space and CPU-time limit and a seccomp filter and writes the pixels
// into a memfd that is sealed before it is mapped. A crash, a loop or an
// allocation past the limit in a decoder costs only that image. A process that
// has answered is kept for the next image, up to DECODES_PER_PROCESS images;
// one that has failed is not. Any thread.
// Without a decoding program beside the executable (the test programs),
// decoding runs in this process, with the decoders the program links: the
// viewer links none (no_decoders.cpp stands in for them).
#include "image/decoder.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unordered_map>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {
// One decoding process, as far as the viewer knows it.
struct Helper {
    int socket = -1;  // ours; the process has the other end as descriptor 3
    pid_t pid = -1;   // once the fork server has said it
    bool ended = false;
    int status = 0;   // its wait status, once ended
    s32 jobs = 0;     // images it has answered for
};

const int HELPER_ANSWER_MS = 120000;

std::mutex helpers_lock;  // guards the six below
std::string helper_path;  // empty: decode in this process
bool helper_path_known = false;
pid_t server_pid = -1;
int server_socket = -1;
// Asked for ahead, so that the fork and the sandbox are behind it when a
// decode needs a process.
Helper spare;
// Processes that have answered and may take more images. Once the first
// neighbours are decoded, a step starts one decode at a time: one is enough,
// and each kept process holds memory.
std::vector<Helper> kept;
const size_t MOST_KEPT = 1;

std::string find_helper() {
    if (const char *chosen = std::getenv("VIEWER_DECODE_HELPER")) return chosen;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string path(self, static_cast<size_t>(n));
    path += "-decode";
    return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// Under helpers_lock.
void know_helper_path() {
    if (helper_path_known) return;
    helper_path = find_helper();
    helper_path_known = true;
}

// Under helpers_lock.
void start_server() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 3);  // dup2 clears close-on-exec
    const char *argv[] = {helper_path.c_str(), nullptr};
    pid_t pid = -1;
    int failed =
        posix_spawn(&pid, helper_path.c_str(), &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pair[1]);
    if (failed) {
        close(pair[0]);
        return;
    }
    server_pid = pid;
    server_socket = pair[0];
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

enum Helper_Outcome { IN_THIS_PROCESS, HELPER_READY, HELPER_FAILED };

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
            return true;
        }
        close(pair[0]);
        stop_server();
    }
    return false;
}

// Hanging up is what ends a decoding process that is still at work: the fork
// server sees it and kills the process.
void end_helper(Helper &helper) {
    if (helper.socket >= 0) close(helper.socket);
    helper = {};
}

// A kept process that has something to say while idle has ended (or is
// saying nonsense): either way it takes no more.
bool still_idle(const Helper &helper) {
    pollfd ready = {helper.socket, POLLIN, 0};
    return poll(&ready, 1, 0) == 0;
}

// A decoding process: a kept one, else the spare with another asked for in
// its place. With `every_decoder`, one asked for now, with the late decoders
// loaded first: kept ones and the spare may have been forked before.
Helper_Outcome take_helper(Helper &helper, std::string &reason, bool every_decoder = false) {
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
void keep_or_end_helper(Helper &helper) {
    std::lock_guard<std::mutex> hold(helpers_lock);
    if (++helper.jobs < DECODES_PER_PROCESS && kept.size() < MOST_KEPT) {
        kept.push_back(helper);
        helper = {};
    } else {
        end_helper(helper);
    }
}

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
bool await_reply(Helper &helper, Decode_Reply &reply, std::string &reason) {
    for (;;) {
        // The process's CPU limit ends a loop; this ends one that waits without using any.
        pollfd ready = {helper.socket, POLLIN, 0};
        int polled;
        do {
            polled = poll(&ready, 1, HELPER_ANSWER_MS);
        } while (polled < 0 && errno == EINTR);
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

// The memfds pixels come back in are handed round again: a buffer whose
// image has been let go goes to the next job still mapped here, and the
// decoding process keeps its last few mapped too. On a virtualised machine a
// page's first touch in a new mapping costs more than writing it, so a step
// then touches no new page on either side. The price: a decoding process can
// still write to the pixels of the last images it decoded while they are
// shown. Pixels only, which the viewer shows and never interprets.
struct Pixel_Buffer {
    int memfd = -1;
    u8 *mapping = nullptr;  // ours, shared with the decoding process
    size_t mapped = 0;
    bool sealed = false;
};
struct Buffer_Pool {
    std::mutex lock;  // guards the two below
    std::unordered_map<u8 *, Pixel_Buffer> in_use;  // by their pixels
    std::vector<Pixel_Buffer> free;
};
// Never destroyed: a loader or an animation's thread may give pixels back
// while the program ends.
Buffer_Pool &buffers() {
    static Buffer_Pool *pool = new Buffer_Pool;
    return *pool;
}
// Enough for a step's decode while the image stepped away from is let go;
// anything larger than the budget of a reduced copy is not worth holding.
const size_t MOST_FREE_BUFFERS = 2;
const size_t LARGEST_FREE_BUFFER = 64 << 20;

void drop_buffer(Pixel_Buffer &buffer) {
    if (buffer.mapping) munmap(buffer.mapping, buffer.mapped);
    if (buffer.memfd >= 0) close(buffer.memfd);
    buffer = {};
}

Pixel_Buffer take_buffer() {
    {
        Buffer_Pool &pool = buffers();
        std::lock_guard<std::mutex> hold(pool.lock);
        if (!pool.free.empty()) {
            Pixel_Buffer buffer = pool.free.back();
            pool.free.pop_back();
            return buffer;
        }
    }
    Pixel_Buffer buffer;
    buffer.memfd = memfd_create("viewer-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    return buffer;
}

// Pixel_Release's give_back for pixels in a buffer.
void give_back_pixels(u8 *pixels) {
    Pixel_Buffer buffer;
    {
        Buffer_Pool &pool = buffers();
        std::lock_guard<std::mutex> hold(pool.lock);
        auto found = pool.in_use.find(pixels);
        if (found == pool.in_use.end()) return;
        buffer = found->second;
        pool.in_use.erase(found);
        if (pool.free.size() < MOST_FREE_BUFFERS && buffer.mapped <= LARGEST_FREE_BUFFER) {
            pool.free.push_back(buffer);
            return;
        }
    }
    drop_buffer(buffer);
}

// The pixels the process wrote into the buffer, mapped after checking that
// the answer holds together.
bool map_pixels(Pixel_Buffer &buffer, const Decode_Reply &reply, Bitmap &bitmap, std::string &reason) {
    struct stat info;
    bool sound = reply.width > 0 && reply.height > 0 && reply.width <= MAX_IMAGE_SIDE &&
                 reply.height <= MAX_IMAGE_SIDE && reply.format <= RGBA8 &&
                 reply.stride == static_cast<s64>(reply.width) * channel_count(static_cast<Texture_Format>(reply.format)) &&
                 fstat(buffer.memfd, &info) == 0;
    size_t length = sound ? static_cast<size_t>(reply.stride) * static_cast<size_t>(reply.height) : 0;
    sound = sound && static_cast<size_t>(info.st_size) >= length;
    if (sound && buffer.mapped < length) {
        if (buffer.mapping) munmap(buffer.mapping, buffer.mapped);
        // Populated in one go: every page is read soon, and a fault per page costs more.
        void *mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, buffer.memfd, 0);
        buffer.mapping = mapped == MAP_FAILED ? nullptr : static_cast<u8 *>(mapped);
        buffer.mapped = buffer.mapping ? length : 0;
        sound = buffer.mapping != nullptr;
    }
    if (!sound) {
        reason = "the decoder's answer does not hold together";
        return false;
    }
    // A buffer handed round to a smaller image: what lies well beyond its
    // pixels goes back to the system.
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t used = (length + page - 1) / page * page;
    if (static_cast<size_t>(info.st_size) > used + length / 4)
        fallocate(buffer.memfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(used),
                  info.st_size - static_cast<off_t>(used));
    Bitmap out;
    out.data = std::unique_ptr<u8[], Pixel_Release>(buffer.mapping, Pixel_Release{0, give_back_pixels});
    out.width = reply.width;
    out.height = reply.height;
    out.stride = reply.stride;
    out.format = static_cast<Texture_Format>(reply.format);
    out.image_width = reply.image_width;
    out.image_height = reply.image_height;
    out.animated = reply.more != 0;
    {
        Buffer_Pool &pool = buffers();
        std::lock_guard<std::mutex> hold(pool.lock);
        pool.in_use[buffer.mapping] = buffer;
    }
    bitmap = std::move(out);
    return true;
}

// One job and its answer: the pixels, or the reason there are none. `file` is
// -1 for the later frames of an animation.
bool run_job(Helper &helper, Decode_Request request, int file, Bitmap &bitmap, Decode_Reply &reply,
             std::string &reason) {
    Pixel_Buffer buffer = take_buffer();
    if (buffer.memfd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    reply = {};
    bool ok = send_decode_job(helper.socket, request, file, buffer.memfd) && await_reply(helper, reply, reason);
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
    ok = ok && map_pixels(buffer, reply, bitmap, reason);
    // A process that failed may still be writing to it: not handed round.
    if (!ok) drop_buffer(buffer);
    return ok;
}

// True when the job is worth another process: this one never started (asked
// for ahead of a fork server that has since died), or was forked before its
// fork server had the decoder the file needs.
bool worth_another(const Helper &helper, const Decode_Reply &reply) {
    return reply.ask_another || (helper.jobs == 0 && helper.pid < 0 && !helper.ended);
}

// The image in a process taken for it, kept afterwards if it answered; a
// second process when the first was not worth it.
bool decode_in_helper(int file, Bitmap &bitmap, Image_Size at_least, std::string &reason) {
    bool again = true, every_decoder = false;
    bool ok = false;
    for (int attempt = 0; attempt < 3 && again && !ok; ++attempt) {
        Helper helper;
        Helper_Outcome outcome = take_helper(helper, reason, every_decoder);
        if (outcome == IN_THIS_PROCESS) {
            std::string bytes;
            return read_open_file(file, bytes, reason) &&
                   decode_image_bytes(bitmap, reinterpret_cast<const u8 *>(bytes.data()), bytes.size(), at_least,
                                      reason);
        }
        if (outcome != HELPER_READY) return false;
        Decode_Reply reply;
        ok = run_job(helper, {at_least.width, at_least.height, DECODE_STILL}, file, bitmap, reply, reason);
        again = worth_another(helper, reply);
        every_decoder = every_decoder || reply.ask_another;
        if (ok) keep_or_end_helper(helper);
        else end_helper(helper);
    }
    return ok;
}
}  // namespace

void start_decoding() {
    std::lock_guard<std::mutex> hold(helpers_lock);
    know_helper_path();
    if (!helper_path.empty() && spare.socket < 0) ask_for_helper(spare);
}

// The job travels as one message: the request, with the file and the memfd
// attached as descriptors.
namespace {
struct Job_Message {
    msghdr message{};
    iovec part{};
    char control[CMSG_SPACE(2 * sizeof(int))] = {};  // room for two; one when there is no file
    Job_Message(Decode_Request &request) {
        part = {&request, sizeof request};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
};
}  // namespace

bool send_decode_job(int socket, Decode_Request request, int file, int pixels) {
    Job_Message job(request);
    int count = file >= 0 ? 2 : 1;
    job.message.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr *header = CMSG_FIRSTHDR(&job.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(count * sizeof(int));
    int fds[2] = {file >= 0 ? file : pixels, pixels};
    std::memcpy(CMSG_DATA(header), fds, count * sizeof(int));
    return sendmsg(socket, &job.message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request);
}

bool receive_decode_job(int socket, Decode_Request &request, int &file, int &pixels) {
    Job_Message job(request);
    ssize_t got;
    do {
        got = recvmsg(socket, &job.message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    cmsghdr *header = CMSG_FIRSTHDR(&job.message);
    if (got != static_cast<ssize_t>(sizeof request) || !header || header->cmsg_type != SCM_RIGHTS) return false;
    int fds[2];
    if (header->cmsg_len == CMSG_LEN(2 * sizeof(int))) {
        std::memcpy(fds, CMSG_DATA(header), sizeof fds);
        file = fds[0];
        pixels = fds[1];
        return true;
    }
    if (header->cmsg_len == CMSG_LEN(sizeof(int))) {
        std::memcpy(fds, CMSG_DATA(header), sizeof(int));
        file = -1;
        pixels = fds[0];
        return true;
    }
    return false;
}

bool decode_image_file(Bitmap &bitmap, std::string_view path, Image_Size at_least) {
    const char *path_c = scratch_c_string(path);
    std::string reason;
    bool ok = false;
    int file = open_regular_file(path_c, reason);
    if (file >= 0) {
        ok = decode_in_helper(file, bitmap, at_least, reason);
        close(file);
    }
    if (!ok) {
        log_error("Unable to load bitmap '%'.", path);
        log_error("%: %", path, reason);
    }
    return ok;
}

// ---- Animations ---------------------------------------------------------------------

struct Frame_Stream {
    std::string path;
    Helper helper;       // frames from a decoding process while it has a socket
    int file = -1;       // handed over with the first job
    bool ended = false;
    s32 plays = 1;
    s32 frames_read = 0;
    std::string bytes;   // without a helper: the file, and its decoder here
    Frame_Decoder decoder;
};

Frame_Stream *open_frame_stream(std::string_view path) {
    auto stream = std::make_unique<Frame_Stream>();
    stream->path = std::string(path);
    std::string reason;
    stream->file = open_regular_file(stream->path.c_str(), reason);
    bool ok = stream->file >= 0;
    if (ok) {
        Helper_Outcome outcome = take_helper(stream->helper, reason);
        ok = outcome != HELPER_FAILED;
        if (outcome == IN_THIS_PROCESS) {
            ok = read_open_file(stream->file, stream->bytes, reason) &&
                 open_frame_decoder(stream->decoder, reinterpret_cast<const u8 *>(stream->bytes.data()),
                                    stream->bytes.size(), reason);
            stream->plays = stream->decoder.plays;
        }
    }
    if (!ok) {
        log_error("Unable to load bitmap '%'.", path);
        log_error("%: %", path, reason);
        close_frame_stream(stream.release());
        return nullptr;
    }
    return stream.release();
}

bool read_next_frame(Frame_Stream *stream, Animation_Frame &frame) {
    if (!stream || stream->ended) return false;
    std::string reason;
    bool ok;
    bool more = false;
    if (stream->helper.socket >= 0) {
        Decode_Reply reply;
        Decode_Request request{0, 0, DECODE_FRAMES};
        ok = run_job(stream->helper, request, stream->file, frame.picture, reply, reason);
        // The first frame, in a process forked before it had the decoder: another.
        for (int attempt = 0; !ok && stream->file >= 0 && reply.ask_another && attempt < 2; ++attempt) {
            end_helper(stream->helper);
            if (take_helper(stream->helper, reason, true) != HELPER_READY) break;
            ok = run_job(stream->helper, request, stream->file, frame.picture, reply, reason);
        }
        if (stream->file >= 0) close(stream->file);
        stream->file = -1;
        if (ok) {
            frame.delay_ms = reply.delay_ms;
            frame.last = !reply.more;
            frame.picture.animated = false;
            stream->plays = reply.plays;
            more = reply.more != 0;
        }
    } else {
        ok = stream->decoder.next(frame, stream->decoder.plays, reason);
        stream->plays = stream->decoder.plays;
        more = ok && !frame.last;
        if (!ok && reason.empty()) reason = "no further frame";
    }
    if (!ok) log_error("%: frame %: %", stream->path, stream->frames_read + 1, reason);
    else ++stream->frames_read;
    stream->ended = !more;
    return ok;
}

s32 frame_stream_plays(const Frame_Stream *stream) { return stream ? stream->plays : 1; }

void close_frame_stream(Frame_Stream *stream) {
    if (!stream) return;
    if (stream->file >= 0) close(stream->file);
    end_helper(stream->helper);
    delete stream;
}
