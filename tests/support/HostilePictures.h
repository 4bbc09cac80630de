#pragma once
// Hostile picture files, made at run time: the tests' hostile-picture table
// and the benchmark's folder of them share these. Long tails are holes in a
// sparse file, so a file of 40 GB costs no disk.

#include <QImage>
#include <QImageIOHandler>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct HostileFile {
    std::string bytes;
    std::uint64_t sparseTail = 0; ///< bytes of nothing after bytes
};

/// Writes bytes, then extends the file by its sparse tail; false on a failure.
bool WriteHostile(const std::string& path, const HostileFile& file);

/// image as JPEG bytes, as Qt writes them; empty when Qt cannot write it.
std::string EncodeJpeg(const QImage& image, int quality, bool progressive,
                       QImageIOHandler::Transformations turn = QImageIOHandler::TransformationNone);

/// A small ordinary picture, 64 x 48, written by Qt ("jpeg", "png", "bmp",
/// "webp", "tiff").
std::string SmallPicture(const char* format);

/// A progressive grey JPEG of side x side pixels: one DC scan, then
/// refinements AC refinement scans, each visiting every block. Decodable;
/// its entropy-coded data is all zero bytes.
std::string ProgressiveScanBomb(int side, int refinements);

/// A small baseline JPEG up to its first scan, without that scan.
std::string JpegHeaderOnly();

/// A small progressive JPEG up to the end of its first scan's data.
std::string JpegFirstScanOnly();

/// An RGB TIFF of side x side pixels in one deflate strip of zeros (about
/// 1/160 of the picture's raw size: 4.8 MB for 16000).
std::string TiffDeflateBomb(int side);

/// A small JPEG after APP1 segments of 65533 bytes: the one at exifAt
/// carries an Exif orientation (unless 0), the others XMP-like filler.
std::string JpegAfterApp1Segments(int segments, int orientation, int exifAt = 0);

/// Progressive JPEGs of 1280 x 960 as other encoders write them (restarts,
/// a scan script of their own, a grey frame), for mutating: name and bytes.
std::vector<std::pair<std::string, std::string>> LargeProgressiveSeeds();

/// Baseline JPEGs over a megapixel, without restart markers and with them at
/// every row: a box they fit in decodes them in bands on threads of their own.
std::vector<std::pair<std::string, std::string>> LargeBaselineSeeds();

/// Small pictures of every kind the program reads, LargeProgressiveSeeds and LargeBaselineSeeds,
/// for mutating: name and bytes. HEIC and AVIF go through heif-enc in workDir, left out without it.
std::vector<std::pair<std::string, std::string>> FuzzSeeds(const std::string& workDir);

/// Bytes set at offsets, then perhaps a cut (0: none): one mutation.
struct Mutation {
    std::vector<std::pair<std::size_t, unsigned char>> sets;
    std::size_t cut = 0;
};
std::string Mutated(const std::string& bytes, const Mutation& mutation);

/// Found by sorvane_fuzz: a DNG with a preview, mutated and cut, on which
/// LibRaw faults in its TIFF parser.
std::string DngThatCrashesLibRaw();

/// Found by sorvane_fuzz with sorvane-decoder-asan: a DNG whose preview
/// LibRaw unpacks into a buffer smaller than what it reads into it, through
/// our stream (3309 bytes into 2688).
std::string DngThatOverrunsLibRawsBuffer();

/// The folder of hostile pictures the benchmark steps through: file names
/// (in the viewer's order) and their files.
std::vector<std::pair<std::string, HostileFile>> HostileFolder();

} // namespace testsupport
