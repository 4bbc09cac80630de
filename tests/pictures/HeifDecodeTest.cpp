// HEIC and AVIF through our threaded decoders: the same pixels as libheif's
// own, colours converted as libheif converts them, a file's thumbnail shown
// first (turned as the picture is), and the threads at work inside a
// confined helper.

#include "pictures/AreaAverage.h"
#include "pictures/DecoderHelpers.h"
#include "pictures/HeifCodecs.h"
#include "pictures/HeifDecode.h"
#include "pictures/PictureFile.h"
#include "pictures/PictureScheduler.h"
#include "pictures/ProgressiveJpeg.h"

#include "tests/support/CameraFiles.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <libheif/heif.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using pictures::EarlyPictures;
using pictures::HeifDecoders;
using pictures::PictureLoad;
using pictures::PictureRequest;

// Four quadrants of distinct colour, with texture, so that a turn or a
// mirror shows; with alpha, a ramp across.
QImage Source(QSize size, bool alpha)
{
    // The pixel format carries the alpha question: RGB32 has no alpha channel in Qt, ARGB32 has
    // one, and the tests later compare hasAlphaChannel() with the case's flag.
    QImage image(size, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    static const QRgb kQuadrants[4] = {qRgb(220, 40, 40), qRgb(40, 200, 60), qRgb(50, 60, 220), qRgb(230, 220, 40)};
    for (int y = 0; y < size.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            // Integer division picks the quadrant: y * 2 / height and x * 2 / width are each 0 or
            // 1, even for an odd side. At 640x480 the pixel (400, 100) gives 0 * 2 + 1, the green
            // one. The last column gives 1278 / 640 = 1, so the index stays below 4.
            const QRgb q = kQuadrants[(y * 2 / size.height()) * 2 + x * 2 / size.width()];
            // The remainder is 0 to 28, so t runs from -14 to 14. At (3, 2) it is (47 ^ 6) = 41,
            // 41 % 29 = 12, so t = -2.
            const int t = ((x * 7 + y * 13) ^ (x * y)) % 29 - 14;
            // The ramp starts at 40 in the first column and reaches 255 in the last. The max keeps
            // a picture one pixel wide from dividing by zero.
            const int a = alpha ? 40 + 215 * x / std::max(1, size.width() - 1) : 255;
            // Blue moves against red and green, so the texture changes the hue as well as the
            // brightness. With these four colours the sums stay within 26 to 244; the clamp
            // matters once a colour nearer to 0 or 255 is put in.
            row[x] = qRgba(std::clamp(qRed(q) + t, 0, 255), std::clamp(qGreen(q) + t, 0, 255),
                           std::clamp(qBlue(q) - t, 0, 255), a);
        }
    }
    return image;
}

struct FileCase {
    const char* name;
    bool avif;
    QSize size;
    bool alpha;
    int thumbnail;   ///< heif-enc -t: the thumbnail's longest side; 0 for none
    int orientation; ///< EXIF-style, written as the primary image's irot/imir only
};

// Sizes are as stored, before any turn. The odd 333x251 makes subsampled chroma planes round up
// (167 columns for 333), and the rows with both a thumbnail and a turn show whether the thumbnail
// follows the primary image.
const FileCase kFiles[] = {
    {"Heic", false, QSize(640, 480), false, 0, 1},
    {"HeicOddWithAlpha", false, QSize(333, 251), true, 0, 1},
    {"HeicWithThumbnail", false, QSize(800, 600), false, 160, 1},
    {"HeicWithThumbnailTurnedPrimary", false, QSize(800, 600), false, 160, 6},
    {"HeicWithThumbnailMirroredPrimary", false, QSize(800, 600), false, 160, 4},
    {"HeicWithAlphaAndThumbnail", false, QSize(512, 384), true, 128, 1},
    {"Avif", true, QSize(640, 480), false, 0, 1},
    {"AvifOddWithAlpha", true, QSize(333, 251), true, 0, 1},
    {"AvifWithThumbnail", true, QSize(800, 600), false, 160, 1},
    {"AvifWithThumbnailTurnedPrimary", true, QSize(800, 600), false, 160, 8},
};

// GoogleTest finds this by the type's namespace and prints the name where it would otherwise dump
// the bytes of the case, so it has to stay beside FileCase.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// Picks the rows of kFiles with a non-zero thumbnail, six of the ten, for the test that needs
// something to be shown first.
std::vector<FileCase> WithThumbnails()
{
    std::vector<FileCase> out;
    for (const FileCase& c : kFiles)
        if (c.thumbnail)
            out.push_back(c);
    return out;
}

// Made once for all tests: heif-enc takes a while.
const std::string& FileFor(const FileCase& c)
{
    // Both statics last until the process ends, so the files outlive the test that made them. The
    // returned reference stays good while later cases are added, because a std::map does not move
    // its entries.
    static testsupport::TempDir dir;
    static std::map<std::string, std::string> made;
    // The name alone is the key. Two cases with one name would share the first one's file,
    // whatever their other fields say.
    auto found = made.find(c.name);
    if (found != made.end())
        return found->second;
    const std::string png = dir / (std::string(c.name) + ".png");
    const std::string encoded = dir / (std::string(c.name) + (c.avif ? ".encoded.avif" : ".encoded.heic"));
    const std::string path = dir / (std::string(c.name) + (c.avif ? ".avif" : ".heic"));
    // Stays empty unless every step succeeds; callers assert that the path is not empty before
    // they decode.
    std::string result;
    if (Source(c.size, c.alpha).save(QString::fromStdString(png), "png")) {
        // Debian 12's aom encoder, as heif-enc drives it, takes only 4:2:2.
        std::string command = std::string("heif-enc -q 60 ") + (c.avif ? "-A -p chroma=422 " : "");
        // The thumbnail option is left out altogether for 0, so such a file holds no thumbnail at
        // all.
        if (c.thumbnail)
            command += "-t " + std::to_string(c.thumbnail) + " ";
        command += "-o '" + encoded + "' '" + png + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0) {
            // The turn is written into the finished file and not into the source pixels, so the
            // coded picture keeps its stored size and only a reader that applies the orientation
            // shows it upright.
            const std::string bytes = testsupport::WithHeifOrientation(testsupport::ReadFile(encoded), c.orientation);
            testsupport::WriteFile(path, bytes);
            result = path;
        } else {
            // The encoder's own output went to /dev/null, so the whole command is printed here to
            // be run again by hand.
            std::fprintf(stderr, "heif-enc failed (Debian package libheif-examples): %s\n", command.c_str());
        }
    }
    // A failure is remembered too, as an empty path: the slow encoder is not started again for
    // each test of the same case.
    return made.emplace(c.name, result).first->second;
}

// What one decode gave: the final load, and the early pictures in the order they were handed over.
struct Decoded {
    PictureLoad load;
    std::vector<PictureLoad> early;
};

// With stopAfterFirst, the picture is no longer wanted once something was shown.
Decoded Decode(const std::string& path, const PictureRequest& request, HeifDecoders decoders, bool withEarly = true,
               bool stopAfterFirst = false)
{
    Decoded out;
    // Reads out.early afresh at each call, so the answer turns from true to false by itself once
    // the callback below has stored a picture. Without stopAfterFirst it stays true.
    const std::function<bool()> wanted = [&out, stopAfterFirst] { return !stopAfterFirst || out.early.empty(); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // The order matters: a failed open leaves fd negative and fstat is not tried. The caller gets
    // an ordinary failed load with a message in place of a picture.
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        out.load.error = "cannot open " + path;
        return out;
    }
    const EarlyPictures early{wanted, [&out](PictureLoad first) { out.early.push_back(std::move(first)); }};
    // A null pointer in place of early means that no first picture is asked for, and then neither
    // callback can be reached. The descriptor stays ours, and is closed after the decode.
    out.load = pictures::DecodeHeif(fd, std::uint64_t(st.st_size), request, withEarly ? &early : nullptr, decoders);
    ::close(fd);
    return out;
}

// The largest difference of any channel (alpha included) between a and b.
int LargestDifference(const QImage& a, const QImage& b)
{
    // One common format, not premultiplied, lets pictures stored differently be compared value by
    // value. The loops run over a's size and read both, so b must be at least as large; comparing
    // sizes is the caller's job.
    const QImage x = a.convertToFormat(QImage::Format_ARGB32), y = b.convertToFormat(QImage::Format_ARGB32);
    int most = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            most = std::max({most, std::abs(qRed(p[col]) - qRed(q[col])), std::abs(qGreen(p[col]) - qGreen(q[col])),
                             std::abs(qBlue(p[col]) - qBlue(q[col])), std::abs(qAlpha(p[col]) - qAlpha(q[col]))});
        }
    }
    return most;
}

// How far a small picture is from a large one it stands for, per channel on
// average, the large one brought down to its size: a turned copy is far off.
double MeanDifference(const QImage& small, const QImage& large)
{
    const QImage a = small.convertToFormat(QImage::Format_RGB32);
    // The proportions may differ by a rounded pixel, so they are ignored here. Smooth scaling
    // averages the large picture's pixels, which keeps its fine texture from counting as a
    // difference.
    const QImage b = large.scaled(a.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    // The mean is over three channels, alpha left out. Red and green quadrants swapped differ by
    // 180 + 160 + 20, or 120 a channel there, far above the limit of 20 the test sets. An empty
    // picture gives 0 / 0, which fails that comparison.
    return sum / (3.0 * a.width() * a.height());
}

TEST(HeifCodecsTest, OursAreTheDecodersLibheifChoosesForHevcAndAv1)
{
    // Called here as well, so that the test holds when it is run alone or first.
    pictures::PrepareDecoders();
    for (const auto& [format, id] : {std::pair{heif_compression_HEVC, pictures::kThreadedHevcId},
                                     std::pair{heif_compression_AV1, pictures::kThreadedAv1Id}}) {
        const heif_decoder_descriptor* first = nullptr;
        // Asks for a single entry, the first in libheif's list. The assertion has to stop the test
        // when there is none, since first would still be null on the next line.
        ASSERT_GE(heif_get_decoder_descriptors(format, &first, 1), 1);
        EXPECT_STREQ(heif_decoder_descriptor_get_id_name(first), id);
    }
}

class HeifFileTest : public testing::TestWithParam<FileCase> {};

TEST_P(HeifFileTest, ThreadedDecodersGiveLibheifsOwnPixels)
{
    const std::string& path = FileFor(GetParam());
    ASSERT_FALSE(path.empty());
    // The second box is smaller than every picture in kFiles on both sides, so the cut path is
    // compared as well as the uncut one.
    for (const PictureRequest& request : {PictureRequest{}, PictureRequest{PictureRequest::Fit::Clip, QSize(200, 150)}}) {
        // Both decodes run without early pictures: only the final load is compared here.
        const Decoded ours = Decode(path, request, HeifDecoders::Threaded, false);
        const Decoded theirs = Decode(path, request, HeifDecoders::Libheifs, false);
        ASSERT_TRUE(ours.load.ok()) << ours.load.error;
        ASSERT_TRUE(theirs.load.ok()) << theirs.load.error;
        EXPECT_EQ(ours.load.ownSize, theirs.load.ownSize);
        EXPECT_EQ(ours.load.part, theirs.load.part);
        // Fatal, because the pixel comparison below reads both pictures by the size of the first.
        ASSERT_EQ(ours.load.image.size(), theirs.load.image.size());
        EXPECT_EQ(ours.load.image.hasAlphaChannel(), GetParam().alpha);
        // No tolerance: both loads come from the same bytes through the same function and differ
        // only in the decoders used.
        EXPECT_EQ(LargestDifference(ours.load.image, theirs.load.image), 0);
    }
}

TEST_P(HeifFileTest, ThumbnailIsShownFirstAsTheSamePartTurnedAsThePicture)
{
    const FileCase& c = GetParam();
    const std::string& path = FileFor(c);
    ASSERT_FALSE(path.empty());
    for (const PictureRequest& request : {PictureRequest{}, PictureRequest{PictureRequest::Fit::Clip, QSize(300, 200)}}) {
        const Decoded d = Decode(path, request, HeifDecoders::Threaded);
        ASSERT_TRUE(d.load.ok()) << d.load.error;
        // For files without a thumbnail the test turns round: nothing at all may come early, not
        // even a coarse version of the main picture.
        if (!c.thumbnail) {
            EXPECT_TRUE(d.early.empty()) << "a file without a thumbnail showed something first";
            continue;
        }
        ASSERT_EQ(d.early.size(), 1u);
        const PictureLoad& first = d.early.front();
        // An early load describes the full picture's size and area, not its own pixels. Its image
        // is smaller than its part, and whoever shows it stretches it over that part.
        EXPECT_EQ(first.ownSize, d.load.ownSize);
        EXPECT_EQ(first.part, d.load.part);
        EXPECT_LT(first.image.width(), d.load.part.width());
        EXPECT_LT(first.image.height(), d.load.part.height());
        // Stretched over part, it looks like the full picture there.
        EXPECT_LT(MeanDifference(first.image, d.load.image), 20.0);
    }
}

// Separate from HeifFileTest because of its cases: without a thumbnail nothing would come early,
// the picture would stay wanted, and the decode would end with a full image.
class HeifThumbnailTest : public testing::TestWithParam<FileCase> {};

TEST_P(HeifThumbnailTest, DecodeNoLongerWantedAfterItsThumbnailGivesNothing)
{
    const std::string& path = FileFor(GetParam());
    ASSERT_FALSE(path.empty());
    const Decoded d = Decode(path, {}, HeifDecoders::Threaded, true, true);
    EXPECT_EQ(d.early.size(), 1u);
    // Giving up is not an error. The load is ok() with a null image, so a caller has to check the
    // image too before using it.
    EXPECT_TRUE(d.load.ok());
    EXPECT_TRUE(d.load.image.isNull());
}

// The name becomes the end of the test's name, so it must be unique in its table and hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Made, HeifFileTest, testing::ValuesIn(kFiles),
                         [](const testing::TestParamInfo<FileCase>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Made, HeifThumbnailTest, testing::ValuesIn(WithThumbnails()),
                         [](const testing::TestParamInfo<FileCase>& info) { return info.param.name; });

// --- colours -------------------------------------------------------------------
// Our decoders hand 8-bit colour as RGB, converted on their threads; libheif
// converts what they hand it otherwise. The two must agree.

struct ColourCase {
    const char* name;
    bool avif;
    QSize size;
    const char* chroma; ///< the encoder's: "420", "422" or "444"
    // In kColours this is 1 in the Bt709 rows, 9 in the Bt2020 row and 6 in the others.
    int matrix;         ///< the nclx box's matrix_coefficients
    bool fullRange;
    int orientation;
};

// Each row changes the chroma layout, matrix, range or turn, so that a failure points at one part
// of the conversion. The odd sizes leave a last column with half a chroma sample's worth of
// pixels.
const ColourCase kColours[] = {
    {"Heic420Odd", false, QSize(333, 251), "420", 6, true, 1},
    {"Heic422", false, QSize(320, 240), "422", 6, true, 1},
    {"Heic444LimitedRange", false, QSize(320, 240), "444", 6, false, 1},
    {"Heic420Bt709LimitedRange", false, QSize(320, 240), "420", 1, false, 1},
    {"Heic420Turned", false, QSize(333, 251), "420", 6, true, 6},
    {"Avif422Odd", true, QSize(333, 251), "422", 6, true, 1},
    {"Avif422Bt2020LimitedRange", true, QSize(320, 240), "422", 9, false, 1},
    {"Avif422Bt709Mirrored", true, QSize(320, 240), "422", 1, true, 4},
};

void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

// Written by libheif's own encoder (heif-enc has no say in the nclx box),
// with the case's nclx box and chroma.
bool Encode(const ColourCase& c, const std::string& path)
{
    const QImage source = Source(c.size, false);
    heif_image* image = nullptr;
    // The only early return: nothing else has been allocated yet. From here on failures are
    // gathered in ok, and every path runs through the releases at the end.
    if (heif_image_create(c.size.width(), c.size.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image)
            .code != heif_error_Ok)
        return false;
    bool ok = heif_image_add_plane(image, heif_channel_interleaved, c.size.width(), c.size.height(), 8).code ==
              heif_error_Ok;
    int stride = 0;
    uint8_t* pixels = ok ? heif_image_get_plane(image, heif_channel_interleaved, &stride) : nullptr;
    for (int y = 0; pixels && y < c.size.height(); ++y)
        for (int x = 0; x < c.size.width(); ++x) {
            const QRgb p = source.pixel(x, y);
            // Rows are stride bytes apart, which may be more than 3 * width. Widening y first
            // keeps the product from being worked out in int.
            uint8_t* q = pixels + std::ptrdiff_t(y) * stride + 3 * x;
            q[0] = uint8_t(qRed(p));
            q[1] = uint8_t(qGreen(p));
            q[2] = uint8_t(qBlue(p));
        }
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    ok = ok && pixels
         && heif_context_get_encoder_for_format(context, c.avif ? heif_compression_AV1 : heif_compression_HEVC, &encoder)
                    .code == heif_error_Ok;
    heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
    heif_encoding_options* options = heif_encoding_options_alloc();
    if (ok) {
        (void)heif_encoder_set_lossy_quality(encoder, 70);
        // The encoder takes chroma as a named parameter. If it refuses the value, ok turns false
        // and nothing is encoded, so a case cannot quietly run with another layout.
        ok = heif_encoder_set_parameter(encoder, "chroma", c.chroma).code == heif_error_Ok;
        nclx->matrix_coefficients = heif_matrix_coefficients(c.matrix);
        nclx->full_range_flag = c.fullRange;
        (void)heif_image_set_nclx_color_profile(image, nclx);
        // The profile is given twice, on the image as a description of its input and here as the
        // one to write. options only points to nclx, so both are freed separately below.
        options->output_nclx_profile = nclx;
        // With this workaround on, libheif may leave the nclx box out, and the case's matrix and
        // range would not reach the file.
        options->macOS_compatibility_workaround_no_nclx_profile = 0;
        ok = ok && heif_context_encode_image(context, image, encoder, options, nullptr).code == heif_error_Ok
             && heif_context_write_to_file(context, path.c_str()).code == heif_error_Ok;
    }
    heif_encoding_options_free(options);
    heif_nclx_color_profile_free(nclx);
    if (encoder)
        heif_encoder_release(encoder);
    heif_context_free(context);
    heif_image_release(image);
    return ok;
}

const std::string& ColourFileFor(const ColourCase& c)
{
    static testsupport::TempDir dir;
    static std::map<std::string, std::string> made;
    // Works as FileFor does, with a directory and map of its own, so a name used in both tables
    // does not clash.
    if (auto found = made.find(c.name); found != made.end())
        return found->second;
    const std::string encoded = dir / (std::string(c.name) + ".encoded");
    const std::string path = dir / (std::string(c.name) + (c.avif ? ".avif" : ".heic"));
    std::string result;
    if (Encode(c, encoded)) {
        testsupport::WriteFile(path, testsupport::WithHeifOrientation(testsupport::ReadFile(encoded), c.orientation));
        result = path;
    } else {
        std::fprintf(stderr, "libheif's encoder failed for %s\n", c.name);
    }
    return made.emplace(c.name, result).first->second;
}

// whole reduced to size by the arithmetic of the helper's reduction, each
// pixel the mean of the area it covers.
QImage AreaReducedTo(const QImage& whole, QSize size)
{
    // Each source row y has a Tap: weight first goes to output row v.out, weight second to the row
    // after it. With 3 rows reduced to 2, the middle row lies half in each.
    const pictures::Columns columns = pictures::ColumnsFor(pictures::TapsFor(whole.width(), size.width()), size.width());
    const std::vector<pictures::Tap> down = pictures::TapsFor(whole.height(), size.height());
    const std::size_t bytes = std::size_t(whole.width()) * 4;
    // Running sums, one for each byte of a row: now for output row done, next for the one after
    // it. Only two are needed because source rows come in order.
    std::vector<std::uint32_t> now(bytes), next(bytes);
    QImage out(size, whole.format());
    int done = 0;
    // Finishes one output row: Across reduces the sums sideways and writes them, then next becomes
    // the current row. The old sums must be cleared, or they would be added to a later row.
    const auto flush = [&] {
        pictures::Across(now.data(), columns, out.scanLine(done++));
        std::swap(now, next);
        std::fill(next.begin(), next.end(), 0);
    };
    for (int y = 0; y < whole.height(); ++y) {
        const pictures::Tap& v = down[std::size_t(y)];
        // A source row that starts beyond the current output row means that row has had all its
        // shares.
        while (done < v.out)
            flush();
        pictures::Gather(now.data(), whole.constScanLine(y), bytes, v.first);
        // The last output row has no row after it; a share left over there by rounding is dropped.
        if (v.second && v.out + 1 < size.height())
            pictures::Gather(next.data(), whole.constScanLine(y), bytes, v.second);
    }
    // The loop flushes a row only when a later one starts, so the last is still waiting here.
    while (done < size.height())
        flush();
    return out;
}

// The whole picture upright as libheif converts it, turned into the load a
// request gives: cut for a Clip, reduced to reduced's size for a Scale, by
// the reduction the helper makes.
PictureLoad LibheifsConversion(const std::string& path, const PictureRequest& request, QSize reduced)
{
    PictureLoad out;
    pictures::PrepareDecoders();
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* decoded = nullptr;
    // The chain stops at the first failure, leaving the later pointers null; that is why the
    // releases below test them.
    if (heif_context_read_from_file(context, path.c_str(), nullptr).code == heif_error_Ok
        && heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok
        && heif_decode_image(handle, &decoded, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code ==
               heif_error_Ok) {
        int stride = 0;
        const uint8_t* pixels = heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
        QImage whole(heif_image_get_width(decoded, heif_channel_interleaved),
                     heif_image_get_height(decoded, heif_channel_interleaved), QImage::Format_RGB32);
        for (int y = 0; y < whole.height(); ++y)
            for (int x = 0; x < whole.width(); ++x) {
                const uint8_t* p = pixels + std::ptrdiff_t(y) * stride + 3 * x;
                whole.setPixel(x, y, qRgb(p[0], p[1], p[2]));
            }
        out.ownSize = whole.size();
        out.part = QRect(QPoint(0, 0), whole.size());
        out.image = whole;
        if (request.fit == PictureRequest::Fit::Clip) {
            // boundedTo takes the smaller of the two on each side, so a box larger than the
            // picture cuts nothing. The cut starts at the top left of the upright picture.
            out.part.setSize(whole.size().boundedTo(request.box));
            out.image = whole.copy(out.part);
        } else if (request.fit == PictureRequest::Fit::Scale && reduced != whole.size()) {
            // The part stays the whole picture: scaling changes how many pixels show it, not what
            // is shown.
            out.image = AreaReducedTo(whole, reduced);
        }
    } else {
        out.error = "libheif cannot decode " + path;
    }
    if (decoded)
        heif_image_release(decoded);
    if (handle)
        heif_image_handle_release(handle);
    heif_context_free(context);
    return out;
}

class HeifColourTest : public testing::TestWithParam<ColourCase> {};

TEST_P(HeifColourTest, ColoursConvertedOnTheDecodersThreadsAreLibheifsWithinARounding)
{
    const std::string& path = ColourFileFor(GetParam());
    ASSERT_FALSE(path.empty());
    // The Scale boxes are the two extremes: 120x100 is smaller than every picture in the table,
    // 1000x1000 larger than all of them, so that one must come back at its own size.
    for (const PictureRequest& request : {PictureRequest{}, PictureRequest{PictureRequest::Fit::Clip, QSize(200, 150)},
                                          PictureRequest{PictureRequest::Fit::Scale, QSize(120, 100)},
                                          PictureRequest{PictureRequest::Fit::Scale, QSize(1000, 1000)}}) {
        SCOPED_TRACE(testing::Message() << "fit " << int(request.fit) << " box " << request.box.width() << "x"
                                        << request.box.height());
        const Decoded ours = Decode(path, request, HeifDecoders::Threaded, false);
        ASSERT_TRUE(ours.load.ok()) << ours.load.error;
        // The reference takes the size our decoder chose, so only the colours are compared here.
        // Whether that size is allowed is checked separately below.
        const PictureLoad theirs = LibheifsConversion(path, request, ours.load.image.size());
        ASSERT_TRUE(theirs.ok()) << theirs.error;
        EXPECT_EQ(ours.load.ownSize, theirs.ownSize);
        EXPECT_EQ(ours.load.part, theirs.part);
        ASSERT_EQ(ours.load.image.size(), theirs.image.size());
        EXPECT_FALSE(ours.load.image.hasAlphaChannel());
        EXPECT_LE(LargestDifference(ours.load.image, theirs.image), 2);
        if (request.fit == PictureRequest::Fit::Scale) {
            // Reduced while converting, never below the box.
            const QSize least = request.box.boundedTo(ours.load.ownSize);
            EXPECT_GE(ours.load.image.width(), least.width());
            EXPECT_GE(ours.load.image.height(), least.height());
            EXPECT_TRUE(ours.load.image.width() < ours.load.ownSize.width() || least == ours.load.ownSize);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Made, HeifColourTest, testing::ValuesIn(kColours),
                         [](const testing::TestParamInfo<ColourCase>& info) { return info.param.name; });

// The decoders' threads under the helper's filter and address-space limit:
// the same picture as here, its thumbnail first.
TEST(HeifHelperTest, ThreadedDecodeInAConfinedHelperGivesThePictureAndItsThumbnailFirst)
{
    // Their names must not occur in kFiles, as FileFor would return that table's file. The
    // pictures are larger than the box asked for below, and both have a thumbnail.
    const std::vector<FileCase> cases = {{"HelperHeic", false, QSize(1600, 1200), true, 200, 1},
                                         {"HelperAvif", true, QSize(1600, 1200), false, 200, 1}};
    pictures::HelperSettings settings;
    settings.program = pictures::DecoderProgram();
    ASSERT_FALSE(settings.program.empty());
    // With a single helper both decodes go to the same process, and its id can be compared at the
    // end.
    settings.helpers = 1;
    pictures::DecoderHelpers helpers(settings);
    const long helper = helpers.Processes().at(0);
    for (const FileCase& c : cases) {
        const std::string& path = FileFor(c);
        ASSERT_FALSE(path.empty());
        const PictureRequest request{PictureRequest::Fit::Clip, QSize(1024, 768)};
        std::vector<PictureLoad> early;
        const std::function<void(PictureLoad)> coarse = [&early](PictureLoad first) { early.push_back(std::move(first)); };
        // The flag to give up, which stays false here. Like coarse it is a named local, so it
        // lives until the call returns.
        const std::atomic<bool> never{false};
        const PictureLoad load = helpers.Decode({path, request, coarse, never});
        ASSERT_TRUE(load.ok()) << c.name << ": " << load.error;
        // The same decoders run in this process, as the reference: any difference comes from the
        // confinement or from the way back.
        const Decoded here = Decode(path, request, HeifDecoders::Threaded, false);
        ASSERT_TRUE(here.load.ok());
        EXPECT_EQ(load.part, here.load.part);
        EXPECT_EQ(LargestDifference(load.image, here.load.image), 0) << c.name;
        ASSERT_EQ(early.size(), 1u) << c.name;
        EXPECT_EQ(early.front().part, load.part);
    }
    // A helper that died and was replaced could still have led to a good picture, so the count and
    // the process id are checked as well.
    EXPECT_EQ(helpers.Replaced(), 0);
    EXPECT_EQ(helpers.Processes().at(0), helper) << "the helper did not survive its threads";
}

} // namespace
