/*
 * Builds camera-like test photographs as byte strings: HEIF and AVIF by running heif-enc, DNG by
 * writing the TIFF structure directly. To orient a HEIF, the box tree of an encoded file is
 * walked, properties and associations are inserted, and then box sizes and file offsets are
 * corrected for the added bytes. A DNG is laid out twice, first with zero offsets to learn the
 * directory sizes, then with the real ones. HEIF numbers are big-endian and the DNG's
 * little-endian, so the two sets of helpers cannot be exchanged.
 */
#include "tests/support/CameraFiles.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace testsupport {

namespace {

// Each byte goes through uint8_t first, because char may be signed and 0x90 would otherwise set
// the higher bits too.
std::uint32_t Get32(const std::string& b, std::size_t at)
{
    return std::uint32_t(std::uint8_t(b[at])) << 24 | std::uint32_t(std::uint8_t(b[at + 1])) << 16
        | std::uint32_t(std::uint8_t(b[at + 2])) << 8 | std::uint32_t(std::uint8_t(b[at + 3]));
}

// Size 0 reads nothing and gives 0, which the iloc walk relies on for fields whose declared width
// is zero.
std::uint64_t GetN(const std::string& b, std::size_t at, int size)
{
    std::uint64_t v = 0;
    for (int i = 0; i < size; ++i)
        v = v << 8 | std::uint8_t(b[at + std::size_t(i)]);
    return v;
}

void PutN(std::string& b, std::size_t at, std::uint64_t v, int size)
{
    for (int i = size - 1; i >= 0; --i, v >>= 8)
        b[at + std::size_t(i)] = char(v & 0xFF);
}

// The child box of type within [from, to); npos when absent.
std::size_t FindBox(const std::string& b, std::size_t from, std::size_t to, const char* type)
{
    for (std::size_t at = from; at + 8 <= to;) {
        const std::uint32_t size = Get32(b, at);
        if (b.compare(at + 4, 4, type) == 0)
            return at;
        // A size under 8 cannot cover the box's own header; the format uses 0 for "up to the end"
        // and 1 for a 64-bit size. The walk ends there, since a step of 0 would never move on.
        if (size < 8)
            break;
        at += size;
    }
    return std::string::npos;
}

void Grow(std::string& b, std::size_t box, std::size_t by) { PutN(b, box, Get32(b, box) + by, 4); }

} // namespace

// The file names in workDir are fixed, so a later call there overwrites an earlier one's files,
// and calls at the same time need folders of their own.
std::string EncodeHeif(const QImage& image, HeifKind kind, const std::string& workDir, int quality)
{
    const std::string png = workDir + "/heif-source.png";
    const std::string out = workDir + (kind == HeifKind::Avif ? "/encoded.avif" : "/encoded.heic");
    if (!image.save(QString::fromStdString(png), "png")) {
        std::fprintf(stderr, "cannot write %s\n", png.c_str());
        return {};
    }
    // Quality 0 asks for lossless coding with chroma at full resolution. AVIF replaces the whole
    // string below, where 0 becomes -q 100.
    std::string options = quality == 0 ? "-L -p chroma=444" : "-q " + std::to_string(quality);
    // Debian 12's aom encoder, as heif-enc drives it, aborts for any other chroma.
    if (kind == HeifKind::Avif)
        options = "-q " + std::to_string(quality == 0 ? 100 : quality) + " -p chroma=422";
    const std::string command = "heif-enc " + options + " -o '" + out + "' '" + png + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "heif-enc failed (Debian package libheif-examples): %s\n", command.c_str());
        return {};
    }
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string WithHeifOrientation(const std::string& heif, int orientation)
{
    // Applied in this order, mirror first: (imir mode, irot quarter turns
    // anticlockwise), -1 for no mirror. imir's mode 0 exchanges top and bottom,
    // 1 left and right (HEIF amendment 2, as libheif and phones read it).
    static const int kSteps[9][2] = {{-1, 0}, {-1, 0}, {1, 0}, {-1, 2}, {0, 0}, {1, 1}, {-1, 3}, {1, 3}, {-1, 1}};
    // orientation indexes the table directly, so it must be within 0 to 8. Orientation 6, for
    // example, gives no mirror and three quarter turns anticlockwise, which is one clockwise.
    const int axis = kSteps[orientation][0];
    const int turns = kSteps[orientation][1];
    if (axis < 0 && turns == 0)
        return heif;
    std::string b = heif;
    const std::size_t meta = FindBox(b, 0, b.size(), "meta");
    if (meta == std::string::npos)
        return b;
    // meta has 4 bytes of version and flags after its 8-byte header, so its children begin at 12;
    // iprp and ipco are plain boxes whose children begin at 8.
    const std::size_t metaEnd = meta + Get32(b, meta);
    const std::size_t pitm = FindBox(b, meta + 12, metaEnd, "pitm");
    const std::size_t iprp = FindBox(b, meta + 12, metaEnd, "iprp");
    if (pitm == std::string::npos || iprp == std::string::npos)
        return b;
    const std::uint32_t primary = std::uint32_t(b[pitm + 8] == 0 ? GetN(b, pitm + 12, 2) : Get32(b, pitm + 12));
    const std::size_t iprpEnd = iprp + Get32(b, iprp);
    const std::size_t ipco = FindBox(b, iprp + 8, iprpEnd, "ipco");
    const std::size_t ipma = FindBox(b, iprp + 8, iprpEnd, "ipma");
    if (ipco == std::string::npos || ipma == std::string::npos)
        return b;

    // New properties at the end of ipco: their 1-based indexes follow the others.
    int count = 0;
    const std::size_t ipcoEnd = ipco + Get32(b, ipco);
    // An association names a property by its position in ipco, so the existing ones are counted.
    // With 4 there, orientation 5 adds imir as 5 and irot as 6.
    for (std::size_t at = ipco + 8; at + 8 <= ipcoEnd && Get32(b, at) >= 8; at += Get32(b, at))
        ++count;
    std::string properties;
    std::vector<int> indexes;
    if (axis >= 0) {
        // A whole box of 9 bytes: size, type and one byte of value. The explicit length 8 keeps
        // the leading zeros, at which a C string would end.
        properties += std::string("\0\0\0\x09imir", 8) + char(axis);
        indexes.push_back(++count);
    }
    if (turns) {
        properties += std::string("\0\0\0\x09irot", 8) + char(turns);
        indexes.push_back(++count);
    }

    // The primary item's associations in ipma gain them, marked essential.
    const int version = b[ipma + 8];
    const bool wide = (std::uint8_t(b[ipma + 11]) & 1) != 0;
    std::size_t at = ipma + 12;
    const std::uint32_t entries = Get32(b, at);
    at += 4;
    std::size_t insertAt = std::string::npos;
    std::string associations;
    for (std::uint32_t e = 0; e < entries; ++e) {
        const int idSize = version < 1 ? 2 : 4;
        const std::uint32_t item = std::uint32_t(GetN(b, at, idSize));
        at += std::size_t(idSize);
        const std::size_t countAt = at;
        const int n = std::uint8_t(b[at]);
        at += 1 + std::size_t(n) * (wide ? 2 : 1);
        if (item == primary) {
            // The count is a single byte changed in place, so the offsets found so far stay valid.
            // insertAt is the end of this item's list, which puts the transforms after the
            // properties it already has.
            b[countAt] = char(n + int(indexes.size()));
            insertAt = at;
        }
    }
    if (insertAt == std::string::npos)
        return heif;
    // Index 5 becomes 0x85 in the narrow form and 0x80 0x05 in the wide one. imir was pushed
    // first, so it is listed, and applied, before irot.
    for (int index : indexes)
        associations += wide ? std::string{char(0x80 | (index >> 8)), char(index & 0xFF)} : std::string(1, char(0x80 | index));

    // Insert the later one first, so the earlier offset still holds.
    b.insert(insertAt, associations);
    b.insert(ipcoEnd, properties);
    // Orientation 5 with narrow associations adds 18 bytes of properties and 2 of associations:
    // ipco grows by 18, ipma by 2, and iprp and meta, which hold both, by 20.
    const std::size_t added = properties.size() + associations.size();
    Grow(b, ipma + properties.size(), associations.size()); // ipma moved by the properties
    Grow(b, ipco, properties.size());
    Grow(b, iprp, added);
    Grow(b, meta, added);

    // Everything after meta moved: iloc's file offsets follow.
    const std::size_t iloc = FindBox(b, meta + 12, meta + Get32(b, meta), "iloc");
    if (iloc == std::string::npos)
        return b;
    const int ilocVersion = b[iloc + 8];
    const int offsetSize = std::uint8_t(b[iloc + 12]) >> 4, lengthSize = std::uint8_t(b[iloc + 12]) & 15;
    const int baseSize = std::uint8_t(b[iloc + 13]) >> 4;
    const int indexSize = ilocVersion >= 1 ? std::uint8_t(b[iloc + 13]) & 15 : 0;
    std::size_t p = iloc + 14;
    const std::uint32_t items = std::uint32_t(ilocVersion < 2 ? GetN(b, p, 2) : Get32(b, p));
    p += ilocVersion < 2 ? 2 : 4;
    for (std::uint32_t i = 0; i < items; ++i) {
        p += ilocVersion < 2 ? 2 : 4;
        int method = 0;
        if (ilocVersion >= 1) {
            // The construction method. Only 0 means offsets counted from the start of the file,
            // and only those are changed by the insertion.
            method = int(GetN(b, p, 2) & 15);
            p += 2;
        }
        p += 2; // data reference
        const std::size_t baseAt = p;
        const std::uint64_t base = GetN(b, p, baseSize);
        p += std::size_t(baseSize);
        const std::uint32_t extents = std::uint32_t(GetN(b, p, 2));
        p += 2;
        // Moving a base offset moves its extents with it, so they are left alone; where there is
        // no base field, each extent's offset is moved instead. Offsets ahead of meta stay. With
        // 20 bytes added, a base of 5000 becomes 5020.
        if (method == 0 && baseSize > 0 && base > meta)
            PutN(b, baseAt, base + added, baseSize);
        for (std::uint32_t x = 0; x < extents; ++x) {
            p += std::size_t(indexSize);
            const std::uint64_t offset = GetN(b, p, offsetSize);
            if (method == 0 && baseSize == 0 && offsetSize > 0 && offset > meta)
                PutN(b, p, offset + added, offsetSize);
            p += std::size_t(offsetSize + lengthSize);
        }
    }
    return b;
}

namespace {

// A little-endian TIFF directory, its entries in tag order as TIFF wants.
struct Directory {
    // count is the number of values, not of bytes: the matrix's nine rationals take 72 bytes. For
    // text it includes the closing zero.
    struct Entry {
        std::uint16_t tag;
        std::uint16_t type;
        std::uint32_t count;
        std::string data; // the values' bytes
    };
    std::vector<Entry> entries;

    void Add(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::string data)
    {
        entries.push_back({tag, type, count, std::move(data)});
    }
};

std::string Le(std::uint64_t v, int size)
{
    std::string s(std::size_t(size), '\0');
    for (int i = 0; i < size; ++i, v >>= 8)
        s[std::size_t(i)] = char(v & 0xFF);
    return s;
}

std::string Shorts(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s += Le(std::uint64_t(v), 2);
    return s;
}

constexpr std::uint16_t kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kSRational = 10;

// Lays out a directory at at (and its out-of-line values after it); the
// placeholder LONGs named in patch get the offsets known only then.
std::string LayOut(Directory d, std::uint32_t at, std::uint32_t next)
{
    std::sort(d.entries.begin(), d.entries.end(), [](const auto& a, const auto& b) { return a.tag < b.tag; });
    std::string table = Le(d.entries.size(), 2);
    std::string values;
    // The table takes 2 bytes for the entry count, 12 for each entry and 4 for next. With 22
    // entries at 8, the values begin at 8 + 2 + 264 + 4 = 278.
    const std::uint32_t valuesAt = at + 2 + 12 * std::uint32_t(d.entries.size()) + 4;
    for (const auto& e : d.entries) {
        table += Le(e.tag, 2) + Le(e.type, 2) + Le(e.count, 4);
        if (e.data.size() <= 4) {
            table += e.data + std::string(4 - e.data.size(), '\0');
        } else {
            table += Le(valuesAt + values.size(), 4);
            values += e.data;
            // The pad byte keeps the next value on an even offset, as TIFF requires; the entry's
            // count leaves it out.
            if (values.size() % 2)
                values += '\0';
        }
    }
    table += Le(next, 4);
    return table + values;
}

} // namespace

// Without a preview one directory carries all the tags. With one, the first directory describes
// the preview and its tag 330 points to a second for the photosites.
std::string MakeDng(const DngParts& parts)
{
    const QImage grey = parts.raw.convertToFormat(QImage::Format_Grayscale8);
    std::string sites;
    sites.reserve(std::size_t(grey.width()) * std::size_t(grey.height()) * 2);
    // Times 257 spreads 0 to 255 over exactly 0 to 65535, the value given to tag 50717. Going line
    // by line leaves out the padding QImage may put after each row, as the strip must have no
    // gaps.
    for (int y = 0; y < grey.height(); ++y) {
        const uchar* line = grey.constScanLine(y);
        for (int x = 0; x < grey.width(); ++x)
            sites += Le(std::uint64_t(line[x]) * 257, 2);
    }

    auto dngTags = [&](Directory& d) {
        d.Add(271, kAscii, 8, std::string("Sorvane", 8));
        d.Add(272, kAscii, 5, std::string("Test", 5));
        d.Add(274, kShort, 1, Shorts({parts.orientation}));
        d.Add(50706, kByte, 4, std::string("\x01\x04\x00\x00", 4));
        d.Add(50707, kByte, 4, std::string("\x01\x01\x00\x00", 4));
        d.Add(50708, kAscii, 13, std::string("Sorvane Test", 13));
        std::string matrix;
        for (int i = 0; i < 9; ++i)
            matrix += Le(std::uint32_t(i % 4 == 0 ? 10000 : 0), 4) + Le(10000, 4);
        d.Add(50721, kSRational, 9, matrix);
        d.Add(50778, kShort, 1, Shorts({21}));
    };
    auto rawTags = [&](Directory& d, std::uint32_t sitesAt) {
        d.Add(254, kLong, 1, Le(0, 4));
        d.Add(256, kLong, 1, Le(std::uint32_t(grey.width()), 4));
        d.Add(257, kLong, 1, Le(std::uint32_t(grey.height()), 4));
        d.Add(258, kShort, 1, Shorts({16}));
        d.Add(259, kShort, 1, Shorts({1}));
        d.Add(262, kShort, 1, Shorts({32803}));
        d.Add(273, kLong, 1, Le(sitesAt, 4));
        d.Add(277, kShort, 1, Shorts({1}));
        d.Add(278, kLong, 1, Le(std::uint32_t(grey.height()), 4));
        d.Add(279, kLong, 1, Le(std::uint32_t(sites.size()), 4));
        d.Add(284, kShort, 1, Shorts({1}));
        d.Add(33421, kShort, 2, Shorts({2, 2}));
        d.Add(33422, kByte, 4, std::string("\x00\x01\x01\x02", 4));
        d.Add(50717, kLong, 1, Le(65535, 4));
    };

    // Directories first (their sizes do not depend on the offsets), then
    // the preview and the photosites.
    const std::string header("II*\0\x08\0\0\0", 8);
    if (parts.preview.empty()) {
        Directory raw;
        dngTags(raw);
        rawTags(raw, 0);
        // The directory takes 370 bytes here, so after the 8-byte header the photosites begin at
        // 378.
        const std::uint32_t sitesAt = std::uint32_t(header.size() + LayOut(raw, 8, 0).size());
        Directory placed;
        dngTags(placed);
        rawTags(placed, sitesAt);
        return header + LayOut(placed, 8, 0) + sites;
    }
    auto previewTags = [&](Directory& d, std::uint32_t previewAt, std::uint32_t subAt) {
        dngTags(d);
        d.Add(254, kLong, 1, Le(1, 4));
        d.Add(256, kLong, 1, Le(std::uint32_t(parts.previewSize.width()), 4));
        d.Add(257, kLong, 1, Le(std::uint32_t(parts.previewSize.height()), 4));
        d.Add(258, kShort, 3, Shorts({8, 8, 8}));
        d.Add(259, kShort, 1, Shorts({7}));
        d.Add(262, kShort, 1, Shorts({6}));
        d.Add(273, kLong, 1, Le(previewAt, 4));
        d.Add(277, kShort, 1, Shorts({3}));
        d.Add(278, kLong, 1, Le(std::uint32_t(parts.previewSize.height()), 4));
        d.Add(279, kLong, 1, Le(std::uint32_t(parts.preview.size()), 4));
        d.Add(330, kLong, 1, Le(subAt, 4));
    };
    Directory first;
    previewTags(first, 0, 0);
    const std::uint32_t subAt = std::uint32_t(8 + LayOut(first, 8, 0).size());
    Directory sub;
    rawTags(sub, 0);
    const std::uint32_t previewAt = subAt + std::uint32_t(LayOut(sub, subAt, 0).size());
    // An odd preview is padded so that the 16-bit photosites begin on an even offset, while tag
    // 279 still states its true length. A preview of 1001 bytes at 522 puts them at 1524.
    const std::uint32_t sitesAt = previewAt + std::uint32_t(parts.preview.size() + parts.preview.size() % 2);
    Directory placedFirst, placedSub;
    previewTags(placedFirst, previewAt, subAt);
    rawTags(placedSub, sitesAt);
    // The pieces must stand in the order in which their offsets were added up above.
    return header + LayOut(placedFirst, 8, 0) + LayOut(placedSub, subAt, 0) + parts.preview
        + std::string(parts.preview.size() % 2, '\0') + sites;
}

} // namespace testsupport
