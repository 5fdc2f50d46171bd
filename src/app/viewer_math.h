// Pure procedures of the viewer: fit rule, caption position, name order,
// neighbour index and wheel zoom step. No state; any thread.
#pragma once

#include "base/system.h"
#include "image/image.h"

#include <string>
#include <string_view>
#include <vector>

struct Fitted_Size {
    f32 width  = 0;
    f32 height = 0;
};

// Shrinks to fit, never enlarges: width test first, then height on what is left.
Fitted_Size fit_image_size(f32 image_width, f32 image_height, f32 area_width, f32 area_height);

struct Image_Rectangle {
    f32 x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The fitted image centred on the window's integer-halved centre, moved by the
// pan offset, then scaled by the zoom from its top-left corner.
Image_Rectangle image_rectangle(s32 texture_width, s32 texture_height, s32 window_width, s32 window_height, f32 zoom,
                                Vector2 pan_offset);

struct Caption_Position {
    s64 x = 0;  // pen position
    s64 y = 0;  // baseline
};

Caption_Position caption_position(s32 window_width, s32 window_height, s64 text_width, s64 font_pixel_height);

// Caption pixel size for a window height.
s64 caption_font_size(s32 window_height);

// Byte-wise order: negative, zero or positive as a sorts before, with or after b.
s64 compare_paths(std::string_view a, std::string_view b);

enum Direction : u32 { PREVIOUS = 0, NEXT = 1 };
constexpr Direction DIRECTIONS[2] = {PREVIOUS, NEXT};
inline Direction opposite(Direction direction) { return static_cast<Direction>(1 - direction); }

// Where a name stands in the sorted folder order: its index when it is there,
// else the index it would be inserted at by the same byte-wise order.
struct Order_Place {
    s64  index = 0;
    bool found = false;
};

// Names in byte-wise order, in one arena (a folder of 100,000 images in a
// few MB), in order by where they start.
struct Folder_Order {
    std::vector<char> names;  // each ended by a NUL
    std::vector<u32> sorted;  // offsets into names, in name order
    size_t unused = 0;        // bytes of names no longer in the order
};
std::string_view order_name(const Folder_Order &order, s64 index);
s64 order_size(const Folder_Order &order);
Order_Place place_in_folder_order(const Folder_Order &order, std::string_view name);
bool order_insert(Folder_Order &order, std::string_view name);  // false: already there
bool order_remove(Folder_Order &order, std::string_view name);  // false: not there
// Adds a name out of order, for many at once; sort_folder_order puts them in place.
void order_append(Folder_Order &order, std::string_view name);
void sort_folder_order(Folder_Order &order);

// Index of the neighbour of that place among n >= 1 names, wrapping. A name no
// longer in the order has for neighbours the names it would sort between.
s64 neighbour_index(Direction direction, Order_Place place, s64 n);

// How far the zoom may go for a picture: out until the fitted picture's
// longer side is 16 pixels (never past the fitted view itself when that is
// smaller), in until one image pixel covers 256 pixels of the window (never
// below the fitted view). Both finite and positive, whatever the sizes.
struct Zoom_Bounds {
    f32 least = 1;
    f32 most  = 1;
};
Zoom_Bounds zoom_bounds(s32 texture_width, s32 texture_height, s32 window_width, s32 window_height);

struct Zoom_Step {
    f32     zoom = 1;
    Vector2 pan_offset;
};

// One wheel event: zoom by 12 % per 120 of `wheel_amount`, within `bounds`,
// keeping the image point under `anchor` where it is. `origin` is the fitted
// picture's top-left corner before the pan offset (image_rectangle's at zoom
// 1, no offset).
Zoom_Step zoom_step(f32 zoom, Vector2 pan_offset, Vector2 anchor, Vector2 origin, s32 wheel_amount,
                    Zoom_Bounds bounds);

// The zoom `new_zoom` (within bounds) keeping the image point under `anchor`
// where it is, as zoom_step does for a wheel event.
Zoom_Step zoom_to(f32 zoom, Vector2 pan_offset, Vector2 anchor, Vector2 origin, f32 new_zoom, Zoom_Bounds bounds);

// ---- Turning the picture -------------------------------------------------------------

// How the picture on screen is turned from the image as decoded: flipped left
// to right first (when `flipped`), then turned clockwise by quarter turns (0 to 3).
struct Turn {
    s32 quarter_turns = 0;
    bool flipped = false;
};
inline bool operator==(Turn a, Turn b) { return a.quarter_turns == b.quarter_turns && a.flipped == b.flipped; }
inline bool is_sideways(Turn turn) { return turn.quarter_turns % 2 != 0; }
// Turned by `quarters` more clockwise (negative: counter-clockwise), as seen.
Turn turned_clockwise(Turn turn, s32 quarters);
// Flipped left to right as seen on screen.
Turn flipped_left_to_right(Turn turn);
// `after` done to the picture `before` gave.
Turn combined_turn(Turn after, Turn before);
// The turn that shows an image upright for its EXIF orientation (1 to 8;
// anything else as 1), and the orientation for a turn.
Turn turn_of_orientation(int exif_orientation);
int orientation_of_turn(Turn turn);
// The texture coordinates that land on the picture's corners on screen: top
// left, top right, bottom right, bottom left.
struct Corner_Coordinates {
    f32 u[4] = {0, 1, 1, 0};
    f32 v[4] = {0, 0, 1, 1};
};
Corner_Coordinates turned_corners(Turn turn);

// ---- A drawing's close-up: the part in the window drawn anew at the zoom ----------

// A rectangle of the texture, in its coordinates (0 to 1 across it).
struct Texture_Rectangle {
    f32 u0 = 0, v0 = 0, u1 = 0, v1 = 0;
};
// The part of the texture that lands in the window when the picture is drawn
// at `picture` with those corners; empty (u0 >= u1) when none does.
Texture_Rectangle visible_part(Image_Rectangle picture, Corner_Coordinates corners, s32 window_width,
                               s32 window_height);
// Where on screen that part of the texture lands, and the corners' coordinates
// within the part: how a texture of the part alone is drawn over the picture.
struct Part_On_Screen {
    Image_Rectangle screen;
    Corner_Coordinates corners;
};
Part_On_Screen part_on_screen(Image_Rectangle picture, Corner_Coordinates corners, Texture_Rectangle part);
// The pixels to draw anew for the part of an image of `size` (unturned)
// enlarged `scale` times: the part grown by `margin` pixels each way (so that
// a small pan needs none), whole pixels, within the enlarged picture.
Image_Region close_up_region(Texture_Rectangle part, Image_Size size, f32 scale, s32 margin);
// The part of the texture a region covers.
Texture_Rectangle region_part(Image_Region region, Image_Size size);
// True when the region holds all of `part` at that scale (within a hundredth).
bool region_holds(Image_Region region, Image_Size size, Texture_Rectangle part, f32 scale);

// ---- The thumbnail grid ------------------------------------------------------------

// Thumbnail sides the grid offers, and its first.
constexpr s32 LEAST_THUMBNAIL_SIDE = 64;
constexpr s32 MOST_THUMBNAIL_SIDE = 512;
constexpr s32 DEFAULT_THUMBNAIL_SIDE = 128;
// The next side up (+1) or down (-1) from `side`, within the bounds.
s32 next_thumbnail_side(s32 side, s32 direction);

// Where the cells of the grid stand: square cells of a thumbnail and a margin,
// as many columns as the width holds (at least one), centred, rows from the
// top of an area `height` high, scrolled by a whole number of pixels.
struct Grid_Layout {
    s32 columns = 1;
    s32 cell = 1;    // a cell's side
    s32 left = 0;    // x of the first column
    s32 height = 1;  // of the area rows are shown in
};
Grid_Layout grid_layout(s32 area_width, s32 area_height, s32 thumbnail_side);
s64 grid_rows(const Grid_Layout &layout, s64 count);
// The scroll of the last row's bottom at the area's bottom (0 when all fit).
s64 most_grid_scroll(const Grid_Layout &layout, s64 count);
// The scroll nearest `scroll` that shows the whole row of `index`.
s64 scroll_to_show(const Grid_Layout &layout, s64 scroll, s64 index, s64 count);
// The cell under (x, y), or -1.
s64 grid_index_at(const Grid_Layout &layout, s64 scroll, s64 count, s32 x, s32 y);
// The cells of rows at least partly in the area: [first, last), within count.
struct Index_Range {
    s64 first = 0, last = 0;
};
Index_Range visible_cells(const Grid_Layout &layout, s64 scroll, s64 count);

enum Grid_Move : u32 { MOVE_LEFT, MOVE_RIGHT, MOVE_UP, MOVE_DOWN, MOVE_PAGE_UP, MOVE_PAGE_DOWN, MOVE_FIRST, MOVE_LAST };
// Where the selection goes: by a cell, a row, a page of whole rows, or to
// either end; up and down from a row stay in their column, and down onto a
// last row too short to have it goes to its last cell.
s64 grid_move(const Grid_Layout &layout, s64 selected, s64 count, Grid_Move move);

// ---- The desktop's thumbnail cache -------------------------------------------------

// A file's URI as the desktop writes it for the cache's key: "file://", then
// the absolute path with every byte but letters, digits and !$&'()*+,-./:=@_~
// written as %XX (upper-case hex).
std::string file_uri(std::string_view absolute_path);
// The cache's name for a URI: the MD5 of it in lower-case hex, then ".png".
std::string thumbnail_file_name(std::string_view uri);
// The cache's sizes: the folder for thumbnails of at most that side.
struct Thumbnail_Flavour {
    const char *folder;
    s32 side;
};
inline constexpr Thumbnail_Flavour THUMBNAIL_FLAVOURS[4] = {
    {"normal", 128}, {"large", 256}, {"x-large", 512}, {"xx-large", 1024}};
// The index of the smallest flavour whose thumbnails are at least `side`.
size_t flavour_for_side(s32 side);
