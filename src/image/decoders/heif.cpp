// HEIC and AVIF over libheif: the primary image, with the container's own
// rotation, mirroring and crop applied once by libheif (so any EXIF
// orientation inside is not applied again), and an ICC profile converted to
// sRGB. Any thread; a context per call.
#include "image/decoder.h"

#include <libheif/heif.h>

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
}  // namespace

void load_decoder_plugins() {
    // Once for the whole process.
    static std::once_flag plugins;
    std::call_once(plugins, [] { heif_init(nullptr); });
}

bool decode_heif(Decoded &decoded, const u8 *bytes, size_t size, Image_Size, std::string &reason) {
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
    bool alpha = heif_image_handle_has_alpha_channel(handle.handle);
    Image image;
    error = heif_decode_image(handle.handle, &image.image, heif_colorspace_RGB,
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
    if (heif_image_handle_get_color_profile_type(handle.handle) == heif_color_profile_type_prof ||
        heif_image_handle_get_color_profile_type(handle.handle) == heif_color_profile_type_rICC) {
        std::string icc(heif_image_handle_get_raw_color_profile_size(handle.handle), '\0');
        if (!icc.empty() && heif_image_handle_get_raw_color_profile(handle.handle, icc.data()).code == heif_error_Ok)
            decoded.icc = std::move(icc);
    }
    decoded.bitmap = std::move(out);
    return true;
}
