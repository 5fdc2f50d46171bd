#!/bin/sh
# Writes small seed files for each fuzz target into DIR/<target>/, made with
# ImageMagick and cjxl: every layout each decoder has a path for (grey,
# alpha, 16-bit, CMYK, run-length coded, animated, tagged with an orientation).
set -eu
DIR=$1
SOURCE=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$DIR"
cd "$DIR"
for t in jpeg png pnm hdr webp avis heif jxl raw tiff svg stb gif frames thumbnail orientation; do mkdir -p "$t"; done
IMG="-size 24x16 gradient:red-blue"
convert $IMG jpeg/rgb.jpg
convert $IMG -colorspace Gray jpeg/grey.jpg
convert $IMG -colorspace CMYK jpeg/cmyk.jpg
convert $IMG -interlace Plane jpeg/progressive.jpg
convert $IMG png/rgb.png
convert $IMG -alpha set -channel A -evaluate set 50% png/rgba.png
convert $IMG -colorspace Gray -depth 16 png/grey16.png
convert $IMG -type Palette png/palette.png
convert $IMG -interlace PNG png/interlaced.png
# Past the fuzzers' 16 MP budget: read a row at a time, reduced. (These two
# take most of the time: made beside the others, and waited for at the end.)
convert -size 4200x4100 xc:gray40 -type Palette -define png:compression-level=9 png/past-budget.png &
large=$!
# Its restart points and a part read from them: a checkerboard's deflate
# blocks end mid-row, and a trailing byte (after the end, which readers skip)
# asks the target for a fitted copy and a part.
{ convert -size 4200x4100 pattern:checkerboard -define png:compression-level=9 png/past-budget-parts.png &&
  printf 'A' >>png/past-budget-parts.png; } &
parts=$!
convert $IMG pnm/rgb.ppm
convert $IMG -depth 16 pnm/rgb16.ppm
convert $IMG -colorspace Gray pnm/grey.pgm
convert $IMG hdr/rgbe.hdr
convert -size 64x8 gradient:red-blue hdr/rle.hdr
convert $IMG -quality 80 webp/lossy.webp
convert $IMG -define webp:lossless=true -alpha set webp/lossless.webp
convert -delay 10 $IMG -size 24x16 xc:green -loop 0 webp/animated.webp
convert $IMG heif/photo.heic
convert $IMG heif/photo.avif
# Coded at their own size: the path straight from the decoder into the output.
convert -size 64x64 gradient:red-blue heif/block.heic
convert -size 64x64 gradient:red-blue heif/block.avif
convert $IMG jxl/source.ppm && cjxl -q 90 jxl/source.ppm jxl/lossy.jxl >/dev/null 2>&1 && rm jxl/source.ppm
convert $IMG -alpha set jxl/source.png && cjxl -d 0 jxl/source.png jxl/alpha.jxl >/dev/null 2>&1 && rm jxl/source.png
convert $IMG -compress lzw tiff/lzw.tiff
convert $IMG -depth 16 -compress zip tiff/deep.tiff
convert $IMG -colorspace CMYK tiff/cmyk.tiff
convert $IMG -orient RightTop tiff/turned.tiff
convert $IMG stb/rgb.bmp
convert $IMG -alpha set stb/rgba.tga
convert $IMG -compress RLE stb/rle.tga
convert $IMG gif/still.gif
convert $IMG -interlace GIF gif/interlaced.gif
convert -delay 10 $IMG -size 24x16 xc:green -loop 0 gif/animated.gif
# Every disposal, frames smaller than the canvas and one hanging over its edge.
convert -dispose None -delay 0 $IMG -dispose Previous -delay 3 -page +0+0 -size 10x10 xc:lime \
    -dispose Background -page +12+4 xc:blue -dispose None -page +20+10 xc:yellow -loop 2 frames/disposal.gif
cp gif/animated.gif frames/
convert -size 24x16 xc:red frames/a.png && convert -size 24x16 xc:blue frames/b.png
img2webp -loop 3 -lossy -d 40 frames/a.png -lossless -d 10 frames/b.png -o frames/animated.webp >/dev/null 2>&1
avifenc --fps 10 frames/a.png frames/b.png frames/sequence.avif >/dev/null 2>&1
rm frames/a.png frames/b.png
# Cached thumbnails carry their keys as text chunks.
convert $IMG -set Thumb::URI file:///tmp/a%%20b.jpg -set Thumb::MTime 1700000000 -set Thumb::Size 4096 thumbnail/keyed.png
convert $IMG -alpha set -set Thumb::URI file:///x.png thumbnail/alpha.png
cp frames/sequence.avif avis/
cp "$SOURCE/fuzz/seeds/animated.png" frames/animated.png
cp frames/animated.png png/
convert $IMG stb/layers.psd
# A camera raw file as a DNG (no Debian tool writes one: the test harness
# wrote this one: 24 x 16 of linear 16-bit RGB, a 12 x 8 preview,
# orientation 6), and an SVG drawing with a gradient, a filter, a reference and text.
cp "$SOURCE/fuzz/seeds/camera.dng" raw/
cp "$SOURCE/fuzz/seeds/drawing.svg" svg/
printf '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 5"><rect width="10" height="5"/></svg>' >svg/viewbox.svg
gzip -c "$SOURCE/fuzz/seeds/drawing.svg" >svg/drawing.svgz
# Writing an orientation starts from the JPEG seeds.
cp jpeg/* orientation/
# set -e does not reach into the two made beside: their status is asked here.
wait $large
wait $parts
