#include "pictures/JpegCommon.h"

#include "pictures/PictureLimits.h"
#include "pictures/PictureOrientation.h"
#include "pictures/PictureScheduler.h"

#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <jerror.h>

namespace pictures::jpeg {

namespace {

// The work of decoding: blocks times the scans they are in, plus a cost
// per scan. Encoders' progressive scripts visit a block about six times; a
// file may take twice that, and never more than the largest picture we
// take (2^28 pixels in full-resolution colour) in such a script.
constexpr std::uint64_t kVisitsPerBlock = 12;
constexpr std::uint64_t kScanCost = 1024;
constexpr std::uint64_t kFreeScans = 64;
constexpr std::uint64_t kMaxScanWork = std::uint64_t(1) << 27;
// Entropy-coded data per block over all scans: noise at the highest
// quality takes about half of this.
constexpr std::uint64_t kBytesPerBlock = 256;
// Tables, row buffers and the like, beside the coefficients.
constexpr std::uint64_t kDecoderBytes = std::uint64_t(8) << 20;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kStripRows = 16;

#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
constexpr J_COLOR_SPACE kRgb32Space = JCS_EXT_BGRA; // 0xffRRGGBB in memory; alpha filled with 0xff
#else
constexpr J_COLOR_SPACE kRgb32Space = JCS_EXT_ARGB;
#endif

void OnError(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    if (!err->message) {
        switch (cinfo->err->msg_code) {
        case JERR_NO_BACKING_STORE: // the working memory cap was hit
        case JERR_IMAGE_TOO_BIG:
        case JERR_WIDTH_OVERFLOW:
            err->message = message::kTooLarge;
            break;
        case JERR_OUT_OF_MEMORY:
            err->message = message::kNoMemory;
            break;
        default:
            err->message = message::kCannotDecode;
        }
    }
    std::longjmp(err->jump, 1);
}

void OnMessage(j_common_ptr) {}

std::uint64_t ScanWork(int comps, jpeg_component_info* const* info)
{
    std::uint64_t blocks = kScanCost;
    for (int i = 0; i < comps; ++i)
        blocks += std::uint64_t(info[i]->width_in_blocks) * info[i]->height_in_blocks;
    return blocks;
}

void OnProgress(j_common_ptr common)
{
    auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
    auto* p = reinterpret_cast<Progress*>(common->progress);
    if (DecodeAbandoned() || (p->tick && !p->tick(p->tickData)))
        Fail(cinfo, message::kAbandoned);
    if (cinfo->input_scan_number == p->scan || cinfo->comps_in_scan <= 0)
        return;
    p->scan = cinfo->input_scan_number;
    p->work += ScanWork(cinfo->comps_in_scan, cinfo->cur_comp_info);
    if (p->work > p->allowed)
        Fail(cinfo, message::kTooMuchWork);
}

// Reads stop at limit: how far a picture of the frame's size can reach.
struct FdSource {
    jpeg_source_mgr pub;
    int fd;
    JOCTET* buffer;
    std::uint64_t delivered; // bytes read from fd
    std::uint64_t limit;
};

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

boolean FillInput(j_decompress_ptr cinfo)
{
    auto* src = reinterpret_cast<FdSource*>(cinfo->src);
    if (src->delivered >= src->limit)
        Fail(cinfo, message::kOverlong);
    if (DecodeAbandoned())
        Fail(cinfo, message::kAbandoned);
    const std::size_t want = std::size_t(std::min<std::uint64_t>(kReadChunk, src->limit - src->delivered));
    ssize_t n;
    do
        n = ::read(src->fd, src->buffer, want);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        reinterpret_cast<ErrorManager*>(cinfo->err)->message = message::kCannotRead;
        ERREXIT(cinfo, JERR_FILE_READ);
    }
    if (n == 0) {
        // Truncated: end it here, the rest decodes grey, as Qt's reader does.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        src->buffer[0] = 0xFF;
        src->buffer[1] = JPEG_EOI;
        n = 2;
    }
    else
        src->delivered += std::uint64_t(n);
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = std::size_t(n);
    return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long count)
{
    jpeg_source_mgr* src = cinfo->src;
    if (count <= 0)
        return;
    while (std::size_t(count) > src->bytes_in_buffer) {
        count -= long(src->bytes_in_buffer);
        FillInput(cinfo);
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= std::size_t(count);
}

int NextByte(j_decompress_ptr cinfo)
{
    jpeg_source_mgr* src = cinfo->src;
    if (src->bytes_in_buffer == 0)
        src->fill_input_buffer(cinfo);
    --src->bytes_in_buffer;
    return *src->next_input_byte++;
}

boolean OnApp1(j_decompress_ptr cinfo)
{
    long length = NextByte(cinfo) << 8;
    length |= NextByte(cinfo);
    length -= 2;
    auto* meta = static_cast<Metadata*>(cinfo->client_data);
    constexpr long kPrefix = 6;
    if (meta->found || length <= kPrefix) {
        if (length > 0)
            cinfo->src->skip_input_data(cinfo, length);
        return TRUE;
    }
    unsigned char prefix[kPrefix];
    for (unsigned char& b : prefix)
        b = static_cast<unsigned char>(NextByte(cinfo));
    if (std::memcmp(prefix, "Exif\0\0", kPrefix) != 0) {
        cinfo->src->skip_input_data(cinfo, length - kPrefix);
        return TRUE;
    }
    auto* data = static_cast<unsigned char*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, std::size_t(length)));
    std::memcpy(data, prefix, kPrefix);
    for (long i = kPrefix; i < length; ++i)
        data[i] = static_cast<unsigned char>(NextByte(cinfo));
    meta->found = true;
    meta->orientation = ExifOrientation(data, std::size_t(length));
    return TRUE;
}

// Walks the file's markers from its start, skipping the entropy-coded data,
// and adds up the work of its scans: a progressive file of too many scans is
// refused before its decoding starts. A walk that meets the limit before the
// end of the picture has found data that goes on further than the decoder
// may read: that file is refused too, rather than read to the limit twice.
class ScanWalker {
public:
    ScanWalker(int fd, std::uint64_t limit) : fd_(fd), limit_(limit) {}

    // Stops counting beyond allowed.
    std::uint64_t Work(j_decompress_ptr cinfo, std::uint64_t allowed)
    {
        std::uint64_t work = 0;
        if (Next() != 0xFF || Next() != 0xD8)
            return 0;
        for (;;) {
            int marker = Next();
            while (marker == 0xFF)
                marker = Next();
            if (marker < 0 || marker == JPEG_EOI)
                return work;
            if (marker == 0 || (marker >= 0xD0 && marker <= 0xD7)) {
                SkipEntropy();
                continue;
            }
            const int high = Next(), low = Next();
            if (low < 0)
                return work;
            const long length = (high << 8 | low) - 2;
            if (marker != 0xDA /* SOS */) {
                if (!Skip(length))
                    return work;
                if (Peek() != 0xFF)
                    SkipEntropy();
                continue;
            }
            const int comps = Next();
            jpeg_component_info* info[MAX_COMPS_IN_SCAN] = {};
            int found = 0;
            for (int i = 0; i < comps && i < MAX_COMPS_IN_SCAN; ++i) {
                const int id = Next();
                Next();
                for (int c = 0; c < cinfo->num_components; ++c)
                    if (cinfo->comp_info[c].component_id == id && found < MAX_COMPS_IN_SCAN)
                        info[found++] = &cinfo->comp_info[c];
            }
            work += ScanWork(found, info);
            if (work > allowed || !Skip(length - 1 - 2 * comps))
                return work;
            SkipEntropy();
        }
    }

    // Whether the walk stopped at the limit, not at the end of the picture or the file.
    bool Overlong() const { return overlong_; }

private:
    bool Fill()
    {
        if (at_ >= limit_) {
            overlong_ = true;
            return false;
        }
        pos_ = 0;
        ssize_t n;
        do
            n = ::pread(fd_, buffer_, std::size_t(std::min<std::uint64_t>(sizeof buffer_, limit_ - at_)), off_t(at_));
        while (n < 0 && errno == EINTR);
        length_ = n > 0 ? std::size_t(n) : 0;
        at_ += length_;
        return length_ > 0;
    }
    int Peek()
    {
        if (pos_ >= length_ && !Fill())
            return -1;
        return buffer_[pos_];
    }
    int Next()
    {
        const int b = Peek();
        if (b >= 0)
            ++pos_;
        return b;
    }
    bool Skip(long count)
    {
        if (count < 0)
            return false;
        while (count > 0) {
            if (pos_ >= length_ && !Fill())
                return false;
            const std::size_t n = std::min<std::size_t>(std::size_t(count), length_ - pos_);
            pos_ += n;
            count -= long(n);
        }
        return true;
    }
    // Past the 0xFF that starts the next marker (not a stuffed zero or a
    // restart), leaving its code to be read.
    void SkipEntropy()
    {
        for (;;) {
            if (pos_ >= length_ && !Fill())
                return;
            const void* ff = std::memchr(buffer_ + pos_, 0xFF, length_ - pos_);
            if (!ff) {
                pos_ = length_;
                continue;
            }
            pos_ = std::size_t(static_cast<const unsigned char*>(ff) - buffer_) + 1;
            int b = Peek();
            while (b == 0xFF) {
                ++pos_;
                b = Peek();
            }
            if (b < 0 || (b != 0 && !(b >= 0xD0 && b <= 0xD7)))
                return;
            ++pos_;
        }
    }

    int fd_;
    std::uint64_t limit_;
    std::uint64_t at_ = 0;
    std::size_t pos_ = 0;
    std::size_t length_ = 0;
    bool overlong_ = false;
    unsigned char buffer_[kReadChunk];
};

std::uint64_t TotalBlocks(j_decompress_ptr cinfo)
{
    std::uint64_t blocks = 0;
    for (int c = 0; c < cinfo->num_components; ++c)
        blocks += std::uint64_t(cinfo->comp_info[c].width_in_blocks) * cinfo->comp_info[c].height_in_blocks;
    return blocks;
}

// Coefficients held whole while decoding: all of them when the picture
// comes in more than one scan or is read out more than once.
std::uint64_t CoefficientBytes(j_decompress_ptr cinfo)
{
    if (!cinfo->progressive_mode && !cinfo->buffered_image && cinfo->comps_in_scan >= cinfo->num_components)
        return 0;
    std::uint64_t bytes = 0;
    for (int c = 0; c < cinfo->num_components; ++c) {
        const jpeg_component_info& comp = cinfo->comp_info[c];
        const std::uint64_t h = std::uint64_t(std::max(1, comp.h_samp_factor));
        const std::uint64_t v = std::uint64_t(std::max(1, comp.v_samp_factor));
        bytes += (comp.width_in_blocks + h - 1) / h * h * ((comp.height_in_blocks + v - 1) / v * v) * sizeof(JBLOCK);
    }
    return bytes;
}

std::uint64_t WorkingBytes(j_decompress_ptr cinfo)
{
    return CoefficientBytes(cinfo) + kDecoderBytes + std::uint64_t(cinfo->image_width) * 512;
}

} // namespace

int ChooseScale(QSize stored, QSize need)
{
    // Every M of M/8 up to 8/8: a finer step than the powers of two means
    // fewer pixels to produce and to stretch, which pays for the scalar IDCT.
    for (int m = 1; m < 8; ++m) {
        const qint64 w = (qint64(stored.width()) * m + 7) / 8;
        const qint64 h = (qint64(stored.height()) * m + 7) / 8;
        if (w >= need.width() && h >= need.height())
            return m;
    }
    return 8;
}

namespace {

// Adobe CMYK as libjpeg gives it is inverted; Qt's reader converts it so too.
void CmykToRgb32(unsigned char* p, int width)
{
    for (int i = 0; i < width; ++i, p += 4) {
        const int k = p[3];
        const QRgb rgb = qRgb(k * p[0] / 255, k * p[1] / 255, k * p[2] / 255);
        std::memcpy(p, &rgb, 4);
    }
}

} // namespace

void InstallHandlers(j_decompress_ptr cinfo, ErrorManager* err, Progress* progress)
{
    std::memset(cinfo, 0, sizeof *cinfo);
    std::memset(err, 0, sizeof *err);
    cinfo->err = jpeg_std_error(&err->pub);
    err->pub.error_exit = OnError;
    err->pub.output_message = OnMessage;
    std::memset(progress, 0, sizeof *progress);
    progress->pub.progress_monitor = OnProgress;
    progress->allowed = kMaxScanWork; // until the frame is known
}

void Create(j_decompress_ptr cinfo, Progress* progress)
{
    jpeg_create_decompress(cinfo);
    cinfo->progress = &progress->pub;
}

void Fail(j_decompress_ptr cinfo, const char* why)
{
    reinterpret_cast<ErrorManager*>(cinfo->err)->message = why;
    cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
    std::abort(); // error_exit never returns
}

void ReportProgress(j_decompress_ptr cinfo)
{
    if (cinfo->progress)
        cinfo->progress->progress_monitor(reinterpret_cast<j_common_ptr>(cinfo));
}

void InstallSource(j_decompress_ptr cinfo, int fd)
{
    auto* src = static_cast<FdSource*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(FdSource)));
    src->buffer = static_cast<JOCTET*>(
        (*cinfo->mem->alloc_large)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, kReadChunk));
    src->fd = fd;
    src->delivered = 0;
    src->limit = kMetadataBytes; // until the frame header says more
    src->pub.init_source = InitSource;
    src->pub.fill_input_buffer = FillInput;
    src->pub.skip_input_data = SkipInput;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = TermSource;
    src->pub.bytes_in_buffer = 0;
    src->pub.next_input_byte = nullptr;
    cinfo->src = &src->pub;
}

void ReadOrientation(j_decompress_ptr cinfo, Metadata* metadata)
{
    metadata->found = false;
    metadata->orientation = 1;
    cinfo->client_data = metadata;
    jpeg_set_marker_processor(cinfo, JPEG_APP0 + 1, OnApp1);
}

const char* CheckFrame(j_decompress_ptr cinfo, int fd)
{
    if (ClaimTooLarge(cinfo->image_width, cinfo->image_height))
        return message::kTooLarge;
    auto* progress = reinterpret_cast<Progress*>(cinfo->progress);
    progress->allowed = std::min(kMaxScanWork, kVisitsPerBlock * TotalBlocks(cinfo) + kFreeScans * kScanCost);
    // Bytes in memory are bounded already; the count during decoding still holds.
    if (fd < 0)
        return nullptr;
    auto* src = reinterpret_cast<FdSource*>(cinfo->src);
    src->limit = src->delivered - src->pub.bytes_in_buffer + kMetadataBytes + TotalBlocks(cinfo) * kBytesPerBlock;
    if (!cinfo->progressive_mode)
        return nullptr;
    ScanWalker walker(fd, src->limit);
    if (walker.Work(cinfo, progress->allowed) > progress->allowed)
        return message::kTooMuchWork;
    return walker.Overlong() ? message::kOverlong : nullptr;
}

void ChooseOutput(j_decompress_ptr cinfo, const PictureRequest& request, int orientation, Output* out)
{
    out->orientation = orientation;
    out->format = QImage::Format_RGB32;
    out->bytesPerPixel = 4;
    out->cmyk = false;
    switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE:
        cinfo->out_color_space = JCS_GRAYSCALE;
        out->bytesPerPixel = 1;
        out->format = QImage::Format_Grayscale8;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        cinfo->out_color_space = JCS_CMYK;
        out->cmyk = true;
        break;
    default:
        cinfo->out_color_space = kRgb32Space;
    }
    cinfo->dct_method = JDCT_ISLOW;
    cinfo->do_fancy_upsampling = TRUE;

    const QSize stored(int(cinfo->image_width), int(cinfo->image_height));
    out->part = QRect(QPoint(0, 0), UprightSize(stored, orientation));
    out->region = QRect(QPoint(0, 0), stored);
    if (request.fit == PictureRequest::Fit::Clip) {
        out->part.setSize(out->part.size().boundedTo(request.box));
        out->region = StoredRect(stored, orientation, out->part);
    } else if (request.fit == PictureRequest::Fit::Scale) {
        // Pixels enough for the picture as the box shows it, not for the box:
        // a wider box than the picture's proportions would take a finer eighth.
        const QSize box = SwapsAxes(orientation) ? request.box.transposed() : request.box;
        cinfo->scale_num = unsigned(ChooseScale(stored, FittedSize(stored, box)));
        cinfo->scale_denom = 8;
    }
    jpeg_calc_output_dimensions(cinfo);
    if (request.fit != PictureRequest::Fit::Clip)
        out->region = QRect(0, 0, int(cinfo->output_width), int(cinfo->output_height));
    out->size = UprightSize(out->region.size(), orientation);
    out->cropX = 0;
    out->cropWidth = cinfo->output_width;
    out->strip = nullptr;
}

std::uint64_t ImageBytes(const Output& out)
{
    return std::uint64_t((out.size.width() * out.bytesPerPixel + 3) / 4 * 4) * std::uint64_t(out.size.height());
}

bool Fits(j_decompress_ptr cinfo, std::uint64_t images)
{
    return images + WorkingBytes(cinfo) <= kMaxDecodeBytes;
}

const char* Reserve(j_decompress_ptr cinfo, std::uint64_t images, DecodeReservation* reservation)
{
    // The images and the decoder's working memory share one budget, so that
    // a progressive file (whose coefficients are all held) cannot exceed it
    // through a small Clip or Scale.
    if (!Fits(cinfo, images))
        return message::kTooLarge;
    const std::uint64_t working = WorkingBytes(cinfo);
    if (const char* why = ReserveForThisThread(images + working, *reservation))
        return why;
    cinfo->mem->max_memory_to_use = long(working);
    return nullptr;
}

void StartOutput(j_decompress_ptr cinfo, Output* out)
{
    out->cropX = 0;
    out->cropWidth = cinfo->output_width;
    if (out->region.width() < int(cinfo->output_width)) {
        const int margin = cinfo->max_h_samp_factor * cinfo->min_DCT_scaled_size;
        const int x0 = std::max(0, out->region.left() - margin);
        const int x1 = std::min(int(cinfo->output_width), out->region.right() + 1 + margin);
        out->cropX = JDIMENSION(x0);
        out->cropWidth = JDIMENSION(x1 - x0);
        jpeg_crop_scanline(cinfo, &out->cropX, &out->cropWidth);
    }
    out->strip = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                             out->cropWidth * JDIMENSION(cinfo->output_components), kStripRows);
}

bool ReadRegion(j_decompress_ptr cinfo, const Output& out, QImage* image, const std::function<bool()>* wanted)
{
    return ReadRows(cinfo, out, image, out.region.top(), out.region.bottom() + 1, 0, wanted);
}

bool ReadRows(j_decompress_ptr cinfo, const Output& out, QImage* image, int first, int last, int shift,
              const std::function<bool()>* wanted)
{
    const int xInCrop = out.region.left() - int(out.cropX);
    // Rows above the region are only entropy-decoded; libjpeg-turbo decodes
    // what the upsampler needs of them itself.
    first -= shift;
    last -= shift;
    const int top = out.region.top() - shift; // the image's first row, in this decode's rows
    if (first > 0)
        jpeg_skip_scanlines(cinfo, JDIMENSION(first));
    uchar* const bits = image->bits();
    const qsizetype bytesPerLine = image->bytesPerLine();
    const bool direct = out.orientation == 1 && !out.cmyk && xInCrop == 0 && int(out.cropWidth) == out.region.width();
    UprightWriter writer(image, out.orientation, out.region.width(), out.region.height(), out.bytesPerPixel);
    while (int(cinfo->output_scanline) < last) {
        if (wanted && *wanted && !(*wanted)())
            return false;
        const int y = int(cinfo->output_scanline);
        const bool intoImage = direct && y >= first;
        const int want = std::min(kStripRows, (y < first ? first : last) - y);
        JSAMPROW rows[kStripRows];
        for (int i = 0; i < want; ++i)
            rows[i] = intoImage ? bits + (y - top + i) * bytesPerLine : out.strip[i];
        const int got = int(jpeg_read_scanlines(cinfo, rows, JDIMENSION(want)));
        if (got <= 0)
            break;
        if (intoImage || y + got <= first)
            continue;
        const unsigned char* pieces[kStripRows];
        for (int i = 0; i < got; ++i) {
            unsigned char* row = out.strip[i] + xInCrop * cinfo->output_components;
            if (out.cmyk)
                CmykToRgb32(row, out.region.width());
            pieces[i] = row;
        }
        writer.Put(y - top, pieces, got);
    }
    return true;
}

std::uint64_t DecoderBytes(j_decompress_ptr cinfo) { return WorkingBytes(cinfo); }

bool SourceSpan(j_decompress_ptr cinfo, std::int64_t* start, std::uint64_t* bytes)
{
    // By seeking, not fstat: the helper's filter refuses calls that look at files.
    auto* src = reinterpret_cast<FdSource*>(cinfo->src);
    const off_t at = ::lseek(src->fd, 0, SEEK_CUR);
    const off_t end = at < 0 ? -1 : ::lseek(src->fd, 0, SEEK_END);
    if (at < 0 || end < 0 || ::lseek(src->fd, at, SEEK_SET) != at)
        return false;
    *start = std::int64_t(at) - std::int64_t(src->delivered);
    if (*start < 0 || end <= *start)
        return false;
    *bytes = std::min(std::uint64_t(end - *start), src->limit);
    return true;
}

} // namespace pictures::jpeg
