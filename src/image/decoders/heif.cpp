// HEIC and AVIF over libheif: the primary image, with the container's own
// rotation, mirroring and crop applied once by libheif (so any EXIF
// orientation inside is not applied again), and an ICC profile converted to
// sRGB. Any thread; a context per call.
#include "image/decoder.h"

#include <libde265/de265.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

#include <algorithm>
#include <cstring>
#include <mutex>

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

heif_error hevc_error(const char *message) {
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
        return hevc_error("libde265 cannot start");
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
        if (size - at < 4) return hevc_error("a NAL unit's length is cut off");
        size_t length = static_cast<size_t>(bytes[at]) << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3];
        at += 4;
        if (length > size - at) return hevc_error("a NAL unit is cut off");
        de265_push_NAL(hevc->context, bytes + at, static_cast<int>(length), 0, nullptr);
        at += length;
    }
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
}

// The decoded planes, copied into an image of libheif's.
heif_error hevc_image(const de265_image *picture, heif_image **out) {
    heif_chroma chroma;
    switch (de265_get_chroma_format(picture)) {
    case de265_chroma_mono: chroma = heif_chroma_monochrome; break;
    case de265_chroma_420: chroma = heif_chroma_420; break;
    case de265_chroma_422: chroma = heif_chroma_422; break;
    case de265_chroma_444: chroma = heif_chroma_444; break;
    default: return hevc_error("an unknown chroma format");
    }
    int width = de265_get_image_width(picture, 0), height = de265_get_image_height(picture, 0);
    heif_error error = heif_image_create(width, height,
                                         chroma == heif_chroma_monochrome ? heif_colorspace_monochrome
                                                                          : heif_colorspace_YCbCr,
                                         chroma, out);
    if (error.code != heif_error_Ok) return error;
    const heif_channel CHANNELS[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
    int planes = chroma == heif_chroma_monochrome ? 1 : 3;
    for (int c = 0; c < planes; ++c) {
        int bits = de265_get_bits_per_pixel(picture, c);
        int w = de265_get_image_width(picture, c), h = de265_get_image_height(picture, c);
        int stride = 0;
        const u8 *source = de265_get_image_plane(picture, c, &stride);
        error = heif_image_add_plane(*out, CHANNELS[c], w, h, bits);
        if (error.code != heif_error_Ok || !source || bits <= 0) {
            heif_image_release(*out);
            *out = nullptr;
            return error.code != heif_error_Ok ? error : hevc_error("a plane is missing");
        }
        int out_stride = 0;
        u8 *target = heif_image_get_plane(*out, CHANNELS[c], &out_stride);
        size_t row = static_cast<size_t>(w) * ((bits + 7) / 8);
        for (int y = 0; y < h; ++y)
            std::memcpy(target + static_cast<s64>(y) * out_stride, source + static_cast<s64>(y) * stride, row);
    }
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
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
            heif_error made = hevc_image(picture, out);
            de265_release_next_picture(hevc->context);
            if (made.code != heif_error_Ok) return made;
        }
    }
    if (!*out) return hevc_error("the HEVC stream holds no picture");
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
}

const heif_decoder_plugin HEVC_PLUGIN = {
    3,                      // plugin_api_version: set_strict_decoding and id_name
    hevc_plugin_name, hevc_plugin_init, hevc_plugin_deinit, hevc_supports, hevc_new_decoder, hevc_free_decoder,
    hevc_push_data, hevc_decode_image, hevc_set_strict, "libde265-threads",
};
}  // namespace

void load_decoder_plugins() {
    // Once for the whole process.
    static std::once_flag plugins;
    std::call_once(plugins, [] {
        heif_init(nullptr);
        heif_register_decoder_plugin(&HEVC_PLUGIN);
    });
}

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
    Image image;
    error = heif_decode_image(chosen, &image.image, heif_colorspace_RGB,
                              alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr);
    if (error.code != heif_error_Ok) {
        reason = error.message;
        return false;
    }
    int stride = 0;
    const u8 *plane = heif_image_get_plane_readonly(image.image, heif_channel_interleaved, &stride);
    s32 w = heif_image_get_width(image.image, heif_channel_interleaved);
    s32 h = heif_image_get_height(image.image, heif_channel_interleaved);
    if (!plane || w <= 0 || h <= 0 || !image_within_budget(w, h, reason)) {
        if (reason.empty()) reason = "the HEIF image has no pixels";
        return false;
    }
    Bitmap out = allocate_bitmap(w, h, alpha ? RGBA8 : RGB8);
    if (!out.data) {
        reason = format_text("% x % pixels do not fit in memory", w, h);
        return false;
    }
    for (s32 y = 0; y < h; ++y)
        std::memcpy(out.data.get() + y * out.stride, plane + static_cast<s64>(y) * stride,
                    static_cast<size_t>(out.stride));
    if (chosen != handle.handle) {  // the picture's own size, not its thumbnail's
        out.image_width = static_cast<s32>(width);
        out.image_height = static_cast<s32>(height);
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
