// TIFF through our own decoder over libtiff: the pixels Qt's reader gives,
// cut or reduced as asked, for the kinds it takes; damaged strips; the files
// it leaves to Qt's reader; the same through a confined helper.

#include "pictures/DecoderHelpers.h"
#include "pictures/PictureFile.h"
#include "pictures/PictureScheduler.h"
#include "pictures/ProgressiveJpeg.h"
#include "pictures/TiffDecode.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

#include <QImageReader>
#include <QImageWriter>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

namespace {

using pictures::EarlyPictures;
using pictures::LoadPictureFile;
using pictures::PictureLoad;
using pictures::PictureRequest;
using Fit = PictureRequest::Fit;

// A photograph-like picture: gradients, noise, and alpha falling off where it has one.
QImage Picture(QSize size, bool alpha)
{
    // The generator starts from a fixed seed, so two calls with the same size and alpha give the
    // same pixels. The damage test relies on this: it calls this again for the picture its file
    // was written from, instead of keeping a copy.
    QImage out(size, QImage::Format_ARGB32);
    std::uint32_t seed = 12345;
    for (int y = 0; y < size.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            // The top five bits of the seed, so 0 to 31. Red then peaks at 223 + 31 = 254 and
            // green at 191 + 62 = 253. Blue is cut to its low eight bits and wraps, which gives it
            // hard edges among the gradients.
            const int noise = int(seed >> 27);
            // Alpha runs through the whole range, 0 included, so the cases with alpha also cover
            // fully transparent pixels, whose colour is lost once premultiplied.
            const int a = alpha ? (x * 7 + y * 3) % 256 : 255;
            row[x] = qRgba(std::min(255, x * 224 / size.width() + noise), std::min(255, y * 192 / size.height() + 2 * noise),
                           ((x + y) * 3 + noise) & 255, a);
        }
    }
    return out;
}

enum class Samples { Grey, Rgb, Rgba };

// The tables below fill this by position and leave the tail to the defaults, so a new field
// belongs at the end. When qtCompression is 0 or more, just size, samples and qtCompression count,
// and the values before it in such a row are fillers.
struct TiffCase {
    const char* name;
    QSize size;
    Samples samples = Samples::Rgb;
    int extra = -1; ///< the ExtraSamples value of RGBA; -1 for no tag
    int compression = COMPRESSION_LZW;
    int predictor = PREDICTOR_NONE;
    int rowsPerStrip = 16; ///< 0: tiles
    // Read only when rowsPerStrip is 0. TIFF wants both sides to be multiples of 16, as those in
    // the tables are.
    QSize tile = {};
    int orientation = 1;
    int qtCompression = -1; ///< written by Qt's writer with this compression instead
    int photometric = -1;   ///< to write another kind than samples says, at bits bits
    int bits = 8;
};

// GoogleTest finds this by its name and signature, and then prints the case's name in a failure
// instead of the raw bytes of the struct.
void PrintTo(const TiffCase& c, std::ostream* os) { *os << c.name; }

// Written by libtiff as the case says, from the picture's straight ARGB32.
bool WriteWithLibtiff(const std::string& path, const QImage& picture, const TiffCase& c)
{
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif)
        return false;
    const int spp = c.samples == Samples::Grey ? 1 : c.samples == Samples::Rgb ? 3 : 4;
    const int width = picture.width(), height = picture.height();
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, std::uint16_t(c.bits));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(spp));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 std::uint16_t(c.photometric >= 0 ? c.photometric
                                                  : spp == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, std::uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, std::uint16_t(c.compression));
    if (c.predictor != PREDICTOR_NONE)
        TIFFSetField(tif, TIFFTAG_PREDICTOR, std::uint16_t(c.predictor));
    if (c.orientation != 1)
        TIFFSetField(tif, TIFFTAG_ORIENTATION, std::uint16_t(c.orientation));
    // EXTRASAMPLE_UNSPECIFIED is 0, so the test has to be for 0 or more. With -1 the file has four
    // samples and no word on what the fourth one means.
    if (spp == 4 && c.extra >= 0) {
        const std::uint16_t extra = std::uint16_t(c.extra);
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (c.photometric == PHOTOMETRIC_PALETTE) {
        // One entry for each value a sample can have: 256 at 8 bits, where entry i is i * 257.
        // Green runs the other way, so index 10 is red 2570, green 62965, blue 2570. A reader that
        // took the index for a grey level would give visibly other pixels.
        std::vector<std::uint16_t> map(std::size_t(1) << c.bits);
        for (std::size_t i = 0; i < map.size(); ++i)
            map[i] = std::uint16_t(i * 65535 / (map.size() - 1));
        std::vector<std::uint16_t> reversed(map.rbegin(), map.rend());
        TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), reversed.data(), map.data());
    }
    const int bytes = c.bits / 8;
    // One sample of pixel (x, y), premultiplied where the alpha says it is.
    const auto sample = [&](int x, int y, int s) -> unsigned {
        QRgb p = picture.pixel(x, y);
        // Associated alpha means colours stored already multiplied by it. The other kinds keep the
        // picture's straight values, even where the file doesn't say what its fourth sample is.
        if (spp == 4 && c.extra == EXTRASAMPLE_ASSOCALPHA)
            p = qPremultiply(p);
        if (spp == 1)
            return unsigned(qGray(p));
        const int v[4] = {qRed(p), qGreen(p), qBlue(p), qAlpha(p)};
        return unsigned(v[s]);
    };
    const auto put = [&](unsigned char* at, unsigned v) {
        if (bytes == 2) {
            // Times 257 repeats the byte in both halves, so 0 stays 0, 128 becomes 0x8080 and 255
            // becomes 65535, the full sixteen-bit range. The bytes are in the machine's own order,
            // as libtiff takes them from its caller.
            const std::uint16_t wide = std::uint16_t(v * 257);
            std::memcpy(at, &wide, 2);
        } else {
            *at = static_cast<unsigned char>(v);
        }
    };
    bool ok = true;
    if (c.rowsPerStrip > 0) {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::uint32_t(c.rowsPerStrip));
        std::vector<unsigned char> row(std::size_t(width) * std::size_t(spp * bytes));
        for (int y = 0; y < height && ok; ++y) {
            for (int x = 0; x < width; ++x)
                for (int s = 0; s < spp; ++s)
                    put(&row[(std::size_t(x) * std::size_t(spp) + std::size_t(s)) * std::size_t(bytes)], sample(x, y, s));
            // Rows go in from the top down, because libtiff can't go back within a compressed
            // strip. It starts a new strip by itself after each rowsPerStrip rows.
            ok = TIFFWriteScanline(tif, row.data(), std::uint32_t(y), 0) >= 0;
        }
    } else {
        const int tw = c.tile.width(), th = c.tile.height();
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, std::uint32_t(tw));
        TIFFSetField(tif, TIFFTAG_TILELENGTH, std::uint32_t(th));
        // One byte a sample here, unlike the rows above, so a case with tiles keeps bits at 8.
        std::vector<unsigned char> tile(std::size_t(tw) * std::size_t(th) * std::size_t(spp));
        for (int ty = 0; ty < height && ok; ty += th) {
            for (int tx = 0; tx < width && ok; tx += tw) {
                // A tile is written at its full size even where the picture ends inside it, and
                // clearing it keeps the last tile's pixels out of the rest. With 301 x 203 in
                // tiles of 48 x 32, the last column starts at 288 and holds 13 columns of the
                // picture, and the last row of tiles starts at 192 and holds 11 rows.
                std::fill(tile.begin(), tile.end(), 0);
                for (int y = ty; y < std::min(height, ty + th); ++y)
                    for (int x = tx; x < std::min(width, tx + tw); ++x)
                        for (int s = 0; s < spp; ++s)
                            tile[(std::size_t(y - ty) * std::size_t(tw) + std::size_t(x - tx)) * std::size_t(spp) + std::size_t(s)] =
                                static_cast<unsigned char>(sample(x, y, s));
                ok = TIFFWriteTile(tif, tile.data(), std::uint32_t(tx), std::uint32_t(ty), 0, 0) >= 0;
            }
        }
    }
    // Closing writes out the directory, without which the file can't be read, and frees the
    // handle, so it is reached after a failed write as well.
    TIFFClose(tif);
    return ok;
}

// Makes the case's file by one of two writers, both from the same generated picture: libtiff
// directly for control over each tag, or Qt's writer for files as an application using Qt saves
// them.
bool Write(const std::string& path, const TiffCase& c)
{
    const QImage picture = Picture(c.size, c.samples == Samples::Rgba);
    if (c.qtCompression < 0)
        return WriteWithLibtiff(path, picture, c);
    QImageWriter writer(QString::fromStdString(path), "tiff");
    writer.setCompression(c.qtCompression);
    // Qt's writer chooses the samples from the image's format, so the picture is converted first.
    // An ARGB32 image would be written with alpha even if each pixel were opaque.
    const QImage kind = c.samples == Samples::Grey ? picture.convertToFormat(QImage::Format_Grayscale8)
                        : c.samples == Samples::Rgb ? picture.convertToFormat(QImage::Format_RGB32)
                                                    : picture;
    return writer.write(kind);
}

QImage QtDecode(const std::string& path)
{
    QImageReader reader(QString::fromStdString(path), "tiff");
    // Off by default in QImageReader. Without it the cases with an orientation would be compared
    // with the pixels as stored: orientation 6 turns a stored 301 x 203 into 203 x 301.
    reader.setAutoTransform(true);
    return reader.read();
}

// Pixels of ours that are not Qt's picture in our format; -1 for another size.
int DifferentPixels(const QImage& ours, const QImage& qt)
{
    // Zero then means the same size and the same pixels, and a check for 0 fails on either. Two
    // null images also give 0, so callers first make sure that there is a picture.
    if (ours.size() != qt.size())
        return -1;
    // Qt's picture is brought to our format, not ours to Qt's, so that a choice of format alone
    // doesn't count as a difference. The rows are then read as whole 32-bit pixels, so ours must
    // be in a format of that width.
    const QImage theirs = qt.convertToFormat(ours.format());
    int different = 0;
    for (int y = 0; y < ours.height(); ++y) {
        const auto* a = reinterpret_cast<const QRgb*>(ours.constScanLine(y));
        const auto* b = reinterpret_cast<const QRgb*>(theirs.constScanLine(y));
        for (int x = 0; x < ours.width(); ++x)
            different += a[x] != b[x];
    }
    return different;
}

// Each pixel the mean of the premultiplied source area it covers, in doubles.
std::vector<double> AreaMean(const QImage& picture, QSize to)
{
    // Premultiplied, so a pixel weighs in by its alpha. With straight values the hidden colour of
    // transparent pixels would tint the mean.
    const QImage in = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int sw = in.width(), sh = in.height(), dw = to.width(), dh = to.height();
    // The share of source [i, i + 1) in output pixel o, of from pixels reduced to to.
    const auto share = [](int i, int o, int from, int to) {
        // The overlap of two intervals on the output's axis. Reducing 3 pixels to 2, source 1
        // covers 0.667 to 1.333 and gives a third to output 0 and a third to output 1. Output 0
        // also gets two thirds from source 0, so its shares add up to 1 and no division is needed
        // afterwards.
        const double step = double(to) / from;
        return std::max(0.0, std::min((i + 1) * step, double(o + 1)) - std::max(i * step, double(o)));
    };
    // The mean is taken in two passes, first along the rows into this buffer of source height and
    // output width, then down the columns. That gives the same result as weighing whole
    // rectangles, because the area shared by two pixels is the product of the two shares.
    std::vector<double> across(std::size_t(sh) * std::size_t(dw) * 4, 0.0);
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x) {
            const QRgb p = reinterpret_cast<const QRgb*>(in.constScanLine(y))[x];
            const int o = int(x * double(dw) / sw);
            // In a reduction a source pixel is no wider than an output pixel, so it touches o and
            // at most o + 1. The neighbour before is tried as well in case the division rounded
            // up, and a pixel not touched gets a share of 0. This holds for reductions, not for
            // enlarging.
            for (int j = std::max(0, o - 1); j <= std::min(dw - 1, o + 1); ++j) {
                const double w = share(x, j, sw, dw);
                double* d = &across[(std::size_t(y) * std::size_t(dw) + std::size_t(j)) * 4];
                d[0] += w * qRed(p), d[1] += w * qGreen(p), d[2] += w * qBlue(p), d[3] += w * qAlpha(p);
            }
        }
    std::vector<double> out(std::size_t(dh) * std::size_t(dw) * 4, 0.0);
    for (int y = 0; y < sh; ++y) {
        const int o = int(y * double(dh) / sh);
        for (int j = std::max(0, o - 1); j <= std::min(dh - 1, o + 1); ++j) {
            const double w = share(y, j, sh, dh);
            for (std::size_t i = 0; i < std::size_t(dw) * 4; ++i)
                out[std::size_t(j) * std::size_t(dw) * 4 + i] += w * across[std::size_t(y) * std::size_t(dw) * 4 + i];
        }
    }
    return out;
}

// The largest difference of a channel between ours (premultiplied) and the mean.
double LargestDifference(const QImage& ours, const std::vector<double>& mean)
{
    // The mean is premultiplied, so ours has to be too. The index below uses our width, so the
    // mean must have been made for exactly this size, which the caller asserts first.
    const QImage in = ours.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    double largest = 0;
    for (int y = 0; y < in.height(); ++y)
        for (int x = 0; x < in.width(); ++x) {
            const QRgb p = reinterpret_cast<const QRgb*>(in.constScanLine(y))[x];
            const double* m = &mean[(std::size_t(y) * std::size_t(in.width()) + std::size_t(x)) * 4];
            const int v[4] = {qRed(p), qGreen(p), qBlue(p), qAlpha(p)};
            for (int c = 0; c < 4; ++c)
                largest = std::max(largest, std::abs(v[c] - m[c]));
        }
    return largest;
}

// Our decoder alone, on the file as the loader opens it: nullopt where it leaves the file to Qt's reader.
std::optional<PictureLoad> DecodeOurs(const std::string& path, const PictureRequest& request,
                                      const EarlyPictures* early = nullptr)
{
    // The descriptor is opened here and closed here, after the decode. A file that can't be opened
    // gives nullopt just like one left to Qt's reader, so the tests make sure that the file was
    // written before they read anything into a nullopt.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st;
    ::fstat(fd, &st);
    PictureRequest fitted = request;
    // A request for the whole picture comes with a default QSize, which is -1 x -1. This raises it
    // to 1 x 1 and leaves a real box as it is.
    fitted.box = fitted.box.expandedTo(QSize(1, 1));
    std::optional<PictureLoad> load = pictures::DecodeTiff(fd, std::uint64_t(st.st_size), ~std::uint64_t(0), fitted, early);
    ::close(fd);
    return load;
}

// Odd on both sides and no multiple of 16, so strips and tiles end past the picture's edge. With
// the default 16 rows a strip, the thirteenth and last one has 203 - 12 * 16 = 11 rows.
const QSize kOdd(301, 203);

// Each row differs from a plain one in a way that takes another path: the compression, the
// predictor, the layout, the alpha's meaning or the orientation. 1000 rows a strip puts a picture
// of 203 rows in a single strip, and 17 rows a strip cuts 1001 rows into 59, the last with 15.
const TiffCase kCases[] = {
    {"QtUncompressed", kOdd, Samples::Rgb, -1, 0, 1, 0, {}, 1, 0},
    {"QtLzw", kOdd, Samples::Rgb, -1, 0, 1, 0, {}, 1, 1},
    {"QtLzwAlpha", kOdd, Samples::Rgba, -1, 0, 1, 0, {}, 1, 1},
    {"QtLzwGrey", kOdd, Samples::Grey, -1, 0, 1, 0, {}, 1, 1},
    {"LzwPredictor", kOdd, Samples::Rgb, -1, COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
    {"Deflate", kOdd, Samples::Rgb, -1, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE, 7},
    {"DeflatePredictorGrey", kOdd, Samples::Grey, -1, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, 5},
    {"PackBits", kOdd, Samples::Rgb, -1, COMPRESSION_PACKBITS, PREDICTOR_NONE, 1},
    {"NoneOneStrip", kOdd, Samples::Rgb, -1, COMPRESSION_NONE, PREDICTOR_NONE, 1000},
    {"Tiles", kOdd, Samples::Rgb, -1, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 0, {48, 32}},
    {"TilesGrey", kOdd, Samples::Grey, -1, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE, 0, {16, 64}},
    {"TilesAssociatedAlpha", kOdd, Samples::Rgba, EXTRASAMPLE_ASSOCALPHA, COMPRESSION_LZW, PREDICTOR_NONE, 0, {32, 32}},
    {"AssociatedAlpha", kOdd, Samples::Rgba, EXTRASAMPLE_ASSOCALPHA, COMPRESSION_ADOBE_DEFLATE},
    {"UnassociatedAlpha", kOdd, Samples::Rgba, EXTRASAMPLE_UNASSALPHA, COMPRESSION_LZW, PREDICTOR_HORIZONTAL},
    {"UnspecifiedAlpha", kOdd, Samples::Rgba, EXTRASAMPLE_UNSPECIFIED, COMPRESSION_PACKBITS},
    {"AlphaWithoutExtraSamples", kOdd, Samples::Rgba, -1, COMPRESSION_NONE},
    {"Mirrored", kOdd, Samples::Rgb, -1, COMPRESSION_LZW, PREDICTOR_NONE, 16, {}, 2},
    {"UpsideDown", kOdd, Samples::Rgba, EXTRASAMPLE_UNASSALPHA, COMPRESSION_LZW, PREDICTOR_NONE, 9, {}, 3},
    {"Flipped", kOdd, Samples::Grey, -1, COMPRESSION_LZW, PREDICTOR_NONE, 16, {}, 4},
    {"Transposed", kOdd, Samples::Rgb, -1, COMPRESSION_LZW, PREDICTOR_NONE, 16, {}, 5},
    {"TurnedRight", kOdd, Samples::Rgb, -1, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, 11, {}, 6},
    {"TurnedRightTiles", kOdd, Samples::Rgb, -1, COMPRESSION_LZW, PREDICTOR_NONE, 0, {32, 16}, 6},
    {"Transverse", kOdd, Samples::Rgba, EXTRASAMPLE_ASSOCALPHA, COMPRESSION_LZW, PREDICTOR_NONE, 16, {}, 7},
    {"TurnedLeft", kOdd, Samples::Rgb, -1, COMPRESSION_LZW, PREDICTOR_NONE, 16, {}, 8},
    {"OnePixel", QSize(1, 1), Samples::Rgb},
    {"OneRow", QSize(157, 1), Samples::Rgba, EXTRASAMPLE_UNASSALPHA},
    {"OneColumn", QSize(1, 157), Samples::Grey, -1, COMPRESSION_LZW, PREDICTOR_NONE, 3},
    {"ManyThreads", QSize(1503, 1001), Samples::Rgb, -1, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, 17},
    {"ManyThreadsTilesTurned", QSize(1503, 1001), Samples::Rgba, EXTRASAMPLE_UNASSALPHA, COMPRESSION_ADOBE_DEFLATE,
     PREDICTOR_NONE, 0, {64, 48}, 8},
    {"ManyThreadsOneRowStrips", QSize(1201, 1001), Samples::Grey, -1, COMPRESSION_PACKBITS, PREDICTOR_NONE, 1},
};

// Writes the case's file and reads it with Qt before each test, so qt_ is the picture, upright,
// that our decoder is measured against. The three tests then ask DecodeOurs for it whole, cut and
// reduced. They go past the loader, which could otherwise pass with Qt's own result.
class TiffDecodeTest : public ::testing::TestWithParam<TiffCase> {
protected:
    void SetUp() override
    {
        path_ = temp_ / "picture.tif";
        ASSERT_TRUE(Write(path_, GetParam()));
        qt_ = QtDecode(path_);
        // A fatal failure in SetUp keeps the test's body from running, so the tests can use qt_
        // without looking at it again.
        ASSERT_FALSE(qt_.isNull());
    }

    testsupport::TempDir temp_;
    std::string path_;
    QImage qt_;
};

TEST_P(TiffDecodeTest, WholeIsWhatQtsReaderGives)
{
    const std::optional<PictureLoad> load = DecodeOurs(path_, {Fit::Whole, {}});
    ASSERT_TRUE(load) << "left to Qt's reader";
    ASSERT_TRUE(load->ok()) << load->error;
    EXPECT_EQ(load->ownSize, qt_.size());
    EXPECT_EQ(load->part, QRect(QPoint(0, 0), qt_.size()));
    EXPECT_EQ(DifferentPixels(load->image, qt_), 0);
    // Checked apart from the pixels, because DifferentPixels converts Qt's picture to our format
    // and wouldn't notice an opaque picture that came with an alpha channel.
    EXPECT_EQ(load->image.hasAlphaChannel(), GetParam().samples == Samples::Rgba);
}

TEST_P(TiffDecodeTest, ClipIsQtsPictureCut)
{
    // For an upright 301 x 203 the second box is 201 x 69, which ends inside strips and tiles. The
    // third is wider than any picture here, so the cut takes the full width and at most 40 rows.
    for (const QSize box : {QSize(83, 61), QSize(qt_.width() * 2 / 3 + 1, qt_.height() / 3 + 2), QSize(5000, 40)}) {
        const std::optional<PictureLoad> load = DecodeOurs(path_, {Fit::Clip, box});
        ASSERT_TRUE(load && load->ok());
        const QRect part(QPoint(0, 0), qt_.size().boundedTo(box));
        EXPECT_EQ(load->part, part);
        EXPECT_EQ(load->ownSize, qt_.size());
        EXPECT_EQ(DifferentPixels(load->image, qt_.copy(part)), 0) << box.width() << "x" << box.height();
    }
}

TEST_P(TiffDecodeTest, ScaleIsTheAreaMeanOfQtsPictureAtTheSizeItTakesInTheBox)
{
    for (const QSize box : {QSize(97, 40), QSize(40, 97), QSize(9, 9)}) {
        const std::optional<PictureLoad> load = DecodeOurs(path_, {Fit::Scale, box});
        ASSERT_TRUE(load && load->ok());
        const QSize size = pictures::FittedSize(qt_.size(), box);
        EXPECT_EQ(load->part, QRect(QPoint(0, 0), qt_.size()));
        ASSERT_EQ(load->image.size(), size) << box.width() << "x" << box.height();
        // Where the picture takes its own size in the box there is nothing to average, so the
        // pixels must be exactly Qt's. Otherwise each premultiplied channel may be off by one
        // level, which leaves room for rounding.
        if (size == qt_.size())
            EXPECT_EQ(DifferentPixels(load->image, qt_), 0);
        else
            EXPECT_LE(LargestDifference(load->image, AreaMean(qt_, size)), 1.0) << box.width() << "x" << box.height();
    }
}

// The names become part of the test names, so each must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, TiffDecodeTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TiffLoadTest, LoaderTakesTheCommonTiffsThroughOurDecoder)
{
    testsupport::TempDir temp;
    const std::string path = temp / "scan.tif";
    ASSERT_TRUE(Write(path, {"Lzw", QSize(640, 480), Samples::Rgb, -1, 0, 1, 0, {}, 1, 1}));
    // 640 x 480 fits a box of 100 x 100 by its width, and the height follows as 480 * 100 / 640 =
    // 75.
    const PictureLoad load = LoadPictureFile(path, {Fit::Scale, QSize(100, 100)});
    ASSERT_TRUE(load.ok()) << load.error;
    // Qt's reader cannot reduce: only our decoder gives less than the whole picture.
    EXPECT_EQ(load.image.size(), QSize(100, 75));
    EXPECT_EQ(load.ownSize, QSize(640, 480));
}

// Kinds outside the common ones: Qt's reader decodes them, as before.
const TiffCase kLeftToQt[] = {
    {"Sixteen", kOdd, Samples::Rgb, -1, COMPRESSION_LZW, PREDICTOR_NONE, 16, {}, 1, -1, -1, 16},
    {"Palette", kOdd, Samples::Grey, -1, COMPRESSION_LZW, PREDICTOR_NONE, 16, {}, 1, -1, PHOTOMETRIC_PALETTE},
    {"MinIsWhite", kOdd, Samples::Grey, -1, COMPRESSION_NONE, PREDICTOR_NONE, 16, {}, 1, -1, PHOTOMETRIC_MINISWHITE},
    {"Cmyk", kOdd, Samples::Rgba, -1, COMPRESSION_LZW, PREDICTOR_NONE, 16, {}, 1, -1, PHOTOMETRIC_SEPARATED},
};

class TiffLeftToQtTest : public ::testing::TestWithParam<TiffCase> {};

TEST_P(TiffLeftToQtTest, IsDecodedByQtsReaderAsBefore)
{
    testsupport::TempDir temp;
    const std::string path = temp / "other.tif";
    ASSERT_TRUE(Write(path, GetParam()));
    // An empty result, not one with an error, is how our decoder declines a file. The loader then
    // goes on to Qt's reader.
    EXPECT_FALSE(DecodeOurs(path, {Fit::Whole, {}}));
    const QImage qt = QtDecode(path);
    const PictureLoad load = LoadPictureFile(path);
    // Whether Qt's reader can read a kind is left open. The loader has to agree with it either
    // way, and pixels are compared only when there are some.
    EXPECT_EQ(load.ok(), !qt.isNull()) << load.error;
    if (!qt.isNull()) {
        EXPECT_TRUE(load.image == qt);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TiffLeftToQtTest, ::testing::ValuesIn(kLeftToQt),
                         [](const auto& info) { return std::string(info.param.name); });

// A Deflate file whose strip `broken` (or every strip, for -1) is noise.
bool WriteBroken(const std::string& path, QSize size, int rowsPerStrip, int broken)
{
    const QImage picture = Picture(size, false);
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif)
        return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(size.width()));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(size.height()));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, std::uint16_t(8));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(3));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, std::uint16_t(PHOTOMETRIC_RGB));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, std::uint16_t(COMPRESSION_ADOBE_DEFLATE));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::uint32_t(rowsPerStrip));
    bool ok = true;
    // Rounded up, so a short last strip counts: 97 rows at 10 a strip give (97 + 9) / 10 = 10
    // strips, the last with 7 rows.
    const int strips = (size.height() + rowsPerStrip - 1) / rowsPerStrip;
    for (int s = 0; s < strips && ok; ++s) {
        const int rows = std::min(rowsPerStrip, size.height() - s * rowsPerStrip);
        if (broken < 0 || s == broken) {
            const std::string noise = testsupport::RandomBytes(std::size_t(rows) * std::size_t(size.width()), unsigned(s + 1));
            // Stored as it is, without compressing, so the directory and the strip's place and
            // length are right and only the Deflate data is bad. The seed depends on the strip, so
            // the noise is the same in each run and differs between strips.
            ok = TIFFWriteRawStrip(tif, std::uint32_t(s), const_cast<char*>(noise.data()), tmsize_t(noise.size())) >= 0;
            continue;
        }
        std::vector<unsigned char> bytes;
        for (int y = s * rowsPerStrip; y < s * rowsPerStrip + rows; ++y)
            for (int x = 0; x < size.width(); ++x) {
                const QRgb p = picture.pixel(x, y);
                bytes.insert(bytes.end(), {static_cast<unsigned char>(qRed(p)), static_cast<unsigned char>(qGreen(p)),
                                           static_cast<unsigned char>(qBlue(p))});
            }
        ok = TIFFWriteEncodedStrip(tif, std::uint32_t(s), bytes.data(), tmsize_t(bytes.size())) >= 0;
    }
    TIFFClose(tif);
    return ok;
}

TEST(TiffDamageTest, BrokenStripIsTransparentAndTheRestShows)
{
    testsupport::TempDir temp;
    const std::string path = temp / "broken.tif";
    const QSize size(211, 97);
    ASSERT_TRUE(WriteBroken(path, size, 10, 3));
    ASSERT_TRUE(QtDecode(path).isNull()) << "Qt's reader gives up on the whole picture";
    // Going through RGB32 and back makes each pixel opaque in the format the loader is expected to
    // return, so pixels can be compared as they are.
    const QImage clean = Picture(size, false).convertToFormat(QImage::Format_RGB32).convertToFormat(QImage::Format_ARGB32);
    for (const PictureRequest& request : {PictureRequest{Fit::Whole, {}}, PictureRequest{Fit::Clip, QSize(100, 50)}}) {
        const PictureLoad load = LoadPictureFile(path, request);
        ASSERT_TRUE(load.ok()) << load.error;
        ASSERT_EQ(load.image.format(), QImage::Format_ARGB32);
        for (int y = 0; y < load.image.height(); ++y) {
            // Strip 3 at 10 rows a strip is rows 30 to 39. The cut to 50 rows still holds all of
            // it, so both requests meet the damage.
            const bool broken = y >= 30 && y < 40;
            for (int x = 0; x < load.image.width(); ++x)
                ASSERT_EQ(load.image.pixel(x, y), broken ? 0u : clean.pixel(x, y)) << x << "," << y;
        }
    }
    const PictureLoad reduced = LoadPictureFile(path, {Fit::Scale, QSize(50, 20)});
    ASSERT_TRUE(reduced.ok()) << reduced.error;
    EXPECT_TRUE(reduced.image.hasAlphaChannel());
    EXPECT_EQ(qAlpha(reduced.image.pixel(10, 0)), 255);
    // Source row 35 lies in the middle of the broken strip. At a height of 20 this picks row 20 *
    // 35 / 97 = 7, which covers source rows from about 34 to 39.
    EXPECT_LT(qAlpha(reduced.image.pixel(10, reduced.image.height() * 35 / 97)), 255);
}

TEST(TiffDamageTest, NothingThatDecodesFailsAsQtsReaderFailsIt)
{
    testsupport::TempDir temp;
    const std::string path = temp / "noise.tif";
    ASSERT_TRUE(WriteBroken(path, QSize(120, 40), 10, -1));
    // This asks only whether our decoder takes the file, not whether it decoded anything. It shows
    // that the error below comes after our decoder had its turn, and not from a file it declined.
    ASSERT_TRUE(DecodeOurs(path, {Fit::Whole, {}})) << "ours to decode";
    for (const PictureRequest& request : {PictureRequest{Fit::Whole, {}}, PictureRequest{Fit::Scale, QSize(30, 10)}}) {
        const PictureLoad load = LoadPictureFile(path, request);
        EXPECT_EQ(load.error, "cannot be decoded");
        EXPECT_TRUE(load.image.isNull());
    }
}

TEST(TiffDamageTest, SaysNothingOnStandardErrorThroughOursOrQtsReader)
{
    testsupport::TempDir temp;
    const std::string broken = temp / "broken.tif", noise = temp / "noise.tif", said = temp / "stderr.txt";
    ASSERT_TRUE(WriteBroken(broken, QSize(211, 97), 10, 3));
    ASSERT_TRUE(WriteBroken(noise, QSize(120, 40), 10, -1));
    // Anything still buffered goes out to the real standard error first, and the second flush
    // below sends what was said meanwhile to the file before descriptor 2 is put back.
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int into = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(into, 0);
    ::dup2(into, 2);
    // The results are kept and checked only after standard error is restored. An assertion that
    // returned in between would leave it pointing at the file for the tests that follow.
    const PictureLoad shown = LoadPictureFile(broken);
    const PictureLoad failed = LoadPictureFile(noise, {Fit::Scale, QSize(30, 10)});
    // Qt's reader uses libtiff too, after ours has quietened it.
    const QImage qt = QtDecode(broken);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(into);
    EXPECT_TRUE(shown.ok());
    EXPECT_FALSE(failed.ok());
    // A null picture shows that Qt's reader did meet the damage, so its silence means something.
    EXPECT_TRUE(qt.isNull());
    EXPECT_EQ(testsupport::ReadFile(said), "");
}

// Large enough for threads and for a coarse picture first.
class TiffLargeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // One file serves the whole suite, since the tests only read it and writing it is slow.
        // The directory is held by a pointer so that it is removed in TearDownTestSuite, not at
        // some point during static destruction.
        temp_ = new testsupport::TempDir;
        ASSERT_TRUE(Write(*temp_ / "large.tif", {"Large", QSize(2400, 1600), Samples::Rgb, -1, COMPRESSION_LZW,
                                                 PREDICTOR_HORIZONTAL, 64}));
    }
    static void TearDownTestSuite()
    {
        delete temp_;
        temp_ = nullptr;
    }
    static std::string Path() { return *temp_ / "large.tif"; }
    static testsupport::TempDir* temp_;
};

testsupport::TempDir* TiffLargeTest::temp_ = nullptr;

// The threads under the helper's filter and address-space limit: the same
// pixels as here, and no helper fails. (After a TIFF a helper retires: LibRaw
// has looked at it, for a RAW.)
TEST_F(TiffLargeTest, StripsOnThreadsInAConfinedHelperAreThePictureDecodedHere)
{
    pictures::HelperSettings settings;
    settings.program = pictures::DecoderProgram();
    ASSERT_FALSE(settings.program.empty());
    settings.helpers = 1;
    pictures::DecoderHelpers helpers(settings);
    // The flag by which a decode is called off. It stays false, so each request runs to its end.
    const std::atomic<bool> never{false};
    const std::function<void(PictureLoad)> coarse = [](PictureLoad) {};
    for (const PictureRequest& request : {PictureRequest{Fit::Whole, {}}, PictureRequest{Fit::Clip, QSize(829, 420)},
                                          PictureRequest{Fit::Scale, QSize(700, 500)}}) {
        const PictureLoad there = helpers.Decode({Path(), request, coarse, never});
        ASSERT_TRUE(there.ok()) << there.error;
        PictureLoad here = LoadPictureFile(Path(), request);
        // The helper's answer for a fitted request is already brought to the size for the box, so
        // the picture decoded here gets the same last step before the two are compared.
        if (request.fit == Fit::Scale)
            here = pictures::ReducedToFit(std::move(here), request.box);
        EXPECT_EQ(DifferentPixels(there.image, here.image), 0);
    }
    EXPECT_EQ(helpers.Replaced(), 0) << "a helper failed";
}

TEST_F(TiffLargeTest, FittedComesCoarseFirstThenAsDecodedInOneGo)
{
    std::vector<PictureLoad> early;
    // The first function is asked whether the picture is still wanted, and the second is handed
    // each early picture.
    const EarlyPictures steps{[] { return true; }, [&](PictureLoad load) { early.push_back(std::move(load)); }};
    const PictureRequest request{Fit::Scale, QSize(900, 500)};
    const PictureLoad full = LoadPictureFile(Path(), request, &steps);
    ASSERT_TRUE(full.ok()) << full.error;
    const PictureLoad once = LoadPictureFile(Path(), request);
    EXPECT_TRUE(full.image == once.image) << "the last picture is the decode in one go";
    ASSERT_EQ(early.size(), 1u);
    const PictureLoad& coarse = early[0];
    EXPECT_EQ(coarse.part, full.part);
    EXPECT_EQ(coarse.ownSize, full.ownSize);
    EXPECT_EQ(coarse.image.size(), QSize((full.image.width() + 1) / 2, (full.image.height() + 1) / 2)) << "half the size, for the box to stretch";
    // Each of its rows is a row of the picture, every other pixel: its own
    // where its strips were decoded first, else the nearest that was.
    const auto halfRow = [](const QImage& image, int y, int step) {
        std::string bytes;
        for (int x = 0; x < image.width(); x += step) {
            const QRgb p = image.pixel(x, y);
            bytes.append(reinterpret_cast<const char*>(&p), sizeof p);
        }
        return bytes;
    };
    // Keyed by every other pixel of a row, so a full row of 750 pixels gives a key as long as a
    // coarse row of 375. If two rows had the same key, the first would be kept.
    std::map<std::string, int> rows;
    for (int y = 0; y < full.image.height(); ++y)
        rows.emplace(halfRow(full.image, y, 2), y);
    int own = 0;
    for (int y = 0; y < coarse.image.height(); ++y) {
        const auto found = rows.find(halfRow(coarse.image, y, 1));
        ASSERT_NE(found, rows.end()) << "row " << y << " is not one of the picture's";
        // Coarse row y stands for row 2 * y of the full picture. It counts as its own when it
        // matches that row, and as borrowed when it matches another.
        own += found->second == 2 * y;
    }
    EXPECT_GT(own, 0);
    EXPECT_LT(own, coarse.image.height()) << "the coarse picture is not the whole picture";
}

TEST_F(TiffLargeTest, ReadAheadOnFewerThreadsGivesTheSamePicture)
{
    for (const Fit fit : {Fit::Whole, Fit::Clip, Fit::Scale}) {
        PictureRequest ahead{fit, QSize(900, 500)};
        // The two requests differ in this flag alone, so it may change how the decode is done but
        // not what comes out.
        ahead.ahead = true;
        const PictureLoad lean = LoadPictureFile(Path(), ahead);
        const PictureLoad quick = LoadPictureFile(Path(), {fit, QSize(900, 500)});
        ASSERT_TRUE(lean.ok() && quick.ok());
        EXPECT_EQ(lean.part, quick.part);
        EXPECT_TRUE(lean.image == quick.image);
    }
}

TEST_F(TiffLargeTest, DecodeThatIsNoLongerWantedGivesNothing)
{
    int shown = 0;
    // Wanted until the first early picture arrives and not after, so the decode is called off
    // between the coarse picture and the full one.
    const EarlyPictures steps{[&] { return shown == 0; }, [&](PictureLoad) { ++shown; }};
    const PictureLoad load = LoadPictureFile(Path(), {Fit::Scale, QSize(900, 500)}, &steps);
    EXPECT_EQ(shown, 1);
    // Giving up is not an error: the load is ok but has no image. A caller that can call a decode
    // off has to look at the image as well as at ok().
    EXPECT_TRUE(load.ok());
    EXPECT_TRUE(load.image.isNull());
}

} // namespace
