// Metadata the decoders need and the format libraries do not all hand over:
// the EXIF orientation (one tag of a TIFF-structured block) and a JPEG's
// embedded ICC profile (APP2 chunks). Read with bounds checked at every step
// rather than through a general EXIF library: we want one tag, and a general
// parser is attack surface we would not use. Any thread.
#include "image/decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {
// Built byte by byte, so neither alignment nor the machine's byte order matters. The bytes 01 12
// read as 0x0112 big-endian and 0x1201 little-endian. Neither reader checks bounds: the caller
// must.
u32 read_u16(const u8 *p, bool big) { return big ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]); }
// The bytes are widened before the shift, since a top byte of 0x80 or more shifted by 24 would not
// fit a signed int.
u32 read_u32(const u8 *p, bool big) {
    return big ? (u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3])
               : (u32(p[3]) << 24 | u32(p[2]) << 16 | u32(p[1]) << 8 | p[0]);
}
}  // namespace

// Looks through the first IFD for the orientation tag. Anything absent, malformed or out of range
// gives 1, the upright orientation, so callers need no error path.
int exif_orientation(const u8 *tiff, size_t size) {
    // The prefix is optional. Offsets inside the block count from the byte order mark, so the
    // start has to move past the prefix, and the size with it.
    if (size >= 6 && std::memcmp(tiff, "Exif\0\0", 6) == 0) {
        tiff += 6;
        size -= 6;
    }
    // The fixed header takes 8 bytes: the order mark, the number 42 and the first IFD's offset.
    if (size < 8) return 1;
    bool big;
    if (tiff[0] == 'I' && tiff[1] == 'I') big = false;
    else if (tiff[0] == 'M' && tiff[1] == 'M') big = true;
    else return 1;
    if (read_u16(tiff + 2, big) != 42) return 1;
    u32 ifd = read_u32(tiff + 4, big);
    // Compared by subtraction so that nothing wraps. With 100 bytes, an offset of 99 leaves 1, too
    // few for the entry count.
    if (ifd > size || size - ifd < 2) return 1;
    u32 entries = read_u16(tiff + ifd, big);
    for (u32 i = 0; i < entries; ++i) {
        // Entries of 12 bytes follow the 2-byte count: for an IFD at 8 they start at 10, 22, 34.
        size_t at = ifd + 2 + static_cast<size_t>(i) * 12;
        // The count may claim more entries than the block holds; later ones lie further on still,
        // so the search ends.
        if (at + 12 > size) break;
        if (read_u16(tiff + at, big) != 0x0112) continue;
        u32 type = read_u16(tiff + at + 2, big), count = read_u32(tiff + at + 4, big);
        if (type != 3 || count != 1) return 1;  // SHORT, one value
        // A SHORT fills the first two bytes of the 4-byte value field in either byte order. Read
        // as a u32, a big-endian 6 would come out as 6 << 16.
        u32 value = read_u16(tiff + at + 8, big);
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    return 1;
}

namespace {
// One IFD entry's value bytes within the block, or null when they lie outside it.
struct Entry {
    u32 tag = 0, type = 0, count = 0;
    // Points into the caller's block, so an entry must not outlive it.
    const u8 *value = nullptr;
    size_t value_size = 0;
};

size_t type_size(u32 type) {
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;  // BYTE, ASCII, SBYTE, UNDEFINED
    case 3: case 8: return 2;                  // SHORT, SSHORT
    case 4: case 9: case 11: return 4;         // LONG, SLONG, FLOAT
    case 5: case 10: case 12: return 8;        // RATIONAL, SRATIONAL, DOUBLE
    // Marks an unknown type, whose entry ifd_entries skips.
    default: return 0;
    }
}

// The entries of the IFD at `ifd`, each with its value located; at most 512.
std::vector<Entry> ifd_entries(const u8 *tiff, size_t size, u32 ifd, bool big) {
    std::vector<Entry> entries;
    if (ifd > size || size - ifd < 2) return entries;
    // Bounds the work: the count field alone could ask for 65535 entries.
    u32 count = std::min<u32>(read_u16(tiff + ifd, big), 512);
    for (u32 i = 0; i < count; ++i) {
        size_t at = ifd + 2 + static_cast<size_t>(i) * 12;
        if (at + 12 > size) break;
        Entry e;
        e.tag = read_u16(tiff + at, big);
        e.type = read_u16(tiff + at + 2, big);
        e.count = read_u32(tiff + at + 4, big);
        size_t unit = type_size(e.type);
        // With the count capped at 2^20 and units of at most 8 bytes, a value is never taken as
        // larger than 8 MiB.
        if (unit == 0 || e.count == 0 || e.count > (1u << 20)) continue;
        e.value_size = unit * e.count;
        // A value of up to 4 bytes sits in the entry itself, such as one SHORT (2 bytes). A larger
        // one, such as a RATIONAL (8), leaves its offset there.
        if (e.value_size <= 4) {
            e.value = tiff + at + 8;
        } else {
            u32 offset = read_u32(tiff + at + 8, big);
            if (offset > size || size - offset < e.value_size) continue;
            e.value = tiff + offset;
        }
        entries.push_back(e);
    }
    return entries;
}

// ASCII text, printable bytes only, spaces trimmed, within the field.
void copy_text(char *field, size_t field_size, const u8 *text, size_t length) {
    // Ends at the first NUL or at `length`, so the text need not be terminated. Other bytes
    // outside 32 to 126 become spaces; snprintf then cuts the result to the field and terminates
    // it.
    std::string clean;
    for (size_t i = 0; i < length && text[i]; ++i)
        clean += text[i] >= 32 && text[i] < 127 ? static_cast<char>(text[i]) : ' ';
    size_t first = clean.find_first_not_of(' '), last = clean.find_last_not_of(' ');
    clean = first == std::string::npos ? "" : clean.substr(first, last - first + 1);
    std::snprintf(field, field_size, "%s", clean.c_str());
}

// Takes the first fraction of the entry: 28 over 10 gives 2.8. `value` is written only on success.
// The 8 bytes read are there because ifd_entries has checked the whole value against the block.
bool rational(const Entry &e, bool big, double &value) {
    if (e.type != 5 || !e.value) return false;
    u32 numerator = read_u32(e.value, big), denominator = read_u32(e.value + 4, big);
    if (denominator == 0) return false;
    value = static_cast<double>(numerator) / denominator;
    return true;
}
}  // namespace

// Works in two passes: the first IFD gives the maker, the model and the offset of the Exif IFD,
// which holds the facts of the shot. Facts not found keep what they had, except the camera, which
// is written even when empty.
void read_photo_facts(const u8 *tiff, size_t size, Photo_Facts &facts) {
    if (size >= 6 && std::memcmp(tiff, "Exif\0\0", 6) == 0) {
        tiff += 6;
        size -= 6;
    }
    if (size < 8) return;
    bool big;
    if (tiff[0] == 'I' && tiff[1] == 'I') big = false;
    else if (tiff[0] == 'M' && tiff[1] == 'M') big = true;
    else return;
    if (read_u16(tiff + 2, big) != 42) return;
    char make[64] = {}, model[64] = {};
    // 0 can stand for "none", as the header occupies that offset.
    u32 exif_ifd = 0;
    for (const Entry &e : ifd_entries(tiff, size, read_u32(tiff + 4, big), big)) {
        if (e.tag == 0x010F && e.type == 2) copy_text(make, sizeof make, e.value, e.value_size);
        if (e.tag == 0x0110 && e.type == 2) copy_text(model, sizeof model, e.value, e.value_size);
        if (e.tag == 0x8769 && e.type == 4 && e.count == 1) exif_ifd = read_u32(e.value, big);
    }
    // Waits for the end of the loop because the name depends on both texts, whichever was found.
    set_camera_fact(facts, make, model);
    if (exif_ifd == 0) return;
    // Only this one link is followed, so offsets that point back at each other cannot cause a
    // loop.
    for (const Entry &e : ifd_entries(tiff, size, exif_ifd, big)) {
        double value = 0;
        if (e.tag == 0x9003 && e.type == 2) {
            copy_text(facts.taken, sizeof facts.taken, e.value, e.value_size);
            // "2024:05:01 12:34:56": the date's colons as a date's dashes.
            if (std::strlen(facts.taken) >= 10 && facts.taken[4] == ':' && facts.taken[7] == ':')
                facts.taken[4] = facts.taken[7] = '-';
        } else if (e.tag == 0xA434 && e.type == 2) {
            copy_text(facts.lens, sizeof facts.lens, e.value, e.value_size);
        } else if (e.tag == 0x920A && rational(e, big, value)) {
            // Zeros mean "not given" to set_shot_facts, so each of these calls fills one field and
            // keeps the others.
            set_shot_facts(facts, value, 0, 0, 0);
        } else if (e.tag == 0x829A && rational(e, big, value)) {
            set_shot_facts(facts, 0, value, 0, 0);
        } else if (e.tag == 0x829D && rational(e, big, value)) {
            set_shot_facts(facts, 0, 0, value, 0);
        } else if (e.tag == 0x8827 && (e.type == 3 || e.type == 4)) {
            set_shot_facts(facts, 0, 0, 0, e.type == 3 ? read_u16(e.value, big) : read_u32(e.value, big));
        }
    }
}

// "ACME CORP" with "ACME 5" gives "ACME 5", since only the maker's first word is compared; "ACME"
// with "X100" gives "ACME X100". The comparison is case-sensitive, and a missing model leaves the
// maker alone.
void set_camera_fact(Photo_Facts &facts, const char *make, const char *model) {
    // The model alone where it names the maker already ("Canon EOS R5").
    std::string camera = model;
    std::string maker = make;
    if (!maker.empty()) {
        std::string first_word = maker.substr(0, maker.find(' '));
        if (camera.empty()) camera = maker;
        else if (camera.compare(0, first_word.size(), first_word) != 0) camera = maker + " " + camera;
    }
    std::snprintf(facts.camera, sizeof facts.camera, "%s", camera.c_str());
}

// Each value outside its range, zero included, leaves its field as it was.
void set_shot_facts(Photo_Facts &facts, double focal_mm, double exposure_s, double aperture, double iso) {
    // Rounded to a tenth, and %g drops a trailing zero: 50.04 becomes "50 mm".
    if (focal_mm > 0 && focal_mm < 1e5)
        std::snprintf(facts.focal_length, sizeof facts.focal_length, "%g mm", std::round(focal_mm * 10) / 10);
    if (exposure_s > 0 && exposure_s < 1e5) {
        // Short times are shown as fractions: 0.004 gives "1/250 s", while 0.5 gives "0.5 s".
        if (exposure_s < 0.5) std::snprintf(facts.exposure, sizeof facts.exposure, "1/%.0f s", 1 / exposure_s);
        else std::snprintf(facts.exposure, sizeof facts.exposure, "%g s", std::round(exposure_s * 10) / 10);
    }
    if (aperture > 0 && aperture < 1e3) std::snprintf(facts.aperture, sizeof facts.aperture, "f/%.1f", aperture);
    if (iso >= 1 && iso < 1e7) std::snprintf(facts.iso, sizeof facts.iso, "ISO %.0f", iso);
}

// Walks the segments from marker to marker up to the image data. A malformed segment ends the
// walk, and what was found before it is kept.
Jpeg_Metadata jpeg_metadata(const u8 *bytes, size_t size) {
    Jpeg_Metadata found;
    // ICC chunks arrive numbered; they are joined in their numbered order.
    std::vector<std::pair<int, std::string>> chunks;
    int chunk_total = 0;
    // These two bytes are skipped unchecked: the caller must know that this is a JPEG.
    size_t at = 2;  // after SOI
    while (at + 4 <= size) {
        if (bytes[at] != 0xFF) break;
        u8 marker = bytes[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        // These markers stand alone; reading a length after them would lose the walk's place.
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            at += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) break;  // the image data starts: no more metadata
        size_t length = read_u16(bytes + at + 2, true);
        // The length counts its own two bytes, so less than 2 would make body_size wrap. A length
        // of 16 means a body of 14, with the next marker 18 bytes on.
        if (length < 2 || at + 2 + length > size) break;
        const u8 *body = bytes + at + 4;
        size_t body_size = length - 2;
        // APP1 carries other data than EXIF too, so the prefix decides; only the first EXIF
        // segment counts.
        if (marker == 0xE1 && body_size >= 6 && std::memcmp(body, "Exif\0\0", 6) == 0 && !found.has_exif) {
            found.orientation = exif_orientation(body, body_size);
            read_photo_facts(body, body_size, found.facts);
            found.has_exif = true;
        } else if (marker == 0xEE && body_size >= 5 && std::memcmp(body, "Adobe", 5) == 0) {
            found.adobe = true;
        } else if (marker == 0xE2 && body_size > 14 && std::memcmp(body, "ICC_PROFILE\0", 12) == 0) {
            // After the 12-byte name come the chunk's number and the total, one byte each, then
            // the profile's bytes from 14 on.
            int sequence = body[12], total = body[13];
            if (sequence >= 1 && total >= 1 && sequence <= total && chunks.size() < 256) {
                chunk_total = total;
                chunks.emplace_back(sequence, std::string(reinterpret_cast<const char *>(body + 14), body_size - 14));
            }
        }
        at += 2 + length;
    }
    if (!chunks.empty() && static_cast<int>(chunks.size()) == chunk_total) {
        std::sort(chunks.begin(), chunks.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        bool whole = true;
        // The right count is not enough: numbers 1, 1, 3 of 3 fail at the second place. A profile
        // with a gap or a duplicate is left out entirely, so `icc` stays empty.
        for (int i = 0; i < chunk_total; ++i) whole = whole && chunks[i].first == i + 1;
        if (whole)
            for (auto &chunk : chunks) found.icc += chunk.second;
    }
    return found;
}
