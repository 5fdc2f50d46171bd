// The desktop's trash on POSIX systems. The .trashinfo is created exclusively
// before the file moves, so two programs trashing files of one name never
// share an entry, and the move is a rename within one file system: the file
// is either still where it was or wholly in the trash.
#include "base/trash.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Tries of NAME, NAME.2, ... before the trash counts as full for that name.
const s32 MOST_NAME_TRIES = 10000;

std::string error_text(int error) { return std::strerror(error); }

// The folder and its parents; those made here are private (0700).
bool make_private_folders(const std::string &path, std::string &reason) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            reason = format_text("%: %", part, error_text(errno));
            return false;
        }
    }
    return true;
}

std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string home_data_folder() {
    const char *data = std::getenv("XDG_DATA_HOME");
    if (data && data[0] == '/') return data;
    const char *home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.local/share";
    return {};
}

// The top folder of the file system `device` that holds `folder`: the last
// one on the way up still on that device.
std::string top_folder(std::string folder, dev_t device) {
    while (folder != "/") {
        std::string parent = folder_of(folder);
        struct stat info;
        if (stat(parent.c_str(), &info) != 0 || info.st_dev != device) break;
        folder = parent;
    }
    return folder;
}

// A trash folder we may use: a real folder (not a link), of ours.
bool usable_trash_folder(const std::string &path, std::string &reason) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        reason = format_text("%: %", path, error_text(errno));
        return false;
    }
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid()) {
        reason = format_text("% is not a trash folder of this user", path);
        return false;
    }
    return true;
}

// Where the file's trash is and how its .trashinfo names the file.
struct Trash_Place {
    std::string folder;
    std::string path_in_info;
};

bool find_trash(const std::string &absolute_path, const struct stat &file, Trash_Place &place, std::string &reason) {
    std::string data = home_data_folder();
    if (!data.empty()) {
        struct stat data_info;
        if (make_private_folders(data, reason) && stat(data.c_str(), &data_info) == 0 &&
            data_info.st_dev == file.st_dev) {
            place.folder = data + "/Trash";
            place.path_in_info = absolute_path;
            return make_private_folders(place.folder, reason);
        }
    }
    // Another file system: its own trash, the path relative to its top.
    std::string top = top_folder(folder_of(absolute_path), file.st_dev);
    place.path_in_info = absolute_path.substr(top == "/" ? 1 : top.size() + 1);
    std::string uid = format_text("%", static_cast<u64>(getuid()));
    std::string shared = top == "/" ? "/.Trash" : top + "/.Trash";
    struct stat shared_info;
    // The shared one only when nobody could have put a link or a trap there.
    if (lstat(shared.c_str(), &shared_info) == 0 && S_ISDIR(shared_info.st_mode) && (shared_info.st_mode & S_ISVTX)) {
        std::string reason_shared;
        if (usable_trash_folder(shared + "/" + uid, reason_shared)) {
            place.folder = shared + "/" + uid;
            return true;
        }
    }
    place.folder = (top == "/" ? std::string() : top) + "/.Trash-" + uid;
    if (!usable_trash_folder(place.folder, reason)) {
        reason = format_text("no trash can be made on that file system (%)", reason);
        return false;
    }
    return true;
}

bool write_whole(int file, const std::string &bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = write(file, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

Local_Time local_time_now() {
    std::time_t now = std::time(nullptr);
    struct tm parts {};
    localtime_r(&now, &parts);
    return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
}

std::string two_digits(s32 value) { return format_text(value < 10 ? "0%" : "%", value); }

}  // namespace

std::string escaped_trash_path(std::string_view path) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (char c : path) {
        u8 byte = static_cast<u8>(c);
        bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                     std::strchr("-_.!~*'()/", byte) != nullptr;
        if (plain && byte != 0) {
            out += c;
        } else {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 15];
        }
    }
    return out;
}

std::string trash_info_text(std::string_view path, Local_Time t) {
    return format_text("[Trash Info]\nPath=%\nDeletionDate=%-%-%T%:%:%\n", escaped_trash_path(path), t.year,
                       two_digits(t.month), two_digits(t.day), two_digits(t.hour), two_digits(t.minute),
                       two_digits(t.second));
}

std::string trash_name(std::string_view name, s32 attempt) {
    if (attempt <= 1) return std::string(name);
    // Before the extension, so that the trashed copy still opens as what it is.
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return format_text("%.%", name, attempt);
    return format_text("%.%%", name.substr(0, dot), attempt, name.substr(dot));
}

bool move_to_trash(const std::string &absolute_path, Trashed_File &trashed, std::string &reason) {
    struct stat file;
    if (absolute_path.empty() || absolute_path[0] != '/' || lstat(absolute_path.c_str(), &file) != 0) {
        reason = format_text("%: %", absolute_path, error_text(absolute_path.empty() ? ENOENT : errno));
        return false;
    }
    Trash_Place place;
    if (!find_trash(absolute_path, file, place, reason)) return false;
    std::string files = place.folder + "/files", info = place.folder + "/info";
    if (!usable_trash_folder(files, reason) || !usable_trash_folder(info, reason)) return false;

    std::string name(file_name_of_path(absolute_path));
    std::string text = trash_info_text(place.path_in_info, local_time_now());
    for (s32 attempt = 1; attempt <= MOST_NAME_TRIES; ++attempt) {
        std::string candidate = trash_name(name, attempt);
        std::string info_path = info + "/" + candidate + ".trashinfo";
        int entry = open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (entry < 0 && errno == EEXIST) continue;
        if (entry < 0) {
            reason = format_text("%: %", info_path, error_text(errno));
            return false;
        }
        bool written = write_whole(entry, text);
        int write_error = errno;
        if (close(entry) != 0 && written) written = false, write_error = errno;
        std::string trashed_path = files + "/" + candidate;
        struct stat taken;
        if (written && lstat(trashed_path.c_str(), &taken) == 0) {
            // A file left in files/ without its entry: that name stays taken.
            unlink(info_path.c_str());
            continue;
        }
        if (!written) {
            unlink(info_path.c_str());
            reason = format_text("%: %", info_path, error_text(write_error ? write_error : EIO));
            return false;
        }
        if (rename(absolute_path.c_str(), trashed_path.c_str()) != 0) {
            int move_error = errno;
            unlink(info_path.c_str());
            reason = error_text(move_error);
            return false;
        }
        trashed = {absolute_path, trashed_path, info_path};
        return true;
    }
    reason = format_text("the trash holds % files named %", MOST_NAME_TRIES, name);
    return false;
}

bool restore_from_trash(const Trashed_File &trashed, std::string &reason) {
    // Never over a file that took the name meanwhile.
    if (renameat2(AT_FDCWD, trashed.trashed_path.c_str(), AT_FDCWD, trashed.original_path.c_str(),
                  RENAME_NOREPLACE) != 0) {
        int error = errno;
        struct stat there;
        if (error != EINVAL && error != ENOSYS) {
            reason = format_text("%: %", trashed.original_path, error_text(error));
            return false;
        }
        // A file system without renames that refuse to replace: look first.
        if (lstat(trashed.original_path.c_str(), &there) == 0) {
            reason = format_text("%: %", trashed.original_path, error_text(EEXIST));
            return false;
        }
        if (rename(trashed.trashed_path.c_str(), trashed.original_path.c_str()) != 0) {
            reason = format_text("%: %", trashed.original_path, error_text(errno));
            return false;
        }
    }
    unlink(trashed.info_path.c_str());
    return true;
}

bool delete_for_ever(const std::string &path, std::string &reason) {
    if (unlink(path.c_str()) == 0) return true;
    reason = format_text("%: %", path, error_text(errno));
    return false;
}
