// What the decoders (decoders/, one file per library) offer the image layer's
// dispatch (decode.cpp) and its header tests (probe.cpp).
// Platform-internal; the viewer never includes it.
#pragma once

#include "image/formats.h"
#include "image/image.h"

#include <functional>
#include <string>
#include <vector>

// What a still decoder hands back: the pixels as the file stores them, with
// what the dispatch then applies once for every format: the conversion from
// the embedded ICC profile to sRGB and the turn upright.
struct Decoded {
    Bitmap bitmap;
    std::string icc;      // empty: sRGB already
    int orientation = 1;  // EXIF's, 1 to 8
    Photo_Facts facts;    // the EXIF's, where the decoder has it (the format is filled in after
                          // unless a decoder handed the file on to another)
    // Where later parts of the picture may start reading (a large PNG's
    // restart points): noted by a still decoder when `note_part_index`,
    // handed to the region decoder of the same file. Opaque bytes, checked by
    // the decoder that reads them.
    std::string part_index;
    bool note_part_index = false;
};

// A still decoder over a whole file held in memory; on failure fills `reason`.
// `at_least` is the size of the picture upright that is all the caller needs
// (zero: all of it): a decoder that can decode reduced (JPEG in its DCT) may.
// Every decoder checks the size its header claims (image_within_budget)
// before it or its library allocates pixels.
using Still_Decoder = bool (*)(Decoded &decoded, const u8 *bytes, size_t size, Image_Size at_least,
                               std::string &reason);
using Header_Test = bool (*)(const u8 *bytes, size_t size);
// A part of the picture at a scale, for a format that can draw one (formats.h's region column).
using Region_Decoder = bool (*)(Decoded &decoded, const u8 *bytes, size_t size, Image_Region region,
                                std::string &reason);

// The whole decode of a file held in memory (the dispatch by header), and the
// header test of the folder probe: what the fuzz targets drive. With
// `part_index`, where later parts may start reading comes back there (empty
// for most formats).
bool decode_image_bytes(Bitmap &bitmap, const u8 *bytes, size_t size, Image_Size at_least, std::string &reason,
                        Photo_Facts *facts = nullptr, std::string *part_index = nullptr);
bool probe_image_bytes(const u8 *header, size_t size);
// The part of the picture, for a format with a region decoder; finished as
// decode_image_bytes. `part_index`: what a whole decode of the same file noted.
bool decode_region_bytes(Bitmap &bitmap, const u8 *bytes, size_t size, Image_Region region, std::string &reason,
                         std::string_view part_index = {});
// True when the format the bytes are in has a region decoder.
bool region_decodable_bytes(const u8 *bytes, size_t size);

// A thumbnail: the picture within a square of `side` (reduced inside the
// decoder where it can be, as JPEG's DCT does), or with `keys`, a cached
// thumbnail file (a PNG, refused otherwise) and the keys it carries. What the
// decoding process runs for a thumbnail job, and its fuzz target.
bool decode_thumbnail_bytes(Bitmap &bitmap, Thumbnail_Keys *keys, const u8 *bytes, size_t size, s32 side,
                            std::string &reason);

// Each format's header test and decoder, as the table (formats.h) names them.
#define DECLARE_FORMAT(id, header, decode, frames, region, late, mime)                                                   \
    bool header(const u8 *bytes, size_t size);                                                                  \
    bool decode(Decoded &decoded, const u8 *bytes, size_t size, Image_Size at_least, std::string &reason);
IMAGE_FORMATS(DECLARE_FORMAT)
#undef DECLARE_FORMAT
bool decode_svg_region(Decoded &decoded, const u8 *bytes, size_t size, Image_Region region, std::string &reason);
bool decode_jpeg_region(Decoded &decoded, const u8 *bytes, size_t size, Image_Region region, std::string &reason);
bool decode_tiff_region(Decoded &decoded, const u8 *bytes, size_t size, Image_Region region, std::string &reason);
bool decode_png_region(Decoded &decoded, const u8 *bytes, size_t size, Image_Region region, std::string &reason);
// Opens the fonts SVG text is drawn with, for the decoding process to do
// before it gives up file access; once a process, any thread.
void prepare_svg_decoder();

// Plain PNG files (8 bits a sample, no palette, transparency chunk or
// interlacing, gamma absent or sRGB's) without libpng: the pixels libpng would
// give, or false having decided nothing. Backend: decoders/png_fast.cpp (libdeflate).
bool decode_plain_png(Bitmap &bitmap, const u8 *bytes, size_t size);
// A PNG filter undone on one row: `row` filtered, `up` the row above
// unfiltered (zeros for the first), `bpp` the bytes of a pixel (at least 1).
void unfilter_png_row(int filter, const u8 *row, const u8 *up, u8 *out, size_t bytes, int bpp);
// The part of a PNG picture (upright, at its scale) as stored, read a row at
// a time (decoders/png_rows.cpp, zlib): from the nearest of the restart
// points in `index` where it holds some of this file's, else from the top;
// with `record`, the restart points met on the way are noted there.
bool read_png_part(const u8 *bytes, size_t size, int orientation, Image_Region region, Bitmap &out,
                   std::string_view index, std::string *record, std::string &reason);
// libpng alone: what decode_png falls back on.
bool decode_png_with_libpng(Bitmap &bitmap, const u8 *bytes, size_t size, std::string &reason);

// An animation's decoder over bytes the caller keeps alive: each call of next
// composes the following frame onto the canvas and hands out a copy (RGBA, the
// whole canvas, delay_ms as the file gives it) and sets `plays` (0: for ever)
// once the file has said. It returns false after the last frame with `reason`
// empty, or with the reason when the frame is damaged.
struct Frame_Decoder {
    s32 plays = 1;
    s64 width = 0, height = 0;  // the canvas, as stored
    std::string icc;            // as Decoded's: applied to every frame by the dispatch
    int orientation = 1;
    std::function<bool(Animation_Frame &frame, s32 &plays, std::string &reason)> next;
};
bool open_gif_frames(Frame_Decoder &decoder, const u8 *bytes, size_t size, std::string &reason);
bool open_apng_frames(Frame_Decoder &decoder, const u8 *bytes, size_t size, std::string &reason);
bool open_webp_frames(Frame_Decoder &decoder, const u8 *bytes, size_t size, std::string &reason);
bool open_avif_frames(Frame_Decoder &decoder, const u8 *bytes, size_t size, std::string &reason);
// Canvases larger than this play only their first frame: every frame is a
// whole canvas, and a few hundred bytes of GIF may claim 256 MP of one.
constexpr s64 MAX_ANIMATION_PIXELS = 16LL << 20;
// The dispatch by header; a still image (or an animation whose canvas is over
// the limit) opens as an animation of one frame.
// Delays come out as shown (shown_delay_ms).
bool open_frame_decoder(Frame_Decoder &decoder, const u8 *bytes, size_t size, std::string &reason);
// For the decoding process: the next allocate_bitmap, and only that one, takes
// its pixels from `take` (memory the offerer keeps and releases) instead of the heap,
// so that a decoder writes its output straight into the memfd it hands back.
// Null stops the offer. Holds for the calling thread only.
using Take_Pixels = u8 *(*)(size_t length, void *context);
void offer_output_pixels(Take_Pixels take, void *context);
// For the decoding process: the bytes it decodes are a file it mapped
// (privately, read only), whose pages a decoder reading it once from start to
// end (a large PNG) may give back behind it with done_with_bytes, so that a
// file of gigabytes is not held whole. Null stops it. Calling thread only;
// elsewhere done_with_bytes does nothing.
void offer_file_mapping(const u8 *bytes, size_t size);
void done_with_bytes(const u8 *begin, const u8 *end);

// A still decode by an animation's decoder: its first frame, flagged animated
// when more follow.
bool first_frame_as_still(Frame_Decoder &decoder, Bitmap &bitmap, std::string &reason);
// The pixels as RGBA (the canvas every animation composes on); empty when out of memory.
Bitmap rgba_copy(const Bitmap &source);

// The EXIF orientation (1 to 8; 1 when absent or damaged) of a TIFF-structured
// block, with or without the "Exif\0\0" that JPEG puts before it.
int exif_orientation(const u8 *tiff, size_t size);
// The facts of how a photo was taken from the same kind of block (IFD0 and
// its EXIF IFD): date, camera, lens, focal length, exposure, aperture, ISO.
void read_photo_facts(const u8 *tiff, size_t size, Photo_Facts &facts);
// The same facts from values a decoder library read itself: the camera from
// make and model; each number that is zero or out of range is left unsaid.
void set_camera_fact(Photo_Facts &facts, const char *make, const char *model);
void set_shot_facts(Photo_Facts &facts, double focal_mm, double exposure_s, double aperture, double iso);

struct Jpeg_Metadata {
    int orientation = 1;
    bool has_exif = false;
    std::string icc;  // the embedded ICC profile, empty when none is whole
    bool adobe = false;  // an Adobe marker: CMYK is stored inverted
    Photo_Facts facts;
};
// Reads the markers before the image data; never past `size`.
Jpeg_Metadata jpeg_metadata(const u8 *bytes, size_t size);

// Converts the pixels from the space the profile describes to sRGB, in place.
// True when the pixels are in sRGB afterwards (or were already).
bool convert_to_srgb(Bitmap &bitmap, const std::string &icc);
// CMYK (4 bytes a pixel; `inverted` as Adobe writes it) to sRGB, through the
// profile when there is a usable one.
Bitmap cmyk_to_srgb(const u8 *cmyk, s32 width, s32 height, bool inverted, const std::string &icc);

// A rectangle in continuous pixel coordinates, and where one of the picture
// upright lies in the pixels as stored (w x h), for an EXIF orientation: the
// inverse of oriented_bitmap's turn. What a decoder of parts decodes.
struct Image_Span {
    f64 x0, y0, x1, y1;
};
Image_Span stored_span(Image_Span upright, int orientation, f64 w, f64 h);

// Reads rows [top, bottom) of columns [x0, x1) of a picture as stored into
// `band`, as RGB or RGBA, every band alike; asked for in order, top to bottom, without overlap (a
// band that would add no row is not asked for). `band` holds the band
// before, if any, whose memory the reader may use again.
using Band_Reader = std::function<bool(u32 top, u32 bottom, Bitmap &band, std::string &reason)>;
// The rectangle [x0, x1) x [y0, y1) of a picture as stored, reduced to
// `wanted` (in the bands' format), read a band of about 16 MP at a time and each band reduced
// to its share of the rows, so that a picture larger than memory passes
// through a band's worth.
bool reduce_in_bands(u32 x0, u32 y0, u32 x1, u32 y1, Image_Size wanted, const Band_Reader &read, Bitmap &out,
                     std::string &reason);
// True when a part asked of a photo (w x h as stored) lies within the
// picture upright at a scale up to its own, and its pixels within the budget;
// else fills `reason`.
bool photo_part_allowed(Image_Region region, int orientation, u32 w, u32 h, std::string &reason);
// The rectangle of a picture as stored (whole: w x h) that a part of it
// upright (region, at its scale) covers, in whole pixels; false when empty.
bool stored_rectangle(Image_Region region, int orientation, u32 w, u32 h, u32 &x0, u32 &y0, u32 &x1, u32 &y1);

// Turns the bitmap upright for an EXIF orientation (1, or out of range: as it
// is); false, with the reason, when there is no memory for it.
bool turn_upright(Bitmap &bitmap, int orientation, std::string &reason);

// True when an image of that size may be decoded (see image_budget); else
// fills `reason`. Every backend asks before it allocates pixels.
bool image_within_budget(s64 width, s64 height, std::string &reason);

// Opens a file for reading without blocking and makes sure, on the open
// descriptor, that it is a regular file; -1 (with `reason`) otherwise.
int open_regular_file(const char *path, std::string &reason);
// Reads an open file whole, no further than its size when read starts.
bool read_open_file(int file, std::string &bytes, std::string &reason);

// Loads what a decoder would otherwise load from disk on first use (libheif's
// plugins), for the decoding process to do before it gives up file access.
void load_decoder_plugins();

// True when the bytes need one of the late decoders.
bool needs_late_decoder(const u8 *bytes, size_t size);
