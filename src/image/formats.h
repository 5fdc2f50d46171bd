// The formats the viewer reads: one row each, in the order their header tests
// are tried (stb_image's last: it takes what none before it claims). Adding a
// format is a decoder file in decoders/ and a row here; the folder probe, the
// decode dispatch, the fuzz targets and (by its test) the desktop entry's MIME
// list all come from this table. Each user expands the columns it needs, so
// the viewer, which links no decoder, takes only the header tests.
//
//   id      the format's name, and its fuzz target's (fuzz_<id>)
//   header  its header test over the first bytes (defined in probe.cpp or the
//           decoder's file; no library)
//   decode  its still decoder: pixels as stored, with their ICC profile and
//           EXIF orientation for the dispatch to apply (Decoded, decoder.h)
//   frames  its animation decoder, or NO_FRAMES
//   region  its decoder of a part of the picture at a scale, or NO_REGION:
//           DRAWING_PARTS(decoder) draws any part at any scale (it stays
//           sharp however far it is zoomed), PHOTO_PARTS(decoder) at most
//           its own size (a picture too large to hold whole is shown a part
//           at a time); each user says what it takes of the two
//   late    LATE when the decoding program loads it from its module, or EARLY
//   mime    the MIME types it answers to, each followed by ';'
#pragma once

#define IMAGE_FORMATS(X)                                                                                             \
    X(jpeg, is_jpeg_header, decode_jpeg, NO_FRAMES, PHOTO_PARTS(decode_jpeg_region), EARLY, "image/jpeg;")           \
    X(png, is_png_header, decode_png, open_apng_frames, PHOTO_PARTS(decode_png_region), EARLY,                       \
      "image/png;image/apng;")                                                                                       \
    X(gif, is_gif_header, decode_gif, open_gif_frames, NO_REGION, EARLY, "image/gif;")                               \
    X(pnm, is_pnm_header, decode_pnm, NO_FRAMES, NO_REGION, EARLY,                                                   \
      "image/x-portable-pixmap;image/x-portable-graymap;image/x-portable-anymap;")                                   \
    X(hdr, is_hdr_header, decode_hdr, NO_FRAMES, NO_REGION, EARLY, "image/vnd.radiance;")                            \
    X(webp, is_webp_header, decode_webp, open_webp_frames, NO_REGION, EARLY, "image/webp;")                          \
    X(avis, is_avif_sequence_header, decode_avif_sequence, open_avif_frames, NO_REGION, LATE, "")                    \
    X(heif, is_heif_header, decode_heif, NO_FRAMES, NO_REGION, LATE, "image/heic;image/heif;image/avif;")            \
    X(jxl, is_jxl_header, decode_jxl, NO_FRAMES, NO_REGION, LATE, "image/jxl;")                                      \
    X(raw, is_raw_header, decode_raw, NO_FRAMES, NO_REGION, LATE,                                                    \
      "image/x-adobe-dng;image/x-canon-cr2;image/x-canon-cr3;image/x-nikon-nef;image/x-sony-arw;"                    \
      "image/x-fuji-raf;image/x-olympus-orf;image/x-panasonic-rw2;image/x-pentax-pef;image/x-samsung-srw;")          \
    X(tiff, is_tiff_header, decode_tiff, NO_FRAMES, PHOTO_PARTS(decode_tiff_region), EARLY, "image/tiff;")           \
    X(svg, is_svg_header, decode_svg, NO_FRAMES, DRAWING_PARTS(decode_svg_region), LATE,                             \
      "image/svg+xml;image/svg+xml-compressed;")                                                                     \
    X(stb, stb_knows_header, decode_with_stb, NO_FRAMES, NO_REGION, EARLY,                                           \
      "image/bmp;image/vnd.adobe.photoshop;image/x-tga;image/x-softimage-pic;")
