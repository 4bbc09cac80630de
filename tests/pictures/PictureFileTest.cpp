// Loading pictures: every format and orientation against Qt's own full,
// upright decode, and the files that must be refused before any decoding.

#include "pictures/DecodeBudget.h"
#include "pictures/PictureFile.h"

#include "tests/support/HostilePictures.h"
#include "tests/support/TempDir.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QTransform>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <jpeglib.h>

namespace {

using testsupport::HostileFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using pictures::LoadPictureFile;
using pictures::PictureLoad;
using pictures::PictureRequest;
using Fit = PictureRequest::Fit;

// ---------------------------------------------------------------------------
// Making pictures

// Like a photograph, and different everywhere: two gradients give every pixel
// its own colour, soft waves and fine grain give detail for the decoders to
// get wrong at region and block edges.
QImage Pattern(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    // A fixed seed makes the grain the same on each run, so two calls with equal sizes give equal
    // pictures and a failure can be repeated.
    quint32 seed = 12345;
    for (int y = 0; y < size.height(); ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            // Unsigned overflow wraps modulo 2^32, which is the modulus this generator needs; a
            // signed seed would make the wrap undefined behaviour.
            seed = seed * 1664525u + 1013904223u;
            // The top four bits give 0 to 15, so the grain runs from -8 to 7. The high bits of
            // such a generator vary far better than its low ones.
            const int grain = int(seed >> 28) - 8;
            // Red climbs from 10 at the left edge to 245 at the right, which leaves room for the
            // grain: 2 at the least, 252 at the most. The max() keeps a picture one pixel wide
            // from dividing by zero, as it does for the height in the next line.
            const int r = x * 235 / std::max(1, size.width() - 1) + 10 + grain;
            const int g = y * 235 / std::max(1, size.height() - 1) + 10 - grain;
            const int b = 128 + int(90 * std::sin(x / 23.0) * std::cos(y / 17.0)) + grain;
            line[x] = qRgb(std::clamp(r, 0, 255), std::clamp(g, 0, 255), std::clamp(b, 0, 255));
        }
    }
    return image;
}

// The picture as stored so that EXIF orientation o shows it upright.
QImage StoredFor(const QImage& upright, int orientation)
{
    // Each case undoes what a viewer does for that orientation. Orientation 6 is shown by a
    // quarter turn clockwise, so it is stored turned by 270 degrees; 5 and 7 are their own
    // inverses. Orientations 5 to 8 swap the sides: 1003x701 upright is stored as 701x1003.
    const QTransform quarter = QTransform().rotate(90);
    switch (orientation) {
    case 2: return upright.mirrored(true, false);
    case 3: return upright.mirrored(true, true);
    case 4: return upright.mirrored(false, true);
    case 5: return upright.transformed(quarter).mirrored(true, false);
    case 6: return upright.transformed(QTransform().rotate(270));
    case 7: return upright.transformed(quarter).mirrored(false, true);
    case 8: return upright.transformed(quarter);
    default: return upright;
    }
}

// Translates the EXIF number into Qt's flag for the same turn. In the cases here it matters for
// TIFF, whose writer is handed the orientation; a JPEG gets its tag from WithExifOrientation
// instead.
QImageIOHandler::Transformations QtTransformation(int orientation)
{
    switch (orientation) {
    case 2: return QImageIOHandler::TransformationMirror;
    case 3: return QImageIOHandler::TransformationRotate180;
    case 4: return QImageIOHandler::TransformationFlip;
    case 5: return QImageIOHandler::TransformationFlipAndRotate90;
    case 6: return QImageIOHandler::TransformationRotate90;
    case 7: return QImageIOHandler::TransformationMirrorAndRotate90;
    case 8: return QImageIOHandler::TransformationRotate270;
    default: return QImageIOHandler::TransformationNone;
    }
}

// Encodes in memory. The orientation is written as a transformation beside the pixels, so the
// caller must pass pixels already turned by StoredFor. A failed write is recorded as a test
// failure but does not stop the caller, which then goes on with whatever bytes there are. A
// quality of -1 leaves the choice to Qt.
std::string SaveWithQt(const QImage& image, const char* format, int quality = -1, bool progressive = false,
                       int orientation = 1)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    writer.setProgressiveScanWrite(progressive);
    if (orientation != 1)
        writer.setTransformation(QtTransformation(orientation));
    if (!writer.write(image))
        ADD_FAILURE() << "cannot write " << format << ": " << writer.errorString().toStdString();
    return bytes.toStdString();
}

// Qt means the file comes from SaveWithQt with the layout Qt picks; the other values go to
// EncodeJpeg. There the S values change the luma sampling factors, while Gray and Cmyk change the
// source pixels and the colour space.
enum class Sampling { Qt, S444, S422, S420, S440, Gray, Cmyk };

// JPEG layouts Qt's writer does not offer, straight from libjpeg.
std::string EncodeJpeg(const QImage& image, Sampling sampling, bool progressive)
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The standard error manager ends the process on a fatal error, so no setjmp is needed here
    // and an encoding failure cannot be mistaken for a result.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    // Starting from a null buffer and size zero, libjpeg allocates the output itself and enlarges
    // it as needed. That memory belongs to this function and has to be released with free().
    jpeg_mem_dest(&c, &out, &outSize);
    c.image_width = JDIMENSION(image.width());
    c.image_height = JDIMENSION(image.height());
    QImage source;
    if (sampling == Sampling::Gray) {
        source = image.convertToFormat(QImage::Format_Grayscale8);
        c.input_components = 1;
        c.in_color_space = JCS_GRAYSCALE;
    } else if (sampling == Sampling::Cmyk) {
        // Inverted CMYK, as Adobe writes it, with some black in it.
        source = QImage(image.size(), QImage::Format_RGB32);
        // The RGB32 image serves merely as a container with four bytes per pixel. The bytes are
        // copied in the order C, M, Y, K, so they do not depend on how the machine lays out a
        // QRgb.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QRgb p = image.pixel(x, y);
                // Inverted cyan is 255 - C, which is just the red value, and likewise for the
                // other two. The fourth byte runs from 255 down to 192 and starts over every 64
                // rows, which is a black of 0 to 63.
                const uchar q[4] = {uchar(qRed(p)), uchar(qGreen(p)), uchar(qBlue(p)), uchar(255 - y % 64)};
                std::memcpy(source.scanLine(y) + 4 * x, q, 4);
            }
        c.input_components = 4;
        c.in_color_space = JCS_CMYK;
    } else {
        source = image.convertToFormat(QImage::Format_RGB888);
        c.input_components = 3;
        c.in_color_space = JCS_RGB;
    }
    // The defaults depend on the input colour space and component count, so those must be set
    // before this call. Quality, sampling and progression must come after it, because it resets
    // them.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    // Component 0 is luma, or the only component of a grey picture. For colour the defaults are
    // 2x2 luma over 1x1 chroma, so both factors are written even when they are 1: S444 needs 1x1,
    // S422 2x1, S440 1x2 and S420 2x2.
    const int h = sampling == Sampling::S422 || sampling == Sampling::S420 ? 2 : 1;
    const int v = sampling == Sampling::S440 || sampling == Sampling::S420 ? 2 : 1;
    c.comp_info[0].h_samp_factor = h;
    c.comp_info[0].v_samp_factor = v;
    if (progressive)
        jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    // jpeg_write_scanlines advances next_scanline itself, which is what ends the loop.
    while (c.next_scanline < c.image_height) {
        // libjpeg's row type is not const although the compressor just reads the row, hence the
        // cast. constScanLine avoids detaching a shared image.
        JSAMPROW row = const_cast<uchar*>(source.constScanLine(int(c.next_scanline)));
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // The pointer and size are final only once jpeg_finish_compress has flushed the destination.
    // Destroying the compressor leaves this buffer alone, so it is copied and then freed by hand.
    std::string bytes(reinterpret_cast<char*>(out), outSize);
    std::free(out);
    return bytes;
}

// An APP1 segment carrying only the orientation, put right after SOI.
std::string WithExifOrientation(const std::string& jpeg, int orientation, bool bigEndian)
{
    // A TIFF header: the byte order mark, the number 42 and the offset 8, where the directory
    // follows at once. The explicit length of 8 is needed because the literals contain zero bytes,
    // at which a plain C string would end.
    std::string tiff = bigEndian ? std::string("MM\0\x2A\0\0\0\x08", 8) : std::string("II\x2A\0\x08\0\0\0", 8);
    auto put16 = [&](int v) {
        const char b[2] = {char(v & 0xFF), char(v >> 8)};
        tiff += bigEndian ? std::string{b[1], b[0]} : std::string{b[0], b[1]};
    };
    put16(1);      // one entry
    put16(0x0112); // orientation
    put16(3);      // SHORT
    // The count is a 32-bit 1, written as two 16-bit halves, so the half holding the 1 comes last
    // in big-endian order and first in little-endian order.
    if (bigEndian) {
        put16(0);
        put16(1); // count
    } else {
        put16(1);
        put16(0);
    }
    // A SHORT sits at the start of the four-byte value field in either byte order, so the
    // orientation comes first and the padding after it.
    put16(orientation);
    put16(0);
    put16(0);      // no next IFD
    put16(0);
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    // The segment length counts its own two bytes but not the marker. Here that is 6 for the Exif
    // prefix, 8 for the header and 18 for the directory, plus 2: 34. It is big-endian as JPEG
    // demands, whatever order the TIFF part uses.
    const int length = int(payload.size()) + 2;
    const std::string segment = std::string("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + payload;
    return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

// A GIF with a 6x6x6 colour cube, its LZW kept to 9-bit literal codes.
struct GifFrame {
    // Where the frame lies on the screen. It need not fit: GifClaiming places a frame far outside
    // a screen of no size.
    QRect rect;
    QImage image; // rect's size
};

// Maps each channel to one of six levels and returns an index from 0 to 215 into the table
// EncodeGif writes. (0, 102, 204) gives levels 0, 2 and 4, so index 16, whose table entry is (0,
// 102, 204) again. Colours made of multiples of 51 thus survive exactly.
uchar CubeIndex(QRgb p)
{
    return uchar(qRed(p) * 6 / 256 * 36 + qGreen(p) * 6 / 256 * 6 + qBlue(p) * 6 / 256);
}

// Writes the screen and one global colour table, then a descriptor and LZW data for each frame.
// The sizes and positions are 16-bit, so 65535 is the largest that can be claimed. A frame's
// pixels come from its image while the size written comes from its rect, so the two must agree.
std::string EncodeGif(QSize screen, const std::vector<GifFrame>& frames)
{
    std::string out = "GIF89a";
    auto put16 = [&](int v) { out += char(v & 0xFF); out += char((v >> 8) & 0xFF); };
    put16(screen.width());
    put16(screen.height());
    out += char(0xF7); // global table of 256
    out += '\0';
    out += '\0';
    // The first 216 entries are the colour cube in the order CubeIndex counts it, blue fastest.
    // The rest are greys that CubeIndex does not produce; they fill up the 256 entries that the
    // flags byte promises.
    for (int i = 0; i < 256; ++i) {
        if (i < 216) {
            out += char(i / 36 * 51);
            out += char(i / 6 % 6 * 51);
            out += char(i % 6 * 51);
        } else {
            out += std::string(3, char(i));
        }
    }
    for (const GifFrame& f : frames) {
        out += ',';
        put16(f.rect.x());
        put16(f.rect.y());
        put16(f.rect.width());
        put16(f.rect.height());
        out += '\0';
        // A minimum code size of 8 makes 256 the clear code and 257 the end code, and starts the
        // codes at 9 bits, the width putCode uses throughout.
        out += char(8);
        std::string data;
        quint32 acc = 0;
        int bits = 0;
        auto putCode = [&](int code) {
            // Codes are packed from the lowest bit up. At most 7 bits are left over from the code
            // before, so the accumulator holds no more than 16. The opening 256 gives a zero byte
            // and leaves a single 1 bit waiting.
            acc |= quint32(code) << bits;
            bits += 9;
            while (bits >= 8) {
                data += char(acc & 0xFF);
                acc >>= 8;
                bits -= 8;
            }
        };
        int sinceClear = 0;
        putCode(256);
        for (int y = 0; y < f.image.height(); ++y)
            for (int x = 0; x < f.image.width(); ++x) {
                // A decoder adds a table entry for each literal after the first, starting at 258,
                // and widens its codes to 10 bits when the table reaches 512. Clearing after 250
                // literals keeps it at 507 or below, so 9 bits stay right. A larger limit here
                // would garble the picture.
                if (sinceClear == 250) {
                    putCode(256);
                    sinceClear = 0;
                }
                putCode(CubeIndex(f.image.pixel(x, y)));
                ++sinceClear;
            }
        putCode(257);
        // The end code rarely finishes on a byte boundary; its last bits go out padded with zeros.
        if (bits > 0)
            data += char(acc & 0xFF);
        // GIF data comes in blocks of at most 255 bytes, each led by its length. A length of zero
        // ends the frame's data, so no empty block may be written here; when the data is a
        // multiple of 255, the loop simply stops.
        for (std::size_t at = 0; at < data.size(); at += 255) {
            const std::string block = data.substr(at, 255);
            out += char(block.size());
            out += block;
        }
        out += '\0';
    }
    out += ';';
    return out;
}

// Builds a plain grey TGA with its sizes in little-endian order. The format has no signature at
// its start, which makes it a good test that content without a known signature is refused.
std::string EncodeTga(QSize size)
{
    std::string out(18, '\0');
    out[2] = 2; // uncompressed true colour
    out[12] = char(size.width() & 0xFF);
    out[13] = char(size.width() >> 8);
    out[14] = char(size.height() & 0xFF);
    out[15] = char(size.height() >> 8);
    out[16] = 24;
    out[17] = 0x20;
    out += std::string(std::size_t(size.width() * size.height() * 3), '\x80');
    return out;
}

// ---------------------------------------------------------------------------
// Comparing

QImage Comparable(const QImage& image) { return image.convertToFormat(QImage::Format_ARGB32); }

// Per channel, in levels of 255.
double MeanDifference(const QImage& a, const QImage& b)
{
    // The largest difference there can be, so a wrong size fails every limit the tests compare it
    // with, even the tolerance of 255 given to grey and CMYK pictures.
    if (a.size() != b.size())
        return 255;
    const QImage x = Comparable(a), y = Comparable(b);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        // ARGB32 has four bytes per pixel whatever the source format was, so whole rows can be
        // walked as bytes. Alpha counts as a channel: if two opaque pictures differ by 4 in red,
        // green and blue, the mean is 3.
        const uchar* p = x.constScanLine(row);
        const uchar* q = y.constScanLine(row);
        for (int i = 0; i < x.width() * 4; ++i)
            sum += std::abs(int(p[i]) - int(q[i]));
    }
    return sum / (double(x.width()) * x.height() * 4);
}

// How many pixels differ, so a failure says how badly.
qint64 DifferentPixels(const QImage& a, const QImage& b)
{
    // Not zero, so that comparing the result with 0 fails for a wrong size. Two null images do
    // count as equal, which is why callers first make sure the pictures were decoded.
    if (a.size() != b.size())
        return -1;
    const QImage x = Comparable(a), y = Comparable(b);
    qint64 count = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col)
            count += x.pixel(col, row) != y.pixel(col, row);
    return count;
}

// The reference decode. Qt applies the stored orientation only when auto transform is switched on.
// The format is given by the caller because PictureTest names its files misleadingly. A failure
// gives a null image.
QImage QtDecode(const std::string& path, const char* format)
{
    QImageReader reader(QString::fromStdString(path), format);
    reader.setAutoTransform(true);
    return reader.read();
}

// Without a box the request holds an invalid QSize, so callers leave it out with Fit::Whole and
// pass one with Clip and Scale.
PictureLoad Load(const std::string& path, Fit fit, QSize box = {})
{
    PictureRequest request;
    request.fit = fit;
    request.box = box;
    return LoadPictureFile(path, request);
}

// ---------------------------------------------------------------------------
// Every format, orientation and layout against Qt's full upright decode

struct PictureCase {
    const char* name;
    const char* format; // Qt's name for it
    // The size as shown, after the orientation is applied; for orientations 5 to 8 the stored file
    // has the sides swapped.
    QSize upright;
    // The box for the Clip and Scale tests; the Whole test does not use it.
    QSize box;
    int orientation = 1;
    Sampling sampling = Sampling::Qt;
    bool progressive = false;
    bool bigEndianExif = false;
    // The limit for MeanDifference, which has to stay below it. The GIF case raises it because six
    // levels per channel are coarse: a value of 42 becomes 0. A limit of 255 accepts whatever
    // colours come out but still fails on a wrong size.
    double lossTolerance = 8; // against the pattern itself
};

// googletest finds this by its argument type and prints the case in words when a test fails;
// otherwise it would dump the bytes of the struct.
void PrintTo(const PictureCase& c, std::ostream* os)
{
    *os << c.name << " (" << c.format << " " << c.upright.width() << "x" << c.upright.height() << ", box "
        << c.box.width() << "x" << c.box.height() << ", orientation " << c.orientation << ")";
}

// Neither side is a multiple of 8 or 16 (1003 is 62 * 16 + 11, 701 is 43 * 16 + 13), so the JPEG
// cases end in partial blocks. Once the picture is turned or mirrored, those blocks lie at the top
// or left, where a wrong offset shows.
const QSize kBig(1003, 701);
const QSize kBox(300, 200);

// The first member becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores. Fields left out take the defaults of PictureCase, which is why a late
// one such as the tolerance needs those before it spelled out.
const PictureCase kPictures[] = {
    {"JpegUpright", "jpeg", kBig, kBox, 1},
    {"JpegMirrored", "jpeg", kBig, kBox, 2},
    {"JpegUpsideDown", "jpeg", kBig, kBox, 3},
    {"JpegFlipped", "jpeg", kBig, kBox, 4},
    {"JpegTransposed", "jpeg", kBig, kBox, 5},
    {"JpegTurnedClockwise", "jpeg", kBig, kBox, 6},
    {"JpegTransverse", "jpeg", kBig, kBox, 7},
    {"JpegTurnedAnticlockwise", "jpeg", kBig, kBox, 8},
    {"JpegBigEndianExif", "jpeg", kBig, kBox, 6, Sampling::Qt, false, true},
    {"JpegSmallerThanBox", "jpeg", QSize(90, 60), kBox, 6},
    {"JpegWiderButShorterThanBox", "jpeg", QSize(640, 120), kBox, 3},
    {"JpegEighthScale", "jpeg", kBig, QSize(100, 80), 8},
    {"JpegQuarterScale", "jpeg", kBig, QSize(240, 160), 1},
    {"JpegRegionOnBlockEdges", "jpeg", QSize(1024, 768), QSize(320, 240), 3, Sampling::S420},
    {"JpegProgressiveUpsideDown", "jpeg", kBig, kBox, 3, Sampling::Qt, true},
    {"JpegProgressiveTurned", "jpeg", kBig, kBox, 6, Sampling::S444, true},
    {"Jpeg444Transverse", "jpeg", kBig, kBox, 7, Sampling::S444},
    {"Jpeg422UpsideDown", "jpeg", kBig, kBox, 3, Sampling::S422},
    {"Jpeg440Turned", "jpeg", kBig, kBox, 6, Sampling::S440},
    {"Jpeg420Flipped", "jpeg", kBig, kBox, 4, Sampling::S420},
    // Grey and CMYK change the colours by design: no likeness to the pattern.
    {"JpegGreyTurnedAnticlockwise", "jpeg", kBig, kBox, 8, Sampling::Gray, false, false, 255},
    {"JpegCmykMirrored", "jpeg", kBig, kBox, 2, Sampling::Cmyk, false, false, 255},
    {"Png", "png", kBig, kBox},
    {"PngSmallerThanBox", "png", QSize(90, 60), kBox},
    {"Gif", "gif", kBig, kBox, 1, Sampling::Qt, false, false, 30},
    {"Bmp", "bmp", kBig, kBox},
    {"Webp", "webp", kBig, kBox},
    {"Tiff", "tiff", kBig, kBox},
    {"TiffTurnedClockwise", "tiff", kBig, kBox, 6},
    {"TiffTransverse", "tiff", QSize(90, 60), kBox, 7},
};

// Writes one file per case from the pattern and keeps two references for the tests: the pattern
// itself and Qt's decode of that file.
class PictureTest : public testing::TestWithParam<PictureCase> {
protected:
    void SetUp() override
    {
        const PictureCase& c = GetParam();
        pattern_ = Pattern(c.upright);
        // The pattern is turned away from upright before encoding, so a decoder that honours the
        // orientation gets pattern_ back and one that ignores it does not.
        const QImage stored = StoredFor(pattern_, c.orientation);
        std::string bytes;
        const std::string format = c.format;
        if (format == "jpeg") {
            bytes = c.sampling == Sampling::Qt ? SaveWithQt(stored, "jpeg", 90, c.progressive)
                                               : EncodeJpeg(stored, c.sampling, c.progressive);
            // Upright pictures get no Exif segment, so orientation 1 also covers a JPEG that
            // states no orientation.
            if (c.orientation != 1)
                bytes = WithExifOrientation(bytes, c.orientation, c.bigEndianExif);
        } else if (format == "gif") {
            bytes = EncodeGif(stored.size(), {{QRect(QPoint(0, 0), stored.size()), stored}});
        } else {
            bytes = SaveWithQt(stored, c.format, format == "webp" ? 100 : -1, false, c.orientation);
        }
        // Named as another format: only the content may count.
        path_ = dir_ / (format == "png" ? "picture.jpg" : "picture.png");
        WriteFile(path_, bytes);
        full_ = QtDecode(path_, c.format);
        // A failed assertion in SetUp keeps the test body from running, so the tests may take
        // full_ to be a real picture. The size check catches a missed quarter turn; a missed
        // mirroring keeps the size and shows up in the comparison with pattern_.
        ASSERT_FALSE(full_.isNull());
        ASSERT_EQ(full_.size(), c.upright) << "the reference decode is not upright";
    }

    // Declared before path_, which is a name inside it.
    TempDir dir_;
    std::string path_;
    QImage pattern_;
    QImage full_; // Qt's own full, upright decode
};

TEST_P(PictureTest, WholeIsTheFullUprightDecode)
{
    const PictureLoad load = Load(path_, Fit::Whole);
    ASSERT_TRUE(load.ok()) << load.error;
    EXPECT_EQ(load.ownSize, GetParam().upright);
    EXPECT_EQ(load.part, QRect(QPoint(0, 0), GetParam().upright));
    // No tolerance, even for lossy formats: decoding the same bytes has to give the very pixels Qt
    // gives.
    EXPECT_EQ(DifferentPixels(load.image, full_), 0);
    // Not only like Qt: like the picture that was taken.
    EXPECT_LT(MeanDifference(load.image, pattern_), GetParam().lossTolerance);
}

TEST_P(PictureTest, ClipIsTheTopLeftRegionOfTheFullDecode)
{
    const PictureCase& c = GetParam();
    const PictureLoad load = Load(path_, Fit::Clip, c.box);
    ASSERT_TRUE(load.ok()) << load.error;
    // The smaller side is taken in each direction on its own: a 640x120 picture in a 300x200 box
    // gives a region of 300x120. Clip does not scale, so the image has exactly that size.
    const QRect region(QPoint(0, 0), c.upright.boundedTo(c.box));
    EXPECT_EQ(load.ownSize, c.upright);
    EXPECT_EQ(load.part, region);
    ASSERT_EQ(load.image.size(), region.size());
    EXPECT_EQ(DifferentPixels(load.image, full_.copy(region)), 0);
}

TEST_P(PictureTest, ScaleStretchedOverTheBoxLooksLikeTheFullDecodeStretched)
{
    const PictureCase& c = GetParam();
    const PictureLoad load = Load(path_, Fit::Scale, c.box);
    ASSERT_TRUE(load.ok()) << load.error;
    EXPECT_EQ(load.ownSize, c.upright);
    EXPECT_EQ(load.part, QRect(QPoint(0, 0), c.upright));
    // The decoder may return more pixels than the box needs but not fewer, unless the picture
    // itself has fewer: for 90x60 in a 300x200 box, 90x60 is enough.
    const QSize least = c.box.boundedTo(c.upright);
    EXPECT_GE(load.image.width(), least.width());
    EXPECT_GE(load.image.height(), least.height());
    // A reduced decode is demanded only where half the size would still fill the box in both
    // directions. 640x120 in a 300x200 box is left out: 600 fits within 640, but 400 is more than
    // 120.
    if (std::string(c.format) == "jpeg" && c.box.width() * 2 <= c.upright.width()
        && c.box.height() * 2 <= c.upright.height()) {
        EXPECT_LT(load.image.width(), c.upright.width()) << "JPEG scales while decoding";
    }
    // The decoded size is up to the loader, so both pictures are stretched over the same box
    // before they are compared. Reducing while decoding filters differently from Qt's scaling,
    // hence a mean difference of up to 3 levels rather than equal pixels.
    const QImage shown = load.image.scaled(c.box, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QImage expected = full_.scaled(c.box, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    EXPECT_LE(MeanDifference(shown, expected), 3.0);
}

INSTANTIATE_TEST_SUITE_P(Formats, PictureTest, testing::ValuesIn(kPictures),
                         [](const testing::TestParamInfo<PictureCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Headers claiming more than may be decoded: refused before decoding

void PutBigEndian(std::string& bytes, std::size_t at, quint32 value, int size)
{
    // Overwrites size bytes in place, highest first, so they must already exist. 60000 is 0xEA60
    // and becomes EA 60 in two bytes; higher bits that do not fit are dropped.
    for (int i = 0; i < size; ++i)
        bytes[at + std::size_t(i)] = char(value >> (8 * (size - 1 - i)));
}

void PutLittleEndian(std::string& bytes, std::size_t at, quint32 value, int size)
{
    // The same with the lowest byte first: 60000 in four bytes becomes 60 EA 00 00.
    for (int i = 0; i < size; ++i)
        bytes[at + std::size_t(i)] = char(value >> (8 * i));
}

// The CRC that PNG uses, over the bytes from `from` up to but not including `to`, computed bit by
// bit since it covers just a few bytes here.
quint32 Crc32(const std::string& bytes, std::size_t from, std::size_t to)
{
    quint32 crc = 0xFFFFFFFFu;
    for (std::size_t i = from; i < to; ++i) {
        crc ^= uchar(bytes[i]);
        // 0u - (crc & 1u) is all ones when the lowest bit is set and zero otherwise, so the
        // polynomial is applied just for the bits that call for it.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// 60000 still fits the 16-bit size fields of JPEG. The product, 3.6 billion pixels, is more than a
// signed 32-bit integer holds, so it also exercises the arithmetic of the size check.
const QSize kHuge(60000, 60000);

// Encodes a real 64x64 JPEG and changes nothing but the size in its frame header, so what stands
// out about the file is the claim itself.
std::string JpegClaiming(QSize size, Sampling sampling, bool progressive)
{
    const QImage small = Pattern(QSize(64, 64));
    std::string bytes = sampling == Sampling::Qt ? SaveWithQt(small, "jpeg", 90, progressive)
                                                 : EncodeJpeg(small, sampling, progressive);
    // Starts after the two bytes of SOI and steps from segment to segment rather than searching
    // for the marker's bytes, which could also turn up inside a table. The bound guarantees that
    // the size fields, up to at + 8, lie within the file.
    for (std::size_t at = 2; at + 9 < bytes.size();) {
        const uchar marker = uchar(bytes[at + 1]);
        if (marker == 0xC0 || marker == 0xC2) {
            // After the marker come two bytes of length and one of precision, then the height and,
            // after it, the width. 0xC0 is a baseline frame, 0xC2 a progressive one.
            PutBigEndian(bytes, at + 5, quint32(size.height()), 2);
            PutBigEndian(bytes, at + 7, quint32(size.width()), 2);
            return bytes;
        }
        // The stored length includes its own two bytes but not the two of the marker, hence the 2
        // added.
        at += 2 + (uchar(bytes[at + 2]) << 8 | uchar(bytes[at + 3]));
    }
    ADD_FAILURE() << "no frame header";
    return bytes;
}

std::string PngClaiming(QSize size)
{
    std::string bytes = SaveWithQt(Pattern(QSize(8, 8)), "png");
    // The signature takes 8 bytes and the chunk's length and type 8 more, so width and height lie
    // at 16 and 20. The CRC at 29 covers the type and the data, bytes 12 to 28, and must therefore
    // be computed after both sizes are in place.
    PutBigEndian(bytes, 16, quint32(size.width()), 4);
    PutBigEndian(bytes, 20, quint32(size.height()), 4);
    PutBigEndian(bytes, 29, Crc32(bytes, 12, 29), 4); // libpng checks the header's CRC
    return bytes;
}

std::string BmpClaiming(QSize size)
{
    std::string bytes = SaveWithQt(Pattern(QSize(8, 8)), "bmp");
    // The file header takes 14 bytes and the size of the info header 4, which puts the width at 18
    // and the height at 22, both little-endian.
    PutLittleEndian(bytes, 18, quint32(size.width()), 4);
    PutLittleEndian(bytes, 22, quint32(size.height()), 4);
    return bytes;
}

std::string TiffClaiming(QSize size)
{
    std::string bytes = SaveWithQt(Pattern(QSize(8, 8)), "tiff");
    // A TIFF states its byte order in its first two bytes, II or MM. Reading and patching both
    // follow it, so this works whichever order Qt writes.
    const bool little = bytes[0] == 'I';
    auto get = [&](std::size_t at, int n) {
        quint32 v = 0;
        for (int i = 0; i < n; ++i)
            v |= quint32(uchar(bytes[at + std::size_t(i)])) << (8 * (little ? i : n - 1 - i));
        return v;
    };
    auto put = [&](std::size_t at, quint32 v, int n) {
        little ? PutLittleEndian(bytes, at, v, n) : PutBigEndian(bytes, at, v, n);
    };
    // Bytes 4 to 7 hold the offset of the first directory: a 16-bit count followed by entries of
    // 12 bytes. An entry is a tag (2), a type (2), a count (4) and a value (4).
    const std::size_t ifd = get(4, 4);
    for (quint32 i = 0, count = get(ifd, 2); i < count; ++i) {
        const std::size_t entry = ifd + 2 + 12 * i;
        const quint32 tag = get(entry, 2);
        // Tags 256 and 257 are width and height. Type 3 is a 16-bit SHORT kept in the first two
        // bytes of the value field; otherwise the value is written as 32 bits. Writing four bytes
        // for a SHORT in big-endian order would leave zeros where the value is read.
        if (tag == 256 || tag == 257)
            put(entry + 8, quint32(tag == 256 ? size.width() : size.height()), get(entry + 2, 2) == 3 ? 2 : 4);
    }
    return bytes;
}

std::string WebpCanvasClaiming(QSize size)
{
    // A RIFF header and a VP8X chunk with no image data after it, 30 bytes in all. The RIFF size
    // 0x16 is 22: 4 for WEBP, 8 for the chunk's header and 10 for its content. The canvas is
    // stored as width and height minus one, 24 bits each, after four bytes of flags.
    std::string bytes = std::string("RIFF\x16\0\0\0WEBPVP8X\x0A\0\0\0", 20) + std::string(10, '\0');
    PutLittleEndian(bytes, 24, quint32(size.width() - 1), 3);
    PutLittleEndian(bytes, 27, quint32(size.height() - 1), 3);
    return bytes;
}

// The frame holds just 2x2 pixels. What is large is the screen or, with a screen of 0x0, the
// extent the frame's position implies: 65000 + 2 on each side.
std::string GifClaiming(QSize screen, QPoint frameAt)
{
    return EncodeGif(screen, {{QRect(frameAt, QSize(2, 2)), Pattern(QSize(2, 2))}});
}

// On another thread, so that a hang fails the test instead of stalling it.
PictureLoad LoadOrGiveUp(const std::string& path, const PictureRequest& request = {})
{
    // The path and request are captured by value, so the thread does not depend on the caller's
    // arguments. get() below hands on the result, or rethrows what the load threw.
    auto pending = std::async(std::launch::async, [path, request] { return LoadPictureFile(path, request); });
    if (pending.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
        ADD_FAILURE() << "loading " << path << " hangs";
        // A reader blocked on a FIFO gets its end of file.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        // With O_NONBLOCK the open fails at once if nobody is reading the FIFO, so this cannot
        // block in turn. Opening and closing the writing end is what lets a blocked reader go.
        if (fd >= 0)
            ::close(fd);
    }
    return pending.get();
}

// Bytes the process has read with read(2) and its kin, or -1.
long long BytesRead()
{
    // The file holds lines such as "rchar: 1234", so the key is read together with its colon. The
    // count covers the whole process, which is why it also sees what LoadOrGiveUp reads on its
    // other thread.
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = -1;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

// Every case is a small picture or a few megabytes with a long hole after
// it: a reader that reads the hole reads gigabytes.
constexpr long long kMostRead = 48ll << 20;
// 64 bits wide, because 40 * kGb is 42949672960 and would not fit in 32.
constexpr std::uint64_t kGb = std::uint64_t(1) << 30;

// The tests compare these texts with the loader's error as a whole, so a change of wording there
// has to be made here too.
constexpr char kTooLarge[] = "too large to show";
constexpr char kOverlong[] = "longer than its picture could need";

struct HostileCase {
    const char* name;
    // A function rather than the bytes themselves, so that a large file is built when its own test
    // runs and not for the whole table at program start.
    HostileFile (*make)();
    const char* error; ///< "" for a picture that must load
    Fit fit = Fit::Whole;
    QSize ownSize = {}; ///< of one that loads
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// A file with nothing after its bytes: the second member is the length of the hole that follows
// them.
HostileFile Plain(std::string bytes) { return {std::move(bytes), 0}; }

// The Fit matters where a small part might seem cheap. The 16000x16000 progressive JPEG has three
// full-size components of 256 million coefficients at two bytes each, about 1.5 GB, however little
// of it the Clip shows.
const HostileCase kHostile[] = {
    // Headers claiming more than may be decoded: refused before decoding.
    {"PngHeader", [] { return Plain(PngClaiming(kHuge)); }, kTooLarge},
    {"JpegFrameHeader", [] { return Plain(JpegClaiming(kHuge, Sampling::Qt, false)); }, kTooLarge, Fit::Clip},
    {"ProgressiveJpegFrameHeader", [] { return Plain(JpegClaiming(kHuge, Sampling::Qt, true)); }, kTooLarge,
     Fit::Scale},
    // Within the pixel limit, but its coefficients (all held, whatever part
    // is shown) are not: a small Clip must not let it through.
    {"ProgressiveJpegCoefficients",
     [] { return Plain(JpegClaiming(QSize(16000, 16000), Sampling::S444, true)); }, kTooLarge, Fit::Clip},
    {"GifScreen", [] { return Plain(GifClaiming(QSize(65535, 65535), QPoint(0, 0))); }, kTooLarge},
    {"GifFrameSizingItsUnstatedScreen", [] { return Plain(GifClaiming(QSize(0, 0), QPoint(65000, 65000))); },
     kTooLarge},
    {"BmpHeader", [] { return Plain(BmpClaiming(kHuge)); }, kTooLarge},
    {"TiffDirectory", [] { return Plain(TiffClaiming(kHuge)); }, kTooLarge},
    {"WebpCanvas", [] { return Plain(WebpCanvasClaiming(kHuge)); }, kTooLarge},
    // Within the pixel limit, but libtiff holds the one strip beside the
    // picture: 1.7 GB from 4.8 MB.
    {"SingleStripDeflateTiff", [] { return Plain(testsupport::TiffDeflateBomb(16000)); }, kTooLarge},

    // Small pictures followed by a hole: they show, read as far as they need.
    {"WebpWithA40GbTail", [] { return HostileFile{testsupport::SmallPicture("webp"), 40 * kGb}; }, "",
     Fit::Whole, QSize(64, 48)},
    {"PngWithA40GbTail", [] { return HostileFile{testsupport::SmallPicture("png"), 40 * kGb}; }, "",
     Fit::Whole, QSize(64, 48)},
    {"BmpWithA40GbTail", [] { return HostileFile{testsupport::SmallPicture("bmp"), 40 * kGb}; }, "",
     Fit::Whole, QSize(64, 48)},
    {"TiffWithA40GbTail", [] { return HostileFile{testsupport::SmallPicture("tiff"), 40 * kGb}; }, "",
     Fit::Whole, QSize(64, 48)},
    {"GifWithA40GbTail",
     [] { return HostileFile{EncodeGif(QSize(64, 48), {{QRect(0, 0, 64, 48), Pattern(QSize(64, 48))}}), 40 * kGb}; },
     "", Fit::Whole, QSize(64, 48)},
    {"JpegWithA40GbTail", [] { return HostileFile{testsupport::SmallPicture("jpeg"), 40 * kGb}; }, "",
     Fit::Whole, QSize(64, 48)},

    // JPEG data that never ends: reading stops where the frame's data must.
    {"JpegHeaderThen20GbOfNothing", [] { return HostileFile{testsupport::JpegHeaderOnly(), 20 * kGb}; },
     kOverlong},
    {"ProgressiveJpegFirstScanThen20GbOfNothing",
     [] { return HostileFile{testsupport::JpegFirstScanOnly(), 20 * kGb}; }, kOverlong, Fit::Clip},
    {"JpegAfter85MbOfApp1", [] { return Plain(testsupport::JpegAfterApp1Segments(1300, 6)); }, kOverlong},
    // Metadata within reason: the orientation of the first Exif segment counts.
    {"JpegOrientationAmong10MbOfApp1", [] { return Plain(testsupport::JpegAfterApp1Segments(150, 6)); }, "",
     Fit::Whole, QSize(48, 64)},
    {"JpegOrientationAfterAnXmpSegment", [] { return Plain(testsupport::JpegAfterApp1Segments(2, 8, 1)); }, "",
     Fit::Whole, QSize(48, 64)},

    // 1 DC and 498 refinement scans over 16384 x 16384: minutes of work
    // from 786 KB, refused before any of it.
    {"ProgressiveJpegOf499Scans", [] { return Plain(testsupport::ProgressiveScanBomb(16384, 498)); },
     "too much work to decode", Fit::Clip},
};

class HostilePictureTest : public testing::TestWithParam<HostileCase> {};

TEST_P(HostilePictureTest, ShowsOrFailsWithItsReasonReadingNoMoreThanThePictureNeeds)
{
    const HostileCase& c = GetParam();
    TempDir dir;
    // The name says JPEG for every case, so the content has to decide the format here as well.
    const std::string path = dir / "hostile.jpg";
    ASSERT_TRUE(testsupport::WriteHostile(path, c.make()));
    // Taken after the file is written, so the difference covers the load and the few bytes of
    // reading the counter itself.
    const long long before = BytesRead();
    const PictureLoad load = LoadOrGiveUp(path, {c.fit, kBox});
    const long long read = BytesRead() - before;
    // For a picture that must load, the expected text is empty, so this line also fails if it is
    // refused.
    EXPECT_EQ(load.error, c.error);
    if (load.ok()) {
        EXPECT_FALSE(load.image.isNull());
        EXPECT_EQ(load.ownSize, c.ownSize);
    } else {
        EXPECT_TRUE(load.image.isNull());
    }
    // Placed after the checks of the result, which therefore count even where the bytes read
    // cannot be measured.
    if (before < 0)
        GTEST_SKIP() << "/proc/self/io is not readable here: the bytes read are not checked";
    EXPECT_LT(read, kMostRead);
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostilePictureTest, testing::ValuesIn(kHostile),
                         [](const testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// One decoding budget for the process

class DecodeBudgetTest : public testing::Test {
protected:
    void SetUp() override
    {
        WriteFile(jpeg_, SaveWithQt(Pattern(QSize(640, 480)), "jpeg", 90));
        WriteFile(png_, SaveWithQt(Pattern(QSize(640, 480)), "png"));
    }
    // The wait is a setting of the thread and the tests share one, so without this a wait of 20 ms
    // would carry over to the tests that follow.
    void TearDown() override { pictures::SetDecodeWaitForThisThread(pictures::kDefaultDecodeWait); }

    // Must stay ahead of the two paths, whose initialisers use it: members are initialised in the
    // order they are declared.
    TempDir dir_;
    std::string jpeg_ = dir_ / "a.jpg";
    std::string png_ = dir_ / "b.png";
};

TEST_F(DecodeBudgetTest, LoadFailsWithItsReasonWhileOtherDecodesHoldTheBudget)
{
    // Short, so that the two loads meant to fail do so quickly.
    pictures::SetDecodeWaitForThisThread(std::chrono::milliseconds(20));
    {
        // Leaves 1 MiB free, 1048576 bytes, while a 640x480 picture at four bytes per pixel takes
        // 1228800. The zero wait means the reservation is made at once or not at all, which held()
        // tells. It is given back at the end of this block, before the loads that must succeed.
        const pictures::DecodeReservation others =
            pictures::ReserveDecode(pictures::kMaxDecodeBytes - (std::uint64_t(1) << 20), std::chrono::milliseconds(0));
        ASSERT_TRUE(others.held());
        for (const std::string& path : {jpeg_, png_}) {
            const PictureLoad load = LoadPictureFile(path);
            EXPECT_EQ(load.error, "not enough memory beside the pictures being decoded") << path;
            EXPECT_TRUE(pictures::FailedForNow(load.error)) << "no verdict on the file";
            EXPECT_TRUE(load.image.isNull());
        }
    }
    for (const std::string& path : {jpeg_, png_})
        EXPECT_TRUE(LoadPictureFile(path).ok()) << path;
    // The count covers the whole process, and no other decode runs at this point, so anything but
    // zero would be a share that a load kept.
    EXPECT_EQ(pictures::DecodeBytesReserved(), 0u) << "every load gives its share back";
}

TEST_F(DecodeBudgetTest, LoadWaitsForTheBudgetThatOtherDecodesGiveBack)
{
    // Far longer than the 100 ms after which the budget is given back, so a slow machine does not
    // turn the wait into a failure.
    pictures::SetDecodeWaitForThisThread(std::chrono::seconds(20));
    for (const std::string& path : {jpeg_, png_}) {
        // Shared so that the thread can release what this function reserved; assigning an empty
        // reservation gives the budget back. The whole budget is taken, so no load can start
        // beside it.
        auto others = std::make_shared<pictures::DecodeReservation>(
            pictures::ReserveDecode(pictures::kMaxDecodeBytes, std::chrono::milliseconds(0)));
        ASSERT_TRUE(others->held());
        std::thread giveBack([others]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            *others = pictures::DecodeReservation();
        });
        const PictureLoad load = LoadPictureFile(path);
        // Joined before the next round, which needs the whole budget to be free again for its own
        // reservation.
        giveBack.join();
        EXPECT_TRUE(load.ok()) << path << ": " << load.error;
    }
}

TEST_F(DecodeBudgetTest, AbandonedLoadGivesUpAndGivesItsBudgetBack)
{
    std::atomic<bool> abandon{true};
    // The loader goes on reading the flag through this pointer: setting abandon to false further
    // down is enough to make loads on this thread work again.
    pictures::SetAbandonFlagForThisThread(&abandon);
    for (const std::string& path : {jpeg_, png_}) {
        const PictureLoad load = LoadPictureFile(path);
        EXPECT_EQ(load.error, "abandoned") << path;
        EXPECT_TRUE(pictures::FailedForNow(load.error)) << "no verdict on the file";
        EXPECT_TRUE(load.image.isNull());
    }
    EXPECT_EQ(pictures::DecodeBytesReserved(), 0u);
    abandon = false;
    for (const std::string& path : {jpeg_, png_})
        EXPECT_TRUE(LoadPictureFile(path).ok()) << path;
    // The flag is a local variable, so the thread must let go of it before the function returns.
    // The checks above are EXPECT rather than ASSERT, which would return early and skip this line.
    pictures::SetAbandonFlagForThisThread(nullptr);
}

TEST_F(DecodeBudgetTest, LoadAbandonedWhileWaitingForTheBudgetGivesUp)
{
    const pictures::DecodeReservation others =
        pictures::ReserveDecode(pictures::kMaxDecodeBytes, std::chrono::milliseconds(0));
    ASSERT_TRUE(others.held());
    // Declared before pending and so destroyed after it. The future's destructor waits for the
    // thread, which means the flag outlives its reader.
    std::atomic<bool> abandon{false};
    auto pending = std::async(std::launch::async, [&] {
        pictures::SetAbandonFlagForThisThread(&abandon);
        // Longer than the test takes, so it is the flag and not the end of the wait that stops the
        // load. Both settings belong to the new thread and end with it.
        pictures::SetDecodeWaitForThisThread(std::chrono::seconds(60));
        return LoadPictureFile(jpeg_);
    });
    // Gives the load time to reach its wait for the budget. Were it slower than this, it would
    // find the flag already set and still report that it was abandoned.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    abandon = true;
    EXPECT_EQ(pending.get().error, "abandoned");
}

TEST_F(DecodeBudgetTest, LoadAbandonedWhileDecodingGivesUp)
{
    // Most of a second of refinement scans, within the bound on work.
    const std::string path = dir_ / "slow.jpg";
    // Ten refinement scans rather than the 498 of the hostile case, which is refused before
    // decoding and would leave nothing to interrupt.
    WriteFile(path, testsupport::ProgressiveScanBomb(8192, 10));
    std::atomic<bool> abandon{false};
    auto pending = std::async(std::launch::async, [&] {
        pictures::SetAbandonFlagForThisThread(&abandon);
        return LoadPictureFile(path, {Fit::Clip, kBox});
    });
    // Its budget is reserved just before the decoding starts.
    for (int i = 0; i < 10000 && pictures::DecodeBytesReserved() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The polling above ends when a reservation shows up or after 10000 sleeps of 1 ms, so a load
    // that fails early cannot keep the test waiting for good.
    abandon = true;
    const PictureLoad load = pending.get();
    EXPECT_EQ(load.error, "abandoned");
    // Checked after get(), when the load has returned and its reservation must be gone.
    EXPECT_EQ(pictures::DecodeBytesReserved(), 0u);
}

// ---------------------------------------------------------------------------
// Content that is not a picture we read, whatever the name says

struct NotPictureCase {
    const char* name;
    std::string (*make)();
    const char* error;
};

void PrintTo(const NotPictureCase& c, std::ostream* os) { *os << c.name; }

// A small, well-formed file in a format Qt can write, so that a refusal is about the kind of file
// and not about damage.
std::string QtWritten(const char* format) { return SaveWithQt(Pattern(QSize(32, 32)), format); }

constexpr char kNotPicture[] = "not a picture this program reads";

// Two reasons are told apart. Content without a known signature is not a picture this program
// reads, and that includes text that happens to begin with the BM of a bitmap. Content with a
// right signature and nonsense after it cannot be decoded.
const NotPictureCase kNotPictures[] = {
    {"PlainText", [] { return std::string("just some words\n"); }, kNotPicture},
    {"Tga", [] { return EncodeTga(QSize(64, 48)); }, kNotPicture},
    {"Ico", [] { return QtWritten("ico"); }, kNotPicture},
    {"Icns", [] { return QtWritten("icns"); }, kNotPicture},
    {"Ppm", [] { return QtWritten("ppm"); }, kNotPicture},
    {"Xpm", [] { return QtWritten("xpm"); }, kNotPicture},
    {"Xbm", [] { return QtWritten("xbm"); }, kNotPicture},
    {"Wbmp", [] { return QtWritten("wbmp"); }, kNotPicture},
    {"Svg", [] { return std::string("<svg xmlns='http://www.w3.org/2000/svg' width='9' height='9'/>"); }, kNotPicture},
    {"TextStartingLikeABitmap", [] { return std::string("BMW service history, 2019 to 2023\n"); }, kNotPicture},
    {"EmptyFile", [] { return std::string(); }, "empty file"},
    {"JpegSignatureThenNoise", [] { return std::string("\xFF\xD8\xFF\xE0 nothing of a picture", 24); },
     "cannot be decoded"},
    {"PngSignatureThenNoise", [] { return std::string("\x89PNG\r\n\x1A\n and nothing more", 24); },
     "cannot be decoded"},
};

class NotPictureTest : public testing::TestWithParam<NotPictureCase> {};

TEST_P(NotPictureTest, NamedJpgIsRefused)
{
    TempDir dir;
    const std::string path = dir / "picture.jpg";
    WriteFile(path, GetParam().make());
    const PictureLoad load = Load(path, Fit::Whole);
    EXPECT_EQ(load.error, GetParam().error);
    EXPECT_TRUE(load.image.isNull());
}

INSTANTIATE_TEST_SUITE_P(Content, NotPictureTest, testing::ValuesIn(kNotPictures),
                         [](const testing::TestParamInfo<NotPictureCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Names that are not regular files, or nothing at all

struct NotFileCase {
    const char* name;
    // Creates whatever should stand at path; dir is there for cases that need a second name as the
    // target of a link. It returns void because ASSERT_EQ can be used only in functions that do.
    void (*make)(const std::string& path, const TempDir& dir);
    const char* error;
};

void PrintTo(const NotFileCase& c, std::ostream* os) { *os << c.name; }

// The links check that it is the target that counts: a link to a folder is a folder, and one to
// nothing is no file.
const NotFileCase kNotFiles[] = {
    {"Folder", [](const std::string& p, const TempDir&) { std::filesystem::create_directory(p); }, "is a folder"},
    {"LinkToAFolder",
     [](const std::string& p, const TempDir& d) {
         std::filesystem::create_directory(d / "folder");
         std::filesystem::create_symlink(d / "folder", p);
     },
     "is a folder"},
    {"Fifo", [](const std::string& p, const TempDir&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
     "not a regular file"},
    {"LinkToAFifo",
     [](const std::string& p, const TempDir& d) {
         ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
         std::filesystem::create_symlink(d / "fifo", p);
     },
     "not a regular file"},
    {"LinkToADevice", [](const std::string& p, const TempDir&) { std::filesystem::create_symlink("/dev/zero", p); },
     "not a regular file"},
    {"Missing", [](const std::string&, const TempDir&) {}, "no such file"},
    {"DanglingLink", [](const std::string& p, const TempDir& d) { std::filesystem::create_symlink(d / "gone", p); },
     "no such file"},
};

class NotFileTest : public testing::TestWithParam<NotFileCase> {};

TEST_P(NotFileTest, NamedJpgIsRefusedWithoutReading)
{
    TempDir dir;
    const std::string path = dir / "picture.jpg";
    GetParam().make(path, dir);
    // Opening a FIFO for reading can block until a writer comes, and /dev/zero has no end, so a
    // loader that tried either would hang. That calls for the load with a time limit.
    const PictureLoad load = LoadOrGiveUp(path);
    EXPECT_EQ(load.error, GetParam().error);
    EXPECT_TRUE(load.image.isNull());
}

INSTANTIATE_TEST_SUITE_P(Names, NotFileTest, testing::ValuesIn(kNotFiles),
                         [](const testing::TestParamInfo<NotFileCase>& info) { return info.param.name; });

TEST(PictureFileTest, PathThroughAFileIsNoSuchFile)
{
    TempDir dir;
    WriteFile(dir / "plain", "x");
    // The system reports a path through a plain file differently from a missing name (ENOTDIR, not
    // ENOENT), yet the user is to see the same message.
    EXPECT_EQ(Load(dir / "plain" + "/picture.jpg", Fit::Whole).error, "no such file");
}

TEST(PictureFileTest, UnreadableFileSaysSo)
{
    // Permission bits do not stop root, so the file made unreadable below would load and the check
    // would mean nothing.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads everything";
    TempDir dir;
    const std::string path = dir / "picture.png";
    WriteFile(path, SaveWithQt(Pattern(QSize(8, 8)), "png"));
    ::chmod(path.c_str(), 0);
    EXPECT_EQ(Load(path, Fit::Whole).error, "no permission to read it");
}

TEST(PictureFileTest, EmptyPathIsNoPictureRatherThanAFailure)
{
    // An empty path gives no error and no picture, so ok() alone does not promise an image;
    // callers have to look at the image too.
    const PictureLoad load = LoadPictureFile("");
    EXPECT_TRUE(load.ok());
    EXPECT_TRUE(load.image.isNull());
    EXPECT_FALSE(load.ownSize.isValid());
}

// ---------------------------------------------------------------------------
// Files that are pictures, with something unusual about them

TEST(PictureFileTest, NameThatIsNotUtf8Loads)
{
    TempDir dir;
    // 0xE9 followed by a space, and 0xFF and 0xFE anywhere, are not valid UTF-8. Such a name is
    // lost if it goes through a conversion to text and back on its way to open().
    const std::string path = dir / "caf\xE9 \xFF\xFE.jpg";
    WriteFile(path, SaveWithQt(Pattern(QSize(40, 30)), "jpeg", 90));
    // Makes sure the file exists under exactly these bytes, so that a failure below is the
    // loader's.
    ASSERT_TRUE(std::filesystem::exists(path));
    const PictureLoad load = Load(path, Fit::Whole);
    EXPECT_TRUE(load.ok()) << load.error;
    EXPECT_EQ(load.image.size(), QSize(40, 30));
}

TEST(PictureFileTest, TruncatedJpegShowsWhatDecodesAsQtsReaderDoes)
{
    for (const bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        TempDir dir;
        const QImage pattern = Pattern(QSize(400, 300));
        const std::string whole = SaveWithQt(pattern, "jpeg", 90, progressive);
        const std::string path = dir / "cut.jpg";
        // Keeps the first 60 percent of the bytes, which leaves the headers whole and cuts into
        // the coded picture data.
        WriteFile(path, whole.substr(0, whole.size() * 6 / 10));
        const QImage qt = QtDecode(path, "jpeg");
        ASSERT_FALSE(qt.isNull());

        const PictureLoad load = Load(path, Fit::Whole);
        ASSERT_TRUE(load.ok()) << load.error;
        EXPECT_EQ(DifferentPixels(load.image, qt), 0);
        // The region is cut out of Qt's decode of the same damaged file, so Clip must treat the
        // missing data just as a full decode does.
        const PictureLoad clip = Load(path, Fit::Clip, QSize(120, 90));
        ASSERT_TRUE(clip.ok()) << clip.error;
        EXPECT_EQ(DifferentPixels(clip.image, qt.copy(0, 0, 120, 90)), 0);
        // A baseline file stores its rows from the top down, so the first 60 of 300 rows lie well
        // before the cut. A progressive file spreads each row over many scans, and the cut takes
        // detail from the top as well.
        if (!progressive) {
            // The part before the cut is the picture itself.
            const QRect top(0, 0, 400, 60);
            EXPECT_LT(MeanDifference(load.image.copy(top), pattern.copy(top)), 8);
        }
    }
}

TEST(PictureFileTest, GifShowsItsFirstFrame)
{
    TempDir dir;
    const std::string path = dir / "animated.gif";
    QImage first(QSize(20, 10), QImage::Format_RGB32);
    // Both colours consist of multiples of 51, so the colour cube keeps them exactly and the pixel
    // can be compared without tolerance. The second frame covers the first completely, so showing
    // the wrong one cannot go unnoticed.
    first.fill(qRgb(0, 102, 204));
    QImage second(first.size(), QImage::Format_RGB32);
    second.fill(qRgb(255, 51, 0));
    WriteFile(path, EncodeGif(first.size(), {{first.rect(), first}, {second.rect(), second}}));
    const PictureLoad load = Load(path, Fit::Whole);
    ASSERT_TRUE(load.ok()) << load.error;
    EXPECT_EQ(load.image.pixel(5, 5), qRgb(0, 102, 204));
}

TEST(PictureFileTest, PhotographOf54MegapixelsLoadsInEveryFormatPath)
{
    // 216 MB decoded: beyond Qt's default allocation limit of 128 MB.
    TempDir dir;
    QImage photo(QSize(9000, 6000), QImage::Format_RGB32);
    // A single colour keeps the encoded files small while the decoded size stays the same.
    photo.fill(qRgb(90, 120, 150));
    for (const char* format : {"png", "jpeg"}) {
        SCOPED_TRACE(format);
        const std::string path = dir / (std::string("photo.") + format);
        WriteFile(path, SaveWithQt(photo, format, 90));
        const PictureLoad load = Load(path, Fit::Whole);
        ASSERT_TRUE(load.ok()) << load.error;
        EXPECT_EQ(load.image.size(), photo.size());
        // The last pixel, so the decode must have reached the end. The mask drops alpha and the
        // low four bits of each channel to allow for JPEG's rounding: a red of 90 is 0x5A, so 80
        // to 95 passes.
        EXPECT_EQ(load.image.pixel(8999, 5999) & 0xF0F0F0, qRgb(90, 120, 150) & 0xF0F0F0);
    }
}

TEST(PictureFileTest, ConcurrentLoadsGiveWhatOneAtATimeGives)
{
    TempDir dir;
    const std::string jpeg = dir / "a.jpg";
    const std::string png = dir / "b.png";
    WriteFile(jpeg, WithExifOrientation(SaveWithQt(Pattern(QSize(640, 480)), "jpeg", 90), 6, false));
    WriteFile(png, SaveWithQt(Pattern(QSize(320, 240)), "png"));
    const PictureRequest requests[] = {{Fit::Clip, QSize(200, 150)}, {Fit::Scale, QSize(100, 80)}, {Fit::Whole, {}}};
    std::vector<std::pair<std::string, PictureRequest>> jobs;
    std::vector<QImage> expected;
    // The expected images are loaded one at a time before the threads start; afterwards both
    // vectors are only read, so they need no lock.
    for (const std::string& path : {jpeg, png})
        for (const PictureRequest& r : requests) {
            jobs.emplace_back(path, r);
            expected.push_back(LoadPictureFile(path, r).image);
        }
    // Counted in an atomic and checked once after the join, so the threads themselves make no test
    // assertions.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round)
                for (std::size_t i = 0; i < jobs.size(); ++i) {
                    // Thread t starts at job t, so the four threads begin with different files and
                    // requests and keep overlapping in different pairs. With six jobs and five
                    // rounds that makes 120 loads.
                    const std::size_t k = (i + std::size_t(t)) % jobs.size();
                    if (LoadPictureFile(jobs[k].first, jobs[k].second).image != expected[k])
                        ++mismatches;
                }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
