// HEIC and AVIF through our threaded decoders: the same pixels as libheif's
// own, a file's thumbnail shown first (turned as the picture is), and the
// threads at work inside a confined helper.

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
    QImage image(size, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    static const QRgb kQuadrants[4] = {qRgb(220, 40, 40), qRgb(40, 200, 60), qRgb(50, 60, 220), qRgb(230, 220, 40)};
    for (int y = 0; y < size.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const QRgb q = kQuadrants[(y * 2 / size.height()) * 2 + x * 2 / size.width()];
            const int t = ((x * 7 + y * 13) ^ (x * y)) % 29 - 14;
            const int a = alpha ? 40 + 215 * x / std::max(1, size.width() - 1) : 255;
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

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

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
    static testsupport::TempDir dir;
    static std::map<std::string, std::string> made;
    auto found = made.find(c.name);
    if (found != made.end())
        return found->second;
    const std::string png = dir / (std::string(c.name) + ".png");
    const std::string encoded = dir / (std::string(c.name) + (c.avif ? ".encoded.avif" : ".encoded.heic"));
    const std::string path = dir / (std::string(c.name) + (c.avif ? ".avif" : ".heic"));
    std::string result;
    if (Source(c.size, c.alpha).save(QString::fromStdString(png), "png")) {
        // Debian 12's aom encoder, as heif-enc drives it, takes only 4:2:2.
        std::string command = std::string("heif-enc -q 60 ") + (c.avif ? "-A -p chroma=422 " : "");
        if (c.thumbnail)
            command += "-t " + std::to_string(c.thumbnail) + " ";
        command += "-o '" + encoded + "' '" + png + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0) {
            const std::string bytes = testsupport::WithHeifOrientation(testsupport::ReadFile(encoded), c.orientation);
            testsupport::WriteFile(path, bytes);
            result = path;
        } else {
            std::fprintf(stderr, "heif-enc failed (Debian package libheif-examples): %s\n", command.c_str());
        }
    }
    return made.emplace(c.name, result).first->second;
}

struct Decoded {
    PictureLoad load;
    std::vector<PictureLoad> early;
};

// With stopAfterFirst, the picture is no longer wanted once something was shown.
Decoded Decode(const std::string& path, const PictureRequest& request, HeifDecoders decoders, bool withEarly = true,
               bool stopAfterFirst = false)
{
    Decoded out;
    const std::function<bool()> wanted = [&out, stopAfterFirst] { return !stopAfterFirst || out.early.empty(); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        out.load.error = "cannot open " + path;
        return out;
    }
    const EarlyPictures early{wanted, [&out](PictureLoad first) { out.early.push_back(std::move(first)); }};
    out.load = pictures::DecodeHeif(fd, std::uint64_t(st.st_size), request, withEarly ? &early : nullptr, decoders);
    ::close(fd);
    return out;
}

// The largest difference of any channel (alpha included) between a and b.
int LargestDifference(const QImage& a, const QImage& b)
{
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
    const QImage b = large.scaled(a.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    return sum / (3.0 * a.width() * a.height());
}

TEST(HeifCodecsTest, OursAreTheDecodersLibheifChoosesForHevcAndAv1)
{
    pictures::PrepareDecoders();
    for (const auto& [format, id] : {std::pair{heif_compression_HEVC, pictures::kThreadedHevcId},
                                     std::pair{heif_compression_AV1, pictures::kThreadedAv1Id}}) {
        const heif_decoder_descriptor* first = nullptr;
        ASSERT_GE(heif_get_decoder_descriptors(format, &first, 1), 1);
        EXPECT_STREQ(heif_decoder_descriptor_get_id_name(first), id);
    }
}

class HeifFileTest : public testing::TestWithParam<FileCase> {};

TEST_P(HeifFileTest, ThreadedDecodersGiveLibheifsOwnPixels)
{
    const std::string& path = FileFor(GetParam());
    ASSERT_FALSE(path.empty());
    for (const PictureRequest& request : {PictureRequest{}, PictureRequest{PictureRequest::Fit::Clip, QSize(200, 150)}}) {
        const Decoded ours = Decode(path, request, HeifDecoders::Threaded, false);
        const Decoded theirs = Decode(path, request, HeifDecoders::Libheifs, false);
        ASSERT_TRUE(ours.load.ok()) << ours.load.error;
        ASSERT_TRUE(theirs.load.ok()) << theirs.load.error;
        EXPECT_EQ(ours.load.ownSize, theirs.load.ownSize);
        EXPECT_EQ(ours.load.part, theirs.load.part);
        ASSERT_EQ(ours.load.image.size(), theirs.load.image.size());
        EXPECT_EQ(ours.load.image.hasAlphaChannel(), GetParam().alpha);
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
        if (!c.thumbnail) {
            EXPECT_TRUE(d.early.empty()) << "a file without a thumbnail showed something first";
            continue;
        }
        ASSERT_EQ(d.early.size(), 1u);
        const PictureLoad& first = d.early.front();
        EXPECT_EQ(first.ownSize, d.load.ownSize);
        EXPECT_EQ(first.part, d.load.part);
        EXPECT_LT(first.image.width(), d.load.part.width());
        EXPECT_LT(first.image.height(), d.load.part.height());
        // Stretched over part, it looks like the full picture there.
        EXPECT_LT(MeanDifference(first.image, d.load.image), 20.0);
    }
}

class HeifThumbnailTest : public testing::TestWithParam<FileCase> {};

TEST_P(HeifThumbnailTest, DecodeNoLongerWantedAfterItsThumbnailGivesNothing)
{
    const std::string& path = FileFor(GetParam());
    ASSERT_FALSE(path.empty());
    const Decoded d = Decode(path, {}, HeifDecoders::Threaded, true, true);
    EXPECT_EQ(d.early.size(), 1u);
    EXPECT_TRUE(d.load.ok());
    EXPECT_TRUE(d.load.image.isNull());
}

INSTANTIATE_TEST_SUITE_P(Made, HeifFileTest, testing::ValuesIn(kFiles),
                         [](const testing::TestParamInfo<FileCase>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Made, HeifThumbnailTest, testing::ValuesIn(WithThumbnails()),
                         [](const testing::TestParamInfo<FileCase>& info) { return info.param.name; });

// The decoders' threads under the helper's filter and address-space limit:
// the same picture as here, its thumbnail first.
TEST(HeifHelperTest, ThreadedDecodeInAConfinedHelperGivesThePictureAndItsThumbnailFirst)
{
    const std::vector<FileCase> cases = {{"HelperHeic", false, QSize(1600, 1200), true, 200, 1},
                                         {"HelperAvif", true, QSize(1600, 1200), false, 200, 1}};
    pictures::HelperSettings settings;
    settings.program = pictures::DecoderProgram();
    ASSERT_FALSE(settings.program.empty());
    settings.helpers = 1;
    pictures::DecoderHelpers helpers(settings);
    const long helper = helpers.Processes().at(0);
    for (const FileCase& c : cases) {
        const std::string& path = FileFor(c);
        ASSERT_FALSE(path.empty());
        const PictureRequest request{PictureRequest::Fit::Clip, QSize(1024, 768)};
        std::vector<PictureLoad> early;
        const std::function<void(PictureLoad)> coarse = [&early](PictureLoad first) { early.push_back(std::move(first)); };
        const std::atomic<bool> never{false};
        const PictureLoad load = helpers.Decode({path, request, coarse, never});
        ASSERT_TRUE(load.ok()) << c.name << ": " << load.error;
        const Decoded here = Decode(path, request, HeifDecoders::Threaded, false);
        ASSERT_TRUE(here.load.ok());
        EXPECT_EQ(load.part, here.load.part);
        EXPECT_EQ(LargestDifference(load.image, here.load.image), 0) << c.name;
        ASSERT_EQ(early.size(), 1u) << c.name;
        EXPECT_EQ(early.front().part, load.part);
    }
    EXPECT_EQ(helpers.Replaced(), 0);
    EXPECT_EQ(helpers.Processes().at(0), helper) << "the helper did not survive its threads";
}

} // namespace
