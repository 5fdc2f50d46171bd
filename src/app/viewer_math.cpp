// Pure procedures of the viewer. All geometry in 32-bit floats; integer
// halvings and divisions truncate toward zero.
#include "app/viewer_math.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <nettle/md5.h>

// Works out, without touching a window or the disk, the numbers the viewer draws and navigates by:
// fitted sizes, zoom and pan, turns, the folder's order, the thumbnail grid and names in the
// thumbnail cache. Fitting is the base of the geometry: image_rectangle places the fitted picture,
// visible_part finds which texture fractions the window shows, close_up_region turns those into
// pixels to decode, and part_on_screen maps a decoded part back to the window. Results depend on
// the arguments alone; the procedures that change a Folder_Order do so in the caller's object, and
// their lookups need it sorted. Grid procedures take the Grid_Layout that grid_layout made.
Fitted_Size fit_image_size(f32 image_width, f32 image_height, f32 area_width, f32 area_height) {
    f32 aspect = image_width / image_height;
    f32 width = image_width;
    f32 height = image_height;
    // Sizes are only ever reduced. Width is limited first and height then checks the result:
    // 4000x3000 in 1200x800 becomes 1200x900, then about 1067x800.
    if (width > area_width) {
        width = area_width;
        height = width / aspect;
    }
    if (height > area_height) {
        height = area_height;
        width = height * aspect;
    }
    return {width, height};
}

// Zoom grows the rectangle right and down from its top left corner, which is centred for the
// unzoomed size. Changing zoom alone would therefore shift the picture's middle; zoom_to supplies
// the pan that makes up for it.
Image_Rectangle image_rectangle(s32 texture_width, s32 texture_height, s32 window_width, s32 window_height, f32 zoom,
                                Vector2 pan_offset) {
    Fitted_Size fitted = fit_image_size(static_cast<f32>(texture_width), static_cast<f32>(texture_height),
                                        static_cast<f32>(window_width), static_cast<f32>(window_height));
    Image_Rectangle r;
    r.x0 = static_cast<f32>(window_width / 2) - fitted.width / 2 + pan_offset.x;
    r.y0 = static_cast<f32>(window_height / 2) - fitted.height / 2 + pan_offset.y;
    r.x1 = r.x0 + fitted.width * zoom;
    r.y1 = r.y0 + fitted.height * zoom;
    return r;
}

// Text wider than the window gets a negative x, so it overhangs both sides alike. A window of
// 1200x800 with text 300 wide and a 33 pixel font gives x 450 and y 720 - 8 = 712.
Caption_Position caption_position(s32 window_width, s32 window_height, s64 text_width, s64 font_pixel_height) {
    Caption_Position at;
    at.x = (static_cast<s64>(window_width) - text_width) / 2;
    f32 baseline = static_cast<f32>(window_height) * 0.9f - static_cast<f32>(font_pixel_height / 4);
    at.y = static_cast<s64>(baseline);
    return at;
}

s64 caption_font_size(s32 window_height) { return static_cast<s64>(window_height / 24); }

// Bytes compare unsigned, so those from 0x80 up sort after ASCII whether or not char is signed.
// The sign carries the result: "Z" against "a" gives 90 - 97 = -7, and a name sorts before a
// longer one it begins.
s64 compare_paths(std::string_view a, std::string_view b) {
    for (size_t p = 0; p < a.size(); ++p) {
        if (p >= b.size()) return 1;
        u8 byte_a = static_cast<u8>(a[p]);
        u8 byte_b = static_cast<u8>(b[p]);
        if (byte_a != byte_b) return static_cast<s64>(byte_a) - static_cast<s64>(byte_b);
    }
    return b.size() > a.size() ? -1 : 0;
}

// The view points into the arena and ends at the name's zero byte. Adding or removing a name can
// move the arena, so copy the name before changing the order.
std::string_view order_name(const Folder_Order &order, s64 index) {
    return order.names.data() + order.sorted[static_cast<size_t>(index)];
}

s64 order_size(const Folder_Order &order) { return static_cast<s64>(order.sorted.size()); }

// A binary search, valid only while the offsets are sorted by compare_paths. For an absent name
// the index is where it would be inserted, possibly one past the end; order_insert and
// neighbour_index rely on that.
Order_Place place_in_folder_order(const Folder_Order &order, std::string_view name) {
    auto at = std::lower_bound(order.sorted.begin(), order.sorted.end(), name, [&](u32 offset, std::string_view n) {
        return compare_paths(order.names.data() + offset, n) < 0;
    });
    Order_Place place;
    place.index = at - order.sorted.begin();
    place.found = at != order.sorted.end() && order.names.data() + *at == name;
    return place;
}

// Names are kept as offsets, not pointers, so they stay valid when the vector reallocates. Offsets
// are 32 bits, which limits the arena to 4 GiB, and the name must not itself be a view into this
// arena.
static u32 add_to_arena(Folder_Order &order, std::string_view name) {
    u32 offset = static_cast<u32>(order.names.size());
    order.names.insert(order.names.end(), name.begin(), name.end());
    order.names.push_back('\0');
    return offset;
}

// Neither sorts nor looks for duplicates: after a batch of appends, sort_folder_order has to run
// before any lookup, insertion or removal.
void order_append(Folder_Order &order, std::string_view name) { order.sorted.push_back(add_to_arena(order, name)); }

bool order_insert(Folder_Order &order, std::string_view name) {
    Order_Place place = place_in_folder_order(order, name);
    if (place.found) return false;
    u32 offset = add_to_arena(order, name);
    order.sorted.insert(order.sorted.begin() + place.index, offset);
    return true;
}

// Names removed leave their bytes until they are half the arena: then the
// arena is written again with only the names in the order.
static void pack_arena(Folder_Order &order) {
    const size_t LEAST_PACKED = 64 << 10;
    // Both conditions must hold: an arena of 200000 bytes is packed at 100000 unused, one of
    // 100000 only at 65536. Small folders are thus not rewritten for a few removals.
    if (order.unused < LEAST_PACKED || order.unused * 2 < order.names.size()) return;
    std::vector<char> names;
    names.reserve(order.names.size() - order.unused);
    // Each view is taken before its offset is overwritten, and still reads the old arena, which
    // must live until the loop ends.
    for (u32 &offset : order.sorted) {
        std::string_view name = order.names.data() + offset;
        offset = static_cast<u32>(names.size());
        names.insert(names.end(), name.begin(), name.end());
        names.push_back('\0');
    }
    order.names = std::move(names);
    order.unused = 0;
}

bool order_remove(Folder_Order &order, std::string_view name) {
    Order_Place place = place_in_folder_order(order, name);
    if (!place.found) return false;
    order.sorted.erase(order.sorted.begin() + place.index);
    // The extra byte is the name's terminator. The count must match what add_to_arena wrote, since
    // pack_arena subtracts it to reserve space.
    order.unused += name.size() + 1;
    pack_arena(order);
    return true;
}

// Only offsets move, so the arena pointer captured by the comparison stays good throughout.
void sort_folder_order(Folder_Order &order) {
    const char *names = order.names.data();
    std::sort(order.sorted.begin(), order.sorted.end(),
              [names](u32 a, u32 b) { return compare_paths(names + a, names + b) < 0; });
}

// Wraps at both ends and needs n above zero. Before index 0 of 5 comes (0 - 1 + 5) % 5 = 4. For a
// name not found, its insertion point already is the next image, so nothing is added.
s64 neighbour_index(Direction direction, Order_Place place, s64 n) {
    if (direction == PREVIOUS) return (place.index - 1 + n) % n;
    return (place.index + (place.found ? 1 : 0)) % n;
}

Zoom_Bounds zoom_bounds(s32 texture_width, s32 texture_height, s32 window_width, s32 window_height) {
    Zoom_Bounds bounds;
    if (texture_width <= 0 || texture_height <= 0 || window_width <= 0 || window_height <= 0) return bounds;
    Fitted_Size fitted = fit_image_size(static_cast<f32>(texture_width), static_cast<f32>(texture_height),
                                        static_cast<f32>(window_width), static_cast<f32>(window_height));
    f32 longer = std::max(fitted.width, fitted.height);
    if (!(longer > 0) || !(fitted.width > 0)) return bounds;
    // The longer side may shrink to 16 pixels: fitted to 1000, the least zoom is 0.016. A picture
    // already smaller than that keeps 1 as its least.
    bounds.least = std::min(1.0f, 16.0f / longer);
    // At most one texel covers 256 screen pixels: a texture 4000 wide fitted to 1000 allows a zoom
    // of 1024.
    bounds.most = std::max(1.0f, 256.0f * static_cast<f32>(texture_width) / fitted.width);
    return bounds;
}

Zoom_Step zoom_to(f32 zoom, Vector2 pan_offset, Vector2 anchor, Vector2 origin, f32 new_zoom, Zoom_Bounds bounds) {
    // Clamping comes before the ratio, so at a limit the ratio is 1 and the pan stays put instead
    // of drifting.
    new_zoom = std::clamp(new_zoom, bounds.least, bounds.most);
    f32 ratio = new_zoom / zoom;
    Zoom_Step result;
    result.zoom = new_zoom;
    // The picture's corner is origin + pan; its distance to the anchor scales by the ratio.
    f32 from_x = anchor.x - origin.x, from_y = anchor.y - origin.y;
    // With origin 100, anchor 300 and no pan, doubling the zoom gives 200 - 200 * 2 = -200. The
    // corner lands at -100, and the point once 200 from it is now 400 away, still at 300.
    result.pan_offset.x = from_x - (from_x - pan_offset.x) * ratio;
    result.pan_offset.y = from_y - (from_y - pan_offset.y) * ratio;
    return result;
}

// The step is proportional to the current zoom: an amount of 120 adds 12 percent, taking 2 to
// 2.24. An amount of -1000 or below would reach zero or less, which zoom_to's clamp catches.
Zoom_Step zoom_step(f32 zoom, Vector2 pan_offset, Vector2 anchor, Vector2 origin, s32 wheel_amount,
                    Zoom_Bounds bounds) {
    f32 d = static_cast<f32>(wheel_amount);
    f32 step = d * 0.1f;
    f32 scale = zoom / 100.0f;
    f32 product = step * scale;
    return zoom_to(zoom, pan_offset, anchor, origin, zoom + product, bounds);
}

// ---- Turning the picture -------------------------------------------------------------

Turn turned_clockwise(Turn turn, s32 quarters) {
    // The second remainder handles negative sums: -1 % 4 is -1 in C++, and adding 4 makes it 3.
    turn.quarter_turns = ((turn.quarter_turns + quarters) % 4 + 4) % 4;
    return turn;
}

// A flip after a turn is the opposite turn after a flip.
Turn flipped_left_to_right(Turn turn) { return {(4 - turn.quarter_turns) % 4, !turn.flipped}; }

// The result applies `before` first. A flip in `after` has to pass the earlier turn, which
// reverses it: a quarter turn followed by flip and quarter turn becomes three quarters flipped,
// then a plain flip.
Turn combined_turn(Turn after, Turn before) {
    Turn result = after.flipped ? flipped_left_to_right(before) : before;
    return turned_clockwise(result, after.quarter_turns);
}

// EXIF orientations 1 to 8 as flip-then-turn: 2 mirrors, 3 turns half, 4
// mirrors top to bottom, 5 transposes, 6 turns clockwise, 7 transverses, 8
// turns counter-clockwise.
static const Turn ORIENTATION_TURNS[8] = {{0, false}, {0, true}, {2, false}, {2, true},
                                          {3, true},  {1, false}, {1, true}, {3, false}};

Turn turn_of_orientation(int exif_orientation) {
    if (exif_orientation < 1 || exif_orientation > 8) return {};
    return ORIENTATION_TURNS[exif_orientation - 1];
}

// Normalising first lets counts such as -1 or 5 match. The table holds each of the eight turn and
// flip pairs once, so a normalised turn finds its entry.
int orientation_of_turn(Turn turn) {
    Turn normal = turned_clockwise(turn, 0);
    for (int i = 0; i < 8; ++i)
        if (ORIENTATION_TURNS[i] == normal) return i + 1;
    return 1;
}

// Corners run top left, top right, bottom right, bottom left, as texture_at reads them. The flip
// comes before the turns, the order a Turn stands for; swapping the two would mirror the wrong
// axis on odd quarters.
Corner_Coordinates turned_corners(Turn turn) {
    Corner_Coordinates corners;
    if (turn.flipped) {
        std::swap(corners.u[0], corners.u[1]);
        std::swap(corners.u[2], corners.u[3]);
    }
    // A clockwise quarter turn brings each corner's texel to the next corner round.
    for (s32 i = 0; i < ((turn.quarter_turns % 4) + 4) % 4; ++i) {
        Corner_Coordinates before = corners;
        for (int c = 0; c < 4; ++c) {
            corners.u[c] = before.u[(c + 3) % 4];
            corners.v[c] = before.v[(c + 3) % 4];
        }
    }
    return corners;
}

// ---- A drawing's close-up ------------------------------------------------------------

namespace {
// The texture coordinates at a point of the picture's quad (fx, fy from 0 to 1
// across it): the corners' turned and mirrored coordinates interpolated.
void texture_at(const Corner_Coordinates &c, f32 fx, f32 fy, f32 &u, f32 &v) {
    u = (c.u[0] * (1 - fx) + c.u[1] * fx) * (1 - fy) + (c.u[3] * (1 - fx) + c.u[2] * fx) * fy;
    v = (c.v[0] * (1 - fx) + c.v[1] * fx) * (1 - fy) + (c.v[3] * (1 - fx) + c.v[2] * fx) * fy;
}
}  // namespace

// Clips the picture to the window and maps two opposite corners of what remains. A picture from x
// -500 to 1500 in a window 1000 wide, unturned, shows u 0.25 to 0.75. Nothing visible gives the
// default rectangle.
Texture_Rectangle visible_part(Image_Rectangle picture, Corner_Coordinates corners, s32 window_width,
                               s32 window_height) {
    f32 width = picture.x1 - picture.x0, height = picture.y1 - picture.y0;
    f32 x0 = std::max(picture.x0, 0.0f), y0 = std::max(picture.y0, 0.0f);
    f32 x1 = std::min(picture.x1, static_cast<f32>(window_width));
    f32 y1 = std::min(picture.y1, static_cast<f32>(window_height));
    if (!(width > 0) || !(height > 0) || x0 >= x1 || y0 >= y1) return {};
    f32 ua, va, ub, vb;
    texture_at(corners, (x0 - picture.x0) / width, (y0 - picture.y0) / height, ua, va);
    texture_at(corners, (x1 - picture.x0) / width, (y1 - picture.y0) / height, ub, vb);
    // A turn or flip can make the first corner's coordinates the larger ones, so they are put in
    // order here.
    return {std::min(ua, ub), std::min(va, vb), std::max(ua, ub), std::max(va, vb)};
}

// The reverse of visible_part: from texture fractions to a place in the window. Picture and part
// both need a width and height above zero, as both are divided by.
Part_On_Screen part_on_screen(Image_Rectangle picture, Corner_Coordinates corners, Texture_Rectangle part) {
    // The map from the quad to the texture swaps or mirrors axes only: u runs
    // along x or along y, the other with v.
    bool u_along_x = corners.u[1] != corners.u[0];
    f32 width = picture.x1 - picture.x0, height = picture.y1 - picture.y0;
    auto to_screen = [&](f32 u, f32 v, f32 &x, f32 &y) {
        f32 fx, fy;
        if (u_along_x) {
            fx = (u - corners.u[0]) / (corners.u[1] - corners.u[0]);
            fy = (v - corners.v[0]) / (corners.v[3] - corners.v[0]);
        } else {
            fy = (u - corners.u[0]) / (corners.u[3] - corners.u[0]);
            fx = (v - corners.v[0]) / (corners.v[1] - corners.v[0]);
        }
        x = picture.x0 + fx * width;
        y = picture.y0 + fy * height;
    };
    f32 xa, ya, xb, yb;
    to_screen(part.u0, part.v0, xa, ya);
    to_screen(part.u1, part.v1, xb, yb);
    Part_On_Screen out;
    out.screen = {std::min(xa, xb), std::min(ya, yb), std::max(xa, xb), std::max(ya, yb)};
    // Each screen corner's texture point, as a fraction of the part.
    const f32 fx[4] = {0, 1, 1, 0}, fy[4] = {0, 0, 1, 1};
    for (int c = 0; c < 4; ++c) {
        f32 x = out.screen.x0 + fx[c] * (out.screen.x1 - out.screen.x0);
        f32 y = out.screen.y0 + fy[c] * (out.screen.y1 - out.screen.y0);
        f32 u, v;
        texture_at(corners, (x - picture.x0) / width, (y - picture.y0) / height, u, v);
        out.corners.u[c] = (u - part.u0) / (part.u1 - part.u0);
        out.corners.v[c] = (v - part.v0) / (part.v1 - part.v0);
    }
    return out;
}

// The part is rounded outward, widened by the margin and cut to the scaled image. For 4000 pixels
// at scale 2, u 0.25 to 0.5 and margin 16, x runs from 1984 to 4016, a width of 2032.
Image_Region close_up_region(Texture_Rectangle part, Image_Size size, f32 scale, s32 margin) {
    f64 width = std::ceil(static_cast<f64>(size.width) * scale), height = std::ceil(static_cast<f64>(size.height) * scale);
    f64 x0 = std::max(0.0, std::floor(part.u0 * width) - margin);
    f64 y0 = std::max(0.0, std::floor(part.v0 * height) - margin);
    f64 x1 = std::min(width, std::ceil(part.u1 * width) + margin);
    f64 y1 = std::min(height, std::ceil(part.v1 * height) + margin);
    if (x0 >= x1 || y0 >= y1) return {};
    return {scale, static_cast<s32>(x0), static_cast<s32>(y0), static_cast<s32>(x1 - x0), static_cast<s32>(y1 - y0)};
}

// Divides by the unrounded scaled size, while close_up_region rounds it up, so the far edge can
// pass 1 slightly: 1001 pixels at 0.5 give 501 / 500.5.
Texture_Rectangle region_part(Image_Region region, Image_Size size) {
    f64 width = static_cast<f64>(size.width) * region.scale, height = static_cast<f64>(size.height) * region.scale;
    if (!(width > 0) || !(height > 0)) return {};
    return {static_cast<f32>(region.x / width), static_cast<f32>(region.y / height),
            static_cast<f32>((region.x + region.width) / width), static_cast<f32>((region.y + region.height) / height)};
}

// Tells whether a decoded region can still serve a view: its scale may differ by 1 percent, and
// its edges may fall short by half a pixel of the longer side, which absorbs rounding.
bool region_holds(Image_Region region, Image_Size size, Texture_Rectangle part, f32 scale) {
    if (!(region.scale > 0) || std::fabs(region.scale / scale - 1) > 0.01) return false;
    Texture_Rectangle held = region_part(region, size);
    f32 slack = 0.5f / static_cast<f32>(std::max(size.width, size.height) * region.scale);
    return held.u0 <= part.u0 + slack && held.v0 <= part.v0 + slack && held.u1 >= part.u1 - slack &&
           held.v1 >= part.v1 - slack;
}

// ---- The thumbnail grid ------------------------------------------------------------

s32 next_thumbnail_side(s32 side, s32 direction) {
    // The side need not be in the table: from 100, up gives 128 and down gives 96. A direction of
    // zero counts as down.
    static const s32 SIDES[] = {64, 96, 128, 160, 192, 256, 320, 384, 448, 512};
    if (direction > 0) {
        for (s32 s : SIDES)
            if (s > side) return s;
        return MOST_THUMBNAIL_SIDE;
    }
    for (size_t i = std::size(SIDES); i-- > 0;)
        if (SIDES[i] < side) return SIDES[i];
    return LEAST_THUMBNAIL_SIDE;
}

// The limits keep cell and columns at 1 or more, which the other grid procedures divide by. An
// area 1000 wide with side 128 gives cells of 144, 6 columns and a left margin of 68.
Grid_Layout grid_layout(s32 area_width, s32 area_height, s32 thumbnail_side) {
    Grid_Layout layout;
    s32 side = std::clamp(thumbnail_side, 1, 1 << 16);
    layout.cell = side + std::max(8, side / 8);
    layout.columns = std::max(1, area_width / layout.cell);
    layout.left = std::max(0, (area_width - layout.columns * layout.cell) / 2);
    layout.height = std::max(1, area_height);
    return layout;
}

// Rounds up so a partly filled row counts: 13 images in 6 columns take 18 / 6 = 3 rows.
s64 grid_rows(const Grid_Layout &layout, s64 count) {
    return count <= 0 ? 0 : (count + layout.columns - 1) / layout.columns;
}

s64 most_grid_scroll(const Grid_Layout &layout, s64 count) {
    return std::max<s64>(0, grid_rows(layout, count) * layout.cell - layout.height);
}

// Scrolls no further than needed. With 6 columns, cells of 144 and a height of 300, index 12 has
// its top at 288, so a scroll of 0 becomes 432 - 300 = 132.
s64 scroll_to_show(const Grid_Layout &layout, s64 scroll, s64 index, s64 count) {
    if (count <= 0) return 0;
    index = std::clamp<s64>(index, 0, count - 1);
    s64 top = index / layout.columns * layout.cell;
    if (top < scroll) scroll = top;
    if (top + layout.cell > scroll + layout.height) scroll = top + layout.cell - layout.height;
    // A cell taller than the area shows its top.
    if (layout.cell > layout.height) scroll = top;
    return std::clamp<s64>(scroll, 0, std::max(most_grid_scroll(layout, count), top));
}

// Gives -1 for the side margins and for empty places after the last image. The gap between
// thumbnails belongs to a cell, so a point there still finds an image.
s64 grid_index_at(const Grid_Layout &layout, s64 scroll, s64 count, s32 x, s32 y) {
    if (x < layout.left || y < 0 || y >= layout.height) return -1;
    s64 column = (x - layout.left) / layout.cell;
    if (column >= layout.columns) return -1;
    s64 index = (scroll + y) / layout.cell * layout.columns + column;
    return index < count ? index : -1;
}

// A half-open range of whole rows, those cut by an edge included: scroll 132 and height 300 with
// cells of 144 cover rows 0 to 2.
Index_Range visible_cells(const Grid_Layout &layout, s64 scroll, s64 count) {
    if (count <= 0) return {};
    s64 first_row = std::max<s64>(0, scroll / layout.cell);
    s64 last_row = (scroll + layout.height + layout.cell - 1) / layout.cell;
    return {std::min(count, first_row * layout.columns), std::min(count, last_row * layout.columns)};
}

s64 grid_move(const Grid_Layout &layout, s64 selected, s64 count, Grid_Move move) {
    if (count <= 0) return 0;
    s64 columns = layout.columns;
    // A whole number of rows, at least one, so that paging keeps the column and still moves when a
    // cell is taller than the area.
    s64 page = std::max<s64>(1, layout.height / layout.cell) * columns;
    s64 to = selected;
    switch (move) {
    case MOVE_LEFT: to = selected - 1; break;
    case MOVE_RIGHT: to = selected + 1; break;
    case MOVE_UP: to = selected >= columns ? selected - columns : selected; break;
    case MOVE_DOWN:
        // A shorter last row: its last cell, when the move leaves this row.
        if (selected / columns < (count - 1) / columns) to = std::min(selected + columns, count - 1);
        break;
    // The second value is the number of cells in the rows above, so a page longer than that stops
    // in the first row, same column.
    case MOVE_PAGE_UP: to = selected - std::min(page, selected / columns * columns); break;
    case MOVE_PAGE_DOWN: {
        s64 last_row = (count - 1) / columns;
        s64 rows = std::min(page / columns, last_row - selected / columns);
        to = std::min(selected + rows * columns, count - 1);
        break;
    }
    case MOVE_FIRST: to = 0; break;
    case MOVE_LAST: to = count - 1; break;
    }
    return std::clamp<s64>(to, 0, count - 1);
}

// ---- The desktop's thumbnail cache -------------------------------------------------

std::string file_uri(std::string_view absolute_path) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (char c : absolute_path) {
        u8 byte = static_cast<u8>(c);
        // strchr also matches the string's terminator, so a zero byte has to be ruled out first.
        // Other bytes are escaped singly: a space becomes %20, a UTF-8 é %C3%A9.
        bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                     (byte != 0 && std::strchr("!$&'()*+,-./:=@_~", byte) != nullptr);
        if (plain) {
            uri += c;
        } else {
            uri += '%';
            uri += HEX[byte >> 4];
            uri += HEX[byte & 15];
        }
    }
    return uri;
}

// Takes the first flavour large enough, so a thumbnail is not enlarged; a side beyond them all
// gets the last.
size_t flavour_for_side(s32 side) {
    for (size_t i = 0; i < std::size(THUMBNAIL_FLAVOURS); ++i)
        if (THUMBNAIL_FLAVOURS[i].side >= side) return i;
    return std::size(THUMBNAIL_FLAVOURS) - 1;
}

// The cache name is the MD5 of the URI in 32 lower-case digits. A single byte spelled differently
// in file_uri, even an escape's letter case, would name another file and miss thumbnails already
// cached.
std::string thumbnail_file_name(std::string_view uri) {
    md5_ctx context;
    md5_init(&context);
    md5_update(&context, uri.size(), reinterpret_cast<const u8 *>(uri.data()));
    u8 digest[MD5_DIGEST_SIZE];
    md5_digest(&context, sizeof digest, digest);
    static const char HEX[] = "0123456789abcdef";
    std::string name;
    for (u8 byte : digest) {
        name += HEX[byte >> 4];
        name += HEX[byte & 15];
    }
    return name + ".png";
}
