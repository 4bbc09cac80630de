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
// The coarse picture's stretch, in bands of at least this many rows.
constexpr int kCoarseBandRows = 128;
constexpr int kCoarseThreads = 4;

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

// Where each output pixel of a stretch from n source pixels to m falls, in
// 1/256 of a source pixel: the left one and the weight of the right one.
void Spread(double from, double length, int n, int m, std::vector<int>* left, std::vector<int>* weight)
{
    left->resize(std::size_t(m));
    weight->resize(std::size_t(m));
    for (int i = 0; i < m; ++i) {
        const double at = std::clamp(from + (i + 0.5) * length / m - 0.5, 0.0, double(n - 1));
        const int l = std::min(int(at), n - 1);
        (*left)[std::size_t(i)] = l;
        (*weight)[std::size_t(i)] = l + 1 < n ? int((at - l) * 256 + 0.5) : 0;
    }
}

void MakeCoarse(Coarse* c)
{
    const QImage dc = jpeg::DcPicture(c->head.data(), c->head.size(), c->stop);
    if (!dc.isNull() && !c->stop && dc.format() == c->format) {
        // The region of the stored frame the full picture shows, stretched
        // from the eighth with its exact offsets, then turned upright.
        const QRect region = StoredRect(c->stored, c->orientation, c->part);
        const QSize out = SwapsAxes(c->orientation) ? c->size.transposed() : c->size;
        const int bpp = dc.depth() / 8;
        std::vector<int> x0, xw, y0, yw;
        Spread(region.left() / 8.0, region.width() / 8.0, dc.width(), out.width(), &x0, &xw);
        Spread(region.top() / 8.0, region.height() / 8.0, dc.height(), out.height(), &y0, &yw);
        QImage picture = NewPicture(c->size, c->format);
        if (!picture.isNull()) {
            const std::size_t length = std::size_t(out.width()) * std::size_t(bpp);
            // The stretch is most of the coarse picture's time: bands of rows on a few threads.
            const int bands = std::clamp(out.height() / kCoarseBandRows, 1, kCoarseThreads);
            jpeg::RunOnThreads(bands, [&](int band) {
                UprightWriter writer(&picture, c->orientation, out.width(), out.height(), bpp);
                // Each source row stretched across once, kept while two output rows blend it.
                std::vector<unsigned char> across[2] = {std::vector<unsigned char>(length),
                                                        std::vector<unsigned char>(length)};
                int held[2] = {-1, -1};
                auto stretch = [&](int y) -> const unsigned char* {
                    const int slot = y & 1;
                    if (held[slot] != y) {
                        const unsigned char* src = dc.constScanLine(y);
                        unsigned char* dst = across[slot].data();
                        for (int i = 0; i < out.width(); ++i) {
                            const int l = x0[std::size_t(i)] * bpp;
                            const int r = std::min(dc.width() - 1, x0[std::size_t(i)] + 1) * bpp;
                            const int wx = xw[std::size_t(i)];
                            for (int k = 0; k < bpp; ++k)
                                dst[i * bpp + k] =
                                    static_cast<unsigned char>((src[l + k] * (256 - wx) + src[r + k] * wx + 128) >> 8);
                        }
                        held[slot] = y;
                    }
                    return across[slot].data();
                };
                std::vector<unsigned char> row(length);
                const int last = out.height() * (band + 1) / bands;
                for (int j = out.height() * band / bands; j < last && !c->stop; ++j) {
                    const int y = y0[std::size_t(j)];
                    const unsigned char* top = stretch(y);
                    const unsigned char* bottom = stretch(std::min(dc.height() - 1, y + 1));
                    const unsigned wy = unsigned(yw[std::size_t(j)]);
                    for (std::size_t k = 0; k < length; ++k)
                        row[k] = static_cast<unsigned char>((top[k] * (256 - wy) + bottom[k] * wy + 128) >> 8);
                    const unsigned char* rows[1] = {row.data()};
                    writer.Put(j, rows, 1);
                }
            });
            if (!c->stop)
                c->picture = std::move(picture);
        }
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
