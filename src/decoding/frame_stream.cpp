// An animation's frames, one job each, from a decoding process that keeps
// the file and its decoder between them (or decoded here without a decoding
// program). A stream is used by one thread at a time.
#include "decoding/client.h"

#include <unistd.h>

#include <memory>

struct Frame_Stream {
    std::string path;
    Helper helper;       // frames from a decoding process while it has a socket
    int file = -1;       // handed over with the first job
    bool ended = false;
    s32 plays = 1;
    s32 frames_read = 0;
    std::string bytes;   // without a helper: the file, and its decoder here
    Frame_Decoder decoder;
};

Frame_Stream *open_frame_stream(std::string_view path) {
    auto stream = std::make_unique<Frame_Stream>();
    stream->path = std::string(path);
    std::string reason;
    stream->file = open_regular_file(stream->path.c_str(), reason);
    bool ok = stream->file >= 0;
    if (ok) {
        Helper_Outcome outcome = take_helper(stream->helper, reason);
        ok = outcome != HELPER_FAILED;
        if (outcome == IN_THIS_PROCESS) {
            ok = read_open_file(stream->file, stream->bytes, reason) &&
                 open_frame_decoder(stream->decoder, reinterpret_cast<const u8 *>(stream->bytes.data()),
                                    stream->bytes.size(), reason);
            stream->plays = stream->decoder.plays;
        }
    }
    if (!ok) {
        log_error("Unable to load bitmap '%'.", path);
        log_error("%: %", path, reason);
        close_frame_stream(stream.release());
        return nullptr;
    }
    return stream.release();
}

bool read_next_frame(Frame_Stream *stream, Animation_Frame &frame) {
    if (!stream || stream->ended) return false;
    std::string reason;
    bool ok;
    bool more = false;
    if (stream->helper.socket >= 0) {
        Decode_Reply reply;
        Decode_Request request{0, 0, DECODE_FRAMES};
        ok = run_job(stream->helper, request, stream->file, frame.picture, reply, reason);
        // The first frame, in a process forked before it had the decoder: another.
        for (int attempt = 0; !ok && stream->file >= 0 && reply.ask_another && attempt < 2; ++attempt) {
            end_helper(stream->helper);
            if (take_helper(stream->helper, reason, true) != HELPER_READY) break;
            ok = run_job(stream->helper, request, stream->file, frame.picture, reply, reason);
        }
        if (stream->file >= 0) close(stream->file);
        stream->file = -1;
        if (ok) {
            // Copied out of the memfd, which goes back to be handed round: an
            // animation may keep thousands of frames, and each memfd would be
            // a descriptor held as long as its frame.
            Bitmap copy = rgba_copy(frame.picture);
            if (copy.data) frame.picture = std::move(copy);
            frame.delay_ms = reply.delay_ms;
            frame.last = !reply.more;
            frame.picture.animated = false;
            stream->plays = reply.plays;
            more = reply.more != 0;
        }
    } else {
        ok = stream->decoder.next(frame, stream->decoder.plays, reason);
        stream->plays = stream->decoder.plays;
        more = ok && !frame.last;
        if (!ok && reason.empty()) reason = "no further frame";
    }
    if (!ok) log_error("%: frame %: %", stream->path, stream->frames_read + 1, reason);
    else ++stream->frames_read;
    stream->ended = !more;
    return ok;
}

s32 frame_stream_plays(const Frame_Stream *stream) { return stream ? stream->plays : 1; }

void close_frame_stream(Frame_Stream *stream) {
    if (!stream) return;
    if (stream->file >= 0) close(stream->file);
    end_helper(stream->helper);
    delete stream;
}
