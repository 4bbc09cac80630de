#include "pictures/TiffDecode.h"

#include "pictures/AreaAverage.h"
#include "pictures/DecodeBudget.h"
#include "pictures/PictureHeader.h"
#include "pictures/PictureLimits.h"
#include "pictures/PictureMemory.h"
#include "pictures/PictureOrientation.h"
#include "pictures/PictureScheduler.h"
#include "pictures/ProgressiveJpeg.h"
#include "pictures/RowBands.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <tiffio.h>

namespace pictures {

namespace {

constexpr int kMaxThreads = 8;
constexpr int kAheadThreads = 2;
// libtiff's codecs are shallow; this leaves room for the C library's own.
constexpr std::size_t kThreadStack = std::size_t(256) << 10;
// What one handle holds beside a strip: its directory, the codec's tables and window.
constexpr std::uint64_t kHandleBytes = std::uint64_t(1) << 20;
// Below this many pixels to decode, starting threads costs more than it saves.
constexpr std::uint64_t kThreadsFromPixels = 1'000'000;
// Work goes to the threads in runs of whole strips or tile rows: at least
// this many rows, and no more runs than this (each may leave two reduced
// rows half made for another to finish).
constexpr int kLeastItemRows = 32;
constexpr int kMostItems = 64;
// Rows converted at a time where the picture is turned.
constexpr int kChunkRows = 16;
// Below this a whole decode is quick enough that a coarse picture first is only flicker.
constexpr std::uint64_t kStepsFromPixels = 2'000'000;
// The coarse picture is made from this part (1/n) of a few runs' rows.
constexpr int kHeadShare = 3;

// Reads by offset, never past end: each handle its own position.
struct Source {
    int fd = -1;
    std::uint64_t end = 0;
    std::uint64_t at = 0;
};

tmsize_t ReadProc(thandle_t handle, void* buffer, tmsize_t size)
{
    auto* s = static_cast<Source*>(handle);
    if (size <= 0 || s->at >= s->end)
        return 0;
    const auto want = std::size_t(std::min<std::uint64_t>(std::uint64_t(size), s->end - s->at));
    const ssize_t got = header::ReadAt(s->fd, s->at, buffer, want);
    if (got < 0)
        return -1;
    s->at += std::uint64_t(got);
    return tmsize_t(got);
}

tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }

toff_t SeekProc(thandle_t handle, toff_t offset, int whence)
{
    auto* s = static_cast<Source*>(handle);
    switch (whence) {
    case SEEK_SET: s->at = offset; break;
    case SEEK_CUR: s->at += offset; break;
    case SEEK_END: s->at = s->end + offset; break;
    default: break;
    }
    return s->at;
}

int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t handle) { return static_cast<Source*>(handle)->end; }
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

int Quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffClose {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using Tiff = std::unique_ptr<TIFF, TiffClose>;

Tiff Open(Source* source)
{
    // Messages from before a handle has its own handlers, and Qt's reader's, go nowhere either.
    static const bool quiet = [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        return true;
    }();
    (void)quiet;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, Quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, Quiet, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(kMaxDecodeBytes));
    TIFF* tif = TIFFClientOpenExt("picture", "rm", source, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc,
                                  MapProc, UnmapProc, options);
    TIFFOpenOptionsFree(options);
    return Tiff(tif);
}

// How stored samples become Qt's pixels.
enum class Kind {
    Grey,
    Rgb,
    Rgba,             // as stored, premultiplied or not (the format says)
    RgbaUnassociated, // premultiplied here, as libtiff does for Qt's reader
};

struct Shape {
    int width = 0, height = 0; // stored
    int samples = 1;
    Kind kind = Kind::Rgb;
    QImage::Format format = QImage::Format_RGB32; // Qt's reader's, in 32 bits
    int orientation = 1;
    bool tiled = false;
    int blockWidth = 0, blockHeight = 0; // a tile, or a strip
    int across = 1;
    std::uint64_t blockBytes = 0; // a tile; a scanline of strips
};

std::optional<Shape> ShapeOf(TIFF* tif)
{
    std::uint32_t width = 0, height = 0;
    std::uint16_t photometric = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height)
        || !TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
        return std::nullopt;
    if (width == 0 || height == 0 || width > INT_MAX || height > INT_MAX)
        return std::nullopt;
    std::uint16_t bits = 1, samples = 1, planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE;
    std::uint16_t sampleFormat = SAMPLEFORMAT_UINT, orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation);
    std::uint16_t extras = 0;
    std::uint16_t* extraKinds = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extras, &extraKinds))
        extras = 0;
    if (bits != 8 || sampleFormat != SAMPLEFORMAT_UINT || orientation < 1 || orientation > 8)
        return std::nullopt;

    Shape s;
    s.width = int(width);
    s.height = int(height);
    s.samples = samples;
    s.orientation = orientation;
    if (samples == 1 && photometric == PHOTOMETRIC_MINISBLACK) {
        s.kind = Kind::Grey;
    } else if (planar != PLANARCONFIG_CONTIG || photometric != PHOTOMETRIC_RGB) {
        return std::nullopt;
    } else if (samples == 3 && extras == 0) {
        s.kind = Kind::Rgb;
    } else if (samples == 4 && extras <= 1) {
        // As Qt's reader has it: alpha said to be either kind comes
        // premultiplied from libtiff; alpha not said to be either is taken as is.
        const std::uint16_t alpha = extras ? extraKinds[0] : EXTRASAMPLE_UNSPECIFIED;
        if (alpha == EXTRASAMPLE_UNSPECIFIED) {
            s.kind = Kind::Rgba;
            s.format = QImage::Format_ARGB32;
        } else if (alpha == EXTRASAMPLE_ASSOCALPHA) {
            s.kind = Kind::Rgba;
            s.format = QImage::Format_ARGB32_Premultiplied;
        } else if (alpha == EXTRASAMPLE_UNASSALPHA) {
            s.kind = Kind::RgbaUnassociated;
            s.format = QImage::Format_ARGB32_Premultiplied;
        } else {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_ZSTD:
    case COMPRESSION_LZMA:
        break;
    default:
        return std::nullopt;
    }
    if (!TIFFIsCODECConfigured(compression))
        return std::nullopt;

    s.tiled = TIFFIsTiled(tif);
    if (s.tiled) {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        // Qt's reader refuses other tiles for grey; libtiff for the rest.
        if (tw == 0 || th == 0 || tw % 16 || th % 16 || tw > (1u << 16) || th > (1u << 16))
            return std::nullopt;
        s.blockWidth = int(tw);
        s.blockHeight = int(th);
        s.across = int((width + tw - 1) / tw);
        const std::uint64_t down = (height + th - 1) / th;
        s.blockBytes = TIFFTileSize64(tif);
        if (s.blockBytes != std::uint64_t(tw) * th * samples || TIFFNumberOfTiles(tif) != down * std::uint64_t(s.across))
            return std::nullopt;
    } else {
        std::uint32_t rows = height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
        rows = std::clamp<std::uint32_t>(rows, 1, height);
        s.blockWidth = int(width);
        s.blockHeight = int(rows);
        s.blockBytes = TIFFScanlineSize64(tif);
        if (s.blockBytes != std::uint64_t(width) * samples || TIFFNumberOfStrips(tif) != (height + rows - 1) / rows)
            return std::nullopt;
    }
    return s;
}

inline std::uint32_t Times(std::uint32_t v, std::uint32_t a) { return (v * a + 127) / 255; }

// count pixels of stored samples into Qt's, premultiplied where premultiply says.
void Convert(Kind kind, const uchar* in, int count, QRgb* out, bool premultiply)
{
    switch (kind) {
    case Kind::Grey:
        for (int i = 0; i < count; ++i)
            out[i] = 0xFF000000u | std::uint32_t(in[i]) * 0x010101u;
        return;
    case Kind::Rgb:
        for (int i = 0; i < count; ++i, in += 3)
            out[i] = 0xFF000000u | std::uint32_t(in[0]) << 16 | std::uint32_t(in[1]) << 8 | in[2];
        return;
    case Kind::Rgba:
        for (int i = 0; i < count; ++i, in += 4) {
            const QRgb p = qRgba(in[0], in[1], in[2], in[3]);
            out[i] = premultiply ? qPremultiply(p) : p;
        }
        return;
    case Kind::RgbaUnassociated:
        for (int i = 0; i < count; ++i, in += 4) {
            const std::uint32_t a = in[3];
            out[i] = a << 24 | Times(in[0], a) << 16 | Times(in[1], a) << 8 | Times(in[2], a);
        }
        return;
    }
}

// Source rows top to bottom (stored frame), all whole strips or tile rows but at the region's edges.
struct Item {
    int top = 0;
    int bottom = 0;
};

// A reduced row some of whose source rows lie in another run.
struct Partial {
    std::vector<std::uint32_t> sums;
    int rows = 0;
};

// Everything a decode shares between its threads.
struct Job {
    Shape shape;
    int fd = -1;
    std::uint64_t end = 0;
    QRect region; // stored frame
    int firstColumnBlock = 0, lastColumnBlock = 0; // tiles across the region
    bool premultiply = false;
    // Rows written: at own size, or reduced (stored frame).
    uchar* bits = nullptr;
    qsizetype line = 0;
    std::unique_ptr<UprightWriter> writer; // where the picture is turned and not reduced
    // The reduction.
    bool reduce = false;
    QSize reduced;
    Columns columns;
    std::vector<Tap> down;
    std::vector<int> expected; // source rows of each reduced row
    std::vector<std::uint8_t> written;
    std::mutex partialsMutex;
    std::map<int, Partial> partials;
    const EarlyPictures* early = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<bool> unwanted{false};
    std::atomic<bool> damaged{false};
    std::atomic<bool> someDecoded{false};
};

// One thread's handle and buffers, kept from one round of runs to the next.
struct Worker {
    Source source;
    Tiff tif;
    bool opened = false;
    std::vector<uchar> scan;  // a scanline, or the region's tiles of one tile row
    std::vector<bool> tileOk;
    int tileRow = -1;
    std::uint32_t nextRow = 0; // the scanline libtiff gives next without starting its strip again
    int brokenStrip = -1;
    std::vector<QRgb> rows;
    std::vector<std::uint32_t> now, next;
};

enum class Got { None, Part, All };

// Stored row y of the region's columns into out; what does not decode is transparent.
Got ConvertRow(Worker& w, Job& job, int y, QRgb* out)
{
    const Shape& s = job.shape;
    const int left = job.region.left(), width = job.region.width();
    if (!s.tiled) {
        const int strip = y / s.blockHeight;
        if (strip != w.brokenStrip) {
            // Codecs cannot seek within a strip: from its first row, or on from the last one read.
            std::uint32_t from = std::uint32_t(strip) * std::uint32_t(s.blockHeight);
            if (w.nextRow > from && w.nextRow <= std::uint32_t(y))
                from = w.nextRow;
            bool ok = true;
            for (std::uint32_t r = from; r <= std::uint32_t(y) && ok; ++r)
                ok = TIFFReadScanline(w.tif.get(), w.scan.data(), r, 0) >= 0;
            if (ok) {
                w.nextRow = std::uint32_t(y) + 1;
                Convert(s.kind, w.scan.data() + std::size_t(left) * std::size_t(s.samples), width, out,
                        job.premultiply);
                return Got::All;
            }
            w.brokenStrip = strip;
            w.nextRow = 0;
        }
        std::memset(out, 0, std::size_t(width) * 4);
        return Got::None;
    }
    const int tileRow = y / s.blockHeight;
    const int tiles = job.lastColumnBlock - job.firstColumnBlock + 1;
    if (tileRow != w.tileRow) {
        for (int t = 0; t < tiles; ++t) {
            const std::uint32_t index = TIFFComputeTile(w.tif.get(), std::uint32_t((job.firstColumnBlock + t) * s.blockWidth),
                                                        std::uint32_t(y), 0, 0);
            w.tileOk[std::size_t(t)] = TIFFReadEncodedTile(w.tif.get(), index, w.scan.data() + std::size_t(t) * s.blockBytes,
                                                           tmsize_t(s.blockBytes)) >= 0;
        }
        w.tileRow = tileRow;
    }
    int good = 0;
    for (int t = 0; t < tiles; ++t) {
        const int x0 = (job.firstColumnBlock + t) * s.blockWidth;
        const int from = std::max(x0, left), to = std::min(x0 + s.blockWidth, left + width);
        QRgb* o = out + (from - left);
        if (!w.tileOk[std::size_t(t)]) {
            std::memset(o, 0, std::size_t(to - from) * 4);
            continue;
        }
        ++good;
        const std::size_t at = (std::size_t(y % s.blockHeight) * std::size_t(s.blockWidth) + std::size_t(from - x0))
                               * std::size_t(s.samples);
        Convert(s.kind, w.scan.data() + std::size_t(t) * s.blockBytes + at, to - from, o, job.premultiply);
    }
    return good == tiles ? Got::All : good ? Got::Part : Got::None;
}

void Note(Job& job, Got got)
{
    if (got != Got::All)
        job.damaged.store(true, std::memory_order_relaxed);
    if (got != Got::None)
        job.someDecoded.store(true, std::memory_order_relaxed);
}

bool Stopping(Job& job)
{
    if (job.stop.load(std::memory_order_relaxed))
        return true;
    if (DecodeAbandoned()) {
        job.stop = true;
        return true;
    }
    return false;
}

// The rows of a run at own size, into the picture (turned where it is).
void PlainItem(Worker& w, Job& job, const Item& item)
{
    const int width = job.region.width();
    const int top = job.region.top();
    for (int y = item.top; y < item.bottom;) {
        if (!job.writer) {
            if (Stopping(job))
                return;
            Note(job, ConvertRow(w, job, y, reinterpret_cast<QRgb*>(job.bits + job.line * (y - top))));
            ++y;
            continue;
        }
        const int n = std::min(kChunkRows, item.bottom - y);
        const uchar* rows[kChunkRows];
        for (int i = 0; i < n; ++i) {
            if (Stopping(job))
                return;
            QRgb* row = w.rows.data() + std::size_t(i) * std::size_t(width);
            Note(job, ConvertRow(w, job, y + i, row));
            rows[i] = reinterpret_cast<const uchar*>(row);
        }
        job.writer->Put(y - top, rows, n);
        y += n;
    }
}

// A reduced row with count of its source rows gathered in sums: written
// when they are all of them, else added to what other runs gathered.
void Finish(Job& job, int row, std::vector<std::uint32_t>& sums, int count)
{
    if (count == 0)
        return;
    uchar* into = job.bits + job.line * row;
    if (count == job.expected[std::size_t(row)]) {
        Across(sums.data(), job.columns, into);
        job.written[std::size_t(row)] = 1;
        return;
    }
    std::lock_guard lock(job.partialsMutex);
    Partial& p = job.partials[row];
    if (p.sums.empty()) {
        p.sums = sums;
    } else {
        for (std::size_t i = 0; i < sums.size(); ++i)
            p.sums[i] += sums[i];
    }
    p.rows += count;
    if (p.rows == job.expected[std::size_t(row)]) {
        Across(p.sums.data(), job.columns, into);
        job.written[std::size_t(row)] = 1;
        job.partials.erase(row);
    }
}

// The rows of a run gathered into the reduced rows they fall in.
void ReducedItem(Worker& w, Job& job, const Item& item)
{
    const std::size_t bytes = std::size_t(job.shape.width) * 4;
    const int rows = job.reduced.height();
    w.now.assign(bytes, 0);
    w.next.assign(bytes, 0);
    QRgb* row = w.rows.data();
    int done = job.down[std::size_t(item.top)].out;
    int inNow = 0, inNext = 0;
    for (int y = item.top; y < item.bottom; ++y) {
        if (Stopping(job))
            return;
        const Tap& v = job.down[std::size_t(y)];
        while (done < v.out) {
            Finish(job, done, w.now, inNow);
            std::swap(w.now, w.next);
            std::fill(w.next.begin(), w.next.end(), 0);
            inNow = inNext;
            inNext = 0;
            ++done;
        }
        Note(job, ConvertRow(w, job, y, row));
        const auto* src = reinterpret_cast<const uchar*>(row);
        Gather(w.now.data(), src, bytes, v.first);
        ++inNow;
        if (v.second && v.out + 1 < rows) {
            Gather(w.next.data(), src, bytes, v.second);
            ++inNext;
        }
    }
    Finish(job, done, w.now, inNow);
    if (done + 1 < rows)
        Finish(job, done + 1, w.next, inNext);
}

bool Prepare(Worker& w, Job& job)
{
    if (!w.opened) {
        w.opened = true;
        if (!w.tif) {
            w.source = Source{job.fd, job.end, 0};
            w.tif = Open(&w.source);
        }
        const Shape& s = job.shape;
        const int tiles = job.lastColumnBlock - job.firstColumnBlock + 1;
        w.scan.resize(s.tiled ? std::size_t(tiles) * s.blockBytes : std::size_t(s.blockBytes));
        w.tileOk.assign(std::size_t(tiles), false);
        const std::size_t width = std::size_t(job.reduce ? s.width : job.region.width());
        w.rows.resize(width * std::size_t(job.writer ? kChunkRows : 1));
    }
    return w.tif != nullptr;
}

void Run(Worker& w, Job& job, const Item& item)
{
    if (item.top >= item.bottom)
        return;
    if (job.reduce)
        ReducedItem(w, job, item);
    else
        PlainItem(w, job, item);
}

// On up to threads threads: thread k the run own[k] first (going on where
// its handle left off), then each the next of queue left.
void RunItems(Job& job, std::vector<Worker>& workers, const std::vector<Item>& own, const std::vector<Item>& queue,
              int threads)
{
    std::atomic<std::size_t> next{0};
    std::vector<std::uint8_t> ownDone(own.size(), 0);
    const std::atomic<bool>* abandon = AbandonFlagForThisThread();
    const int bands = std::clamp(int(std::max(own.size(), queue.size())), 1, threads);
    InBands(bands, kThreadStack, [&](int k) {
        if (k > 0)
            SetAbandonFlagForThisThread(abandon);
        Worker& w = workers[std::size_t(k)];
        // A thread without a handle of its own leaves its runs to the others.
        if (Prepare(w, job)) {
            if (std::size_t(k) < own.size() && !Stopping(job)) {
                Run(w, job, own[std::size_t(k)]);
                ownDone[std::size_t(k)] = 1;
            }
            for (;;) {
                if (k == 0 && job.early && job.early->wanted && !job.early->wanted()) {
                    job.unwanted = true;
                    job.stop = true;
                }
                if (Stopping(job))
                    break;
                const std::size_t i = next++;
                if (i >= queue.size())
                    break;
                Run(w, job, queue[i]);
            }
        }
        if (k > 0)
            SetAbandonFlagForThisThread(nullptr);
    });
    for (std::size_t k = 0; k < own.size(); ++k)
        if (!ownDone[k] && !Stopping(job))
            Run(workers[0], job, own[k]);
}

// stored's rows turned upright into a new picture of the same format.
QImage Turned(const QImage& stored, int orientation)
{
    QImage out = NewPicture(UprightSize(stored.size(), orientation), stored.format());
    if (out.isNull())
        return out;
    std::vector<const uchar*> rows(std::size_t(stored.height()));
    for (int y = 0; y < stored.height(); ++y)
        rows[std::size_t(y)] = stored.constScanLine(y);
    UprightWriter(&out, orientation, stored.width(), stored.height(), 4).Put(0, rows.data(), stored.height());
    return out;
}

// The reduced rows made so far at half their size, each missing one taken
// from the nearest made: the box stretches it, and it costs a quarter.
void ShowCoarse(Job& job, const QImage& reduced, QSize ownSize)
{
    const int rows = reduced.height();
    const bool turned = job.shape.orientation != 1;
    const QImage::Format format = job.damaged ? QImage::Format_ARGB32_Premultiplied : reduced.format();
    const QSize half((reduced.width() + 1) / 2, (rows + 1) / 2);
    QImage coarse = turned ? QImage(half, format) : NewPicture(half, format);
    if (coarse.isNull())
        return;
    std::vector<int> above(std::size_t(rows), -1);
    int last = -1;
    for (int y = 0; y < rows; ++y) {
        if (job.written[std::size_t(y)])
            last = y;
        above[std::size_t(y)] = last;
    }
    if (last < 0)
        return;
    int below = -1;
    for (int y = rows - 1; y >= 0; --y) {
        if (job.written[std::size_t(y)])
            below = y;
        if (y % 2)
            continue;
        const int up = above[std::size_t(y)];
        const int from = up < 0 ? below : below < 0 ? up : (y - up <= below - y ? up : below);
        const auto* in = reinterpret_cast<const QRgb*>(reduced.constScanLine(from));
        auto* out = reinterpret_cast<QRgb*>(coarse.scanLine(y / 2));
        for (int x = 0; x < half.width(); ++x)
            out[x] = in[2 * x];
    }
    PictureLoad load;
    load.image = turned ? Turned(coarse, job.shape.orientation) : std::move(coarse);
    if (load.image.isNull())
        return;
    load.ownSize = ownSize;
    load.part = QRect(QPoint(0, 0), ownSize);
    job.early->show(std::move(load));
}

} // namespace

std::optional<PictureLoad> DecodeTiff(int fd, std::uint64_t size, std::uint64_t limit, const PictureRequest& request,
                                      const EarlyPictures* early)
{
    std::vector<Worker> workers(kMaxThreads);
    Worker& first = workers[0];
    first.source = Source{fd, std::min(size, limit), 0};
    first.tif = Open(&first.source);
    if (!first.tif)
        return std::nullopt;
    const std::optional<Shape> shape = ShapeOf(first.tif.get());
    if (!shape)
        return std::nullopt;

    Job job;
    job.shape = *shape;
    job.fd = fd;
    job.end = first.source.end;
    job.early = early;
    const Shape& s = job.shape;
    const QSize stored(s.width, s.height);
    const QSize own = UprightSize(stored, s.orientation);
    QRect part(QPoint(0, 0), own);
    if (request.fit == PictureRequest::Fit::Clip)
        part.setSize(own.boundedTo(request.box));
    // Fitted straight to the size it is shown at: no second reduction after.
    const QSize upright = request.fit == PictureRequest::Fit::Scale ? FittedSize(own, request.box) : own;
    job.reduce = upright != own;
    job.reduced = SwapsAxes(s.orientation) ? upright.transposed() : upright;
    job.region = StoredRect(stored, s.orientation, part);
    job.firstColumnBlock = job.region.left() / s.blockWidth;
    job.lastColumnBlock = job.region.right() / s.blockWidth;
    const bool alpha = s.kind == Kind::Rgba || s.kind == Kind::RgbaUnassociated;
    job.premultiply = job.reduce && s.format == QImage::Format_ARGB32;
    const QImage::Format format = job.reduce ? (alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32) : s.format;
    const bool turned = s.orientation != 1;

    // Runs of whole strips or tile rows, few enough that each is worth a thread's turn.
    const int firstBlock = job.region.top() / s.blockHeight, lastBlock = job.region.bottom() / s.blockHeight;
    const int blocks = lastBlock - firstBlock + 1;
    const int perItem = std::max((kLeastItemRows + s.blockHeight - 1) / s.blockHeight, (blocks + kMostItems - 1) / kMostItems);
    std::vector<Item> items;
    for (int b = firstBlock; b <= lastBlock; b += perItem)
        items.push_back({std::max(b * s.blockHeight, job.region.top()),
                         int(std::min<std::int64_t>(std::int64_t(b + perItem) * s.blockHeight, job.region.bottom() + 1))});
    // libtiff reads a whole strip or tile before it decodes it.
    std::uint64_t raw = 0;
    for (int b = firstBlock; b <= lastBlock; ++b)
        for (int t = job.firstColumnBlock; t <= job.lastColumnBlock; ++t)
            raw = std::max(raw, TIFFGetStrileByteCount(first.tif.get(), std::uint32_t(b * s.across + t)));
    raw = std::min(raw, job.end) + 1024;

    const std::uint64_t pixels = std::uint64_t(job.region.width()) * std::uint64_t(job.region.height());
    // Whole strips or tiles are decoded, however little of them is shown.
    const int blockColumns = s.tiled ? (job.lastColumnBlock - job.firstColumnBlock + 1) * s.blockWidth : s.width;
    const std::uint64_t decoded = std::uint64_t(blockColumns) * std::uint64_t(job.region.height());
    // Read ahead, with nobody waiting: lean, two strips held rather than eight.
    const int most = request.ahead ? kAheadThreads : kMaxThreads;
    int threads = decoded < kThreadsFromPixels ? 1 : std::clamp(std::min(CoresHere(), most), 1, int(items.size()));
    // Only where it costs no round of runs: one run a thread first, then the rest.
    const bool steps = early && job.reduce && pixels >= kStepsFromPixels && int(items.size()) > threads;
    const std::uint64_t width = std::uint64_t(job.reduce ? s.width : job.region.width());
    const std::uint64_t scanBytes =
        s.tiled ? std::uint64_t(job.lastColumnBlock - job.firstColumnBlock + 1) * s.blockBytes : s.blockBytes;
    const std::uint64_t sumsBytes = job.reduce ? 16 * std::uint64_t(s.width) : 0;
    const std::uint64_t perThread = kHandleBytes + kThreadStack + raw + scanBytes
                                    + 4 * width * (turned && !job.reduce ? kChunkRows : 1) + 2 * sumsBytes;
    const std::uint64_t picture = 4 * std::uint64_t(job.reduce ? upright.width() : part.width())
                                  * std::uint64_t(job.reduce ? upright.height() : part.height());
    // A reduced picture turned after, a coarse one (a quarter) on show beside the one to come.
    const std::uint64_t pictures = picture * (1 + (job.reduce && turned ? 1 : 0)) + (steps ? picture / 2 : 0);
    const std::uint64_t shared = job.reduce ? std::uint64_t(items.size()) * 2 * sumsBytes + 16 * std::uint64_t(s.height)
                                                  + 16 * std::uint64_t(s.width)
                                            : 0;
    auto need = [&] { return pictures + shared + std::uint64_t(threads) * perThread; };
    if (need() > kMaxDecodeBytes)
        threads = 1;
    if (need() > kMaxDecodeBytes)
        return std::nullopt;
    PictureLoad out;
    DecodeReservation reservation;
    if (const char* why = ReserveForThisThread(need(), reservation)) {
        out.error = why;
        return out;
    }

    QImage image; // as returned, or reduced in the stored frame to be turned
    if (job.reduce) {
        image = turned ? QImage(job.reduced, format) : NewPicture(job.reduced, format);
        job.columns = ColumnsFor(TapsFor(s.width, job.reduced.width()), job.reduced.width());
        job.down = TapsFor(s.height, job.reduced.height());
        job.expected.assign(std::size_t(job.reduced.height()), 0);
        for (const Tap& v : job.down) {
            ++job.expected[std::size_t(v.out)];
            if (v.second && v.out + 1 < job.reduced.height())
                ++job.expected[std::size_t(v.out + 1)];
        }
        job.written.assign(std::size_t(job.reduced.height()), 0);
    } else {
        image = NewPicture(part.size(), format);
    }
    if (image.isNull()) {
        out.error = message::kNoMemory;
        return out;
    }
    // Rows are written on several threads: no detaching there.
    job.bits = image.bits();
    job.line = image.bytesPerLine();
    if (!job.reduce && turned)
        job.writer = std::make_unique<UprightWriter>(&image, s.orientation, job.region.width(), job.region.height(), 4);

    if (steps) {
        // The first rows of as many runs as threads, spread over the
        // picture; then each thread's rest of its run, where its handle
        // left off, and the other runs.
        std::vector<Item> heads, tails, rest;
        const std::size_t n = items.size(), t = std::size_t(threads);
        for (std::size_t i = 0, k = 0; i < n; ++i) {
            const Item& item = items[i];
            if (k < t && i == (2 * k + 1) * n / (2 * t)) {
                const int middle = item.top + (item.bottom - item.top) / kHeadShare;
                heads.push_back({item.top, middle});
                tails.push_back({middle, item.bottom});
                ++k;
            } else {
                rest.push_back(item);
            }
        }
        RunItems(job, workers, heads, {}, threads);
        if (!job.stop)
            ShowCoarse(job, image, own);
        RunItems(job, workers, tails, rest, threads);
    } else {
        RunItems(job, workers, {}, items, threads);
    }

    if (job.unwanted)
        return PictureLoad{};
    if (job.stop || DecodeAbandoned()) {
        out.error = message::kAbandoned;
        return out;
    }
    if (!job.someDecoded) {
        out.error = message::kCannotDecode;
        return out;
    }
    if (job.damaged && image.format() == QImage::Format_RGB32)
        image.reinterpretAsFormat(job.reduce ? QImage::Format_ARGB32_Premultiplied : QImage::Format_ARGB32);
    if (job.reduce && turned) {
        image = Turned(image, s.orientation);
        if (image.isNull()) {
            out.error = message::kNoMemory;
            return out;
        }
    }
    out.image = std::move(image);
    out.ownSize = own;
    out.part = part;
    return out;
}

} // namespace pictures
