// Acting on the image on screen: to the trash and back, deleting for ever
// after a confirmation, and the notices that say what happened in the
// window. Main thread only. A file acted on is never lost: every failure
// leaves it where it was and says why, on standard error and in the window.
#include "app/viewer.h"
#include "base/trash.h"

#include <mutex>

// How long a notice stays, and how long Shift+Delete waits for its confirmation.
static const f64 NOTICE_SECONDS = 3.0;
static const f64 CONFIRM_SECONDS = 3.0;

// ---- Notices --------------------------------------------------------------------------

static std::string notice_text;
static f64 notice_until = 0;

void show_notice(const std::string &text) {
    notice_text = text;
    notice_until = monotonic_seconds() + NOTICE_SECONDS;
    needs_redraw = true;
}

s32 notice_due_in_ms() {
    if (notice_text.empty()) return -1;
    f64 left = notice_until - monotonic_seconds();
    return left <= 0 ? 0 : static_cast<s32>(left * 1000.0) + 1;
}

// A line across the top of the window, on a band that keeps it readable over any picture.
void draw_notice() {
    if (notice_text.empty()) return;
    if (monotonic_seconds() >= notice_until) {
        notice_text.clear();
        return;
    }
    s64 width = measure_text(caption_font, notice_text);
    s64 height = caption_font->pixel_height;
    f32 band = static_cast<f32>(height) * 1.8f;
    use_image_texture(solid_texture());
    begin_quads();
    add_quad(0, 0, static_cast<f32>(window_width), band, {0.0f, 0.0f, 0.0f, 0.7f});
    flush_quads();
    draw_measured_text(caption_font, (window_width - width) / 2, static_cast<s64>(band * 0.5f + height * 0.35f),
                       WHITE);
}

// Said on standard error and in the window.
static void report_failure(const std::string &line) {
    log_error("%", line);
    show_notice(line);
}

std::string caption_text() { return keep_view ? current.path + "   (view kept)" : current.path; }

// ---- Trash --------------------------------------------------------------------------

static std::string absolute_path_of(const std::string &name) { return std::string(working_directory()) + "/" + name; }

// Trashed by this viewer, newest last: U puts them back in turn.
static std::vector<Trashed_File> trashed_files;

void trash_current() {
    if (current.path.empty() || !file_identity(current.path).exists) return;
    Trashed_File trashed;
    std::string reason;
    if (!move_to_trash(absolute_path_of(current.path), trashed, reason)) {
        report_failure(format_text("Unable to move % to the trash: %. It stays where it was.", current.path, reason));
        return;
    }
    print_formatted("Trashed %\n", current.path);
    show_notice(format_text("% moved to the trash (U puts it back)", current.path));
    trashed_files.push_back(std::move(trashed));
    step_past_removed(DELETE);
}

void restore_last_trashed() {
    if (trashed_files.empty()) {
        show_notice("Nothing to put back");
        return;
    }
    Trashed_File trashed = std::move(trashed_files.back());
    trashed_files.pop_back();
    std::string name(file_name_of_path(trashed.original_path));
    std::string reason;
    if (!restore_from_trash(trashed, reason)) {
        report_failure(format_text("Unable to put % back: %. It stays in the trash as %.", name, reason,
                                   trashed.trashed_path));
        return;
    }
    print_formatted("Restored %\n", name);
    show_notice(format_text("% put back", name));
    // Put back into another folder than this one: nothing to show here.
    if (std::string_view(trashed.original_path).substr(0, trashed.original_path.size() - name.size() - 1) ==
        working_directory())
        open_image(name);
}

// ---- Deleting for ever -----------------------------------------------------------------

static std::string delete_asked_for;
static f64 delete_asked_at = 0;

void delete_current_for_ever() {
    if (current.path.empty() || !file_identity(current.path).exists) return;
    f64 now = monotonic_seconds();
    if (delete_asked_for != current.path || now - delete_asked_at > CONFIRM_SECONDS) {
        delete_asked_for = current.path;
        delete_asked_at = now;
        print_formatted("Shift+Delete again deletes % for ever\n", current.path);
        show_notice(format_text("Shift+Delete again to delete % for ever", current.path));
        return;
    }
    delete_asked_for.clear();
    std::string reason;
    if (!delete_for_ever(current.path, reason)) {
        report_failure(format_text("Unable to delete %: %. It stays where it was.", current.path, reason));
        return;
    }
    print_formatted("Deleted % for ever\n", current.path);
    show_notice(format_text("% deleted", current.path));
    step_past_removed(DELETE);
}

// ---- Writing the turn into the file ----------------------------------------------------

// Files larger than this are not read whole to have their orientation written.
static const s64 MOST_REWRITTEN_BYTES = 1LL << 30;

void save_turn_to_file() {
    if (current.path.empty()) return;
    Turn turn = current_turn();
    if (turn == Turn{}) {
        show_notice("The view is not rotated: nothing to write");
        return;
    }
    std::string bytes, reason, written;
    if (!read_whole_file(current.path, MOST_REWRITTEN_BYTES, bytes, reason)) {
        report_failure(format_text("Unable to write the rotation into %: %. It is unchanged.", current.path, reason));
        return;
    }
    bool is_jpeg = bytes.size() >= 3 && static_cast<u8>(bytes[0]) == 0xFF && static_cast<u8>(bytes[1]) == 0xD8 &&
                   static_cast<u8>(bytes[2]) == 0xFF;
    if (!is_jpeg) {
        const char *format = current.facts.format[0] ? current.facts.format : "this";
        report_failure(format_text("%: % files are not rewritten; only a JPEG's rotation is written. It is unchanged.",
                                   current.path, format));
        return;
    }
    int orientation = orientation_of_turn(combined_turn(turn, turn_of_orientation(jpeg_file_orientation(bytes))));
    if (!jpeg_with_orientation(bytes, orientation, written, reason) ||
        !replace_file_contents(current.path, written, reason)) {
        report_failure(format_text("Unable to write the rotation into %: %. It is unchanged.", current.path, reason));
        return;
    }
    print_formatted("Saved rotation of %: orientation %\n", current.path, orientation);
    show_notice(format_text("Rotation written into %", current.path));
    forget_cached_thumbnail(current.path);
    // The file now turns the picture itself.
    reload_current();
    set_turn(current.path, {});
}

// ---- The clipboard ------------------------------------------------------------------

// The image the clipboard offers, made into a PNG on a thread of its own
// when a program first asks for it: decoded again at full resolution (the
// slot holds a screen-sized copy), so a large one takes a while, and the
// window goes on meanwhile. Shared by the main thread and that thread.
struct Clipboard_Png {
    std::mutex lock;
    std::string name;     // the image offered
    u64 offer = 0;        // counts offers: a PNG made for an older one is dropped
    std::string png;
    bool done = false;
};
static Clipboard_Png clipboard;

static s64 thread_proc_clipboard_png(Thread *) {
    std::string name;
    u64 offer;
    {
        std::lock_guard<std::mutex> hold(clipboard.lock);
        name = clipboard.name;
        offer = clipboard.offer;
    }
    Bitmap full;
    std::string png;
    if (decode_image_file(full, name, {}, image_pixel_budget() / 2)) png = encode_png(full);
    if (png.empty()) log_error("Unable to copy % as PNG: it cannot be decoded or encoded.", name);
    std::lock_guard<std::mutex> hold(clipboard.lock);
    if (offer != clipboard.offer) return 0;
    clipboard.png = std::move(png);
    clipboard.done = true;
    return 0;
}

static void start_clipboard_png() {
    Thread *thread = new_thread_object();
    bool started = create_thread(thread, thread_proc_clipboard_png, LOADER_SCRATCH_SIZE);
    if (started) set_thread_end_call(thread, wake_main_thread);
    started = started && start_thread(thread);
    free_thread_object(thread);  // it runs to its end on its own
    if (!started) {
        std::lock_guard<std::mutex> hold(clipboard.lock);
        clipboard.done = true;  // none after all: the requests are refused
    }
}

static bool clipboard_png_ready(std::string &png) {
    std::lock_guard<std::mutex> hold(clipboard.lock);
    if (!clipboard.done) return false;
    png = std::move(clipboard.png);
    return true;
}

void copy_to_clipboard(bool with_image) {
    if (current.path.empty()) return;
    std::string path = absolute_path_of(current.path);
    Clipboard_Offer offer;
    offer.text = path;
    if (with_image) {
        offer.uri_list = file_uri(path) + "\r\n";
        if (current.bitmap.data) {
            offer.start_png = start_clipboard_png;
            offer.png_ready = clipboard_png_ready;
        }
        std::lock_guard<std::mutex> hold(clipboard.lock);
        clipboard.name = current.path;
        ++clipboard.offer;
        clipboard.png.clear();
        clipboard.done = false;
    }
    if (!offer_clipboard(the_window, std::move(offer))) {
        report_failure(format_text("Unable to copy %: the clipboard cannot be had.", current.path));
        return;
    }
    print_formatted(with_image ? "Copied %\n" : "Copied the path of %\n", current.path);
    show_notice(with_image ? format_text("% copied", current.path) : format_text("Path of % copied", current.path));
}
