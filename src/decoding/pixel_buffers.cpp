// The memfds pixels come back in, handed round between jobs (pixel_buffers.h).
// Any thread.
#include "decoding/pixel_buffers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {
struct Buffer_Pool {
    std::mutex lock;  // guards the two below
    std::unordered_map<u8 *, Pixel_Buffer> in_use;  // by their pixels
    std::vector<Pixel_Buffer> free;
};
// Never destroyed: a loader or an animation's thread may give pixels back
// while the program ends.
Buffer_Pool &buffers() {
    static Buffer_Pool *pool = new Buffer_Pool;
    return *pool;
}
// Enough for a step's decode while the image stepped away from is let go;
// anything larger than the budget of a reduced copy is not worth holding.
const size_t MOST_FREE_BUFFERS = 2;
const size_t LARGEST_FREE_BUFFER = 64 << 20;
// Less than this beyond an image's pixels stays with its buffer: giving it
// back would only have the next (a thumbnail's) decode fault it in again.
const size_t LEAST_RETURNED_BYTES = 1 << 20;
}  // namespace

void drop_buffer(Pixel_Buffer &buffer) {
    if (buffer.mapping) munmap(buffer.mapping, buffer.mapped);
    if (buffer.memfd >= 0) close(buffer.memfd);
    buffer = {};
}

Pixel_Buffer take_buffer() {
    {
        Buffer_Pool &pool = buffers();
        std::lock_guard<std::mutex> hold(pool.lock);
        if (!pool.free.empty()) {
            Pixel_Buffer buffer = pool.free.back();
            pool.free.pop_back();
            return buffer;
        }
    }
    Pixel_Buffer buffer;
    buffer.memfd = memfd_create("viewer-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    return buffer;
}

// Pixel_Release's give_back for pixels in a buffer.
static void give_back_pixels(u8 *pixels) {
    Pixel_Buffer buffer;
    {
        Buffer_Pool &pool = buffers();
        std::lock_guard<std::mutex> hold(pool.lock);
        auto found = pool.in_use.find(pixels);
        if (found == pool.in_use.end()) return;
        buffer = found->second;
        pool.in_use.erase(found);
        if (pool.free.size() < MOST_FREE_BUFFERS && buffer.mapped <= LARGEST_FREE_BUFFER) {
            pool.free.push_back(buffer);
            return;
        }
    }
    drop_buffer(buffer);
}

bool map_pixels(Pixel_Buffer &buffer, const Decode_Reply &reply, Bitmap &bitmap, std::string *part_index,
                std::string &reason) {
    struct stat info;
    bool sound = reply.width > 0 && reply.height > 0 && reply.width <= MAX_IMAGE_SIDE &&
                 reply.height <= MAX_IMAGE_SIDE && reply.format <= RGBA8 &&
                 reply.stride == static_cast<s64>(reply.width) * channel_count(static_cast<Texture_Format>(reply.format)) &&
                 fstat(buffer.memfd, &info) == 0;
    size_t length = sound ? static_cast<size_t>(reply.stride) * static_cast<size_t>(reply.height) : 0;
    sound = sound && static_cast<size_t>(info.st_size) >= length;
    if (sound && buffer.mapped < length) {
        if (buffer.mapping) munmap(buffer.mapping, buffer.mapped);
        // Populated in one go: every page is read soon, and a fault per page costs more.
        void *mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, buffer.memfd, 0);
        buffer.mapping = mapped == MAP_FAILED ? nullptr : static_cast<u8 *>(mapped);
        buffer.mapped = buffer.mapping ? length : 0;
        sound = buffer.mapping != nullptr;
    }
    if (!sound) {
        reason = "the decoder's answer does not hold together";
        return false;
    }
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t used = (length + page - 1) / page * page;
    // The part index after the pixels, read out before its pages go back.
    u64 index_bytes = reply.part_index_bytes;
    if (part_index && index_bytes > 0 && index_bytes <= MOST_PART_INDEX_BYTES &&
        static_cast<u64>(info.st_size) >= used + index_bytes) {
        part_index->resize(static_cast<size_t>(index_bytes));
        ssize_t got = pread(buffer.memfd, part_index->data(), part_index->size(), static_cast<off_t>(used));
        if (got != static_cast<ssize_t>(index_bytes)) part_index->clear();
    }
    // A buffer handed round to a smaller image: what lies well beyond its
    // pixels goes back to the system.
    if (static_cast<size_t>(info.st_size) > used + std::max<size_t>(length / 4, LEAST_RETURNED_BYTES))
        fallocate(buffer.memfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(used),
                  info.st_size - static_cast<off_t>(used));
    Bitmap out;
    out.data = std::unique_ptr<u8[], Pixel_Release>(buffer.mapping, Pixel_Release{0, give_back_pixels});
    out.width = reply.width;
    out.height = reply.height;
    out.stride = reply.stride;
    out.format = static_cast<Texture_Format>(reply.format);
    out.image_width = reply.image_width;
    out.image_height = reply.image_height;
    out.animated = reply.more != 0;
    {
        Buffer_Pool &pool = buffers();
        std::lock_guard<std::mutex> hold(pool.lock);
        pool.in_use[buffer.mapping] = buffer;
    }
    bitmap = std::move(out);
    return true;
}
