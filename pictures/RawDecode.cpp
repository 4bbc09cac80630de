#include "pictures/RawDecode.h"

#include "pictures/DecodeBudget.h"
#include "pictures/JpegDecode.h"
#include "pictures/PictureLimits.h"
#include "pictures/PictureMemory.h"
#include "pictures/PictureOrientation.h"

#include <QImage>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

#include <libraw/libraw.h>

namespace pictures {

namespace {

// The one place the budget is checked: bytes the decoding will hold at its
// peak, reckoned from the file's header before any pixel is decoded.
const char* CheckBudget(std::uint64_t bytes)
{
    return bytes > kMaxDecodeBytes ? message::kTooLarge : nullptr;
}

// Peak of a half-size decode: the unpacked RAW (2 bytes a photosite, 8 when
// it holds whole pixels), LibRaw's half-size working image (8 bytes a
// pixel), its 8-bit copy (3) and the shown picture (4).
std::uint64_t HalfSizeBytes(const libraw_data_t& d)
{
    const std::uint64_t sites = std::uint64_t(d.sizes.raw_width) * d.sizes.raw_height;
    const std::uint64_t perSite = d.idata.filters || d.idata.colors == 1 ? 2 : 8;
    const std::uint64_t half = std::uint64_t((d.sizes.width + 1) / 2) * ((d.sizes.height + 1) / 2);
    return sites * perSite + half * (8 + 3 + 4);
}

// LibRaw reads the open file through this, in buffered windows, so that its
// many small reads cost no system call each.
class FdStream : public LibRaw_abstract_datastream {
public:
    FdStream(int fd, std::int64_t size) : fd_(fd), size_(size) {}

    bool failed() const { return failed_; }
    /// The stream ends at end from now on, when the file is longer.
    void Limit(std::int64_t end)
    {
        size_ = std::min(size_, end);
        length_ = std::max<std::int64_t>(0, std::min(length_, size_ - start_));
        position_ = std::min(position_, size_);
    }
    /// Some read since the last call came up short of the file's end.
    bool TakeShortRead() { return std::exchange(short_, false); }

    int valid() override { return 1; }
    int read(void* out, size_t size, size_t count) override
    {
        if (size == 0 || count == 0)
            return 0;
        const std::int64_t want = std::int64_t(std::min<std::uint64_t>(std::uint64_t(size) * count, INT64_MAX));
        std::int64_t done = 0;
        auto* to = static_cast<unsigned char*>(out);
        while (done < want && position_ < size_) {
            if (!Fill())
                break;
            const std::int64_t n = std::min<std::int64_t>(want - done, start_ + length_ - position_);
            std::memcpy(to + done, buffer_ + (position_ - start_), std::size_t(n));
            done += n;
            position_ += n;
        }
        if (done < want)
            short_ = true;
        return int(done / std::int64_t(size));
    }
    int seek(INT64 offset, int whence) override
    {
        std::int64_t base = whence == SEEK_CUR ? position_ : whence == SEEK_END ? size_ : 0;
        const std::int64_t to = base + offset;
        if (to < 0)
            return -1;
        position_ = std::min(to, size_);
        return 0;
    }
    INT64 tell() override { return position_; }
    INT64 size() override { return size_; }
    int get_char() override
    {
        unsigned char c;
        return read(&c, 1, 1) == 1 ? c : EOF;
    }
    char* gets(char* s, int n) override
    {
        if (n <= 0)
            return nullptr;
        int i = 0;
        while (i < n - 1) {
            const int c = get_char();
            if (c == EOF)
                break;
            s[i++] = char(c);
            if (c == '\n')
                break;
        }
        s[i] = '\0';
        return i == 0 ? nullptr : s;
    }
    int scanf_one(const char* format, void* value) override
    {
        // As LibRaw's own streams: one value from the next few bytes.
        char text[32] = {};
        const std::int64_t at = position_;
        const int n = read(text, 1, sizeof text - 1);
        position_ = at;
        if (n <= 0)
            return EOF;
        const int got = std::sscanf(text, format, value);
        if (got > 0) {
            int used = 0;
            while (used < n && used <= 24) {
                ++used;
                if (used >= n || text[used] == '\0' || text[used] == ' ' || text[used] == '\t' || text[used] == '\n')
                    break;
            }
            position_ = at + used;
        }
        return got;
    }
    int eof() override { return position_ >= size_; }
    void* make_jas_stream() override { return nullptr; }

private:
    // Makes the byte at position_ buffered; false at a read error or the end.
    bool Fill()
    {
        if (position_ >= start_ && position_ < start_ + length_)
            return true;
        std::int64_t got;
        do
            got = ::pread(fd_, buffer_, sizeof buffer_, off_t(position_));
        while (got < 0 && errno == EINTR);
        if (got < 0)
            failed_ = true;
        if (got <= 0)
            return false;
        start_ = position_;
        length_ = got;
        return true;
    }

    int fd_;
    std::int64_t size_;
    std::int64_t position_ = 0;
    std::int64_t start_ = 0;
    std::int64_t length_ = 0;
    bool failed_ = false;
    bool short_ = false;
    unsigned char buffer_[64 * 1024];
};

void QuietData(void*, const char*, const int) {}
void QuietMemory(void*, const char*, const char*) {}

struct Opened {
    std::unique_ptr<LibRaw> raw;
    std::unique_ptr<FdStream> stream;
    int status = LIBRAW_UNSPECIFIED_ERROR;
};

// Until LibRaw has read the sizes, no further than a RAW within the budget can need.
constexpr std::uint64_t kMostRawBytes = kMetadataBytes + 2 * kMaxDecodeBytes;

Opened Open(int fd, std::uint64_t size)
{
    NoteRawDecoderRan();
    Opened o;
    o.stream = std::make_unique<FdStream>(fd, std::int64_t(std::min(size, kMostRawBytes)));
    o.raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    o.raw->set_dataerror_handler(QuietData, nullptr);
    o.raw->set_memerror_handler(QuietMemory, nullptr);
    o.status = o.raw->open_datastream(o.stream.get());
    if (o.status == LIBRAW_SUCCESS) {
        // Now the sizes are stated: the photosites at most 8 bytes each, and the preview.
        const libraw_data_t& d = o.raw->imgdata;
        o.stream->Limit(std::int64_t(ReadLimit(d.sizes.raw_width, d.sizes.raw_height, 8) + d.thumbnail.tlength));
    }
    return o;
}

// The first directory of a TIFF-like file, its entries (at most 4096) read
// whole, with its byte order; empty when there is none.
struct FirstDirectory {
    bool little = true;
    std::vector<unsigned char> entries; // 12 bytes each
    std::uint32_t U16(const unsigned char* p) const
    {
        return little ? qFromLittleEndian<quint16>(p) : qFromBigEndian<quint16>(p);
    }
    std::uint32_t U32(const unsigned char* p) const
    {
        return little ? qFromLittleEndian<quint32>(p) : qFromBigEndian<quint32>(p);
    }
    std::size_t Count() const { return entries.size() / 12; }
    const unsigned char* Entry(std::size_t i) const { return entries.data() + 12 * i; }
};

FirstDirectory ReadFirstDirectory(int fd)
{
    FirstDirectory dir;
    unsigned char h[8];
    if (::pread(fd, h, sizeof h, 0) != ssize_t(sizeof h) || !((h[0] == 'I' && h[1] == 'I') || (h[0] == 'M' && h[1] == 'M')))
        return dir;
    dir.little = h[0] == 'I';
    const std::uint32_t ifd = dir.U32(h + 4);
    unsigned char count[2];
    if (::pread(fd, count, 2, off_t(ifd)) != 2)
        return dir;
    dir.entries.resize(std::size_t(std::min<std::uint32_t>(dir.U16(count), 4096)) * 12);
    const ssize_t got = ::pread(fd, dir.entries.data(), dir.entries.size(), off_t(ifd) + 2);
    dir.entries.resize(got > 0 ? std::size_t(got) / 12 * 12 : 0);
    return dir;
}

// The Orientation tag (274) of the first directory of a TIFF-like RAW: -1
// when there is none.
int StatedOrientation(int fd)
{
    const FirstDirectory dir = ReadFirstDirectory(fd);
    for (std::size_t i = 0; i < dir.Count(); ++i) {
        const unsigned char* e = dir.Entry(i);
        if (dir.U16(e) != 274)
            continue;
        const std::uint32_t type = dir.U16(e + 2);
        return int(type == 3 ? dir.U16(e + 8) : type == 4 ? std::min<std::uint32_t>(dir.U32(e + 8), 0xFFFF) : 0xFFFF);
    }
    return -1;
}

// LibRaw's flip bits (1 mirrors the columns, 2 the rows, 4 swaps the axes
// first) as the EXIF orientation.
int FlipOrientation(int flip)
{
    static const int kExif[8] = {1, 2, 4, 3, 5, 8, 6, 7};
    return kExif[flip & 7];
}

// LibRaw masks an Orientation tag of 0 or 9 into a quarter turn; a stated
// value outside 1 to 8 turns nothing, as in a JPEG.
int Orientation(int fd, int flip)
{
    const int stated = StatedOrientation(fd);
    if (stated != -1 && (stated < 1 || stated > 8))
        return 1;
    return FlipOrientation(flip);
}

const char* RawMessage(int status, const FdStream& stream)
{
    // LibRaw says IO_ERROR at the end of a cut file too: only a failed read is one.
    if (stream.failed())
        return message::kCannotRead;
    if (status == LIBRAW_UNSUFFICIENT_MEMORY)
        return message::kNoMemory;
    if (status == LIBRAW_TOO_BIG)
        return message::kTooLarge;
    return message::kCannotDecode;
}

PictureLoad Failed(const char* why)
{
    PictureLoad out;
    out.error = why;
    return out;
}

// A preview is worth showing when it is a JPEG at least a quarter of the
// RAW's size across: the tiny thumbnails of older cameras are not.
bool PreviewUsable(const libraw_data_t& d)
{
    const libraw_thumbnail_t& t = d.thumbnail;
    if (t.tlength == 0)
        return false;
    const int previewSide = std::max<int>(t.twidth, t.theight);
    const int rawSide = std::max<int>(d.sizes.width, d.sizes.height);
    return previewSide == 0 || previewSide * 4 >= rawSide;
}

PictureLoad DecodePreview(LibRaw& raw, FdStream& stream, int orientation, const PictureRequest& request)
{
    const libraw_data_t& d = raw.imgdata;
    if (const char* why = CheckBudget(std::uint64_t(d.thumbnail.tlength)
                                      + std::uint64_t(d.thumbnail.twidth) * d.thumbnail.theight * 4))
        return Failed(why);
    // The preview's bytes; decoding them reserves its own share.
    DecodeReservation reservation;
    if (const char* why = ReserveForThisThread(d.thumbnail.tlength, reservation))
        return Failed(why);
    stream.TakeShortRead();
    // A preview cut by the file's end leaves LibRaw's buffer partly unset.
    if (raw.unpack_thumb() != LIBRAW_SUCCESS || stream.TakeShortRead()
        || d.thumbnail.tformat != LIBRAW_THUMBNAIL_JPEG || !d.thumbnail.thumb)
        return Failed(message::kCannotDecode);
    return DecodeJpegBytes(reinterpret_cast<const unsigned char*>(d.thumbnail.thumb), d.thumbnail.tlength,
                           orientation, request);
}

PictureLoad DecodeHalfSize(LibRaw& raw, const FdStream& stream, int orientation, const PictureRequest& request)
{
    libraw_data_t& d = raw.imgdata;
    if (const char* why = CheckBudget(HalfSizeBytes(d)))
        return Failed(why);
    DecodeReservation reservation;
    if (const char* why = ReserveForThisThread(HalfSizeBytes(d), reservation))
        return Failed(why);
    d.params.half_size = 1;
    d.params.user_flip = 0; // turned below, as the preview is
    d.params.output_bps = 8;
    d.params.use_camera_wb = 1;
    int status = raw.unpack();
    if (status == LIBRAW_SUCCESS)
        status = raw.dcraw_process();
    // Within our budget, LibRaw's "too big" means data beyond the file's end.
    if (status == LIBRAW_TOO_BIG)
        return Failed(message::kCannotDecode);
    if (status != LIBRAW_SUCCESS)
        return Failed(RawMessage(status, stream));
    libraw_processed_image_t* made = raw.dcraw_make_mem_image(&status);
    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> image(
        made, [](libraw_processed_image_t* p) { LibRaw::dcraw_clear_mem(p); });
    if (!made || made->type != LIBRAW_IMAGE_BITMAP || made->colors != 3 || made->bits != 8)
        return Failed(made ? message::kCannotDecode : RawMessage(status, stream));
    raw.recycle(); // its working image is no longer needed

    const QSize stored(made->width, made->height);
    PictureLoad out;
    out.ownSize = UprightSize(stored, orientation);
    out.part = QRect(QPoint(0, 0), out.ownSize);
    if (request.fit == PictureRequest::Fit::Clip)
        out.part.setSize(out.ownSize.boundedTo(request.box));
    const QRect region = StoredRect(stored, orientation, out.part);
    out.image = NewPicture(out.part.size(), QImage::Format_RGB32);
    if (out.image.isNull())
        return Failed(message::kNoMemory);
    UprightWriter writer(&out.image, orientation, region.width(), region.height(), 4);
    std::unique_ptr<QRgb[]> line(new QRgb[std::size_t(region.width())]);
    for (int y = 0; y < region.height(); ++y) {
        const unsigned char* p = made->data + (std::size_t(region.top() + y) * made->width + region.left()) * 3;
        for (int x = 0; x < region.width(); ++x, p += 3)
            line[std::size_t(x)] = qRgb(p[0], p[1], p[2]);
        const unsigned char* row = reinterpret_cast<const unsigned char*>(line.get());
        writer.Put(y, &row, 1);
    }
    return out;
}

} // namespace


bool IsRawTiff(int fd, std::uint64_t size)
{
    unsigned char h[16];
    if (::pread(fd, h, sizeof h, 0) == ssize_t(sizeof h) && h[0] == 'I' && h[8] == 'C' && h[9] == 'R')
        return true; // CR2
    Opened o = Open(fd, size);
    if (o.status == LIBRAW_SUCCESS)
        return true;
    // A DNG that LibRaw cannot take is a damaged RAW, not a TIFF to show.
    const FirstDirectory dir = ReadFirstDirectory(fd);
    for (std::size_t i = 0; i < dir.Count(); ++i) {
        if (dir.U16(dir.Entry(i)) == 50706) // DNGVersion
            return true;
    }
    return false;
}

PictureLoad DecodeRaw(int fd, std::uint64_t size, const PictureRequest& request)
{
    Opened o = Open(fd, size);
    if (!o.raw || !o.stream)
        return Failed(message::kCannotRead);
    if (o.status != LIBRAW_SUCCESS)
        return Failed(RawMessage(o.status, *o.stream));
    // Read before processing, which puts user_flip in its place.
    const int orientation = Orientation(fd, o.raw->imgdata.sizes.flip);
    if (PreviewUsable(o.raw->imgdata)) {
        PictureLoad preview = DecodePreview(*o.raw, *o.stream, orientation, request);
        if (preview.ok() || preview.error == message::kTooLarge)
            return preview;
    }
    return DecodeHalfSize(*o.raw, *o.stream, orientation, request);
}

} // namespace pictures
