// Base facilities over POSIX and the C++ standard library.
// Printing is safe from any thread (stdio locks each write); scratch storage is
// thread_local; a Thread is driven by the thread that created it.
#include "base/system.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

// ---- Formatting --------------------------------------------------------------

// The shortest digits that read back as the same value come from the scientific
// form; they are then written out in plain decimal.
template <typename Float>
static void append_float(std::string &out, Float value) {
    // Trace for 1234.5: the scientific form is 1.2345e+03, so the digits are 12345 and point is 4,
    // which gives 1234.5 at the end.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
    size_t e = text.find('e');
    if (result.ec != std::errc{} || e == std::string_view::npos) {
        out += text;  // inf, nan
        return;
    }
    std::string_view mantissa = text.substr(0, e);
    int exponent = 0;
    // from_chars accepts a minus sign but no plus, so a plus after the e is stepped over first.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
    if (!mantissa.empty() && mantissa[0] == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    int point = exponent + 1;  // digits before the decimal point
    // 0.00123 arrives as 1.23e-03: exponent -3 gives point -2, so two zeros go between "0." and
    // 123.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (point >= static_cast<int>(digits.size())) {
        // 1500 arrives as 1.5e+03: two digits and point 4, so two zeros are added. Zero itself has
        // digit 0 and point 1 and comes out as 0.
        out += digits;
        out.append(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        out.append(digits, 0, static_cast<size_t>(point));
        out += '.';
        out.append(digits, static_cast<size_t>(point));
    }
}

void append_value(std::string &out, f32 value) { append_float(out, value); }
void append_value(std::string &out, double value) { append_float(out, value); }

static void write_all(FILE *stream, std::string_view text) {
    // Written by length, so zero bytes inside the text go out too. The flush makes the text appear
    // at once even when the stream is a pipe or a file.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void write_standard_output(std::string_view text) { write_all(stdout, text); }
void write_standard_error(std::string_view text) { write_all(stderr, text); }

// ---- UTF-8 ---------------------------------------------------------------------

u32 next_code_point(std::string_view text, size_t &at) {
    // The caller must pass at < text.size(). Each return moves at forward, by one byte for a
    // malformed sequence, so a loop over any text ends and picks up again at the next byte.
    const u32 REPLACEMENT = 0xFFFD;
    u8 lead = static_cast<u8>(text[at]);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    // Continuation bytes, C0, C1 and everything from F5 up cannot begin a valid sequence. They get
    // extra 0 and become a replacement character.
    int extra = lead >= 0xC2 && lead < 0xE0 ? 1 : lead >= 0xE0 && lead < 0xF0 ? 2 : lead >= 0xF0 && lead < 0xF5 ? 3 : 0;
    // The last continuation byte would lie at at + extra, so a sequence cut off by the end of the
    // text is refused before it is read.
    if (extra == 0 || at + extra >= text.size()) {
        ++at;
        return REPLACEMENT;
    }
    // The mask keeps the payload bits of the lead: 1F, 0F or 07 for one, two or three extra bytes.
    // E2 82 AC starts as 2, becomes 82 and then 20AC, all in hex.
    u32 code = lead & (0x3F >> extra);
    for (int i = 1; i <= extra; ++i) {
        u8 next = static_cast<u8>(text[at + i]);
        if ((next & 0xC0) != 0x80) {
            // Only the lead is consumed, so an ASCII character after a broken sequence is still
            // decoded on its own.
            ++at;
            return REPLACEMENT;
        }
        code = (code << 6) | (next & 0x3F);
    }
    // The least value that needs each length, indexed by extra. E0 80 80 would decode to 0, which
    // is below 0x800, so this overlong form is refused, as are surrogates below.
    static const u32 smallest[4] = {0, 0x80, 0x800, 0x10000};
    if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        ++at;
        return REPLACEMENT;
    }
    at += extra + 1;
    return code;
}

// ---- Program arguments -------------------------------------------------------

static std::vector<std::string_view> saved_arguments;  // main thread, set once at start

void remember_program_arguments(int argc, char **argv) {
    // Only views are kept, so the argv strings must outlive every use of them. The program's own
    // name stays in as the first entry.
    saved_arguments.assign(argv, argv + argc);
}

std::vector<std::string_view> program_arguments() { return saved_arguments; }

std::string program_part_path(std::string_view suffix) {
    // readlink writes no terminating zero, so the path's length is taken from its result.
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string path(self, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    std::string folder = path.substr(0, slash), name = path.substr(slash + 1) + std::string(suffix);
    // The folder of the program comes before the private one, and the first readable file wins.
    // For /opt/app/viewer and the suffix -x, the first try is /opt/app/viewer-x.
    for (const std::string &candidate : {folder + "/" + name, folder + "/" VIEWER_PRIVATE_FROM_PROGRAM "/" + name})
        if (access(candidate.c_str(), R_OK) == 0) return candidate;
    return {};
}

// Returns a view into path, valid only as long as path's storage. A path that ends in a separator
// gives an empty name.
std::string_view file_name_of_path(std::string_view path) {
    size_t last = path.find_last_of("/\\");
    return last == std::string_view::npos ? path : path.substr(last + 1);
}

// ---- Scratch storage ---------------------------------------------------------

namespace {
// Bytes below used are handed out; those from used to size are free. There is no freeing of single
// pieces.
struct Scratch_Block {
    std::unique_ptr<u8[]> bytes;
    size_t size = 0;
    size_t used = 0;
};

// Only the last block is handed out from. Each new block is at least twice the one before, so the
// last is also the largest, which reset_scratch_storage relies on.
struct Scratch_Storage {
    std::vector<Scratch_Block> blocks;
    size_t initial_size = 16384;
};
}  // namespace

static thread_local Scratch_Storage scratch;

// The size matters only while the thread has no block yet, so start_thread sets it before the
// procedure runs.
static void set_scratch_initial_size(size_t size) { scratch.initial_size = size ? size : 16384; }

// The result stays valid until this thread resets its scratch storage or ends. Later growth does
// not move it, because the vector moves only the owners of the blocks. Reused bytes are not
// cleared.
void *scratch_allocate(size_t size) {
    constexpr size_t ALIGN = alignof(std::max_align_t);
    // Rounding up keeps used a multiple of ALIGN, so the next result is aligned as well. With an
    // alignment of 16, a request for 20 takes 32.
    size = (size + ALIGN - 1) & ~(ALIGN - 1);
    if (scratch.blocks.empty() || scratch.blocks.back().size - scratch.blocks.back().used < size) {
        // Grow by doubling so a large folder costs few allocations.
        size_t block_size = scratch.blocks.empty() ? scratch.initial_size : scratch.blocks.back().size * 2;
        // A request larger than the doubled size gets a block of its own size: 50000 bytes on a
        // fresh thread make a block of 50000 rather than 16384, and the next one is 100000.
        block_size = std::max(block_size, size);
        scratch.blocks.push_back({std::make_unique<u8[]>(block_size), block_size, 0});
    }
    Scratch_Block &block = scratch.blocks.back();
    void *result = block.bytes.get() + block.used;
    block.used += size;
    return result;
}

std::string_view scratch_copy(std::string_view text) {
    if (text.empty()) return {};
    char *copy = static_cast<char *>(scratch_allocate(text.size()));
    std::memcpy(copy, text.data(), text.size());
    return {copy, text.size()};
}

// For system calls that need a terminated string. A zero byte within the text would end it early
// for them.
const char *scratch_c_string(std::string_view text) {
    char *copy = static_cast<char *>(scratch_allocate(text.size() + 1));
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());  // an empty view may hold null
    copy[text.size()] = 0;
    return copy;
}

// Every pointer and view this thread got from scratch storage is invalid afterwards.
void reset_scratch_storage() {
    if (scratch.blocks.empty()) return;
    // Keep only the largest block so the next frame does not allocate again.
    Scratch_Block kept = std::move(scratch.blocks.back());
    kept.used = 0;
    scratch.blocks.clear();
    scratch.blocks.push_back(std::move(kept));
}

void give_back_free_memory() {
#ifdef __GLIBC__
    // malloc_trim is a glibc extension, so with other C libraries this function does nothing.
    malloc_trim(0);
#endif
}

// Counts the whole blocks of the calling thread, used or not.
size_t scratch_capacity() {
    size_t total = 0;
    for (const Scratch_Block &block : scratch.blocks) total += block.size;
    return total;
}

// ---- Working directory, folders, sorting, sleeping ------------------------

std::string_view working_directory() {
    std::string path(256, '\0');
    for (;;) {
        if (getcwd(path.data(), path.size())) {
            path.resize(std::strlen(path.c_str()));
            return scratch_copy(path);
        }
        // Only a buffer that is too small is worth another try, with twice the size. Any other
        // error, such as a removed directory, ends in an empty view.
        if (errno != ERANGE || path.size() > (1u << 20)) break;
        path.resize(path.size() * 2);
    }
    return {};
}

// stat follows links, so the identity is that of the file a link leads to, and replacing that file
// shows here.
File_Identity file_identity(std::string_view path) {
    File_Identity identity;
    struct stat info;
    if (stat(scratch_c_string(path), &info) != 0) return identity;
    identity.exists = true;
    identity.device = static_cast<u64>(info.st_dev);
    identity.inode = static_cast<u64>(info.st_ino);
    identity.size = static_cast<s64>(info.st_size);
    identity.modified_ns = static_cast<s64>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    identity.changed_ns = static_cast<s64>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return identity;
}

// Files come in the order the system gives them, unsorted. Names and paths are scratch copies, so
// the visitor may keep them after its call, until this thread's scratch storage is reset.
bool list_folder(std::string_view folder, Folder_Visitor visitor, void *user_data, std::string *reason) {
    const char *folder_c = scratch_c_string(folder);
    DIR *dir = opendir(folder_c);
    if (!dir) {
        // errno is saved first because formatting the message may change it.
        int code = errno;
        if (reason) *reason = format_text("Unable to open directory '%': % %", folder, code, std::strerror(code));
        return false;
    }
    int dir_fd = dirfd(dir);
    while (dirent *entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Regular files and links to them. Folders are never entered; pipes,
        // sockets and devices are left out too, since opening a pipe to read
        // its header would wait for a writer forever.
        bool is_file = entry->d_type == DT_REG;
        // Some file systems report no type, so those entries are looked up like links. The lookup
        // follows links, and one that leads nowhere fails and is left out.
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat info;
            is_file = fstatat(dir_fd, entry->d_name, &info, 0) == 0 && S_ISREG(info.st_mode);
        }
        if (!is_file) continue;

        Folder_Entry visit;
        visit.name = scratch_copy(name);
        // There is no terminating zero; the view carries the length. Folder /a and name b.png take
        // 2 + 1 + 5 = 8 bytes.
        char *full = static_cast<char *>(scratch_allocate(folder.size() + 1 + name.size()));
        if (!folder.empty()) std::memcpy(full, folder.data(), folder.size());
        full[folder.size()] = '/';
        std::memcpy(full + folder.size() + 1, name.data(), name.size());
        visit.full_path = {full, folder.size() + 1 + name.size()};
        visitor(visit, user_data);
    }
    closedir(dir);
    return true;
}

// ---- Watching a folder -------------------------------------------------------------

struct Folder_Watch {
    int changes = -1;  // inotify, -1 when not watching
    int wake = -1;     // eventfd: interrupt_folder_wait
    // Set by lose_track_of_folder and taken back by read_folder_changes, which may run on
    // different threads.
    std::atomic<bool> lost{false};
};

// Returns an object even when the folder cannot be watched. Waiting on it still works through
// wake, and watching() tells the two cases apart. The caller gives it to end_folder_watch.
Folder_Watch *watch_folder(std::string_view folder, std::string *reason) {
    auto *watch = new Folder_Watch;
    watch->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int changes = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // IN_ONLYDIR makes adding the watch fail for a path that is no folder. IN_EXCL_UNLINK stops
    // events for files that are already unlinked but still open.
    const u32 EVENTS = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                       IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;
    if (changes >= 0 && inotify_add_watch(changes, scratch_c_string(folder), EVENTS) >= 0) {
        watch->changes = changes;
    } else {
        int code = errno;
        if (reason) *reason = format_text("Unable to watch directory '%': % %", folder, code, std::strerror(code));
        if (changes >= 0) close(changes);
    }
    return watch;
}

bool folder_removed(std::string_view path) {
    struct stat info;
    // Any failure of stat counts as removed. A deleted folder can still be reached, as "." is
    // after the working directory is removed, and then its link count is zero.
    return stat(scratch_c_string(path), &info) != 0 || info.st_nlink == 0;
}

Folder_Watch *unwatched_folder() {
    auto *watch = new Folder_Watch;
    watch->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return watch;
}

void end_folder_watch(Folder_Watch *watch) {
    if (!watch) return;
    if (watch->changes >= 0) close(watch->changes);
    if (watch->wake >= 0) close(watch->wake);
    delete watch;
}

bool watching(const Folder_Watch *watch) { return watch && watch->changes >= 0; }

void read_folder_changes(Folder_Watch *watch, std::vector<Folder_Change> &changes) {
    // However often the flag was set since the last call, one WATCH_LOST is reported for it.
    if (watch->lost.exchange(false)) changes.push_back({WATCH_LOST, {}});
    if (watch->changes < 0) return;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        ssize_t got = read(watch->changes, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;  // EAGAIN: nothing more waits
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            // Events vary in length, a header plus a padded name. Moving on before the checks lets
            // each continue below go to the next event.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // After these the events no longer tell the folder's whole state: some were dropped,
            // or the folder itself went away. WATCH_LOST carries no name for that reason.
            if (event->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
                changes.push_back({WATCH_LOST, {}});
                continue;
            }
            // An event without a name concerns the folder itself, such as a change of its
            // attributes.
            if (event->len == 0) continue;
            std::string name(event->name, strnlen(event->name, event->len));
            bool gone = event->mask & (IN_DELETE | IN_MOVED_FROM);
            bool written = event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO);
            // A rename within the folder arrives as two changes: NAME_GONE for the old name and
            // NAME_WRITTEN for the new. A bare create or attribute change gives NAME_CHANGED,
            // since the contents may still be on their way.
            changes.push_back({gone ? NAME_GONE : written ? NAME_WRITTEN : NAME_CHANGED, std::move(name)});
        }
    }
}

void wait_for_folder_changes(Folder_Watch *watch, s32 timeout_ms) {
    // wake stands first so that a count of 1 leaves out the unused changes descriptor.
    pollfd waits[2] = {{watch->wake, POLLIN, 0}, {watch->changes, POLLIN, 0}};
    int count = watch->changes >= 0 ? 2 : 1;
    // A pending loss must not be slept over. The flag stays set for read_folder_changes to report.
    if (watch->lost) return;
    while (poll(waits, count, timeout_ms) < 0 && errno == EINTR) {
    }
    u64 drained;
    // Reading sets the eventfd's counter back to zero; otherwise the next wait would return at
    // once. The folder's own events are left for read_folder_changes.
    while (read(watch->wake, &drained, sizeof drained) > 0) {
    }
}

void interrupt_folder_wait(Folder_Watch *watch) {
    // An eventfd takes eight-byte writes. The count stays until a wait drains it, so an
    // interruption that comes before the wait is not missed.
    u64 one = 1;
    ssize_t written = write(watch->wake, &one, sizeof one);
    (void)written;  // a full counter wakes the waiter as well
}

void lose_track_of_folder(Folder_Watch *watch) {
    // The flag goes first, so a waiter woken by the next line already finds it set.
    watch->lost = true;
    interrupt_folder_wait(watch);
}

// compare must be a consistent order, negative when the first string goes before the second.
// Strings that compare equal may end up in either order.
void sort_in_place(std::vector<std::string> &list, Compare_Strings compare) {
    std::sort(list.begin(), list.end(),
              [compare](const std::string &a, const std::string &b) { return compare(a, b) < 0; });
}

#ifndef MADV_POPULATE_WRITE
// A kernel that does not know this advice makes madvise fail. populate_pages ignores that, and the
// pages then come in as they are touched.
#define MADV_POPULATE_WRITE 23
#endif

void populate_pages(void *buffer, size_t length) {
    if (length < (1u << 20)) return;
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // Start rounds up and end rounds down, so only pages wholly inside the buffer are touched.
    // With 4096-byte pages, 0x200000 bytes at 0x1010 give 0x2000 to 0x201000. The contents do not
    // change.
    uintptr_t start = (reinterpret_cast<uintptr_t>(buffer) + page - 1) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + length) & ~(page - 1);
    if (end <= start) return;
    // Not asked for in huge pages: a fresh one now and then took 4 ms to come
    // (a fitted first picture 9 ms one start, 13 the next), more than all the
    // faults it saves. The decoding processes get them from their malloc
    // (glibc.malloc.hugetlb), where 12 MP pictures are decoded.
    madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
}

void sleep_ms(s32 milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// Nice 5: a third of the share of a thread at 0 when both want a core.
static const int BACKGROUND_NICE = 5;

// On Linux a thread id given to PRIO_PROCESS changes that one thread, not the whole process.
void lower_thread_priority() { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), BACKGROUND_NICE); }

void lower_process_priority(int pid) {
    // A pid of 0 would mean the caller itself, so only positive ones are passed on.
    if (pid > 0) setpriority(PRIO_PROCESS, static_cast<id_t>(pid), BACKGROUND_NICE);
}

// Only differences between two results mean anything; changes to the wall clock do not affect
// them.
f64 monotonic_seconds() {
    return std::chrono::duration<f64>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- Threads -----------------------------------------------------------------

struct Thread {
    std::thread handle;
    Thread_Procedure procedure = nullptr;
    size_t scratch_size = 16384;
    void *data = nullptr;
    // Called on the ending thread after done is set, so whoever it wakes finds thread_finished
    // true.
    void (*end_call)() = nullptr;
    s64 exit_status = 0;
    // Set under the lock as the thread's last write; thread_finished reads it
    // under the lock, which makes the procedure's writes visible to the caller.
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    // The caller's hold and the running thread's: the last to let go frees it.
    std::atomic<int> holders{1};
};

Thread *new_thread_object() { return new Thread{}; }

static void let_go(Thread *thread) {
    // The acquire and release order makes everything the other holder wrote visible before the
    // object is destroyed.
    if (thread->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete thread;
}

void free_thread_object(Thread *thread) {
    if (!thread) return;
    // The thread may still be running. Destroying a joinable std::thread would end the program, so
    // it is detached, and its own hold keeps the object alive until it is through.
    if (thread->handle.joinable()) thread->handle.detach();
    let_go(thread);
}

// Only records what to run; start_thread starts it.
bool create_thread(Thread *thread, Thread_Procedure procedure, size_t scratch_size) {
    if (!thread || !procedure) return false;
    thread->procedure = procedure;
    thread->scratch_size = scratch_size;
    thread->done = false;
    return true;
}

// No lock guards these fields, so they are set before start_thread, which makes them visible to
// the new thread.
void set_thread_data(Thread *thread, void *data) { thread->data = data; }
void set_thread_end_call(Thread *thread, void (*call)()) { thread->end_call = call; }
void *thread_data(Thread *thread) { return thread->data; }

bool start_thread(Thread *thread) {
    // A handle that is still joinable refuses a second start, because assigning over it would end
    // the program. release_thread makes it free again.
    if (!thread || !thread->procedure || thread->handle.joinable()) return false;
    // The hold is taken before the thread exists, since a short procedure may let go before this
    // function returns. The count goes from 1 to 2, and the two releases bring it to 0.
    thread->holders.fetch_add(1, std::memory_order_relaxed);
    try {
        thread->handle = std::thread([thread] {
            set_scratch_initial_size(thread->scratch_size);
            s64 status = thread->procedure(thread);
            // Freed before done is announced, so results the procedure leaves for its caller must
            // not lie in this thread's scratch storage.
            scratch.blocks.clear();
            {
                std::lock_guard<std::mutex> hold(thread->lock);
                thread->exit_status = status;
                thread->done = true;
                thread->ended.notify_all();
            }
            if (thread->end_call) thread->end_call();
            let_go(thread);
        });
    } catch (const std::system_error &error) {
        // No thread came into being to release its hold, so it is taken back here. The caller's
        // hold remains and the object can be started again.
        thread->holders.fetch_sub(1, std::memory_order_relaxed);
        log_error("Unable to start a thread: %", error.what());
        return false;
    }
    return true;
}

// A negative timeout waits without limit, 0 only looks, and a positive one waits at most that
// long. A thread never started, or already joined, counts as finished.
bool thread_finished(Thread *thread, s32 timeout_ms) {
    if (!thread || !thread->handle.joinable()) return true;
    std::unique_lock<std::mutex> hold(thread->lock);
    if (timeout_ms < 0) thread->ended.wait(hold, [thread] { return thread->done; });
    else if (timeout_ms > 0)
        thread->ended.wait_for(hold, std::chrono::milliseconds(timeout_ms), [thread] { return thread->done; });
    return thread->done;
}

void release_thread(Thread *thread) {
    // Waits for the end call too, not just the procedure. The object itself stays until
    // free_thread_object.
    if (thread && thread->handle.joinable()) thread->handle.join();
}

// ---- Whole files -------------------------------------------------------------------

bool read_whole_file(std::string_view path, s64 most_bytes, std::string &bytes, std::string &reason) {
    std::string name(path);
    // O_NONBLOCK keeps the open of a pipe from waiting for a writer; the check for a regular file
    // then turns it away.
    int file = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info;
    if (file < 0 || fstat(file, &info) != 0) {
        reason = std::strerror(errno);
        if (file >= 0) close(file);
        return false;
    }
    // Checked before the resize, so most_bytes also bounds the memory taken. A file of exactly
    // that size is accepted.
    if (!S_ISREG(info.st_mode) || info.st_size > most_bytes) {
        reason = S_ISREG(info.st_mode) ? "the file is too large" : "not a regular file";
        close(file);
        return false;
    }
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = read(file, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(file);
    // The file ended before the size fstat gave. bytes has already been resized and partly filled,
    // so the caller must not use it after false.
    if (got != bytes.size()) {
        reason = "the file changed while it was read";
        return false;
    }
    return true;
}

// The new contents go to a temporary file that is renamed over the old one only when complete, so
// a reader of path sees the old bytes or the new, not a mixture.
bool replace_file_contents(const std::string &path, std::string_view bytes, std::string &reason) {
    struct stat original;
    if (stat(path.c_str(), &original) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    std::string name(file_name_of_path(path));
    std::string folder = path.substr(0, path.size() - name.size());
    // In the same folder, so the rename stays within one file system. For /a/b.jpg it is
    // /a/.b.jpg.saving- and six characters that mkostemp fills in.
    std::string temporary = folder + "." + name + ".saving-XXXXXX";
    int file = mkostemp(temporary.data(), O_CLOEXEC);
    if (file < 0) {
        reason = std::strerror(errno);
        return false;
    }
    // mkostemp makes the file private to its owner, so the original's permission bits are copied
    // over.
    bool ok = fchmod(file, original.st_mode & 07777) == 0;
    if (fchown(file, original.st_uid, original.st_gid) != 0) {
        // Another owner is kept only where the system lets us: the group, then nothing.
        if (fchown(file, static_cast<uid_t>(-1), original.st_gid) != 0) errno = 0;
    }
    // Clears what the ownership calls left behind, so that the error picked up after the writing
    // is its own. A write that returns 0 sets no errno and is reported as EIO.
    if (ok) errno = 0;
    size_t written = 0;
    while (ok && written < bytes.size()) {
        ssize_t n = write(file, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else written += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the name on an
    // incomplete file.
    ok = ok && fsync(file) == 0;
    int error = errno ? errno : EIO;
    // close can still report a failed write. An earlier failure keeps its own error.
    if (close(file) != 0 && ok) ok = false, error = errno;
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) ok = false, error = errno;
    if (!ok) {
        // The original has not been touched at this point. The error was saved earlier because
        // unlink may change errno.
        unlink(temporary.c_str());
        reason = std::strerror(error);
    }
    return ok;
}
