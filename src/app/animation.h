// An animation's frames, decoded ahead on a thread of its own while the viewer
// shows them. While every frame fits in the byte budget, all are kept and the
// animation loops from memory; past it, frames are decoded just ahead of the
// one on screen (a few at a time) and each pass decodes the file again.
// The procedures are for the main thread; the decoding thread is internal.
#pragma once

#include "image/image.h"

#include <memory>
#include <string>

struct Animation;  // opaque

// What the viewer needs of a frame; `picture` stays valid until the frame is
// passed by animation_shown or the animation is stopped.
struct Shown_Frame {
    const Bitmap *picture = nullptr;
    s32 delay_ms = 100;
    bool last = false;  // the last frame of a pass
    s32 plays = 0;      // how many passes the file asks for; 0 for ever
};

// Starts decoding `path`'s frames from the first; frames larger than half as
// much again as `fit` are reduced to it, as still images are.
Animation *start_animation(const std::string &path, Image_Size fit, s64 byte_budget);
// Frame `sequence` (0 the first, counting on through the passes), when decoded.
bool animation_frame(Animation *animation, u64 sequence, Shown_Frame &frame);
// Frame `sequence` is on screen: frames before it that will not be needed again may go.
void animation_shown(Animation *animation, u64 sequence);
// A larger budget when the animation comes on screen.
void set_animation_budget(Animation *animation, s64 byte_budget);
// Ends the decoding (its thread finishes the frame in hand by itself) and
// frees the frames at once. Null afterwards; a null animation is fine.
void stop_animation(Animation *&animation);

// Owns an animation: letting go of it stops it.
struct Stop_Animation {
    void operator()(Animation *animation) const { stop_animation(animation); }
};
using Animation_Handle = std::unique_ptr<Animation, Stop_Animation>;

// For tests and benchmarks: the bytes of frames held, and whether the frames
// are all held (the animation loops from memory).
s64 animation_bytes_held(Animation *animation);
bool animation_holds_every_frame(Animation *animation);
