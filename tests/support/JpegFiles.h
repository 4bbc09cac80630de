#pragma once
// JPEGs written through libjpeg as cameras and phones write them: restart
// markers, an Exif orientation, an MPF preview appended after the picture.

#include <QImage>

#include <string>
#include <vector>

namespace testsupport {

/// One scan of a progressive script: the components it carries (indices in
/// the frame), its band of coefficients and its bit positions.
struct JpegScanStep {
    std::vector<int> components;
    int ss = 0, se = 0, ah = 0, al = 0;
};

struct JpegLayout {
    int h = 2, v = 2; ///< the luma's sampling: 2x2 is 4:2:0, 2x1 4:2:2, 1x1 4:4:4
    bool grey = false;
    int restartRows = 0; ///< restart_in_rows
    int restartMcus = 0; ///< restart_interval
    int orientation = 1;
    bool progressive = false;
    int quality = 88;
    bool optimize = false; ///< Huffman tables made for the picture: only the codes it uses
    std::vector<JpegScanStep> script = {}; ///< the scans in this order instead of libjpeg's own (progressive)
};

/// Smooth gradients under noise: every block has detail, chroma varies from row to row.
QImage Photo(QSize size);

/// A flat sky over detailed ground (Photo's): nearly all the data lies in the lower rows.
QImage Sky(QSize size);

/// The picture through libjpeg with layout's sampling, restarts, scans and orientation.
std::string EncodeJpeg(const QImage& picture, const JpegLayout& layout);

/// How an MPF index (APP2 "MPF\0", a TIFF directory whose tag 0xB002 lists
/// the images) points at the second picture appended after the first.
enum class MpfIndex { Sound, PastTheEnd, TooLong, NotTiff, NoEntries };

/// primary with an MPF index after its SOI and second appended after it.
std::string WithMpf(const std::string& primary, const std::string& second, MpfIndex index = MpfIndex::Sound);

} // namespace testsupport
