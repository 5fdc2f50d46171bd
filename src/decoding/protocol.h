// The wire between the viewer and its decoding processes (protocol.cpp):
// what a job asks and what comes back on a decoding process's socket.
// Any thread; used on both sides.
#pragma once

#include "image/decoder.h"

// What the viewer and its decoding process say to each other over their socket.
enum Decode_Mode : u32 { DECODE_STILL = 0, DECODE_FRAMES = 1, READ_THUMBNAIL = 2, DECODE_REGION = 3 };
// DECODE_FRAMES: the first job brings the file, each later one only a memfd
// for the next frame; the process answers each and ends after the last frame.
// READ_THUMBNAIL: the file is a cached thumbnail (a PNG anyone can write):
// its keys come back with its pixels.
// DECODE_REGION: a part of the picture at a scale (region_*), for a format
// that draws one; with it may come a sealed memfd of the part index that the
// still decode of the same file handed back (where reading may start).
// How many images one decoding process decodes at most, one after the other;
// a thumbnail counts for a sixteenth of one.
const s32 DECODES_PER_PROCESS = 16;
const s32 THUMBNAILS_PER_DECODE = 16;
struct Decode_Request {
    s32 at_least_width = 0, at_least_height = 0;
    u32 mode = DECODE_STILL;
    u32 every_decoder = 0;  // to the fork server: a process with the late decoders too
    s64 most_pixels = 0;    // DECODE_STILL: a larger picture comes back reduced to this (0: any)
    s32 thumbnail_side = 0; // a thumbnail: the picture comes back within this square (0: not one)
    f64 region_scale = 0;   // DECODE_REGION: the part, as Image_Region
    s32 region_x = 0, region_y = 0, region_width = 0, region_height = 0;
};
// What comes back on a decoding process's socket: its answer to a job, or a
// word from the process that forked it (its pid once started, its wait status
// once ended).
enum Decode_Message : u32 { DECODE_ANSWER = 0, HELPER_STARTED = 1, HELPER_ENDED = 2 };
struct Decode_Reply {
    u32 kind = DECODE_ANSWER;
    s32 value = 0;  // HELPER_STARTED: the pid; HELPER_ENDED: the wait status
    u32 ok = 0;
    u32 more = 0;  // DECODE_STILL: the file is animated; DECODE_FRAMES: a frame follows
    s32 delay_ms = 0, plays = 0;
    s32 width = 0, height = 0, image_width = 0, image_height = 0;
    u32 format = 0;
    s64 stride = 0;
    u32 ask_another = 0;  // the process was forked before it had the file's decoder: another has it
    u32 spent = 0;        // the process takes no more jobs (its share of images, or half its CPU time, is used)
    // READ_THUMBNAIL: the thumbnail's keys (-1: not said) and its URI's text_hash (0: none)
    s64 thumb_mtime = -1, thumb_size = -1;
    u64 thumb_uri_hash = 0;
    Photo_Facts facts;  // DECODE_STILL: what the file says about itself
    // DECODE_STILL: bytes of part index that follow the pixels in the memfd,
    // from the first page boundary after them (0: none).
    u64 part_index_bytes = 0;
    char reason[256] = {};
};

// One job over the socket: the request with the opened file (none: -1), the
// memfd, and a part's index memfd (none: -1; only with a file).
// The fork server is asked for a decoding process the same way, with the
// socket it is to use as the one descriptor.
bool send_decode_job(int socket, Decode_Request request, int file, int pixels, int part_index = -1);
bool receive_decode_job(int socket, Decode_Request &request, int &file, int &pixels, int &part_index);
// The part index comes to the viewer and goes back to a decoding process
// within this: a large PNG's restart points take up to 16 MB.
const u64 MOST_PART_INDEX_BYTES = 20u << 20;
