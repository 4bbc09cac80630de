#pragma once
// The benchmark's own pictures: what they are is decided up front (so the
// measuring process knows the paths), writing them is done apart (so the big
// images made for it never count in the measuring process's memory).

#include "bench/XScreen.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

/// Which target, if any, a row is judged by.
enum class Role {
    Figures,      ///< reported, no target
    Baseline6000, ///< the step, auto-size and sorting targets
    Baseline9000, ///< the memory targets
};

/// One kind of picture: a folder of copies of one file, so "Next" really steps.
struct PictureKind {
    std::string name;    ///< as the table shows it
    std::string folder;  ///< holds the copies and nothing else
    std::string pattern; ///< the Options window's pattern for that folder
    std::vector<std::string> files; ///< full paths, in the file list's order
    Role role = Role::Figures;

    // How to make it (the generated corpus only).
    enum class Format { Jpeg, Png, Heic, Dng, Avif, Tiff } format = Format::Jpeg;
    int width = 0;
    int height = 0;
    bool progressive = false;
    int orientation = 1; ///< EXIF orientation written into the JPEG; 1 writes none
};

/// The folder of many small files for the listing row.
struct ListingFolder {
    std::string folder;
    std::string pattern;
    int matching = 0; ///< files the pattern takes
    int others = 0;   ///< files it leaves out
};

struct Corpus {
    std::vector<PictureKind> kinds;
    ListingFolder listing;
    std::string emptyFolder; ///< to switch the folder field away between rounds
};

/// Paths and sizes of the corpus under root; writes nothing. quick shrinks
/// everything to a smoke run.
Corpus DescribeCorpus(const std::string& root, bool quick, int copies);

/// Writes the described corpus; false on a failure (told on stderr).
bool WriteCorpus(const Corpus& corpus);

/// A kind for a folder of the user's own pictures: the first maxFiles entries
/// the viewer would step through. Empty files list when none match.
PictureKind UserKind(const std::string& folder, int maxFiles);

/// The colour of the marks of picture i of a marked series; pictures up to
/// 60 apart differ.
Rgb MarkerColour(int i);

/// The side of a marked picture's squares, in its own pixels.
int MarkSide(int width);

/// count photo-like JPEGs of one size in folder, each with two squares of
/// MarkerColour(i), so that the screen tells which one is on show: one in the
/// top-left corner, which shows at own size, and one in the middle, which
/// covers the middle of the box however a fit scales and centres the picture.
/// Paths in the file list's order; empty on a failure.
std::vector<std::string> WriteMarkedSeries(const std::string& folder, const std::string& prefix, int count,
                                           int width, int height, std::uint32_t seed, int threads,
                                           bool progressive = false);

/// One photo-like picture as WriteMarkedSeries makes them, marked with
/// MarkerColour(mark), in any format of PictureKind::Format but DNG
/// (HEIC and AVIF through heif-enc). False on a failure (told on stderr).
/// Loads Qt's image plugins on this thread. The encoders run on several
/// threads: a plugin first loaded by two at once can be made twice and then
/// freed twice as the process ends.
void LoadImagePlugins();

bool WriteMarkedPicture(const std::string& path, PictureKind::Format format, int width, int height, int mark,
                        std::uint32_t seed, bool progressive = false);

/// A marked picture as a camera writes it: baseline 4:2:0 q92 through
/// libjpeg, with restarts a restart marker every MCU row, and with a preview
/// size an MPF index pointing at an appended preview JPEG of that size.
bool WriteCameraJpeg(const std::string& path, int width, int height, int mark, std::uint32_t seed, bool restarts,
                     int previewWidth = 0, int previewHeight = 0);

/// A marked HEIC through heif-enc with a thumbnail item of at most
/// thumbnail pixels a side, as phones write them.
bool WriteHeicWithThumbnail(const std::string& path, int width, int height, int mark, std::uint32_t seed,
                            int thumbnail);

/// "baseline 4:2:0" and the like, read from a JPEG's frame header; "" otherwise.
std::string JpegLayout(const std::string& path);

} // namespace bench
