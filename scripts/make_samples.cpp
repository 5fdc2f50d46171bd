// Writes the bundled sample images: several formats, sizes and aspect ratios,
// one smaller and several larger than the 1200 x 800 window, plus a file that
// is not an image. Run: make_samples OUTPUT_FOLDER
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

using u8 = std::uint8_t;

// Bounds v before the cast, since converting a double outside a byte's range is undefined. The
// fraction is dropped: 254.9 gives 254.
static u8 clamp_byte(double v) { return static_cast<u8>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Bands of colour like a northern sky over a dark horizon.
static std::vector<u8> aurora(int w, int h) {
    // Casting w first makes the whole product size_t. Rows run from the top without padding, three
    // bytes a pixel.
    std::vector<u8> p(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double u = double(x) / w, v = double(y) / h;
            // Runs from 0 to 1 and shares the glow between red and green; the inner sine shifts
            // its phase with height, so the stripes bend.
            double wave = std::sin(u * 9.0 + std::sin(v * 5.0) * 2.0) * 0.5 + 0.5;
            // A bell curve around a wavy centre line: at u = 0 it is 1 at v = 0.35 and about 0.37
            // a sixth of the height away.
            double band = std::exp(-std::pow((v - 0.35 - 0.12 * std::sin(u * 6.0)) * 6.0, 2.0));
            u8 *px = &p[(static_cast<size_t>(y) * w + x) * 3];
            px[0] = clamp_byte(20 + 90 * band * (1 - wave) + 30 * v);
            px[1] = clamp_byte(25 + 200 * band * wave);
            px[2] = clamp_byte(60 + 120 * band + 60 * (1 - v));
            // Comes after the sky colours because it overwrites them; the edge wavers between v =
            // 0.79 and 0.85.
            if (v > 0.82 + 0.03 * std::sin(u * 23.0)) px[0] = px[1] = px[2] = 12;
        }
    return p;
}

// Concentric rings on a warm gradient; tall.
static std::vector<u8> rings(int w, int h) {
    std::vector<u8> p(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double dx = x - w * 0.5, dy = y - h * 0.4, r = std::sqrt(dx * dx + dy * dy);
            // One ring every 2π / 0.08, about 79 pixels, whatever the image size.
            double ring = std::sin(r * 0.08) * 0.5 + 0.5;
            u8 *px = &p[(static_cast<size_t>(y) * w + x) * 3];
            // 80.0 * y is a double before the division; an integer y / h would be 0 on every row.
            px[0] = clamp_byte(200 - 80.0 * y / h + 40 * ring);
            px[1] = clamp_byte(90 + 90 * ring);
            px[2] = clamp_byte(40 + 150.0 * y / h);
        }
    return p;
}

// A checkerboard with a disc; small.
static std::vector<u8> badge(int w, int h) {
    std::vector<u8> p(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Integer division numbers the 25-pixel squares: (0, 0) sums to 0 and is dark, (25, 0)
            // sums to 1 and is light.
            bool dark = ((x / 25) + (y / 25)) % 2 == 0;
            double dx = x - w / 2.0, dy = y - h / 2.0;
            // Compares squares, so no root is needed; at h = 300 the radius is 105.
            bool disc = dx * dx + dy * dy < (h * 0.35) * (h * 0.35);
            u8 *px = &p[(static_cast<size_t>(y) * w + x) * 3];
            px[0] = disc ? 230 : dark ? 40 : 200;
            px[1] = disc ? 180 : dark ? 60 : 210;
            px[2] = disc ? 30 : dark ? 90 : 220;
        }
    return p;
}

// A wide dusk gradient with a sun.
static std::vector<u8> dusk(int w, int h) {
    std::vector<u8> p(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double v = double(y) / h;
            // The spread is fixed at 40 pixels: the glow is 1 at the centre and about 0.61 at 40
            // pixels from it.
            double dx = x - w * 0.7, dy = y - h * 0.62, sun = std::exp(-(dx * dx + dy * dy) / (2 * 40.0 * 40.0));
            u8 *px = &p[(static_cast<size_t>(y) * w + x) * 3];
            // Relies on the clamp: at the sun's centre this comes to about 291 and is held at 255.
            px[0] = clamp_byte(60 + 180 * v + 120 * sun);
            px[1] = clamp_byte(30 + 80 * v + 160 * sun);
            px[2] = clamp_byte(110 - 60 * v + 60 * sun);
        }
    return p;
}

// One channel: a grey radial ramp.
static std::vector<u8> grey(int w, int h) {
    std::vector<u8> p(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double dx = x - w / 2.0, dy = y - h / 2.0;
            // Reaches black about 319 pixels from the centre, so the corners of a 640 x 480 image,
            // 400 away, clamp to 0.
            p[static_cast<size_t>(y) * w + x] = clamp_byte(255 - std::sqrt(dx * dx + dy * dy) * 0.8);
        }
    return p;
}

// Four channels: a leaf-green disc fading out at its rim.
static std::vector<u8> leaf(int w, int h) {
    std::vector<u8> p(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Scaled by the half sizes, so r is 1 at the middle of each edge and the disc becomes
            // an ellipse when w and h differ.
            double dx = (x - w / 2.0) / (w / 2.0), dy = (y - h / 2.0) / (h / 2.0), r = std::sqrt(dx * dx + dy * dy);
            u8 *px = &p[(static_cast<size_t>(y) * w + x) * 4];
            px[0] = clamp_byte(60 + 60 * dx);
            px[1] = clamp_byte(170 + 60 * dy);
            px[2] = 70;
            // Opaque up to r = 0.75, then a linear fade: r = 0.875 gives 127, and from r = 1
            // outwards it is 0.
            px[3] = clamp_byte((1.0 - r) * 4 * 255);
        }
    return p;
}

// rgb must hold w * h * 3 bytes: the header states the size and the buffer is written as it is.
static bool write_ppm(const std::string &path, int w, int h, const std::vector<u8> &rgb) {
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    std::fprintf(file, "P6\n%d %d\n255\n", w, h);
    bool ok = std::fwrite(rgb.data(), 1, rgb.size(), file) == rgb.size();
    // Closes first, so the file is closed even after a short write, and a failure to flush
    // buffered bytes counts too.
    return std::fclose(file) == 0 && ok;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "Usage: make_samples OUTPUT_FOLDER\n");
        return 2;
    }
    std::string out = argv[1];
    bool ok = true;
    // &= does not short-circuit, so a failed file doesn't keep the later ones from being tried.
    // The temporary path and pixels live until the call returns.
    ok &= stbi_write_jpg((out + "/aurora.jpg").c_str(), 1920, 1280, 3, aurora(1920, 1280).data(), 88) != 0;
    // The last argument is the bytes from one row to the next: 700 pixels of 3 bytes.
    ok &= stbi_write_png((out + "/rings.png").c_str(), 700, 1400, 3, rings(700, 1400).data(), 700 * 3) != 0;
    ok &= stbi_write_bmp((out + "/badge.bmp").c_str(), 400, 300, 3, badge(400, 300).data()) != 0;
    ok &= stbi_write_tga((out + "/dusk.tga").c_str(), 1600, 500, 3, dusk(1600, 500).data()) != 0;
    ok &= stbi_write_png((out + "/grey.png").c_str(), 640, 480, 1, grey(640, 480).data(), 640) != 0;
    ok &= stbi_write_png((out + "/leaf.png").c_str(), 512, 512, 4, leaf(512, 512).data(), 512 * 4) != 0;
    ok &= write_ppm(out + "/mosaic.ppm", 333, 333, badge(333, 333));
    FILE *notes = std::fopen((out + "/notes.txt").c_str(), "w");
    // A null notes stops the && before fputs and makes ok false.
    ok &= notes && std::fputs("Not an image: the viewer leaves this file out when stepping.\n", notes) >= 0;
    if (notes) ok &= std::fclose(notes) == 0;
    if (!ok) std::fprintf(stderr, "make_samples: could not write every sample into %s\n", out.c_str());
    return ok ? 0 : 1;
}
