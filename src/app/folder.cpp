// The working directory's images in folder order, kept up to date by
// watching the folder rather than listing it at every step: the folder thread
// lists it once, then applies what the system says changed, probing new and
// rewritten files in the background. Where the folder cannot be watched, or
// the watch loses track, it lists the folder again, also in the background.
// A question about a neighbour first takes the changes that wait and probes
// the changed names that could come between, so its answer is the one a
// fresh listing would give; the rest is probed by the folder thread.
#include "app/viewer.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

// ---- The folder thread and what it shares ------------------------------------------------

namespace {
// Fallback: how often the folder thread looks whether an unwatched folder changed.
const s32 UNWATCHED_LOOK_MS = 1000;

struct Folder_State {
    std::mutex lock;
    std::condition_variable first_listing;
    Folder_Watch *watch = nullptr;        // set before the thread starts, freed after it ends
    Thread *thread = nullptr;             // the starting thread's
    void (*change_call)() = nullptr;      // set before the thread starts
    std::atomic<u64> generation{0};       // counts changes to the order
    std::atomic<bool> stopping{false};
    std::atomic<bool> held{false};        // tests: the thread leaves changes alone
    // Under the lock:
    Folder_Order order;
    bool tried = false;                   // a first listing was tried
    bool listed = false;                  // the order stands for the folder (false: its last listing failed)
    bool relist = false;                  // the watch lost track: only a listing tells
    bool listing = false;                 // a listing is being made, to replace the order when done
    u64 changes_seen = 0;
    std::map<std::string, u64> unprobed;  // names changed and not probed since, with the change's count
    std::vector<std::string> written;     // names of files finished since the main thread last looked
    File_Identity listed_as;              // the folder when last listed (unwatched: a change shows here)
};
Folder_State folder;

// A folder that cannot be listed (removed, unreadable) is said once on
// standard error, and again only after it could be listed in between.
bool folder_failure_said = false;

void report_folder(bool listed, const std::string &reason) {
    if (listed) folder_failure_said = false;
    else if (!folder_failure_said) {
        folder_failure_said = true;
        log_error("%", reason);
    }
}

void order_changed() {
    folder.generation.fetch_add(1);
    if (folder.change_call) folder.change_call();
}

// Takes the changes that wait (lock held): names gone leave the order at
// once, changed ones wait to be probed.
void take_changes() {
    std::vector<Folder_Change> changes;
    read_folder_changes(folder.watch, changes);
    bool removed = false, written = false;
    for (Folder_Change &change : changes) {
        if (change.kind == WATCH_LOST) {
            folder.relist = true;
        } else if (change.kind == NAME_GONE) {
            removed = order_remove(folder.order, change.name) || removed;
            // A listing under way may have seen the name before it went: it is
            // probed again once that listing has replaced the order.
            if (folder.listing) folder.unprobed[change.name] = ++folder.changes_seen;
            else folder.unprobed.erase(change.name);
        } else {
            if (change.kind == NAME_WRITTEN && folder.written.size() < 4096) {
                folder.written.push_back(change.name);
                written = true;
            }
            folder.unprobed[std::move(change.name)] = ++folder.changes_seen;
        }
    }
    if (removed) order_changed();
    // A file finished may be the one on screen, shown again at once.
    else if (written && folder.change_call) folder.change_call();
    // Names left to probe are the folder thread's, whoever took them.
    if (!changes.empty()) interrupt_folder_wait(folder.watch);
}

// The answer of a probe of `name` (lock held); true when the order changed.
bool apply_probe(const std::string &name, bool is_image) {
    return is_image ? order_insert(folder.order, name) : order_remove(folder.order, name);
}

void collect_image(const Folder_Entry &entry, void *order) {
    if (probe_image_file(scratch_c_string(entry.full_path)))
        order_append(*static_cast<Folder_Order *>(order), entry.name);
}

// Lists and probes the whole folder into a new order (no lock held meanwhile).
void list_again() {
    {
        std::lock_guard<std::mutex> hold(folder.lock);
        folder.listing = true;
    }
    File_Identity before = file_identity(".");  // before the listing: a change during it shows later
    std::string_view where = working_directory();
    std::string reason = where.empty() ? "Unable to get the current directory." : "";
    Folder_Order fresh;
    bool listed = !where.empty() && list_folder(where, collect_image, &fresh, &reason);
    report_folder(listed, reason);
    sort_folder_order(fresh);
    bool was_listed;
    {
        std::lock_guard<std::mutex> hold(folder.lock);
        was_listed = folder.listed;
        folder.order = std::move(fresh);
        folder.listing = false;
        folder.listed = listed;
        folder.tried = true;
        folder.listed_as = before;
    }
    folder.first_listing.notify_all();
    // A folder that still cannot be listed has not changed: no one need look again.
    if (listed || was_listed) order_changed();
    reset_scratch_storage();
}

// Probes the names changed, one at a time, without holding the lock while a
// file is read; a name changed again meanwhile is probed again.
void probe_changed_names() {
    bool changed = false;
    while (!folder.stopping) {
        std::string name;
        u64 seen = 0;
        {
            std::lock_guard<std::mutex> hold(folder.lock);
            if (folder.unprobed.empty() || folder.relist) break;
            name = folder.unprobed.begin()->first;
            seen = folder.unprobed.begin()->second;
        }
        bool is_image = probe_image_file(name.c_str());
        std::lock_guard<std::mutex> hold(folder.lock);
        auto found = folder.unprobed.find(name);
        if (found == folder.unprobed.end() || found->second != seen) continue;  // gone or changed again
        folder.unprobed.erase(found);
        if (apply_probe(name, is_image)) {
            folder.generation.fetch_add(1);
            changed = true;
        }
    }
    if (changed && folder.change_call) folder.change_call();
}

s64 thread_proc_folder(Thread *) {
    list_again();
    bool watched = watching(folder.watch);
    while (!folder.stopping) {
        wait_for_folder_changes(folder.watch, watched ? -1 : UNWATCHED_LOOK_MS);
        while (folder.held && !folder.stopping) sleep_ms(2);
        if (folder.stopping) break;
        bool relist;
        {
            std::lock_guard<std::mutex> hold(folder.lock);
            take_changes();
            if (!watched && !same_file_version(folder.listed_as, file_identity("."))) folder.relist = true;
            relist = folder.relist;
            folder.relist = false;
        }
        if (relist) list_again();
        probe_changed_names();
    }
    return 0;
}

// True when `name` comes after `from` and before `to` going that way round
// the order (wrapping): a name that would stand between them.
bool between(Direction direction, std::string_view from, std::string_view name, std::string_view to) {
    if (direction == PREVIOUS) std::swap(from, to);
    s64 after_from = compare_paths(name, from), before_to = compare_paths(name, to);
    if (compare_paths(from, to) < 0) return after_from > 0 && before_to < 0;
    return name != (direction == NEXT ? from : to) && (after_from > 0 || before_to < 0);
}

// The changed name nearest to `on_screen` that way round, other than it; null when none.
const std::string *nearest_unprobed(Direction direction, const std::string &on_screen) {
    auto &names = folder.unprobed;
    if (names.empty()) return nullptr;
    if (direction == NEXT) {
        auto at = names.upper_bound(on_screen);
        if (at == names.end()) at = names.begin();
        if (at->first == on_screen && ++at == names.end()) at = names.begin();
        return at->first == on_screen ? nullptr : &at->first;
    }
    auto at = names.lower_bound(on_screen);
    at = at == names.begin() ? std::prev(names.end()) : std::prev(at);
    if (at->first == on_screen) at = at == names.begin() ? std::prev(names.end()) : std::prev(at);
    return at->first == on_screen ? nullptr : &at->first;
}
}  // namespace

void start_folder(void (*change_call)(), bool watch) {
    stop_folder();
    std::string reason;
    folder.watch = watch ? watch_folder(working_directory(), &reason) : unwatched_folder();
    folder.change_call = change_call;
    folder.stopping = false;
    folder.tried = folder.listed = folder.relist = false;
    folder.unprobed.clear();
    folder.order = Folder_Order{};
    folder.thread = new_thread_object();
    create_thread(folder.thread, thread_proc_folder, LOADER_SCRATCH_SIZE);
    if (!start_thread(folder.thread)) {
        // No thread: the one listing is made here.
        list_again();
    }
}

void stop_folder() {
    if (!folder.thread) return;
    folder.stopping = true;
    interrupt_folder_wait(folder.watch);
    thread_finished(folder.thread, -1);
    release_thread(folder.thread);
    free_thread_object(folder.thread);
    folder.thread = nullptr;
    end_folder_watch(folder.watch);
    folder.watch = nullptr;
}

u64 folder_generation() { return folder.generation.load(); }

void folder_lose_track() { lose_track_of_folder(folder.watch); }

void hold_folder_thread(bool held) {
    folder.held = held;
    if (!held) interrupt_folder_wait(folder.watch);
}

bool folder_neighbour(const std::string &on_screen, Direction direction, std::string &name) {
    std::unique_lock<std::mutex> hold(folder.lock);
    folder.first_listing.wait(hold, [] { return folder.tried || folder.stopping; });
    if (watching(folder.watch)) take_changes();
    // The folder itself removed: while it is the working directory its watch
    // is never told (only that its files went), so a stat asks at each question.
    if (folder.listed && folder_removed(".")) {
        folder.listed = false;
        folder.relist = true;
        interrupt_folder_wait(folder.watch);
    }
    if (!folder.listed) {
        // It may be listable again (its permissions given back): the folder
        // thread tries, in the background.
        folder.relist = true;
        interrupt_folder_wait(folder.watch);
        return false;
    }
    bool changed = false;
    for (;;) {
        s64 n = order_size(folder.order);
        std::string_view neighbour = on_screen;  // an empty order: the image itself
        if (n > 0)
            neighbour = order_name(folder.order,
                                   neighbour_index(direction, place_in_folder_order(folder.order, on_screen), n));
        // The nearest changed name: when it is not between (nor the neighbour
        // itself, which may have stopped being an image), none further is.
        // While a listing is made to replace the order, what is known serves:
        // a name probed now would be lost when the listing replaces the order.
        const std::string *nearest = folder.listing ? nullptr : nearest_unprobed(direction, on_screen);
        if (!nearest || (*nearest != neighbour && !between(direction, on_screen, *nearest, neighbour))) {
            name = neighbour;
            break;
        }
        // It could come between: probed now, as a listing would.
        std::string candidate = *nearest;
        folder.unprobed.erase(candidate);
        if (apply_probe(candidate, probe_image_file(candidate.c_str()))) {
            folder.generation.fetch_add(1);
            changed = true;
        }
    }
    hold.unlock();
    if (changed && folder.change_call) folder.change_call();
    return true;
}

bool folder_place(const std::string &name, s64 &index, s64 &count) {
    std::lock_guard<std::mutex> hold(folder.lock);
    if (!folder.tried) return false;
    Order_Place place = place_in_folder_order(folder.order, name);
    index = place.index;
    count = order_size(folder.order);
    return place.found;
}

std::vector<std::string> take_written_names() {
    std::lock_guard<std::mutex> hold(folder.lock);
    if (watching(folder.watch)) take_changes();
    std::vector<std::string> names;
    names.swap(folder.written);
    return names;
}

std::vector<std::string> folder_names() {
    std::lock_guard<std::mutex> hold(folder.lock);
    std::vector<std::string> names;
    for (s64 i = 0; i < order_size(folder.order); ++i) names.emplace_back(order_name(folder.order, i));
    return names;
}

bool folder_order_now(Folder_Order &order, u64 &generation) {
    std::lock_guard<std::mutex> hold(folder.lock);
    generation = folder.generation.load();
    if (!folder.tried) return false;
    order = folder.order;
    return true;
}

bool folder_settled() {
    std::lock_guard<std::mutex> hold(folder.lock);
    if (watching(folder.watch)) take_changes();
    return folder.tried && folder.unprobed.empty() && !folder.relist;
}

void visitor(const Folder_Entry &entry, void *folder_order) {
    // Extension plays no part: the header decides.
    if (probe_image_file(scratch_c_string(entry.full_path)))
        static_cast<std::vector<std::string> *>(folder_order)->emplace_back(entry.name);
}
