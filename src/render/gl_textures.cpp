// Textures over OpenGL: uploads of bitmaps (box-filtered down where the GPU
// takes no more), mip levels, and full-resolution chains uploaded a slice at a
// time. Main thread only.
#include "render/gl_state.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

// Zero until prepare_rendering has asked the driver, so the upload code below raises the limit to
// at least 1 before dividing by it.
s32 max_texture_size() { return gl.max_texture; }

// Averages factor x factor blocks so an oversized image still shows, smaller.
static std::vector<u8> box_downscale(const Bitmap &bitmap, int channels, s32 factor, s32 &out_width,
                                     s32 &out_height) {
    // The division rounds down, so columns and rows that fill no whole block are left out: 10
    // pixels at factor 4 give 2 columns, made from pixels 0 to 7. A side shorter than the factor
    // still gives one pixel.
    out_width = std::max<s32>(1, bitmap.width / factor);
    out_height = std::max<s32>(1, bitmap.height / factor);
    std::vector<u8> out(static_cast<size_t>(out_width) * out_height * channels);
    std::vector<u32> sums(static_cast<size_t>(out_width) * channels);
    for (s32 oy = 0; oy < out_height; ++oy) {
        std::fill(sums.begin(), sums.end(), 0);
        // The clamp matters only for a side shorter than the factor: 3 rows at factor 4 make one
        // block of 3 rows, and the average must then divide by 3 rows, not 4.
        s32 y_end = std::min<s32>(bitmap.height, (oy + 1) * factor);
        s32 rows = y_end - oy * factor;
        for (s32 y = oy * factor; y < y_end; ++y) {
            const u8 *row = bitmap.data.get() + y * bitmap.stride;
            for (s32 ox = 0; ox < out_width; ++ox) {
                s32 x_end = std::min<s32>(bitmap.width, (ox + 1) * factor);
                for (s32 x = ox * factor; x < x_end; ++x)
                    for (int c = 0; c < channels; ++c) sums[ox * channels + c] += row[x * channels + c];
            }
        }
        // Adding half the count before dividing rounds to the nearest value: a sum of 10 over 4
        // pixels gives 12 / 4 = 3, where plain division would give 2.
        u8 *out_row = out.data() + static_cast<size_t>(oy) * out_width * channels;
        for (s32 ox = 0; ox < out_width; ++ox) {
            s32 cols = std::min<s32>(bitmap.width, (ox + 1) * factor) - ox * factor;
            u32 count = static_cast<u32>(cols * rows);
            for (int c = 0; c < channels; ++c)
                out_row[ox * channels + c] = static_cast<u8>((sums[ox * channels + c] + count / 2) / count);
        }
    }
    return out;
}

// Both tables are indexed by channel count minus one, so a count outside 1 to 4 must be refused
// before it gets here.
static const GLenum LAYOUTS[4] = {GL_RED, GL_RG, GL_RGB, GL_RGBA};
static const GLint INTERNAL_FORMATS[4] = {GL_R8, GL_RG8, GL_RGB8, GL_RGBA8};

// Works on the bound texture. Three and four channels need nothing, since a new texture's swizzle
// already passes every channel through.
static void set_texture_swizzle(int channels) {
    // Grey stays grey and grey+alpha keeps its transparency, instead of showing red.
    if (channels == 1) {
        const GLint swizzle[4] = {GL_RED, GL_RED, GL_RED, GL_ONE};
        glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    } else if (channels == 2) {
        const GLint swizzle[4] = {GL_RED, GL_RED, GL_RED, GL_GREEN};
        glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    }
}

// The bound texture: one level, filtered linearly, clamped at its edges.
static void set_one_level_sampling(int channels) {
    // A new texture's minifying filter expects mip levels. With level 0 alone the texture would be
    // incomplete and would not sample as the image.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    set_texture_swizzle(channels);
}

// Whatever the texture held is released first, so after a false return it is empty, and
// use_image_texture draws it as transparent.
bool upload_texture(Texture &texture, const Bitmap &bitmap) {
    release_texture(texture);
    if (!bitmap.data || bitmap.width <= 0 || bitmap.height <= 0) return false;

    // Relies on the format's values running in order of channel count, from 0 for one channel. The
    // stride must hold a full row, or the upload would read beyond it.
    int channels = static_cast<int>(bitmap.format) + 1;
    if (channels < 1 || channels > 4 || bitmap.stride < static_cast<s64>(bitmap.width) * channels) return false;

    const u8 *pixels = bitmap.data.get();
    s32 width = bitmap.width, height = bitmap.height;
    std::vector<u8> smaller;
    s32 limit = std::max(gl.max_texture, 1);
    if (width > limit || height > limit) {
        // Rounded up so that the longer side is sure to fit: 10000 pixels against a limit of 4096
        // give factor 3 and a side of 3333. The call also overwrites width and height with the
        // reduced size.
        s32 factor = (std::max(width, height) + limit - 1) / limit;
        smaller = box_downscale(bitmap, channels, factor, width, height);
        pixels = smaller.data();
    }

    glGenTextures(1, &texture.handle);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture.handle);
    // OpenGL by default takes rows to start at multiples of 4 bytes. A tightly packed row of 5
    // three-channel pixels is 15 bytes, and each later row would be read one byte further off.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // The row length is counted in pixels, not bytes: a stride of 32 with 4 channels is 8. Reduced
    // pixels have no padding and need none set.
    if (smaller.empty() && bitmap.stride % channels == 0)
        glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(bitmap.stride / channels));
    std::vector<u8> packed;
    if (smaller.empty() && bitmap.stride % channels != 0) {
        // A stride that is no whole number of pixels: repack the rows.
        packed.resize(static_cast<size_t>(width) * height * channels);
        for (s32 y = 0; y < height; ++y)
            std::memcpy(packed.data() + static_cast<size_t>(y) * width * channels, pixels + y * bitmap.stride,
                        static_cast<size_t>(width) * channels);
        pixels = packed.data();
    }
    glTexImage2D(GL_TEXTURE_2D, 0, INTERNAL_FORMATS[channels - 1], width, height, 0, LAYOUTS[channels - 1],
                 GL_UNSIGNED_BYTE, pixels);
    // This setting belongs to the context, not the texture, so leaving it would skew the next
    // upload that doesn't set its own.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    set_one_level_sampling(channels);
    // Two sizes are kept: width and height describe the image, while pixel_width and pixel_height
    // count the texels really stored, which are fewer after a reduction.
    texture.width = bitmap.image_width > 0 ? bitmap.image_width : bitmap.width;
    texture.height = bitmap.image_height > 0 ? bitmap.image_height : bitmap.height;
    texture.pixel_width = width;
    texture.pixel_height = height;
    return true;
}

void ensure_texture_mipmaps(Texture &texture) {
    if (!texture.handle || texture.has_mipmaps) return;
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture.handle);
    // Must come before the generation, which stops at the maximum level, and the upload set that
    // to 0.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 1000);
    glGenerateMipmap(GL_TEXTURE_2D);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    texture.has_mipmaps = true;
}

// Only reserves storage for every level and resets the progress; continue_chain_upload brings the
// pixels. An oversized image is refused here rather than reduced. All levels take the format of
// the first.
bool begin_chain_upload(Texture &texture, const std::vector<Bitmap> &levels, Texture_Upload &progress) {
    release_texture(texture);
    progress = Texture_Upload{};
    if (levels.empty() || !levels[0].data) return false;
    s32 limit = std::max(gl.max_texture, 1);
    if (levels[0].width > limit || levels[0].height > limit) return false;
    int channels = channel_count(levels[0].format);
    glGenTextures(1, &texture.handle);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture.handle);
    for (size_t level = 0; level < levels.size(); ++level)
        glTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(level), INTERNAL_FORMATS[channels - 1], levels[level].width,
                     levels[level].height, 0, LAYOUTS[channels - 1], GL_UNSIGNED_BYTE, nullptr);
    // Lets the chain stop before 1 x 1: with three levels the maximum is 2, and the texture is
    // complete without smaller ones.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, static_cast<GLint>(levels.size() - 1));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, levels.size() > 1 ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    set_texture_swizzle(channels);
    texture.width = levels[0].image_width > 0 ? levels[0].image_width : levels[0].width;
    texture.height = levels[0].image_height > 0 ? levels[0].image_height : levels[0].height;
    texture.pixel_width = levels[0].width;
    texture.pixel_height = levels[0].height;
    texture.has_mipmaps = levels.size() > 1;
    return true;
}

// Goes on from the level and row in progress, and returns true once every level is in. Progress
// holds only positions, so each call needs the same levels.
bool continue_chain_upload(Texture &texture, const std::vector<Bitmap> &levels, Texture_Upload &progress,
                           s64 pixel_budget) {
    if (progress.done) return true;
    if (!texture.handle) return false;
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture.handle);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    while (progress.level < levels.size() && pixel_budget > 0) {
        const Bitmap &level = levels[progress.level];
        int channels = channel_count(level.format);
        // At least one row goes up per pass, so even a budget below one row makes headway, and may
        // be overrun. With rows of 4000 pixels and a budget of 10000, two rows go first, then one
        // more for the remaining 2000.
        s32 rows = static_cast<s32>(std::clamp<s64>(pixel_budget / std::max(level.width, 1), 1, level.height - progress.row));
        glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(level.stride / channels));
        glTexSubImage2D(GL_TEXTURE_2D, static_cast<GLint>(progress.level), 0, progress.row, level.width, rows,
                        LAYOUTS[channels - 1], GL_UNSIGNED_BYTE, level.data.get() + progress.row * level.stride);
        pixel_budget -= static_cast<s64>(rows) * level.width;
        progress.row += rows;
        if (progress.row >= level.height) {
            ++progress.level;
            progress.row = 0;
        }
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    progress.done = progress.level >= levels.size();
    return progress.done;
}

// A texture the recorded frame may still draw goes when the frame has been presented.
void delete_texture(GLuint handle) {
    if (!handle) return;
    // Recorded steps hold bare handles. Deleting one early would also let glGenTextures hand out
    // the same number again, and the waiting frame would draw the wrong picture. present_frame
    // empties the list after its swap.
    if (gl.frame.empty()) glDeleteTextures(1, &handle);
    else gl.retired_textures.push_back(handle);
}

// Resetting the whole record clears the handle, so releasing twice does no harm.
void release_texture(Texture &texture) {
    delete_texture(texture.handle);
    texture = Texture{};
}

// The storage starts with undefined contents, to be filled through update_texture_region. A size
// over the limit is refused, not reduced.
bool create_texture(Texture &texture, s32 width, s32 height, Texture_Format format) {
    release_texture(texture);
    if (width <= 0 || height <= 0 || width > gl.max_texture || height > gl.max_texture) return false;
    int channels = channel_count(format);
    glGenTextures(1, &texture.handle);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture.handle);
    glTexImage2D(GL_TEXTURE_2D, 0, INTERNAL_FORMATS[channels - 1], width, height, 0, LAYOUTS[channels - 1],
                 GL_UNSIGNED_BYTE, nullptr);
    set_one_level_sampling(channels);
    texture.width = texture.pixel_width = width;
    texture.height = texture.pixel_height = height;
    return true;
}

bool update_texture_region(Texture &texture, s32 x, s32 y, const Bitmap &bitmap) {
    // Positions are in stored texels, and the bitmap must fit entirely: in a texture 100 wide, one
    // 30 wide may start at 70 but not at 71.
    if (!texture.handle || !bitmap.data || x < 0 || y < 0 || x + bitmap.width > texture.pixel_width ||
        y + bitmap.height > texture.pixel_height)
        return false;
    int channels = channel_count(bitmap.format);
    // Unlike upload_texture, this does not repack rows whose stride is no whole number of pixels;
    // it refuses them.
    if (bitmap.stride % channels != 0) return false;
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture.handle);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(bitmap.stride / channels));
    glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, bitmap.width, bitmap.height, LAYOUTS[channels - 1], GL_UNSIGNED_BYTE,
                    bitmap.data.get());
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    return true;
}
