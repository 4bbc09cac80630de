/*
 * Looks in a JPEG's leading segments for a smaller JPEG stored alongside the picture, decodes the
 * least one that covers the box and hands it to the caller's show callback ahead of the full
 * decode. ShowPreview drives it: ReadHeader walks the markers, ReadExif and ReadMpf add candidates
 * to one Header, FrameSize measures each, and DecodeJpegBytes decodes the chosen one. File
 * contents are read by absolute offset, and the descriptor's own position is put back after
 * measuring the file, because the full decode then starts from it. Where no preview can be used
 * the answer is None, and the full decode goes ahead as usual.
 */
#include "pictures/JpegPreview.h"

#include "pictures/JpegCommon.h"
#include "pictures/JpegDecode.h"
#include "pictures/PictureLimits.h"
#include "pictures/PictureOrientation.h"
#include "pictures/ProgressiveJpeg.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace pictures::jpeg {

namespace {

// A preview no larger than this is read; cameras' are a few hundred kilobytes.
constexpr std::uint64_t kMaxPreviewBytes = std::uint64_t(16) << 20;
// Below this the full picture comes soon enough.
constexpr std::uint64_t kPreviewFromPixels = 2'000'000;
// How far the preview's proportions may stray from the picture's before it
// would show something else than the picture does.
constexpr double kProportionSlack = 0.01;
// Bounds the marker walk by steps as well as by bytes; a fill byte takes a step too.
constexpr int kMaxSegments = 256;

// Uses pread, so the descriptor's position does not move. A short read continues where it stopped,
// and the end of the file before length bytes counts as failure.
bool ReadAll(int fd, std::uint64_t at, void* into, std::size_t length)
{
    auto* p = static_cast<unsigned char*>(into);
    while (length > 0) {
        const ssize_t n = ::pread(fd, p, length, off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        at += std::uint64_t(n);
        length -= std::size_t(n);
    }
    return true;
}

// Reads a TIFF structure within its bytes only.
class Tiff {
public:
    Tiff(const unsigned char* data, std::size_t size) : d_(data), n_(size)
    {
        // Eight bytes hold the byte order mark and the offset of the first directory, which
        // callers read at 4.
        ok_ = n_ >= 8 && ((d_[0] == 'I' && d_[1] == 'I') || (d_[0] == 'M' && d_[1] == 'M'));
        little_ = ok_ && d_[0] == 'I';
    }
    bool Ok() const { return ok_; }
    // Out of range reads give 0, which callers take as no entries, no tag or no directory. The
    // bytes 01 02 give 0x0201 in little order and 0x0102 in big.
    std::uint32_t U16(std::uint64_t at) const
    {
        if (at + 2 > n_)
            return 0;
        return little_ ? d_[at] | d_[at + 1] << 8 : d_[at] << 8 | d_[at + 1];
    }
    std::uint32_t U32(std::uint64_t at) const
    {
        if (at + 4 > n_)
            return 0;
        return little_ ? U16(at) | U16(at + 2) << 16 : U16(at) << 16 | U16(at + 2);
    }
    // The offset of the value of tag in the directory at ifd (0 when absent),
    // and its count.
    std::uint64_t Find(std::uint64_t ifd, std::uint32_t tag, std::uint32_t* count) const
    {
        const std::uint32_t entries = U16(ifd);
        for (std::uint32_t i = 0; i < entries; ++i) {
            // A directory is a two-byte count, then entries of 12 bytes: tag at 0, type at 2,
            // count at 4, value at 8.
            const std::uint64_t e = ifd + 2 + 12 * std::uint64_t(i);
            if (e + 12 > n_)
                return 0;
            if (U16(e) == tag) {
                *count = U32(e + 4);
                // This is where the value field lies, not what it holds: the caller reads it, and
                // follows it as an offset if the value is too long for four bytes.
                return e + 8;
            }
        }
        return 0;
    }
    // The link to the next directory follows the last entry: with 3 entries at offset 8 it is at 8
    // + 2 + 36 = 46. It is 0 after the last directory.
    std::uint64_t Next(std::uint64_t ifd) const { return U32(ifd + 2 + 12 * std::uint64_t(U16(ifd))); }

private:
    const unsigned char* d_;
    std::size_t n_;
    bool ok_;
    bool little_ = false;
};

struct Candidate {
    std::uint64_t at = 0; // in the file
    std::uint64_t size = 0;
    std::vector<unsigned char> bytes; // when held already (a thumbnail)
};

// What the segments before the frame's data say.
struct Header {
    int orientation = 1;
    QSize stored;
    std::vector<Candidate> previews;
};

// Takes the further pictures listed in an MPF segment. The TIFF structure starts after the four
// identifier bytes, and tiffAt is that same point in the file, from which the entries count their
// offsets.
void ReadMpf(const std::vector<unsigned char>& seg, std::uint64_t tiffAt, std::uint64_t fileBytes, Header* h)
{
    const Tiff tiff(seg.data() + 4, seg.size() - 4);
    if (!tiff.Ok())
        return;
    std::uint32_t count = 0;
    const std::uint64_t field = tiff.Find(tiff.U32(4), 0xB002, &count);
    if (!field)
        return;
    const std::uint64_t entries = count > 4 ? tiff.U32(field) : field;
    // Entries are 16 bytes each and the first is the main picture itself, so a count of 48 gives
    // entries 1 and 2.
    for (std::uint32_t i = 1; i < count / 16; ++i) {
        const std::uint64_t e = entries + 16 * std::uint64_t(i);
        Candidate c;
        c.size = tiff.U32(e + 4);
        const std::uint64_t offset = tiff.U32(e + 8);
        c.at = tiffAt + offset;
        // Testing c.at against the file's end first keeps the subtraction from wrapping below
        // zero.
        if (offset == 0 || c.size < 4 || c.size > kMaxPreviewBytes || c.at > fileBytes || c.size > fileBytes - c.at)
            continue;
        h->previews.push_back(std::move(c));
    }
}

void ReadExif(const std::vector<unsigned char>& seg, Header* h)
{
    h->orientation = ExifOrientation(seg.data(), seg.size());
    const Tiff tiff(seg.data() + 6, seg.size() - 6);
    if (!tiff.Ok())
        return;
    // The second directory describes the thumbnail; the first is the main picture's.
    const std::uint64_t thumbnail = tiff.Next(tiff.U32(4));
    std::uint32_t count = 0;
    const std::uint64_t offsetAt = thumbnail ? tiff.Find(thumbnail, 0x0201, &count) : 0;
    const std::uint64_t lengthAt = thumbnail ? tiff.Find(thumbnail, 0x0202, &count) : 0;
    if (!offsetAt || !lengthAt)
        return;
    // The offset counts from the TIFF header, six bytes into seg, past the Exif identifier.
    const std::uint64_t at = 6 + std::uint64_t(tiff.U32(offsetAt));
    const std::uint64_t size = tiff.U32(lengthAt);
    if (size < 4 || at > seg.size() || size > seg.size() - at)
        return;
    Candidate c;
    c.size = size;
    // Copied out, because ReadHeader reuses seg for later segments.
    c.bytes.assign(seg.begin() + std::ptrdiff_t(at), seg.begin() + std::ptrdiff_t(at + size));
    h->previews.push_back(std::move(c));
}

// True only if a frame header with a non-empty size came before the scan data or end marker.
// Anything unreadable, or a walk that reaches its limits, gives false.
bool ReadHeader(int fd, std::uint64_t start, std::uint64_t fileBytes, Header* h)
{
    unsigned char m[4];
    if (!ReadAll(fd, start, m, 2) || m[0] != 0xFF || m[1] != 0xD8)
        return false;
    std::uint64_t at = start + 2;
    bool exif = false, mpf = false;
    std::vector<unsigned char> seg;
    for (int i = 0; i < kMaxSegments && at - start < kMetadataBytes; ++i) {
        if (!ReadAll(fd, at, m, 4) || m[0] != 0xFF)
            return false;
        if (m[1] == 0xFF) {
            ++at;
            continue;
        }
        const std::size_t length = std::size_t(m[2]) << 8 | m[3];
        if (m[1] == 0xDA || m[1] == 0xD9 || length < 2)
            return !h->stored.isEmpty();
        // C4, C8 and CC lie within the range of the frame markers but do not start a frame.
        const bool frame = m[1] >= 0xC0 && m[1] <= 0xCF && m[1] != 0xC4 && m[1] != 0xC8 && m[1] != 0xCC;
        const bool wantExif = m[1] == 0xE1 && !exif, wantMpf = m[1] == 0xE2 && !mpf;
        if (frame || wantExif || wantMpf) {
            // A segment's length counts its own two bytes but not the marker's.
            seg.resize(length - 2);
            if (!ReadAll(fd, at + 4, seg.data(), seg.size()))
                return false;
            // After the precision byte comes the height, then the width.
            if (frame && seg.size() >= 5 && h->stored.isEmpty())
                h->stored = QSize(seg[3] << 8 | seg[4], seg[1] << 8 | seg[2]);
            // The flag is set only once the identifier matches, so another kind of APP1 segment
            // ahead of the Exif one does not use up the search.
            if (wantExif && seg.size() > 6 && std::memcmp(seg.data(), "Exif\0\0", 6) == 0) {
                exif = true;
                ReadExif(seg, h);
            }
            if (wantMpf && seg.size() > 4 && std::memcmp(seg.data(), "MPF\0", 4) == 0) {
                mpf = true;
                // Marker, length and identifier take 2 + 2 + 4 bytes before the TIFF header.
                ReadMpf(seg, at + 8, fileBytes, h);
            }
        }
        at += 2 + length;
    }
    return false;
}

// The frame size of a JPEG in memory, empty when there is none.
QSize FrameSize(const std::vector<unsigned char>& b)
{
    if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8)
        return {};
    std::size_t at = 2;
    // The bytes may be just the start of a preview; a frame header beyond them gives an empty
    // size, and the candidate is passed over.
    while (at + 9 <= b.size() && b[at] == 0xFF) {
        const int marker = b[at + 1];
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return QSize(b[at + 7] << 8 | b[at + 8], b[at + 5] << 8 | b[at + 6]);
        if (marker == 0xDA || marker == 0xD9)
            return {};
        at += 2 + (std::size_t(b[at + 2]) << 8 | b[at + 3]);
    }
    return {};
}

// Neither size may be empty, as the heights divide. For a 6000 x 4000 picture, 1620 x 1080 passes,
// while a 160 x 120 thumbnail is off by 0.11 and fails.
bool SameProportions(QSize a, QSize b)
{
    const double ra = double(a.width()) / a.height(), rb = double(b.width()) / b.height();
    return std::abs(ra / rb - 1) <= kProportionSlack;
}

// The least of 1/8, 2/8, 4/8 and 8/8 that covers need, as M of M/8:
// libjpeg-turbo's vector IDCTs are those, and its scalar ones at 5/8 to 7/8
// (14 x 14 for 4:2:0 chroma) take longer than all of 8/8. The box
// stretches the few pixels more. Else, should that be as wide as the full
// picture's decode (width), the least eighth.
int PreviewScale(QSize stored, QSize need, int width)
{
    const int least = ChooseScale(stored, need);
    int m = 1;
    while (m < least)
        m *= 2;
    // With a preview 1920 wide and a least of 3, m is 4 and the decode 960 wide: kept if the full
    // decode is 1000 wide, but 3 is used if that is 960.
    return (stored.width() * m + 7) / 8 < width ? m : least;
}

// The request that decodes a preview of size stored (as stored) at M/8.
PictureRequest PreviewRequest(QSize stored, int m, int orientation)
{
    if (m >= 8)
        return {PictureRequest::Fit::Whole, QSize()};
    const QSize scaled((stored.width() * m + 7) / 8, (stored.height() * m + 7) / 8);
    // A request's box is upright, so a quarter-turned picture needs its stored sides swapped.
    return {PictureRequest::Fit::Scale, SwapsAxes(orientation) ? scaled.transposed() : scaled};
}

} // namespace

// None lets the full decode go on without a preview, Unwanted means the caller no longer wants the
// picture, and Shown means early.show has been called. The preview's memory is reserved in held,
// which must outlive the full decode.
Preview ShowPreview(int fd, const PictureRequest& request, const EarlyPictures& early, DecodeReservation* held)
{
    if (request.fit != PictureRequest::Fit::Scale || !early.show)
        return Preview::None;
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    const off_t end = start < 0 ? -1 : ::lseek(fd, 0, SEEK_END);
    if (start < 0 || end < start || ::lseek(fd, start, SEEK_SET) != start)
        return Preview::None;
    Header header;
    if (!ReadHeader(fd, std::uint64_t(start), std::uint64_t(end), &header) || header.previews.empty())
        return Preview::None;
    if (std::uint64_t(header.stored.width()) * std::uint64_t(header.stored.height()) < kPreviewFromPixels)
        return Preview::None;
    // Sizes in the headers are as stored, so the box is turned to match them instead.
    const QSize need = SwapsAxes(header.orientation) ? request.box.transposed() : request.box;
    if (header.stored.width() <= need.width() || header.stored.height() <= need.height())
        return Preview::None;

    // The least preview that covers the box: the quickest to decode.
    const Candidate* best = nullptr;
    QSize bestSize;
    std::vector<unsigned char> bytes;
    for (Candidate& c : header.previews) {
        if (c.bytes.empty()) {
            // Only the frame header for now.
            c.bytes.resize(std::size_t(std::min<std::uint64_t>(c.size, 64 * 1024)));
            if (!ReadAll(fd, c.at, c.bytes.data(), c.bytes.size()))
                continue;
        }
        const QSize size = FrameSize(c.bytes);
        // The empty test comes first, as SameProportions divides by the height.
        if (size.isEmpty() || size.width() < need.width() || size.height() < need.height()
            || size.width() >= header.stored.width() || !SameProportions(size, header.stored))
            continue;
        if (!best || qint64(size.width()) * size.height() < qint64(bestSize.width()) * bestSize.height()) {
            best = &c;
            bestSize = size;
        }
    }
    if (!best)
        return Preview::None;
    // Asked before the costly read and decode, and again before showing.
    if (early.wanted && !early.wanted())
        return Preview::Unwanted;
    bytes = best->bytes;
    if (bytes.size() < best->size) {
        // Only the first 64 KB were held, so the whole preview is read afresh from its start.
        bytes.resize(std::size_t(best->size));
        if (!ReadAll(fd, best->at, bytes.data(), bytes.size()))
            return Preview::None;
    }

    // The picture shown stays the caller's while the full one decodes.
    const int m = PreviewScale(bestSize, need, (header.stored.width() * ChooseScale(header.stored, need) + 7) / 8);
    // Four bytes a pixel at the scaled size, sides rounded up as in PreviewRequest.
    const std::uint64_t shown = 4 * std::uint64_t((bestSize.width() * m + 7) / 8) * std::uint64_t((bestSize.height() * m + 7) / 8);
    if (ReserveForThisThread(shown, *held))
        return Preview::None;
    PictureLoad preview =
        DecodeJpegBytes(bytes.data(), bytes.size(), header.orientation, PreviewRequest(bestSize, m, header.orientation));
    if (!preview.ok() || preview.image.isNull()) {
        *held = DecodeReservation();
        return Preview::None;
    }
    if (early.wanted && !early.wanted())
        return Preview::Unwanted;
    // The decode reported the preview's own size; the receiver is told the full picture's instead,
    // with the preview standing for all of it.
    preview.ownSize = UprightSize(header.stored, header.orientation);
    preview.part = QRect(QPoint(0, 0), preview.ownSize);
    early.show(std::move(preview));
    return Preview::Shown;
}

} // namespace pictures::jpeg
