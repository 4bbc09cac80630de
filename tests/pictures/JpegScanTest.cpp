// The walk of a baseline JPEG's data on several threads: wherever its chunks
// start, the rows it finds are those one walk from the start finds, and a
// walk that cannot fall into step says so.

#include "pictures/DecodeBudget.h"
#include "pictures/JpegDc.h"
#include "pictures/JpegScan.h"
#include "tests/support/JpegFiles.h"

#include <gtest/gtest.h>

#include <QImage>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

using pictures::jpeg::EntropyScan;
using pictures::jpeg::RowStart;
using pictures::jpeg::ScanLayout;
using testsupport::EncodeJpeg;
using Layout = testsupport::JpegLayout;

// Builds the same picture on each call, as the generator starts from a fixed seed, so files
// encoded from it can be compared between walks. The three channels of a pixel share one slope but
// each gets its own noise of 0 to 63.
QImage Noise(QSize size)
{
    QImage image(size, QImage::Format_RGB888);
    quint32 seed = 99;
    for (int y = 0; y < size.height(); ++y) {
        uchar* row = image.scanLine(y);
        for (int x = 0; x < size.width() * 3; ++x) {
            seed = seed * 1664525u + 1013904223u;
            // Sums past 255 wrap: in a 2400 wide image, pixel 1200 of row 400 has 100 + 100 plus
            // noise, so noise of 60 gives 260, stored as 4.
            row[x] = uchar(((x / 3) * 200 / size.width() + y / 4 + int(seed >> 26)) & 0xff);
        }
    }
    return image;
}

// Walk fills all but the last three arrays; ReadCoefficientsDc fills those and needs planeWidth
// from Walk first, so that dc and coefDc can be read with the same index.
struct Walked {
    bool ok = false;
    std::vector<RowStart> rows;
    int comps = 0;
    std::vector<std::int16_t> dc[4];      // where kept
    int planeWidth[4] = {};               // in blocks
    std::vector<std::int16_t> coefDc[4];  // libjpeg's own, in rows of planeWidth
    int blocksWide[4] = {}, blocksHigh[4] = {};
};

// libjpeg's quantised coefficients of bytes (a valid file), handed to look.
void WithCoefficients(const std::string& bytes, const std::function<void(j_decompress_ptr, jvirt_barray_ptr*)>& look)
{
    // The standard error manager ends the process on a fatal error, hence the need for a valid
    // file.
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    // The arrays belong to cinfo and go with it, so look must copy whatever is to outlast the
    // call.
    look(&cinfo, jpeg_read_coefficients(&cinfo));
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
}

// libjpeg's quantised DC of each block of each component, in rows of width.
void ReadCoefficientsDc(const std::string& bytes, Walked* w)
{
    WithCoefficients(bytes, [w](j_decompress_ptr info, jvirt_barray_ptr* arrays) {
        const jpeg_decompress_struct& cinfo = *info;
        for (int i = 0; i < cinfo.num_components; ++i) {
            const jpeg_component_info& c = cinfo.comp_info[i];
            w->blocksWide[i] = int(c.width_in_blocks);
            w->blocksHigh[i] = int(c.height_in_blocks);
            // Rows are planeWidth apart, which can be more than the blocks libjpeg counts; the
            // padding blocks at the end of a row stay 0.
            w->coefDc[i].assign(std::size_t(w->planeWidth[i]) * c.height_in_blocks, 0);
            for (JDIMENSION y = 0; y < c.height_in_blocks; ++y) {
                // Asks for one row of blocks at a time, read only, so row[0] is block row y and
                // coefficient 0 of each block is its DC.
                JBLOCKARRAY row =
                    (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(info), arrays[i], y, 1, FALSE);
                for (JDIMENSION x = 0; x < c.width_in_blocks; ++x)
                    w->coefDc[i][std::size_t(y) * std::size_t(w->planeWidth[i]) + x] = row[0][x][0];
            }
        }
    });
}

// Walks the scan of bytes (a valid file) on chunks threads.
Walked Walk(const std::string& bytes, int chunks, int carry = EntropyScan::kCarry, bool keepDc = false)
{
    Walked w;
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(bytes.size()));
    // Reads no further than the first scan's header. That is enough for ReadLayout, and it lets a
    // file whose scan data is cut short get as far as the walk.
    jpeg_read_header(&cinfo, TRUE);
    ScanLayout layout;
    const std::size_t sos = bytes.find("\xFF\xDA");
    // The header's length is big-endian and counts its own two bytes but not the marker. With
    // three components it is 12, so the entropy-coded data starts 14 bytes after sos.
    const std::size_t at = sos + 2 + (std::size_t(data[sos + 2]) << 8 | data[sos + 3]);
    EntropyScan scan;
    // The scan runs only on a layout that ReadLayout accepted; a refusal by either leaves ok
    // false.
    w.ok = pictures::jpeg::ReadLayout(&cinfo, &layout)
           && scan.Run(layout, data + at, bytes.size() - at, chunks, carry, keepDc);
    w.rows = scan.Rows();
    w.comps = layout.comps;
    for (int i = 0; i < layout.comps; ++i) {
        w.dc[i] = scan.Dc(i);
        // Counts whole MCUs, padding included. A 2001 wide image with 2x1 sampling has 126 MCUs
        // and so 252 luma blocks a row, where libjpeg counts 251.
        w.planeWidth[i] = layout.mcusPerRow * layout.h[i];
    }
    // No decompression was started, so jpeg_finish_decompress would be an error here; destroying
    // is enough.
    jpeg_destroy_decompress(&cinfo);
    return w;
}

struct WalkCase {
    const char* name;
    QSize size;
    Layout layout;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WalkCase; failures then show the name instead of raw bytes.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class JpegWalkTest : public ::testing::TestWithParam<WalkCase> {};

// The walk on one chunk is the reference; each other count must give the same number of rows, with
// the same bit position and the same DC values at each.
TEST_P(JpegWalkTest, AnyNumberOfChunksFindsTheRowsOneWalkFinds)
{
    const WalkCase& c = GetParam();
    const std::string bytes = EncodeJpeg(Noise(c.size), c.layout);
    const Walked one = Walk(bytes, 1);
    ASSERT_TRUE(one.ok);
    ASSERT_GT(one.rows.size(), 2u);
    // Positions are counted from the first byte after the scan header, so the first row starts at
    // 0.
    EXPECT_EQ(one.rows[0].bit, 0u);
    for (int chunks : {2, 3, 8, 13, 64}) {
        const Walked many = Walk(bytes, chunks);
        ASSERT_TRUE(many.ok) << chunks << " chunks";
        ASSERT_EQ(many.rows.size(), one.rows.size());
        for (std::size_t r = 0; r < one.rows.size(); ++r) {
            ASSERT_EQ(many.rows[r].bit, one.rows[r].bit) << chunks << " chunks, row " << r;
            for (int i = 0; i < one.comps; ++i)
                ASSERT_EQ(many.rows[r].dc[i], one.rows[r].dc[i]) << chunks << " chunks, row " << r;
        }
    }
}

// The coarse picture of a fitted file is made of these: every block's DC as
// the decoder reads it, wherever the chunks fell into step.
TEST_P(JpegWalkTest, KeptDcIsEveryBlocksOwn)
{
    const WalkCase& c = GetParam();
    const std::string bytes = EncodeJpeg(Noise(c.size), c.layout);
    for (int chunks : {1, 5, 13}) {
        // The carry is spelled out at its default only because keepDc comes after it.
        Walked w = Walk(bytes, chunks, EntropyScan::kCarry, true);
        ASSERT_TRUE(w.ok) << chunks << " chunks";
        ReadCoefficientsDc(bytes, &w);
        for (int i = 0; i < w.comps; ++i) {
            // Also guards the reads below. The kept plane may be the larger one: 1601 rows with
            // 2x2 sampling fill 101 MCU rows, or 202 luma block rows, where libjpeg counts 201.
            ASSERT_GE(w.dc[i].size(), w.coefDc[i].size()) << "component " << i;
            for (int y = 0; y < w.blocksHigh[i]; ++y)
                for (int x = 0; x < w.blocksWide[i]; ++x) {
                    // One index serves both planes as they share a width; the loops stop at
                    // libjpeg's block counts, so padding blocks are not compared.
                    const std::size_t at = std::size_t(y) * std::size_t(w.planeWidth[i]) + std::size_t(x);
                    ASSERT_EQ(w.dc[i][at], w.coefDc[i][at])
                        << chunks << " chunks, component " << i << ", block " << x << "," << y;
                }
        }
    }
    EXPECT_TRUE(Walk(bytes, 5).dc[0].empty()) << "kept only when asked";
}

// Most sizes are no multiple of the MCU, which leaves partly filled MCUs at the right or bottom
// edge. The names become part of the test names, so they must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, JpegWalkTest,
    ::testing::Values(WalkCase{"Yuv420", {2400, 1601}, {2, 2, false}}, WalkCase{"Yuv422", {2001, 1500}, {2, 1, false}},
                      WalkCase{"Yuv444", {1800, 1201}, {1, 1, false}}, WalkCase{"Grey", {2003, 1999}, {1, 1, true}},
                      WalkCase{"Optimised", {2400, 1601}, {2, 2, false, 0, 0, 1, false, 75, true}},
                      WalkCase{"HighQuality", {1600, 1200}, {2, 2, false, 0, 0, 1, false, 100}}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

// A progressive file's first picture comes from its first scans' DC alone:
// one pixel per block from the DC libjpeg ends with, less the bits the
// first scans leave to a refinement.
struct FirstScansCase {
    const char* name;
    Layout layout;
    int pointTransform; ///< of the first DC scans
};

void PrintTo(const FirstScansCase& c, std::ostream* os) { *os << c.name; }

class FirstScansDcTest : public ::testing::TestWithParam<FirstScansCase> {};

// Builds the expected picture from libjpeg's final coefficients, cut to the precision of the first
// DC scans, and compares it pixel by pixel with what DcPicture makes of the file's bytes.
TEST_P(FirstScansDcTest, TheCoarsePictureIsEveryBlocksOwnDc)
{
    const FirstScansCase& c = GetParam();
    // Neither side is a multiple of 8, so the last column and row of blocks are only partly
    // covered by the image.
    const QSize size(1203, 917);
    const std::string bytes = EncodeJpeg(Noise(size), c.layout);
    QImage expected;
    WithCoefficients(bytes, [&](j_decompress_ptr info, jvirt_barray_ptr* arrays) {
        const jpeg_decompress_struct& cinfo = *info;
        const int mcusWide = int(cinfo.MCUs_per_row), mcusHigh = int(cinfo.MCU_rows_in_scan);
        std::vector<std::int16_t> dc[4];
        std::vector<pictures::jpeg::DcPlane> planes;
        for (int i = 0; i < cinfo.num_components; ++i) {
            const jpeg_component_info& comp = cinfo.comp_info[i];
            const int width = (cinfo.num_components == 1 ? int(comp.width_in_blocks) : mcusWide * comp.h_samp_factor);
            const int height = (cinfo.num_components == 1 ? int(comp.height_in_blocks) : mcusHigh * comp.v_samp_factor);
            dc[i].assign(std::size_t(width) * std::size_t(height), 0);
            for (JDIMENSION y = 0; y < comp.height_in_blocks; ++y) {
                JBLOCKARRAY row =
                    (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(info), arrays[i], y, 1, FALSE);
                // Drops the low bits by rounding down, as the point transform does for DC: with 1,
                // a DC of 5 becomes 4 and -5 becomes -6. Multiplying back avoids shifting a
                // negative value left.
                for (JDIMENSION x = 0; x < comp.width_in_blocks; ++x)
                    dc[i][std::size_t(y) * std::size_t(width) + x] =
                        std::int16_t((row[0][x][0] >> c.pointTransform) * (1 << c.pointTransform));
            }
            // The plane only points into dc[i], which must not be resized until EighthOfDc has
            // run.
            planes.push_back({dc[i].data(), width, height, comp.h_samp_factor, comp.v_samp_factor,
                              int(comp.quant_table->quantval[0])});
        }
        // Has to happen inside the callback, while the coefficients' copies and cinfo still exist;
        // only the image leaves it.
        expected = pictures::jpeg::EighthOfDc(planes.data(), int(planes.size()), size.width(), size.height(),
                                              cinfo.max_h_samp_factor, cinfo.max_v_samp_factor, false);
    });

    const std::atomic<bool> never{false};
    const QImage coarse =
        pictures::jpeg::DcPicture(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), never);
    ASSERT_FALSE(coarse.isNull());
    ASSERT_EQ(coarse.size(), expected.size());
    for (int y = 0; y < coarse.height(); ++y)
        for (int x = 0; x < coarse.width(); ++x)
            ASSERT_EQ(coarse.pixel(x, y), expected.pixel(x, y)) << "at " << x << "," << y;
}

using Step = testsupport::JpegScanStep;
// Each component's DC in a scan of its own, the AC after them.
const std::vector<Step> kDcApart = {{{0}, 0, 0, 0, 0},  {{1}, 0, 0, 0, 0},  {{2}, 0, 0, 0, 0},
                                    {{0}, 1, 63, 0, 0}, {{1}, 1, 63, 0, 0}, {{2}, 1, 63, 0, 0}};

// The transform must match the encoded script. The scans of kDcApart send DC in full, so that case
// expects 0, while the others expect one bit left for later.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FirstScansDcTest,
    ::testing::Values(FirstScansCase{"Yuv420", {2, 2, false, 0, 0, 1, true}, 1},
                      FirstScansCase{"GreyWithRestarts", {1, 1, true, 0, 5, 1, true}, 1},
                      FirstScansCase{"Yuv422WithRestarts", {2, 1, false, 0, 7, 1, true}, 1},
                      FirstScansCase{"DcScansApartWithRestartRows",
                                     {2, 2, false, 1, 0, 1, true, 88, false, kDcApart}, 0},
                      FirstScansCase{"Optimised", {1, 1, false, 0, 0, 1, true, 75, true}, 1}),
    [](const ::testing::TestParamInfo<FirstScansCase>& info) { return std::string(info.param.name); });

// With a carry of 0 no chunk may read past its own end to meet the next one, so eight chunks fail.
// A single chunk has nothing to meet and succeeds on the same bytes.
TEST(JpegWalkFailsTest, ChunksThatMayNotRunOnToFallIntoStepGiveNoRows)
{
    const std::string bytes = EncodeJpeg(Noise({2400, 1601}), {2, 2, false});
    EXPECT_FALSE(Walk(bytes, 8, 0).ok);
    EXPECT_TRUE(Walk(bytes, 1, 0).ok);
}

TEST(JpegWalkFailsTest, AWalkOfADecodeGivenUpStopsWithoutRows)
{
    const std::string bytes = EncodeJpeg(Noise({2400, 1601}), {2, 2, false});
    const std::atomic<bool> givenUp{true};
    pictures::SetAbandonFlagForThisThread(&givenUp);
    const Walked stopped = Walk(bytes, 8);
    // Cleared before the checks, as the flag is a local variable and the last walk on this thread
    // must run to its end.
    pictures::SetAbandonFlagForThisThread(nullptr);
    EXPECT_FALSE(stopped.ok);
    EXPECT_TRUE(Walk(bytes, 8).ok);
}

TEST(JpegWalkFailsTest, DataThatEndsEarlyGivesNoRows)
{
    std::string bytes = EncodeJpeg(Noise({2400, 1601}), {2, 2, false});
    // Cuts off the end marker along with the last scan data; the marker is then put back, so the
    // file closes properly but holds too few blocks for its size.
    bytes.resize(bytes.size() - 3000);
    bytes += "\xFF\xD9";
    EXPECT_FALSE(Walk(bytes, 1).ok);
    EXPECT_FALSE(Walk(bytes, 8).ok);
}

} // namespace
