// SVG over librsvg (cairo underneath): drawn at the size asked for, so a
// drawing is as sharp fitted into the window as zoomed in on a part of it
// (decode_svg_region). The document is read from memory with no base file:
// it can reach no other file and no network (the decoding process could not
// either). Its size is its width and height in pixels at 96 dpi, or its
// viewBox's. Any thread; a handle per call.
#include "image/decoder.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <cstring>
#include <mutex>

namespace {
struct Svg_Handle {
    RsvgHandle *handle = nullptr;
    ~Svg_Handle() {
        if (handle) g_object_unref(handle);
    }
};

struct Cairo_Drawing {
    cairo_surface_t *surface = nullptr;
    cairo_t *cairo = nullptr;
    ~Cairo_Drawing() {
        if (cairo) cairo_destroy(cairo);
        if (surface) cairo_surface_destroy(surface);
    }
};

// Parses the document; false with the reason when it is not one librsvg draws.
bool open_svg(Svg_Handle &svg, const u8 *bytes, size_t size, std::string &reason) {
    prepare_svg_decoder();
    GInputStream *stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), nullptr);
    GError *error = nullptr;
    svg.handle = rsvg_handle_new_from_stream_sync(stream, nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error);
    g_object_unref(stream);
    if (!svg.handle) {
        reason = format_text("the SVG document is damaged (%)", error ? error->message : "no reason given");
        if (error) g_error_free(error);
        return false;
    }
    rsvg_handle_set_dpi(svg.handle, 96);
    return true;
}

// The drawing's own size in pixels: its width and height, else its viewBox's.
bool svg_size(RsvgHandle *handle, double &width, double &height, std::string &reason) {
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height)) {
        gboolean has_width = false, has_height = false, has_box = false;
        RsvgLength w, h;
        RsvgRectangle box;
        rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &w, &has_height, &h, &has_box, &box);
        if (!has_box) {
            reason = "the SVG document gives neither a size in pixels nor a viewBox";
            return false;
        }
        width = box.width;
        height = box.height;
    }
    if (!(width >= 1 && height >= 1 && width <= MAX_IMAGE_SIDE && height <= MAX_IMAGE_SIDE)) {
        // Whole numbers: the module links no float formatting. A size past any whole number (1e30, NaN) is
        // named without one, since converting it would be undefined.
        auto whole = [](double v) { return v > -1e15 && v < 1e15; };
        if (whole(width) && whole(height))
            reason = format_text("the SVG document's size (% x %) is not one that can be drawn",
                                 static_cast<s64>(width), static_cast<s64>(height));
        else
            reason = "the SVG document's size is not one that can be drawn";
        return false;
    }
    return true;
}

// The part `region` of the drawing scaled by region.scale, as straight RGBA.
bool draw_svg(Bitmap &out, RsvgHandle *handle, double width, double height, const Image_Region &region,
              std::string &reason) {
    if (!image_within_budget(region.width, region.height, reason)) return false;
    // cairo draws on surfaces of at most 32767 pixels a side.
    if (region.width > 32767 || region.height > 32767) {
        reason = format_text("% x % pixels: a side is longer than 32767", region.width, region.height);
        return false;
    }
    Bitmap bitmap = allocate_bitmap(region.width, region.height, RGBA8);
    if (!bitmap.data) {
        reason = format_text("% x % pixels do not fit in memory", region.width, region.height);
        return false;
    }
    std::memset(bitmap.data.get(), 0, static_cast<size_t>(bitmap.stride) * static_cast<size_t>(region.height));
    Cairo_Drawing drawing;
    drawing.surface = cairo_image_surface_create_for_data(bitmap.data.get(), CAIRO_FORMAT_ARGB32, region.width,
                                                          region.height, static_cast<int>(bitmap.stride));
    drawing.cairo = cairo_create(drawing.surface);
    if (cairo_status(drawing.cairo) != CAIRO_STATUS_SUCCESS) {
        reason = "the drawing surface cannot be made";
        return false;
    }
    RsvgRectangle viewport = {-static_cast<double>(region.x), -static_cast<double>(region.y), width * region.scale,
                              height * region.scale};
    GError *error = nullptr;
    bool drawn = rsvg_handle_render_document(handle, drawing.cairo, &viewport, &error);
    if (!drawn) {
        reason = format_text("the SVG document cannot be drawn (%)", error ? error->message : "no reason given");
        if (error) g_error_free(error);
        return false;
    }
    cairo_surface_flush(drawing.surface);
    // cairo's premultiplied native-endian ARGB words, as straight RGBA bytes.
    for (s32 y = 0; y < region.height; ++y) {
        u8 *row = bitmap.data.get() + y * bitmap.stride;
        for (s32 x = 0; x < region.width; ++x) {
            u32 pixel;
            std::memcpy(&pixel, row + x * 4, 4);
            u32 a = pixel >> 24, r = pixel >> 16 & 0xFF, g = pixel >> 8 & 0xFF, b = pixel & 0xFF;
            if (a != 0 && a != 255) {
                r = (r * 255 + a / 2) / a;
                g = (g * 255 + a / 2) / a;
                b = (b * 255 + a / 2) / a;
            }
            u8 *p = row + x * 4;
            p[0] = static_cast<u8>(std::min<u32>(r, 255));
            p[1] = static_cast<u8>(std::min<u32>(g, 255));
            p[2] = static_cast<u8>(std::min<u32>(b, 255));
            p[3] = static_cast<u8>(a);
        }
    }
    bitmap.image_width = static_cast<s32>(std::ceil(width * region.scale));
    bitmap.image_height = static_cast<s32>(std::ceil(height * region.scale));
    out = std::move(bitmap);
    return true;
}
}  // namespace

void prepare_svg_decoder() {
    // Text is drawn with the fonts fontconfig finds, which are files: they are
    // opened here, before the decoding process may open none, by drawing a
    // line in each generic family and style once. The faces stay open for
    // every process forked afterwards; a family not among them falls back.
    static std::once_flag prepared;
    std::call_once(prepared, [] {
        static const char WARM[] =
            "<svg xmlns='http://www.w3.org/2000/svg' width='64' height='16'>"
            "<text y='12' font-family='sans-serif'>Aa</text><text y='12' font-family='serif'>Aa</text>"
            "<text y='12' font-family='monospace'>Aa</text><text y='12' font-weight='bold'>Aa</text>"
            "<text y='12' font-style='italic'>Aa</text><text y='12' font-family='serif' font-weight='bold'>Aa</text>"
            "<text y='12' font-family='serif' font-style='italic'>Aa</text></svg>";
        Svg_Handle svg;
        std::string unused;
        svg.handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8 *>(WARM), sizeof WARM - 1, nullptr);
        Bitmap drawn;
        if (svg.handle) draw_svg(drawn, svg.handle, 64, 16, {1.0, 0, 0, 64, 16}, unused);
    });
}

bool decode_svg(Decoded &decoded, const u8 *bytes, size_t size, Image_Size at_least, std::string &reason) {
    Svg_Handle svg;
    double width = 0, height = 0;
    if (!open_svg(svg, bytes, size, reason) || !svg_size(svg.handle, width, height, reason)) return false;
    Image_Size own = {static_cast<s32>(std::ceil(width)), static_cast<s32>(std::ceil(height))};
    // Drawn at the size the caller needs when that is less than its own.
    Image_Size drawn = at_least.width > 0 && at_least.height > 0 ? fit_within(own, at_least) : own;
    double scale = std::min(static_cast<double>(drawn.width) / width, static_cast<double>(drawn.height) / height);
    if (!draw_svg(decoded.bitmap, svg.handle, width, height, {scale, 0, 0, drawn.width, drawn.height}, reason))
        return false;
    decoded.bitmap.image_width = own.width;
    decoded.bitmap.image_height = own.height;
    return true;
}

bool decode_svg_region(Decoded &decoded, const u8 *bytes, size_t size, Image_Region region, std::string &reason) {
    Svg_Handle svg;
    double width = 0, height = 0;
    if (!open_svg(svg, bytes, size, reason) || !svg_size(svg.handle, width, height, reason)) return false;
    // cairo's coordinates are fixed-point within about 8 million: the whole
    // drawing at the scale stays within half that.
    if (!(region.scale > 0 && std::max(width, height) * region.scale <= (1 << 22)) || region.width <= 0 ||
        region.height <= 0) {
        reason = "the part asked for is not one of the drawing";
        return false;
    }
    return draw_svg(decoded.bitmap, svg.handle, width, height, region, reason);
}
