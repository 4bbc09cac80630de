#include "pictures/JpegDecode.h"

#include "pictures/DecodeBudget.h"
#include "pictures/FileMapping.h"
#include "pictures/JpegBands.h"
#include "pictures/JpegCommon.h"
#include "pictures/JpegPreview.h"
#include "pictures/PictureLimits.h"
#include "pictures/PictureMemory.h"
#include "pictures/PictureOrientation.h"
#include "pictures/ProgressiveJpeg.h"
#include "pictures/ProgressiveScans.h"
#include "pictures/RowBands.h"

#include <cstring>
#include <functional>
#include <optional>

#include <jpeglib.h>

namespace pictures {

namespace {

// A read-ahead's scans on a few threads, leaving the cores to the picture on show.
constexpr int kAheadScanThreads = 2;

// Everything with a destructor lives here, outside the frame setjmp guards.
struct Job {
    int fd = -1;
    const unsigned char* data = nullptr; // read from memory instead of fd
    std::size_t size = 0;
    int orientation = 0; // 0: the file's own
    PictureRequest request;
    const jpeg::Hooks* hooks = nullptr;
    DecodeReservation reservation;
    std::function<bool()> wanted; // between a progressive decode's rows
    const EarlyPictures* coarse = nullptr; // where a walked baseline file's coarse picture goes
    QImage image;
    QSize ownSize;
    QRect part;
    const char* message = nullptr;
};

void Run(j_decompress_ptr cinfo, jpeg::ErrorManager* err, jpeg::Progress* progress, Job* job)
{
    if (setjmp(err->jump)) {
        job->message = err->message ? err->message : message::kCannotDecode;
        return;
    }
    jpeg::Create(cinfo, progress);
    if (job->data)
        jpeg_mem_src(cinfo, job->data, static_cast<unsigned long>(job->size));
    else
        jpeg::InstallSource(cinfo, job->fd);
    jpeg::Metadata metadata;
    jpeg::ReadOrientation(cinfo, &metadata);
    jpeg_read_header(cinfo, TRUE);

    const int orientation = job->orientation ? job->orientation : metadata.orientation;
    job->ownSize = UprightSize(QSize(int(cinfo->image_width), int(cinfo->image_height)), orientation);
    if ((job->message = jpeg::CheckFrame(cinfo, job->data ? -1 : job->fd)))
        return;

    jpeg::Output out;
    jpeg::ChooseOutput(cinfo, job->request, orientation, &out);
    job->part = out.part;

    // Baseline, in bands on several threads, holding the file's bytes and a
    // decoder per band beside the image.
    jpeg::Source source;
    if (job->data) {
        source.data = job->data;
        source.limit = job->size;
    } else {
        source.fd = job->fd;
        if (!jpeg::SourceSpan(cinfo, &source.start, &source.limit))
            source.limit = 0;
    }
    jpeg::BandPlan bands;
    if (source.limit > 0)
        bands = jpeg::PlanBands(cinfo, out, source, jpeg::BandCores(), !job->request.ahead, job->coarse != nullptr);
    if (bands.bands && !jpeg::Fits(cinfo, jpeg::ImageBytes(out) + bands.bytes))
        bands = jpeg::BandPlan();
    // The bands' bytes straight from the page cache where this process may
    // map them (empty where not): reading them would fill as much fresh memory first.
    std::optional<FileMapping> mapped;
    if (bands.bands && !source.data) {
        mapped.emplace(source.fd, std::uint64_t(source.start), std::size_t(source.limit));
        if (mapped->data()) {
            source.data = mapped->data();
            source.mapped = &*mapped;
        }
    }
    // Progressive, by its scans on several threads, holding the file's bytes beside.
    std::uint64_t scans = 0;
    if (!bands.bands && source.limit > 0 && cinfo->progressive_mode)
        scans = jpeg::ScansBytes(cinfo, out, source);
    if (scans && !jpeg::Fits(cinfo, jpeg::ImageBytes(out) + scans))
        scans = 0;
    if ((job->message = jpeg::Reserve(cinfo, jpeg::ImageBytes(out) + bands.bytes + scans, &job->reservation)))
        return;
    // Banded, each band makes the pages of its own rows as it writes them, side by side.
    job->image = NewPicture(out.size, out.format, bands.bands ? Pages::AsWritten : Pages::Now);
    if (job->image.isNull()) {
        job->message = message::kNoMemory;
        return;
    }
    const jpeg::EarlyCoarse coarse{job->coarse, job->ownSize};
    if (bands.bands && jpeg::DecodeInBands(cinfo, out, bands, source, &job->image, job->coarse ? &coarse : nullptr))
        return;
    if (job->hooks) {
        job->hooks->started(job->hooks->data, cinfo, out, job->ownSize);
        progress->tick = job->hooks->tick;
        progress->tickData = job->hooks->data;
    }
    if (scans) {
        const int threads = job->request.ahead ? kAheadScanThreads : CoresHere();
        if (jpeg::DecodeScans(cinfo, out, source, threads, job->wanted, &job->image)) {
            if (job->hooks)
                job->hooks->finished(job->hooks->data);
            return;
        }
    }

    jpeg_start_decompress(cinfo);
    jpeg::StartOutput(cinfo, &out);
    jpeg::ReadRegion(cinfo, out, &job->image, nullptr);
    if (job->hooks)
        job->hooks->finished(job->hooks->data);
    // The rest of the file is not needed; destroying the decoder aborts it.
}

PictureLoad Decode(Job& job)
{
    jpeg_decompress_struct cinfo;
    jpeg::ErrorManager err;
    jpeg::Progress progress;
    jpeg::InstallHandlers(&cinfo, &err, &progress);
    job.wanted = [&progress] {
        return !DecodeAbandoned() && (!progress.tick || progress.tick(progress.tickData));
    };

    Run(&cinfo, &err, &progress, &job);
    jpeg_destroy_decompress(&cinfo);
    job.reservation = DecodeReservation();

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

} // namespace

PictureLoad DecodeJpeg(int fd, const PictureRequest& request, const EarlyPictures* early)
{
    // Held until the full picture is done: the preview may still be on show.
    DecodeReservation shown;
    jpeg::Preview preview = jpeg::Preview::None;
    if (early) {
        preview = jpeg::ShowPreview(fd, request, *early, &shown);
        if (preview == jpeg::Preview::Unwanted
            || (preview == jpeg::Preview::Shown && early->wanted && !early->wanted()))
            return PictureLoad{};
    }
    Job job;
    job.fd = fd;
    job.request = request;
    // Fitted, for the picture on show, without a preview: the walk's DC first.
    if (early && early->show && preview == jpeg::Preview::None && request.fit == PictureRequest::Fit::Scale
        && !request.ahead)
        job.coarse = early;
    return Decode(job);
}

namespace jpeg {

PictureLoad DecodeWithHooks(int fd, const PictureRequest& request, const Hooks& hooks)
{
    Job job;
    job.fd = fd;
    job.request = request;
    job.hooks = &hooks;
    return Decode(job);
}

} // namespace jpeg

PictureLoad DecodeJpegBytes(const unsigned char* data, std::size_t size, int orientation,
                            const PictureRequest& request)
{
    Job job;
    job.data = data;
    job.size = size;
    job.orientation = orientation;
    job.request = request;
    return Decode(job);
}

} // namespace pictures
