// The grid: the folder's images as thumbnails, in the folder order, shown in
// place of the picture. Only the rows on screen and a screen's worth either
// side are held, in the slots of a few atlas textures (one upload of a few
// kilobytes a thumbnail, a draw for many); the thumbnails of the rest wait in
// the cache on disk. What is wanted goes to the thumbnail workers, the cells on screen
// first, then onward in the direction of scrolling. Main thread only.
#include "app/viewer.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace {
// Two presses of the left button on one cell this close together open it.
const f64 DOUBLE_CLICK_SECONDS = 0.4;
// One notch of the wheel scrolls this share of a cell.
const s64 WHEEL_CELL_SHARE = 2;  // a half

const Colour PLACEHOLDER = {0.16f, 0.17f, 0.18f, 1};
const Colour SELECTED_CELL = {0.22f, 0.30f, 0.40f, 1};
const Colour SELECTION_FRAME = {0.35f, 0.62f, 0.95f, 1};
const Colour BROKEN_MARK = {0.55f, 0.56f, 0.58f, 1};
const Colour CAPTION_BAND = {0.06f, 0.065f, 0.07f, 1};

struct Held_Thumbnail {
    s32 slot = -1;  // in the atlas; -1: broken
    s32 width = 0, height = 0;
    File_Identity identity;
};

// Square slots of the thumbnail side, in pages of about 512 x 512 pixels,
// made as slots are needed: a page costs the software renderer milliseconds
// to make (its memory is touched), so the first thumbnails wait for one page,
// not for room for every cell kept.
struct Atlas {
    std::vector<Texture> pages;
    s32 side = 0;
    s32 columns = 1;  // of a page, as many rows
    std::vector<s32> free_slots;
};
const s32 ATLAS_PAGE_PIXELS = 512;

s32 slots_per_page(const Atlas &atlas) { return atlas.columns * atlas.columns; }

// A free slot, with a new page when none is left; -1 when no page can be made.
s32 take_slot(Atlas &atlas) {
    if (atlas.free_slots.empty()) {
        Texture page;
        s32 page_side = atlas.columns * atlas.side;
        if (!create_texture(page, page_side, page_side, RGB8)) return -1;
        s32 first = static_cast<s32>(atlas.pages.size()) * slots_per_page(atlas);
        atlas.pages.push_back(page);
        for (s32 slot = first + slots_per_page(atlas); slot-- > first;) atlas.free_slots.push_back(slot);
    }
    s32 slot = atlas.free_slots.back();
    atlas.free_slots.pop_back();
    return slot;
}

// Where a slot is: its page, and its top left there.
struct Slot_Place {
    size_t page = 0;
    s32 x = 0, y = 0;
};
Slot_Place slot_place(const Atlas &atlas, s32 slot) {
    s32 within = slot % slots_per_page(atlas);
    return {static_cast<size_t>(slot / slots_per_page(atlas)), within % atlas.columns * atlas.side,
            within / atlas.columns * atlas.side};
}

struct Grid {
    bool shown = false;
    s32 side = DEFAULT_THUMBNAIL_SIDE;
    Folder_Order order;
    u64 order_generation = 0;
    bool listed = false;
    s64 selected = 0;
    std::string selected_name;  // kept across changes of the order
    s64 scroll = 0;
    s32 scroll_direction = 1;  // the last scroll went down (+1) or up (-1)
    std::unordered_map<std::string, Held_Thumbnail> held;
    Atlas atlas;
    bool wanted_changed = true;  // what to make must be worked out again
    Grid_Layout layout;          // as last followed
    s64 click_index = -1;
    f64 click_at = 0;
    // Since the grid last said it was done.
    s64 from_cache = 0, made = 0, failed = 0;
    bool busy = false;
    bool first_frame_shown = false;  // since the grid was last shown
    u64 filled_for_generation = ~0ULL;  // the order and side the rest was last asked for
    s32 filled_for_side = 0;
    f64 presented_at = 0;
    f64 redraw_due = 0;  // thumbnails came in that are not on screen yet (0: none)
};

// While the thumbnails on screen come in, a frame at most this often: each
// costs the software renderer a core's milliseconds that the workers need.
const f64 STREAMING_FRAME_SECONDS = 0.1;

// Folders of up to this many images have all their thumbnails made into the
// cache in the background; a larger one, as it is scrolled through.
const s64 MOST_FILLED_IMAGES = 10000;
Grid grid;

s64 cell_count() { return order_size(grid.order); }

s32 area_height() {
    // The rows end above the caption's band.
    s64 font_height = caption_font ? caption_font->pixel_height : 0;
    Caption_Position caption = caption_position(window_width, window_height, 0, font_height);
    return static_cast<s32>(std::max<s64>(1, caption.y - font_height - font_height / 2));
}

Grid_Layout layout_now() { return grid_layout(window_width, area_height(), grid.side); }

void let_go(Held_Thumbnail &held) {
    if (held.slot >= 0) grid.atlas.free_slots.push_back(held.slot);
    held.slot = -1;
}

// The cells kept: those on screen and a screen's worth either side.
Index_Range kept_cells(const Grid_Layout &layout, Index_Range visible) {
    s64 margin = std::max<s64>(visible.last - visible.first, layout.columns);
    return {std::max<s64>(0, visible.first - margin), std::min(cell_count(), visible.last + margin)};
}

// The atlas for thumbnails of the grid's side: made anew when the side
// changes (what it held is asked for again, from the cache).
void ensure_atlas() {
    Atlas &atlas = grid.atlas;
    if (atlas.side == grid.side) return;
    if (!grid.held.empty()) grid.wanted_changed = true;
    grid.held.clear();
    for (Texture &page : atlas.pages) release_texture(page);
    atlas = Atlas{};
    atlas.side = grid.side;
    atlas.columns = std::max(1, ATLAS_PAGE_PIXELS / grid.side);
}

// The order as the folder has it now; the selection stays on its image, or
// moves to where it stood when it has gone.
void say_selection();

void take_order(bool say_first_selection) {
    u64 generation = 0;
    Folder_Order order;
    bool listed = folder_order_now(order, generation);
    if (listed == grid.listed && generation == grid.order_generation) return;
    bool was_empty = cell_count() == 0;
    grid.order = std::move(order);
    grid.order_generation = generation;
    grid.listed = listed;
    s64 count = cell_count();
    if (count == 0) {
        grid.selected = 0;
    } else {
        Order_Place place = place_in_folder_order(grid.order, grid.selected_name);
        grid.selected = std::min(place.index, count - 1);
        grid.selected_name = std::string(order_name(grid.order, grid.selected));
    }
    grid.scroll = std::clamp<s64>(grid.scroll, 0, most_grid_scroll(layout_now(), count));
    // The grid came up before the folder's first listing: the selection
    // shows once it is in.
    if (say_first_selection && was_empty && count > 0) {
        grid.scroll = scroll_to_show(layout_now(), grid.scroll, grid.selected, count);
        say_selection();
    }
    // A file rewritten gets a new thumbnail.
    for (auto it = grid.held.begin(); it != grid.held.end();) {
        if (!same_file_version(it->second.identity, file_identity(it->first))) {
            let_go(it->second);
            it = grid.held.erase(it);
        } else {
            ++it;
        }
    }
    grid.wanted_changed = true;
    needs_redraw = true;
}

// Lets go of what is outside the kept cells, and asks for what is missing in
// them: the cells on screen first, then onward the way the grid last scrolled.
void plan_thumbnails() {
    grid.wanted_changed = false;
    Grid_Layout layout = layout_now();
    s64 count = cell_count();
    Index_Range visible = visible_cells(layout, grid.scroll, count);
    Index_Range kept = kept_cells(layout, visible);
    for (auto it = grid.held.begin(); it != grid.held.end();) {
        Order_Place place = place_in_folder_order(grid.order, it->first);
        if (!place.found || place.index < kept.first || place.index >= kept.last) {
            let_go(it->second);
            it = grid.held.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<std::string> wanted;
    auto want = [&](s64 index) {
        std::string name(order_name(grid.order, index));
        if (!grid.held.count(name)) wanted.push_back(std::move(name));
    };
    for (s64 i = visible.first; i < visible.last; ++i) want(i);
    if (grid.scroll_direction > 0) {
        for (s64 i = visible.last; i < kept.last; ++i) want(i);
        for (s64 i = visible.first; i-- > kept.first;) want(i);
    } else {
        for (s64 i = visible.first; i-- > kept.first;) want(i);
        for (s64 i = visible.last; i < kept.last; ++i) want(i);
    }
    if (!wanted.empty()) grid.busy = true;
    want_thumbnails(std::move(wanted), grid.side);
    // The rest of a folder of moderate size, onward from the cells kept; a
    // larger one is left to be made as it is scrolled through.
    // Asked for again only when the order or the side changed, not at each scroll.
    if (grid.filled_for_generation == grid.order_generation && grid.filled_for_side == grid.side) return;
    grid.filled_for_generation = grid.order_generation;
    grid.filled_for_side = grid.side;
    std::vector<std::string> rest;
    if (count <= MOST_FILLED_IMAGES) {
        for (s64 i = kept.last; i < count; ++i) rest.emplace_back(order_name(grid.order, i));
        for (s64 i = 0; i < kept.first; ++i) rest.emplace_back(order_name(grid.order, i));
    }
    fill_thumbnails(std::move(rest));
}

void say_selection() {
    if (cell_count() == 0) return;
    print_formatted("Selected % of %: %\n", grid.selected + 1, cell_count(), grid.selected_name);
}

void select(s64 index) {
    s64 count = cell_count();
    if (count == 0) return;
    index = std::clamp<s64>(index, 0, count - 1);
    Grid_Layout layout = layout_now();
    s64 scroll = scroll_to_show(layout, grid.scroll, index, count);
    if (scroll != grid.scroll) {
        grid.scroll_direction = scroll > grid.scroll ? 1 : -1;
        grid.scroll = scroll;
        grid.wanted_changed = true;
    }
    needs_redraw = true;
    if (index == grid.selected && grid.selected_name == order_name(grid.order, index)) return;
    grid.selected = index;
    grid.selected_name = std::string(order_name(grid.order, index));
    say_selection();
}

void scroll_by(s64 pixels) {
    s64 scroll = std::clamp<s64>(grid.scroll + pixels, 0, most_grid_scroll(layout_now(), cell_count()));
    if (scroll == grid.scroll) return;
    grid.scroll_direction = scroll > grid.scroll ? 1 : -1;
    grid.scroll = scroll;
    grid.wanted_changed = true;
    needs_redraw = true;
}

void set_side(s32 side) {
    side = std::clamp(side, LEAST_THUMBNAIL_SIDE, MOST_THUMBNAIL_SIDE);
    if (side == grid.side) return;
    grid.side = side;
    print_formatted("Thumbnails %\n", side);
    Grid_Layout layout = layout_now();
    // The selection stays in view, as near where it was as the new rows allow.
    grid.scroll = scroll_to_show(layout, std::min(grid.scroll, most_grid_scroll(layout, cell_count())),
                                 grid.selected, cell_count());
    grid.wanted_changed = true;
    needs_redraw = true;
}

void open_selected() {
    if (cell_count() == 0) return;
    std::string name = grid.selected_name;
    print_formatted("Open %\n", name);
    open_image(name);
    grid.shown = false;
    // Thumbnails still being made for the grid are not wanted while it is away.
    want_thumbnails({}, grid.side);
    fill_thumbnails({});
    grid.filled_for_side = 0;
    needs_redraw = true;
}

void add_rectangle(f32 x0, f32 y0, f32 x1, f32 y1, Colour colour) { add_quad(x0, y0, x1, y1, colour); }

// A frame of that width inside the rectangle.
void add_frame(f32 x0, f32 y0, f32 x1, f32 y1, f32 width, Colour colour) {
    add_rectangle(x0, y0, x1, y0 + width, colour);
    add_rectangle(x0, y1 - width, x1, y1, colour);
    add_rectangle(x0, y0 + width, x0 + width, y1 - width, colour);
    add_rectangle(x1 - width, y0 + width, x1, y1 - width, colour);
}

// A file that would not decode: a frame crossed by a dotted diagonal.
void add_broken_mark(f32 x0, f32 y0, f32 side, Colour colour) {
    f32 line = std::max(1.0f, std::floor(side / 40));
    add_frame(x0, y0, x0 + side, y0 + side, line, colour);
    f32 dot = line * 2;
    for (f32 t = dot * 2; t + dot * 2 <= side; t += dot * 1.5f)
        add_rectangle(x0 + t, y0 + side - t - dot, x0 + t + dot, y0 + side - t, colour);
}
}  // namespace

bool grid_shown() { return grid.shown; }

s32 grid_due_in_ms() {
    if (!grid.shown || grid.redraw_due == 0) return -1;
    return static_cast<s32>(std::max(0.0, (grid.redraw_due - monotonic_seconds()) * 1000) + 1);
}

void show_grid() {
    grid.shown = true;
    grid.first_frame_shown = false;
    print_formatted("Grid shown\n");
    grid.selected_name = current.path;
    grid.listed = false;  // taken afresh
    grid.order = Folder_Order{};
    take_order(false);
    select(place_in_folder_order(grid.order, current.path).index);
    grid.scroll = scroll_to_show(layout_now(), grid.scroll, grid.selected, cell_count());
    say_selection();
    grid.wanted_changed = true;
    needs_redraw = true;
}

void grid_event(const Input_Event &event, bool &quit_requested) {
    if (event.kind == KEY_INPUT && event.is_down) {
        Grid_Layout layout = layout_now();
        s64 count = cell_count();
        auto move = [&](Grid_Move how) { select(grid_move(layout, grid.selected, count, how)); };
        // A page moves the view with the selection: the next screen comes.
        auto page = [&](Grid_Move how) {
            s64 to = grid_move(layout, grid.selected, count, how);
            scroll_by((to / layout.columns - grid.selected / layout.columns) * layout.cell);
            select(to);
        };
        switch (static_cast<u32>(event.key)) {
        case ESCAPE: quit_requested = true; break;
        case ARROW_LEFT: case 'H': move(MOVE_LEFT); break;
        case ARROW_RIGHT: case 'L': move(MOVE_RIGHT); break;
        case ARROW_UP: case 'K': move(MOVE_UP); break;
        case ARROW_DOWN: case 'J': move(MOVE_DOWN); break;
        case PAGE_UP: page(MOVE_PAGE_UP); break;
        case PAGE_DOWN: page(MOVE_PAGE_DOWN); break;
        case HOME: move(MOVE_FIRST); break;
        case END: move(MOVE_LAST); break;
        case ENTER: if (!event.auto_repeat) open_selected(); break;
        case '+': case '=': set_side(next_thumbnail_side(grid.side, 1)); break;
        case '-': set_side(next_thumbnail_side(grid.side, -1)); break;
        case '0': set_side(DEFAULT_THUMBNAIL_SIDE); break;
        case F11: toggle_fullscreen(); break;
        case MOUSE_BUTTON_LEFT: {
            s64 index = grid_index_at(layout, grid.scroll, count, event.pointer_x, event.pointer_y);
            if (index < 0) break;
            f64 now = monotonic_seconds();
            bool second = index == grid.click_index && now - grid.click_at <= DOUBLE_CLICK_SECONDS;
            grid.click_index = second ? -1 : index;
            grid.click_at = now;
            select(index);
            if (second) open_selected();
            break;
        }
        default: break;
        }
    } else if (event.kind == WHEEL_INPUT) {
        scroll_by(-static_cast<s64>(event.wheel_amount) * layout_now().cell / (120 * WHEEL_CELL_SHARE));
    } else if (event.kind == CLOSE_REQUEST) {
        quit_requested = true;
    } else if (event.kind == WINDOW_EXPOSED) {
        needs_redraw = true;
        window_hidden = false;
    } else if (event.kind == WINDOW_HIDDEN) {
        window_hidden = true;
    }
}

void follow_grid() {
    if (!grid.shown) return;
    take_order(true);
    // A new size of window: other rows, the selection kept in view.
    Grid_Layout layout = layout_now();
    if (layout.columns != grid.layout.columns || layout.height != grid.layout.height ||
        layout.cell != grid.layout.cell) {
        grid.layout = layout;
        grid.scroll = scroll_to_show(layout, std::min(grid.scroll, most_grid_scroll(layout, cell_count())),
                                     grid.selected, cell_count());
        grid.wanted_changed = true;
        needs_redraw = true;
    }
    // With nothing held, the workers start at once, while the grid's first
    // frame (placeholders) is drawn and the atlas made; nothing they bring is
    // taken before that frame.
    if (grid.wanted_changed && grid.held.empty()) plan_thumbnails();
    if (!grid.first_frame_shown) return;
    ensure_atlas();
    Index_Range visible = visible_cells(layout, grid.scroll, cell_count());
    for (Thumbnail_Result &result : take_thumbnails()) {
        if (result.from_cache) ++grid.from_cache;
        else if (result.made) ++grid.made;
        else ++grid.failed;
        // Made for another side, or for a file no longer shown: not wanted.
        Order_Place place = place_in_folder_order(grid.order, result.name);
        if (!place.found || result.side != grid.atlas.side) continue;
        Held_Thumbnail &held = grid.held[result.name];
        let_go(held);
        held.identity = result.identity;
        const Bitmap &picture = result.bitmap;
        bool fits = picture.data && picture.format == RGB8 && picture.width <= grid.atlas.side &&
                    picture.height <= grid.atlas.side;
        if (fits) held.slot = take_slot(grid.atlas);
        if (held.slot >= 0) {
            held.width = picture.width;
            held.height = picture.height;
            Slot_Place slot = slot_place(grid.atlas, held.slot);
            update_texture_region(grid.atlas.pages[slot.page], slot.x, slot.y, picture);
        }
        // One off screen waits in the atlas for the scroll that shows it: no frame for it.
        bool on_screen = place.index >= visible.first && place.index < visible.last;
        if (on_screen && grid.redraw_due == 0) grid.redraw_due = grid.presented_at + STREAMING_FRAME_SECONDS;
    }
    if (grid.redraw_due > 0) {
        // At once when every cell on screen has its thumbnail.
        bool all_in = true;
        for (s64 i = visible.first; i < visible.last && all_in; ++i)
            all_in = grid.held.count(std::string(order_name(grid.order, i))) > 0;
        if (all_in || monotonic_seconds() >= grid.redraw_due) {
            grid.redraw_due = 0;
            needs_redraw = true;
        }
    }
    if (grid.wanted_changed) plan_thumbnails();
    // Said once the cells on screen and their margin are all there, and the
    // workers rest.
    if (grid.busy && thumbnails_idle()) {
        grid.busy = false;
        print_formatted("Thumbnails done: % from the cache, % made, % failed\n", grid.from_cache, grid.made,
                        grid.failed);
        grid.from_cache = grid.made = grid.failed = 0;
    }
    s64 filled = 0;
    if (folder_filled(filled)) print_formatted("Thumbnails of the folder done: % made\n", filled);
}

void draw_grid() {
    clear_target(BACKGROUND[0], BACKGROUND[1], BACKGROUND[2], 1.0f);
    Grid_Layout layout = layout_now();
    s64 count = cell_count();
    Index_Range visible = visible_cells(layout, grid.scroll, count);
    f32 side = static_cast<f32>(grid.side);
    f32 inset = static_cast<f32>(layout.cell - grid.side) / 2;
    auto cell_origin = [&](s64 index, f32 &x, f32 &y) {
        x = static_cast<f32>(layout.left + (index % layout.columns) * layout.cell);
        y = static_cast<f32>(index / layout.columns * layout.cell - grid.scroll);
    };

    // Backgrounds and marks in one batch of the white texel.
    use_image_texture(solid_texture());
    begin_quads();
    for (s64 i = visible.first; i < visible.last; ++i) {
        f32 x, y;
        cell_origin(i, x, y);
        if (i == grid.selected) add_rectangle(x, y, x + layout.cell, y + layout.cell, SELECTED_CELL);
        auto found = grid.held.find(std::string(order_name(grid.order, i)));
        if (found == grid.held.end()) add_rectangle(x + inset, y + inset, x + inset + side, y + inset + side, PLACEHOLDER);
        else if (found->second.slot < 0) add_broken_mark(x + inset, y + inset, side, BROKEN_MARK);
    }
    flush_quads();

    // Each thumbnail at its own size, centred in its cell: a draw for each page of the atlas.
    const Atlas &atlas = grid.atlas;
    f32 page_side = static_cast<f32>(atlas.columns * atlas.side);
    for (size_t page = 0; page < atlas.pages.size(); ++page) {
        use_image_texture(atlas.pages[page]);
        begin_quads();
        for (s64 i = visible.first; i < visible.last; ++i) {
            auto found = grid.held.find(std::string(order_name(grid.order, i)));
            if (found == grid.held.end() || found->second.slot < 0) continue;
            const Held_Thumbnail &held = found->second;
            Slot_Place place = slot_place(atlas, held.slot);
            if (place.page != page) continue;
            f32 x, y;
            cell_origin(i, x, y);
            f32 x0 = x + static_cast<f32>((layout.cell - held.width) / 2);
            f32 y0 = y + static_cast<f32>((layout.cell - held.height) / 2);
            f32 w = static_cast<f32>(held.width), h = static_cast<f32>(held.height);
            f32 u0 = static_cast<f32>(place.x) / page_side, v0 = static_cast<f32>(place.y) / page_side;
            add_textured_quad(x0, y0, x0 + w, y0 + h, u0, v0, u0 + w / page_side, v0 + h / page_side, WHITE);
        }
        flush_quads();
    }

    // The selection's frame over its cell, then the caption's band.
    use_image_texture(solid_texture());
    begin_quads();
    if (grid.selected >= visible.first && grid.selected < visible.last) {
        f32 x, y;
        cell_origin(grid.selected, x, y);
        f32 width = std::max(2.0f, std::floor(static_cast<f32>(layout.cell) / 48));
        add_frame(x, y, x + layout.cell, y + layout.cell, width, SELECTION_FRAME);
    }
    add_rectangle(0, static_cast<f32>(layout.height), static_cast<f32>(window_width), static_cast<f32>(window_height),
                  CAPTION_BAND);
    flush_quads();

    std::string caption = count == 0 ? (grid.listed ? std::string("No images") : std::string("Listing the folder"))
                                     : format_text("%   % of %", grid.selected_name, grid.selected + 1, count);
    s64 text_width = measure_text(caption_font, caption);
    Caption_Position at = caption_position(window_width, window_height, text_width, caption_font->pixel_height);
    draw_measured_text(caption_font, at.x, at.y, WHITE);
    present_frame(the_window);
    grid.presented_at = monotonic_seconds();
    grid.redraw_due = 0;
    if (!grid.first_frame_shown) {
        grid.first_frame_shown = true;
        wake_main_thread();  // the thumbnails' work starts at the next pass
    }
}
