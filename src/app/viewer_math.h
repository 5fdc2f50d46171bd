// Pure procedures of the viewer: fit rule, caption position, name order,
// neighbour index and wheel zoom step. No state; any thread.
#pragma once

#include "base/system.h"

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
