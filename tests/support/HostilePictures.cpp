#include "tests/support/HostilePictures.h"

#include "tests/support/CameraFiles.h"
#include "tests/support/JpegFiles.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace testsupport {

namespace {

void Put16(std::string& out, int v)
{
    out += char(v >> 8 & 0xFF);
    out += char(v & 0xFF);
}

void Put16Le(std::string& out, unsigned v)
{
    out += char(v & 0xFF);
    out += char(v >> 8 & 0xFF);
}

void Put32Le(std::string& out, unsigned v)
{
    Put16Le(out, v & 0xFFFF);
    Put16Le(out, v >> 16);
}

std::string Segment(int marker, const std::string& payload)
{
    std::string out{char(0xFF), char(marker)};
    Put16(out, int(payload.size()) + 2);
    return out + payload;
}

std::string SmallJpeg(bool progressive)
{
    QImage image(64, 48, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x * 4, y * 5, 128));
    return EncodeJpeg(image, 90, progressive);
}

// Offset of the first marker of kind at or after from, walking segments.
std::size_t FindMarker(const std::string& jpeg, int kind, std::size_t from = 2)
{
    std::size_t at = from;
    while (at + 4 <= jpeg.size() && uchar(jpeg[at]) == 0xFF) {
        if (uchar(jpeg[at + 1]) == kind)
            return at;
        at += 2 + (uchar(jpeg[at + 2]) << 8 | uchar(jpeg[at + 3]));
    }
    return std::string::npos;
}

// Deflate's bits, least significant first; Huffman codes go in from their top bit.
class BitWriter {
public:
    void Bits(unsigned value, int count)
    {
        for (int i = 0; i < count; ++i)
            Bit(value >> i & 1);
    }
    void Code(unsigned code, int length)
    {
        for (int i = length - 1; i >= 0; --i)
            Bit(code >> i & 1);
    }
    std::string Finish()
    {
        if (bits_ > 0)
            out_ += char(acc_);
        return out_;
    }

private:
    void Bit(unsigned b)
    {
        acc_ |= b << bits_;
        if (++bits_ == 8) {
            out_ += char(acc_);
            acc_ = 0;
            bits_ = 0;
        }
    }
    std::string out_;
    unsigned acc_ = 0;
    int bits_ = 0;
};

// A zlib stream of size zero bytes: one literal, then matches of 258 at distance 1.
std::string ZlibOfZeros(std::uint64_t size)
{
    BitWriter w;
    w.Bits(1, 1); // last block
    w.Bits(1, 2); // fixed Huffman codes
    std::uint64_t left = size;
    auto literal = [&] { w.Code(0x30, 8); --left; };
    literal();
    for (; left >= 258; left -= 258) {
        w.Code(0xC5, 8); // length 258
        w.Code(0, 5);    // distance 1
    }
    while (left > 0)
        literal();
    w.Code(0, 7); // end of block
    std::string out = "\x78\x01" + w.Finish();
    const unsigned adler = unsigned(size % 65521) << 16 | 1u; // zeros leave a at 1
    for (int shift = 24; shift >= 0; shift -= 8)
        out += char(adler >> shift & 0xFF);
    return out;
}

} // namespace

bool WriteHostile(const std::string& path, const HostileFile& file)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, file.bytes.data(), file.bytes.size()) == ssize_t(file.bytes.size());
    if (ok && file.sparseTail > 0)
        ok = ::ftruncate(fd, off_t(file.bytes.size() + file.sparseTail)) == 0;
    return ::close(fd) == 0 && ok;
}

std::string EncodeJpeg(const QImage& image, int quality, bool progressive, QImageIOHandler::Transformations turn)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    writer.setProgressiveScanWrite(progressive);
    writer.setTransformation(turn);
    if (!writer.write(image))
        return {};
    return bytes.toStdString();
}

std::string SmallPicture(const char* format)
{
    if (std::string(format) == "jpeg")
        return SmallJpeg(false);
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(qRgb(30, 90, 150));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.write(image);
    return bytes.toStdString();
}

std::string ProgressiveScanBomb(int side, int refinements)
{
    std::string out = "\xFF\xD8";
    out += Segment(0xDB, std::string(1, '\0') + std::string(64, '\x01'));
    std::string frame = "\x08";
    Put16(frame, side);
    Put16(frame, side);
    frame += std::string("\x01\x01\x11\x00", 4);
    out += Segment(0xC2, frame);
    // One code of one bit each: DC difference 0; AC "end of band" runs of 2^14.
    std::string counts(16, '\0');
    counts[0] = 1;
    out += Segment(0xC4, std::string(1, '\x00') + counts + std::string(1, '\x00'));
    out += Segment(0xC4, std::string(1, '\x10') + counts + std::string(1, '\xE0'));
    const std::uint64_t blocks = std::uint64_t((side + 7) / 8) * std::uint64_t((side + 7) / 8);
    out += Segment(0xDA, std::string("\x01\x01\x00\x00\x00\x00", 6));
    out += std::string(std::size_t((blocks + 7) / 8), '\0');
    const std::size_t runs = std::size_t((blocks + 16383) / 16384);
    for (int i = 0; i < refinements; ++i) {
        out += Segment(0xDA, std::string("\x01\x01\x00\x01\x3F\x10", 6));
        out += std::string((runs * 15 + 7) / 8, '\0');
    }
    return out + "\xFF\xD9";
}

std::string JpegHeaderOnly()
{
    const std::string jpeg = SmallJpeg(false);
    return jpeg.substr(0, FindMarker(jpeg, 0xDA));
}

std::string JpegFirstScanOnly()
{
    const std::string jpeg = SmallJpeg(true);
    const std::size_t sos = FindMarker(jpeg, 0xDA);
    // The first scan's data ends at the next marker that is not a stuffed zero.
    std::size_t at = sos + 2 + (uchar(jpeg[sos + 2]) << 8 | uchar(jpeg[sos + 3]));
    while (at + 1 < jpeg.size() && !(uchar(jpeg[at]) == 0xFF && jpeg[at + 1] != 0))
        ++at;
    return jpeg.substr(0, at);
}

std::string TiffDeflateBomb(int side)
{
    const std::uint64_t raw = std::uint64_t(side) * std::uint64_t(side) * 3;
    const std::string strip = ZlibOfZeros(raw);
    const unsigned entries = 10;
    const unsigned bitsAt = 8 + 2 + entries * 12 + 4;
    const unsigned stripAt = bitsAt + 6;
    std::string out("II*\0\x08\0\0\0", 8);
    Put16Le(out, entries);
    auto entry = [&](unsigned tag, unsigned type, unsigned count, unsigned value) {
        Put16Le(out, tag);
        Put16Le(out, type);
        Put32Le(out, count);
        if (type == 3 && count == 1) {
            Put16Le(out, value);
            Put16Le(out, 0);
        } else {
            Put32Le(out, value);
        }
    };
    entry(256, 4, 1, unsigned(side));
    entry(257, 4, 1, unsigned(side));
    entry(258, 3, 3, bitsAt);
    entry(259, 3, 1, 8); // deflate
    entry(262, 3, 1, 2); // RGB
    entry(273, 4, 1, stripAt);
    entry(277, 3, 1, 3);
    entry(278, 4, 1, unsigned(side)); // all rows in one strip
    entry(279, 4, 1, unsigned(strip.size()));
    entry(284, 3, 1, 1);
    Put32Le(out, 0);
    for (int i = 0; i < 3; ++i)
        Put16Le(out, 8);
    return out + strip;
}

std::string JpegAfterApp1Segments(int segments, int orientation, int exifAt)
{
    const std::string jpeg = SmallJpeg(false);
    std::string out = jpeg.substr(0, 2);
    for (int i = 0; i < segments; ++i) {
        std::string payload;
        if (i == exifAt && orientation != 0) {
            payload = std::string("Exif\0\0II*\0\x08\0\0\0", 14);
            Put16Le(payload, 1);
            Put16Le(payload, 0x0112);
            Put16Le(payload, 3);
            Put32Le(payload, 1);
            Put16Le(payload, unsigned(orientation));
            Put16Le(payload, 0);
            Put32Le(payload, 0);
        } else {
            payload = std::string("http://ns.adobe.com/xap/1.0/", 29);
        }
        payload.resize(65533, ' ');
        out += Segment(0xE1, payload);
    }
    return out + jpeg.substr(2);
}

namespace {

QImage FuzzPattern(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgb(x * 255 / size.width(), y * 255 / size.height(), (x ^ y) & 0xFF));
    return image;
}

DngParts FuzzDng(bool withPreview)
{
    DngParts parts;
    parts.raw = FuzzPattern(QSize(64, 48));
    parts.orientation = 6;
    if (withPreview) {
        parts.preview = EncodeJpeg(FuzzPattern(QSize(64, 48)), 90, false);
        parts.previewSize = QSize(64, 48);
    }
    return parts;
}

} // namespace

std::vector<std::pair<std::string, std::string>> LargeProgressiveSeeds()
{
    JpegLayout restarts;
    restarts.progressive = true;
    restarts.quality = 60;
    restarts.restartRows = 1;
    JpegLayout script = restarts;
    script.h = 2;
    script.v = 1;
    script.restartRows = 0;
    script.restartMcus = 7;
    script.script = {{{0}, 0, 0, 0, 1}, {{1, 2}, 0, 0, 0, 1}, {{0}, 1, 9, 0, 2},  {{0}, 10, 63, 0, 2},
                     {{1}, 1, 63, 0, 1}, {{2}, 1, 63, 0, 1},   {{0}, 1, 63, 2, 1}, {{0, 1, 2}, 0, 0, 1, 0},
                     {{2}, 1, 63, 1, 0}, {{1}, 1, 63, 1, 0},   {{0}, 1, 63, 1, 0}};
    JpegLayout grey = restarts;
    grey.grey = true;
    grey.restartRows = 2;
    const QImage photo = Photo(QSize(1280, 960));
    return {{"progressive-mp-restarts", EncodeJpeg(photo, restarts)},
            {"progressive-mp-script", EncodeJpeg(photo, script)},
            {"progressive-mp-grey", EncodeJpeg(photo, grey)}};
}

std::vector<std::pair<std::string, std::string>> LargeBaselineSeeds()
{
    JpegLayout walked;
    walked.quality = 60;
    JpegLayout restarts = walked;
    restarts.restartRows = 1;
    JpegLayout grey = walked;
    grey.grey = true;
    const QImage photo = Photo(QSize(1280, 960));
    return {{"baseline-mp-walk", EncodeJpeg(photo, walked)},
            {"baseline-mp-restarts", EncodeJpeg(photo, restarts)},
            {"baseline-mp-grey", EncodeJpeg(photo, grey)}};
}

std::vector<std::pair<std::string, std::string>> FuzzSeeds(const std::string& workDir)
{
    std::vector<std::pair<std::string, std::string>> seeds;
    for (const char* format : {"jpeg", "png", "bmp", "webp", "tiff"})
        seeds.push_back({format, SmallPicture(format)});
    seeds.push_back({"progressive", EncodeJpeg(FuzzPattern(QSize(96, 64)), 90, true)});
    // Over a megapixel, so that their scans are decoded on threads of their own.
    for (auto& seed : LargeProgressiveSeeds())
        seeds.push_back(std::move(seed));
    // Decoded in bands, walked or split at their restart markers.
    for (auto& seed : LargeBaselineSeeds())
        seeds.push_back(std::move(seed));
    seeds.push_back({"dng", MakeDng(FuzzDng(false))});
    seeds.push_back({"dng-preview", MakeDng(FuzzDng(true))});
    for (const auto& [name, kind] : {std::pair{"heic", HeifKind::Heic}, std::pair{"avif", HeifKind::Avif}}) {
        const std::string heif = EncodeHeif(FuzzPattern(QSize(64, 48)), kind, workDir);
        if (!heif.empty())
            seeds.push_back({name, heif});
    }
    return seeds;
}

std::string Mutated(const std::string& bytes, const Mutation& mutation)
{
    std::string out = bytes;
    for (const auto& [at, value] : mutation.sets)
        if (at < out.size())
            out[at] = char(value);
    if (mutation.cut && mutation.cut < out.size())
        out.resize(mutation.cut);
    return out;
}

std::string DngThatCrashesLibRaw()
{
    return Mutated(MakeDng(FuzzDng(true)), {{{128, 4}, {4756, 89}, {1327, 16}, {3736, 29}, {498, 36}}, 4304});
}

std::string DngThatOverrunsLibRawsBuffer()
{
    return Mutated(MakeDng(FuzzDng(true)), {{{3860, 254}, {1763, 6}, {58, 1}, {630, 4}, {105, 52}, {1669, 166}}, 0});
}

std::vector<std::pair<std::string, HostileFile>> HostileFolder()
{
    constexpr std::uint64_t kGb = std::uint64_t(1) << 30;
    // Names sort in this order, so the viewer meets them so.
    return {
        {"01 webp with a 40 GB tail.jpg", {SmallPicture("webp"), 40 * kGb}},
        {"02 progressive of 499 scans.jpg", {ProgressiveScanBomb(16384, 498)}},
        {"03 jpeg header then 20 GB of nothing.jpg", {JpegHeaderOnly(), 20 * kGb}},
        {"04 jpeg first scan then 20 GB of nothing.jpg", {JpegFirstScanOnly(), 20 * kGb}},
        {"05 single-strip deflate tiff.jpg", {TiffDeflateBomb(16000)}},
        {"06 jpeg after 65 MB of APP1.jpg", {JpegAfterApp1Segments(1000, 6)}},
        {"07 png with a 40 GB tail.jpg", {SmallPicture("png"), 40 * kGb}},
        {"08 tiff with a 40 GB tail.jpg", {SmallPicture("tiff"), 40 * kGb}},
        {"09 bmp with a 40 GB tail.jpg", {SmallPicture("bmp"), 40 * kGb}},
        {"10 jpeg with a 40 GB tail.jpg", {SmallPicture("jpeg"), 40 * kGb}},
        // Within every bound, but each holds half the budget while it decodes.
        {"11 progressive of 8 scans, 16384 px (a).jpg", {ProgressiveScanBomb(16384, 7)}},
        {"12 progressive of 8 scans, 16384 px (b).jpg", {ProgressiveScanBomb(16384, 7)}},
    };
}

} // namespace testsupport
