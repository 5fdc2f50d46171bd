// The information panel (I): what the image on screen is and, for photos,
// how it was taken, over the top-left of the picture and kept while
// stepping. Its facts come with the decode (the decoding process reads the
// EXIF); nothing is read again for it. Main thread only.
#include "app/viewer.h"

#include <cmath>

static bool information_shown = false;
static Font *panel_font = nullptr;
static s64 panel_font_for = -1;  // the window height it was made for
static std::string said;         // the panel's text as last printed

void toggle_information() {
    information_shown = !information_shown;
    said.clear();
    needs_redraw = true;
    print_formatted("Information %\n", information_shown ? "shown" : "hidden");
}

// "n of N" changes with the folder order (its first listing may come after
// the panel): drawn again when the order changes.
void follow_information() {
    static u64 seen_generation = 0;
    if (!information_shown) return;
    u64 generation = folder_generation();
    if (generation == seen_generation) return;
    seen_generation = generation;
    needs_redraw = true;
}

static std::string file_size_text(s64 bytes) {
    if (bytes < 1024) return format_text("% bytes", bytes);
    const char *units[] = {"KB", "MB", "GB", "TB"};
    f64 value = static_cast<f64>(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 3) value /= 1024, ++unit;
    f64 rounded = std::round(value * 10) / 10;
    return format_text("% %", rounded >= 100 ? std::round(value) : rounded, units[unit]);
}

// The panel's lines, from the slot on screen.
static std::vector<std::string> panel_lines() {
    std::vector<std::string> lines;
    lines.push_back(current.path);
    s64 index = 0, count = 0;
    if (folder_place(current.path, index, count)) lines.push_back(format_text("% of %", index + 1, count));
    s32 width = current.bitmap.image_width, height = current.bitmap.image_height;
    if (current.bitmap.data) lines.push_back(format_text("% x % pixels", width, height));
    if (current.identity.exists) lines.push_back(file_size_text(current.identity.size));
    const Photo_Facts &facts = current.facts;
    if (facts.format[0]) lines.push_back(facts.format);
    Image_Size shown = shown_picture_size();
    if (current.bitmap.data && shown.width > 0) {
        Image_Rectangle r = picture_rectangle();
        f64 percent = std::round(static_cast<f64>(r.x1 - r.x0) / shown.width * 1000) / 10;
        lines.push_back(format_text("Zoom %%", percent, "%"));
    }
    for (const char *fact : {facts.taken, facts.camera, facts.lens, facts.focal_length, facts.exposure,
                             facts.aperture, facts.iso})
        if (fact[0]) lines.push_back(fact);
    return lines;
}

void draw_information() {
    if (!information_shown) return;
    std::vector<std::string> lines = panel_lines();
    std::string text;
    for (const std::string &line : lines) text += (text.empty() ? "" : " | ") + line;
    // Printed when what it says changes, for whoever reads the output.
    if (text != said) {
        print_formatted("Information: %\n", text);
        said = text;
    }
    if (panel_font_for != window_height) {
        release_font(panel_font);
        panel_font = font_at_pixel_size(caption_font_bytes, caption_font_byte_count,
                                        std::max<s64>(12, caption_font_size(window_height) * 3 / 5));
        panel_font_for = window_height;
    }
    if (!panel_font) return;
    s64 line_height = panel_font->pixel_height * 3 / 2, margin = panel_font->pixel_height;
    s64 widest = 0;
    for (const std::string &line : lines) widest = std::max(widest, measure_text(panel_font, line));
    f32 right = static_cast<f32>(2 * margin + widest);
    f32 bottom = static_cast<f32>(margin + line_height * static_cast<s64>(lines.size()) + margin / 2);
    use_image_texture(solid_texture());
    begin_quads();
    add_quad(0, 0, right + static_cast<f32>(margin), bottom + static_cast<f32>(margin), {0, 0, 0, 0.7f});
    flush_quads();
    s64 y = margin + line_height - line_height / 4;
    for (const std::string &line : lines) {
        measure_text(panel_font, line);
        draw_measured_text(panel_font, margin + margin / 2, y, WHITE);
        y += line_height;
    }
}
