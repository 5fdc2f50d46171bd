// The full resolution of the image on screen, for zooming in past its fitted
// copy: decoded by the detail loader when the view first needs it, then
// uploaded as a mip chain a slice per pass. The loader thread writes only
// detail.path's levels; the rest is the main thread's.
#include "app/viewer.h"

// Pixels of the full-resolution chain uploaded per pass: about 10 ms of software GL.
static const s64 DETAIL_SLICE_PIXELS = 1 << 20;

// Decodes detail.path at full resolution (reduced in the decoding process
// past detail.most_pixels) and halves it down to 1 x 1 into detail.levels,
// starting at the first level the GPU takes.
s64 thread_proc_load_detail(Thread *) {
    Bitmap full;
    if (decode_image_file(full, detail.path, {}, detail.most_pixels)) {
        std::vector<Bitmap> levels;
        levels.push_back(std::move(full));
        while (levels.back().width > 1 || levels.back().height > 1) {
            Bitmap half = halved_bitmap(levels.back());
            if (!half.data) break;
            if (levels.back().width > largest_texture_side || levels.back().height > largest_texture_side)
                levels.pop_back();
            levels.push_back(std::move(half));
        }
        if (levels.back().width <= 1 && levels.back().height <= 1) detail.levels = std::move(levels);
    }
    return 0;
}

// Drops the full-resolution chain: it belongs to the image that was on screen.
void forget_detail() {
    release_texture(detail.texture);
    detail.upload = Texture_Upload{};
    detail.shown_for.clear();
    detail.tried_for.clear();
}

// True when the picture is drawn larger than the pixels of its fitted copy and
// the image has more to show.
bool detail_wanted() {
    if (current.animation) return false;  // its frames are as large as they come
    if (close_up_wanted()) return false;  // a drawing is drawn anew at the zoom instead
    bool reduced = current_texture.handle && current_texture.pixel_width < current_texture.width;
    return reduced && shown_texture_width() > static_cast<f32>(current_texture.pixel_width) * 1.01f;
}

bool detail_ready() { return detail.shown_for == current.path && detail.upload.done && detail.texture.handle; }

// One pass's share of the full-resolution work: take a finished chain, upload
// a slice of it, or start decoding one when the view needs it.
void advance_detail() {
    if (detail.loader && thread_finished(detail.loader, 0)) {
        release_thread(detail.loader);
        free_thread_object(detail.loader);
        detail.loader = nullptr;
        if (detail.path == current.path && !detail.levels.empty() &&
            begin_chain_upload(detail.texture, detail.levels, detail.upload))
            detail.shown_for = detail.path;
        else
            detail.levels.clear();
        // One try per image on screen: a full decode that failed is not retried every pass.
        if (detail.shown_for != current.path && detail.path == current.path) detail.tried_for = current.path;
    }
    if (detail.shown_for == current.path && detail.texture.handle && !detail.upload.done) {
        if (continue_chain_upload(detail.texture, detail.levels, detail.upload, DETAIL_SLICE_PIXELS)) {
            detail.levels.clear();
            needs_redraw = true;
        }
    }
    if (!detail.loader && detail.shown_for != current.path && detail.tried_for != current.path && detail_wanted()) {
        detail.path = current.path;
        // The full resolution is held three times over while it is shown (the
        // decoded pixels, their halvings, the GL texture's copy): past half the
        // pixel budget the picture is shown in detail from a reduced copy.
        detail.most_pixels = image_pixel_budget() / 2;
        Image_Size own = {current.bitmap.image_width, current.bitmap.image_height};
        Image_Size shown = within_pixels(own, detail.most_pixels);
        if (shown.width < own.width || shown.height < own.height)
            log_error("%: % x % pixels, more than the % shown at full resolution: zooming in shows % x %.",
                      current.path, own.width, own.height, detail.most_pixels, shown.width, shown.height);
        detail.loader = new_thread_object();
        create_thread(detail.loader, thread_proc_load_detail, LOADER_SCRATCH_SIZE);
        set_thread_end_call(detail.loader, wake_main_thread);  // the frame loop takes the chain
        start_thread(detail.loader);
    }
}
