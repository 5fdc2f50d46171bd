// HEIC and AVIF over libheif, their HEVC and AV1 decoded on both cores by
// libde265 and dav1d through plugins of this file's: the primary image, with
// the container's own rotation, mirroring and crop applied once (so any EXIF
// orientation inside is not applied again), and an ICC profile converted to
// sRGB. Any thread; a context per call.
#include "image/decoder.h"

#include <dav1d/dav1d.h>
#include <libde265/de265.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {
struct Context {
    heif_context *context = heif_context_alloc();
    ~Context() {
        if (context) heif_context_free(context);
    }
};
struct Handle {
    heif_image_handle *handle = nullptr;
    ~Handle() {
        if (handle) heif_image_handle_release(handle);
    }
};
struct Image {
    heif_image *image = nullptr;
    ~Image() {
        if (image) heif_image_release(image);
    }
};
// HEVC through libde265 with worker threads: libheif's own libde265 plugin
// starts one, so a photo decoded on one core. Registered above it, this one
// decodes the rows of a picture coded in parallel rows (as encoders write
// them by default) on every core.
const int HEVC_THREADS = 2;

struct Hevc_Decoder {
    de265_decoder_context *context = nullptr;
};

heif_error decoder_error(const char *message) {
    return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified, message};
}

const char *hevc_plugin_name() { return "libde265 with worker threads"; }
void hevc_plugin_init() {}
void hevc_plugin_deinit() {}
// Ahead of libheif's own libde265 plugin (100).
int hevc_supports(heif_compression_format format) { return format == heif_compression_HEVC ? 110 : 0; }

heif_error hevc_new_decoder(void **decoder) {
    auto *hevc = new Hevc_Decoder;
    hevc->context = de265_new_decoder();
    if (!hevc->context) {
        delete hevc;
        return decoder_error("libde265 cannot start");
    }
    // Without threads (a sandbox that refuses them) it decodes on this one.
    de265_start_worker_threads(hevc->context, HEVC_THREADS);
    *decoder = hevc;
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
}

void hevc_free_decoder(void *decoder) {
    auto *hevc = static_cast<Hevc_Decoder *>(decoder);
    de265_free_decoder(hevc->context);
    delete hevc;
}

void hevc_set_strict(void *, int) {}

// libheif hands over NAL units, each after its length in four bytes.
heif_error hevc_push_data(void *decoder, const void *data, size_t size) {
    auto *hevc = static_cast<Hevc_Decoder *>(decoder);
    const u8 *bytes = static_cast<const u8 *>(data);
    for (size_t at = 0; at < size;) {
        if (size - at < 4) return decoder_error("a NAL unit's length is cut off");
        size_t length = static_cast<size_t>(bytes[at]) << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3];
        at += 4;
        if (length > size - at) return decoder_error("a NAL unit is cut off");
        de265_push_NAL(hevc->context, bytes + at, static_cast<int>(length), 0, nullptr);
        at += length;
    }
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
}

// A decoded picture's planes as a decoder library holds them.
struct Yuv_Planes {
    const u8 *plane[3] = {};
    s64 stride[3] = {};
    int width[3] = {}, height[3] = {}, bits[3] = {};
    int count = 0;  // 1: luma only
};

Yuv_Planes hevc_planes(const de265_image *picture) {
    Yuv_Planes planes;
    planes.count = de265_get_chroma_format(picture) == de265_chroma_mono ? 1 : 3;
    for (int c = 0; c < planes.count; ++c) {
        int stride = 0;
        planes.plane[c] = de265_get_image_plane(picture, c, &stride);
        planes.stride[c] = stride;
        planes.width[c] = de265_get_image_width(picture, c);
        planes.height[c] = de265_get_image_height(picture, c);
        planes.bits[c] = de265_get_bits_per_pixel(picture, c);
    }
    return planes;
}

// The decoded planes, copied into an image of libheif's.
heif_error planes_image(const Yuv_Planes &planes, heif_image **out) {
    heif_chroma chroma = heif_chroma_monochrome;
    if (planes.count == 3) {
        bool half_wide = planes.width[1] < planes.width[0], half_high = planes.height[1] < planes.height[0];
        chroma = half_high ? heif_chroma_420 : half_wide ? heif_chroma_422 : heif_chroma_444;
    }
    heif_error error = heif_image_create(planes.width[0], planes.height[0],
                                         planes.count == 1 ? heif_colorspace_monochrome : heif_colorspace_YCbCr,
                                         chroma, out);
    if (error.code != heif_error_Ok) return error;
    const heif_channel CHANNELS[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    for (int c = 0; c < planes.count; ++c) {
        int bits = planes.bits[c], w = planes.width[c], h = planes.height[c];
        error = heif_image_add_plane(*out, CHANNELS[c], w, h, bits);
        if (error.code != heif_error_Ok || !planes.plane[c] || bits <= 0 || bits > 16) {
            heif_image_release(*out);
            *out = nullptr;
            return error.code != heif_error_Ok ? error : decoder_error("a plane is missing");
        }
        int out_stride = 0;
        u8 *target = heif_image_get_plane(*out, CHANNELS[c], &out_stride);
        size_t row = static_cast<size_t>(w) * ((bits + 7) / 8);
        for (int y = 0; y < h; ++y)
            std::memcpy(target + static_cast<s64>(y) * out_stride, planes.plane[c] + y * planes.stride[c], row);
    }
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
}

// An 8-bit still goes from the decoder library's planes straight into the bitmap,
// converted to RGB on every core. libheif would convert it on one, through
// two more images of its own (a 12 MP photo: about 300 ms of its 600).
// libheif is handed a stand-in of 2 x 2 instead, whose corners show where its
// turn and mirror put them. Armed for one picture of the item's own size; a
// grid's tiles or an alpha plane go libheif's way. libheif calls the plugin on
// threads of its own, so the armed picture is the process's: one HEIF decode
// at a time holds it (straight_lock), armed or not, so that no other decode's
// picture can be taken for it.
struct Ycbcr_Matrix {
    f64 kr = 0.299, kb = 0.114;  // BT.601
    bool full_range = true;
    bool identity = false;  // planes G, B, R as they are
};

struct Straight_Picture {
    Image_Size size;  // the item's own: what the picture must measure
    Ycbcr_Matrix matrix;
    Bitmap bitmap;  // allocated by the caller (the decoding process's output), filled by the plugin
    std::atomic<bool> taken = false;   // claimed by the one picture that fills it
    std::atomic<bool> filled = false;  // and filled: published to the caller, whatever thread libheif used
};
std::mutex straight_lock;
std::atomic<Straight_Picture *> straight = nullptr;

// The stand-in's corners, top left to bottom right.
const u8 CORNERS[4] = {0, 85, 170, 255};

// Rows [from, to) of the picture into RGB8, chroma taken from the sample whose
// block holds the pixel, as libheif takes it.
void rgb_rows(const Yuv_Planes &picture, const Ycbcr_Matrix &m, Bitmap &out, s32 from, s32 to) {
    s64 y_stride = picture.stride[0], cb_stride = picture.stride[1], cr_stride = picture.stride[2];
    const u8 *luma = picture.plane[0], *cb_plane = picture.plane[1], *cr_plane = picture.plane[2];
    int shift_x = picture.width[1] < picture.width[0] ? 1 : 0;
    int shift_y = picture.height[1] < picture.height[0] ? 1 : 0;
    // Fixed point, 16 bits of fraction; limited range stretched first.
    f64 y_scale = m.full_range ? 1.0 : 255.0 / 219.0, c_scale = m.full_range ? 1.0 : 255.0 / 224.0;
    f64 kg = 1.0 - m.kr - m.kb;
    auto fixed = [](f64 v) { return static_cast<s32>(std::lround(v * 65536.0)); };
    s32 y_mul = fixed(y_scale), r_cr = fixed(2 * (1 - m.kr) * c_scale), b_cb = fixed(2 * (1 - m.kb) * c_scale);
    s32 g_cb = fixed(2 * m.kb * (1 - m.kb) / kg * c_scale), g_cr = fixed(2 * m.kr * (1 - m.kr) / kg * c_scale);
    s32 y_offset = m.full_range ? 0 : 16;
    auto clamp = [](s32 v) { return static_cast<u8>(v < 0 ? 0 : v > 255 ? 255 : v); };
    // Each chroma sample's share of R, G and B once, then added to the luma
    // of every pixel it covers.
    s32 chroma_width = (out.width + (1 << shift_x) - 1) >> shift_x;
    std::vector<s32> shares(static_cast<size_t>(chroma_width) * 3);
    for (s32 y = from; y < to; ++y) {
        const u8 *l = luma + y * y_stride;
        const u8 *cb = cb_plane + (y >> shift_y) * cb_stride;
        const u8 *cr = cr_plane + (y >> shift_y) * cr_stride;
        u8 *row = out.data.get() + y * out.stride;
        if (m.identity) {
            for (s32 x = 0; x < out.width; ++x) {
                row[3 * x] = cr[x >> shift_x];
                row[3 * x + 1] = l[x];
                row[3 * x + 2] = cb[x >> shift_x];
            }
            continue;
        }
        if (y == from || (y >> shift_y) != ((y - 1) >> shift_y)) {
            s32 *share = shares.data();
            for (s32 x = 0; x < chroma_width; ++x) {
                s32 u = cb[x] - 128, v = cr[x] - 128;
                share[3 * x] = r_cr * v;
                share[3 * x + 1] = -g_cb * u - g_cr * v;
                share[3 * x + 2] = b_cb * u;
            }
        }
        const s32 *share = shares.data();
        for (s32 x = 0; x < out.width; ++x) {
            s32 lum = (l[x] - y_offset) * y_mul + 32768;
            const s32 *c = share + 3 * (x >> shift_x);
            row[3 * x] = clamp((lum + c[0]) >> 16);
            row[3 * x + 1] = clamp((lum + c[1]) >> 16);
            row[3 * x + 2] = clamp((lum + c[2]) >> 16);
        }
    }
}

// Takes the picture when it is the one armed for; false leaves it to libheif.
bool take_straight(const Yuv_Planes &picture) {
    Straight_Picture *wanted = straight.load();
    if (!wanted) return false;
    int width = picture.width[0], height = picture.height[0];
    // Coded larger than the item (an encoder pads to its blocks), libheif
    // would cut the stand-in to the item's size: such a picture is left to it.
    // (libheif may give the item's size turned: the pixels are the same many.)
    bool as_item = width == wanted->size.width && height == wanted->size.height;
    bool turned = width == wanted->size.height && height == wanted->size.width;
    if (!(as_item || turned) || picture.count != 3) return false;
    for (int c = 0; c < 3; ++c)
        if (picture.bits[c] != 8 || !picture.plane[c]) return false;
    bool unclaimed = false;
    if (!wanted->taken.compare_exchange_strong(unclaimed, true)) return false;
    Bitmap &out = wanted->bitmap;
    out.width = out.image_width = width;
    out.height = out.image_height = height;
    out.stride = static_cast<s64>(width) * 3;
    // The upper half on a second thread; on this one where the sandbox has none.
    s32 half = height / 2;
    std::thread upper;
    try {
        upper = std::thread([&] { rgb_rows(picture, wanted->matrix, out, 0, half); });
    } catch (const std::system_error &) {
        rgb_rows(picture, wanted->matrix, out, 0, half);
    }
    rgb_rows(picture, wanted->matrix, out, half, height);
    if (upper.joinable()) upper.join();
    wanted->filled.store(true, std::memory_order_release);
    return true;
}

heif_error corner_stand_in(heif_image **out) {
    heif_error error = heif_image_create(2, 2, heif_colorspace_RGB, heif_chroma_interleaved_RGB, out);
    if (error.code == heif_error_Ok) error = heif_image_add_plane(*out, heif_channel_interleaved, 2, 2, 8);
    if (error.code != heif_error_Ok) return error;
    int stride = 0;
    u8 *plane = heif_image_get_plane(*out, heif_channel_interleaved, &stride);
    for (int i = 0; i < 4; ++i) std::memset(plane + (i / 2) * stride + (i % 2) * 3, CORNERS[i], 3);
    return error;
}

heif_error hevc_decode_image(void *decoder, heif_image **out) {
    auto *hevc = static_cast<Hevc_Decoder *>(decoder);
    *out = nullptr;
    de265_flush_data(hevc->context);
    int more = 1;
    while (more) {
        more = 0;
        de265_error error = de265_decode(hevc->context, &more);
        if (error != DE265_OK && error != DE265_ERROR_WAITING_FOR_INPUT_DATA) break;
        if (const de265_image *picture = de265_get_next_picture(hevc->context)) {
            if (*out) heif_image_release(*out);
            Yuv_Planes planes = hevc_planes(picture);
            heif_error made = take_straight(planes) ? corner_stand_in(out) : planes_image(planes, out);
            de265_release_next_picture(hevc->context);
            if (made.code != heif_error_Ok) return made;
        }
    }
    if (!*out) return decoder_error("the HEVC stream holds no picture");
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
}

const heif_decoder_plugin HEVC_PLUGIN = {
    3,                      // plugin_api_version: set_strict_decoding and id_name
    hevc_plugin_name, hevc_plugin_init, hevc_plugin_deinit, hevc_supports, hevc_new_decoder, hevc_free_decoder,
    hevc_push_data, hevc_decode_image, hevc_set_strict, "libde265-threads",
};

// AV1 through dav1d with two threads: libheif's own dav1d plugin decodes a
// still on one. Registered above it and above libaom's.
const int AV1_THREADS = 2;

struct Av1_Decoder {
    Dav1dContext *context = nullptr;
    std::vector<u8> data;  // what libheif hands over: the configuration's OBUs, then the item's
};

const char *av1_plugin_name() { return "dav1d with worker threads"; }
int av1_supports(heif_compression_format format) { return format == heif_compression_AV1 ? 200 : 0; }

heif_error av1_new_decoder(void **decoder) {
    Dav1dSettings settings;
    dav1d_default_settings(&settings);
    settings.n_threads = AV1_THREADS;
    settings.max_frame_delay = 1;  // a still: no frames in flight
    settings.all_layers = 0;       // the picture at its full size only
    settings.frame_size_limit = static_cast<unsigned>(std::min<s64>(image_pixel_budget(), 0xFFFFFFFFLL));
    settings.logger.callback = nullptr;
    auto *av1 = new Av1_Decoder;
    if (dav1d_open(&av1->context, &settings) < 0) {
        delete av1;
        return decoder_error("dav1d cannot start");
    }
    *decoder = av1;
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
}

void av1_free_decoder(void *decoder) {
    auto *av1 = static_cast<Av1_Decoder *>(decoder);
    dav1d_close(&av1->context);
    delete av1;
}

heif_error av1_push_data(void *decoder, const void *data, size_t size) {
    auto *av1 = static_cast<Av1_Decoder *>(decoder);
    const u8 *bytes = static_cast<const u8 *>(data);
    av1->data.insert(av1->data.end(), bytes, bytes + size);
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
}

struct Dav1d_Picture {
    Dav1dPicture picture{};
    ~Dav1d_Picture() { dav1d_picture_unref(&picture); }
};

heif_error av1_decode_image(void *decoder, heif_image **out) {
    auto *av1 = static_cast<Av1_Decoder *>(decoder);
    *out = nullptr;
    Dav1dData data{};
    u8 *buffer = av1->data.empty() ? nullptr : dav1d_data_create(&data, av1->data.size());
    if (!buffer) return decoder_error("the AV1 stream is empty");
    std::memcpy(buffer, av1->data.data(), av1->data.size());
    Dav1d_Picture held;
    int got = DAV1D_ERR(EAGAIN);
    // Sent in as many pieces as dav1d takes, then drained: with threads the
    // picture may come only once everything is in.
    while (got == DAV1D_ERR(EAGAIN) && data.sz > 0) {
        int sent = dav1d_send_data(av1->context, &data);
        if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) break;
        got = dav1d_get_picture(av1->context, &held.picture);
    }
    for (int drain = 0; got == DAV1D_ERR(EAGAIN) && drain < 4; ++drain)
        got = dav1d_get_picture(av1->context, &held.picture);
    if (data.sz > 0) dav1d_data_unref(&data);
    if (got < 0) return decoder_error("the AV1 stream holds no picture dav1d decodes");
    const Dav1dPicture &p = held.picture;
    Yuv_Planes planes;
    planes.count = p.p.layout == DAV1D_PIXEL_LAYOUT_I400 ? 1 : 3;
    int shift_x = p.p.layout == DAV1D_PIXEL_LAYOUT_I420 || p.p.layout == DAV1D_PIXEL_LAYOUT_I422 ? 1 : 0;
    int shift_y = p.p.layout == DAV1D_PIXEL_LAYOUT_I420 ? 1 : 0;
    for (int c = 0; c < planes.count; ++c) {
        planes.plane[c] = static_cast<const u8 *>(p.data[c]);
        planes.stride[c] = p.stride[c == 0 ? 0 : 1];
        planes.width[c] = c == 0 ? p.p.w : (p.p.w + shift_x) >> shift_x;
        planes.height[c] = c == 0 ? p.p.h : (p.p.h + shift_y) >> shift_y;
        planes.bits[c] = p.p.bpc;
    }
    return take_straight(planes) ? corner_stand_in(out) : planes_image(planes, out);
}

const heif_decoder_plugin AV1_PLUGIN = {
    3,                      // plugin_api_version: set_strict_decoding and id_name
    av1_plugin_name, hevc_plugin_init, hevc_plugin_deinit, av1_supports, av1_new_decoder, av1_free_decoder,
    av1_push_data, av1_decode_image, hevc_set_strict, "dav1d-threads",
};
}  // namespace

void load_decoder_plugins() {
    // Once for the whole process.
    static std::once_flag plugins;
    std::call_once(plugins, [] {
        heif_init(nullptr);
        heif_register_decoder_plugin(&HEVC_PLUGIN);
        heif_register_decoder_plugin(&AV1_PLUGIN);
    });
}

namespace {
// Whether the file's meta box holds a crop ('clap') for any item: libheif
// would cut the stand-in by it. Read coarsely, to the safe side: the four
// letters anywhere in the box count.
bool may_crop(const u8 *bytes, size_t size) {
    for (size_t at = 0; size - at >= 8;) {
        u64 box = static_cast<u64>(bytes[at]) << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3];
        size_t header = 8;
        if (box == 1) {
            if (size - at < 16) return true;
            box = 0;
            for (int i = 0; i < 8; ++i) box = box << 8 | bytes[at + 8 + i];
            header = 16;
        } else if (box == 0) {
            box = size - at;
        }
        if (box < header || box > size - at) return true;
        if (std::memcmp(bytes + at + 4, "meta", 4) == 0) {
            static const u8 CLAP[4] = {'c', 'l', 'a', 'p'};
            return std::search(bytes + at, bytes + at + box, CLAP, CLAP + 4) != bytes + at + box;
        }
        at += box;
    }
    return true;
}

// Arms the straight path for an item whose picture is its own size (no crop)
// and whose colours say how to turn them into RGB. The matrix is the nclx
// box's, else BT.601 over the full range, as libheif reads one without.
bool arm_straight(heif_image_handle *item, Straight_Picture &picture) {
    s32 width = heif_image_handle_get_ispe_width(item), height = heif_image_handle_get_ispe_height(item);
    s32 shown_w = heif_image_handle_get_width(item), shown_h = heif_image_handle_get_height(item);
    bool whole = (shown_w == width && shown_h == height) || (shown_w == height && shown_h == width);
    if (!whole || static_cast<s64>(width) * height < 64) return false;
    struct Nclx {
        heif_color_profile_nclx *profile = nullptr;
        ~Nclx() { heif_nclx_color_profile_free(profile); }  // made even when libheif then says it failed
    } held;
    heif_color_profile_nclx *&nclx = held.profile;
    if (heif_image_handle_get_nclx_color_profile(item, &nclx).code == heif_error_Ok && nclx) {
        bool known = true;
        switch (nclx->matrix_coefficients) {
        case heif_matrix_coefficients_RGB_GBR: picture.matrix.identity = true; break;
        case heif_matrix_coefficients_ITU_R_BT_709_5: picture.matrix.kr = 0.2126, picture.matrix.kb = 0.0722; break;
        case heif_matrix_coefficients_ITU_R_BT_2020_2_non_constant_luminance:
            picture.matrix.kr = 0.2627, picture.matrix.kb = 0.0593;
            break;
        case heif_matrix_coefficients_ITU_R_BT_470_6_System_B_G:
        case heif_matrix_coefficients_ITU_R_BT_601_6:
        case heif_matrix_coefficients_unspecified: break;
        default: known = false;
        }
        picture.matrix.full_range = nclx->full_range_flag != 0;
        if (!known) return false;
    }
    picture.size = {width, height};
    picture.bitmap = allocate_bitmap(width, height, RGB8);
    return picture.bitmap.data != nullptr;
}

// The EXIF orientation that turns the stand-in as libheif turned it; 0 when
// what came back is not the stand-in.
int stand_in_turn(const heif_image *image) {
    int stride = 0;
    const u8 *plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    if (!plane || heif_image_get_width(image, heif_channel_interleaved) != 2 ||
        heif_image_get_height(image, heif_channel_interleaved) != 2)
        return 0;
    Bitmap corners = allocate_bitmap(2, 2, R8);
    if (!corners.data) return 0;
    for (int i = 0; i < 4; ++i) corners.data[(i / 2) * corners.stride + i % 2] = CORNERS[i];
    for (int orientation = 1; orientation <= 8; ++orientation) {
        Bitmap turned = orientation == 1 ? Bitmap() : oriented_bitmap(corners, orientation);
        const Bitmap &seen = orientation == 1 ? corners : turned;
        if (!seen.data) continue;
        bool same = true;
        for (int i = 0; i < 4; ++i)
            same = same &&
                   std::abs(plane[(i / 2) * stride + (i % 2) * 3] - seen.data[(i / 2) * seen.stride + i % 2]) < 20;
        if (same) return orientation;
    }
    return 0;
}
}  // namespace

bool decode_heif(Decoded &decoded, const u8 *bytes, size_t size, Image_Size at_least, std::string &reason) {
    load_decoder_plugins();
    Context context;
    if (!context.context) {
        reason = "the HEIF decoder cannot start";
        return false;
    }
    heif_context_set_maximum_image_size_limit(context.context, static_cast<int>(MAX_IMAGE_SIDE));
    heif_error error = heif_context_read_from_memory_without_copy(context.context, bytes, size, nullptr);
    Handle handle;
    if (error.code == heif_error_Ok) error = heif_context_get_primary_image_handle(context.context, &handle.handle);
    if (error.code != heif_error_Ok) {
        reason = error.message;
        return false;
    }
    s64 width = heif_image_handle_get_width(handle.handle), height = heif_image_handle_get_height(handle.handle);
    if (!image_within_budget(width, height, reason)) return false;
    // The file's own thumbnail, when it holds as much as is wanted: a camera's
    // 12 MP picture decodes in a second, its thumbnail in milliseconds.
    Handle thumbnail;
    heif_image_handle *chosen = handle.handle;
    if (at_least.width > 0 && at_least.height > 0 && heif_image_handle_get_number_of_thumbnails(handle.handle) > 0) {
        Image_Size needed = fit_within({static_cast<s32>(width), static_cast<s32>(height)}, at_least);
        heif_item_id ids[4] = {};
        int count = heif_image_handle_get_list_of_thumbnail_IDs(handle.handle, ids, 4);
        for (int i = 0; i < count && chosen == handle.handle; ++i) {
            Handle candidate;
            if (heif_image_handle_get_thumbnail(handle.handle, ids[i], &candidate.handle).code != heif_error_Ok) continue;
            if (heif_image_handle_get_width(candidate.handle) >= needed.width &&
                heif_image_handle_get_height(candidate.handle) >= needed.height) {
                std::swap(thumbnail.handle, candidate.handle);
                chosen = thumbnail.handle;
            }
        }
    }
    bool alpha = heif_image_handle_has_alpha_channel(chosen);
    Straight_Picture picture;
    bool armed = !alpha && !may_crop(bytes, size) && arm_straight(chosen, picture);
    Image image;
    {
        std::lock_guard<std::mutex> one_at_a_time(straight_lock);
        straight = armed ? &picture : nullptr;
        error = heif_decode_image(chosen, &image.image, heif_colorspace_RGB,
                                  alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr);
        bool filled = picture.filled.load(std::memory_order_acquire);
        int turn = error.code == heif_error_Ok && filled ? stand_in_turn(image.image) : 0;
        if (turn > 0) {
            decoded.orientation = turn;
        } else if (filled) {  // taken for what was not the picture: once more, unarmed
            straight = nullptr;
            heif_image_release(image.image);
            image.image = nullptr;
            error = heif_decode_image(chosen, &image.image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
        }
        straight = nullptr;
        armed = turn > 0;
    }
    if (error.code != heif_error_Ok) {
        reason = error.message;
        return false;
    }
    Bitmap out;
    if (armed) {
        out = std::move(picture.bitmap);
    } else {
        int stride = 0;
        const u8 *plane = heif_image_get_plane_readonly(image.image, heif_channel_interleaved, &stride);
        s32 w = heif_image_get_width(image.image, heif_channel_interleaved);
        s32 h = heif_image_get_height(image.image, heif_channel_interleaved);
        if (!plane || w <= 0 || h <= 0 || !image_within_budget(w, h, reason)) {
            if (reason.empty()) reason = "the HEIF image has no pixels";
            return false;
        }
        // The pixels armed for, where they fit, else new ones.
        s64 armed_for = static_cast<s64>(picture.size.width) * picture.size.height;
        if (picture.bitmap.data && !alpha && static_cast<s64>(w) * h == armed_for) {
            out = std::move(picture.bitmap);
            out.width = out.image_width = w;
            out.height = out.image_height = h;
            out.stride = static_cast<s64>(w) * 3;
        } else {
            out = allocate_bitmap(w, h, alpha ? RGBA8 : RGB8);
        }
        if (!out.data) {
            reason = format_text("% x % pixels do not fit in memory", w, h);
            return false;
        }
        for (s32 y = 0; y < h; ++y)
            std::memcpy(out.data.get() + y * out.stride, plane + static_cast<s64>(y) * stride,
                        static_cast<size_t>(out.stride));
    }
    if (chosen != handle.handle) {  // the picture's own size, not its thumbnail's (as stored: the turn follows)
        bool swaps = decoded.orientation >= 5;
        out.image_width = static_cast<s32>(swaps ? height : width);
        out.image_height = static_cast<s32>(swaps ? width : height);
    }
    if (heif_image_handle_get_color_profile_type(handle.handle) == heif_color_profile_type_prof ||
        heif_image_handle_get_color_profile_type(handle.handle) == heif_color_profile_type_rICC) {
        std::string icc(heif_image_handle_get_raw_color_profile_size(handle.handle), '\0');
        if (!icc.empty() && heif_image_handle_get_raw_color_profile(handle.handle, icc.data()).code == heif_error_Ok)
            decoded.icc = std::move(icc);
    }
    // HEIF keeps the EXIF as an item of its own, after 4 bytes that say
    // where in it the TIFF header starts.
    heif_item_id exif_item = 0;
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle.handle, "Exif", &exif_item, 1) == 1) {
        size_t size = heif_image_handle_get_metadata_size(handle.handle, exif_item);
        if (size >= 8 && size <= (4u << 20)) {
            std::string exif(size, '\0');
            if (heif_image_handle_get_metadata(handle.handle, exif_item, exif.data()).code == heif_error_Ok) {
                const u8 *bytes = reinterpret_cast<const u8 *>(exif.data());
                size_t start = 4 + (u32(bytes[0]) << 24 | u32(bytes[1]) << 16 | u32(bytes[2]) << 8 | bytes[3]);
                if (start < size) read_photo_facts(bytes + start, size - start, decoded.facts);
            }
        }
    }
    decoded.bitmap = std::move(out);
    return true;
}
