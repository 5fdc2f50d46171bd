// Inside the viewer's side of the decoding processes: the processes it keeps
// (client.cpp), shared with the frame streams of animations (frame_stream.cpp).
// Any thread; the pool has a lock of its own.
#pragma once

#include "decoding/protocol.h"

#include <sys/types.h>

// One decoding process, as far as the viewer knows it.
struct Helper {
    int socket = -1;  // ours; the process has the other end as descriptor 3
    pid_t pid = -1;   // once the fork server has said it
    bool ended = false;
    int status = 0;   // its wait status, once ended
    s32 jobs = 0;     // images it has answered for
    u32 server_generation = 0;  // the fork server asked for it
};

enum Helper_Outcome { IN_THIS_PROCESS, HELPER_READY, HELPER_FAILED };

// A decoding process: a kept one, else the spare with another asked for in
// its place. With `every_decoder`, one asked for now, with the late decoders
// loaded first: kept ones and the spare may have been forked before.
// IN_THIS_PROCESS when there is no decoding program.
Helper_Outcome take_helper(Helper &helper, std::string &reason, bool every_decoder = false);
// Ends the process (if it has not ended) and forgets it.
void end_helper(Helper &helper);
// After a decode that was answered: kept for another, or ended (also when
// the process said it takes no more).
void keep_or_end_helper(Helper &helper, const Decode_Reply &reply);
// One job and its answer: the pixels, or the reason there are none. `file` is
// -1 for the later frames of an animation. A part's job may bring a part
// index memfd; a still's may take back the part index its decode noted.
bool run_job(Helper &helper, Decode_Request request, int file, Bitmap &bitmap, Decode_Reply &reply,
             std::string &reason, int part_index_in = -1, std::string *part_index_out = nullptr);
