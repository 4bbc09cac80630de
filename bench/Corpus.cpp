/*
 * Makes picture files for benchmarks out of computed, photo-like content, and describes folders
 * the user already has. DescribeCorpus works out sizes, names and paths without touching the disk;
 * WriteCorpus takes that description, renders one source image per size, and hands each kind to a
 * thread that encodes it and copies the result. The other writers follow the same path for single
 * pictures or a series: render with MakePhoto, stamp a colour with Mark, encode in memory, then
 * write. Failures come back as false, an empty list or empty bytes, and no exception is thrown on
 * purpose. JpegLayout goes the other way and reads a JPEG's sampling from its headers.
 */
#include "bench/Corpus.h"

#include "files/FolderListing.h"
#include "tests/support/CameraFiles.h"
#include "tests/support/JpegFiles.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <atomic>
#include <thread>

#include <cstdlib>

namespace fs = std::filesystem;

namespace bench {

namespace {

constexpr int kQuality = 92;

// Zero padding makes names sort in number order up to 99; 100 gives three digits.
std::string Two(int i)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02d", i);
    return text;
}

// Fills in a description and writes nothing. The tag serves as both folder name and file prefix,
// so root "r", tag "b6000" and two copies give r/b6000/b6000-01.jpg and r/b6000/b6000-02.jpg.
PictureKind Kind(const std::string& root, const std::string& tag, const std::string& label, Role role,
                 PictureKind::Format format, int width, int height, bool progressive, int orientation,
                 int copies, bool quick)
{
    PictureKind kind;
    kind.role = role;
    kind.format = format;
    // A tenth of each side in a quick run: every path is taken, in a blink.
    kind.width = quick ? width / 10 : width;
    kind.height = quick ? height / 10 : height;
    kind.progressive = progressive;
    kind.orientation = orientation;
    // Both tables are indexed by int(format), so their order has to follow that of the Format
    // enumerators.
    static const char* const kNames[] = {"JPEG ", "PNG ", "HEIC ", "DNG ", "AVIF ", "TIFF "};
    static const char* const kExtensions[] = {".jpg", ".png", ".heic", ".dng", ".avif", ".tif"};
    // The name carries the reduced size in a quick run: 6000 x 4000 becomes "JPEG 600x400
    // baseline".
    kind.name = std::string(kNames[int(format)]) + std::to_string(kind.width) + "x" + std::to_string(kind.height) +
                (label.empty() ? "" : " " + label);
    kind.folder = root + "/" + tag;
    const std::string ext = kExtensions[int(format)];
    kind.pattern = "*" + ext;
    for (int i = 1; i <= copies; ++i)
        kind.files.push_back(kind.folder + "/" + tag + "-" + Two(i) + ext);
    return kind;
}

// --- photo-like content -------------------------------------------------------

inline float Lattice(int x, int y, std::uint32_t seed)
{
    // A hash rather than a generator with state: a lattice point gives the same value whichever
    // thread asks and in whatever order. Unsigned arithmetic wraps, so the overflow is well
    // defined.
    std::uint32_t h = std::uint32_t(x) * 374761393u + std::uint32_t(y) * 668265263u + seed * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    h ^= h >> 16;
    // The low 16 bits, 0 to 65535, map onto -1 to 1.
    return float(h & 0xffff) / 32767.5f - 1.0f;
}

// Smooth random field with features about cell pixels across, in [-1, 1].
inline float ValueNoise(int x, int y, int cell, std::uint32_t seed)
{
    // Integer division picks the cell and the remainder the place inside it. With cell 30, x = 70
    // falls in cell 2 at 10/30, about 0.33. Coordinates must not be negative, as the division
    // rounds towards zero.
    const int cx = x / cell, cy = y / cell;
    float fx = float(x - cx * cell) / float(cell), fy = float(y - cy * cell) / float(cell);
    // The curve is flat at 0 and 1, so no crease shows where cells meet; 0.33 becomes about 0.26.
    fx = fx * fx * (3 - 2 * fx);
    fy = fy * fy * (3 - 2 * fy);
    // Neighbouring cells hash the same shared corners, which keeps the field continuous across
    // their border.
    const float a = Lattice(cx, cy, seed), b = Lattice(cx + 1, cy, seed);
    const float c = Lattice(cx, cy + 1, seed), d = Lattice(cx + 1, cy + 1, seed);
    // Blends along the top edge, then along the bottom edge, then between the two by fy.
    return (a + (b - a) * fx) + ((c + (d - c) * fx) - (a + (b - a) * fx)) * fy;
}

inline int Clamp8(float v) { return v < 0 ? 0 : v > 255 ? 255 : int(v); }

// Broad light, shapes, texture, fine detail and a sensor's grain in each
// channel: flat colour, or grain in brightness alone, makes JPEGs smaller and
// quicker to decode per megapixel than a camera's. Written at quality 92, as
// cameras write their fine JPEGs.
QImage MakePhoto(int width, int height, std::uint32_t seed)
{
    // A null image means the size was invalid or memory ran out; callers test for it before
    // drawing or encoding.
    QImage image(width, height, QImage::Format_RGB32);
    if (image.isNull())
        return image;
    const float sx = 1.0f / float(width), sy = 1.0f / float(height);
    // Feature sizes grow with the width, so a 6000 pixel picture has shapes of 200 pixels and
    // texture of 24. The lower limits keep tiny pictures from dividing by a zero cell size.
    const int big = std::max(8, width / 30), mid = std::max(4, width / 250);
    // Renders rows from up to but not including to. Bands do not overlap, so no two threads write
    // the same pixel.
    auto rows = [&](int from, int to) {
        // Each band has its own generator, seeded by its first row. The grain therefore depends on
        // how the picture is split: the same seed gives identical pixels only with the same number
        // of threads. The noise fields depend on coordinates alone and show no seams.
        std::minstd_rand grain(seed * 7919u + std::uint32_t(from));
        for (int y = from; y < to; ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            const float v = float(y) * sy;
            for (int x = 0; x < width; ++x) {
                const float u = float(x) * sx;
                const float shape = ValueNoise(x, y, big, seed);
                const float texture = ValueNoise(x, y, mid, seed + 1);
                const float fine = ValueNoise(x, y, 2, seed + 2);
                // Hard edges where a shape begins, as objects have.
                const float light = 150 - 90 * v + 40 * std::sin(6.0f * u + 2 * v) + 60 * shape +
                                    (shape > 0.3f ? 40.0f : 0.0f);
                // One draw per pixel feeds all the grain: the remainder by 23 gives brightness
                // from -11 to 11, and the bits from 8, 14 and 20 upwards give each channel its own
                // offset from -6 to 6.
                const std::uint32_t noise = std::uint32_t(grain());
                const float detail = 36 * texture + 22 * fine + float(int(noise % 23) - 11);
                auto chroma = [&](int shift) { return float(int((noise >> shift) % 13) - 6); };
                const float r = light + detail + 35 * shape * (1 - v) + chroma(8);
                const float g = light * 0.9f + detail + 20 * u + chroma(14);
                const float b = light * (0.6f + 0.5f * (1 - v)) + detail - 25 * shape + chroma(20);
                line[x] = qRgb(Clamp8(r), Clamp8(g), Clamp8(b));
            }
        }
    };
    // hardware_concurrency may return 0 when the count is unknown, so the lower limit guarantees
    // one thread.
    const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
    std::vector<std::thread> pool;
    // Multiplying before dividing makes the bands meet exactly and the last one end at height: 10
    // rows over 4 threads split at 0, 2, 5, 7 and 10. With fewer rows than threads some bands are
    // empty and do nothing.
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(rows, height * t / threads, height * (t + 1) / threads);
    // The threads use this function's locals by reference, so they must finish before it returns.
    for (auto& th : pool)
        th.join();
    return image;
}

// --- files --------------------------------------------------------------------

bool WriteBytes(const std::string& path, const QByteArray& bytes)
{
    // An existing file is replaced. If opening fails, the write does nothing and the stream's
    // state yields false.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.constData(), bytes.size());
    return bool(out);
}

// An APP1 Exif segment holding only the orientation, right after SOI and any
// JFIF APP0, where cameras put it.
QByteArray WithOrientation(const QByteArray& jpeg, int orientation)
{
    static const unsigned char tiffPart[] = {
        'E', 'x', 'i', 'f', 0, 0,           // Exif header
        'M', 'M', 0, 42, 0, 0, 0, 8,        // big-endian TIFF, first IFD at 8
        0, 1,                               // one entry
        0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, // Orientation, SHORT, 1 value (set below)
        0, 0, 0, 0,                         // no next IFD
    };
    QByteArray segment(reinterpret_cast<const char*>(tiffPart), sizeof tiffPart);
    // The offset skips 6 bytes of Exif header, 8 of TIFF header, 2 of entry count and 8 of tag,
    // type and count. A SHORT sits in the first two bytes of the four-byte value field, high byte
    // first.
    segment[6 + 8 + 2 + 8] = char(0);
    segment[6 + 8 + 2 + 9] = char(orientation);
    // A JPEG segment length counts its own two bytes but not the marker: 32 bytes of content give
    // 34.
    const int length = int(segment.size()) + 2;
    // Prepending runs backwards, so the segment ends up starting FF E1 00 22.
    segment.prepend(char(length & 0xff));
    segment.prepend(char(length >> 8));
    segment.prepend(char(0xE1));
    segment.prepend(char(0xFF));

    // Position 2 is just after SOI. With an APP0 of length 16 it becomes 4 + 16 = 20, the first
    // byte after that segment.
    int at = 2;
    if (jpeg.size() > 6 && uchar(jpeg[2]) == 0xFF && uchar(jpeg[3]) == 0xE0)
        at = 4 + (uchar(jpeg[4]) << 8 | uchar(jpeg[5]));
    QByteArray out = jpeg.left(at);
    out += segment;
    out += jpeg.mid(at);
    return out;
}

// Returns a whole file in memory, empty when the Qt writer fails. It may run on several threads at
// once, so each call with a HEIF format needs a folder of its own for the work files; Encode
// itself does not delete that work folder.
QByteArray Encode(const QImage& image, const PictureKind& kind)
{
    if (kind.format == PictureKind::Format::Heic) {
        // heif-enc's own files go beside the folder, which holds only the copies.
        const std::string work = kind.folder + "-work";
        std::error_code ec;
        fs::create_directories(work, ec);
        const std::string heic = testsupport::EncodeHeif(image, testsupport::HeifKind::Heic, work, 85);
        return QByteArray(heic.data(), qsizetype(heic.size()));
    }
    if (kind.format == PictureKind::Format::Avif) {
        const std::string work = kind.folder + "-work";
        std::error_code ec;
        fs::create_directories(work, ec);
        const std::string avif = testsupport::EncodeHeif(image, testsupport::HeifKind::Avif, work, 85);
        return QByteArray(avif.data(), qsizetype(avif.size()));
    }
    if (kind.format == PictureKind::Format::Dng) {
        // A camera's: full-size photosites and a full-size preview at quality 90.
        PictureKind preview = kind;
        // Changing the format sends the nested call down the JPEG path, so it goes one level deep.
        // The preview takes kQuality and the kind's progressive and orientation settings.
        preview.format = PictureKind::Format::Jpeg;
        const QByteArray jpeg = Encode(image, preview);
        testsupport::DngParts parts;
        parts.raw = image;
        parts.preview = jpeg.toStdString();
        parts.previewSize = image.size();
        const std::string dng = testsupport::MakeDng(parts);
        return QByteArray(dng.data(), qsizetype(dng.size()));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // HEIC, AVIF and DNG have returned by now, so what is neither PNG nor TIFF is a JPEG.
    const char* writerFormat = kind.format == PictureKind::Format::Png    ? "png"
                               : kind.format == PictureKind::Format::Tiff ? "tiff"
                                                                          : "jpeg";
    QImageWriter writer(&buffer, writerFormat);
    if (kind.format == PictureKind::Format::Tiff)
        writer.setCompression(1); // LZW, as cameras and scanners write TIFF
    if (kind.format == PictureKind::Format::Jpeg) {
        writer.setQuality(kQuality);
        writer.setProgressiveScanWrite(kind.progressive);
    }
    if (!writer.write(image)) {
        std::fprintf(stderr, "cannot encode %s: %s\n", kind.name.c_str(), qPrintable(writer.errorString()));
        return {};
    }
    // Orientation 1 means upright and needs no tag. Otherwise the pixels stay as they are and the
    // reader has to turn them: 6000 x 4000 with orientation 6 is shown as 4000 x 6000.
    if (kind.format == PictureKind::Format::Jpeg && kind.orientation != 1)
        bytes = WithOrientation(bytes, kind.orientation);
    return bytes;
}

// Encodes once and copies the first file to the other names, so copies differ in path but not in
// content.
bool WriteKind(const PictureKind& kind, const QImage& image)
{
    std::error_code ec;
    // The error code is not examined here: if the folder is missing, the write below fails and
    // reports it.
    fs::create_directories(kind.folder, ec);
    const QByteArray bytes = Encode(image, kind);
    // The test for an empty list must come before front(), which needs at least one element.
    if (bytes.isEmpty() || kind.files.empty() || !WriteBytes(kind.files.front(), bytes)) {
        std::fprintf(stderr, "cannot write %s\n", kind.name.c_str());
        return false;
    }
    for (std::size_t i = 1; i < kind.files.size(); ++i) {
        // Overwriting lets a corpus be written again over an earlier one.
        if (!fs::copy_file(kind.files.front(), kind.files[i], fs::copy_options::overwrite_existing, ec)) {
            std::fprintf(stderr, "cannot copy %s: %s\n", kind.files[i].c_str(), ec.message().c_str());
            return false;
        }
    }
    return true;
}

// Mixed-case extensions, several prefixes and unpadded numbers, written in a
// shuffled order: the list must match and sort them all itself.
bool WriteListing(const ListingFolder& listing)
{
    std::error_code ec;
    fs::create_directories(listing.folder, ec);
    // Every name gets these same JPEG bytes, even .png and .txt, because the listing is about
    // names, not content.
    QImage tiny(8, 8, QImage::Format_RGB32);
    tiny.fill(qRgb(120, 90, 60));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    tiny.save(&buffer, "JPG", 80);

    static const char* const prefixes[] = {"IMG_", "img_", "DSC ", "Photo-"};
    static const char* const matching[] = {".jpg", ".JPG", ".Jpg"};
    static const char* const others[] = {".png", ".jpeg", ".txt", ".jpg.part"};
    std::vector<std::string> names;
    // The running number keeps names distinct while prefix and extension cycle at different rates:
    // 1 gives img_1.JPG, 2 gives "DSC 2.Jpg", 3 gives Photo-3.jpg.
    for (int i = 1; i <= listing.matching; ++i)
        names.push_back(std::string(prefixes[i % 4]) + std::to_string(i) + matching[i % 3]);
    // None of these endings fits *.jpg, so they have to be left out of the list; 3 gives
    // Photo-3x.jpg.part.
    for (int i = 1; i <= listing.others; ++i)
        names.push_back(std::string(prefixes[i % 4]) + std::to_string(i) + "x" + others[i % 4]);
    // A fixed seed repeats the same creation order on each run with the same standard library.
    std::shuffle(names.begin(), names.end(), std::minstd_rand(42));
    for (const std::string& name : names) {
        if (!WriteBytes(listing.folder + "/" + name, bytes)) {
            std::fprintf(stderr, "cannot write %s/%s\n", listing.folder.c_str(), name.c_str());
            return false;
        }
    }
    return true;
}

// The two squares of MarkerColour(mark): the top-left corner and the middle.
void Mark(QImage& image, int mark);

} // namespace

// Reads c as three base-4 digits for red, green and blue, and counts the colours that are not grey
// until it reaches i. For example, 0 gives (0, 0, 85) and 20 gives (85, 85, 170). Colours repeat
// after 60, so marks 0 and 60 look alike.
Rgb MarkerColour(int i)
{
    // The 4 x 4 x 4 cube of levels 0, 85, 170, 255 without its greys: 60
    // colours, each at least 85 levels from any other in some channel.
    int n = -1;
    for (int c = 0; c < 64; ++c) {
        const int r = c / 16 * 85, g = c / 4 % 4 * 85, b = c % 4 * 85;
        if (r == g && g == b)
            continue;
        if (++n == i % 60)
            return {r, g, b};
    }
    return {};
}

// A tenth of the width, but at least 16 pixels: 600 for a width of 6000, 16 for a width of 100.
// Code that looks for a mark must use the same side as Mark.
int MarkSide(int width) { return std::max(16, width / 10); }

// Writes count JPEGs that share one background and differ in their marks, numbered from 00. It is
// all or nothing for the caller: one failure gives an empty list, though files already written
// stay on disk. A count of 0 also gives an empty list.
std::vector<std::string> WriteMarkedSeries(const std::string& folder, const std::string& prefix, int count,
                                           int width, int height, std::uint32_t seed, int threads,
                                           bool progressive)
{
    std::error_code ec;
    fs::create_directories(folder, ec);
    const QImage base = MakePhoto(width, height, seed);
    if (base.isNull())
        return {};
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i)
        paths.push_back(folder + "/" + prefix + "-" + Two(i) + ".jpg");
    // Elements are char because vector<bool> packs several flags into one byte, and threads
    // setting neighbouring flags would then race.
    std::vector<char> ok(std::size_t(count), 0);
    std::atomic<int> next{0};
    auto work = [&] {
        // Each worker claims the next index atomically, so no picture is done twice and faster
        // threads take more. A worker stops once its claim reaches count.
        for (int i; (i = next++) < count;) {
            // A deep copy, so the mark does not land on the base that the other workers are
            // reading.
            QImage image = base.copy();
            Mark(image, i);
            PictureKind kind;
            kind.name = paths[std::size_t(i)];
            kind.progressive = progressive;
            const QByteArray bytes = Encode(image, kind);
            ok[std::size_t(i)] = !bytes.isEmpty() && WriteBytes(paths[std::size_t(i)], bytes);
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < std::max(1, threads); ++t)
        pool.emplace_back(work);
    for (auto& th : pool)
        th.join();
    if (!std::all_of(ok.begin(), ok.end(), [](char v) { return v != 0; }))
        return {};
    return paths;
}

namespace {

// For 6000 x 4000 the side is 600 and the middle square starts at (2700, 1700). Limits are clipped
// to the picture, since the side follows the width and can exceed the height: at 200 x 10 the side
// is 20 and the middle square starts at row -5.
void Mark(QImage& image, int mark)
{
    const Rgb c = MarkerColour(mark);
    const int width = image.width(), height = image.height(), side = MarkSide(width);
    auto square = [&](int left, int top) {
        for (int y = std::max(0, top); y < std::min(top + side, height); ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = std::max(0, left); x < std::min(left + side, width); ++x)
                line[x] = qRgb(c.r, c.g, c.b);
        }
    };
    square(0, 0);
    square((width - side) / 2, (height - side) / 2);
}

} // namespace

// Qt otherwise loads image plugins when they are first needed; calling this beforehand keeps that
// cost out of a first decode or encode.
void LoadImagePlugins()
{
    // Asking what they read and write makes an instance of every plugin.
    (void)QImageReader::supportedImageFormats();
    (void)QImageWriter::supportedImageFormats();
}

bool WriteMarkedPicture(const std::string& path, PictureKind::Format format, int width, int height, int mark,
                        std::uint32_t seed, bool progressive)
{
    QImage image = MakePhoto(width, height, seed);
    if (image.isNull())
        return false;
    Mark(image, mark);
    PictureKind kind;
    kind.name = path;
    // Encode adds "-work" to this folder, so a/x.heic uses a/x-work and pictures with different
    // stems do not share work files.
    kind.folder = fs::path(path).parent_path().string() + "/" + fs::path(path).stem().string();
    kind.format = format;
    kind.progressive = progressive;
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    const QByteArray bytes = Encode(image, kind);
    // Comes before the result is checked so that a failed encode is cleaned up too. For formats
    // that made no work folder it does nothing.
    fs::remove_all(kind.folder + "-work", ec);
    if (bytes.isEmpty() || !WriteBytes(path, bytes)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

namespace {

// Through libjpeg as a camera writes: baseline 4:2:0 at quality 92, a restart
// marker every MCU row when restarts is set (Qt's writer has no restarts).
std::string EncodeCameraJpeg(const QImage& picture, bool restarts)
{
    testsupport::JpegLayout layout;
    layout.restartRows = restarts ? 1 : 0;
    layout.quality = 92;
    return testsupport::EncodeJpeg(picture, layout);
}

} // namespace

// A previewWidth of 0 or less means no preview, and previewHeight is then not used.
bool WriteCameraJpeg(const std::string& path, int width, int height, int mark, std::uint32_t seed, bool restarts,
                     int previewWidth, int previewHeight)
{
    QImage image = MakePhoto(width, height, seed);
    if (image.isNull())
        return false;
    Mark(image, mark);
    std::string bytes = EncodeCameraJpeg(image, restarts);
    if (previewWidth > 0) {
        // Scaled after marking, so the preview shows the same colour in both places. The aspect
        // ratio is ignored to get exactly the size asked for.
        const QImage preview =
            image.scaled(previewWidth, previewHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        bytes = testsupport::WithMpf(bytes, EncodeCameraJpeg(preview, false));
    }
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (!WriteBytes(path, QByteArray(bytes.data(), qsizetype(bytes.size())))) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

// The work folder is named after the parent folder, not the picture, and is deleted at the end.
// Calls for pictures in the same folder must therefore run one after another, or one would remove
// the other's source.
bool WriteHeicWithThumbnail(const std::string& path, int width, int height, int mark, std::uint32_t seed,
                            int thumbnail)
{
    QImage image = MakePhoto(width, height, seed);
    if (image.isNull())
        return false;
    Mark(image, mark);
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    // heif-enc's own files go beside the folder, which holds only the pictures.
    const std::string work = fs::path(path).parent_path().string() + "-work";
    fs::create_directories(work, ec);
    // PNG is lossless, so heif-enc starts from the exact pixels.
    const std::string png = work + "/source.png";
    const bool saved = image.save(QString::fromStdString(png), "png");
    const std::string command = "heif-enc -q 85 -t " + std::to_string(thumbnail) + " -o '" + path + "' '" + png +
                                "' >/dev/null 2>&1";
    // The command is skipped when the source was not saved. Its output is discarded, so the exit
    // status is the sole sign of failure.
    const bool ok = saved && std::system(command.c_str()) == 0;
    fs::remove_all(work, ec);
    if (!ok)
        std::fprintf(stderr, "heif-enc failed (Debian package libheif-examples): %s\n", command.c_str());
    return ok;
}

Corpus DescribeCorpus(const std::string& root, bool quick, int copies)
{
    using F = PictureKind::Format;
    Corpus c;
    // Tags must be unique, since each names a folder that its own thread fills.
    c.kinds = {
        Kind(root, "b6000", "baseline", Role::Baseline6000, F::Jpeg, 6000, 4000, false, 1, copies, quick),
        Kind(root, "p6000", "progressive", Role::Figures, F::Jpeg, 6000, 4000, true, 1, copies, quick),
        Kind(root, "o6000", "EXIF orientation 6 (baseline: unrotated decode)", Role::Figures, F::Jpeg, 6000, 4000, false, 6, copies, quick),
        Kind(root, "b9000", "baseline", Role::Baseline9000, F::Jpeg, 9000, 6000, false, 1, copies, quick),
        Kind(root, "p9000", "progressive", Role::Figures, F::Jpeg, 9000, 6000, true, 1, copies, quick),
        Kind(root, "png5000", "", Role::Figures, F::Png, 5000, 3000, false, 1, copies, quick),
        Kind(root, "heic4000", "", Role::Figures, F::Heic, 4000, 3000, false, 1, copies, quick),
        Kind(root, "dng4000", "full-size preview", Role::Figures, F::Dng, 4000, 3000, false, 1, copies, quick),
    };
    c.listing.folder = root + "/many";
    c.listing.pattern = "*.jpg";
    c.listing.matching = quick ? 300 : 20000;
    c.listing.others = quick ? 20 : 1000;
    c.emptyFolder = root + "/empty";
    return c;
}

bool WriteCorpus(const Corpus& corpus)
{
    std::error_code ec;
    fs::create_directories(corpus.emptyFolder, ec);
    // One source image per size, shared by the kinds of that size.
    std::map<std::pair<int, int>, QImage> sources;
    // Goes up by one per distinct size, not per kind: with the kinds above, 6000 x 4000 gets 1,
    // 9000 x 6000 gets 2, 5000 x 3000 gets 3 and 4000 x 3000 gets 4.
    std::uint32_t seed = 1;
    for (const PictureKind& kind : corpus.kinds) {
        // Looking up a new size inserts a null image, which the next test takes as not rendered
        // yet.
        QImage& image = sources[{kind.width, kind.height}];
        if (image.isNull())
            image = MakePhoto(kind.width, kind.height, seed++);
        if (image.isNull()) {
            std::fprintf(stderr, "no memory for a %dx%d picture\n", kind.width, kind.height);
            return false;
        }
    }
    // Encoders are single-threaded: one thread per kind.
    std::vector<char> ok(corpus.kinds.size() + 1, 0);
    std::vector<std::thread> pool;
    for (std::size_t i = 0; i < corpus.kinds.size(); ++i) {
        const PictureKind& kind = corpus.kinds[i];
        const QImage& image = sources[{kind.width, kind.height}];
        // i is copied because the loop changes it; image is copied as a cheap handle on shared
        // pixels. kind refers to an element of corpus, which outlives the join below.
        pool.emplace_back([&, i, image] { ok[i] = WriteKind(kind, image); });
    }
    pool.emplace_back([&] { ok.back() = WriteListing(corpus.listing); });
    for (auto& th : pool)
        th.join();
    return std::all_of(ok.begin(), ok.end(), [](char v) { return v != 0; });
}

PictureKind UserKind(const std::string& folder, int maxFiles)
{
    PictureKind kind;
    kind.folder = folder;
    // "/photos//" becomes "/photos", while the length test keeps "/" itself.
    while (kind.folder.size() > 1 && kind.folder.back() == '/')
        kind.folder.pop_back();
    kind.pattern = "*.jpg;*.jpeg;*.png;*.gif;*.bmp;*.webp;*.tif;*.tiff;*.heic;*.heif;*.avif;*.dng;*.cr2;*.cr3;*.nef;*.arw;*.raf;*.orf;*.rw2";
    const auto names = files::ListFiles(kind.folder, kind.pattern);
    // A listing that gives no result leaves the kind with no files and a name that says 0, so
    // callers must allow for an empty list.
    if (names) {
        for (const std::string& name : *names) {
            if (int(kind.files.size()) >= maxFiles)
                break;
            kind.files.push_back(kind.folder + "/" + name);
        }
    }
    kind.name = "your photos (" + std::to_string(kind.files.size()) + " files)";
    return kind;
}

// Returns text such as "baseline 4:2:0", or an empty string when the file cannot be read, is not a
// JPEG, or has no frame header within the first 256 KiB.
std::string JpegLayout(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> head(256 * 1024);
    in.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
    // Cuts the buffer to what was read; a missing file leaves it empty and fails the size test.
    head.resize(std::size_t(in.gcount()));
    if (head.size() < 4 || head[0] != 0xFF || head[1] != 0xD8)
        return "";
    std::size_t at = 2;
    while (at + 4 <= head.size() && head[at] == 0xFF) {
        const int marker = head[at + 1];
        // The length includes its own two bytes, so the next marker is 2 + length further on: from
        // 2 with length 16 to 20.
        const std::size_t length = std::size_t(head[at + 2] << 8 | head[at + 3]);
        // C0 is baseline, C1 extended sequential and C2 progressive; C1 is reported as baseline.
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
            if (at + 4 + length > head.size() || length < 8)
                return "";
            // Counted from here, byte 0 is the precision, 1 to 4 height and width, and 5 the
            // component count. Three bytes per component follow: id, sampling, table.
            const unsigned char* sof = &head[at + 4];
            const int components = sof[5];
            std::string mode = marker == 0xC2 ? "progressive" : "baseline";
            if (components == 1)
                return mode + " grey";
            if (components != 3 || length < std::size_t(8 + 3 * components))
                return mode + " " + std::to_string(components) + " components";
            // The high half of a sampling byte is horizontal, the low half vertical. Luma 0x22
            // with chroma 0x11 means 4:2:0. Only the first chroma component is looked at.
            const int yh = sof[7] >> 4, yv = sof[7] & 15, ch = sof[10] >> 4, cv = sof[10] & 15;
            if (ch == 1 && cv == 1 && yh == 2 && yv == 2)
                return mode + " 4:2:0";
            if (ch == 1 && cv == 1 && yh == 2 && yv == 1)
                return mode + " 4:2:2";
            if (ch == yh && cv == yv)
                return mode + " 4:4:4";
            // Other ratios show the luma factors: 4 by 1 over 1 by 1 gives "baseline 4x1".
            return mode + " " + std::to_string(yh) + "x" + std::to_string(yv);
        }
        // Compressed data follows the scan header, so there are no more segments to step through
        // by length.
        if (marker == 0xDA)
            return "";
        at += 2 + length;
    }
    return "";
}

} // namespace bench
