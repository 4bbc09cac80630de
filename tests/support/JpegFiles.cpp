/*
 * Makes test pictures and turns them into JPEG bytes in memory. Photo draws a repeatable noisy
 * picture and Sky flattens its upper part. EncodeJpeg takes such a picture through libjpeg with
 * the sampling, scans, restarts and orientation of a layout. WithMpf then joins two finished JPEGs
 * and writes an index to the second into the first, sound or broken in one chosen way.
 */
#include "tests/support/JpegFiles.h"

#include <QImage>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace testsupport {

namespace {

// The length 24 is given because the literal holds zero bytes. It is the Exif signature, a
// big-endian TIFF header and one directory entry: tag 0x0112, type SHORT, count 1. The value
// follows as two bytes, then two bytes of padding and a zero offset for the next directory, 32
// bytes in all.
std::string ExifOrientation(int orientation)
{
    std::string exif("Exif\0\0MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01", 24);
    exif += char(0);
    exif += char(orientation);
    exif += std::string(6, '\0');
    return exif;
}

} // namespace

QImage Photo(QSize size)
{
    QImage image(size, QImage::Format_RGB888);
    // A fixed seed gives the same pixels in each run. The unsigned arithmetic wraps, and the top
    // five bits give noise from 0 to 31.
    quint32 seed = 777;
    for (int y = 0; y < size.height(); ++y) {
        uchar* row = image.scanLine(y);
        for (int x = 0; x < size.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int noise = int(seed >> 27);
            row[3 * x] = uchar((x * 255 / size.width() + noise) & 0xff);
            row[3 * x + 1] = uchar((y * 7 + noise) & 0xff);
            // Tiles of 3 x 5 pixels alternate between 30 and 210. With noise the highest value is
            // 241, so this channel does not wrap as the other two can.
            row[3 * x + 2] = uchar(((x / 3 + y / 5) % 2 ? 210 : 30) + noise);
        }
    }
    return image;
}

QImage Sky(QSize size)
{
    QImage image = Photo(size);
    // At height 100, rows 0 to 69 are replaced; green rises from 140 to 181 there and is constant
    // along a row.
    for (int y = 0; y < size.height() * 7 / 10; ++y) {
        uchar* row = image.scanLine(y);
        for (int x = 0; x < size.width(); ++x) {
            row[3 * x] = 90;
            row[3 * x + 1] = uchar(140 + y * 60 / size.height());
            row[3 * x + 2] = 230;
        }
    }
    return image;
}

std::string EncodeJpeg(const QImage& picture, const JpegLayout& layout)
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The error manager must be in place before the compressor is created. libjpeg's standard one
    // exits the process on a fatal error, so no failure comes back to the caller.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer libjpeg allocates the memory itself and leaves it to the caller to free.
    jpeg_mem_dest(&c, &buffer, &size);
    const QImage source = picture.convertToFormat(layout.grey ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    c.image_width = JDIMENSION(source.width());
    c.image_height = JDIMENSION(source.height());
    c.input_components = layout.grey ? 1 : 3;
    c.in_color_space = layout.grey ? JCS_GRAYSCALE : JCS_RGB;
    // Needs the input colour space set above, and fills in comp_info, so the sampling can be
    // changed only after it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, layout.quality, TRUE);
    if (!layout.grey) {
        c.comp_info[0].h_samp_factor = layout.h;
        c.comp_info[0].v_samp_factor = layout.v;
    }
    if (layout.progressive)
        jpeg_simple_progression(&c);
    // Read by libjpeg until the compression finishes.
    std::vector<jpeg_scan_info> script;
    for (const JpegScanStep& step : layout.script) {
        jpeg_scan_info scan{};
        scan.comps_in_scan = int(step.components.size());
        // component_index has room for four entries, so a step may name four components at most.
        for (std::size_t i = 0; i < step.components.size(); ++i)
            scan.component_index[i] = step.components[i];
        scan.Ss = step.ss;
        scan.Se = step.se;
        scan.Ah = step.ah;
        scan.Al = step.al;
        script.push_back(scan);
    }
    // Set after the simple progression, so a script of the layout's own replaces it; an empty one
    // leaves it alone.
    if (!script.empty()) {
        c.scan_info = script.data();
        c.num_scans = int(script.size());
    }
    c.optimize_coding = layout.optimize ? TRUE : FALSE;
    // Rows win over MCUs: when restart_in_rows is above 0, libjpeg works out the interval from it.
    // At 1280 pixels wide and 2x2 sampling a row has 80 MCUs, so 2 rows give 160.
    c.restart_in_rows = layout.restartRows;
    c.restart_interval = unsigned(layout.restartMcus);
    jpeg_start_compress(&c, TRUE);
    // Markers of the caller's own must come after the start and before the first row. Orientation
    // 1 writes no Exif segment at all.
    if (layout.orientation != 1) {
        const std::string exif = ExifOrientation(layout.orientation);
        jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()), unsigned(exif.size()));
    }
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<uchar*>(source.constScanLine(int(c.next_scanline)));
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    // buffer and size are final only once the compression has finished.
    std::string out(reinterpret_cast<const char*>(buffer), size);
    jpeg_destroy_compress(&c);
    std::free(buffer);
    return out;
}

// How an MPF index (APP2 "MPF\0", a TIFF directory whose tag 0xB002 lists
// the images) may point at the second picture appended after the first.
std::string WithMpf(const std::string& primary, const std::string& second, MpfIndex index)
{
    std::string app("MPF\0MM\0\x2a\0\0\0\x08", 12);
    auto put16 = [&](unsigned v) {
        app += char(v >> 8);
        app += char(v);
    };
    auto put32 = [&](unsigned v) {
        put16(v >> 16);
        put16(v & 0xffff);
    };
    put16(3);
    put16(0xB000), put16(7), put32(4), app += "0100";
    put16(0xB001), put16(4), put32(1), put32(2);
    // The value does not fit in the entry, so it is an offset from the TIFF header: 8 header
    // bytes, 2 for the count, 3 entries of 12 and 4 for the next directory make 50. NoEntries
    // changes only the tag, so the layout stays the same.
    put16(index == MpfIndex::NoEntries ? 0xB00F : 0xB002), put16(7), put32(32), put32(8 + 2 + 3 * 12 + 4);
    put32(0);
    put32(0x030000), put32(0), put32(0), put32(0);  // the first picture: this file
    put32(0x010001), put32(0), put32(0), put32(0);  // the second: set below
    std::string segment = "\xFF\xE2";
    // The segment length counts its own two bytes: 86 bytes of content give 88.
    segment += char((app.size() + 2) >> 8);
    segment += char(app.size() + 2);
    segment += app;
    std::string out = primary.substr(0, 2) + segment + primary.substr(2);
    // The index sits right behind the two SOI bytes, so the first match is this one and tiff is
    // 10.
    const std::size_t tiff = out.find(std::string("MPF\0", 4)) + 4;
    const std::size_t entries = tiff + 8 + 2 + 3 * 12 + 4;
    auto set32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out[at + std::size_t(i)] = char(v >> (24 - 8 * i));
    };
    // Offsets count from the TIFF header, not from the start of the file. A primary of 1000 bytes
    // grows to 1090, so the second picture is at offset 1080. The values are patched in place,
    // which keeps these sizes true.
    const std::uint32_t at = std::uint32_t(out.size() - tiff);
    set32(entries + 4, std::uint32_t(out.size()));
    set32(entries + 16 + 4, std::uint32_t(second.size()) + (index == MpfIndex::TooLong ? 1 : 0));
    set32(entries + 16 + 8, index == MpfIndex::PastTheEnd ? at + std::uint32_t(second.size()) + 100 : at);
    if (index == MpfIndex::NotTiff)
        out[tiff] = 'X';
    return out + second;
}


} // namespace testsupport
