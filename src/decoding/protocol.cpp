// The wire between the viewer and its decoding processes: a job is one
// message over their socket, the request with the opened file and the memfd
// for the pixels attached as descriptors, and for a part a memfd of where
// its reading may start (see Decode_Request). Any thread; used on both sides.
#include "decoding/protocol.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {
struct Job_Message {
    msghdr message{};
    iovec part{};
    char control[CMSG_SPACE(3 * sizeof(int))] = {};  // room for three; one when there is no file
    Job_Message(Decode_Request &request) {
        part = {&request, sizeof request};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
};
}  // namespace

bool send_decode_job(int socket, Decode_Request request, int file, int pixels, int part_index) {
    Job_Message job(request);
    int count = file < 0 ? 1 : part_index >= 0 ? 3 : 2;
    job.message.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr *header = CMSG_FIRSTHDR(&job.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(count * sizeof(int));
    int fds[3] = {file >= 0 ? file : pixels, pixels, part_index};
    std::memcpy(CMSG_DATA(header), fds, count * sizeof(int));
    return sendmsg(socket, &job.message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request);
}

bool receive_decode_job(int socket, Decode_Request &request, int &file, int &pixels, int &part_index) {
    Job_Message job(request);
    ssize_t got;
    do {
        got = recvmsg(socket, &job.message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    cmsghdr *header = CMSG_FIRSTHDR(&job.message);
    if (got != static_cast<ssize_t>(sizeof request) || !header || header->cmsg_type != SCM_RIGHTS) return false;
    int fds[3] = {-1, -1, -1};
    part_index = -1;
    if (header->cmsg_len == CMSG_LEN(3 * sizeof(int)) || header->cmsg_len == CMSG_LEN(2 * sizeof(int))) {
        std::memcpy(fds, CMSG_DATA(header), header->cmsg_len - CMSG_LEN(0));
        file = fds[0];
        pixels = fds[1];
        part_index = fds[2];
        return true;
    }
    if (header->cmsg_len == CMSG_LEN(sizeof(int))) {
        std::memcpy(fds, CMSG_DATA(header), sizeof(int));
        file = -1;
        pixels = fds[0];
        return true;
    }
    return false;
}
