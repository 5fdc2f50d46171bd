// Images in memory: decoding files into bitmaps, probing headers, and the
// resampling that prepares a bitmap for showing (fitted copies, mip levels).
// Every procedure here may run on any thread at once, on different bitmaps.
// Decoders: one file per library in decoders/, chosen by header in decode.cpp;
// the viewer decodes through its decoding processes (decoding/client.cpp);
// resampling in resample.cpp (no library).
#pragma once

#include "base/system.h"

#include <memory>
#include <string>
#include <string_view>

enum Texture_Format : u32 { R8 = 0, RG8 = 1, RGB8 = 2, RGBA8 = 3 };  // 1 to 4 channels

// Pixels are allocated (mapped_length 0: back to the heap), or a mapping
// (unmapped), or a buffer kept for reuse (handed to `give_back`).
struct Pixel_Release {
    size_t mapped_length = 0;
    void (*give_back)(u8 *pixels) = nullptr;
    void operator()(u8 *pixels) const;
};

// Owns its pixels: moving a Bitmap leaves an empty one behind, so a buffer can
// never be released twice.
struct Bitmap {
    s32 width  = 0;
    s32 height = 0;
    std::unique_ptr<u8[], Pixel_Release> data;  // 8 bits per channel, top row first
    s64 stride = 0;                             // bytes per row
    Texture_Format format = RGBA8;
    // The size of the image these pixels show: larger than width x height when
    // they are a reduced copy, else equal.
    s32 image_width  = 0;
    s32 image_height = 0;
    bool animated = false;  // the file holds more frames after this, its first
};

struct Image_Size {
    s32 width  = 0;
    s32 height = 0;
};

// A part of a picture drawn at a scale: the rectangle at (x, y) of width x
// height pixels of the picture upright, enlarged (or reduced) `scale` times.
struct Image_Region {
    f64 scale = 0;
    s32 x = 0, y = 0, width = 0, height = 0;
};

inline s32 channel_count(Texture_Format format) { return static_cast<s32>(format) + 1; }

// What a header may ask for: sides up to 65535 pixels, and no more pixels than
// the smaller of 256 MP and a sixteenth of physical memory. A larger image is
// refused before anything is allocated for it.
constexpr s64 MAX_IMAGE_SIDE = 65535;
s64 image_pixel_budget();

// What the file says about itself for the information panel: its format, and
// for photos what the EXIF says of how they were taken; empty where it says
// nothing. Plain text of bounded size, so it crosses from a decoding process as it is.
struct Photo_Facts {
    char format[24] = {};
    char taken[24] = {};        // "2024-05-01 12:34:56"
    char camera[64] = {};       // make and model
    char lens[64] = {};
    char focal_length[16] = {};  // "50 mm"
    char exposure[16] = {};      // "1/250 s"
    char aperture[16] = {};      // "f/2.8"
    char iso[16] = {};           // "ISO 400"
};

// Fresh pixels with the file's own channel count; on failure logs
// "Unable to load bitmap '%'." to standard error and leaves the bitmap untouched.
// With a non-zero `at_least`, a decoder that can decode at a reduced size
// (JPEG, inside its DCT) may do so, never below the image fitted into that
// area; image_width and image_height always give the image's own size.
// With a non-zero `most_pixels`, a picture of more pixels comes back reduced
// to within them, so that its full resolution never reaches the caller.
// `facts`, when given, receives what the file says about itself, and
// `part_index` where later parts of the picture may start reading (opaque
// bytes, empty for most files: a PNG past the budget has restart points).
bool decode_image_file(Bitmap &bitmap, std::string_view path, Image_Size at_least = {}, s64 most_pixels = 0,
                       Photo_Facts *facts = nullptr, std::string *part_index = nullptr);
// A part of the picture at a scale, decoded or drawn anew for it, for a
// format that can (image_file_parts); same errors as decode_image_file.
// `part_index`: what decode_image_file handed back for the same file.
bool decode_image_region(Bitmap &bitmap, std::string_view path, Image_Region region,
                         std::string_view part_index = {});
// What parts of itself a file's format decodes: none, a photo's at up to its
// own size (JPEG), a drawing's at any scale (SVG). Reads only the header.
enum Image_Parts : u8 { NO_PARTS = 0, PARTS_OF_A_PHOTO = 1, PARTS_OF_A_DRAWING = 2 };
Image_Parts image_file_parts(const char *path);
// Starts the decoding processes' fork server now rather than at the first
// decode, so that loading the decoders overlaps other start-up work. Any thread.
void start_decoding();
void release_bitmap(Bitmap &bitmap);
// True when the file's header is one a decoder knows; reads only the header.
bool probe_image_file(const char *path);

// The largest size of the same aspect within `area`, never larger than `size`,
// rounded up, at least 1 x 1. What reduced copies are made at.
Image_Size fit_within(Image_Size size, Image_Size area);

// The largest size of the same aspect holding at most `most_pixels`, never
// larger than `size`, at least 1 x 1.
Image_Size within_pixels(Image_Size size, s64 most_pixels);

// True when pixels of size `have` are more than half as large again as the
// `needed` ones in a direction: worth a reduced copy. A little larger (as
// JPEG's DCT scaling leaves a picture) is worth less than the time to reduce it.
bool worth_reducing(Image_Size have, Image_Size needed);

// A copy at `size`, no larger than the source, filtered so that fine detail
// turns into its average instead of aliasing (Catmull-Rom scaled to the
// reduction, alpha-weighted). image_width and image_height carry over.
Bitmap resized_bitmap(const Bitmap &source, Image_Size size);
// Replaces a bitmap of more than `most_pixels` (0: any number) by its copy
// within them (within_pixels); one that cannot be copied stays as it is.
void reduce_to_pixels(Bitmap &bitmap, s64 most_pixels);

// Half the size in each direction (rounded down, at least 1), each pixel the
// average of the 2 x 2 block it covers: the next level of a mip chain.
Bitmap halved_bitmap(const Bitmap &source);

// The picture turned upright from an EXIF orientation (2 to 8: mirrored,
// rotated or both); empty for 1 or a value out of range. image_width and
// image_height turn with it.
Bitmap oriented_bitmap(const Bitmap &source, int orientation);

// The JPEG file's bytes with its EXIF orientation (1 to 8) set: the value's
// bytes changed where the tag is there, the tag added to the EXIF's first IFD
// where it is not, an EXIF segment added (after a JFIF one) where there is
// none. Every other byte is kept. False, with the reason, when the bytes are
// not a JPEG file or its EXIF cannot be changed safely.
bool jpeg_with_orientation(std::string_view jpeg, int orientation, std::string &out, std::string &reason);
// The EXIF orientation a JPEG file holds (1 when none or damaged).
int jpeg_file_orientation(std::string_view jpeg);

// A buffer for `width` x `height` pixels of `format`, stride width x channels,
// or an empty Bitmap when it cannot be allocated.
Bitmap allocate_bitmap(s32 width, s32 height, Texture_Format format);
// The same pixels in a buffer of their own, rows packed, with the image's
// size; empty when it cannot be allocated.
Bitmap copied_bitmap(const Bitmap &source);

// ---- Thumbnail files ------------------------------------------------------------

// What a thumbnail file says about the file it shows (the desktop's thumbnail
// cache): its URI, its modification time in whole seconds and its size in
// bytes (-1: not said).
struct Thumbnail_Keys {
    std::string uri;
    s64 mtime = -1;
    s64 size = -1;
};
// The pixels as a PNG carrying the keys and the shown picture's own size as
// text; empty when they cannot be encoded.
std::string encode_thumbnail_png(const Bitmap &bitmap, const Thumbnail_Keys &keys, Image_Size image_size);
// The pixels as a plain PNG (as a clipboard hands images over); empty when
// they cannot be encoded.
std::string encode_png(const Bitmap &bitmap);
// The keys of a thumbnail file from its text chunks, never read past `size`;
// false when the bytes are not a PNG.
bool read_thumbnail_keys(const u8 *bytes, size_t size, Thumbnail_Keys &keys);
// A 64-bit hash of the text (FNV-1a): how a decoding process says which URI a
// thumbnail names without sending it whole.
u64 text_hash(std::string_view text);

// What a cached thumbnail said of the file it shows: Thumbnail_Keys, with the
// URI as its text_hash (0: none).
struct Thumbnail_Check {
    u64 uri_hash = 0;
    s64 mtime = -1;
    s64 size = -1;
};

// Thumbnails for a thread that makes many, one after the other, in the
// decoding processes: the process it holds is kept from one to the next
// while it takes more. One thread per maker.
struct Thumbnail_Maker {
    Thumbnail_Maker();
    ~Thumbnail_Maker();
    Thumbnail_Maker(const Thumbnail_Maker &) = delete;
    Thumbnail_Maker &operator=(const Thumbnail_Maker &) = delete;
    struct Held;
    std::unique_ptr<Held> held;
};
// The picture of the open file within a square of `side`.
bool make_thumbnail(Thumbnail_Maker &maker, int file, s32 side, Bitmap &bitmap, std::string &reason);
// A cached thumbnail file (refused unless a PNG), within a square of `side`
// (0: as it is), with what it says of the file it shows.
bool read_cached_thumbnail(Thumbnail_Maker &maker, int file, s32 side, Bitmap &bitmap, Thumbnail_Check &check,
                           std::string &reason);

// ---- Animations --------------------------------------------------------------------

// One frame of an animation: the whole canvas as it is to be shown, RGBA.
struct Animation_Frame {
    Bitmap picture;
    s32 delay_ms = 0;   // as shown (see shown_delay_ms)
    bool last = false;  // no frame follows in the file
};

// How long a frame stays on screen for the delay its file gives: delays under
// 20 ms mean 100 ms, as browsers show them (files written for them rely on it).
s32 shown_delay_ms(s64 file_delay_ms);

// An animation's frames in order, decoded one at a time, in the decoding
// process when there is one. Any thread; one thread per stream.
struct Frame_Stream;
// Null when the file cannot be opened (after the two lines decode_image_file logs).
Frame_Stream *open_frame_stream(std::string_view path);
// The next frame; false after the last one, or when a frame cannot be decoded
// (after one line on standard error naming the file).
bool read_next_frame(Frame_Stream *stream, Animation_Frame &frame);
// How many times the animation plays, 0 for ever; known once a frame is read.
s32 frame_stream_plays(const Frame_Stream *stream);
void close_frame_stream(Frame_Stream *stream);
