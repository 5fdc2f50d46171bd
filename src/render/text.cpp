// Text over FreeType: fonts at a pixel size, glyphs packed on shelves of an
// atlas uploaded as one texture, captions measured and drawn. A character the
// font lacks comes from an installed font that has it (found through
// fontconfig, asked only then), rasterised the same way. Main thread only.
#include "render/gl_state.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

Font *font_at_pixel_size(const u8 *ttf_bytes, size_t ttf_size, s64 pixel_size) {
    if (!gl.freetype && FT_Init_FreeType(&gl.freetype) != 0) return nullptr;
    Font_Backend *backend = new Font_Backend{};
    if (FT_New_Memory_Face(gl.freetype, ttf_bytes, static_cast<FT_Long>(ttf_size), 0, &backend->face) != 0) {
        delete backend;
        return nullptr;
    }
    // FreeType would quietly make size 0 into 1; such a font stays empty instead.
    if (pixel_size > 0 && FT_Set_Pixel_Sizes(backend->face, 0, static_cast<FT_UInt>(pixel_size)) != 0) {
        FT_Done_Face(backend->face);
        delete backend;
        return nullptr;
    }
    return new Font{std::max<s64>(pixel_size, 0), backend};
}

void release_font(Font *font) {
    if (!font) return;
    if (font->backend) {
        delete_texture(font->backend->atlas_texture);
        for (auto &[file, face] : font->backend->fallbacks)
            if (face) FT_Done_Face(face);
        FT_Done_Face(font->backend->face);
        delete font->backend;
    }
    delete font;
}

// Shelf packing; the atlas grows downward by doubling when a shelf runs out.
static bool place_in_atlas(Font_Backend &f, s32 width, s32 height, s32 &x, s32 &y) {
    if (width + 2 > f.atlas_width) return false;
    if (f.shelf_x + width + 1 > f.atlas_width) {
        f.shelf_x = 1;
        f.shelf_y += f.shelf_height + 1;
        f.shelf_height = 0;
    }
    s32 needed = f.shelf_y + height + 1;
    if (needed > f.atlas_height) {
        s32 grown = std::max(f.atlas_height, 64);
        while (grown < needed) grown *= 2;
        // Before the context exists, OpenGL 3.3's smallest allowed limit.
        if (grown > (gl.max_texture > 0 ? gl.max_texture : 1024)) return false;
        f.atlas.resize(static_cast<size_t>(f.atlas_width) * grown, 0);
        f.atlas_height = grown;
    }
    x = f.shelf_x;
    y = f.shelf_y;
    f.shelf_x += width + 1;
    f.shelf_height = std::max(f.shelf_height, height);
    return true;
}

// The installed font fontconfig finds best for the character, sans-serif
// first; null when none has it (or there is no fontconfig).
static FT_Face fallback_face(Font_Backend &f, u32 code_point) {
    static bool initialised = FcInit();
    if (!initialised) return nullptr;
    FcPattern *pattern = FcPatternCreate();
    FcCharSet *wanted = FcCharSetCreate();
    FcCharSetAddChar(wanted, code_point);
    FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8 *>("sans-serif"));
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern *match = FcFontMatch(nullptr, pattern, &result);
    FT_Face face = nullptr;
    FcChar8 *file = nullptr;
    int index = 0;
    FcCharSet *has = nullptr;
    if (match && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
        FcPatternGetCharSet(match, FC_CHARSET, 0, &has) == FcResultMatch && FcCharSetHasChar(has, code_point)) {
        FcPatternGetInteger(match, FC_INDEX, 0, &index);
        std::string key = std::string(reinterpret_cast<const char *>(file)) + "#" + std::to_string(index);
        auto known = f.fallbacks.find(key);
        if (known != f.fallbacks.end()) {
            face = known->second;
        } else {
            if (FT_New_Face(gl.freetype, reinterpret_cast<const char *>(file), index, &face) != 0) face = nullptr;
            if (face && FT_Set_Pixel_Sizes(face, 0, f.face->size->metrics.y_ppem) != 0) {
                FT_Done_Face(face);
                face = nullptr;
            }
            f.fallbacks[key] = face;
        }
    }
    if (match) FcPatternDestroy(match);
    FcCharSetDestroy(wanted);
    FcPatternDestroy(pattern);
    return face && FT_Get_Char_Index(face, code_point) ? face : nullptr;
}

static const Glyph *glyph_for(Font_Backend &f, u32 code_point) {
    auto found = f.glyphs.find(code_point);
    if (found != f.glyphs.end()) return &found->second;

    FT_Face face = f.face;
    FT_UInt index = FT_Get_Char_Index(face, code_point);
    // Characters below the space are not drawn by any font: not looked for.
    if (!index && code_point > 32) {
        if (FT_Face other = fallback_face(f, code_point)) face = other, index = FT_Get_Char_Index(other, code_point);
    }
    bool missing = index == 0;
    for (u32 fallback : {0xFFFDu, 0x2022u, static_cast<u32>('?')}) {
        if (index) break;
        index = FT_Get_Char_Index(face, fallback);
    }
    Glyph glyph;
    glyph.missing = missing;
    if (FT_Load_Glyph(face, index, FT_LOAD_RENDER) == 0) {
        FT_GlyphSlot slot = face->glyph;
        const FT_Bitmap &bits = slot->bitmap;
        glyph.advance = (slot->advance.x + 32) >> 6;
        glyph.left = slot->bitmap_left;
        glyph.top = slot->bitmap_top;
        glyph.width = static_cast<s32>(bits.width);
        glyph.height = static_cast<s32>(bits.rows);
        if (glyph.width > 0 && glyph.height > 0 && bits.pixel_mode == FT_PIXEL_MODE_GRAY &&
            place_in_atlas(f, glyph.width, glyph.height, glyph.atlas_x, glyph.atlas_y)) {
            for (s32 row = 0; row < glyph.height; ++row)
                std::memcpy(&f.atlas[static_cast<size_t>(glyph.atlas_y + row) * f.atlas_width + glyph.atlas_x],
                            bits.buffer + row * bits.pitch, static_cast<size_t>(glyph.width));
            f.atlas_dirty = true;
        } else {
            glyph.width = glyph.height = 0;  // nothing to draw (a space, or no room left)
        }
    }
    return &f.glyphs.emplace(code_point, glyph).first->second;
}

s64 missing_glyphs(Font *font, std::string_view text) {
    if (!font || !font->backend || font->pixel_height <= 0) return 0;
    s64 missing = 0;
    for (size_t at = 0; at < text.size();) missing += glyph_for(*font->backend, next_code_point(text, at))->missing;
    return missing;
}

s64 measure_text(Font *font, std::string_view text) {
    if (!font || !font->backend) return 0;
    Font_Backend &f = *font->backend;
    f.layout.clear();
    if (font->pixel_height <= 0) return 0;
    s64 pen = 0;
    for (size_t at = 0; at < text.size();) {
        const Glyph *glyph = glyph_for(f, next_code_point(text, at));
        f.layout.push_back({glyph, pen});
        pen += glyph->advance;
    }
    return pen;
}

static void upload_atlas(Font_Backend &f) {
    // A new texture each time: glyphs recorded earlier in this frame keep the
    // atlas (and the height) their coordinates were made for.
    delete_texture(f.atlas_texture);
    f.atlas_texture = 0;
    {
        glGenTextures(1, &f.atlas_texture);
        glBindTexture(GL_TEXTURE_2D, f.atlas_texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // Coverage becomes alpha on white, so the quad colour tints the text.
        const GLint swizzle[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
        glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    }
    glBindTexture(GL_TEXTURE_2D, f.atlas_texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, f.atlas_width, f.atlas_height, 0, GL_RED, GL_UNSIGNED_BYTE, f.atlas.data());
    f.atlas_texture_height = f.atlas_height;
    f.atlas_dirty = false;
}

void draw_measured_text(Font *font, s64 x, s64 y, Colour colour) {
    if (!font || !font->backend || font->pixel_height <= 0) return;
    Font_Backend &f = *font->backend;
    if (f.atlas_height == 0) return;
    glActiveTexture(GL_TEXTURE0);
    if (f.atlas_dirty || !f.atlas_texture) upload_atlas(f);
    gl.bound_texture = f.atlas_texture;
    f32 inv_w = 1.0f / static_cast<f32>(f.atlas_width), inv_h = 1.0f / static_cast<f32>(f.atlas_height);
    begin_quads();
    for (const Placed_Glyph &placed : f.layout) {
        const Glyph &g = *placed.glyph;
        if (g.width == 0) continue;
        f32 x0 = static_cast<f32>(x + placed.pen_x + g.left);
        f32 y0 = static_cast<f32>(y - g.top);
        add_textured_quad(x0, y0, x0 + static_cast<f32>(g.width), y0 + static_cast<f32>(g.height),
                          static_cast<f32>(g.atlas_x) * inv_w, static_cast<f32>(g.atlas_y) * inv_h,
                          static_cast<f32>(g.atlas_x + g.width) * inv_w,
                          static_cast<f32>(g.atlas_y + g.height) * inv_h, colour);
    }
    flush_quads();
}
