// The frames of an animation and the thread that decodes them ahead. The main
// thread reads frames and says which one is on screen; the decoding thread
// appends. Both meet under one lock; the thread sleeps when it is far enough
// ahead, so a paused or hidden animation costs nothing.
#include "app/animation.h"

#include "window/window.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace {
// Frames decoded ahead of the one on screen once they are no longer all kept.
const size_t FRAMES_AHEAD = 4;

struct Held_Frame {
    Bitmap picture;
    s32 delay_ms = 100;
    bool last = false;
};

struct Frames {
    std::mutex lock;
    std::condition_variable changed;
    std::string path;
    Image_Size fit;
    s64 budget = 0;
    bool stopping = false;
    // Frames in sequence order: held[0] is sequence held_from.
    std::deque<Held_Frame> held;
    u64 held_from = 0;
    s64 bytes = 0;
    // Every frame of the file is held (held_from 0): sequence n is frame n % held.size().
    bool complete = false;
    // Past the budget: frames are dropped once shown, and every pass is decoded anew.
    bool streaming = false;
    s32 plays = 0;
    u64 shown = 0;           // the main thread's frame on screen
    u64 wanted = UINT64_MAX; // a frame the main thread asked for before it was there
};

s64 bytes_of(const Bitmap &picture) { return picture.stride * picture.height; }

void decode_ahead(std::shared_ptr<Frames> frames) {
    u64 sequence = 0;
    for (s32 pass = 0;; ++pass) {
        Frame_Stream *stream = open_frame_stream(frames->path);
        if (!stream) return;
        bool whole_pass = false;
        Animation_Frame frame;
        while (read_next_frame(stream, frame)) {
            Image_Size own = {frame.picture.width, frame.picture.height};
            Image_Size fitted = fit_within(own, frames->fit);
            if (worth_reducing(own, fitted)) {
                Bitmap smaller = resized_bitmap(frame.picture, fitted);
                if (smaller.data) frame.picture = std::move(smaller);
            }
            s64 size = bytes_of(frame.picture);
            bool wake = false;
            {
                std::unique_lock<std::mutex> hold(frames->lock);
                if (!frames->streaming && frames->bytes + size > frames->budget) frames->streaming = true;
                frames->changed.wait(hold, [&] {
                    return frames->stopping || !frames->streaming || frames->held.size() < FRAMES_AHEAD ||
                           frames->held_from + frames->held.size() <= frames->shown + 1;
                });
                if (frames->stopping) break;
                frames->plays = frame_stream_plays(stream);
                frames->held.push_back({std::move(frame.picture), frame.delay_ms, frame.last});
                frames->bytes += size;
                wake = frames->wanted == sequence;
            }
            if (wake) wake_main_thread();
            ++sequence;
            if (frame.last) {
                whole_pass = true;
                break;
            }
            frame = Animation_Frame{};
        }
        close_frame_stream(stream);
        std::lock_guard<std::mutex> hold(frames->lock);
        if (frames->stopping) return;
        if (!whole_pass && !frames->held.empty()) frames->held.back().last = true;  // ends where the damage is
        if (!frames->streaming) {
            frames->complete = true;
            return;
        }
        // A damaged file is not decoded again and again.
        if (!whole_pass || (frames->plays != 0 && pass + 1 >= frames->plays)) return;
    }
}
}  // namespace

struct Animation {
    std::shared_ptr<Frames> frames;
};

Animation *start_animation(const std::string &path, Image_Size fit, s64 byte_budget) {
    auto frames = std::make_shared<Frames>();
    frames->path = path;
    frames->fit = fit;
    frames->budget = byte_budget;
    try {
        std::thread(decode_ahead, frames).detach();
    } catch (const std::system_error &) {
        return nullptr;  // no thread: the first frame stays as a still
    }
    return new Animation{frames};
}

bool animation_frame(Animation *animation, u64 sequence, Shown_Frame &frame) {
    if (!animation) return false;
    Frames &frames = *animation->frames;
    std::lock_guard<std::mutex> hold(frames.lock);
    const Held_Frame *found = nullptr;
    if (frames.complete && !frames.held.empty()) {
        found = &frames.held[sequence % frames.held.size()];
    } else if (sequence >= frames.held_from && sequence - frames.held_from < frames.held.size()) {
        found = &frames.held[sequence - frames.held_from];
    }
    if (!found) {
        frames.wanted = sequence;
        return false;
    }
    frame = {&found->picture, found->delay_ms, found->last, frames.plays};
    return true;
}

void animation_shown(Animation *animation, u64 sequence) {
    if (!animation) return;
    Frames &frames = *animation->frames;
    {
        std::lock_guard<std::mutex> hold(frames.lock);
        frames.shown = sequence;
        if (frames.streaming)
            while (!frames.held.empty() && frames.held_from < sequence) {
                frames.bytes -= bytes_of(frames.held.front().picture);
                frames.held.pop_front();
                ++frames.held_from;
            }
    }
    frames.changed.notify_all();
}

void set_animation_budget(Animation *animation, s64 byte_budget) {
    if (!animation) return;
    std::lock_guard<std::mutex> hold(animation->frames->lock);
    animation->frames->budget = byte_budget;
}

void stop_animation(Animation *&animation) {
    if (!animation) return;
    {
        std::lock_guard<std::mutex> hold(animation->frames->lock);
        animation->frames->stopping = true;
        animation->frames->held.clear();
        animation->frames->bytes = 0;
    }
    animation->frames->changed.notify_all();
    delete animation;
    animation = nullptr;
}

s64 animation_bytes_held(Animation *animation) {
    if (!animation) return 0;
    std::lock_guard<std::mutex> hold(animation->frames->lock);
    return animation->frames->bytes;
}

bool animation_holds_every_frame(Animation *animation) {
    if (!animation) return false;
    std::lock_guard<std::mutex> hold(animation->frames->lock);
    return animation->frames->complete;
}
