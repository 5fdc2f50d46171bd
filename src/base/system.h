// Base facilities: text printing, per-thread scratch storage, threads, folder
// listing, working directory, sleeping, program arguments.
// Printing and scratch storage may be used from any thread; each thread's
// scratch storage is its own. POSIX backend (system_posix.cpp).
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

using u8  = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s32 = std::int32_t;
using s64 = std::int64_t;
using f32 = float;
using f64 = double;

struct Vector2 {
    f32 x = 0;
    f32 y = 0;
};

// ---- Formatting: each % in a format takes the next value's text form --------

inline void append_value(std::string &out, std::string_view text) { out += text; }
inline void append_value(std::string &out, const char *text) { out += text; }
inline void append_value(std::string &out, const std::string &text) { out += text; }
inline void append_value(std::string &out, bool value) { out += value ? "true" : "false"; }

// Shortest digits that read back as the same 32-bit float, never an exponent.
void append_value(std::string &out, f32 value);
void append_value(std::string &out, double value);

template <typename Integer>
    requires(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool> &&
             !std::is_same_v<Integer, char>)
void append_value(std::string &out, Integer value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// A % with no value left prints as itself, so a short argument list cannot read past the end.
inline void format_into(std::string &out, std::string_view format) { out += format; }

template <typename First, typename... Rest>
void format_into(std::string &out, std::string_view format, const First &first, const Rest &...rest) {
    size_t percent = format.find('%');
    if (percent == std::string_view::npos) {
        out += format;
        return;
    }
    out += format.substr(0, percent);
    append_value(out, first);
    format_into(out, format.substr(percent + 1), rest...);
}

template <typename... Values>
std::string format_text(std::string_view format, const Values &...values) {
    std::string out;
    format_into(out, format, values...);
    return out;
}

// Writes to standard output and flushes, so a pipe or file sees each line at once.
void write_standard_output(std::string_view text);
void write_standard_error(std::string_view text);

template <typename... Values>
void print_formatted(std::string_view format, const Values &...values) {
    write_standard_output(format_text(format, values...));
}

// As print_formatted, with a line break appended when the message has none.
template <typename... Values>
void log_message(std::string_view format, const Values &...values) {
    std::string text = format_text(format, values...);
    if (text.empty() || text.back() != '\n') text += '\n';
    write_standard_output(text);
}

template <typename... Values>
void log_error(std::string_view format, const Values &...values) {
    std::string text = format_text(format, values...);
    if (text.empty() || text.back() != '\n') text += '\n';
    write_standard_error(text);
}

// ---- UTF-8 ---------------------------------------------------------------------

// The code point at `at`, advancing past it; a malformed sequence gives U+FFFD
// and advances one byte.
u32 next_code_point(std::string_view text, size_t &at);

// ---- Program arguments -------------------------------------------------------

void remember_program_arguments(int argc, char **argv);
std::vector<std::string_view> program_arguments();
// A part of the program in a file of its own, named after the running program
// (NAME + suffix): beside it (a build) or in its private folder (installed).
// Empty when neither has one that can be read.
std::string program_part_path(std::string_view suffix);

// The text after the last slash or backslash; the whole path when it has neither.
std::string_view file_name_of_path(std::string_view path);

// ---- Scratch storage: per thread, grows, reset as a whole ----------------------

void *scratch_allocate(size_t size);
std::string_view scratch_copy(std::string_view text);
const char *scratch_c_string(std::string_view text);  // NUL-terminated copy
void reset_scratch_storage();
size_t scratch_capacity();  // bytes reserved by this thread's scratch storage

// Hands the pages the allocator holds free (in every thread's arena) back to
// the system: the allocator keeps what a step freed for the next, and at rest
// that is memory the viewer holds for nothing.
void give_back_free_memory();

// ---- Working directory, folder listing, sorting, sleeping --------------------

// In this thread's scratch storage; "" when it cannot be read (removed, say).
std::string_view working_directory();

// Which file a name stands for, and its version: a file rewritten, replaced
// or removed has another identity. `exists` false when it cannot be looked at.
struct File_Identity {
    bool exists = false;
    u64  device = 0, inode = 0;
    s64  size = 0, modified_ns = 0, changed_ns = 0;
};
File_Identity file_identity(std::string_view path);
inline bool same_file_version(const File_Identity &a, const File_Identity &b) {
    return a.exists == b.exists && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

// Reads a regular file whole, up to `most_bytes`; false with the reason.
bool read_whole_file(std::string_view path, s64 most_bytes, std::string &bytes, std::string &reason);
// Replaces the file's contents safely: written whole and synced under a
// temporary name beside it, with its permissions (and owner, where allowed),
// then renamed over it. On any failure the file is as it was.
bool replace_file_contents(const std::string &path, std::string_view bytes, std::string &reason);

// True when that folder has been removed, though still open (as the working
// directory is): the system tells a watch of it only once nothing holds it.
bool folder_removed(std::string_view path);

struct Folder_Entry {
    std::string_view name;       // as stored, in scratch storage, valid during the visit
    std::string_view full_path;  // the folder as passed, "/", then name
};

using Folder_Visitor = void (*)(const Folder_Entry &entry, void *user_data);

// Visits every file of exactly that folder: regular files and links to them,
// hidden ones included; never folders, links to folders, pipes or devices.
// False, with the reason when asked for, when the folder cannot be opened;
// nothing is printed: the caller decides whether and how often to say so.
bool list_folder(std::string_view folder, Folder_Visitor visitor, void *user_data, std::string *reason = nullptr);

// ---- Watching a folder ---------------------------------------------------------
// What the system says changed in one folder: a name that may now stand for
// another file (created, its permissions changed), one that stands for a
// file finished (written and closed, or moved in whole), a name gone
// (deleted, moved out), or that the watch lost track (its queue overflowed,
// the folder itself went away), after which only a new listing tells what is there.

enum Folder_Change_Kind : u32 { NAME_CHANGED = 0, NAME_GONE = 1, WATCH_LOST = 2, NAME_WRITTEN = 3 };
struct Folder_Change {
    Folder_Change_Kind kind = NAME_CHANGED;
    std::string name;
};

struct Folder_Watch;
// Always an object to wait on; `watching` false when the system cannot watch
// that folder (no inotify, too many watches), the reason in `reason`.
Folder_Watch *watch_folder(std::string_view folder, std::string *reason = nullptr);
Folder_Watch *unwatched_folder();  // only to wait on, as where the system cannot watch
void end_folder_watch(Folder_Watch *watch);
bool watching(const Folder_Watch *watch);
// Appends the changes that wait now to `changes`, without waiting for more.
// Any thread; callers serialise their reads.
void read_folder_changes(Folder_Watch *watch, std::vector<Folder_Change> &changes);
// Sleeps until changes wait, interrupt_folder_wait is called or timeout_ms
// passes (-1: no limit).
void wait_for_folder_changes(Folder_Watch *watch, s32 timeout_ms);
void interrupt_folder_wait(Folder_Watch *watch);
// Makes the next read report WATCH_LOST, as an overflowing queue does.
void lose_track_of_folder(Folder_Watch *watch);

using Compare_Strings = s64 (*)(std::string_view a, std::string_view b);
void sort_in_place(std::vector<std::string> &list, Compare_Strings compare);

void sleep_ms(s32 milliseconds);

// Background work: the calling thread, or a process of ours, yields to the
// others (the main thread drawing) when the cores are all busy. It cannot
// be raised again.
void lower_thread_priority();
void lower_process_priority(int pid);

// Asks the system for every page of a large buffer that is about to be
// written whole, at once: a fault per page costs more on some machines
// (virtualised page tables).
// Small buffers, or a system that cannot, are left to fault as they are written.
void populate_pages(void *buffer, size_t length);
// Seconds on a clock that only goes forward (not the time of day).
f64 monotonic_seconds();

// ---- Threads -----------------------------------------------------------------
// One run per Thread object. Everything the procedure wrote is visible to the
// caller once thread_finished has returned true.

struct Thread;
using Thread_Procedure = s64 (*)(Thread *thread);

Thread *new_thread_object();
// Frees the object; a thread still running is let go: it runs to its end and
// the object is freed then, so nobody waits for it.
void free_thread_object(Thread *thread);
bool create_thread(Thread *thread, Thread_Procedure procedure, size_t scratch_size);
// What the procedure works on, set before the thread starts.
void set_thread_data(Thread *thread, void *data);
void *thread_data(Thread *thread);
// Called on the thread once it counts as finished: a waiter woken by it
// sees it finished.
void set_thread_end_call(Thread *thread, void (*call)());
bool start_thread(Thread *thread);
// Waits at most timeout_ms (0: no wait, -1: no limit), asleep until the thread
// ends. A thread that never started counts as finished.
bool thread_finished(Thread *thread, s32 timeout_ms);
void release_thread(Thread *thread);
