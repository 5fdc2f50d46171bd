// Thumbnails for the grid, made by two worker threads so that both cores work
// and the window never waits: from the desktop's thumbnail cache when it holds
// one for this version of the file, else decoded in the decoding processes
// (reduced inside the decoder where it can be) and written to the cache for
// the next time and for the file manager. Once the cells wanted are done, the
// rest of a folder of moderate size is made into the cache alone (nothing of
// it held), so that scrolling anywhere in it finds its thumbnails made. Cached files are read by the
// decoding processes too: anyone can write them.
#include "app/viewer.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const s32 WORKER_COUNT = 2;

// A thumbnail made, to be written to the cache once the cells wanted are
// done: the grid does not wait for the encoding and the disk.
struct Pending_Save {
    std::string folder, name;
    Bitmap picture;
    Thumbnail_Keys keys;
};

struct Thumbnail_Work {
    std::mutex lock;
    std::condition_variable work_came;
    // Under the lock:
    std::deque<std::string> wanted;  // most wanted first
    std::set<std::pair<std::string, s32>> in_flight;  // name and side being made
    std::vector<Thumbnail_Result> done;
    std::deque<Pending_Save> saves;
    s32 saving = 0;  // saves being written
    // The rest of the folder, made into the cache only, when nothing else waits.
    std::deque<std::string> fill;
    s32 filling = 0;
    s64 filled = 0;            // made since the fill was last said done
    bool fill_done = false;    // the fill ran out and has not been said so
    s32 side = DEFAULT_THUMBNAIL_SIDE;
    std::string folder;  // the working directory, absolute
    bool started = false;
    bool held = false;  // tests: workers wait before making what they took
};
// Never destroyed: its workers wait on it for the whole life of the process,
// and a condition variable destroyed under waiters never returns.
Thumbnail_Work &work = *new Thumbnail_Work;

// The cache's folder ($XDG_CACHE_HOME/thumbnails, else ~/.cache/thumbnails);
// empty when neither is known. Read once, before the workers start.
std::string cache_root;
// Set once writing to the cache failed, which is said once: thumbnails are
// then made for the grid alone.
std::atomic<bool> cache_unwritable{false};

std::string find_cache_root() {
    const char *cache = std::getenv("XDG_CACHE_HOME");
    if (cache && cache[0] == '/') return std::string(cache) + "/thumbnails";
    const char *home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.cache/thumbnails";
    return {};
}

s64 whole_seconds(s64 ns) { return ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000); }

// The folder and its parents, made private (0700) where they are made here.
bool make_folders(const std::string &path, std::string &reason) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            reason = format_text("%: %", part, std::strerror(errno));
            return false;
        }
    }
    return true;
}

// Written whole under a temporary name in the same folder, then renamed over
// the name: a reader sees the old file or the new one, never part of one.
bool write_cache_file(const std::string &folder, const std::string &name, const std::string &bytes,
                      std::string &reason) {
    if (bytes.empty()) {
        reason = "the thumbnail could not be encoded";
        return false;
    }
    if (!make_folders(folder, reason)) return false;
    std::string temporary = folder + "/." + name + ".XXXXXX";
    int file = mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
    if (file < 0) {
        reason = format_text("%: %", folder, std::strerror(errno));
        return false;
    }
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = write(file, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    bool ok = written == bytes.size();
    if (!ok) reason = format_text("%: %", temporary, std::strerror(errno ? errno : EIO));
    if (close(file) != 0 && ok) {
        reason = format_text("%: %", temporary, std::strerror(errno));
        ok = false;
    }
    if (ok && rename(temporary.c_str(), (folder + "/" + name).c_str()) != 0) {
        reason = format_text("%: %", folder, std::strerror(errno));
        ok = false;
    }
    if (!ok) unlink(temporary.c_str());
    return ok;
}

void save_to_cache(const std::string &folder, const std::string &name, const std::string &bytes) {
    if (cache_unwritable.load()) return;
    std::string reason;
    if (!write_cache_file(folder, name, bytes, reason) && !cache_unwritable.exchange(true))
        log_error("Thumbnails are not saved to the cache: %", reason);
}

struct Source_File {
    std::string path;  // absolute
    std::string uri;
    std::string key;   // the cache's file name
    File_Identity identity;
};

// A regular file opened for reading (a pipe or device would block the
// decode), or -1 with the reason.
int open_plain_file(const std::string &path, int flags, std::string &reason) {
    int file = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
    struct stat info;
    if (file >= 0 && (fstat(file, &info) != 0 || !S_ISREG(info.st_mode))) {
        close(file);
        file = -1;
        errno = EINVAL;
    }
    if (file < 0) reason = errno == EINVAL ? "not a regular file" : std::strerror(errno);
    return file;
}

// A cached thumbnail of this version of the file, in that flavour's folder.
bool read_from_cache(Thumbnail_Maker &maker, const Source_File &source, const char *flavour, s32 side,
                     Bitmap &bitmap) {
    std::string path = cache_root + "/" + flavour + "/" + source.key;
    std::string reason;
    // Not through a link: the cache is ours and the desktop's, nothing else's.
    int file = open_plain_file(path, O_NOFOLLOW, reason);
    if (file < 0) return false;
    Thumbnail_Check check;
    bool ok = read_cached_thumbnail(maker, file, side, bitmap, check, reason);
    close(file);
    // The file is another version than the one thumbnailed (or the thumbnail
    // says nothing of which): a new one is made.
    return ok && check.uri_hash == text_hash(source.uri) && check.mtime == whole_seconds(source.identity.modified_ns) &&
           (check.size < 0 || check.size == source.identity.size);
}

std::string failures_folder() { return cache_root + "/fail/orvane-" VIEWER_VERSION; }

void save_later(std::string folder, std::string name, Bitmap picture, Thumbnail_Keys keys) {
    std::lock_guard<std::mutex> hold(work.lock);
    work.saves.push_back({std::move(folder), std::move(name), std::move(picture), std::move(keys)});
}

Thumbnail_Result make_one(Thumbnail_Maker &maker, const std::string &folder, const std::string &name, s32 side) {
    Thumbnail_Result result;
    result.name = name;
    result.side = side;
    Source_File source;
    source.path = folder + "/" + name;
    source.identity = file_identity(source.path);
    result.identity = source.identity;
    if (!source.identity.exists) return result;  // gone: broken until the folder says so
    source.uri = file_uri(source.path);
    source.key = thumbnail_file_name(source.uri);
    size_t flavour = flavour_for_side(side);
    // Thumbnails of the cache's own files are not cached: each would make another.
    bool cacheable = !cache_root.empty() && !source.path.starts_with(cache_root + "/");

    if (cacheable) {
        for (size_t f = flavour; f < std::size(THUMBNAIL_FLAVOURS); ++f)
            if (read_from_cache(maker, source, THUMBNAIL_FLAVOURS[f].folder, side, result.bitmap)) {
                result.from_cache = true;
                return result;
            }
        Bitmap mark;
        if (read_from_cache(maker, source, ("fail/orvane-" VIEWER_VERSION), 0, mark)) {
            result.from_cache = true;
            return result;  // this version failed before
        }
    }

    std::string reason;
    int file = open_plain_file(source.path, 0, reason);
    Bitmap made;
    bool ok = file >= 0 && make_thumbnail(maker, file, THUMBNAIL_FLAVOURS[flavour].side, made, reason);
    if (file >= 0) close(file);
    Thumbnail_Keys keys{source.uri, whole_seconds(source.identity.modified_ns), source.identity.size};
    if (!ok) {
        log_error("%: no thumbnail: %", name, reason);
        if (cacheable) {
            // The failure is recorded as the freedesktop thumbnail standard asks: a 1 x 1 PNG with the keys.
            Bitmap pixel = allocate_bitmap(1, 1, RGBA8);
            if (pixel.data) {
                std::memset(pixel.data.get(), 0, 4);
                save_later(failures_folder(), source.key, std::move(pixel), keys);
            }
        }
        return result;
    }
    result.made = true;
    if (cacheable) {
        // The grid gets a copy; the cache the thumbnail as made.
        result.bitmap = copied_bitmap(made);
        save_later(cache_root + "/" + THUMBNAIL_FLAVOURS[flavour].folder, source.key, std::move(made), keys);
    } else {
        result.bitmap = std::move(made);
    }
    return result;
}

// A thumbnail for the cache alone, unless it holds one (checked when it is
// shown) or a failure of the file already. True when one was made.
bool fill_one(Thumbnail_Maker &maker, const std::string &folder, const std::string &name, s32 side) {
    std::string path = folder + "/" + name;
    if (cache_root.empty() || path.starts_with(cache_root + "/")) return false;
    File_Identity identity = file_identity(path);
    if (!identity.exists) return false;
    std::string uri = file_uri(path), key = thumbnail_file_name(uri);
    size_t flavour = flavour_for_side(side);
    for (size_t f = flavour; f < std::size(THUMBNAIL_FLAVOURS); ++f)
        if (file_identity(cache_root + "/" + THUMBNAIL_FLAVOURS[f].folder + "/" + key).exists) return false;
    if (file_identity(failures_folder() + "/" + key).exists) return false;
    std::string reason;
    int file = open_plain_file(path, 0, reason);
    Bitmap made;
    bool ok = file >= 0 && make_thumbnail(maker, file, THUMBNAIL_FLAVOURS[flavour].side, made, reason);
    if (file >= 0) close(file);
    Thumbnail_Keys keys{uri, whole_seconds(identity.modified_ns), identity.size};
    if (!ok) {
        Bitmap pixel = allocate_bitmap(1, 1, RGBA8);
        if (pixel.data) {
            std::memset(pixel.data.get(), 0, 4);
            save_to_cache(failures_folder(), key, encode_thumbnail_png(pixel, keys, {}));
        }
        return false;
    }
    save_to_cache(cache_root + "/" + THUMBNAIL_FLAVOURS[flavour].folder, key,
                  encode_thumbnail_png(made, keys, {made.image_width, made.image_height}));
    return true;
}

// The grid's atlas holds three channels: grey is spread to them and
// transparency flattened over the grid's background.
Bitmap rgb_thumbnail(const Bitmap &source) {
    if (source.format == RGB8) return {};
    Bitmap out = allocate_bitmap(source.width, source.height, RGB8);
    if (!out.data) return out;
    const u8 back[3] = {static_cast<u8>(BACKGROUND[0] * 255 + 0.5f), static_cast<u8>(BACKGROUND[1] * 255 + 0.5f),
                        static_cast<u8>(BACKGROUND[2] * 255 + 0.5f)};
    s32 channels = channel_count(source.format);
    for (s32 y = 0; y < source.height; ++y) {
        const u8 *in = source.data.get() + y * source.stride;
        u8 *to = out.data.get() + y * out.stride;
        for (s32 x = 0; x < source.width; ++x, in += channels, to += 3) {
            u8 colour[3] = {in[0], channels >= 3 ? in[1] : in[0], channels >= 3 ? in[2] : in[0]};
            u32 alpha = channels == 2 ? in[1] : channels == 4 ? in[3] : 255;
            for (int c = 0; c < 3; ++c) to[c] = static_cast<u8>((colour[c] * alpha + back[c] * (255 - alpha) + 127) / 255);
        }
    }
    out.image_width = source.image_width;
    out.image_height = source.image_height;
    return out;
}

s64 thread_proc_thumbnails(Thread *) {
    // The grid's frames come first when the cores are busy.
    lower_thread_priority();
    Thumbnail_Maker maker;
    for (;;) {
        std::string name, folder, fill_name;
        s32 side = 0;
        Pending_Save save;
        {
            std::unique_lock<std::mutex> hold(work.lock);
            for (;;) {
                while (!work.wanted.empty() && work.in_flight.count({work.wanted.front(), work.side}))
                    work.wanted.pop_front();
                if (!work.wanted.empty() || !work.saves.empty() || !work.fill.empty()) break;
                work.work_came.wait(hold);
            }
            if (work.wanted.empty() && work.saves.empty()) {
                fill_name = std::move(work.fill.front());
                work.fill.pop_front();
                ++work.filling;
                folder = work.folder;
                side = work.side;
            } else if (work.wanted.empty()) {
                save = std::move(work.saves.front());
                work.saves.pop_front();
                ++work.saving;
            } else {
                name = std::move(work.wanted.front());
                work.wanted.pop_front();
                work.in_flight.insert({name, work.side});
                folder = work.folder;
                side = work.side;
                work.work_came.wait(hold, [] { return !work.held; });
            }
        }
        if (!fill_name.empty()) {
            bool made = fill_one(maker, folder, fill_name, side);
            std::lock_guard<std::mutex> hold(work.lock);
            --work.filling;
            work.filled += made;
            if (work.fill.empty() && work.filling == 0) {
                work.fill_done = true;
                wake_main_thread();
            }
            reset_scratch_storage();
            continue;
        }
        if (name.empty()) {
            if (!save.picture.data) continue;
            s32 width = save.picture.image_width, height = save.picture.image_height;
            // A failure's mark says nothing of a picture's size.
            Image_Size shown = save.picture.width == 1 && save.picture.height == 1 ? Image_Size{} : Image_Size{width, height};
            save_to_cache(save.folder, save.name, encode_thumbnail_png(save.picture, save.keys, shown));
            std::lock_guard<std::mutex> hold(work.lock);
            --work.saving;
            if (work.saves.empty() && work.saving == 0) wake_main_thread();  // the grid may say it is done
            continue;
        }
        Thumbnail_Result result = make_one(maker, folder, name, side);
        // Drawn at its own size: the side it was made for is the cell's.
        if (result.bitmap.data) {
            Image_Size box = fit_within({result.bitmap.width, result.bitmap.height}, {side, side});
            if (box.width < result.bitmap.width || box.height < result.bitmap.height) {
                Bitmap smaller = resized_bitmap(result.bitmap, box);
                if (smaller.data) result.bitmap = std::move(smaller);
            }
            Bitmap rgb = rgb_thumbnail(result.bitmap);
            if (rgb.data) result.bitmap = std::move(rgb);
            result.bitmap.image_width = result.bitmap.width;
            result.bitmap.image_height = result.bitmap.height;
        }
        {
            std::lock_guard<std::mutex> hold(work.lock);
            work.in_flight.erase({name, side});
            // Asked for again while it was being made: it is made now, and
            // the plan that asked did not see it yet.
            if (side == work.side)
                work.wanted.erase(std::remove(work.wanted.begin(), work.wanted.end(), name), work.wanted.end());
            work.done.push_back(std::move(result));
        }
        wake_main_thread();
        reset_scratch_storage();
    }
    return 0;
}

void start_workers() {
    cache_root = find_cache_root();
    for (s32 i = 0; i < WORKER_COUNT; ++i) {
        Thread *thread = new_thread_object();
        if (!create_thread(thread, thread_proc_thumbnails, LOADER_SCRATCH_SIZE) || !start_thread(thread))
            log_error("A thumbnail thread cannot be started.");
        free_thread_object(thread);  // runs for the viewer's life, let go
    }
}
}  // namespace

void want_thumbnails(std::vector<std::string> names, s32 side) {
    std::lock_guard<std::mutex> hold(work.lock);
    if (!work.started) {
        work.started = true;
        work.folder = std::string(working_directory());
        start_workers();
    }
    // A thumbnail made and not yet taken is not made again.
    std::set<std::string> done;
    for (const Thumbnail_Result &result : work.done)
        if (result.side == side) done.insert(result.name);
    work.wanted.clear();
    for (std::string &name : names)
        if (!done.count(name)) work.wanted.push_back(std::move(name));
    work.side = side;
    work.work_came.notify_all();
}

void fill_thumbnails(std::vector<std::string> names) {
    std::lock_guard<std::mutex> hold(work.lock);
    if (!work.started) return;
    work.fill.assign(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
    work.fill_done = false;
    work.work_came.notify_all();
}

namespace {
// With work.lock held.
bool idle_locked() {
    return work.wanted.empty() && work.in_flight.empty() && work.done.empty() && work.saves.empty() &&
           work.saving == 0;
}
}  // namespace

bool folder_filled(s64 &made) {
    std::lock_guard<std::mutex> hold(work.lock);
    // The folder is done once every thumbnail is in the cache and the grid
    // has taken its own: another worker may still be making or writing one of
    // the grid's when the last of the rest is written (what ends that work
    // wakes the main thread again).
    if (!work.fill_done || !idle_locked()) return false;
    made = work.filled;
    work.filled = 0;
    work.fill_done = false;
    return true;
}

std::vector<Thumbnail_Result> take_thumbnails() {
    std::lock_guard<std::mutex> hold(work.lock);
    std::vector<Thumbnail_Result> results = std::move(work.done);
    work.done.clear();
    return results;
}

bool thumbnails_idle() {
    std::lock_guard<std::mutex> hold(work.lock);
    return idle_locked();
}

bool thumbnails_working() {
    std::lock_guard<std::mutex> hold(work.lock);
    return !work.wanted.empty() || !work.in_flight.empty();
}

size_t thumbnails_waiting() {
    std::lock_guard<std::mutex> hold(work.lock);
    return work.done.size();
}

size_t thumbnails_in_flight() {
    std::lock_guard<std::mutex> hold(work.lock);
    return work.in_flight.size();
}

void hold_thumbnail_workers(bool held) {
    std::lock_guard<std::mutex> hold(work.lock);
    work.held = held;
    work.work_came.notify_all();
}

void forget_cached_thumbnail(const std::string &name) {
    std::string root = find_cache_root();
    std::string folder(working_directory());
    if (root.empty() || folder.empty()) return;
    std::string key = thumbnail_file_name(file_uri(folder + "/" + name));
    for (const Thumbnail_Flavour &flavour : THUMBNAIL_FLAVOURS) unlink((root + "/" + flavour.folder + "/" + key).c_str());
    unlink((root + "/fail/orvane-" VIEWER_VERSION "/" + key).c_str());
}
