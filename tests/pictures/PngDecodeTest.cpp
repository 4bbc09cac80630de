// PNG through our own decoder: the pixels Qt's reader gives, for every colour
// type and depth, cut or reduced as asked, and damaged files as Qt's limits
// and messages have them.

#include "pictures/DecoderHelpers.h"
#include "pictures/PictureFile.h"
#include "pictures/PictureScheduler.h"
#include "pictures/ProgressiveJpeg.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

#include <QImageReader>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <zlib.h>

namespace {

using pictures::EarlyPictures;
using pictures::LoadPictureFile;
using pictures::PictureLoad;
using pictures::PictureRequest;
using Fit = PictureRequest::Fit;

// What Qt's reader gives, as it is drawn: straight ARGB32, then
// premultiplied, so that the colour of a transparent pixel does not count.
QImage Shown(const QImage& image)
{
    return image.convertToFormat(QImage::Format_ARGB32).convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// Gives a null image when Qt cannot read the file; the tests use that both to check their own
// input and to show that Qt refuses a damaged file. The format is named, so the file's extension
// plays no part.
QImage QtDecode(const std::string& path)
{
    QImageReader reader(QString::fromStdString(path), "png");
    return reader.read();
}

// Counts pixels after Shown, so the two pictures may differ in format. Unequal sizes give -1,
// which no count can be, so a comparison with 0 fails. Two null pictures give 0, so a 0 alone does
// not prove that anything was decoded.
int DifferentPixels(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return -1;
    const QImage x = Shown(a), y = Shown(b);
    int different = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col)
            different += x.pixel(col, row) != y.pixel(col, row);
    return different;
}

// Channels 0, 1 and 2 are red, green and blue; any other index gives alpha. Loops to 3 therefore
// leave alpha out, loops to 4 take it in.
int Channel(QRgb p, int c) { return c == 0 ? qRed(p) : c == 1 ? qGreen(p) : c == 2 ? qBlue(p) : qAlpha(p); }

// k x k blocks averaged, weighted by alpha, each side rounded up.
QImage BoxReduced(const QImage& picture, int k)
{
    // Straight alpha is needed here: premultiplied colours would be weighted by alpha a second
    // time in the sums below.
    const QImage in = picture.convertToFormat(QImage::Format_ARGB32);
    // Rounding up keeps the columns and rows left over by k: 93 columns at k = 4 give 24, the last
    // made from a single source column.
    QImage out((in.width() + k - 1) / k, (in.height() + k - 1) / k, QImage::Format_ARGB32);
    for (int cy = 0; cy < out.height(); ++cy) {
        for (int cx = 0; cx < out.width(); ++cx) {
            double sum[3] = {0, 0, 0}, alpha = 0;
            int n = 0;
            // Blocks at the right and bottom edge stop at the picture, and n counts just the
            // pixels found there, so a partial block is not darkened or made more transparent by
            // pixels that do not exist.
            for (int y = cy * k; y < std::min(in.height(), cy * k + k); ++y) {
                for (int x = cx * k; x < std::min(in.width(), cx * k + k); ++x, ++n) {
                    const QRgb p = in.pixel(x, y);
                    // Weighting by alpha keeps the colour of transparent pixels out: red 200 at
                    // alpha 255 beside red 0 at alpha 0 sums to 51000, and divided by the alpha
                    // sum of 255 that is red 200 again, not 100.
                    for (int c = 0; c < 3; ++c)
                        sum[c] += Channel(p, c) * qAlpha(p);
                    alpha += qAlpha(p);
                }
            }
            // A block without any alpha has no colour to average and would divide by zero, so it
            // becomes transparent black. Alpha is divided by the pixel count, colour by the alpha
            // sum; adding 0.5 rounds to nearest, as no value is negative.
            out.setPixel(cx, cy, alpha == 0 ? 0
                                            : qRgba(int(sum[0] / alpha + 0.5), int(sum[1] / alpha + 0.5),
                                                    int(sum[2] / alpha + 0.5), int(alpha / n + 0.5)));
        }
    }
    return out;
}

// Each pixel the mean of the area of picture it covers, each source pixel
// weighted by how much of it lies within; for opaque pictures.
QImage AreaReduced(const QImage& picture, QSize to)
{
    const QImage in = picture.convertToFormat(QImage::Format_RGB32);
    // Source pixels per output pixel, one factor for each side, as the fitted size need not keep
    // the exact proportions once it is rounded to whole pixels.
    const double fx = double(in.width()) / to.width(), fy = double(in.height()) / to.height();
    QImage out(to, QImage::Format_RGB32);
    for (int oy = 0; oy < to.height(); ++oy) {
        for (int ox = 0; ox < to.width(); ++ox) {
            const double left = ox * fx, right = (ox + 1) * fx, top = oy * fy, bottom = (oy + 1) * fy;
            double sum[3] = {0, 0, 0};
            // Runs over each row the area touches, even in part. The bound by the height matters
            // for the last output row, where rounding in oy * fy could put bottom just past the
            // picture.
            for (int y = int(top); y < std::min(in.height(), int(std::ceil(bottom))); ++y) {
                const double wy = std::min(bottom, y + 1.0) - std::max(top, double(y));
                for (int x = int(left); x < std::min(in.width(), int(std::ceil(right))); ++x) {
                    // The weight is the overlap of the source pixel with the area. With fx = 2.5,
                    // output column 1 covers 2.5 to 5: source column 2 counts 0.5, columns 3 and 4
                    // count 1 each, together 2.5.
                    const double w = wy * (std::min(right, x + 1.0) - std::max(left, double(x)));
                    for (int c = 0; c < 3; ++c)
                        sum[c] += Channel(in.pixel(x, y), c) * w;
                }
            }
            // The weights add up to fx * fy, the size of the area, so dividing by it gives the
            // mean without counting pixels.
            const auto mean = [&](int c) { return int(std::lround(sum[c] / (fx * fy))); };
            out.setPixel(ox, oy, qRgb(mean(0), mean(1), mean(2)));
        }
    }
    return out;
}

// The largest difference of a channel, on the shown (premultiplied) pixels.
int LargestDifference(const QImage& a, const QImage& b)
{
    // No two channels can differ by more than 255, so 256 fails every tolerance a test may set and
    // cannot be mistaken for a real difference.
    if (a.size() != b.size())
        return 256;
    const QImage x = Shown(a), y = Shown(b);
    int largest = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col)
            for (int c = 0; c < 4; ++c)
                largest = std::max(largest, std::abs(Channel(x.pixel(col, row), c) - Channel(y.pixel(col, row), c)));
    return largest;
}

// Reports the command's output through EXPECT, since the ASSERT macros cannot be used in a
// function that returns a value; the caller wraps the result in ASSERT_TRUE to stop its test. The
// kind, such as PNG24:, comes as part of out and lies within the same shell quotes as the path.
bool Convert(const std::string& arguments, const std::string& out)
{
    std::string output;
    const bool ok = testsupport::RunCommand("convert " + arguments + " '" + out + "'", output);
    EXPECT_TRUE(ok) << output;
    return ok;
}

// One row of the table below. The last two fields have defaults, so a row names an output kind or
// a reference only where it needs one.
struct PngCase {
    const char* name;
    const char* convert; ///< how ImageMagick makes it from the base picture; %S is its size
    QSize size;
    const char* prefix = "PNG:"; ///< ImageMagick's output kind
    /// Where Qt's reader is wrong (6.4 reads 16-bit RGB with tRNS as 6-byte
    /// pixels into 8-byte ones): the same picture in a kind it reads right.
    const char* reference = nullptr;
};

// GoogleTest finds this by the argument's type and prints the name in its messages, where it would
// otherwise print the bytes of the struct.
void PrintTo(const PngCase& c, std::ostream* os) { *os << c.name; }

// Replaces every %S, as an argument string with alpha has one for the photograph and another for
// the gradient: 93 x 61 turns both into 93x61. The loop searches from the start each time and ends
// because the inserted text holds no %S itself.
std::string Expand(std::string text, QSize size)
{
    const std::string s = std::to_string(size.width()) + "x" + std::to_string(size.height());
    for (std::size_t at; (at = text.find("%S")) != std::string::npos;)
        text.replace(at, 2, s);
    return text;
}

// A photograph-like base, and a gradient as alpha where the case has one.
constexpr char kPhoto[] = "-seed 3 -size %S plasma:fractal";
// A rectangle of one colour made transparent: a tRNS chunk where the kind has no alpha.
#define SORVANE_HOLE(c) " -fill '" c "' -draw 'rectangle 10,10 40,30' -transparent '" c "'"
// The parentheses are escaped for the shell that runs the command. A macro rather than a constant,
// so that the literal joins its neighbours in the table at compile time.
#define SORVANE_ALPHA " \\( -size %S gradient: \\) -alpha off -compose CopyOpacity -composite"

// Odd on both sides, so rows of less than 8 bits a pixel end inside a byte: 93 pixels take 11
// bytes and 5 bits at depth 1, and 46 and a half bytes at depth 4. It must stand before kCases,
// which copies it while the objects of this file are initialised in order.
const QSize kOdd(93, 61);

// Each name becomes part of a test's name, so it must be unique and hold letters and digits only.
// The smallest sizes reach edge cases of their own: at 3 x 2, interlacing leaves passes 2, 3 and 5
// without a pixel.
const PngCase kCases[] = {
    {"Rgb8", "", kOdd, "PNG24:"},
    {"Rgba8", SORVANE_ALPHA, kOdd, "PNG32:"},
    {"Rgb16", "", kOdd, "PNG48:"},
    {"Rgba16", SORVANE_ALPHA, kOdd, "PNG64:"},
    {"Palette", " -colors 200", kOdd, "PNG8:"},
    {"PaletteWithTrns", " -colors 60" SORVANE_HOLE("#123456"), kOdd, "PNG8:"},
    {"Gray8", " -colorspace Gray -define png:color-type=0 -define png:bit-depth=8", kOdd},
    {"Gray16", " -colorspace Gray -define png:color-type=0 -define png:bit-depth=16", kOdd},
    {"Gray1", " -colorspace Gray -posterize 2 -define png:color-type=0 -define png:bit-depth=1", kOdd},
    {"Gray2", " -colorspace Gray -posterize 4 -define png:color-type=0 -define png:bit-depth=2", kOdd},
    {"Gray4", " -colorspace Gray -posterize 16 -define png:color-type=0 -define png:bit-depth=4", kOdd},
    {"GrayAlpha8",
     " -colorspace Gray" SORVANE_ALPHA
     " -define png:color-type=4 -define png:bit-depth=8",
     kOdd},
    {"GrayAlpha16",
     " -colorspace Gray" SORVANE_ALPHA
     " -define png:color-type=4 -define png:bit-depth=16",
     kOdd},
    {"GrayWithTrns",
     " -colorspace Gray -posterize 16" SORVANE_HOLE("#333333") " -define png:color-type=0 -define png:bit-depth=8", kOdd},
    {"Gray16WithTrns",
     " -colorspace Gray -posterize 16" SORVANE_HOLE("#333333") " -define png:color-type=0 -define png:bit-depth=16",
     kOdd},
    {"Gray4WithTrns",
     " -colorspace Gray -posterize 16" SORVANE_HOLE("#000000") " -define png:color-type=0 -define png:bit-depth=4", kOdd},
    {"RgbWithTrns", SORVANE_HOLE("#123456") " -define png:color-type=2 -depth 8", kOdd},
    {"Rgb16WithTrns", SORVANE_HOLE("#123456") " -define png:color-type=2 -depth 16", kOdd, "PNG:",
     SORVANE_HOLE("#123456") " -depth 16"},
    {"LinearGamma", " -set gamma 1.0", kOdd, "PNG24:"},
    {"InterlacedRgb8", " -interlace PNG", kOdd, "PNG24:"},
    {"InterlacedRgba16", SORVANE_ALPHA " -interlace PNG", kOdd,
     "PNG64:"},
    {"InterlacedPalette", " -colors 100" SORVANE_HOLE("#123456") " -interlace PNG", kOdd, "PNG8:"},
    {"InterlacedGray2",
     " -colorspace Gray -posterize 4 -define png:color-type=0 -define png:bit-depth=2 -interlace PNG", kOdd},
    {"InterlacedTiny", " -interlace PNG", QSize(3, 2), "PNG24:"},
    {"OnePixel", "", QSize(1, 1), "PNG24:"},
    {"OneColumn", "", QSize(1, 57), "PNG32:"},
    {"OneRow", "", QSize(57, 1), "PNG24:"},
};

class PngDecodeTest : public ::testing::TestWithParam<PngCase> {
protected:
    // Makes the picture and, from it or from its reference, the expected pixels in qt_. The checks
    // at the end stop a case whose own input is bad before it can blame the decoder.
    void SetUp() override
    {
        const PngCase& c = GetParam();
        path_ = temp_ / "picture.png";
        ASSERT_TRUE(Convert(Expand(std::string(kPhoto) + c.convert, c.size), c.prefix + path_));
        if (c.reference) {
            // The fixed seed in kPhoto makes both commands start from the same picture, so the
            // reference differs from the tested file in its kind and not in what it shows.
            const std::string reference = temp_ / "reference.png";
            ASSERT_TRUE(Convert(Expand(std::string(kPhoto) + c.reference, c.size), "PNG64:" + reference));
            qt_ = QtDecode(reference);
        } else {
            qt_ = QtDecode(path_);
        }
        ASSERT_FALSE(qt_.isNull());
        ASSERT_EQ(qt_.size(), c.size);
    }

    testsupport::TempDir temp_;
    std::string path_;
    QImage qt_;
};

TEST_P(PngDecodeTest, WholeIsWhatQtsReaderGives)
{
    const PictureLoad load = LoadPictureFile(path_, {Fit::Whole, {}});
    ASSERT_TRUE(load.ok()) << load.error;
    EXPECT_EQ(load.ownSize, qt_.size());
    EXPECT_EQ(load.part, QRect(QPoint(0, 0), qt_.size()));
    EXPECT_TRUE(load.image.format() == QImage::Format_RGB32 || load.image.format() == QImage::Format_ARGB32);
    // Checked apart from the pixels, because DifferentPixels converts both pictures and so cannot
    // tell an opaque picture with an alpha channel from one without.
    EXPECT_EQ(load.image.hasAlphaChannel(), qt_.hasAlphaChannel());
    EXPECT_EQ(DifferentPixels(load.image, qt_), 0);
}

TEST_P(PngDecodeTest, ClipIsQtsPictureCut)
{
    // Adding 1 keeps the box from being empty on the smallest pictures: 93 x 61 gives 47 x 21, and
    // 1 x 1 gives 1 x 1.
    const QSize box(qt_.width() / 2 + 1, qt_.height() / 3 + 1);
    const PictureLoad load = LoadPictureFile(path_, {Fit::Clip, box});
    ASSERT_TRUE(load.ok()) << load.error;
    EXPECT_EQ(load.ownSize, qt_.size());
    EXPECT_EQ(load.part, QRect(QPoint(0, 0), box.boundedTo(qt_.size())));
    EXPECT_EQ(DifferentPixels(load.image, qt_.copy(load.part)), 0);
}

// Opaque pictures of at most 8 bits a sample, in rows in order, as their
// header has them.
bool StraightToFit(const std::string& path, const QImage& qt)
{
    // Reads the header at fixed places: 8 bytes of signature, 4 of length and 4 of type put the
    // width at byte 16, the height at 20, the depth at 24 and the interlace method at 28. A file
    // too short for that counts as depth 16, so the answer is false.
    const std::string png = testsupport::ReadFile(path);
    const int depth = png.size() > 28 ? uchar(png[24]) : 16;
    const bool interlaced = png.size() > 28 && png[28] != 0;
    return !qt.hasAlphaChannel() && depth <= 8 && !interlaced;
}

// Those reduce straight to the size the box draws them at; the rest by a
// whole factor, which a helper reduces further.
TEST_P(PngDecodeTest, ScaleIsTheAreaMeanAtTheFittedSizeOrTheLargestWholeFactor)
{
    // Gives 29 x 15 for the 93 x 61 pictures. The lower bound of 1 is for the narrow ones, where a
    // width of 1 would otherwise give -2.
    const QSize box(std::max(1, qt_.width() / 3 - 2), std::max(1, qt_.height() / 4));
    const PictureLoad load = LoadPictureFile(path_, {Fit::Scale, box});
    ASSERT_TRUE(load.ok()) << load.error;
    EXPECT_EQ(load.part, QRect(QPoint(0, 0), qt_.size()));
    const QSize got = load.image.size();
    if (StraightToFit(path_, qt_)) {
        ASSERT_EQ(got, pictures::FittedSize(qt_.size(), box));
        EXPECT_EQ(load.image.format(), QImage::Format_RGB32);
        // A picture that is not reduced at all is compared with Qt's directly. The tolerance of 1
        // leaves room for another way of rounding the mean.
        EXPECT_LE(LargestDifference(load.image, got == qt_.size() ? qt_ : AreaReduced(qt_, got)), 1);
        return;
    }
    // From here on the decoder may return more than the box asks for, but not less on either side,
    // except where the picture itself is smaller.
    EXPECT_GE(got.width(), std::min(box.width(), qt_.width()));
    EXPECT_GE(got.height(), std::min(box.height(), qt_.height()));
    int k = 1;
    // Looks for the largest factor whose rounded-up size still covers the box; (w + k) / (k + 1)
    // is w / (k + 1) rounded up. For 93 x 61 and a box of 29 x 15, factor 2 gives 47 x 31 and 3
    // gives 31 x 21, but 4 gives a width of 24, so k stays 3. The last condition ends the loop for
    // a box of 1 x 1, which any factor would cover.
    while ((qt_.width() + k) / (k + 1) >= box.width() && (qt_.height() + k) / (k + 1) >= box.height()
           && k < std::max(qt_.width(), qt_.height()))
        ++k;
    EXPECT_EQ(got, QSize((qt_.width() + k - 1) / k, (qt_.height() + k - 1) / k));
    EXPECT_LE(LargestDifference(load.image, BoxReduced(qt_, k)), 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PngDecodeTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Files made by hand, chunk by chunk

std::string BigEndian(std::uint32_t v)
{
    // The list of four characters keeps zero bytes, which a C string would end at: 500 becomes 0,
    // 0, 1, 244.
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The length counts the data alone, while the CRC runs over type and data. An empty chunk is
// therefore still 12 bytes long.
std::string Chunk(const std::string& type, const std::string& data)
{
    const std::string body = type + data;
    const auto crc = std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
    return BigEndian(std::uint32_t(data.size())) + body + BigEndian(crc);
}

// The 13 bytes of IHDR: two sizes, then depth 8, the colour type, and zeros for compression,
// filter method and no interlacing. Colour type 2 is RGB, 6 is RGBA; the rows that follow must
// have 3 or 4 bytes a pixel to match.
std::string Header(QSize size, char colourType = 2)
{
    return BigEndian(std::uint32_t(size.width())) + BigEndian(std::uint32_t(size.height()))
           + std::string{'\x08', colourType, '\0', '\0', '\0'};
}

std::string Packed(const std::string& raw)
{
    // compressBound gives room for the worst case; compress2 then sets packedSize to the bytes
    // really used, and the resize cuts off the rest.
    uLongf packedSize = compressBound(uLong(raw.size()));
    std::string packed(packedSize, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
              uLong(raw.size()), 6);
    packed.resize(packedSize);
    return packed;
}

// An RGB picture of bands, its IDAT data cut into pieces of chunkBytes; the
// row badFilterRow, if any, names a filter PNG does not have.
std::string HandMade(QSize size, std::size_t chunkBytes, bool emptyIdatFirst = false, int badFilterRow = -1)
{
    std::string raw;
    for (int y = 0; y < size.height(); ++y) {
        // Each row starts with its filter byte. PNG defines 0 to 4, so 5 is an error that shows
        // only once the row has been inflated; chunks and CRCs around it are correct. The default
        // of -1 matches no row.
        raw += y == badFilterRow ? '\5' : '\0';
        for (int x = 0; x < size.width(); ++x)
            raw += {char(x * 7), char(y * 3), char((x + y) & 0xF0)};
    }
    const std::string packed = Packed(raw);
    std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + Chunk("IHDR", Header(size));
    if (emptyIdatFirst)
        png += Chunk("IDAT", "");
    // The pieces form one zlib stream, whatever their number, so a cut may fall anywhere in it.
    // chunkBytes must be above 0, or the loop would not advance.
    for (std::size_t at = 0; at < packed.size(); at += chunkBytes)
        png += Chunk("IDAT", packed.substr(at, chunkBytes));
    return png + Chunk("IEND", "");
}

class PngFilesTest : public ::testing::Test {
protected:
    testsupport::TempDir temp_;
};

TEST_F(PngFilesTest, HeaderClaimingTooMuchIsRefusedBeforeDecoding)
{
    const std::string path = temp_ / "huge.png";
    std::string png = HandMade(QSize(8, 8), 1 << 20);
    // Signature and IHDR have fixed lengths, 8 and 4 + 4 + 13 + 4 = 25 bytes, so the new header
    // fits exactly in place of the old. Chunk gives it a correct CRC, which leaves the claimed
    // size as the reason to refuse it.
    png.replace(8, 25, Chunk("IHDR", Header(QSize(100000, 100000))));
    testsupport::WriteFile(path, png);
    // Clip and Scale are refused too, although their result would fit in 800 x 600: the limit goes
    // by the size the header claims, not by the size asked for.
    for (const Fit fit : {Fit::Whole, Fit::Clip, Fit::Scale}) {
        const PictureLoad load = LoadPictureFile(path, {fit, QSize(800, 600)});
        EXPECT_EQ(load.error, "too large to show");
        EXPECT_TRUE(load.image.isNull());
    }
}

TEST_F(PngFilesTest, ZeroLengthIdatIsPassedOverAsQtsReaderDoes)
{
    const std::string path = temp_ / "empty-idat.png";
    testsupport::WriteFile(path, HandMade(QSize(40, 30), 500, true));
    // Qt's own result is checked first, so the test rests on Qt really accepting an empty IDAT
    // ahead of the data.
    const QImage qt = QtDecode(path);
    ASSERT_FALSE(qt.isNull());
    const PictureLoad load = LoadPictureFile(path, {Fit::Whole, {}});
    ASSERT_TRUE(load.ok()) << load.error;
    EXPECT_EQ(DifferentPixels(load.image, qt), 0);
}

TEST_F(PngFilesTest, OnlyAZeroLengthIdatCannotBeDecoded)
{
    const std::string path = temp_ / "no-data.png";
    std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + Chunk("IHDR", Header(QSize(40, 30)))
                      + Chunk("IDAT", "") + Chunk("IEND", "");
    testsupport::WriteFile(path, png);
    EXPECT_TRUE(QtDecode(path).isNull());
    EXPECT_EQ(LoadPictureFile(path, {Fit::Whole, {}}).error, "cannot be decoded");
}

// The kind of damage, how the picture is asked for, and its size. Cut ends the file early, BadCrc
// breaks the checksum of one IDAT chunk, and BadFilter leaves the chunks intact but gives one row
// an unknown filter.
struct DamageCase {
    enum class Damage { Cut, BadCrc, BadFilter };
    const char* name;
    Damage damage;
    Fit fit;
    QSize size = QSize(200, 160); ///< large enough, rows come in on a second thread
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class PngDamageTest : public ::testing::TestWithParam<DamageCase> {
protected:
    testsupport::TempDir temp_;
};

// A picture cut short, or with a damaged chunk, shows the rows before the
// damage as they are, the rest transparent, where Qt's reader gives nothing.
TEST_P(PngDamageTest, ShowsTheRowsBeforeTheDamage)
{
    using Damage = DamageCase::Damage;
    const QSize size = GetParam().size;
    const int badRow = size.height() / 2;
    const std::string whole = HandMade(size, 4096);
    std::string damaged = whole;
    if (GetParam().damage == Damage::Cut) {
        // Half the bytes are not half the rows, as the data is compressed; the test therefore
        // counts the rows shown instead of expecting a number.
        damaged.resize(whole.size() / 2);
    } else if (GetParam().damage == Damage::BadCrc) {
        // Skips past the first IDAT, so that one intact chunk remains to give rows before the
        // damage.
        const std::size_t second = whole.find("IDAT", whole.find("IDAT") + 4);
        // From the type, 4 bytes of type and 4096 of data lead to the first CRC byte. This holds
        // only while the second chunk is full, so a smaller or better compressed picture would
        // have the wrong byte changed. XOR with a value other than 0 is sure to alter it.
        damaged[second + 4 + 4096] ^= 0x5A; // the chunk's CRC
    } else {
        damaged = HandMade(size, 4096, false, badRow);
    }
    const std::string good = temp_ / "good.png";
    const std::string path = temp_ / "damaged.png";
    testsupport::WriteFile(good, whole);
    testsupport::WriteFile(path, damaged);
    const QImage full = QtDecode(good);

    const PictureLoad load = LoadPictureFile(path, {GetParam().fit, QSize(150, 150)});
    // A damaged picture still counts as loaded, and keeps the size from its header, as long as
    // some rows could be shown.
    ASSERT_TRUE(load.ok()) << load.error;
    ASSERT_FALSE(load.image.isNull());
    EXPECT_EQ(load.ownSize, size);
    const QImage& got = load.image;
    // Where decoding stopped: the first transparent row.
    int rows = 0;
    // The pictures from HandMade are opaque, so alpha 255 marks a decoded row. When scaled, a row
    // mixed from decoded and missing ones would have an alpha in between; it would end this count
    // and then fail the check for 0 below.
    while (rows < got.height() && qAlpha(got.pixel(0, rows)) == 255)
        ++rows;
    // At least one row must be there and at least one must be missing; otherwise the damage was
    // either total or went unnoticed.
    EXPECT_GT(rows, 0);
    EXPECT_LT(rows, got.height());
    // Looks at the last column where the count above used the first, so a row filled only in part
    // does not pass.
    for (int y = rows; y < got.height(); ++y)
        ASSERT_EQ(qAlpha(got.pixel(got.width() - 1, y)), 0) << "row " << y;
    if (GetParam().fit != Fit::Scale) {
        const QRect shown(0, 0, got.width(), rows);
        EXPECT_EQ(DifferentPixels(got.copy(shown), full.copy(shown)), 0);
        // Only here is the exact row known: 80 of 160, or 200 of 400. A clipped case would need
        // its bad row inside the box of 150, which holds for the smaller size but not for the
        // larger.
        if (GetParam().damage == Damage::BadFilter) {
            EXPECT_EQ(rows, badRow);
        }
    }
}

using Damage = DamageCase::Damage;
const DamageCase kDamage[] = {
    {"Cut", Damage::Cut, Fit::Whole},
    {"CutScaled", Damage::Cut, Fit::Scale},
    {"BadCrc", Damage::BadCrc, Fit::Whole},
    {"BadCrcClipped", Damage::BadCrc, Fit::Clip},
    {"BadFilter", Damage::BadFilter, Fit::Whole},
    {"LargeCut", Damage::Cut, Fit::Whole, QSize(900, 400)},
    {"LargeCutScaled", Damage::Cut, Fit::Scale, QSize(900, 400)},
    {"LargeBadCrcClipped", Damage::BadCrc, Fit::Clip, QSize(900, 400)},
    {"LargeBadFilter", Damage::BadFilter, Fit::Whole, QSize(900, 400)},
    {"LargeBadFilterScaled", Damage::BadFilter, Fit::Scale, QSize(900, 400)},
};

// The names from the table stand in for the running numbers GoogleTest would give, so a failing
// kind of damage can be read from the test's name.
INSTANTIATE_TEST_SUITE_P(Files, PngDamageTest, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Every filter of PNG, each row under another, as a writer may choose them

struct FilterCase {
    const char* name;
    QSize size; ///< from 700 x 400 on, rows come in on a second thread
    bool alpha;
    std::size_t chunkBytes; ///< IDAT data a chunk
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

// PNG's predictor from left, above and above left: whichever is nearest to a + b - c. For 10, 20
// and 12 that is 18, at distances 8, 2 and 6, so 20 is chosen. Ties must go to a, then b, then c,
// or encoder and decoder would disagree.
int Paeth(int a, int b, int c)
{
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// picture as 8-bit RGB or RGBA, row y under filter y % 5, each filter as
// PNG defines it, the plainest way.
std::string Filtered(const QImage& picture, bool alpha, std::size_t chunkBytes)
{
    const int channels = alpha ? 4 : 3;
    const std::size_t stride = std::size_t(picture.width()) * std::size_t(channels);
    // The row above the first counts as zeros in PNG, hence the initial value.
    std::vector<unsigned char> above(stride, 0), row(stride);
    std::string raw;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb p = picture.pixel(x, y);
            const int v[4] = {qRed(p), qGreen(p), qBlue(p), qAlpha(p)};
            for (int c = 0; c < channels; ++c)
                row[std::size_t(x * channels + c)] = std::uint8_t(v[c]);
        }
        const int filter = y % 5;
        raw += char(filter);
        for (std::size_t i = 0; i < stride; ++i) {
            // Left means the same channel one pixel back, 3 or 4 bytes away and not the
            // neighbouring byte; before the first pixel it is 0.
            const int a = i >= std::size_t(channels) ? row[i - std::size_t(channels)] : 0;
            const int b = above[i];
            const int c = i >= std::size_t(channels) ? above[i - std::size_t(channels)] : 0;
            // The sum for filter 3 is taken as int, since it may pass 255: 200 and 100 must give
            // 150. Filter 0 predicts nothing and stores the byte as it is.
            const int predicted = filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2 : filter == 4 ? Paeth(a, b, c) : 0;
            // The difference wraps to a byte: 5 - 10 is stored as 251, and a decoder adding 10
            // gets 261, which wraps back to 5.
            raw += char(row[i] - predicted);
        }
        // Both rows hold unfiltered bytes, as the predictors need them. The old row above becomes
        // the buffer for the next row, which overwrites it in full.
        std::swap(above, row);
    }
    const std::string packed = Packed(raw);
    std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + Chunk("IHDR", Header(picture.size(), alpha ? 6 : 2));
    for (std::size_t at = 0; at < packed.size(); at += chunkBytes)
        png += Chunk("IDAT", packed.substr(at, chunkBytes));
    return png + Chunk("IEND", "");
}

class PngFiltersTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(PngFiltersTest, EveryFilterGivesQtsPixelsWholeClippedAndReduced)
{
    const FilterCase& c = GetParam();
    testsupport::TempDir temp;
    const std::string photo = temp / "photo.png";
    ASSERT_TRUE(Convert(Expand(std::string(kPhoto) + (c.alpha ? SORVANE_ALPHA : ""), c.size), "PNG32:" + photo));
    const std::string path = temp / "filtered.png";
    testsupport::WriteFile(path, Filtered(QtDecode(photo), c.alpha, c.chunkBytes));
    // The expected pixels come from the filtered file itself, so a mistake in Filtered that Qt
    // reads differently from our decoder would still show as a difference.
    const QImage qt = QtDecode(path);
    ASSERT_EQ(qt.size(), c.size);

    const PictureLoad whole = LoadPictureFile(path, {Fit::Whole, {}});
    ASSERT_TRUE(whole.ok()) << whole.error;
    EXPECT_EQ(whole.image.hasAlphaChannel(), c.alpha);
    EXPECT_EQ(DifferentPixels(whole.image, qt), 0);

    const QSize box(c.size.width() / 2 + 1, c.size.height() / 3 + 1);
    const PictureLoad clip = LoadPictureFile(path, {Fit::Clip, box});
    ASSERT_TRUE(clip.ok()) << clip.error;
    EXPECT_EQ(DifferentPixels(clip.image, qt.copy(QRect(QPoint(0, 0), box))), 0);

    // At a third of the size the largest whole factor that covers the box is 3: 93 x 61 gives 31 x
    // 21 for a box of 31 x 20, and 700 x 400 gives 234 x 134 for 233 x 133. So BoxReduced can take
    // 3 as it stands; other sizes or boxes may need another factor.
    const QSize third(c.size.width() / 3, c.size.height() / 3);
    const PictureLoad scale = LoadPictureFile(path, {Fit::Scale, third});
    ASSERT_TRUE(scale.ok()) << scale.error;
    const QImage reduced = c.alpha ? BoxReduced(qt, 3) : AreaReduced(qt, pictures::FittedSize(c.size, third));
    EXPECT_LE(LargestDifference(scale.image, reduced), 1);
}

// The chunk sizes go from one byte, where every step of inflating may run out of input, to 1 <<
// 30, which is more than the data and so gives a single IDAT.
const FilterCase kFilters[] = {
    {"Rgb", kOdd, false, 8192},
    {"Rgba", kOdd, true, 8192},
    {"RgbInChunksOfOneByte", kOdd, false, 1},
    {"LargeRgb", QSize(700, 400), false, 8192},
    {"LargeRgba", QSize(700, 400), true, 8192},
    {"LargeRgbInOneChunk", QSize(700, 400), false, std::size_t(1) << 30},
};

INSTANTIATE_TEST_SUITE_P(Kinds, PngFiltersTest, ::testing::ValuesIn(kFilters),
                         [](const auto& info) { return std::string(info.param.name); });

// The second thread under the helper's filter and address-space limit: the
// same pixels as here, and the helper lives on.
TEST(PngHelperTest, RowsOnTwoThreadsInAConfinedHelperAreThePictureDecodedHere)
{
    testsupport::TempDir temp;
    const std::string path = temp / "photo.png";
    ASSERT_TRUE(Convert(Expand(kPhoto, QSize(1200, 800)), "PNG24:" + path));
    pictures::HelperSettings settings;
    settings.program = pictures::DecoderProgram();
    ASSERT_FALSE(settings.program.empty());
    // With a single helper each request goes to the same process, and Processes().at(0) is sure to
    // be the one that did the work.
    settings.helpers = 1;
    pictures::DecoderHelpers helpers(settings);
    const long helper = helpers.Processes().at(0);
    // Stays false through all the requests, so none of them is called off.
    const std::atomic<bool> never{false};
    const std::function<void(PictureLoad)> coarse = [](PictureLoad) {};
    for (const PictureRequest& request : {PictureRequest{Fit::Whole, {}}, PictureRequest{Fit::Clip, QSize(803, 374)},
                                          PictureRequest{Fit::Scale, QSize(500, 300)}}) {
        const PictureLoad there = helpers.Decode({path, request, coarse, never});
        ASSERT_TRUE(there.ok()) << there.error;
        PictureLoad here = LoadPictureFile(path, request);
        // The helper returns a scaled picture already reduced to the box, so the local one has to
        // take the same last step before they can be compared.
        if (request.fit == Fit::Scale)
            here = pictures::ReducedToFit(std::move(here), request.box);
        EXPECT_EQ(DifferentPixels(there.image, here.image), 0);
    }
    // Two signs that the helper lived through all three requests: none was replaced, and the
    // process is still the one noted at the start.
    EXPECT_EQ(helpers.Replaced(), 0);
    EXPECT_EQ(helpers.Processes().at(0), helper) << "the helper did not survive its thread";
}

TEST_F(PngFilesTest, NoiseAfterTheSignatureCannotBeDecoded)
{
    const std::string path = temp_ / "noise.png";
    // The signature is correct, so the file is taken for a PNG and the failure has to come from
    // reading its chunks.
    testsupport::WriteFile(path, std::string("\x89PNG\r\n\x1A\n", 8) + testsupport::RandomBytes(3000, 4));
    EXPECT_EQ(LoadPictureFile(path, {Fit::Whole, {}}).error, "cannot be decoded");
}

// ---------------------------------------------------------------------------
// Interlaced pictures in passes

struct PassesCase {
    const char* name;
    PictureRequest request;
};

void PrintTo(const PassesCase& c, std::ostream* os) { *os << c.name; }

class PngPassesTest : public ::testing::TestWithParam<PassesCase> {
protected:
    // Runs once for the whole suite, as making a picture of this size for each case would be slow.
    // The tests share the file and must only read it.
    static void SetUpTestSuite()
    {
        temp_ = new testsupport::TempDir;
        ASSERT_TRUE(Convert(Expand(kPhoto, QSize(1900, 1200)) + " -interlace PNG", "PNG24:" + (*temp_ / "i.png")));
    }
    static void TearDownTestSuite()
    {
        delete temp_;
        // Reset so that a repeated run of the suite in the same process starts from a clean
        // pointer.
        temp_ = nullptr;
    }
    static testsupport::TempDir* temp_;
};

testsupport::TempDir* PngPassesTest::temp_ = nullptr;

TEST_P(PngPassesTest, CoarsePicturesOfTheSamePartComeFirst)
{
    const std::string path = *temp_ / "i.png";
    std::vector<PictureLoad> early;
    // The first function is asked whether the picture is still wanted, the second receives each
    // coarse one. Here the answer is always yes, so the decode runs to its end.
    const EarlyPictures steps{[] { return true; }, [&](PictureLoad load) { early.push_back(std::move(load)); }};
    const PictureLoad full = LoadPictureFile(path, GetParam().request, &steps);
    ASSERT_TRUE(full.ok()) << full.error;
    const PictureLoad once = LoadPictureFile(path, GetParam().request);
    // Compares the images themselves, without a tolerance: handing out coarse pictures on the way
    // must not change the final one.
    EXPECT_TRUE(full.image == once.image) << "the last picture is the decode in one go";

    // After passes 1, 2, 3 and 5; reduced, never sharper than the reduced picture.
    ASSERT_GE(early.size(), GetParam().request.fit == Fit::Scale ? 3u : 4u);
    int lastWidth = 0;
    for (const PictureLoad& coarse : early) {
        EXPECT_TRUE(coarse.ok());
        EXPECT_EQ(coarse.part, full.part);
        EXPECT_EQ(coarse.ownSize, full.ownSize);
        EXPECT_LE(coarse.image.width(), full.image.width());
        EXPECT_GE(coarse.image.width(), lastWidth) << "each sharper than the one before";
        lastWidth = coarse.image.width();
        // Stretched over the part, a coarse picture is the picture, roughly.
        const QImage stretched = coarse.image.scaled(full.image.size());
        // Counts sampled points whose green is off by more than 64. For the whole 1900 x 1200
        // picture about 1550 points are looked at and fewer than 294 may be off, which allows for
        // the blur of an early pass but not for a shifted or wrong part.
        int off = 0;
        for (int y = 0; y < full.image.height(); y += 37)
            for (int x = 0; x < full.image.width(); x += 41)
                off += std::abs(qGreen(stretched.pixel(x, y)) - qGreen(full.image.pixel(x, y))) > 64;
        EXPECT_LT(off, full.image.width() / 41 * (full.image.height() / 37) / 5);
    }
}

// The clip of 829 x 420 is no multiple of 8 on either side, so its edge cuts through the 8 x 8
// pattern in which interlacing spreads the pixels.
const PassesCase kPasses[] = {
    {"Whole", {Fit::Whole, {}}},
    {"Clip", {Fit::Clip, QSize(829, 420)}},
    {"Scale", {Fit::Scale, QSize(600, 400)}},
};

INSTANTIATE_TEST_SUITE_P(Requests, PngPassesTest, ::testing::ValuesIn(kPasses),
                         [](const auto& info) { return std::string(info.param.name); });

// The first coarse picture turns the answer to no, so exactly one is shown. Being called off is
// not an error: ok() stays true while the image is null, so ok() alone does not tell that there is
// a picture to draw.
TEST(PngStepsTest, DecodeThatIsNoLongerWantedGivesNothing)
{
    testsupport::TempDir temp;
    const std::string path = temp / "i.png";
    ASSERT_TRUE(Convert(Expand(kPhoto, QSize(1900, 1200)) + " -interlace PNG", "PNG24:" + path));
    int shown = 0;
    const EarlyPictures steps{[&] { return shown == 0; }, [&](PictureLoad) { ++shown; }};
    const PictureLoad load = LoadPictureFile(path, {Fit::Whole, {}}, &steps);
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(load.ok());
    EXPECT_TRUE(load.image.isNull());
}

} // namespace
