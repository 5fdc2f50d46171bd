// The decoding process: started by the viewer with one end of a socket as
// descriptor 3, it takes one job (the opened file and an empty memfd), decodes
// inside its sandbox, writes the pixels into the memfd, answers and ends. An
// animation is one job per frame, each with a memfd of its own, until the last.
// One process per image, so whatever a decoder does wrong stays with it.
#include "platform/image_backend.h"
#include "platform/sandbox.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
const int SOCKET = 3;

#ifdef VIEWER_TEST_DECODERS
// Test decoders: files (with an image header, to be in the folder order) that
// name a misbehaviour near their start make the decoder crash, loop or eat memory.
const s32 CPU_SECONDS = 2;
const s64 TEST_ADDRESS_SPACE = 1LL << 30;  // small, so eating it is quick
bool asks(const std::string &bytes, const char *what) { return bytes.find(what) < 64; }
void misbehave_if_asked(const std::string &bytes) {
    if (asks(bytes, "#viewer-test crash")) std::abort();
    if (asks(bytes, "#viewer-test loop")) {
        volatile u64 spin = 0;
        for (;;) spin = spin + 1;
    }
    if (asks(bytes, "#viewer-test eat"))
        for (;;) {
            // The address-space limit counts what is reserved, touched or not:
            // one byte a block keeps the CPU limit out of it on a busy machine.
            volatile u8 *block = static_cast<u8 *>(std::malloc(64 << 20));
            if (!block) std::_Exit(3);  // what a decoder does when memory runs out
            block[0] = 1;
        }
}
#else
const s32 CPU_SECONDS = 60;
const s64 TEST_ADDRESS_SPACE = 0;
void misbehave_if_asked(const std::string &) {}
#endif

void answer(const Decode_Reply &reply) {
    send(SOCKET, &reply, sizeof reply, MSG_NOSIGNAL);
    std::_Exit(0);
}

void refuse(const std::string &reason) {
    Decode_Reply reply;
    std::strncpy(reply.reason, reason.c_str(), sizeof reply.reason - 1);
    answer(reply);
}

// The pixels into the memfd, rows packed; the reply describes them.
void hand_over(int pixels, const Bitmap &bitmap, Decode_Reply &reply) {
    size_t row = static_cast<size_t>(bitmap.width) * channel_count(bitmap.format);
    size_t length = row * static_cast<size_t>(bitmap.height);
    if (ftruncate(pixels, static_cast<off_t>(length)) != 0) refuse("no room for the pixels");
    void *shared = mmap(nullptr, length, PROT_WRITE, MAP_SHARED, pixels, 0);
    if (shared == MAP_FAILED) refuse("no room for the pixels");
    for (s32 y = 0; y < bitmap.height; ++y)
        std::memcpy(static_cast<u8 *>(shared) + y * row, bitmap.data.get() + y * bitmap.stride, row);
    munmap(shared, length);
    close(pixels);
    reply.ok = 1;
    reply.width = bitmap.width;
    reply.height = bitmap.height;
    reply.image_width = bitmap.image_width;
    reply.image_height = bitmap.image_height;
    reply.format = bitmap.format;
    reply.stride = static_cast<s64>(row);
}

[[noreturn]] void decode_frames(const std::string &bytes, int pixels) {
    Frame_Decoder decoder;
    std::string reason;
    if (!open_frame_decoder(decoder, reinterpret_cast<const u8 *>(bytes.data()), bytes.size(), reason)) refuse(reason);
    for (;;) {
        Animation_Frame frame;
        if (!decoder.next(frame, decoder.plays, reason)) refuse(reason.empty() ? "no further frame" : reason);
        Decode_Reply reply;
        hand_over(pixels, frame.picture, reply);
        reply.delay_ms = frame.delay_ms;
        reply.plays = decoder.plays;
        reply.more = !frame.last;
        if (frame.last) answer(reply);
        if (send(SOCKET, &reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply)) std::_Exit(0);
        Decode_Request request;
        int file = -1;
        // The viewer closing its end is how it says it wants no more.
        if (!receive_decode_job(SOCKET, request, file, pixels) || file >= 0) std::_Exit(0);
    }
}
}  // namespace

int main() {
    // Room for the largest image the budget allows, in 4 bytes a pixel, three
    // times over (decoders keep working copies), and the libraries themselves.
    s64 address_space = TEST_ADDRESS_SPACE ? TEST_ADDRESS_SPACE : image_pixel_budget() * 4 * 3 + (1LL << 30);
    load_decoder_plugins();
    std::string reason;
    if (!enter_decode_sandbox(address_space, CPU_SECONDS, reason)) refuse("the decoder cannot be confined: " + reason);

    Decode_Request request;
    int file = -1, pixels = -1;
    if (!receive_decode_job(SOCKET, request, file, pixels)) std::_Exit(2);  // not a job: nothing to answer

    std::string bytes;
    if (!read_open_file(file, bytes, reason)) refuse(reason);
    misbehave_if_asked(bytes);
    if (request.mode == DECODE_FRAMES) decode_frames(bytes, pixels);
    Bitmap bitmap;
    if (!decode_image_bytes(bitmap, reinterpret_cast<const u8 *>(bytes.data()), bytes.size(),
                            {request.at_least_width, request.at_least_height}, reason))
        refuse(reason);
    bytes = std::string();

    Decode_Reply reply;
    hand_over(pixels, bitmap, reply);
    reply.more = bitmap.animated;
    answer(reply);
}
