// JPEG XL over libjxl: the first frame, upright (libjxl applies the
// orientation), 8 bits per channel, in sRGB: libjxl converts what it can, and
// an ICC profile it cannot goes through lcms2. Any thread; a decoder per call.
#include "image/decoder.h"

#include <jxl/decode.h>

#include <cstring>

namespace {
struct Decoder {
    JxlDecoder *decoder = JxlDecoderCreate(nullptr);
    ~Decoder() {
        if (decoder) JxlDecoderDestroy(decoder);
    }
};
u64 read_be(const u8 *p, int bytes) {
    u64 value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | p[i];
    return value;
}

// A JPEG XL container keeps its EXIF in an "Exif" box: 4 bytes saying where
// in it the TIFF header starts, then the block. Walked within the bytes given.
void read_container_facts(const u8 *bytes, size_t size, Photo_Facts &facts) {
    static const u8 SIGNATURE[12] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    if (size < 12 || std::memcmp(bytes, SIGNATURE, 12) != 0) return;
    for (size_t at = 0; size - at >= 8;) {
        u64 box = read_be(bytes + at, 4);
        size_t header = 8;
        if (box == 1) {  // a 64-bit size follows the type
            if (size - at < 16) return;
            box = read_be(bytes + at + 8, 8);
            header = 16;
        } else if (box == 0) {  // to the end of the file
            box = size - at;
        }
        if (box < header || box > size - at) return;
        if (std::memcmp(bytes + at + 4, "Exif", 4) == 0 && box - header >= 4) {
            const u8 *payload = bytes + at + header;
            size_t length = box - header;
            u64 start = 4 + read_be(payload, 4);
            if (start < length) read_photo_facts(payload + start, length - start, facts);
            return;
        }
        at += box;
    }
}
}  // namespace

bool decode_jxl(Decoded &decoded, const u8 *bytes, size_t size, Image_Size, std::string &reason) {
    Decoder jxl;
    if (!jxl.decoder) {
        reason = "the JPEG XL decoder cannot start";
        return false;
    }
    JxlDecoderSubscribeEvents(jxl.decoder, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE);
    JxlDecoderSetInput(jxl.decoder, bytes, size);
    JxlDecoderCloseInput(jxl.decoder);
    JxlBasicInfo info{};
    JxlPixelFormat format = {3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    Bitmap out;
    std::string icc;
    for (;;) {
        JxlDecoderStatus status = JxlDecoderProcessInput(jxl.decoder);
        if (status == JXL_DEC_BASIC_INFO) {
            if (JxlDecoderGetBasicInfo(jxl.decoder, &info) != JXL_DEC_SUCCESS) break;
            if (!image_within_budget(info.xsize, info.ysize, reason)) return false;
            bool grey = info.num_color_channels == 1, alpha = info.alpha_bits > 0;
            format.num_channels = (grey ? 1 : 3) + (alpha ? 1 : 0);
        } else if (status == JXL_DEC_COLOR_ENCODING) {
            JxlColorEncoding srgb{};
            srgb.color_space = format.num_channels <= 2 ? JXL_COLOR_SPACE_GRAY : JXL_COLOR_SPACE_RGB;
            srgb.white_point = JXL_WHITE_POINT_D65;
            srgb.primaries = JXL_PRIMARIES_SRGB;
            srgb.transfer_function = JXL_TRANSFER_FUNCTION_SRGB;
            srgb.rendering_intent = JXL_RENDERING_INTENT_PERCEPTUAL;
            JxlDecoderSetPreferredColorProfile(jxl.decoder, &srgb);
        } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            // The colour the pixels will come in: sRGB when libjxl could convert, else a profile for lcms2.
            size_t icc_size = 0;
            if (JxlDecoderGetICCProfileSize(jxl.decoder, &format, JXL_COLOR_PROFILE_TARGET_DATA, &icc_size) ==
                    JXL_DEC_SUCCESS &&
                icc_size > 0 && icc_size < (1u << 24)) {
                icc.resize(icc_size);
                if (JxlDecoderGetColorAsICCProfile(jxl.decoder, &format, JXL_COLOR_PROFILE_TARGET_DATA,
                                                   reinterpret_cast<u8 *>(icc.data()), icc_size) != JXL_DEC_SUCCESS)
                    icc.clear();
            }
            static const Texture_Format LAYOUTS[4] = {R8, RG8, RGB8, RGBA8};
            // The sides are given as stored; libjxl hands the pixels over upright.
            bool turned = info.orientation >= JXL_ORIENT_TRANSPOSE;
            out = allocate_bitmap(static_cast<s32>(turned ? info.ysize : info.xsize),
                                  static_cast<s32>(turned ? info.xsize : info.ysize), LAYOUTS[format.num_channels - 1]);
            if (!out.data) {
                reason = format_text("% x % pixels do not fit in memory", info.xsize, info.ysize);
                return false;
            }
            if (JxlDecoderSetImageOutBuffer(jxl.decoder, &format, out.data.get(),
                                            static_cast<size_t>(out.stride) * out.height) != JXL_DEC_SUCCESS)
                break;
        } else if (status == JXL_DEC_FULL_IMAGE) {
            // The first frame is all we show.
            read_container_facts(bytes, size, decoded.facts);
            decoded.icc = std::move(icc);
            decoded.bitmap = std::move(out);
            return true;
        } else {
            break;  // an error, or the input ended before a whole frame
        }
    }
    reason = "the JPEG XL file is damaged or ends early";
    return false;
}
