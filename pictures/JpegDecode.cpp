#include "pictures/JpegDecode.h"

#include "pictures/PictureLimits.h"
#include "pictures/PictureOrientation.h"

#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <jerror.h>
#include <jpeglib.h>

namespace pictures {

namespace {

// Real progressive files have about ten scans; thousands only burn time.
constexpr int kMaxScans = 500;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kStripRows = 16;

#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
constexpr J_COLOR_SPACE kRgb32Space = JCS_EXT_BGRA; // 0xffRRGGBB in memory; alpha filled with 0xff
#else
constexpr J_COLOR_SPACE kRgb32Space = JCS_EXT_ARGB;
#endif

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    const char* message; // the reason, when we know better than libjpeg's code
};

// Only plain data lives in the frames libjpeg jumps over.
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

void OnProgress(j_common_ptr cinfo)
{
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxScans) {
        reinterpret_cast<ErrorManager*>(cinfo->err)->message = message::kCannotDecode;
        cinfo->err->error_exit(cinfo);
    }
}

// Reads the file in chunks, so memory stays flat whatever the file's size.
struct FdSource {
    jpeg_source_mgr pub;
    int fd;
    bool failed;
    JOCTET* buffer;
};

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

boolean FillInput(j_decompress_ptr cinfo)
{
    auto* src = reinterpret_cast<FdSource*>(cinfo->src);
    ssize_t n;
    do
        n = ::read(src->fd, src->buffer, kReadChunk);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        src->failed = true;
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

void InstallSource(j_decompress_ptr cinfo, int fd)
{
    auto* src = static_cast<FdSource*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(FdSource)));
    src->buffer = static_cast<JOCTET*>(
        (*cinfo->mem->alloc_large)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, kReadChunk));
    src->fd = fd;
    src->failed = false;
    src->pub.init_source = InitSource;
    src->pub.fill_input_buffer = FillInput;
    src->pub.skip_input_data = SkipInput;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = TermSource;
    src->pub.bytes_in_buffer = 0;
    src->pub.next_input_byte = nullptr;
    cinfo->src = &src->pub;
}

int ReadOrientation(j_decompress_ptr cinfo)
{
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
        if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0)
            return ExifOrientation(m->data, m->data_length);
    }
    return 1;
}

// The least M of M/8 whose output is not smaller than need in either
// direction. Only the SIMD-backed factors: the others are no faster.
int ChooseScale(QSize stored, QSize need)
{
    for (int m : {1, 2, 4}) {
        const qint64 w = (qint64(stored.width()) * m + 7) / 8;
        const qint64 h = (qint64(stored.height()) * m + 7) / 8;
        if (w >= need.width() && h >= need.height())
            return m;
    }
    return 8;
}

// Adobe CMYK as libjpeg gives it is inverted; Qt's reader converts it so too.
void CmykToRgb32(unsigned char* p, int width)
{
    for (int i = 0; i < width; ++i, p += 4) {
        const int k = p[3];
        const QRgb rgb = qRgb(k * p[0] / 255, k * p[1] / 255, k * p[2] / 255);
        std::memcpy(p, &rgb, 4);
    }
}

// Everything with a destructor lives here, outside the frame setjmp guards.
struct Job {
    int fd = -1;
    PictureRequest request;
    QImage image;
    QSize ownSize;
    QRect part;
    const char* message = nullptr;
};

void Run(j_decompress_ptr cinfo, ErrorManager* err, jpeg_progress_mgr* progress, Job* job)
{
    if (setjmp(err->jump)) {
        job->message = err->message ? err->message : message::kCannotDecode;
        return;
    }
    jpeg_create_decompress(cinfo);
    cinfo->progress = progress;
    InstallSource(cinfo, job->fd);
    jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(cinfo, TRUE);

    const int orientation = ReadOrientation(cinfo);
    const QSize stored(int(cinfo->image_width), int(cinfo->image_height));
    job->ownSize = UprightSize(stored, orientation);
    if (ClaimTooLarge(cinfo->image_width, cinfo->image_height)) {
        job->message = message::kTooLarge;
        return;
    }

    int bytesPerPixel = 4;
    bool cmyk = false;
    QImage::Format format = QImage::Format_RGB32;
    switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE:
        cinfo->out_color_space = JCS_GRAYSCALE;
        bytesPerPixel = 1;
        format = QImage::Format_Grayscale8;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        cinfo->out_color_space = JCS_CMYK;
        cmyk = true;
        break;
    default:
        cinfo->out_color_space = kRgb32Space;
    }
    // The same decoding choices as Qt's reader, so results match it.
    cinfo->dct_method = JDCT_ISLOW;
    cinfo->do_fancy_upsampling = TRUE;

    const PictureRequest& request = job->request;
    QRect part(QPoint(0, 0), job->ownSize); // of the upright picture
    QRect region(QPoint(0, 0), stored);     // of the stored frame, output pixels
    if (request.fit == PictureRequest::Fit::Clip) {
        part.setSize(part.size().boundedTo(request.box));
        region = StoredRect(stored, orientation, part);
    } else if (request.fit == PictureRequest::Fit::Scale) {
        const QSize need = SwapsAxes(orientation) ? request.box.transposed() : request.box;
        cinfo->scale_num = unsigned(ChooseScale(stored, need));
        cinfo->scale_denom = 8;
    }
    jpeg_calc_output_dimensions(cinfo);
    if (request.fit != PictureRequest::Fit::Clip)
        region = QRect(0, 0, int(cinfo->output_width), int(cinfo->output_height));
    job->part = part;

    // The image and the decoder's working memory share one budget, so that a
    // progressive file (whose coefficients are all held) cannot exceed it
    // through a small Clip or Scale.
    const QSize outSize = UprightSize(region.size(), orientation);
    const std::uint64_t outBytes =
        std::uint64_t((outSize.width() * bytesPerPixel + 3) / 4 * 4) * std::uint64_t(outSize.height());
    if (outBytes >= kMaxDecodeBytes) {
        job->message = message::kTooLarge;
        return;
    }
    cinfo->mem->max_memory_to_use = long(kMaxDecodeBytes - outBytes);
    job->image = QImage(outSize, format);
    if (job->image.isNull()) {
        job->message = message::kNoMemory;
        return;
    }

    jpeg_start_decompress(cinfo);

    // Columns: one iMCU beyond the region on each side, because the
    // upsampler treats the crop edge as the picture's edge.
    const int iMcu = cinfo->min_DCT_scaled_size;
    JDIMENSION cropX = 0;
    JDIMENSION cropWidth = cinfo->output_width;
    if (region.width() < int(cinfo->output_width)) {
        const int margin = cinfo->max_h_samp_factor * iMcu;
        const int x0 = std::max(0, region.left() - margin);
        const int x1 = std::min(int(cinfo->output_width), region.right() + 1 + margin);
        cropX = JDIMENSION(x0);
        cropWidth = JDIMENSION(x1 - x0);
        jpeg_crop_scanline(cinfo, &cropX, &cropWidth);
    }
    const int xInCrop = region.left() - int(cropX);

    // Rows above the region are only entropy-decoded; libjpeg-turbo decodes
    // what the upsampler needs of them itself.
    const int first = region.top();
    const int last = region.bottom() + 1;
    if (first > 0)
        jpeg_skip_scanlines(cinfo, JDIMENSION(first));

    JSAMPARRAY strip = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                                   cropWidth * JDIMENSION(cinfo->output_components), kStripRows);
    uchar* const bits = job->image.bits();
    const qsizetype bytesPerLine = job->image.bytesPerLine();
    const bool direct = orientation == 1 && !cmyk && xInCrop == 0 && int(cropWidth) == region.width();
    UprightWriter writer(&job->image, orientation, region.width(), region.height(), bytesPerPixel);

    while (int(cinfo->output_scanline) < last) {
        const int y = int(cinfo->output_scanline);
        const bool intoImage = direct && y >= first;
        const int want = std::min(kStripRows, (y < first ? first : last) - y);
        JSAMPROW rows[kStripRows];
        for (int i = 0; i < want; ++i)
            rows[i] = intoImage ? bits + (y - first + i) * bytesPerLine : strip[i];
        const int got = int(jpeg_read_scanlines(cinfo, rows, JDIMENSION(want)));
        if (got <= 0)
            break;
        if (intoImage || y + got <= first)
            continue;
        const unsigned char* pieces[kStripRows];
        for (int i = 0; i < got; ++i) {
            unsigned char* row = strip[i] + xInCrop * cinfo->output_components;
            if (cmyk)
                CmykToRgb32(row, region.width());
            pieces[i] = row;
        }
        writer.Put(y - first, pieces, got);
    }
    // The rest of the file is not needed; destroying the decoder aborts it.
}

} // namespace

PictureLoad DecodeJpeg(int fd, const PictureRequest& request)
{
    jpeg_decompress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);
    ErrorManager err;
    std::memset(&err, 0, sizeof err);
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = OnError;
    err.pub.output_message = OnMessage;
    jpeg_progress_mgr progress;
    std::memset(&progress, 0, sizeof progress);
    progress.progress_monitor = OnProgress;

    Job job;
    job.fd = fd;
    job.request = request;
    Run(&cinfo, &err, &progress, &job);
    jpeg_destroy_decompress(&cinfo);

    PictureLoad out;
    out.ownSize = job.ownSize;
    if (job.message) {
        out.error = job.message;
        return out;
    }
    out.image = std::move(job.image);
    out.part = job.part;
    return out;
}

int JpegScaleFor(QSize stored, QSize need) { return ChooseScale(stored, need); }
void JpegCmykToRgb32(unsigned char* row, int width) { CmykToRgb32(row, width); }

} // namespace pictures
