// One libFuzzer target per row of the format table (formats.h), chosen by
// the name the program is started by (fuzz_<id>, a link to it): its header
// test, then its decoder through the dispatch's finishing (profile,
// orientation), on the fuzzer's bytes; and
// for a format that decodes parts of itself (SVG, JPEG, TIFF, PNG), a part at a
// scale too, from the part index the decode noted, sound or damaged;
// "frames", every frame of an animation through the dispatch; "orientation",
// a JPEG's EXIF orientation written (and read back) as Ctrl+S writes it; "thumbnail",
// a cached thumbnail file (anyone can write one) as the decoding process
// reads it: its keys, then its pixels within a square. The reduced
// size asked for varies with the input, so that reduced decoding gets its
// share. Built in the AddressSanitizer and UndefinedBehaviorSanitizer tree (make fuzz).
#include "image/decoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {
Image_Size at_least_for(const u8 *bytes, size_t size) {
    if (size > 0 && (bytes[size - 1] & 1)) return {static_cast<s32>(bytes[size - 1]), 37};
    return {};
}

// Every frame of an animation in turn, composed, for the formats that
// animate (up to 64 MP of frames in all, to keep each run short); a still
// image comes out as one frame.
bool decode_frames(Bitmap &bitmap, const u8 *bytes, size_t size, std::string &reason) {
    Frame_Decoder decoder;
    if (!open_frame_decoder(decoder, bytes, size, reason)) return false;
    Animation_Frame frame;
    s64 pixels = 0;
    for (int i = 0; i < 1000 && pixels < (64LL << 20) && decoder.next(frame, decoder.plays, reason); ++i) {
        pixels += static_cast<s64>(frame.picture.width) * frame.picture.height;
        bitmap = std::move(frame.picture);
        if (frame.last) break;
        frame = Animation_Frame{};
    }
    return bitmap.data != nullptr;
}

constexpr Region_Decoder NO_REGION = nullptr;

struct Target {
    const char *id;
    Header_Test is_header;
    Still_Decoder decode;
    Region_Decoder decode_region;
};
#define PHOTO_PARTS(decoder) decoder
#define DRAWING_PARTS(decoder) decoder
#define TARGET_ROW(id, header, decode, frames, region, late, mime) {#id, header, decode, region},
const Target TARGETS[] = {IMAGE_FORMATS(TARGET_ROW)};
#undef TARGET_ROW
// "png" when started as fuzz_png; set before the first input.
std::string target_id;

const Target *target() {
    for (const Target &t : TARGETS)
        if (target_id == t.id) return &t;
    return nullptr;  // "frames", "orientation" or "thumbnail"
}

bool decode_target(const Target *t, Bitmap &bitmap, const u8 *bytes, size_t size, std::string &reason) {
    if (!t && target_id == "thumbnail") {
        Thumbnail_Keys keys;
        s32 side = size > 0 ? static_cast<s32>(bytes[size - 1]) : 0;
        return decode_thumbnail_bytes(bitmap, &keys, bytes, size, side, reason);
    }
    if (!t) return decode_frames(bitmap, bytes, size, reason);
    t->is_header(bytes, size);
    Decoded decoded;
    decoded.note_part_index = true;
    bool decoded_ok = t->decode(decoded, bytes, size, at_least_for(bytes, size), reason);
    if (t->decode_region && size >= 2) {
        // A part at a scale and a place the input's last bytes choose, as a
        // zoom asks, from the part index the decode noted (a large PNG's
        // restart points). That index comes back from a decoding process,
        // which a file may have taken over: some of its bytes changed too.
        u8 a = bytes[size - 1], b = bytes[size - 2];
        Image_Region region = {0.125 + (a % 32) * 0.25, (a >> 5) * 40, b * 3, 48 + (b % 5) * 16, 48};
        Decoded part;
        part.part_index = decoded.part_index;
        std::string &index = part.part_index;
        for (size_t i = 0; (b & 1) && !index.empty() && i < 4; ++i)
            index[(a * 2654435761u + i * 40503u + b * 97u) % index.size()] ^= static_cast<char>(bytes[(i * 7) % size] | 1);
        t->decode_region(part, bytes, size, region, reason);
    }
    if (!decoded_ok) return false;
    if (!decoded.bitmap.data) return false;
    // As the dispatch finishes it.
    convert_to_srgb(decoded.bitmap, decoded.icc);
    if (!turn_upright(decoded.bitmap, decoded.orientation, reason)) return false;
    bitmap = std::move(decoded.bitmap);
    return true;
}
}  // namespace

volatile u32 touched_sum;

// A 16 MP budget: the refusals are still reached, and no input the budget
// allows takes the sanitized decoders longer than the fuzzer's timeout.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    setenv("VIEWER_PIXEL_BUDGET", "16777216", 1);
    std::string_view name = *argc > 0 ? (*argv)[0] : "";
    name = name.substr(name.rfind('/') + 1);
    bool known = name == "fuzz_frames" || name == "fuzz_thumbnail" || name == "fuzz_orientation";
    if (name.starts_with("fuzz_")) target_id = name.substr(5);
    for (const Target &t : TARGETS) known = known || target_id == t.id;
    if (!known) {
        std::fprintf(stderr, "fuzz_decode: start it as fuzz_<target> (a link to it), not as %.*s\n",
                     static_cast<int>(name.size()), name.data());
        std::exit(2);
    }
    return 0;
}

// Writing an orientation into any bytes: refused, or a JPEG that says it.
void write_orientation(const u8 *bytes, size_t size) {
    int orientation = size > 0 ? 1 + bytes[size - 1] % 8 : 1;
    std::string written, reason;
    std::string_view jpeg(reinterpret_cast<const char *>(bytes), size);
    jpeg_file_orientation(jpeg);
    if (jpeg_with_orientation(jpeg, orientation, written, reason) && jpeg_file_orientation(written) != orientation)
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const Target *const chosen = target();
    if (target_id == "orientation") {
        write_orientation(data, size);
        return 0;
    }
    probe_image_bytes(data, size);
    Bitmap bitmap;
    std::string reason;
    if (decode_target(chosen, bitmap, data, size, reason) && bitmap.data) {
        // Every pixel handed back must be readable: a sum touches them all.
        u32 sum = 0;
        for (s32 y = 0; y < bitmap.height; ++y)
            for (s64 x = 0; x < static_cast<s64>(bitmap.width) * channel_count(bitmap.format); ++x)
                sum += bitmap.data[y * bitmap.stride + x];
        touched_sum = sum;
    }
    return 0;
}
