// The JPEG decoder's own ways to be quick: bands of a baseline file on
// several threads, split at its restart markers or where a walk of its data
// found the rows to start (the same pixels as one decoder gives), the least
// scale that covers the box, and the file's own preview first.

#include "pictures/FileMapping.h"
#include "pictures/JpegBands.h"
#include "pictures/JpegCommon.h"
#include "pictures/PictureFile.h"
#include "pictures/PictureOrientation.h"
#include "pictures/ProgressiveJpeg.h"
#include "tests/pictures/OneDecoder.h"
#include "tests/support/JpegFiles.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <unistd.h>

namespace {

using pictures::LoadPictureFile;
using pictures::PictureLoad;
using pictures::PictureRequest;
using Fit = pictures::PictureRequest::Fit;

using testsupport::EncodeJpeg;
using testsupport::Photo;
using testsupport::Sky;
using testsupport::MpfIndex;
using testsupport::WithMpf;
using Layout = testsupport::JpegLayout;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next line reads it.
void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

using onedecoder::Begin;
using onedecoder::DecodeInOneGo;

// The band decoder alone, on four threads: a null image when the file's
// markers do not let it decode in bands.
void RunBands(j_decompress_ptr cinfo, pictures::jpeg::ErrorManager* err, pictures::jpeg::Progress* progress,
              const std::string* bytes, const PictureRequest* request, QImage* image)
{
    namespace jpeg = pictures::jpeg;
    // libjpeg reports fatal errors by a jump back to here. *image is set only at the very end, so
    // after an error it is still null.
    if (setjmp(err->jump))
        return;
    const jpeg::Output out = Begin(cinfo, progress, bytes, request);
    jpeg::Source source;
    source.data = reinterpret_cast<const unsigned char*>(bytes->data());
    source.limit = bytes->size();
    // Four is the number of threads. The last argument allows a walk through the data to find band
    // starts, which a read-ahead does not get.
    const jpeg::BandPlan plan = jpeg::PlanBands(cinfo, out, source, 4, !request->ahead);
    // One band is no split at all. Leaving the image null lets the tests tell a refusal from a
    // picture made in bands.
    if (plan.bands < 2)
        return;
    // Decoded into a picture of its own and handed over only on success, so a half-filled one is
    // never returned.
    QImage banded(out.size, out.format);
    if (jpeg::DecodeInBands(cinfo, out, plan, source, &banded))
        *image = banded;
}

// Grey stripes a block wide: every DC difference is the same size but for
// its sign, so tables made for the picture have few categories and no zero.
QImage Stripes(QSize size)
{
    // With x / 8 as the stripe number, columns 0 to 7 are 40 and 8 to 15 are 200. Stripe edges
    // fall on block edges, so each block of brightness is flat and holds nothing but its DC.
    QImage image(size, QImage::Format_RGB888);
    for (int y = 0; y < size.height(); ++y) {
        uchar* row = image.scanLine(y);
        for (int x = 0; x < size.width(); ++x)
            row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = (x / 8) % 2 ? 200 : 40;
    }
    return image;
}

// Runs RunBands on a decoder of its own. A null result covers both outcomes, bands refused and
// bands given up half way; the damage tests accept either.
QImage DecodeInBands(const std::string& bytes, const PictureRequest& request)
{
    QImage image;
    onedecoder::WithDecoder([&](j_decompress_ptr cinfo, pictures::jpeg::ErrorManager* err, pictures::jpeg::Progress* progress) {
        RunBands(cinfo, err, progress, &bytes, &request, &image);
    });
    return image;
}

// One row of the table: a picture made at size, encoded by layout and loaded by request. With sky
// set, Sky() makes it in place of Photo().
struct BandCase {
    const char* name;
    QSize size;
    Layout layout;
    PictureRequest request;
    bool sky = false;
};

void PrintTo(const BandCase& c, std::ostream* os) { *os << c.name; }

class JpegBandsTest : public ::testing::TestWithParam<BandCase> {
protected:
    // Each case gets a directory of its own, so the fixed file names do not collide between cases.
    testsupport::TempDir temp;
};

// Restart markers leave the coefficients as they are: the same picture
// without them is what one decoder gives.
TEST_P(JpegBandsTest, BandsGiveThePixelsOfOneDecoder)
{
    const BandCase& c = GetParam();
    const QImage picture = c.sky ? Sky(c.size) : Photo(c.size);
    const std::string banded = EncodeJpeg(picture, c.layout);
    Layout plain = c.layout;
    // Both ways of asking for restarts must go, in rows and in MCUs; either one left would put
    // markers in the reference file.
    plain.restartRows = plain.restartMcus = 0;
    const std::string whole = EncodeJpeg(picture, plain);
    Write(temp / "banded.jpg", banded);
    Write(temp / "whole.jpg", whole);

    const PictureLoad reference = LoadPictureFile(temp / "whole.jpg", c.request);
    ASSERT_TRUE(reference.ok()) << reference.error;
    // The band decoder is called directly first, and a null result is fatal. Through the loader
    // alone the test would also pass if no file were ever split.
    const QImage direct = DecodeInBands(banded, c.request);
    ASSERT_FALSE(direct.isNull()) << "not decoded in bands";
    EXPECT_TRUE(direct == reference.image) << "bands differ from one decoder";

    // Then the way the program takes, where the loader chooses how to decode; the choice must not
    // show in the pixels, the part or the size.
    const PictureLoad loaded = LoadPictureFile(temp / "banded.jpg", c.request);
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    EXPECT_EQ(loaded.part, reference.part);
    EXPECT_EQ(loaded.ownSize, reference.ownSize);
    EXPECT_TRUE(loaded.image == reference.image) << "the loader's picture differs from one decoder's";
}

// The bytes asked for, wherever they start in a page; nothing where the file
// is shorter than asked or mapping is off.
TEST(FileMappingTest, MapsTheSpanAskedForAndNothingPastTheEnd)
{
    testsupport::TempDir temp;
    // 12411 bytes: three blocks of 4096 and a piece of a fourth, so the end of the file is not at
    // a page's end.
    std::string bytes(3 * 4096 + 123, '\0');
    // The pattern repeats after 251 bytes, which does not divide 4096. Data taken from the wrong
    // page is therefore shifted by 80 in the pattern and does not match.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7 % 251);
    Write(temp / "f.bin", bytes);
    const int fd = ::open((temp / "f.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::lseek(fd, 17, SEEK_SET);

    // The switch outlives the mappings made under it. It is turned off again below, both for the
    // last check and so as not to stay on after the test.
    pictures::MapFilesToDecode(true);
    {
        // mmap takes only offsets that are multiples of the page size, and 4000 is not one. The
        // mapping has to start lower and data() point inside it, and the span runs on past 8192.
        const pictures::FileMapping span(fd, 4000, 5000);
        ASSERT_NE(span.data(), nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(span.data()), 5000), bytes.substr(4000, 5000));
        // Code that reads the same descriptor by its position must not notice the mapping.
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 17) << "the file's position moved";
        const pictures::FileMapping whole(fd, 0, bytes.size());
        EXPECT_NE(whole.data(), nullptr);
        // 4000 + 12411 goes past the end at 12411. Mapping it would succeed, but touching pages
        // past the end raises SIGBUS, so there has to be no data at all.
        EXPECT_EQ(pictures::FileMapping(fd, 4000, bytes.size()).data(), nullptr);
    }
    pictures::MapFilesToDecode(false);
    EXPECT_EQ(pictures::FileMapping(fd, 0, 100).data(), nullptr);
    ::close(fd);
}

// Without a box the size is Qt's invalid QSize(-1, -1), which suits Fit::Whole, where no box is
// needed.
PictureRequest Ask(Fit fit, QSize box = QSize()) { return PictureRequest{fit, box}; }

// A layout reads: sampling across and down, grey, restart every so many rows, restart every so
// many MCUs, orientation. So {2, 1, false, 0, 11, 5} is 4:2:2 with a marker every 11 MCUs,
// orientation 5. At 1203 pixels a 4:2:0 row has 76 MCUs, so with one marker every 7 MCUs only
// every seventh row starts at a marker. A clip 901 high in 4:2:2 ends 5 lines into a row of 8.
INSTANTIATE_TEST_SUITE_P(
    Layouts, JpegBandsTest,
    ::testing::Values(
        BandCase{"Yuv420RowRestartsWhole", {1203, 917}, {2, 2, false, 1}, Ask(Fit::Whole)},
        BandCase{"Yuv420RowRestartsClip", {1203, 917}, {2, 2, false, 1}, Ask(Fit::Clip, {700, 900})},
        BandCase{"Yuv420ThreeEighths", {1203, 917}, {2, 2, false, 1}, Ask(Fit::Scale, {400, 300})},
        BandCase{"Yuv420EveryMcu", {1203, 917}, {2, 2, false, 0, 1}, Ask(Fit::Whole)},
        BandCase{"Yuv420SevenMcus", {1203, 917}, {2, 2, false, 0, 7}, Ask(Fit::Scale, {700, 500})},
        BandCase{"Yuv422SevenMcus", {1203, 917}, {2, 1, false, 0, 7}, Ask(Fit::Whole)},
        BandCase{"Yuv422ClipEndingInsideARow", {1203, 917}, {2, 1, false, 3}, Ask(Fit::Clip, {1203, 901})},
        BandCase{"Yuv440RowRestarts", {1203, 917}, {1, 2, false, 1}, Ask(Fit::Whole)},
        BandCase{"Yuv444ThreeRows", {1203, 917}, {1, 1, false, 3}, Ask(Fit::Scale, {300, 200})},
        BandCase{"GreyOddSizeClip", {1111, 1001}, {1, 1, true, 2}, Ask(Fit::Clip, {1000, 1000})},
        BandCase{"GreyHalfAndMore", {1111, 1001}, {1, 1, true, 0, 5}, Ask(Fit::Scale, {700, 600})},
        BandCase{"TurnedRightClip", {1203, 917}, {2, 2, false, 1, 0, 6}, Ask(Fit::Clip, {900, 1100})},
        BandCase{"UpsideDownScale", {1203, 917}, {2, 2, false, 1, 0, 3}, Ask(Fit::Scale, {500, 400})},
        BandCase{"UpsideDownClip", {1203, 917}, {2, 2, false, 1, 0, 3}, Ask(Fit::Clip, {1000, 1000})},
        BandCase{"TurnedLeftWhole", {1203, 917}, {2, 2, false, 2, 0, 8}, Ask(Fit::Whole)},
        BandCase{"MirroredScale", {1203, 917}, {2, 1, false, 0, 11, 5}, Ask(Fit::Scale, {600, 800})},
        BandCase{"SkyYuv420RowRestartsScale", {1203, 1917}, {2, 2, false, 1}, Ask(Fit::Scale, {500, 700}), true},
        BandCase{"SkyYuv422ThreeRowsWhole", {1203, 1917}, {2, 1, false, 3}, Ask(Fit::Whole), true},
        BandCase{"SkyYuv440ClipEndingInsideARow", {1203, 1917}, {1, 2, false, 1}, Ask(Fit::Clip, {1203, 1601}), true}),
    [](const ::testing::TestParamInfo<BandCase>& info) { return std::string(info.param.name); });

// Like BandCase, for files without restart markers, with a second special picture. If both flags
// were set, stripes would win, as it is tested first.
struct PlainCase {
    const char* name;
    QSize size;
    Layout layout;
    PictureRequest request;
    bool stripes = false;
    bool sky = false;
};

void PrintTo(const PlainCase& c, std::ostream* os) { *os << c.name; }

class JpegPlainBandsTest : public ::testing::TestWithParam<PlainCase> {
protected:
    testsupport::TempDir temp;
};

// Without restart markers each band starts mid-byte with DC predictors of
// its own: what it decodes must still be what one decoder gives.
TEST_P(JpegPlainBandsTest, BandsOfAFileWithoutRestartsGiveThePixelsOfOneDecoder)
{
    const PlainCase& c = GetParam();
    const std::string bytes = EncodeJpeg(c.stripes ? Stripes(c.size) : c.sky ? Sky(c.size) : Photo(c.size), c.layout);
    // No second encoding is needed here: the same bytes are decoded once by a single decoder and
    // once in bands.
    const QImage one = DecodeInOneGo(bytes, c.request);
    ASSERT_FALSE(one.isNull());
    const QImage banded = DecodeInBands(bytes, c.request);
    // Fatal for the same reason as in the test with restarts: a refused file would prove nothing
    // about bands.
    ASSERT_FALSE(banded.isNull()) << "not decoded in bands";
    EXPECT_TRUE(banded == one) << "bands differ from one decoder";

    Write(temp / "plain.jpg", bytes);
    const PictureLoad loaded = LoadPictureFile(temp / "plain.jpg", c.request);
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    EXPECT_TRUE(loaded.image == one) << "the loader's picture differs from one decoder's";
}

// The boxes are chosen for the eighth they lead to. From 1203x917, 150x114 is covered by 1/8
// (151x115), 300x229 by 2/8 (301x230), 700x500 by 5/8 (752x574) and 1000x800 by 7/8 (1053x803).
// The Optimised rows use Huffman tables made for the picture, and with the stripes those tables
// are very small.
INSTANTIATE_TEST_SUITE_P(
    Layouts, JpegPlainBandsTest,
    ::testing::Values(
        PlainCase{"Yuv420Whole", {1203, 917}, {2, 2, false}, Ask(Fit::Whole)},
        PlainCase{"Yuv420Eighth", {1203, 917}, {2, 2, false}, Ask(Fit::Scale, {150, 114})},
        PlainCase{"Yuv420Quarter", {1203, 917}, {2, 2, false}, Ask(Fit::Scale, {300, 229})},
        PlainCase{"Yuv420FiveEighths", {1203, 917}, {2, 2, false}, Ask(Fit::Scale, {700, 500})},
        PlainCase{"Yuv420Clip", {1203, 917}, {2, 2, false}, Ask(Fit::Clip, {700, 900})},
        PlainCase{"Yuv422Whole", {1203, 917}, {2, 1, false}, Ask(Fit::Whole)},
        PlainCase{"Yuv422ThreeEighths", {1203, 917}, {2, 1, false}, Ask(Fit::Scale, {400, 300})},
        PlainCase{"Yuv440Whole", {1203, 917}, {1, 2, false}, Ask(Fit::Whole)},
        PlainCase{"Yuv440HalfClip", {1203, 917}, {1, 2, false}, Ask(Fit::Clip, {1000, 905})},
        PlainCase{"Yuv444Quarter", {1203, 917}, {1, 1, false}, Ask(Fit::Scale, {300, 200})},
        PlainCase{"Yuv444SevenEighths", {1203, 917}, {1, 1, false}, Ask(Fit::Scale, {1000, 800})},
        PlainCase{"GreyOddSizeClip", {1111, 1001}, {1, 1, true}, Ask(Fit::Clip, {1000, 1000})},
        PlainCase{"GreyWhole", {1111, 1001}, {1, 1, true}, Ask(Fit::Whole)},
        PlainCase{"OptimisedYuv420", {1203, 917}, {2, 2, false, 0, 0, 1, false, 88, true}, Ask(Fit::Scale, {700, 500})},
        PlainCase{"OptimisedStripes444", {1203, 917}, {1, 1, false, 0, 0, 1, false, 88, true}, Ask(Fit::Whole), true},
        PlainCase{"OptimisedStripes420", {1203, 917}, {2, 2, false, 0, 0, 1, false, 88, true}, Ask(Fit::Scale, {300, 229}), true},
        PlainCase{"OptimisedStripesGrey", {1111, 1001}, {1, 1, true, 0, 0, 1, false, 88, true}, Ask(Fit::Whole), true},
        PlainCase{"TurnedRightClip", {1203, 917}, {2, 2, false, 0, 0, 6}, Ask(Fit::Clip, {900, 1100})},
        PlainCase{"MirroredScale", {1203, 917}, {2, 1, false, 0, 0, 5}, Ask(Fit::Scale, {600, 800})},
        PlainCase{"SkyYuv420Whole", {1203, 1917}, {2, 2, false}, Ask(Fit::Whole), false, true},
        PlainCase{"SkyYuv440Quarter", {1203, 1917}, {1, 2, false}, Ask(Fit::Scale, {300, 480}), false, true},
        PlainCase{"SkyGreyClip", {1111, 1901}, {1, 1, true}, Ask(Fit::Clip, {1000, 1700}), false, true}),
    [](const ::testing::TestParamInfo<PlainCase>& info) { return std::string(info.param.name); });

// For files that cannot be split, or not wholly. The rule in these tests: the band decoder may
// refuse, but the loader must still give what one decoder would.
class JpegBandsDamageTest : public ::testing::Test {
protected:
    testsupport::TempDir temp;
    const QImage picture = Photo({1203, 1500});
};

TEST_F(JpegBandsDamageTest, ATruncatedFileDecodesInOneGoButItsIntactRowsInBands)
{
    std::string bytes = EncodeJpeg(picture, {2, 2, false, 1});
    // Keeps the first 70 percent of the bytes. The rows at the bottom are gone with their markers,
    // while the top 900 of 1500 rows, used below, are still there.
    bytes.resize(bytes.size() * 7 / 10);
    Write(temp / "cut.jpg", bytes);
    // For the whole picture the bands must refuse; the loader then falls back and still gives a
    // picture of the full size.
    EXPECT_TRUE(DecodeInBands(bytes, Ask(Fit::Whole)).isNull());
    const PictureLoad cut = LoadPictureFile(temp / "cut.jpg", Ask(Fit::Whole));
    ASSERT_TRUE(cut.ok()) << cut.error;
    EXPECT_EQ(cut.image.size(), QSize(1203, 1500));

    // The top rows are all there: in bands, as a whole file gives them.
    const PictureRequest top = Ask(Fit::Clip, {1203, 900});
    // The reference is the same picture without markers and uncut, so it does not depend on the
    // damaged file in any way.
    Write(temp / "whole.jpg", EncodeJpeg(picture, {2, 2, false, 0}));
    const PictureLoad reference = LoadPictureFile(temp / "whole.jpg", top);
    const QImage direct = DecodeInBands(bytes, top);
    ASSERT_FALSE(direct.isNull());
    EXPECT_TRUE(direct == reference.image);
    // The loader too must give the intact rows without a trace of the damage below them.
    EXPECT_TRUE(LoadPictureFile(temp / "cut.jpg", top).image == reference.image);
}

TEST_F(JpegBandsDamageTest, ARestartMarkerOutOfTurnDecodesInOneGo)
{
    std::string bytes = EncodeJpeg(picture, {2, 2, false, 1});
    // The fourth restart marker gets the sixth's number.
    std::size_t at = bytes.find("\xFF\xDA");
    // The search starts at the scan header, and inside the scan a 0xFF is followed by a marker's
    // number or a stuffed zero. The ++at that follows the fourth hit leaves at on the number
    // itself, not on the 0xFF.
    for (int seen = 0; seen < 4; ++at)
        if (uchar(bytes[at]) == 0xFF && uchar(bytes[at + 1]) >= 0xD0 && uchar(bytes[at + 1]) <= 0xD7)
            ++seen;
    // Restart markers count from 0xD0 to 0xD7 and start again, so the fourth must be 0xD3. This
    // proves that the loop stopped at the right byte before it is changed.
    ASSERT_EQ(uchar(bytes[at]), 0xD3);
    bytes[at] = char(0xD5);
    Write(temp / "bad.jpg", bytes);
    // Bands trust the markers' numbers to know where they are, so one out of turn has to stop
    // them. A single decoder can still carry on and fill the full size.
    EXPECT_TRUE(DecodeInBands(bytes, Ask(Fit::Whole)).isNull());
    const PictureLoad bad = LoadPictureFile(temp / "bad.jpg", Ask(Fit::Whole));
    ASSERT_TRUE(bad.ok()) << bad.error;
    EXPECT_EQ(bad.image.size(), QSize(1203, 1500));
}

TEST_F(JpegBandsDamageTest, AProgressiveOrSmallFileIsNotSplit)
{
    // A progressive file spreads each block over several scans, so no stretch of the data holds
    // finished rows to give to a band.
    Layout progressive;
    progressive.progressive = true;
    EXPECT_TRUE(DecodeInBands(EncodeJpeg(picture, progressive), Ask(Fit::Whole)).isNull());
    // Nor a small one, where threads cost more than they save.
    EXPECT_TRUE(DecodeInBands(EncodeJpeg(Photo({500, 400}), {2, 2, false, 1}), Ask(Fit::Whole)).isNull());
    // The same small size without markers: the limit holds for both ways of splitting.
    EXPECT_TRUE(DecodeInBands(EncodeJpeg(Photo({500, 400}), {2, 2, false, 0}), Ask(Fit::Whole)).isNull());
}

// A read-ahead has nobody waiting: a file without restart markers is not
// walked (the walk holds its data twice more), one with them still splits.
TEST_F(JpegBandsDamageTest, AReadAheadWalksNoFileForItsBands)
{
    PictureRequest ahead = Ask(Fit::Scale, {600, 700});
    // The only difference from the request in the next check, so that the refusal must come from
    // ahead and not from the box or the size.
    ahead.ahead = true;
    // The counterpart: the same file and box do split when someone is waiting.
    EXPECT_FALSE(DecodeInBands(EncodeJpeg(picture, {2, 2, false, 0}), Ask(Fit::Scale, {600, 700})).isNull());
    EXPECT_TRUE(DecodeInBands(EncodeJpeg(picture, {2, 2, false, 0}), ahead).isNull());
    EXPECT_FALSE(DecodeInBands(EncodeJpeg(picture, {2, 2, false, 1}), ahead).isNull());
}

TEST_F(JpegBandsDamageTest, ACutFileWithoutRestartsDecodesInOneGo)
{
    std::string bytes = EncodeJpeg(picture, {2, 2, false, 0});
    // Without markers the walk is what finds the band starts, and here it runs into the end of the
    // data before the last row.
    bytes.resize(bytes.size() * 7 / 10);
    EXPECT_TRUE(DecodeInBands(bytes, Ask(Fit::Whole)).isNull());
    Write(temp / "cut.jpg", bytes);
    const PictureLoad cut = LoadPictureFile(temp / "cut.jpg", Ask(Fit::Whole));
    ASSERT_TRUE(cut.ok()) << cut.error;
    // The missing rows are compared as well: what the loader shows there must be what one decoder
    // fills in for the same cut bytes.
    EXPECT_TRUE(cut.image == DecodeInOneGo(bytes, Ask(Fit::Whole)));
}

// Bytes changed anywhere in the data: the bands give up or give what one
// decoder makes of the file, never a picture of their own.
TEST_F(JpegBandsDamageTest, ADamagedFileWithoutRestartsNeverDecodesDifferently)
{
    const std::string good = EncodeJpeg(picture, {2, 2, false, 0});
    // Steps over the scan header, so that only picture data is damaged. It is the marker's 2 bytes
    // and a segment of 12: 2 for its length, 1 for the count, 2 for each of 3 components and 3 at
    // the end, 14 in all.
    const std::size_t data = good.find("\xFF\xDA") + 14;
    const PictureRequest fitted = Ask(Fit::Scale, {600, 460});
    // A fixed seed, so a failure comes back with the same damage on each run, and the number in
    // the message is enough to find it.
    quint32 seed = 4242;
    // A linear congruential generator; the unsigned product wraps at 32 bits by design.
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int i = 0; i < 24; ++i) {
        std::string bad = good;
        // One, two or three changed bytes in turn, eight rounds of each.
        const int changes = 1 + i % 3;
        // The - 2 keeps the end marker whole. The new value is taken from the top byte, because
        // the low bits of such a generator repeat after a short cycle.
        for (int k = 0; k < changes; ++k)
            bad[data + next() % (good.size() - data - 2)] = char(next() >> 24);
        const QImage banded = DecodeInBands(bad, fitted);
        // Null means that the bands gave up, which is allowed. Only a picture that differs from
        // the single decoder's is a failure.
        if (!banded.isNull())
            EXPECT_TRUE(banded == DecodeInOneGo(bad, fitted)) << "damage " << i;
    }
}

// A stored size, the size needed, and the number of eighths that must be chosen.
struct ScaleCase {
    QSize stored;
    QSize need;
    int eighths;
};

void PrintTo(const ScaleCase& c, std::ostream* os)
{
    *os << c.stored.width() << "x" << c.stored.height() << " for " << c.need.width() << "x" << c.need.height();
}

class JpegScaleTest : public ::testing::TestWithParam<ScaleCase> {};

// libjpeg rounds a scaled side up, and + 7 does the same here: 1203 at 1/8 is 1210 / 8 = 151. The
// product is 64-bit, so a large side cannot overflow it.
qint64 Eighths(int side, int m) { return (qint64(side) * m + 7) / 8; }

// Both sides must reach the need; one long enough side does not make up for the other.
bool Covers(QSize stored, QSize need, int m)
{
    return Eighths(stored.width(), m) >= need.width() && Eighths(stored.height(), m) >= need.height();
}

TEST_P(JpegScaleTest, TheScaleIsTheSmallestEighthThatCoversTheBox)
{
    const ScaleCase& c = GetParam();
    const int m = pictures::jpeg::ChooseScale(c.stored, c.need);
    EXPECT_EQ(m, c.eighths);
    // At 8 the picture may be smaller than the box, as with 100x80 for 200x200: nothing is scaled
    // up, so there is nothing to cover.
    if (m < 8)
        EXPECT_TRUE(Covers(c.stored, c.need, m));
    // The next smaller scale must fail, which is what makes m the least. Below 1 there is none to
    // try.
    if (m > 1)
        EXPECT_FALSE(Covers(c.stored, c.need, m - 1));
}

// Most rows stand on either side of a step. 6000 at 1/8 is 750, so 750 needs 1 and 751 needs 2. A
// height of 1001 needs 3, as 4000 at 2/8 is 1000. A width of 5250 is just 7/8, and 5251 takes the
// full size.
INSTANTIATE_TEST_SUITE_P(Sizes, JpegScaleTest,
                         ::testing::Values(ScaleCase{{6000, 4000}, {1900, 1000}, 3},
                                           ScaleCase{{6000, 4000}, {750, 500}, 1},
                                           ScaleCase{{6000, 4000}, {751, 500}, 2},
                                           ScaleCase{{6000, 4000}, {1, 1001}, 3},
                                           ScaleCase{{6000, 4000}, {5250, 3500}, 7},
                                           ScaleCase{{6000, 4000}, {5251, 1}, 8},
                                           ScaleCase{{1203, 917}, {151, 115}, 1},
                                           ScaleCase{{1203, 917}, {152, 1}, 2},
                                           ScaleCase{{4000, 6000}, {2000, 2251}, 4},
                                           ScaleCase{{100, 80}, {200, 200}, 8}));

TEST(JpegScaleLoadTest, AScaledPictureIsItsEighthsRoundedUp)
{
    testsupport::TempDir temp;
    Write(temp / "p.jpg", EncodeJpeg(Photo({1203, 917}), {2, 2, false, 0, 0, 6}));
    // Turned: the box's width is the stored height.
    const PictureLoad load = LoadPictureFile(temp / "p.jpg", Ask(Fit::Scale, {300, 400}));
    ASSERT_TRUE(load.ok()) << load.error;
    EXPECT_EQ(load.part, QRect(0, 0, 917, 1203));
    // Upright 917x1203 at 3/8 gives 344x452, which covers 300x400; at 2/8 the width would be 230.
    EXPECT_EQ(load.image.size(), QSize(int(Eighths(917, 3)), int(Eighths(1203, 3))));
}

// A main picture and a second, smaller one joined by an MPF index. The defaults describe a sound
// file whose preview is shown, so a row names only what it changes.
struct PreviewCase {
    const char* name;
    Layout layout;
    QSize preview;     ///< of the second picture, stored
    MpfIndex index = MpfIndex::Sound;
    QSize box{600, 400};
    bool shown = true; ///< whether the preview comes first
    QSize main{2000, 1500};
};

void PrintTo(const PreviewCase& c, std::ostream* os) { *os << c.name; }

class JpegPreviewTest : public ::testing::TestWithParam<PreviewCase> {
protected:
    testsupport::TempDir temp;
};

const QSize kMain(2000, 1500);
// One flat colour that tells at a glance which of the two pictures was decoded: a single pixel
// from the middle is enough.
const QRgb kPreviewColour = qRgb(250, 20, 20);

TEST_P(JpegPreviewTest, ThePreviewComesFirstAsTheFullPicturesPartAndTheFullPictureLast)
{
    const PreviewCase& c = GetParam();
    QImage flat(c.preview, QImage::Format_RGB888);
    flat.fill(kPreviewColour);
    Layout previewLayout;
    previewLayout.orientation = 1; // a preview's turn is the file's
    const std::string file = WithMpf(EncodeJpeg(Photo(c.main), c.layout), EncodeJpeg(flat, previewLayout), c.index);
    Write(temp / "p.jpg", file);
    const PictureRequest request = Ask(Fit::Scale, c.box);
    // Loaded without early pictures first, as the measure for the load with them: showing a
    // preview must not change the final picture.
    const PictureLoad reference = LoadPictureFile(temp / "p.jpg", request);
    ASSERT_TRUE(reference.ok()) << reference.error;

    std::vector<PictureLoad> early;
    const pictures::EarlyPictures steps{[] { return true; }, [&](PictureLoad load) { early.push_back(std::move(load)); }};
    const PictureLoad full = LoadPictureFile(temp / "p.jpg", request, &steps);
    ASSERT_TRUE(full.ok()) << full.error;
    EXPECT_TRUE(full.image == reference.image) << "the full picture is not the one a decode without a preview gives";
    EXPECT_EQ(full.part, reference.part);
    if (!c.shown) {
        for (const PictureLoad& e : early) // a progressive file's own scans may come, never the preview
            EXPECT_NE(e.image.pixel(e.image.width() / 2, e.image.height() / 2), kPreviewColour);
        return;
    }
    // Once the preview is shown, neither a progressive file's scans nor a baseline file's DC may
    // follow it with something coarser.
    ASSERT_EQ(early.size(), 1u) << "the preview, and nothing coarser after it";
    const PictureLoad& first = early.front();
    EXPECT_EQ(first.part, full.part);
    EXPECT_EQ(first.ownSize, full.ownSize);
    // The preview's size is given as stored, while the load is upright: with orientation 6,
    // 800x600 becomes 600x800.
    const QSize turned = pictures::SwapsAxes(c.layout.orientation) ? c.preview.transposed() : c.preview;
    // The preview, upright, at the least of 1/8, 2/8, 4/8 and 8/8 of it that
    // covers the box (the scales libjpeg-turbo decodes fastest), unless that
    // is as large as the full picture: then at the least eighth.
    const int least = pictures::jpeg::ChooseScale(turned, c.box);
    int m = 1;
    // Rounds the least scale up to a power of two: 1, 2, 4 or 8. A least of 3 becomes 4, and one
    // of 5 to 7 becomes 8.
    while (m < least)
        m *= 2;
    // In the Baseline row a box of 600x400 needs 6/8 of the 800x600 preview, rounded up to 8/8.
    // The full picture at 3/8 is only 750 wide, so 800 would be no saving and m goes back to 6,
    // giving 600x450. With a main picture of 4000x3000 the full one is 1000 wide, and the rounded
    // scale stays.
    if (Eighths(turned.width(), m) >= full.image.width())
        m = least;
    EXPECT_EQ(first.image.size(), QSize(int(Eighths(turned.width(), m)), int(Eighths(turned.height(), m))));
    EXPECT_GE(first.image.width(), c.box.width());
    EXPECT_GE(first.image.height(), c.box.height());
    EXPECT_LT(first.image.width(), full.image.width());
    const QRgb centre = first.image.pixel(first.image.width() / 2, first.image.height() / 2);
    // Even a flat colour shifts a little when it is converted and compressed, so a few levels are
    // allowed.
    EXPECT_NEAR(qRed(centre), qRed(kPreviewColour), 8);
    EXPECT_NEAR(qGreen(centre), qGreen(kPreviewColour), 8);
}

// Previews are turned down when 800 does not reach a box 900 wide, when 800x500 does not have the
// proportions of 2000x1500, or when the index is broken. A broken index must not spoil the main
// picture, which is loaded in these rows too.
INSTANTIATE_TEST_SUITE_P(
    Files, JpegPreviewTest,
    ::testing::Values(PreviewCase{"Baseline", {}, {800, 600}},
                      PreviewCase{"BaselineWithRestarts", {2, 2, false, 1}, {800, 600}},
                      PreviewCase{"TurnedRight", {2, 2, false, 0, 0, 6}, {800, 600}, MpfIndex::Sound, {400, 600}},
                      PreviewCase{"AtAHalfForThreeEighths", {}, {1600, 1200}, MpfIndex::Sound, {600, 400}, true, {4000, 3000}},
                      PreviewCase{"TurnedAtAHalf", {2, 2, false, 0, 0, 6}, {1600, 1200}, MpfIndex::Sound, {400, 600}, true,
                                  {4000, 3000}},
                      PreviewCase{"WholeForSixEighths", {}, {800, 600}, MpfIndex::Sound, {600, 450}, true, {4000, 3000}},
                      PreviewCase{"Progressive", {2, 2, false, 0, 0, 1, true}, {800, 600}},
                      PreviewCase{"TooSmallForTheBox", {}, {800, 600}, MpfIndex::Sound, {900, 500}, false},
                      PreviewCase{"OutOfProportion", {}, {800, 500}, MpfIndex::Sound, {600, 400}, false},
                      PreviewCase{"IndexPastTheEnd", {}, {800, 600}, MpfIndex::PastTheEnd, {600, 400}, false},
                      PreviewCase{"IndexLongerThanTheFile", {}, {800, 600}, MpfIndex::TooLong, {600, 400}, false},
                      PreviewCase{"IndexNotTiff", {}, {800, 600}, MpfIndex::NotTiff, {600, 400}, false},
                      PreviewCase{"IndexWithoutEntries", {}, {800, 600}, MpfIndex::NoEntries, {600, 400}, false},
                      PreviewCase{"ProgressiveBrokenIndex", {2, 2, false, 0, 0, 1, true}, {800, 600},
                                  MpfIndex::PastTheEnd, {600, 400}, false}),
    [](const ::testing::TestParamInfo<PreviewCase>& info) { return std::string(info.param.name); });

TEST(JpegPreviewWantedTest, APictureNoLongerWantedShowsNothing)
{
    testsupport::TempDir temp;
    QImage flat(QSize(800, 600), QImage::Format_RGB888);
    flat.fill(kPreviewColour);
    Write(temp / "p.jpg", WithMpf(EncodeJpeg(Photo(kMain), {}), EncodeJpeg(flat, {}), MpfIndex::Sound));
    int shown = 0;
    // Not wanted from the very start, unlike a picture dropped half way. The callback only counts,
    // as no call may come.
    const pictures::EarlyPictures unwanted{[] { return false; }, [&](PictureLoad) { ++shown; }};
    const PictureLoad load = LoadPictureFile(temp / "p.jpg", Ask(Fit::Scale, {600, 400}), &unwanted);
    EXPECT_EQ(shown, 0);
    EXPECT_TRUE(load.image.isNull());
}

struct CoarseCase {
    const char* name;
    Layout layout;
    PictureRequest request;
};

void PrintTo(const CoarseCase& c, std::ostream* os) { *os << c.name; }

// Shared by the progressive and the baseline suite. Each derives a class of its own, since
// GoogleTest ties the table of cases to the class.
class CoarseFixture : public ::testing::TestWithParam<CoarseCase> {
protected:
    testsupport::TempDir temp;
};

class ProgressiveCoarseTest : public CoarseFixture {};

// Mean difference per channel of a and b seen at the same small size.
double Difference(const QImage& a, const QImage& b)
{
    // Both pictures are brought to the same small size, since the early one usually has fewer
    // pixels. What remains is where the colours lie, not how sharp they are.
    const QSize small(64, 48);
    const QImage x = a.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
    const QImage y = b.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int j = 0; j < small.height(); ++j)
        for (int i = 0; i < small.width(); ++i) {
            const QRgb p = x.pixel(i, j), q = y.pixel(i, j);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    return sum / (3.0 * small.width() * small.height());
}

// Gradients with wide stripes of colour that a turn or a swapped channel
// would move; nothing finer than the coarse picture can hold.
QImage Landmarks(QSize size)
{
    QImage image(size, QImage::Format_RGB888);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            // Each pixel first gets the gradient, red growing to the right and green downwards,
            // and the stripes then write over it.
            uchar* p = image.scanLine(y) + 3 * x;
            p[0] = uchar(x * 255 / size.width());
            p[1] = uchar(y * 255 / size.height());
            p[2] = 128;
            // The red stripe on the left is tested first and so takes the top left corner from the
            // blue one. No turn or mirroring of the picture looks like the picture itself.
            if (x < size.width() / 4)
                p[0] = 255, p[1] = 30, p[2] = 30;
            else if (y < size.height() / 4)
                p[0] = 20, p[1] = 40, p[2] = 240;
        }
    return image;
}

TEST_P(ProgressiveCoarseTest, TheFirstPictureIsTheFullOneCoarser)
{
    const CoarseCase& c = GetParam();
    Write(temp / "p.jpg", EncodeJpeg(Landmarks({2400, 1300}), c.layout));
    std::vector<PictureLoad> early;
    const pictures::EarlyPictures steps{[] { return true; }, [&](PictureLoad load) { early.push_back(std::move(load)); }};
    const PictureLoad full = LoadPictureFile(temp / "p.jpg", c.request, &steps);
    ASSERT_TRUE(full.ok()) << full.error;
    // Asking for early pictures must leave the final one as it was, bit for bit.
    EXPECT_TRUE(full.image == LoadPictureFile(temp / "p.jpg", c.request).image);
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0].part, full.part);
    EXPECT_EQ(early[0].ownSize, full.ownSize);
    // Fitted, the box stretches the whole picture's eighth; else it is the full one's size.
    const QSize eighth((2400 + 7) / 8, (1300 + 7) / 8);
    // For 2400x1300 the eighth is 300x163, with its sides swapped for a quarter turn. Whole and
    // Clip get an early picture already enlarged to the final size, so it can be replaced without
    // any stretching.
    if (c.request.fit == Fit::Scale)
        EXPECT_EQ(early[0].image.size(), pictures::SwapsAxes(c.layout.orientation) ? eighth.transposed() : eighth);
    else
        EXPECT_EQ(early[0].image.size(), full.image.size());
    EXPECT_LT(Difference(early[0].image, full.image), 6.0);
}

// In the Scale rows the box of 900x500 leads to 4/8, since 3/8 is 900x488 and too low. Clips of
// 829x420 end inside a block on both sides, and with a turn they are cut from another corner of
// the stored picture.
INSTANTIATE_TEST_SUITE_P(
    Files, ProgressiveCoarseTest,
    ::testing::Values(
        CoarseCase{"Yuv420Whole", {2, 2, false, 0, 0, 1, true}, Ask(Fit::Whole)},
        CoarseCase{"Yuv420Scale", {2, 2, false, 0, 0, 1, true}, Ask(Fit::Scale, {900, 500})},
        CoarseCase{"Yuv422Clip", {2, 1, false, 0, 0, 1, true}, Ask(Fit::Clip, {829, 420})},
        CoarseCase{"Yuv444TurnedRightScale", {1, 1, false, 0, 0, 6, true}, Ask(Fit::Scale, {500, 900})},
        CoarseCase{"Yuv420UpsideDownClip", {2, 2, false, 0, 0, 3, true}, Ask(Fit::Clip, {829, 420})},
        CoarseCase{"Yuv420WithRestartsMirrored", {2, 2, false, 1, 0, 2, true}, Ask(Fit::Scale, {900, 500})},
        CoarseCase{"GreyTurnedLeftClip", {1, 1, true, 0, 0, 8, true}, Ask(Fit::Clip, {700, 900})}),
    [](const ::testing::TestParamInfo<CoarseCase>& info) { return std::string(info.param.name); });

// A fitted baseline file in bands: the walk that finds the bands of a file
// without restart markers reads every block's DC, the restart intervals of
// one with them are read for it beside the bands, and a picture at an eighth
// comes first.
class BaselineCoarseTest : public CoarseFixture {};

TEST_P(BaselineCoarseTest, AFittedPictureComesFirstAtAnEighthFromItsDc)
{
    const CoarseCase& c = GetParam();
    const QSize stored(2400, 1300);
    Write(temp / "p.jpg", EncodeJpeg(Landmarks(stored), c.layout));
    std::vector<PictureLoad> early;
    const pictures::EarlyPictures steps{[] { return true; }, [&](PictureLoad load) { early.push_back(std::move(load)); }};
    const PictureLoad full = LoadPictureFile(temp / "p.jpg", c.request, &steps);
    ASSERT_TRUE(full.ok()) << full.error;
    EXPECT_TRUE(full.image == LoadPictureFile(temp / "p.jpg", c.request).image) << "the full picture is the same";
    ASSERT_EQ(early.size(), 1u);
    const QSize eighth((stored.width() + 7) / 8, (stored.height() + 7) / 8);
    EXPECT_EQ(early[0].ownSize, full.ownSize);
    // The early picture covers everything, and its few pixels are stretched over that part.
    EXPECT_EQ(early[0].part, QRect(QPoint(0, 0), full.ownSize));
    EXPECT_EQ(early[0].image.size(), pictures::SwapsAxes(c.layout.orientation) ? eighth.transposed() : eighth);
    // A grey file must be grey in both, so that the early picture is not made in colour and then
    // changed.
    EXPECT_EQ(early[0].image.format(), full.image.format());
    EXPECT_LT(Difference(early[0].image, full.image), 6.0);
}

// With and without restart markers, as the DC values are found in a different way for each; both
// must lead to one picture of the same size and kind.
INSTANTIATE_TEST_SUITE_P(
    Files, BaselineCoarseTest,
    ::testing::Values(CoarseCase{"Yuv420", {2, 2, false}, Ask(Fit::Scale, {900, 500})},
                      CoarseCase{"Yuv422Mirrored", {2, 1, false, 0, 0, 2}, Ask(Fit::Scale, {900, 500})},
                      CoarseCase{"Yuv444TurnedRight", {1, 1, false, 0, 0, 6}, Ask(Fit::Scale, {500, 900})},
                      CoarseCase{"GreyTurnedLeft", {1, 1, true, 0, 0, 8}, Ask(Fit::Scale, {500, 900})},
                      CoarseCase{"Optimised", {2, 2, false, 0, 0, 1, false, 75, true}, Ask(Fit::Scale, {900, 500})},
                      CoarseCase{"RestartsEveryRow", {2, 2, false, 1}, Ask(Fit::Scale, {900, 500})},
                      CoarseCase{"RestartsEveryThirdRowTurnedRight", {2, 1, false, 3, 0, 6}, Ask(Fit::Scale, {500, 900})},
                      CoarseCase{"GreyRestartsEveryRow", {1, 1, true, 1}, Ask(Fit::Scale, {900, 500})}),
    [](const ::testing::TestParamInfo<CoarseCase>& info) { return std::string(info.param.name); });

// Only the picture someone waits for, fitted, without a preview of its own,
// decoded in bands.
TEST(BaselineCoarseOnlyTest, NoCoarsePictureWhereNobodyWaitsOrNoBandsDecode)
{
    testsupport::TempDir temp;
    const QImage picture = Landmarks({2400, 1300});
    Write(temp / "plain.jpg", EncodeJpeg(picture, {2, 2, false}));
    // Too small to be worth its threads: one decoder.
    Write(temp / "small.jpg", EncodeJpeg(Landmarks({1000, 700}), {2, 2, false}));
    // One counter for all the loads below, which is why it has to be zero only once at the end.
    int shown = 0;
    const pictures::EarlyPictures steps{[] { return true; }, [&](PictureLoad) { ++shown; }};
    // This file, box and layout do give an early picture in BaselineCoarseTest, so the zero here
    // comes from ahead alone. The next two loads each change one other condition: a Clip, and a
    // file that is too small.
    PictureRequest ahead = Ask(Fit::Scale, {900, 500});
    ahead.ahead = true;
    EXPECT_TRUE(LoadPictureFile(temp / "plain.jpg", ahead, &steps).ok());
    EXPECT_TRUE(LoadPictureFile(temp / "plain.jpg", Ask(Fit::Clip, {829, 420}), &steps).ok());
    EXPECT_TRUE(LoadPictureFile(temp / "small.jpg", Ask(Fit::Scale, {900, 500}), &steps).ok());
    EXPECT_EQ(shown, 0);
    // Everything asks for an early picture here, but wanted says no, and that must be enough to
    // keep it back.
    const pictures::EarlyPictures unwanted{[] { return false; }, [&](PictureLoad) { ++shown; }};
    LoadPictureFile(temp / "plain.jpg", Ask(Fit::Scale, {900, 500}), &unwanted);
    EXPECT_EQ(shown, 0) << "a picture no longer wanted shows nothing";
}

} // namespace
