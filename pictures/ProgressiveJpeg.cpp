#include "pictures/ProgressiveJpeg.h"

#include "pictures/DecodeBudget.h"
#include "pictures/JpegCommon.h"
#include "pictures/JpegDecode.h"
#include "pictures/JpegPreview.h"
#include "pictures/PictureLimits.h"
#include "pictures/PictureMemory.h"
#include "pictures/PictureOrientation.h"

#include <QtEndian>

#include <chrono>
#include <cstdint>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>

namespace pictures {

namespace {

// Below this a whole decode is quick enough that a coarse picture first is only flicker.
constexpr std::uint64_t kStepsFromPixels = 2'000'000;
// After the first picture, a sharper one after a scan, but no more often than
// this: each pass costs a redraw on screen.
constexpr auto kRefineEvery = std::chrono::milliseconds(50);

// Everything with a destructor lives here, outside the frame setjmp guards.
struct Job {
    int fd = -1;
    PictureRequest request;
    const EarlyPictures* early = nullptr;
    std::function<bool()> wanted; // early's, or always
    DecodeReservation reservation;
    QImage image;
    QSize ownSize;
    QRect part;
    const char* message = nullptr;
    bool abandoned = false;
};

// One output pass of the scans up to scan into job->image, a fresh image each
// time (the one before may be on show). False when abandoned or out of memory.
bool OutputPass(j_decompress_ptr cinfo, Job* job, const jpeg::Output& out, int scan)
{
    job->image = NewPicture(out.size, out.format);
    if (job->image.isNull()) {
        job->message = message::kNoMemory;
        return false;
    }
    jpeg_start_output(cinfo, scan);
    if (!jpeg::ReadRegion(cinfo, out, &job->image, &job->wanted)) {
        job->abandoned = true;
        return false;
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

void Run(j_decompress_ptr cinfo, jpeg::ErrorManager* err, jpeg::Progress* progress, Job* job)
{
    if (setjmp(err->jump)) {
        job->message = err->message ? err->message : message::kCannotDecode;
        return;
    }
    jpeg::Create(cinfo, progress);
    jpeg::InstallSource(cinfo, job->fd);
    jpeg::Metadata metadata;
    jpeg::ReadOrientation(cinfo, &metadata);
    jpeg_read_header(cinfo, TRUE);

    const int orientation = metadata.orientation;
    job->ownSize = UprightSize(QSize(int(cinfo->image_width), int(cinfo->image_height)), orientation);
    if ((job->message = jpeg::CheckFrame(cinfo, job->fd)))
        return;

    // As DecodeJpeg decodes, so that the full picture is the same.
    jpeg::Output out;
    jpeg::ChooseOutput(cinfo, job->request, orientation, &out);
    cinfo->buffered_image = TRUE;
    job->part = out.part;

    // Two images may be alive at once: the one on show and the next. Where
    // the budget has room for only one, the picture comes in one go.
    const std::uint64_t image = jpeg::ImageBytes(out);
    const bool steps = jpeg::Fits(cinfo, 2 * image);
    if ((job->message = jpeg::Reserve(cinfo, steps ? 2 * image : image, &job->reservation)))
        return;

    jpeg_start_decompress(cinfo);
    jpeg::StartOutput(cinfo, &out);

    // Smoothing hides the blocks of the first scans at own size, where it
    // works on the shown part only; reduced, it would cost more than it hides.
    cinfo->do_block_smoothing = cinfo->scale_num == cinfo->scale_denom ? TRUE : FALSE;
    // The first scan, as soon as it is in.
    if (steps) {
        if (!OutputPass(cinfo, job, out, 1))
            return;
        ShowEarly(job);
    }
    auto shown = std::chrono::steady_clock::now();

    while (!jpeg_input_complete(cinfo)) {
        if (!job->wanted()) {
            job->abandoned = true;
            return;
        }
        const int got = jpeg_consume_input(cinfo);
        // Reading ahead of the output passes, libjpeg reports nothing itself.
        jpeg::ReportProgress(cinfo);
        if (got == JPEG_REACHED_EOI || got == JPEG_SUSPENDED)
            break;
        // At the start of a scan, so that the last one is never shown twice:
        // the scans before it are all in.
        if (steps && got == JPEG_REACHED_SOS && std::chrono::steady_clock::now() - shown >= kRefineEvery) {
            if (!OutputPass(cinfo, job, out, cinfo->input_scan_number - 1))
                return;
            ShowEarly(job);
            shown = std::chrono::steady_clock::now();
        }
    }
    // As DecodeJpeg, where scans are missing (a truncated file).
    cinfo->do_block_smoothing = TRUE;
    OutputPass(cinfo, job, out, cinfo->input_scan_number);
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
    // From the start, as the walk over the scans reads it.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        out.error = message::kCannotRead;
        return out;
    }
    // The file's own preview is sharper than the first scans: after it, the
    // full picture in one go, which costs the least.
    DecodeReservation shown;
    switch (jpeg::ShowPreview(fd, request, early, &shown)) {
    case jpeg::Preview::Unwanted:
        return PictureLoad{};
    case jpeg::Preview::Shown:
        return early.wanted && !early.wanted() ? PictureLoad{} : DecodeJpeg(fd, request);
    case jpeg::Preview::None:
        break;
    }
    Job job;
    job.fd = fd;
    job.request = request;
    job.early = &early;
    job.wanted = [&early] { return !early.wanted || early.wanted(); };

    jpeg_decompress_struct cinfo;
    jpeg::ErrorManager err;
    jpeg::Progress progress;
    jpeg::InstallHandlers(&cinfo, &err, &progress);

    Run(&cinfo, &err, &progress, &job);
    jpeg_destroy_decompress(&cinfo);
    job.reservation = DecodeReservation();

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
