#include "pictures/ProgressiveJpeg.h"

#include "pictures/DecodeBudget.h"
#include "pictures/JpegCommon.h"
#include "pictures/JpegDc.h"
#include "pictures/JpegDecode.h"
#include "pictures/JpegPreview.h"
#include "pictures/JpegScan.h"
#include "pictures/PictureLimits.h"
#include "pictures/PictureMemory.h"
#include "pictures/PictureOrientation.h"

#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>

namespace pictures {

namespace {

// Below this a whole decode is quick enough that a coarse picture first is only flicker.
constexpr std::uint64_t kStepsFromPixels = 2'000'000;
constexpr std::size_t kHeadChunk = 256 * 1024;
// The DC scans come first and are small; a file whose are not is shown without.
constexpr std::uint64_t kMaxHeadBytes = std::uint64_t(16) << 20;

bool ReadAt(int fd, std::uint64_t at, unsigned char* into, std::size_t length, std::size_t* got)
{
    ssize_t n;
    do
        n = ::pread(fd, into, length, off_t(at));
    while (n < 0 && errno == EINTR);
    *got = n > 0 ? std::size_t(n) : 0;
    return n > 0;
}

// The file's bytes up to the end of the first scans that between them hold
// every component's DC, with an end marker: a JPEG of their coarse picture.
// Empty when they lie beyond limit or the markers are not as expected.
std::vector<unsigned char> FirstScans(int fd, std::uint64_t limit)
{
    std::vector<unsigned char> b;
    std::size_t at = 0;
    auto has = [&](std::size_t end) {
        while (end > b.size()) {
            if (b.size() >= limit)
                return false;
            const std::size_t was = b.size();
            b.resize(was + std::size_t(std::min<std::uint64_t>(kHeadChunk, limit - was)));
            std::size_t got = 0;
            ReadAt(fd, was, b.data() + was, b.size() - was, &got);
            b.resize(was + got);
            if (got == 0)
                return false;
        }
        return true;
    };
    if (!has(2) || b[0] != 0xFF || b[1] != 0xD8)
        return {};
    at = 2;
    int components = 0;
    std::uint32_t ids[4] = {}, seen = 0;
    for (;;) {
        if (!has(at + 4) || b[at] != 0xFF)
            return {};
        const int marker = b[at + 1];
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        const std::size_t length = std::size_t(b[at + 2]) << 8 | b[at + 3];
        if (length < 2 || !has(at + 2 + length))
            return {};
        if (marker == 0xC2 && length >= 8) {
            components = b[at + 9];
            if (components < 1 || components > 4 || length < 8 + 3 * std::size_t(components))
                return {};
            for (int c = 0; c < components; ++c)
                ids[c] = b[at + 10 + 3 * std::size_t(c)];
        }
        const bool scan = marker == 0xDA;
        if (scan) {
            const int n = b[at + 4];
            if (components == 0 || length < 6 + 2 * std::size_t(n))
                return {};
            const int ss = b[at + 5 + 2 * std::size_t(n)];
            for (int i = 0; i < n && ss == 0; ++i)
                for (int c = 0; c < components; ++c)
                    if (ids[c] == b[at + 5 + 2 * std::size_t(i)])
                        seen |= 1u << c;
        } else if (marker == 0xD9 || (marker >= 0xC0 && marker <= 0xCF && marker != 0xC2 && marker != 0xC4))
            return {};
        at += 2 + length;
        if (!scan)
            continue;
        // Past the entropy-coded data, to the next marker that is not a restart.
        for (;;) {
            if (!has(at + 2))
                return {};
            if (b[at] != 0xFF || b[at + 1] == 0 || (b[at + 1] >= 0xD0 && b[at + 1] <= 0xD7) || b[at + 1] == 0xFF) {
                ++at;
                continue;
            }
            break;
        }
        if (seen == (1u << components) - 1) {
            b.resize(at);
            b.push_back(0xFF);
            b.push_back(0xD9);
            return b;
        }
    }
}

// The coarse picture, made on a thread of its own while the decode goes on:
// the DC of the first scans (all they hold), stretched to the full picture's
// size. It holds the budget the calling thread reserved for it.
struct Coarse {
    const EarlyPictures* early = nullptr;
    int fd = -1;
    std::vector<unsigned char> head;
    int orientation = 1;
    QSize ownSize;
    QRect part;
    QSize size;
    bool whole = false; // fitted: the whole picture at an eighth, for the box to stretch
    QImage::Format format = QImage::Format_RGB32;
    DecodeReservation reservation;
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<bool> stop{false};
    QSize stored;   // the frame's size
    QImage picture; // the thread's, then the caller's
    bool shown = false;
    bool unwanted = false;
};

void MakeCoarse(Coarse* c)
{
    const QImage dc = jpeg::DcPicture(c->head.data(), c->head.size(), c->stop);
    if (!dc.isNull() && !c->stop) {
        // Fitted, the whole picture at an eighth: the box stretches it as it draws.
        QImage picture = c->whole ? jpeg::UprightEighth(dc, c->stored, c->orientation, c->format, c->stop)
                                  : jpeg::StretchEighth(dc, c->stored, c->orientation, c->part, c->size, c->format,
                                                        c->stop);
        if (!c->stop)
            c->picture = std::move(picture);
    }
    c->done.store(true, std::memory_order_release);
}

void Started(void* data, j_decompress_ptr cinfo, const jpeg::Output& out, QSize ownSize)
{
    auto* c = static_cast<Coarse*>(data);
    c->orientation = out.orientation;
    c->stored = QSize(int(cinfo->image_width), int(cinfo->image_height));
    c->ownSize = ownSize;
    c->part = out.part;
    c->size = out.size;
    c->format = out.format;
    std::int64_t start = 0;
    std::uint64_t bytes = 0;
    if (!jpeg::SourceSpan(cinfo, &start, &bytes) || start != 0)
        return;
    c->head = FirstScans(c->fd, std::min(bytes, kMaxHeadBytes));
    if (c->head.empty())
        return;
    // Its DC, the eighth and the picture beside the full decode's; never waited for.
    const std::uint64_t eighths = std::uint64_t(cinfo->image_width / 8 + 2) * (cinfo->image_height / 8 + 2);
    c->reservation = ReserveDecode(c->head.size() + eighths * (3 * 2 + 4) + jpeg::ImageBytes(out),
                                   std::chrono::milliseconds(0));
    if (!c->reservation.held()) {
        c->head.clear();
        return;
    }
    c->thread = std::thread(MakeCoarse, c);
}

void Show(Coarse* c)
{
    c->shown = true;
    if (c->picture.isNull())
        return;
    PictureLoad coarse;
    coarse.image = std::move(c->picture);
    coarse.ownSize = c->ownSize;
    coarse.part = c->part;
    c->early->show(std::move(coarse));
}

// A coarse picture still comes first where the full one came sooner, while
// the full one's budget is held.
void Finished(void* data)
{
    auto* c = static_cast<Coarse*>(data);
    if (c->thread.joinable())
        c->thread.join();
    if (!c->shown && c->done && !(c->early->wanted && !c->early->wanted()))
        Show(c);
}

bool Tick(void* data)
{
    auto* c = static_cast<Coarse*>(data);
    if (c->early->wanted && !c->early->wanted()) {
        c->unwanted = true;
        return false;
    }
    if (!c->shown && c->done.load(std::memory_order_acquire))
        Show(c);
    return true;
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
    // full picture alone.
    DecodeReservation shown;
    switch (jpeg::ShowPreview(fd, request, early, &shown)) {
    case jpeg::Preview::Unwanted:
        return PictureLoad{};
    case jpeg::Preview::Shown:
        return early.wanted && !early.wanted() ? PictureLoad{} : DecodeJpeg(fd, request);
    case jpeg::Preview::None:
        break;
    }

    // The full picture is the decode in one go; the coarse one comes from
    // another thread, handed on from this one between the decode's rows.
    Coarse coarse;
    coarse.early = &early;
    coarse.whole = request.fit == PictureRequest::Fit::Scale;
    coarse.fd = fd;
    const jpeg::Hooks hooks{Started, Tick, Finished, &coarse};
    PictureLoad full = jpeg::DecodeWithHooks(fd, request, hooks);
    coarse.stop = true;
    if (coarse.thread.joinable())
        coarse.thread.join();
    if (coarse.unwanted || (full.ok() && early.wanted && !early.wanted()))
        return PictureLoad{};
    return full;
}

} // namespace pictures
