// A progressive JPEG decoded by its scans on several threads: whenever the
// scan decoder takes a file, its picture is the one libjpeg gives in one go,
// pixel for pixel; a file it does not decode exactly, or a decode no longer
// wanted, goes back to libjpeg, and the loader's picture is libjpeg's.

#include "pictures/JpegCommon.h"
#include "pictures/PictureFile.h"
#include "pictures/ProgressiveScans.h"
#include "tests/pictures/OneDecoder.h"
#include "tests/support/HostilePictures.h"
#include "tests/support/JpegFiles.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

namespace {

using pictures::LoadPictureFile;
using pictures::PictureLoad;
using pictures::PictureRequest;
using Fit = pictures::PictureRequest::Fit;
using Layout = testsupport::JpegLayout;
using Step = testsupport::JpegScanStep;
using testsupport::EncodeJpeg;

void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

PictureRequest Ask(Fit fit, QSize box = QSize()) { return PictureRequest{fit, box}; }

// Where each scan's header starts (stuffing keeps the marker out of the data).
std::vector<std::size_t> ScanStarts(const std::string& bytes)
{
    std::vector<std::size_t> starts;
    for (std::size_t at = bytes.find("\xFF\xDA"); at != std::string::npos; at = bytes.find("\xFF\xDA", at + 2))
        starts.push_back(at);
    return starts;
}

// What the scan decoder made of a file: nothing unless it took it.
struct Scanned {
    bool decoded = false;
    std::uint64_t bytes = 0; // ScansBytes: 0 when the loader would not try
    QImage image;
};

void RunScans(j_decompress_ptr cinfo, pictures::jpeg::ErrorManager* err, pictures::jpeg::Progress* progress,
              const std::string* bytes, const PictureRequest* request, int threads, const std::function<bool()>* wanted,
              pictures::DecodeReservation* reservation, Scanned* result)
{
    namespace jpeg = pictures::jpeg;
    if (setjmp(err->jump))
        return;
    const jpeg::Output out = onedecoder::Begin(cinfo, progress, bytes, request);
    jpeg::Source source;
    source.data = reinterpret_cast<const unsigned char*>(bytes->data());
    source.limit = bytes->size();
    result->bytes = jpeg::ScansBytes(cinfo, out, source);
    // Held as the loader holds it: libjpeg's memory is capped to the same.
    if (jpeg::Reserve(cinfo, jpeg::ImageBytes(out) + result->bytes, reservation))
        return;
    result->image = QImage(out.size, out.format);
    result->decoded = jpeg::DecodeScans(cinfo, out, source, threads, *wanted, &result->image);
}

Scanned DecodeByScans(const std::string& bytes, const PictureRequest& request, int threads,
                      const std::function<bool()>& wanted = [] { return true; })
{
    pictures::DecodeReservation reservation;
    Scanned result;
    onedecoder::WithDecoder([&](j_decompress_ptr cinfo, pictures::jpeg::ErrorManager* err, pictures::jpeg::Progress* progress) {
        RunScans(cinfo, err, progress, &bytes, &request, threads, &wanted, &reservation, &result);
    });
    return result;
}

// Scan scripts, for a frame of three components unless named grey.

// Each band of coefficients in one scan, all bits at once.
const std::vector<Step> kSpectralOnly = {
    {{0, 1, 2}, 0, 0, 0, 0}, {{0}, 1, 5, 0, 0},  {{2}, 1, 63, 0, 0},
    {{1}, 1, 63, 0, 0},      {{0}, 6, 63, 0, 0},
};

// The DC of each component in a scan of its own, refined in one of all three.
const std::vector<Step> kDcPerComponent = {
    {{0}, 0, 0, 0, 1},       {{1}, 0, 0, 0, 1},  {{2}, 0, 0, 0, 1},  {{0}, 1, 63, 0, 0},
    {{1}, 1, 63, 0, 0},      {{2}, 1, 63, 0, 0}, {{0, 1, 2}, 0, 0, 1, 0},
};

// The luma's DC alone, the chroma's in one scan of two, both refined so.
const std::vector<Step> kDcOfSomeComponents = {
    {{0}, 0, 0, 0, 2},    {{1, 2}, 0, 0, 0, 1}, {{0}, 1, 63, 0, 1},  {{1}, 1, 63, 0, 0}, {{2}, 1, 63, 0, 0},
    {{0}, 0, 0, 2, 1},    {{0}, 0, 0, 1, 0},    {{1, 2}, 0, 0, 1, 0}, {{0}, 1, 63, 1, 0},
};

// The AC over three bit planes, the luma's in two bands first.
const std::vector<Step> kThreePlanes = {
    {{0, 1, 2}, 0, 0, 0, 0}, {{0}, 1, 9, 0, 2},  {{0}, 10, 63, 0, 2}, {{1}, 1, 63, 0, 2}, {{2}, 1, 63, 0, 2},
    {{0}, 1, 63, 2, 1},      {{1}, 1, 63, 2, 1}, {{2}, 1, 63, 2, 1},  {{0}, 1, 63, 1, 0}, {{2}, 1, 63, 1, 0},
    {{1}, 1, 63, 1, 0},
};

// Thirty scans: each component's DC over three bit planes and its AC in
// five bands, then refined in two.
std::vector<Step> ManyScans()
{
    std::vector<Step> script;
    for (int c = 0; c < 3; ++c)
        script.push_back({{c}, 0, 0, 0, 2});
    const int bands[][2] = {{1, 2}, {3, 5}, {6, 9}, {10, 20}, {21, 63}};
    for (int c = 0; c < 3; ++c)
        for (const auto& band : bands)
            script.push_back({{c}, band[0], band[1], 0, 1});
    for (int c = 2; c >= 0; --c) {
        script.push_back({{c}, 0, 0, 2, 1});
        script.push_back({{c}, 1, 9, 1, 0});
        script.push_back({{c}, 10, 63, 1, 0});
        script.push_back({{c}, 0, 0, 1, 0});
    }
    return script;
}

// The coefficients past the first nine left a bit short: libjpeg-turbo
// smooths blocks only for those nine, so its picture is still the plain one.
const std::vector<Step> kHighCoefficientsCoarse = {
    {{0, 1, 2}, 0, 0, 0, 0}, {{0}, 1, 9, 0, 1}, {{0}, 10, 63, 0, 1}, {{1}, 1, 63, 0, 0},
    {{2}, 1, 63, 0, 0},      {{0}, 1, 9, 1, 0},
};

// A grey frame's AC over three bit planes.
const std::vector<Step> kGreyThreePlanes = {
    {{0}, 0, 0, 0, 1}, {{0}, 1, 5, 0, 2}, {{0}, 6, 63, 0, 2}, {{0}, 1, 63, 2, 1}, {{0}, 0, 0, 1, 0}, {{0}, 1, 63, 1, 0},
};

Layout Progressive(int h, int v, std::vector<Step> script = {})
{
    Layout l;
    l.h = h;
    l.v = v;
    l.progressive = true;
    l.script = std::move(script);
    return l;
}

Layout Grey(std::vector<Step> script = {})
{
    Layout l = Progressive(1, 1, std::move(script));
    l.grey = true;
    return l;
}

Layout With(Layout l, int restartRows, int restartMcus, int orientation = 1)
{
    l.restartRows = restartRows;
    l.restartMcus = restartMcus;
    l.orientation = orientation;
    return l;
}

struct ScansCase {
    const char* name;
    QSize size;
    Layout layout;
    PictureRequest request;
    int threads = 4;
    bool sky = false;
};

void PrintTo(const ScansCase& c, std::ostream* os) { *os << c.name; }

class ProgressiveScansTest : public ::testing::TestWithParam<ScansCase> {
protected:
    testsupport::TempDir temp;
};

TEST_P(ProgressiveScansTest, ScansGiveThePixelsOfOneDecoder)
{
    const ScansCase& c = GetParam();
    const std::string bytes = EncodeJpeg(c.sky ? testsupport::Sky(c.size) : testsupport::Photo(c.size), c.layout);
    ASSERT_NE(bytes.find("\xFF\xC2"), std::string::npos) << "not progressive";
    if (!c.layout.script.empty()) {
        ASSERT_EQ(ScanStarts(bytes).size(), c.layout.script.size()) << "not the script's scans";
    }
    const QImage one = onedecoder::DecodeInOneGo(bytes, c.request);
    ASSERT_FALSE(one.isNull());

    const Scanned scanned = DecodeByScans(bytes, c.request, c.threads);
    EXPECT_NE(scanned.bytes, 0u) << "the loader would not decode it by its scans";
    ASSERT_TRUE(scanned.decoded) << "not decoded by its scans";
    EXPECT_TRUE(scanned.image == one) << "the scans differ from one decoder";

    Write(temp / "p.jpg", bytes);
    const PictureLoad loaded = LoadPictureFile(temp / "p.jpg", c.request);
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    EXPECT_TRUE(loaded.image == one) << "the loader's picture differs from one decoder's";
}

const QSize kOdd(1203, 917);
const QSize kLarge(2000, 1500);

INSTANTIATE_TEST_SUITE_P(
    Files, ProgressiveScansTest,
    ::testing::Values(
        ScansCase{"Yuv420Whole", kOdd, Progressive(2, 2), Ask(Fit::Whole)},
        ScansCase{"Yuv420WholeOnOneThread", kOdd, Progressive(2, 2), Ask(Fit::Whole), 1},
        ScansCase{"Yuv422Whole", kOdd, Progressive(2, 1), Ask(Fit::Whole), 16},
        ScansCase{"Yuv440Whole", {1111, 1001}, Progressive(1, 2), Ask(Fit::Whole)},
        ScansCase{"Yuv444Whole", {1111, 1001}, Progressive(1, 1), Ask(Fit::Whole)},
        ScansCase{"Yuv411Whole", kOdd, Progressive(4, 1), Ask(Fit::Whole)},
        ScansCase{"Yuv410TenBlocksAnMcu", kLarge, Progressive(4, 2), Ask(Fit::Clip, {1000, 800})},
        ScansCase{"GreyOddSizeWhole", {1111, 1001}, Grey(), Ask(Fit::Whole)},
        ScansCase{"Yuv420EighthWithoutFancyUpsampling", kOdd, Progressive(2, 2), Ask(Fit::Scale, {150, 114})},
        ScansCase{"Yuv420ThreeEighths", kOdd, Progressive(2, 2), Ask(Fit::Scale, {400, 300})},
        ScansCase{"Yuv422FiveEighths", kOdd, Progressive(2, 1), Ask(Fit::Scale, {700, 500})},
        // The top rows only: the frame is cut below them.
        ScansCase{"Yuv420ClipOfTheTopRows", kLarge, Progressive(2, 2), Ask(Fit::Clip, {1000, 800})},
        ScansCase{"Yuv440ClipEndingInsideARow", kLarge, Progressive(1, 2), Ask(Fit::Clip, {1500, 1001})},
        ScansCase{"GreyClipOfTheTopRows", kLarge, Grey(kGreyThreePlanes), Ask(Fit::Clip, {1200, 700})},
        // Turned: the box is the stored frame's bottom right, its bottom left, its top right.
        ScansCase{"UpsideDownClip", kLarge, With(Progressive(2, 2), 0, 0, 3), Ask(Fit::Clip, {1000, 800})},
        ScansCase{"TurnedRightClip", kLarge, With(Progressive(2, 2), 0, 0, 6), Ask(Fit::Clip, {900, 1100})},
        ScansCase{"TurnedLeftClip", kLarge, With(Progressive(2, 1), 0, 0, 8), Ask(Fit::Clip, {900, 1100})},
        // Restarts: per row (an interval of its own in each scan) and every few MCUs.
        ScansCase{"Yuv420RestartEveryRow", kOdd, With(Progressive(2, 2), 1, 0), Ask(Fit::Whole)},
        ScansCase{"Yuv422RestartEverySevenMcus", kLarge, With(Progressive(2, 1), 0, 7), Ask(Fit::Clip, {1000, 800})},
        ScansCase{"GreyRestartEveryTwoRows", {1111, 1001}, With(Grey(), 2, 0), Ask(Fit::Scale, {300, 260})},
        // Scripts of other encoders.
        ScansCase{"SpectralSelectionOnly", kOdd, Progressive(2, 2, kSpectralOnly), Ask(Fit::Whole)},
        ScansCase{"DcOfEachComponentAlone", kOdd, Progressive(2, 2, kDcPerComponent), Ask(Fit::Whole)},
        ScansCase{"DcOfSomeComponentsTogether", kOdd, With(Progressive(2, 2, kDcOfSomeComponents), 0, 5),
                  Ask(Fit::Whole)},
        ScansCase{"AcOverThreeBitPlanes", kOdd, Progressive(2, 1, kThreePlanes), Ask(Fit::Whole)},
        ScansCase{"ThirtyScansOnSixteenThreads", kOdd, Progressive(2, 2, ManyScans()), Ask(Fit::Whole), 16, true},
        ScansCase{"ThirtyScansWithRestarts", kLarge, With(Progressive(1, 1, ManyScans()), 1, 0),
                  Ask(Fit::Clip, {1600, 900})},
        ScansCase{"HighCoefficientsLeftCoarse", kOdd, Progressive(2, 2, kHighCoefficientsCoarse), Ask(Fit::Whole)}),
    [](const ::testing::TestParamInfo<ScansCase>& info) { return std::string(info.param.name); });

// What is done to a file after it is written.
enum class Change {
    None,
    CutMidScan,              // no end marker
    QuantTablesBetweenScans, // a chroma table the later scans' components take
    RefinementEndingEarly,   // the last scan's data cut, the file's end after it
    RestartOutOfTurn,        // the last scan's fourth restart marker numbered as the sixth
    BogusProgression,        // the last scan refines a bit plane already refined
};

// The data of the scan whose header starts at sos, up to the next marker.
std::size_t DataOf(const std::string& bytes, std::size_t sos)
{
    return sos + 2 + (std::size_t(uchar(bytes[sos + 2])) << 8 | uchar(bytes[sos + 3]));
}

// Whether libjpeg, reading all of the file's scans, runs out of a scan's
// data before its last block: damage any decoder of the scans sees.
struct Warnings {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    bool ranOut;
};

void ReadAllScans(j_decompress_ptr cinfo, Warnings* w, const std::string* bytes)
{
    if (setjmp(w->jump))
        return;
    jpeg_create_decompress(cinfo);
    jpeg_mem_src(cinfo, reinterpret_cast<const unsigned char*>(bytes->data()), static_cast<unsigned long>(bytes->size()));
    jpeg_read_header(cinfo, TRUE);
    jpeg_start_decompress(cinfo); // a progressive file's scans are all read here
}

bool RunsOutOfData(const std::string& bytes)
{
    jpeg_decompress_struct cinfo;
    Warnings w{};
    cinfo.err = jpeg_std_error(&w.pub);
    w.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<Warnings*>(c->err)->jump, 1); };
    w.pub.emit_message = [](j_common_ptr c, int level) {
        if (level < 0 && c->err->msg_code == JWRN_HIT_MARKER)
            reinterpret_cast<Warnings*>(c->err)->ranOut = true;
    };
    ReadAllScans(&cinfo, &w, &bytes);
    jpeg_destroy_decompress(&cinfo);
    return w.ranOut;
}

std::string Changed(std::string bytes, Change change)
{
    const std::vector<std::size_t> scans = ScanStarts(bytes);
    const std::size_t last = scans.back();
    switch (change) {
    case Change::None:
        break;
    case Change::CutMidScan: {
        const std::size_t k = scans.size() / 2;
        bytes.resize((DataOf(bytes, scans[k]) + scans[k + 1]) / 2);
        break;
    }
    case Change::QuantTablesBetweenScans: {
        std::string dqt("\xFF\xDB\x00\x43\x01", 5);
        dqt += std::string(64, '\x03');
        bytes.insert(scans[1], dqt);
        break;
    }
    case Change::RefinementEndingEarly:
        // Its second half gone, the end marker still there.
        bytes.erase((DataOf(bytes, last) + bytes.size()) / 2, bytes.size() - 2 - (DataOf(bytes, last) + bytes.size()) / 2);
        break;
    case Change::RestartOutOfTurn: {
        std::size_t at = DataOf(bytes, last);
        for (int seen = 0; seen < 4; ++at)
            if (uchar(bytes[at]) == 0xFF && uchar(bytes[at + 1]) >= 0xD0 && uchar(bytes[at + 1]) <= 0xD7)
                ++seen;
        bytes[at] = char(0xD5);
        break;
    }
    case Change::BogusProgression:
        // Ah 1, Al 0 of the luma's last refinement made Ah 2, Al 1.
        bytes[DataOf(bytes, last) - 1] = char(0x21);
        break;
    }
    return bytes;
}

struct FallbackCase {
    const char* name;
    QSize size;
    Layout layout;
    Change change;
    PictureRequest request;
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class ProgressiveScansFallbackTest : public ::testing::TestWithParam<FallbackCase> {
protected:
    testsupport::TempDir temp;
};

TEST_P(ProgressiveScansFallbackTest, AFileTheScansDoNotDecodeExactlyIsLibjpegsPicture)
{
    const FallbackCase& c = GetParam();
    const std::string bytes = Changed(EncodeJpeg(testsupport::Photo(c.size), c.layout), c.change);
    if (c.change == Change::RefinementEndingEarly) {
        ASSERT_TRUE(RunsOutOfData(bytes)) << "libjpeg does not see the damage";
    }
    const Scanned scanned = DecodeByScans(bytes, c.request, 4);
    EXPECT_FALSE(scanned.decoded) << "decoded by its scans";

    const QImage one = onedecoder::DecodeInOneGo(bytes, c.request);
    Write(temp / "p.jpg", bytes);
    const PictureLoad loaded = LoadPictureFile(temp / "p.jpg", c.request);
    if (one.isNull()) {
        EXPECT_FALSE(loaded.ok()) << "libjpeg fails on it, the loader does not";
        return;
    }
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    EXPECT_TRUE(loaded.image == one) << "the loader's picture differs from one decoder's";
}

// The luma's AC never gets its last bit: libjpeg-turbo smooths its blocks.
const std::vector<Step> kLowCoefficientsUnfinished = {
    {{0, 1, 2}, 0, 0, 0, 0}, {{0}, 1, 63, 0, 1}, {{1}, 1, 63, 0, 0}, {{2}, 1, 63, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(
    Files, ProgressiveScansFallbackTest,
    ::testing::Values(
        FallbackCase{"CutMidScan", kOdd, Progressive(2, 2), Change::CutMidScan, Ask(Fit::Whole)},
        FallbackCase{"CutMidScanBelowTheClip", kLarge, Progressive(2, 2), Change::CutMidScan, Ask(Fit::Clip, {1000, 800})},
        FallbackCase{"LowCoefficientsUnfinished", kOdd, Progressive(2, 2, kLowCoefficientsUnfinished), Change::None,
                     Ask(Fit::Whole)},
        FallbackCase{"QuantTablesBetweenScans", kOdd, Progressive(2, 2, kDcPerComponent),
                     Change::QuantTablesBetweenScans, Ask(Fit::Whole)},
        FallbackCase{"RefinementEndingEarly", kOdd, Progressive(2, 2), Change::RefinementEndingEarly, Ask(Fit::Whole)},
        FallbackCase{"RestartOutOfTurn", kOdd, With(Progressive(2, 2), 1, 0), Change::RestartOutOfTurn,
                     Ask(Fit::Scale, {600, 460})},
        FallbackCase{"BogusProgression", kOdd, Progressive(2, 2), Change::BogusProgression, Ask(Fit::Whole)},
        // Too few pixels for threads to pay.
        FallbackCase{"UnderAMegapixel", {1000, 700}, Progressive(2, 2), Change::None, Ask(Fit::Whole)},
        FallbackCase{"SmallClipOfALargePicture", kLarge, Progressive(2, 2), Change::None, Ask(Fit::Clip, {640, 400})}),
    [](const ::testing::TestParamInfo<FallbackCase>& info) { return std::string(info.param.name); });

// A chroma table after the first scan is one the later components take:
// a decoder that kept the first tables would show another picture.
TEST(ProgressiveScansQuantTest, ATableBetweenScansChangesThePicture)
{
    const std::string bytes = EncodeJpeg(testsupport::Photo(kOdd), Progressive(2, 2, kDcPerComponent));
    const std::string changed = Changed(bytes, Change::QuantTablesBetweenScans);
    EXPECT_FALSE(onedecoder::DecodeInOneGo(changed, Ask(Fit::Whole)) == onedecoder::DecodeInOneGo(bytes, Ask(Fit::Whole)));
}

struct DamageCase {
    const char* name;
    Layout layout;
    bool refinementsOnly; // else anywhere from the first scan on
    PictureRequest request;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class ProgressiveScansDamageTest : public ::testing::TestWithParam<DamageCase> {
protected:
    testsupport::TempDir temp;
};

// Where the data of the scans that refine bits lies: [first, second).
std::vector<std::pair<std::size_t, std::size_t>> RefinementData(const std::string& bytes)
{
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    const std::vector<std::size_t> scans = ScanStarts(bytes);
    for (std::size_t i = 0; i < scans.size(); ++i) {
        const std::size_t data = DataOf(bytes, scans[i]);
        if (uchar(bytes[data - 1]) >> 4 == 0)
            continue;
        std::size_t end = data;
        while (end + 1 < bytes.size() && !(uchar(bytes[end]) == 0xFF && uchar(bytes[end + 1]) != 0
                                           && (uchar(bytes[end + 1]) < 0xD0 || uchar(bytes[end + 1]) > 0xD7)))
            ++end;
        spans.push_back({data, end});
    }
    return spans;
}

// Bytes changed in the scans: not every change is one a decoder can see (a
// refinement's bits may read as other bits), so the scan decoder gives up or
// gives what one decoder makes of the file, never a picture of its own.
TEST_P(ProgressiveScansDamageTest, DamagedScansNeverDecodeDifferently)
{
    const DamageCase& c = GetParam();
    const std::string good = EncodeJpeg(testsupport::Photo(kOdd), c.layout);
    std::vector<std::pair<std::size_t, std::size_t>> spans = RefinementData(good);
    if (!c.refinementsOnly)
        spans = {{ScanStarts(good).front(), good.size() - 2}};
    ASSERT_FALSE(spans.empty());
    quint32 seed = 4242;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    int decoded = 0;
    for (int i = 0; i < 16; ++i) {
        std::string bad = good;
        for (int k = 0, changes = 1 + i % 3; k < changes; ++k) {
            const auto& [first, second] = spans[next() % spans.size()];
            bad[first + next() % (second - first)] = char(next() >> 24);
        }
        const Scanned scanned = DecodeByScans(bad, c.request, 4);
        const QImage one = onedecoder::DecodeInOneGo(bad, c.request);
        if (scanned.decoded) {
            ++decoded;
            EXPECT_TRUE(scanned.image == one) << "damage " << i;
        }
        Write(temp / "p.jpg", bad);
        const PictureLoad loaded = LoadPictureFile(temp / "p.jpg", c.request);
        EXPECT_EQ(loaded.ok(), !one.isNull()) << "damage " << i << ": " << loaded.error;
        if (loaded.ok()) {
            EXPECT_TRUE(loaded.image == one) << "damage " << i << ": the loader's picture differs";
        }
    }
    std::printf("%d of 16 damaged files decoded by their scans\n", decoded);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ProgressiveScansDamageTest,
    ::testing::Values(DamageCase{"AnywhereYuv420", Progressive(2, 2), false, Ask(Fit::Scale, {600, 460})},
                      DamageCase{"AnywhereWithRestarts", With(Progressive(2, 1, kThreePlanes), 1, 0), false,
                                 Ask(Fit::Whole)},
                      DamageCase{"InRefinementsYuv420", Progressive(2, 2), true, Ask(Fit::Whole)},
                      DamageCase{"InRefinementsOfThirtyScans", Progressive(2, 2, ManyScans()), true,
                                 Ask(Fit::Scale, {600, 460})},
                      DamageCase{"InRefinementsGrey", Grey(kGreyThreePlanes), true, Ask(Fit::Whole)}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// The luma's last coefficient in scans of its own, after those of the others.
const std::vector<Step> kLastCoefficientApart = {
    {{0, 1, 2}, 0, 0, 0, 0}, {{0}, 1, 62, 0, 1}, {{0}, 63, 63, 0, 1}, {{1}, 1, 63, 0, 0},
    {{2}, 1, 63, 0, 0},      {{0}, 1, 62, 1, 0}, {{0}, 63, 63, 1, 0},
};

// A damaged code whose run of zeros passes the end of its scan's band:
// libjpeg-turbo puts the new coefficient past the band (here in the last
// one), where the scan of that coefficient, later in the file, then finds it
// and refines it. On threads that scan may have gone first: the picture must
// still be libjpeg's, or be left to libjpeg.
TEST(ProgressiveScansBandTest, ACodeRunningPastItsBandGivesOneDecodersPicture)
{
    testsupport::TempDir temp;
    // Large, so that the luma's scans are long beside the last coefficient's.
    std::string bytes = EncodeJpeg(testsupport::Photo({2400, 1800}), Progressive(2, 2, kLastCoefficientApart));
    const std::vector<std::size_t> scans = ScanStarts(bytes);
    ASSERT_EQ(scans.size(), kLastCoefficientApart.size());
    // Found by trying: a byte of the refinement of the luma's 1 to 62, near its end.
    const std::size_t at = scans[6] - 2499;
    ASSERT_EQ(int(uchar(bytes[at])), 3) << "not the file the change was found in";
    bytes[at] = char(221);
    const PictureRequest request = Ask(Fit::Whole);
    const QImage one = onedecoder::DecodeInOneGo(bytes, request);
    ASSERT_FALSE(one.isNull());
    for (int threads : {1, 2, 4, 16})
        for (int run = 0; run < 4; ++run) {
            const Scanned scanned = DecodeByScans(bytes, request, threads);
            if (scanned.decoded) {
                EXPECT_TRUE(scanned.image == one) << threads << " threads, run " << run;
            }
        }
    Write(temp / "p.jpg", bytes);
    const PictureLoad loaded = LoadPictureFile(temp / "p.jpg", request);
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    EXPECT_TRUE(loaded.image == one) << "the loader's picture differs from one decoder's";
}

// The fuzzer's mutations of them reach the scan decoder, not only libjpeg.
TEST(ProgressiveScansSeedsTest, TheLargeFuzzSeedsAreDecodedByTheirScans)
{
    for (const auto& [name, bytes] : testsupport::LargeProgressiveSeeds()) {
        for (const PictureRequest& request : {Ask(Fit::Whole), Ask(Fit::Scale, {320, 240})}) {
            const Scanned scanned = DecodeByScans(bytes, request, 4);
            ASSERT_TRUE(scanned.decoded) << name;
            EXPECT_TRUE(scanned.image == onedecoder::DecodeInOneGo(bytes, request)) << name;
        }
    }
}

struct StopCase {
    const char* name;
    int threads;
    int stopAt; // the call of wanted that first says no; below 0: counted back from a whole decode's last
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ProgressiveScansStopTest : public ::testing::TestWithParam<StopCase> {};

// A decode no longer wanted stops, its threads with it, and asks no more.
TEST_P(ProgressiveScansStopTest, ADecodeNoLongerWantedStops)
{
    const StopCase& c = GetParam();
    const std::string bytes = EncodeJpeg(testsupport::Photo(kOdd), With(Progressive(2, 2, ManyScans()), 1, 0));
    const PictureRequest request = Ask(Fit::Whole);
    int calls = 0;
    int stopAt = c.stopAt;
    if (stopAt < 0) {
        ASSERT_TRUE(DecodeByScans(bytes, request, 1, [&] { return ++calls > 0; }).decoded);
        stopAt += calls;
        ASSERT_GT(stopAt, 0);
        calls = 0;
    }
    int afterNo = 0;
    const Scanned scanned = DecodeByScans(bytes, request, c.threads, [&] {
        if (++calls < stopAt)
            return true;
        afterNo += calls > stopAt;
        return false;
    });
    EXPECT_FALSE(scanned.decoded);
    EXPECT_GE(calls, stopAt);
    EXPECT_EQ(afterNo, 0) << "asked again after the decode was unwanted";
}

INSTANTIATE_TEST_SUITE_P(Stops, ProgressiveScansStopTest,
                         ::testing::Values(StopCase{"AtOnce", 4, 1}, StopCase{"AfterAFewRows", 8, 4},
                                           StopCase{"WhileTheScansWait", 16, 40}, StopCase{"OnOneThread", 1, 60},
                                           // The scans are in: while the rows are read out.
                                           StopCase{"WhileReadingOut", 1, -2}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

} // namespace
