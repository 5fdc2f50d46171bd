// Playback of the animation on screen: each frame for its time, as many
// passes as the file asks, paused by Space, still while the window is hidden.
// Main thread only; the frames come from animation.cpp.
#include "app/viewer.h"

#include <algorithm>

// Frames kept in memory by the animation on screen: it may hold them all and
// then loop without decoding.
static const s64 ANIMATION_BUDGET = 256LL << 20;
// After a stall longer than this (a step, a hidden window), playback goes on
// from now rather than hurrying through the frames it missed.
static const f64 MOST_LATE_SECONDS = 0.25;

// Playback starts over for the image that has just come on screen; a pause
// belonged to the one before.
void start_playback() {
    playback.shown_frame = 0;
    playback.passes_finished = 0;
    playback.over = false;
    playback.paused = false;
    playback.frame_shown_at = monotonic_seconds();
    if (current.animation) set_animation_budget(current.animation.get(), ANIMATION_BUDGET);
    else if (current.bitmap.animated)
        current.animation.reset(start_animation(current.path, screen_size, ANIMATION_BUDGET));
}

// Milliseconds until the frame on screen has had its time; -1 when nothing is
// due (a still image, paused, over, hidden, or the next frame not yet decoded:
// the decoding thread wakes the loop when it lands).
s32 animation_due_in_ms() {
    Shown_Frame frame, next;
    if (!current.animation || playback.paused || playback.over || window_hidden ||
        !animation_frame(current.animation.get(), playback.shown_frame, frame) ||
        !animation_frame(current.animation.get(), playback.shown_frame + 1, next))
        return -1;
    f64 due = playback.frame_shown_at + frame.delay_ms / 1000.0;
    return static_cast<s32>(std::clamp((due - monotonic_seconds()) * 1000.0 + 0.999, 0.0, 3600000.0));
}

// Shows the next frame when the one on screen has had its time.
void advance_animation() {
    Shown_Frame frame, next;
    if (!current.animation || playback.paused || playback.over || window_hidden ||
        !animation_frame(current.animation.get(), playback.shown_frame, frame))
        return;
    if (frame.last && frame.plays != 0 && playback.passes_finished + 1 >= frame.plays) {
        playback.over = true;
        return;
    }
    f64 now = monotonic_seconds();
    f64 due = playback.frame_shown_at + frame.delay_ms / 1000.0;
    if (now < due || !animation_frame(current.animation.get(), playback.shown_frame + 1, next)) return;  // a frame that is late wakes us
    if (frame.last) ++playback.passes_finished;
    ++playback.shown_frame;
    playback.frame_shown_at = now - due > MOST_LATE_SECONDS ? now : due;
    upload_texture(current_texture, *next.picture);
    needs_redraw = true;
    animation_shown(current.animation.get(), playback.shown_frame);
}

void toggle_playback() {
    if (!current.animation) return;
    playback.paused = !playback.paused;
    playback.frame_shown_at = monotonic_seconds();  // a resumed frame gets its whole time again
    print_formatted(playback.paused ? "Animation paused\n" : "Animation playing\n");
}
