// The desktop's trash, as the freedesktop Trash standard lays it out: a file
// moved into the trash of its own file system with a .trashinfo written
// first, put back where it was, or deleted for ever. A file is never lost on
// the way: every failure leaves it where it was. Any thread; callers keep two
// actions on one file from running at once. POSIX (trash_posix.cpp).
#pragma once

#include "base/system.h"

#include <string>
#include <string_view>

struct Trashed_File {
    std::string original_path;  // absolute, where it is put back
    std::string trashed_path;   // the file in the trash's files/
    std::string info_path;      // its .trashinfo in the trash's info/
};

// Moves the file at that absolute path to the trash: the home trash
// ($XDG_DATA_HOME/Trash) when it is on the same file system, else the
// volume's $topdir/.Trash/UID (only when that folder is safe: not a link,
// sticky) or $topdir/.Trash-UID. A name the trash holds already is kept
// apart as NAME.2.EXT, NAME.3.EXT and so on. False, with the reason, when
// the file stays where it was.
bool move_to_trash(const std::string &absolute_path, Trashed_File &trashed, std::string &reason);
// Puts a trashed file back and removes its .trashinfo; never over a file
// that took its name meanwhile.
bool restore_from_trash(const Trashed_File &trashed, std::string &reason);
bool delete_for_ever(const std::string &path, std::string &reason);

// A path as a .trashinfo writes it: every byte but letters, digits and
// -_.!~*'()/ as %XX.
std::string escaped_trash_path(std::string_view path);
// The whole .trashinfo text for that path (absolute, or relative to the
// volume's top folder) deleted at that local date and time.
struct Local_Time {
    s32 year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
std::string trash_info_text(std::string_view path, Local_Time deleted);
// The name a trash keeps the `attempt`th file of that name under (1: the name itself).
std::string trash_name(std::string_view name, s32 attempt);
