#include "pictures/ProgressiveJpeg.h"

#include "pictures/JpegDecode.h"
#include "pictures/PictureLimits.h"
#include "pictures/PictureOrientation.h"

#include <QtEndian>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jerror.h>
#include <jpeglib.h>

namespace pictures {

namespace {

// Below this a whole decode is quick enough that a coarse picture first is only flicker.
constexpr std::uint64_t kStepsFromPixels = 2'000'000;
// After the first picture, a sharper one after a scan, but no more often than
// this: each pass costs a redraw on screen.
constexpr auto kRefineEvery = std::chrono::milliseconds(50);
constexpr int kMaxScans = 500;
constexpr int kStripRows = 16;

#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
constexpr J_COLOR_SPACE kRgb32Space = JCS_EXT_BGRA;
#else
constexpr J_COLOR_SPACE kRgb32Space = JCS_EXT_ARGB;
#endif

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    const char* message;
};

void OnError(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    if (!err->message) {
        switch (cinfo->err->msg_code) {
        case JERR_NO_BACKING_STORE:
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

int ReadOrientation(j_decompress_ptr cinfo)
{
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
        if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0)
            return ExifOrientation(m->data, m->data_length);
    }
    return 1;
}

// Everything with a destructor lives here, outside the frame setjmp guards.
struct Job {
    std::FILE* file = nullptr;
    PictureRequest request;
    const EarlyPictures* early = nullptr;
    QImage image;
    QSize ownSize;
    QRect part;
    const char* message = nullptr;
    bool abandoned = false;
};

// How each output pass reads the buffered picture out: the same for all of them.
struct Layout {
    int orientation = 1;
    QRect region; // of the stored frame, output pixels
    QSize outSize;
    QImage::Format format = QImage::Format_RGB32;
    int bytesPerPixel = 4;
    bool cmyk = false;
    JDIMENSION cropX = 0;
    JDIMENSION cropWidth = 0;
    JSAMPARRAY strip = nullptr;
};

bool Wanted(const Job* job) { return !job->early->wanted || job->early->wanted(); }

// One output pass of the scans up to scan into job->image, a fresh image each
// time (the one before may be on show). False when abandoned or out of memory.
bool OutputPass(j_decompress_ptr cinfo, Job* job, const Layout& lay, int scan)
{
    job->image = QImage(lay.outSize, lay.format);
    if (job->image.isNull()) {
        job->message = message::kNoMemory;
        return false;
    }
    jpeg_start_output(cinfo, scan);
    const int xInCrop = lay.region.left() - int(lay.cropX);
    const int first = lay.region.top();
    const int last = lay.region.bottom() + 1;
    if (first > 0)
        jpeg_skip_scanlines(cinfo, JDIMENSION(first));
    uchar* const bits = job->image.bits();
    const qsizetype bytesPerLine = job->image.bytesPerLine();
    const bool direct = lay.orientation == 1 && !lay.cmyk && xInCrop == 0 && int(lay.cropWidth) == lay.region.width();
    UprightWriter writer(&job->image, lay.orientation, lay.region.width(), lay.region.height(), lay.bytesPerPixel);
    while (int(cinfo->output_scanline) < last) {
        if (!Wanted(job)) {
            job->abandoned = true;
            return false;
        }
        const int y = int(cinfo->output_scanline);
        const bool intoImage = direct && y >= first;
        const int want = std::min(kStripRows, (y < first ? first : last) - y);
        JSAMPROW rows[kStripRows];
        for (int i = 0; i < want; ++i)
            rows[i] = intoImage ? bits + (y - first + i) * bytesPerLine : lay.strip[i];
        const int got = int(jpeg_read_scanlines(cinfo, rows, JDIMENSION(want)));
        if (got <= 0)
            break;
        if (intoImage || y + got <= first)
            continue;
        const unsigned char* pieces[kStripRows];
        for (int i = 0; i < got; ++i) {
            unsigned char* row = lay.strip[i] + xInCrop * cinfo->output_components;
            if (lay.cmyk)
                JpegCmykToRgb32(row, lay.region.width());
            pieces[i] = row;
        }
        writer.Put(y - first, pieces, got);
    }
    // The rows below the region are not needed: a buffered pass may end early.
    jpeg_finish_output(cinfo);
    return true;
}

void ShowEarly(Job* job)
{
    PictureLoad coarse;
    coarse.image = std::move(job->image);
    coarse.ownSize = job->ownSize;
    coarse.part = job->part;
    job->early->show(std::move(coarse));
}

void Run(j_decompress_ptr cinfo, ErrorManager* err, jpeg_progress_mgr* progress, Job* job, Layout* lay)
{
    if (setjmp(err->jump)) {
        job->message = err->message ? err->message : message::kCannotDecode;
        return;
    }
    jpeg_create_decompress(cinfo);
    cinfo->progress = progress;
    jpeg_stdio_src(cinfo, job->file);
    jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(cinfo, TRUE);

    lay->orientation = ReadOrientation(cinfo);
    const int orientation = lay->orientation;
    const QSize stored(int(cinfo->image_width), int(cinfo->image_height));
    job->ownSize = UprightSize(stored, orientation);
    if (ClaimTooLarge(cinfo->image_width, cinfo->image_height)) {
        job->message = message::kTooLarge;
        return;
    }
    switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE:
        cinfo->out_color_space = JCS_GRAYSCALE;
        lay->bytesPerPixel = 1;
        lay->format = QImage::Format_Grayscale8;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        cinfo->out_color_space = JCS_CMYK;
        lay->cmyk = true;
        break;
    default:
        cinfo->out_color_space = kRgb32Space;
    }
    // As DecodeJpeg decodes, so that the full picture is the same.
    cinfo->dct_method = JDCT_ISLOW;
    cinfo->do_fancy_upsampling = TRUE;
    cinfo->buffered_image = TRUE;

    const PictureRequest& request = job->request;
    QRect part(QPoint(0, 0), job->ownSize);
    QRect region(QPoint(0, 0), stored);
    if (request.fit == PictureRequest::Fit::Clip) {
        part.setSize(part.size().boundedTo(request.box));
        region = StoredRect(stored, orientation, part);
    } else if (request.fit == PictureRequest::Fit::Scale) {
        const QSize need = SwapsAxes(orientation) ? request.box.transposed() : request.box;
        cinfo->scale_num = unsigned(JpegScaleFor(stored, need));
        cinfo->scale_denom = 8;
    }
    jpeg_calc_output_dimensions(cinfo);
    if (request.fit != PictureRequest::Fit::Clip)
        region = QRect(0, 0, int(cinfo->output_width), int(cinfo->output_height));
    lay->region = region;
    job->part = part;

    // Two images may be alive at once: the one on show and the next.
    lay->outSize = UprightSize(region.size(), orientation);
    const std::uint64_t outBytes =
        std::uint64_t((lay->outSize.width() * lay->bytesPerPixel + 3) / 4 * 4) * std::uint64_t(lay->outSize.height());
    if (2 * outBytes >= kMaxDecodeBytes) {
        job->message = message::kTooLarge;
        return;
    }
    cinfo->mem->max_memory_to_use = long(kMaxDecodeBytes - 2 * outBytes);

    jpeg_start_decompress(cinfo);

    // Columns: one iMCU beyond the region on each side, as DecodeJpeg crops.
    lay->cropWidth = cinfo->output_width;
    if (region.width() < int(cinfo->output_width)) {
        const int margin = cinfo->max_h_samp_factor * cinfo->min_DCT_scaled_size;
        const int x0 = std::max(0, region.left() - margin);
        const int x1 = std::min(int(cinfo->output_width), region.right() + 1 + margin);
        lay->cropX = JDIMENSION(x0);
        lay->cropWidth = JDIMENSION(x1 - x0);
        jpeg_crop_scanline(cinfo, &lay->cropX, &lay->cropWidth);
    }
    lay->strip = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                             lay->cropWidth * JDIMENSION(cinfo->output_components), kStripRows);

    // Smoothing hides the blocks of the first scans at own size, where it
    // works on the shown part only; reduced, it would cost more than it hides.
    cinfo->do_block_smoothing = cinfo->scale_num == cinfo->scale_denom ? TRUE : FALSE;
    // The first scan, as soon as it is in.
    if (!OutputPass(cinfo, job, *lay, 1))
        return;
    ShowEarly(job);
    auto shown = std::chrono::steady_clock::now();

    while (!jpeg_input_complete(cinfo)) {
        if (!Wanted(job)) {
            job->abandoned = true;
            return;
        }
        const int got = jpeg_consume_input(cinfo);
        if (got == JPEG_REACHED_EOI || got == JPEG_SUSPENDED)
            break;
        // At the start of a scan, so that the last one is never shown twice:
        // the scans before it are all in.
        if (got == JPEG_REACHED_SOS && std::chrono::steady_clock::now() - shown >= kRefineEvery) {
            if (!OutputPass(cinfo, job, *lay, cinfo->input_scan_number - 1))
                return;
            ShowEarly(job);
            shown = std::chrono::steady_clock::now();
        }
    }
    // As DecodeJpeg, where scans are missing (a truncated file).
    cinfo->do_block_smoothing = TRUE;
    OutputPass(cinfo, job, *lay, cinfo->input_scan_number);
    // The rest of the file is not needed; destroying the decoder aborts it.
}

// The marker segments up to the first frame header, read by offset.
bool ReadFrameKind(int fd, bool* progressive, std::uint64_t* pixels)
{
    std::uint64_t at = 2;
    for (int segments = 0; segments < 1000; ++segments) {
        unsigned char h[9];
        if (::pread(fd, h, 4, off_t(at)) != 4 || h[0] != 0xFF)
            return false;
        const int marker = h[1];
        if (marker == 0xFF) { // fill byte
            at += 1;
            continue;
        }
        const unsigned length = qFromBigEndian<quint16>(h + 2);
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (::pread(fd, h, sizeof h, off_t(at)) != sizeof h)
                return false;
            *progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
            *pixels = std::uint64_t(qFromBigEndian<quint16>(h + 5)) * qFromBigEndian<quint16>(h + 7);
            return true;
        }
        if (marker == 0xDA || marker == 0xD9 || length < 2)
            return false;
        at += 2 + length;
    }
    return false;
}

} // namespace

bool IsProgressiveJpeg(int fd)
{
    bool progressive = false;
    std::uint64_t pixels = 0;
    return ReadFrameKind(fd, &progressive, &pixels) && progressive && pixels >= kStepsFromPixels;
}

bool DecodesInSteps(const std::string& path)
{
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    unsigned char head[3];
    const bool steps = ::pread(fd, head, 3, 0) == 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF
                       && IsProgressiveJpeg(fd);
    ::close(fd);
    return steps;
}

PictureLoad DecodeJpegInSteps(int fd, const PictureRequest& request, const EarlyPictures& early)
{
    PictureLoad out;
    Job job;
    const int own = ::dup(fd);
    job.file = own >= 0 ? ::fdopen(own, "rb") : nullptr;
    if (!job.file) {
        if (own >= 0)
            ::close(own);
        out.error = message::kCannotRead;
        return out;
    }
    std::rewind(job.file);
    job.request = request;
    job.early = &early;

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
    Layout lay;

    Run(&cinfo, &err, &progress, &job, &lay);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(job.file);

    out.ownSize = job.ownSize;
    if (job.abandoned)
        return PictureLoad{};
    if (job.message) {
        out.error = job.message;
        return out;
    }
    out.image = std::move(job.image);
    out.part = job.part;
    return out;
}

} // namespace pictures
