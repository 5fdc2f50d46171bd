// Resampling without a library: reduced copies with a Catmull-Rom filter
// stretched to the reduction (so detail finer than the new pixel grid averages
// out instead of aliasing), and 2 x 2 box halving for mip levels. Any thread.
// Pixels are filtered as stored (sRGB), not in linear light.
#include "image/decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <vector>

void Pixel_Release::operator()(u8 *pixels) const {
    if (give_back) give_back(pixels);
    else if (mapped_length) munmap(pixels, mapped_length);
    else std::free(pixels);
}

namespace {
// Per thread: only the thread that made the offer takes it; every other
// thread (the viewer's loaders) allocates from the heap as always.
thread_local Take_Pixels offered = nullptr;
thread_local void *offered_context = nullptr;
}  // namespace

void offer_output_pixels(Take_Pixels take, void *context) {
    offered = take;
    offered_context = context;
}

namespace {
thread_local const u8 *mapped_file = nullptr;
thread_local size_t mapped_file_size = 0;
}  // namespace

void offer_file_mapping(const u8 *bytes, size_t size) {
    mapped_file = bytes;
    mapped_file_size = bytes ? size : 0;
}

void done_with_bytes(const u8 *begin, const u8 *end) {
    if (!mapped_file || begin < mapped_file || end > mapped_file + mapped_file_size || begin >= end) return;
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page;
    uintptr_t last = reinterpret_cast<uintptr_t>(end) / page * page;
    // A private mapping of a file never written: its pages come back from the file if touched again.
    if (first < last) madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED);
}

Bitmap copied_bitmap(const Bitmap &source) {
    Bitmap copy = allocate_bitmap(source.width, source.height, source.format);
    if (!copy.data) return copy;
    for (s32 y = 0; y < source.height; ++y)
        std::memcpy(copy.data.get() + y * copy.stride, source.data.get() + y * source.stride,
                    static_cast<size_t>(copy.stride));
    copy.image_width = source.image_width;
    copy.image_height = source.image_height;
    return copy;
}

Bitmap allocate_bitmap(s32 width, s32 height, Texture_Format format) {
    Bitmap bitmap;
    if (width <= 0 || height <= 0) return bitmap;
    size_t stride = static_cast<size_t>(width) * static_cast<size_t>(channel_count(format));
    if (stride > SIZE_MAX / static_cast<size_t>(height)) return bitmap;
    size_t length = stride * static_cast<size_t>(height);
    Take_Pixels take = offered;
    if (take) offered = nullptr;
    if (u8 *mapped = take ? take(length, offered_context) : nullptr) {
        bitmap.data = std::unique_ptr<u8[], Pixel_Release>(mapped, Pixel_Release{0, [](u8 *) {}});
    } else {
        u8 *pixels = static_cast<u8 *>(std::malloc(length));
        if (!pixels) return bitmap;
        populate_pages(pixels, length);
        bitmap.data.reset(pixels);
    }
    bitmap.width = bitmap.image_width = width;
    bitmap.height = bitmap.image_height = height;
    bitmap.stride = static_cast<s64>(stride);
    bitmap.format = format;
    return bitmap;
}

bool worth_reducing(Image_Size have, Image_Size needed) {
    return static_cast<s64>(have.width) * 2 > static_cast<s64>(needed.width) * 3 ||
           static_cast<s64>(have.height) * 2 > static_cast<s64>(needed.height) * 3;
}

Image_Size fit_within(Image_Size size, Image_Size area) {
    if (size.width <= 0 || size.height <= 0) return {0, 0};
    if (area.width <= 0 || area.height <= 0) return {1, 1};
    double scale = std::min({1.0, static_cast<double>(area.width) / size.width,
                             static_cast<double>(area.height) / size.height});
    Image_Size fitted;
    fitted.width = std::clamp(static_cast<s32>(std::ceil(size.width * scale - 1e-6)), 1, size.width);
    fitted.height = std::clamp(static_cast<s32>(std::ceil(size.height * scale - 1e-6)), 1, size.height);
    return fitted;
}

Image_Size within_pixels(Image_Size size, s64 most_pixels) {
    if (size.width <= 0 || size.height <= 0) return {0, 0};
    s64 pixels = static_cast<s64>(size.width) * size.height;
    if (pixels <= most_pixels) return size;
    double scale = std::sqrt(static_cast<double>(std::max<s64>(most_pixels, 1)) / static_cast<double>(pixels));
    Image_Size within;
    within.width = std::clamp(static_cast<s32>(std::floor(size.width * scale)), 1, size.width);
    within.height = std::clamp(static_cast<s32>(std::floor(size.height * scale)), 1, size.height);
    // A side held at one pixel gives the count to the other: a long thin
    // picture keeps to the count, not to its aspect.
    s64 most = std::max<s64>(most_pixels, 1);
    if (within.height == 1) within.width = static_cast<s32>(std::min<s64>(within.width, most));
    if (within.width == 1) within.height = static_cast<s32>(std::min<s64>(within.height, most));
    return within;
}

void reduce_to_pixels(Bitmap &bitmap, s64 most_pixels) {
    if (most_pixels <= 0 || static_cast<s64>(bitmap.width) * bitmap.height <= most_pixels) return;
    Bitmap smaller = resized_bitmap(bitmap, within_pixels({bitmap.width, bitmap.height}, most_pixels));
    if (!smaller.data) return;
    smaller.animated = bitmap.animated;
    release_bitmap(bitmap);
    bitmap = std::move(smaller);
}

namespace {
constexpr int WEIGHT_BITS = 14;

f32 catmull_rom(f32 x) {
    x = std::fabs(x);
    if (x < 1) return (1.5f * x - 2.5f) * x * x + 1;
    if (x < 2) return ((-0.5f * x + 2.5f) * x - 4) * x + 2;
    return 0;
}

// For each output position, the first source index and fixed-point weights.
struct Filter_Taps {
    s32 taps = 0;                 // per output position
    std::vector<s32> first;       // first source index
    std::vector<s32> weights;     // taps per output, summing to 1 << WEIGHT_BITS
};

Filter_Taps make_taps(s32 in_size, s32 out_size) {
    Filter_Taps t;
    f32 scale = static_cast<f32>(in_size) / static_cast<f32>(out_size);
    f32 stretch = std::max(scale, 1.0f);
    f32 support = 2 * stretch;
    t.taps = std::min(in_size, static_cast<s32>(std::ceil(support * 2)) + 1);
    t.first.resize(static_cast<size_t>(out_size));
    t.weights.assign(static_cast<size_t>(out_size) * t.taps, 0);
    std::vector<f32> w(static_cast<size_t>(t.taps));
    for (s32 o = 0; o < out_size; ++o) {
        f32 centre = (static_cast<f32>(o) + 0.5f) * scale;
        s32 lo = std::max(0, static_cast<s32>(std::floor(centre - support)));
        s32 hi = std::min(in_size, static_cast<s32>(std::ceil(centre + support)));
        if (hi - lo > t.taps) hi = lo + t.taps;
        lo = std::min(lo, std::max(0, in_size - t.taps));  // every position reads `taps` sources
        f32 sum = 0;
        for (s32 i = lo; i < hi; ++i) {
            w[i - lo] = catmull_rom((static_cast<f32>(i) + 0.5f - centre) / stretch);
            sum += w[i - lo];
        }
        t.first[o] = lo;
        s32 *out = &t.weights[static_cast<size_t>(o) * t.taps];
        s32 total = 0, largest = 0;
        for (s32 i = lo; i < hi; ++i) {
            out[i - lo] = static_cast<s32>(std::lround(w[i - lo] / sum * (1 << WEIGHT_BITS)));
            total += out[i - lo];
            if (out[i - lo] > out[largest]) largest = i - lo;
        }
        out[largest] += (1 << WEIGHT_BITS) - total;  // rounding left over goes to the centre tap
    }
    return t;
}

// Under the sanitizers the filter loops keep their address checks but not
// ThreadSanitizer's or the arithmetic ones, which kept them from vectorising
// and made them most of the sanitized trees' test time. What those would
// catch is kept out otherwise: the sums are bounded by the weights, which add
// up to one; the taps are kept within the picture where they are made; the
// bitmaps are reached and let go in checked code.
#ifdef VIEWER_SANITIZED
#define FILTER_LOOP __attribute__((no_sanitize("thread", "signed-integer-overflow", "pointer-overflow", "alignment", "null")))
#else
#define FILTER_LOOP
#endif

FILTER_LOOP inline u8 to_byte(s32 accumulated) {
    s32 v = (accumulated + (1 << (WEIGHT_BITS - 1))) >> WEIGHT_BITS;
    return static_cast<u8>(std::clamp(v, 0, 255));
}

// Colour times alpha, so a transparent pixel's colour does not bleed into its neighbours.
void premultiply(u8 *pixels, size_t count, s32 channels) {
    for (size_t p = 0; p < count; ++p) {
        u8 *px = pixels + p * channels;
        u32 a = px[channels - 1];
        for (s32 c = 0; c < channels - 1; ++c) px[c] = static_cast<u8>((px[c] * a + 127) / 255);
    }
}

// A machine with AVX2 runs these at twice the width; the choice is made once,
// at load, by a resolver that runs before a sanitizer's runtime could: none then.
#ifdef VIEWER_SANITIZED
#define VECTOR_CLONES
#else
#define VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// One output row of the vertical filter: a weighted sum of whole source rows.
FILTER_LOOP VECTOR_CLONES void filter_column_pass(const u8 *src, s64 src_stride, size_t row_bytes, const s32 *weights,
                                      s32 first, s32 taps, s32 *acc, u8 *out) {
    for (size_t i = 0; i < row_bytes; ++i) acc[i] = 0;
    for (s32 k = 0; k < taps; ++k) {
        if (weights[k] == 0) continue;
        const u8 *row = src + (first + k) * src_stride;
        s32 weight = weights[k];
        for (size_t i = 0; i < row_bytes; ++i) acc[i] += weight * row[i];
    }
    for (size_t i = 0; i < row_bytes; ++i) out[i] = to_byte(acc[i]);
}

// One row through the horizontal filter; C channels per pixel.
template <s32 C>
FILTER_LOOP void filter_row(const u8 *in, u8 *out, s32 out_w, const Filter_Taps &t) {
    for (s32 x = 0; x < out_w; ++x) {
        const s32 *w = &t.weights[static_cast<size_t>(x) * t.taps];
        const u8 *p = in + static_cast<size_t>(t.first[x]) * C;
        s32 acc[C] = {};
        for (s32 k = 0; k < t.taps; ++k)
            for (s32 c = 0; c < C; ++c) acc[c] += w[k] * p[k * C + c];
        for (s32 c = 0; c < C; ++c) out[x * C + c] = to_byte(acc[c]);
    }
}

// Three and four channels: a pixel's channels summed as the lanes of one
// vector, tap by tap, in the same integers as filter_row (the same bytes come
// out). For three the fourth lane stays zero.
typedef s32 Lanes __attribute__((vector_size(16)));

template <s32 C>
FILTER_LOOP inline void filter_row_lanes(const u8 *in, u8 *out, s32 out_w, const Filter_Taps &t) {
    const s32 *w = t.weights.data();
    for (s32 x = 0; x < out_w; ++x, w += t.taps, out += C) {
        const u8 *p = in + static_cast<size_t>(t.first[x]) * C;
        Lanes acc = {0, 0, 0, 0};
        for (s32 k = 0; k < t.taps; ++k, p += C) {
            Lanes pixel = {p[0], p[1], p[2], C == 4 ? p[3] : 0};
            acc += pixel * w[k];
        }
        for (s32 c = 0; c < C; ++c) out[c] = to_byte(acc[c]);
    }
}

FILTER_LOOP VECTOR_CLONES void filter_row_3(const u8 *in, u8 *out, s32 out_w, const Filter_Taps &t) {
    filter_row_lanes<3>(in, out, out_w, t);
}
FILTER_LOOP VECTOR_CLONES void filter_row_4(const u8 *in, u8 *out, s32 out_w, const Filter_Taps &t) {
    filter_row_lanes<4>(in, out, out_w, t);
}

void unpremultiply(u8 *pixels, size_t count, s32 channels) {
    for (size_t p = 0; p < count; ++p) {
        u8 *px = pixels + p * channels;
        u32 a = px[channels - 1];
        if (a == 0 || a == 255) continue;
        for (s32 c = 0; c < channels - 1; ++c) px[c] = static_cast<u8>(std::min<u32>(255, (px[c] * 255 + a / 2) / a));
    }
}
}  // namespace

bool reduce_in_bands(u32 x0, u32 y0, u32 x1, u32 y1, Image_Size wanted, const Band_Reader &read, Bitmap &out,
                     std::string &reason) {
    if (x0 >= x1 || y0 >= y1 || wanted.width <= 0 || wanted.height <= 0) {
        reason = "the part asked for is not one of the picture";
        return false;
    }
    Bitmap result;  // in the bands' format, made with the first
    u32 band_rows = static_cast<u32>(std::clamp<s64>((16LL << 20) / (x1 - x0), 1, y1 - y0));
    s32 made = 0;
    Bitmap band;  // handed to each read: a reader may reuse its memory
    for (u32 top = y0; top < y1; top += band_rows) {
        u32 bottom = std::min(top + band_rows, y1);
        s32 until = bottom == y1 ? wanted.height
                                 : static_cast<s32>(std::lround(static_cast<f64>(bottom - y0) / (y1 - y0) * wanted.height));
        if (until <= made) continue;
        if (!read(top, bottom, band, reason)) return false;
        Bitmap reduced = band.width == wanted.width && band.height == until - made
                             ? std::move(band)
                             : resized_bitmap(band, {wanted.width, until - made});
        if (!result.data) result = allocate_bitmap(wanted.width, wanted.height, reduced.format);
        if (!reduced.data || !result.data || reduced.format != result.format) {
            reason = "the part does not fit in memory";
            return false;
        }
        for (s32 y = 0; y < reduced.height && made + y < wanted.height; ++y)
            std::memcpy(result.data.get() + (made + y) * result.stride, reduced.data.get() + y * reduced.stride,
                        static_cast<size_t>(std::min(reduced.width, wanted.width)) * channel_count(result.format));
        made = until;
    }
    result.image_width = wanted.width;
    result.image_height = wanted.height;
    out = std::move(result);
    return true;
}

bool photo_part_allowed(Image_Region region, int orientation, u32 w, u32 h, std::string &reason) {
    bool turns = orientation >= 5 && orientation <= 8;
    f64 upright_width = turns ? h : w, upright_height = turns ? w : h;
    if (!(region.scale > 0 && region.scale <= 1) || region.width <= 0 || region.height <= 0 || region.x < 0 ||
        region.y < 0 || region.x + static_cast<f64>(region.width) > std::ceil(upright_width * region.scale) + 1 ||
        region.y + static_cast<f64>(region.height) > std::ceil(upright_height * region.scale) + 1) {
        reason = "the part asked for is not one of the picture";
        return false;
    }
    return image_within_budget(region.width, region.height, reason);
}

bool stored_rectangle(Image_Region region, int orientation, u32 w, u32 h, u32 &x0, u32 &y0, u32 &x1, u32 &y1) {
    Image_Span part = stored_span({region.x / region.scale, region.y / region.scale,
                                   (region.x + region.width) / region.scale, (region.y + region.height) / region.scale},
                                  orientation, w, h);
    x0 = static_cast<u32>(std::clamp(std::floor(part.x0), 0.0, static_cast<f64>(w)));
    y0 = static_cast<u32>(std::clamp(std::floor(part.y0), 0.0, static_cast<f64>(h)));
    x1 = static_cast<u32>(std::clamp(std::ceil(part.x1), 0.0, static_cast<f64>(w)));
    y1 = static_cast<u32>(std::clamp(std::ceil(part.y1), 0.0, static_cast<f64>(h)));
    return x0 < x1 && y0 < y1;
}

Bitmap resized_bitmap(const Bitmap &source, Image_Size size) {
    if (!source.data || source.width <= 0 || source.height <= 0) return {};
    s32 out_w = std::clamp(size.width, 1, source.width);
    s32 out_h = std::clamp(size.height, 1, source.height);
    s32 channels = channel_count(source.format);
    bool has_alpha = source.format == RG8 || source.format == RGBA8;

    // A premultiplied copy of the source, only when there is alpha.
    std::vector<u8> premultiplied;
    const u8 *src = source.data.get();
    s64 src_stride = source.stride;
    if (has_alpha) {
        size_t row = static_cast<size_t>(source.width) * channels;
        premultiplied.resize(row * source.height);
        for (s32 y = 0; y < source.height; ++y)
            std::memcpy(&premultiplied[row * y], src + y * source.stride, row);
        premultiply(premultiplied.data(), static_cast<size_t>(source.width) * source.height, channels);
        src = premultiplied.data();
        src_stride = static_cast<s64>(row);
    }

    // The vertical pass first, into out_h rows of the source's width: it runs
    // along whole rows, which vectorises, and leaves fewer rows for the
    // horizontal pass, which does not.
    Filter_Taps across = make_taps(source.width, out_w);
    Filter_Taps down = make_taps(source.height, out_h);
    size_t in_row = static_cast<size_t>(source.width) * channels;
    // Every byte written by the pass: not zeroed first.
    std::unique_ptr<u8[]> middle(new (std::nothrow) u8[in_row * out_h]);
    if (!middle) return {};
    populate_pages(middle.get(), in_row * out_h);
    std::vector<s32> acc(in_row);
    for (s32 y = 0; y < out_h; ++y)
        filter_column_pass(src, src_stride, in_row, &down.weights[static_cast<size_t>(y) * down.taps], down.first[y],
                           down.taps, acc.data(), &middle[in_row * y]);

    Bitmap result = allocate_bitmap(out_w, out_h, source.format);
    if (!result.data) return {};
    for (s32 y = 0; y < out_h; ++y) {
        const u8 *in = &middle[in_row * y];
        u8 *out = result.data.get() + y * result.stride;
        switch (channels) {
        case 1: filter_row<1>(in, out, out_w, across); break;
        case 2: filter_row<2>(in, out, out_w, across); break;
        case 3: filter_row_3(in, out, out_w, across); break;
        default: filter_row_4(in, out, out_w, across); break;
        }
    }
    if (has_alpha) unpremultiply(result.data.get(), static_cast<size_t>(out_w) * out_h, channels);
    result.image_width = source.image_width > 0 ? source.image_width : source.width;
    result.image_height = source.image_height > 0 ? source.image_height : source.height;
    return result;
}

Bitmap halved_bitmap(const Bitmap &source) {
    if (!source.data || source.width <= 0 || source.height <= 0) return {};
    // Rounded down, as OpenGL sizes mip levels; an odd last column or row
    // joins the block before it.
    s32 out_w = std::max(1, source.width / 2), out_h = std::max(1, source.height / 2);
    s32 channels = channel_count(source.format);
    Bitmap result = allocate_bitmap(out_w, out_h, source.format);
    if (!result.data) return {};
    for (s32 y = 0; y < out_h; ++y) {
        s32 y_end = y == out_h - 1 ? source.height : 2 * y + 2;
        u8 *out = result.data.get() + y * result.stride;
        for (s32 x = 0; x < out_w; ++x) {
            s32 x_end = x == out_w - 1 ? source.width : 2 * x + 2;
            u32 count = static_cast<u32>((x_end - 2 * x) * (y_end - 2 * y));
            for (s32 c = 0; c < channels; ++c) {
                u32 sum = 0;
                for (s32 sy = 2 * y; sy < y_end; ++sy) {
                    const u8 *row = source.data.get() + static_cast<s64>(sy) * source.stride;
                    for (s32 sx = 2 * x; sx < x_end; ++sx) sum += row[sx * channels + c];
                }
                out[x * channels + c] = static_cast<u8>((sum + count / 2) / count);
            }
        }
    }
    result.image_width = source.image_width > 0 ? source.image_width : source.width;
    result.image_height = source.image_height > 0 ? source.image_height : source.height;
    return result;
}

Bitmap oriented_bitmap(const Bitmap &source, int orientation) {
    if (!source.data || orientation < 2 || orientation > 8) return {};
    bool swaps = orientation >= 5;
    s32 w = source.width, h = source.height;
    s32 out_w = swaps ? h : w, out_h = swaps ? w : h;
    s32 channels = channel_count(source.format);
    Bitmap result = allocate_bitmap(out_w, out_h, source.format);
    if (!result.data) return {};
    for (s32 y = 0; y < out_h; ++y) {
        u8 *out = result.data.get() + y * result.stride;
        for (s32 x = 0; x < out_w; ++x) {
            s32 sx = x, sy = y;
            switch (orientation) {
            case 2: sx = w - 1 - x; break;
            case 3: sx = w - 1 - x; sy = h - 1 - y; break;
            case 4: sy = h - 1 - y; break;
            case 5: sx = y; sy = x; break;
            case 6: sx = y; sy = h - 1 - x; break;
            case 7: sx = w - 1 - y; sy = h - 1 - x; break;
            case 8: sx = w - 1 - y; sy = x; break;
            }
            std::memcpy(out + x * channels, source.data.get() + sy * source.stride + sx * channels,
                        static_cast<size_t>(channels));
        }
    }
    s32 own_w = source.image_width > 0 ? source.image_width : w;
    s32 own_h = source.image_height > 0 ? source.image_height : h;
    result.image_width = swaps ? own_h : own_w;
    result.image_height = swaps ? own_w : own_h;
    return result;
}

Image_Span stored_span(Image_Span upright, int orientation, f64 w, f64 h) {
    f64 X0 = upright.x0, X1 = upright.x1, Y0 = upright.y0, Y1 = upright.y1;
    switch (orientation) {
    case 2: return {w - X1, Y0, w - X0, Y1};
    case 3: return {w - X1, h - Y1, w - X0, h - Y0};
    case 4: return {X0, h - Y1, X1, h - Y0};
    case 5: return {Y0, X0, Y1, X1};
    case 6: return {Y0, h - X1, Y1, h - X0};
    case 7: return {w - Y1, h - X1, w - Y0, h - X0};
    case 8: return {w - Y1, X0, w - Y0, X1};
    default: return upright;
    }
}

bool turn_upright(Bitmap &bitmap, int orientation, std::string &reason) {
    if (orientation < 2 || orientation > 8) return true;
    Bitmap upright = oriented_bitmap(bitmap, orientation);
    if (!upright.data) {
        reason = "no memory to turn the picture upright";
        return false;
    }
    bitmap = std::move(upright);
    return true;
}

Bitmap rgba_copy(const Bitmap &source) {
    Bitmap out = allocate_bitmap(source.width, source.height, RGBA8);
    if (!out.data || !source.data) return {};
    s32 channels = channel_count(source.format);
    for (s32 y = 0; y < source.height; ++y) {
        const u8 *from = source.data.get() + y * source.stride;
        u8 *to = out.data.get() + y * out.stride;
        for (s32 x = 0; x < source.width; ++x, from += channels, to += 4) {
            bool colour = channels >= 3;
            to[0] = from[0];
            to[1] = colour ? from[1] : from[0];
            to[2] = colour ? from[2] : from[0];
            to[3] = channels == 4 ? from[3] : channels == 2 ? from[1] : 255;
        }
    }
    out.image_width = source.image_width;
    out.image_height = source.image_height;
    out.animated = source.animated;
    return out;
}
