#include "pictures/PngDecode.h"

#include "pictures/AreaAverage.h"
#include "pictures/DecodeBudget.h"
#include "pictures/PictureLimits.h"
#include "pictures/PictureMemory.h"
#include "pictures/PictureScheduler.h"
#include "pictures/PngRows.h"
#include "pictures/ProgressiveJpeg.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <spng.h>

namespace pictures {

namespace {

// Below this a whole decode is quick enough that a coarse picture first is only flicker.
constexpr std::uint64_t kStepsFromPixels = 2'000'000;
// libspng asks for a few kilobytes at a time; one pread serves many of them.
constexpr std::size_t kReadBytes = 512 * 1024;
// zlib's window and tables, our read buffer and the metadata chunks libspng
// keeps (at most kMetadataBytes, its chunk limit); the rows come beside.
constexpr std::uint64_t kWorkBytes = (std::uint64_t(1) << 20) + kReadBytes + kMetadataBytes;

// Adam7: where each pass's pixels start in a row and how far apart they are
// (libspng names the row), and the grid that is complete once the pass is in.
constexpr int kPassX[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr int kPassDx[7] = {8, 8, 4, 4, 2, 2, 1};
constexpr int kGridX[7] = {8, 4, 4, 2, 2, 1, 1};
constexpr int kGridY[7] = {8, 8, 4, 4, 2, 2, 1};
// The passes after which a coarse picture is shown (0-based).
constexpr bool kShowAfterPass[7] = {true, true, true, false, true, false, false};

using Stream = png::Source;

int ReadStream(spng_ctx*, void* user, void* dest, std::size_t length)
{
    auto* s = static_cast<Stream*>(user);
    if (DecodeAbandoned()) {
        s->abandoned = true;
        return SPNG_IO_ERROR;
    }
    if (!s->Read(dest, length))
        return s->failed ? SPNG_IO_ERROR : SPNG_IO_EOF;
    return 0;
}

struct ContextFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

inline std::uint8_t Div257(std::uint32_t v) // as Qt rounds 16 bits to 8
{
    v += 128;
    return std::uint8_t((v - (v >> 8)) >> 8);
}

// The pixel layouts rows come in: libspng's own for 8-bit RGB and RGBA
// (nothing to convert inside it), its RGBA8 or RGBA16 for everything else,
// and ARGB32 for a picture decoded whole first.
struct Rgb8 {
    static constexpr int kBytes = 3;
    static constexpr bool kAlpha = false;
    static void Get(const unsigned char* p, std::uint32_t& r, std::uint32_t& g, std::uint32_t& b, std::uint32_t& a)
    {
        r = p[0], g = p[1], b = p[2], a = 255;
    }
};
struct Rgba8 {
    static constexpr int kBytes = 4;
    static constexpr bool kAlpha = true;
    static void Get(const unsigned char* p, std::uint32_t& r, std::uint32_t& g, std::uint32_t& b, std::uint32_t& a)
    {
        r = p[0], g = p[1], b = p[2], a = p[3];
    }
};
struct Rgba16 {
    static constexpr int kBytes = 8;
    static constexpr bool kAlpha = true;
    static void Get(const unsigned char* p, std::uint32_t& r, std::uint32_t& g, std::uint32_t& b, std::uint32_t& a)
    {
        std::uint16_t v[4];
        std::memcpy(v, p, sizeof v);
        r = Div257(v[0]), g = Div257(v[1]), b = Div257(v[2]), a = Div257(v[3]);
    }
};
struct Argb32 {
    static constexpr int kBytes = 4;
    static constexpr bool kAlpha = true;
    static void Get(const unsigned char* p, std::uint32_t& r, std::uint32_t& g, std::uint32_t& b, std::uint32_t& a)
    {
        QRgb v;
        std::memcpy(&v, p, sizeof v);
        r = qRed(v), g = qGreen(v), b = qBlue(v), a = qAlpha(v);
    }
};

enum class Layout { Rgb8, Rgba8, Rgba16 };

// count pixels of in into ARGB32, step apart in out.
template <class P>
void ToArgb(const unsigned char* in, int count, QRgb* out, int step)
{
    for (int i = 0; i < count; ++i, in += P::kBytes, out += step) {
        std::uint32_t r, g, b, a;
        P::Get(in, r, g, b, a);
        *out = a << 24 | r << 16 | g << 8 | b;
    }
}

void ToArgb(Layout layout, const unsigned char* in, int count, QRgb* out, int step)
{
    switch (layout) {
    case Layout::Rgb8: return ToArgb<Rgb8>(in, count, out, step);
    case Layout::Rgba8: return ToArgb<Rgba8>(in, count, out, step);
    case Layout::Rgba16: return ToArgb<Rgba16>(in, count, out, step);
    }
}

// (v + n / 2) / n, rounded as integer division rounds, by a multiplication:
// a division for each channel of each reduced pixel is most of the
// reduction's time.
class Divider {
public:
    explicit Divider(std::uint64_t n) : n_(std::int64_t(n)), inverse_(1.0 / double(n_)) {}
    int Rounded(std::uint64_t v) const
    {
        // Signed: one instruction each way between integer and double.
        const std::int64_t up = std::int64_t(v) + n_ / 2;
        std::int64_t q = std::int64_t(double(up) * inverse_);
        // Off by one at most; corrected without a branch, which would mispredict.
        q -= std::int64_t(q * n_ > up);
        q += std::int64_t((q + 1) * n_ <= up);
        return int(q);
    }

private:
    std::int64_t n_;
    double inverse_;
};

// Sums of k x k blocks of one reduced row, weighted by alpha where the
// picture has it so that transparent pixels lend no colour.
class BoxRow {
public:
    BoxRow(int width, int factor, bool alpha)
        : width_(width), factor_(factor), alpha_(alpha), cells_((width + factor - 1) / factor),
          sums_(std::size_t(cells_) * 4, 0)
    {
    }

    template <class P>
    void Add(const unsigned char* row)
    {
        std::uint64_t* s = sums_.data();
        int x = 0;
        for (int cell = 0; cell < cells_; ++cell, s += 4) {
            const int stop = std::min(width_, x + factor_);
            std::uint64_t r = 0, g = 0, b = 0, a = 0;
            for (; x < stop; ++x, row += P::kBytes) {
                std::uint32_t pr, pg, pb, pa;
                P::Get(row, pr, pg, pb, pa);
                if (P::kAlpha && alpha_) {
                    r += pr * pa, g += pg * pa, b += pb * pa;
                    a += pa;
                } else {
                    r += pr, g += pg, b += pb;
                }
            }
            s[0] += r;
            s[1] += g;
            s[2] += b;
            s[3] += a;
        }
        ++rows_;
    }

    // An opaque row of 8-bit samples, bytes apart a pixel: summed down each
    // column first, a loop the compiler makes wide, and across at Emit.
    void AddColumns(const unsigned char* row, int bytes)
    {
        if (columns_.empty()) {
            columns_.assign(std::size_t(width_) * std::size_t(bytes), 0);
            columnBytes_ = bytes;
        }
        std::uint32_t* __restrict c = columns_.data();
        const unsigned char* __restrict in = row;
        const std::size_t n = columns_.size();
        std::size_t i = 0;
        // Four samples at a time, widened in one go (-O2 leaves the plain loop scalar).
        using Four = std::uint8_t __attribute__((vector_size(4)));
        using Sums = std::uint32_t __attribute__((vector_size(16)));
        for (; i + 4 <= n; i += 4) {
            Four bytes;
            Sums sums;
            std::memcpy(&bytes, in + i, sizeof bytes);
            std::memcpy(&sums, c + i, sizeof sums);
            sums += __builtin_convertvector(bytes, Sums);
            std::memcpy(c + i, &sums, sizeof sums);
        }
        for (; i < n; ++i)
            c[i] += in[i];
        ++rows_;
    }

    void Add(Layout layout, const unsigned char* row)
    {
        if (!alpha_ && layout != Layout::Rgba16)
            return AddColumns(row, layout == Layout::Rgb8 ? 3 : 4);
        switch (layout) {
        case Layout::Rgb8: return Add<Rgb8>(row);
        case Layout::Rgba8: return Add<Rgba8>(row);
        case Layout::Rgba16: return Add<Rgba16>(row);
        }
    }

    bool empty() const { return rows_ == 0; }

    // The averages of the rows added since the last Emit, into out.
    void Emit(QRgb* out)
    {
        if (!columns_.empty()) {
            const Divider full(std::uint64_t(factor_) * std::uint64_t(rows_));
            const Divider last(std::uint64_t(width_ - (cells_ - 1) * factor_) * std::uint64_t(rows_));
            const std::uint32_t* c = columns_.data();
            for (int cell = 0, x = 0; cell < cells_; ++cell) {
                const int stop = std::min(width_, x + factor_);
                std::uint64_t r = 0, g = 0, b = 0;
                for (; x < stop; ++x, c += columnBytes_)
                    r += c[0], g += c[1], b += c[2];
                const Divider& d = cell + 1 == cells_ ? last : full;
                out[cell] = qRgb(d.Rounded(r), d.Rounded(g), d.Rounded(b));
            }
            std::fill(columns_.begin(), columns_.end(), 0);
            rows_ = 0;
            return;
        }
        std::uint64_t* s = sums_.data();
        for (int cell = 0; cell < cells_; ++cell, s += 4) {
            const std::uint64_t n = std::uint64_t(std::min(factor_, width_ - cell * factor_)) * std::uint64_t(rows_);
            if (alpha_) {
                const std::uint64_t a = s[3];
                out[cell] = a == 0 ? 0
                                   : qRgba(int((s[0] + a / 2) / a), int((s[1] + a / 2) / a), int((s[2] + a / 2) / a),
                                           int((a + n / 2) / n));
            } else {
                const Divider d(n);
                out[cell] = qRgb(d.Rounded(s[0]), d.Rounded(s[1]), d.Rounded(s[2]));
            }
            s[0] = s[1] = s[2] = s[3] = 0;
        }
        rows_ = 0;
    }

private:
    int width_;
    int factor_;
    bool alpha_;
    int cells_;
    int rows_ = 0;
    std::vector<std::uint64_t> sums_;
    std::vector<std::uint32_t> columns_;
    int columnBytes_ = 0;
};

// Opaque rows of 8-bit samples reduced as they come straight to the size
// the box draws them at, each pixel the mean of the area it covers: down
// each column into the two output rows a source row lies over, then across
// once an output row has all its rows.
class FitRows {
public:
    FitRows(QSize own, QSize to, int bytes)
        : columns_(ColumnsFor(TapsFor(own.width(), to.width()), to.width())), down_(TapsFor(own.height(), to.height())),
          bytes_(bytes), rows_(down_, std::size_t(own.width()) * std::size_t(bytes), 0, to.height())
    {
    }

    /// What it holds beside the picture.
    static std::uint64_t Bytes(QSize own, QSize to, int bytes)
    {
        return 2 * std::uint64_t(own.width()) * std::uint64_t(bytes) * sizeof(std::uint32_t)
               + std::uint64_t(own.width()) * sizeof(Tap) + std::uint64_t(own.height()) * sizeof(Tap)
               + std::uint64_t(to.width()) * (sizeof(int) + 8 * sizeof(std::uint32_t));
    }

    /// Source row y, the rows before it all added; output rows go to
    /// bits + line * row as they are complete.
    void Add(int y, const unsigned char* row, uchar* bits, qsizetype line)
    {
        const auto put = [&](int out, const std::uint32_t* sums) {
            AcrossRgb(sums, columns_, bytes_, reinterpret_cast<QRgb*>(bits + line * out));
        };
        rows_.Add(y, row, put);
        if (std::size_t(y) + 1 == down_.size())
            rows_.End(put);
    }

    /// Output rows complete.
    int Done() const { return rows_.Done(); }

private:
    const Columns columns_;
    const std::vector<Tap> down_;
    const int bytes_;
    ReducedDown rows_; // after down_, which it reads
};

// The largest k whose reduced size (each side rounded up) still covers box.
int ReductionFor(QSize own, QSize box)
{
    int k = 1;
    while (k < std::max(own.width(), own.height())) {
        const int next = k + 1;
        if ((own.width() + next - 1) / next < box.width() || (own.height() + next - 1) / next < box.height())
            break;
        k = next;
    }
    return k;
}

QImage ReduceWhole(const QImage& full, int factor, QImage::Format format)
{
    const QSize size((full.width() + factor - 1) / factor, (full.height() + factor - 1) / factor);
    QImage out = NewPicture(size, format);
    if (out.isNull())
        return out;
    BoxRow box(full.width(), factor, format == QImage::Format_ARGB32);
    for (int y = 0; y < full.height(); ++y) {
        box.Add<Argb32>(full.constScanLine(y));
        if ((y + 1) % factor == 0 || y + 1 == full.height())
            box.Emit(reinterpret_cast<QRgb*>(out.scanLine(y / factor)));
    }
    return out;
}

// Everything one decode holds; pictures go out through early.
struct Job {
    const EarlyPictures* early = nullptr;
    QSize ownSize;
    QRect part;
    QImage::Format format = QImage::Format_RGB32;
    QImage image;       // what is returned: part at own size, or reduced
    QImage whole;       // an interlaced picture to reduce once it is in
    QImage* target = nullptr; // where rows are written: image or whole
    int factor = 1;
    int rowsDone = 0; // of target, in order (not interlaced)
    int passesDone = 0;
    bool unwanted = false;
};

bool Wanted(Job& job)
{
    if (job.early && job.early->wanted && !job.early->wanted()) {
        job.unwanted = true;
        return false;
    }
    return true;
}

void Show(Job& job, QImage picture)
{
    if (picture.isNull())
        return;
    PictureLoad coarse;
    coarse.image = std::move(picture);
    coarse.ownSize = job.ownSize;
    coarse.part = job.part;
    job.early->show(std::move(coarse));
}

// Every step-th pixel of the target, the grid that is complete.
QImage Grid(const QImage& target, int stepX, int stepY, QImage::Format format)
{
    const QSize size((target.width() + stepX - 1) / stepX, (target.height() + stepY - 1) / stepY);
    QImage out = NewPicture(size, format);
    if (out.isNull())
        return out;
    for (int y = 0; y < size.height(); ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(target.constScanLine(y * stepY));
        auto* o = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            o[x] = in[x * stepX];
    }
    return out;
}

// The rows of image from `from` on made transparent; the picture becomes ARGB32.
void ClearFrom(QImage& image, int from)
{
    for (int y = std::max(0, from); y < image.height(); ++y)
        std::memset(image.scanLine(y), 0, std::size_t(image.bytesPerLine()));
    if (image.format() != QImage::Format_ARGB32)
        image.reinterpretAsFormat(QImage::Format_ARGB32);
}

// Each pixel of the last complete grid spread over its block.
void SpreadGrid(QImage& image, int stepX, int stepY)
{
    for (int y = 0; y < image.height(); ++y) {
        const auto* from = reinterpret_cast<const QRgb*>(image.constScanLine(y - y % stepY));
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            row[x] = from[x - x % stepX];
    }
}

const char* Failure(const Stream& stream)
{
    if (stream.abandoned || DecodeAbandoned())
        return message::kAbandoned;
    return stream.failed ? message::kCannotRead : message::kCannotDecode;
}

} // namespace

PictureLoad DecodePng(int fd, std::uint64_t size, const PictureRequest& request, const EarlyPictures* early)
{
    PictureLoad out;
    // Each chunk's CRC already tells damage, as libpng has it; zlib's own
    // checksum at the end of the data would only cost time.
    const std::unique_ptr<spng_ctx, ContextFree> owner(spng_ctx_new(SPNG_CTX_IGNORE_ADLER32));
    spng_ctx* ctx = owner.get();
    if (!ctx) {
        out.error = message::kNoMemory;
        return out;
    }
    Stream stream;
    stream.fd = fd;
    // Until the header is read, no further than room for metadata.
    stream.end = std::min(size, kMetadataBytes);
    stream.buffer.resize(kReadBytes);
    // Never more pixels a side than the budget could hold in one row; metadata
    // chunks (text, profiles) within room for metadata, all of them together.
    // Beyond the chunk limits libspng fails the file as out of memory.
    const std::uint32_t side = std::uint32_t(std::min<std::uint64_t>(kMaxDecodeBytes / 4, 0x7FFFFFFF));
    spng_set_image_limits(ctx, side, side);
    spng_set_chunk_limits(ctx, std::size_t(kMetadataBytes), std::size_t(kMetadataBytes));
    // As libpng, under Qt's reader: a damaged critical chunk stops the decode,
    // a damaged ancillary one is dropped.
    spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    spng_set_png_stream(ctx, ReadStream, &stream);

    spng_ihdr ihdr{};
    if (spng_get_ihdr(ctx, &ihdr) != 0) {
        out.error = Failure(stream);
        return out;
    }
    if (ClaimTooLarge(ihdr.width, ihdr.height)) {
        out.error = message::kTooLarge;
        return out;
    }
    const bool sixteen = ihdr.bit_depth == 16;
    stream.end = std::min(size, ReadLimit(ihdr.width, ihdr.height, sixteen ? 8 : 4));

    Job job;
    job.early = early;
    job.ownSize = QSize(int(ihdr.width), int(ihdr.height));
    out.ownSize = job.ownSize;
    // The chunks before the picture: tRNS among them.
    spng_trns trns{};
    const int trnsError = spng_get_trns(ctx, &trns);
    if (trnsError != 0 && trnsError != SPNG_ECHUNKAVAIL) {
        out.error = Failure(stream);
        return out;
    }
    const bool alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA
                       || ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || trnsError == 0;
    job.format = alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    const bool interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;

    job.part = QRect(QPoint(0, 0), job.ownSize);
    QSize imageSize = job.ownSize;
    if (request.fit == PictureRequest::Fit::Clip) {
        job.part.setSize(job.ownSize.boundedTo(request.box));
        imageSize = job.part.size();
    } else if (request.fit == PictureRequest::Fit::Scale) {
        job.factor = ReductionFor(job.ownSize, request.box);
        imageSize = QSize((job.ownSize.width() + job.factor - 1) / job.factor,
                          (job.ownSize.height() + job.factor - 1) / job.factor);
    }
    // Opaque 8-bit rows in order go straight to the size the box draws them
    // at: a whole factor first would take a second pass over its picture.
    const bool fitting = request.fit == PictureRequest::Fit::Scale && !alpha && !sixteen && !interlaced
                         && FittedSize(job.ownSize, request.box) != job.ownSize;
    if (fitting) {
        job.factor = 1;
        imageSize = FittedSize(job.ownSize, request.box);
    }
    // An interlaced picture comes back to every row: reduced, it is decoded whole first.
    const bool reduceAfter = job.factor > 1 && interlaced;
    // Rows in order come fast enough: only the passes of an interlaced picture
    // are shown on the way (a picture cut short at its rows so far would be
    // taken for the picture).
    const bool steps = early && interlaced && job.ownSize.width() * std::uint64_t(job.ownSize.height()) >= kStepsFromPixels;

    // 8-bit RGB and RGBA as they are stored, the rest converted by libspng.
    int fmt = SPNG_FMT_RGBA8;
    Layout layout = Layout::Rgba8;
    if (sixteen) {
        fmt = SPNG_FMT_RGBA16;
        layout = Layout::Rgba16;
    } else if (ihdr.bit_depth == 8 && ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR && !alpha) {
        fmt = SPNG_FMT_PNG;
        layout = Layout::Rgb8;
    } else if (ihdr.bit_depth == 8 && ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA) {
        fmt = SPNG_FMT_PNG;
    }
    const int width = int(ihdr.width);
    const int height = int(ihdr.height);
    const bool reducing = (job.factor > 1 && !interlaced) || fitting;
    // Those two in rows in order, the photographs' kind, are inflated and
    // unfiltered here, on two threads: libspng does both on one.
    const bool ownRows = fmt == SPNG_FMT_PNG && !interlaced;
    png::RowsShape shape;
    if (ownRows) {
        shape.width = width;
        shape.channels = layout == Layout::Rgb8 ? 3 : 4;
        shape.rows = reducing ? height : imageSize.height();
        shape.usedBytes = (reducing ? width : imageSize.width()) * shape.channels;
    }

    const std::uint64_t image = 4 * std::uint64_t(imageSize.width()) * std::uint64_t(imageSize.height());
    const std::uint64_t whole = reduceAfter ? 4 * std::uint64_t(ihdr.width) * ihdr.height : 0;
    const int fitBytes = layout == Layout::Rgb8 ? 3 : 4;
    const std::uint64_t rows = (ownRows ? png::UnpackBytes(shape)
                                        : 3 * std::uint64_t(ihdr.width) * (sixteen ? 8 : 4) + 32 * std::uint64_t(ihdr.width))
                               + (fitting ? FitRows::Bytes(job.ownSize, imageSize, fitBytes) : 0);
    // Where early pictures go, the one on show and the next are alive at once.
    const std::uint64_t need = image * (steps ? 2 : 1) + whole + rows + kWorkBytes;
    if (need > kMaxDecodeBytes) {
        out.error = message::kTooLarge;
        return out;
    }
    DecodeReservation reservation;
    if (const char* why = ReserveForThisThread(need, reservation)) {
        out.error = why;
        return out;
    }

    const int flags = fmt == SPNG_FMT_PNG ? 0 : SPNG_DECODE_TRNS;
    if (!ownRows && spng_decode_image(ctx, nullptr, 0, fmt, flags | SPNG_DECODE_PROGRESSIVE) != 0) {
        out.error = Failure(stream);
        return out;
    }
    // A large picture's rows are written on the unfiltering thread, which
    // has time to spare for the pages while this one inflates.
    job.image = NewPicture(imageSize, job.format, ownRows ? Pages::AsWritten : Pages::Now);
    if (reduceAfter)
        job.whole = QImage(job.ownSize, job.format);
    job.target = reduceAfter ? &job.whole : &job.image;
    if (job.image.isNull() || job.target->isNull()) {
        out.error = message::kNoMemory;
        return out;
    }

    const int targetWidth = job.target->width();
    const int targetHeight = job.target->height();
    std::unique_ptr<BoxRow> box;
    std::unique_ptr<FitRows> fit;
    if (fitting)
        fit = std::make_unique<FitRows>(job.ownSize, imageSize, fitBytes);
    else if (reducing)
        box = std::make_unique<BoxRow>(width, job.factor, alpha);
    // Rows may be written on another thread than this one: no detaching there.
    uchar* const imageBits = job.image.bits();
    const qsizetype imageLine = job.image.bytesPerLine();
    uchar* const targetBits = job.target->bits();
    const qsizetype targetLine = job.target->bytesPerLine();
    // One row as it comes (of a pass where interlaced): into the reduction, or into the target.
    const auto take = [&](int y, int pass, const unsigned char* row) {
        if (fit) {
            fit->Add(y, row, imageBits, imageLine);
            job.rowsDone = fit->Done();
        } else if (box) {
            box->Add(layout, row);
            if ((y + 1) % job.factor == 0 || y + 1 == height) {
                box->Emit(reinterpret_cast<QRgb*>(imageBits + imageLine * (y / job.factor)));
                job.rowsDone = y / job.factor + 1;
            }
        } else if (y < targetHeight) {
            const int x0 = kPassX[pass];
            const int dx = kPassDx[pass];
            const int count = x0 >= targetWidth ? 0 : (targetWidth - x0 + dx - 1) / dx;
            ToArgb(layout, row, count, reinterpret_cast<QRgb*>(targetBits + targetLine * y) + x0, dx);
            if (!interlaced)
                job.rowsDone = y + 1;
        }
    };

    int result = 0;
    if (ownRows) {
        stream.at = 8; // past the signature: the chunks are walked again to the first IDAT
        const int handed = png::UnpackRows(stream, shape, [&](int y, const unsigned char* row) { take(y, 6, row); },
                                           [&] { return !DecodeAbandoned() && Wanted(job); });
        result = handed == shape.rows ? SPNG_EOI : -1;
    }
    std::vector<unsigned char> scanline(ownRows ? 0 : std::size_t(width) * (sixteen ? 8 : 4));
    int shownX = 0, shownY = 0;
    while (!ownRows) {
        spng_row_info info{};
        if (spng_get_row_info(ctx, &info) != 0) {
            result = -1;
            break;
        }
        const int pass = interlaced ? info.pass : 6;
        const int y = int(info.row_num);
        // The rows below a Clip's box are not needed.
        if (!interlaced && !reducing && y >= targetHeight) {
            result = SPNG_EOI;
            break;
        }
        if (DecodeAbandoned() || !Wanted(job)) {
            result = -1;
            break;
        }
        result = spng_decode_scanline(ctx, scanline.data(), scanline.size());
        if (result != 0 && result != SPNG_EOI)
            break;
        take(y, pass, scanline.data());
        if (result == SPNG_EOI)
            break;

        if (interlaced) {
            spng_row_info next{};
            if (spng_get_row_info(ctx, &next) == 0 && next.pass != info.pass) {
                job.passesDone = info.pass + 1;
                if (steps && kShowAfterPass[info.pass]) {
                    // Never sharper than the reduced picture to come, on the grid that is in.
                    const int sx = kGridX[info.pass] * ((job.factor + kGridX[info.pass] - 1) / kGridX[info.pass]);
                    const int sy = kGridY[info.pass] * ((job.factor + kGridY[info.pass] - 1) / kGridY[info.pass]);
                    if (sx != shownX || sy != shownY)
                        Show(job, Grid(*job.target, sx, sy, job.format));
                    shownX = sx;
                    shownY = sy;
                }
            }
        }
    }

    if (job.unwanted)
        return PictureLoad{};
    if (result != SPNG_EOI) {
        // What decoded before the damage or the end shows; a file that gave
        // nothing fails as Qt's reader fails it.
        if (stream.abandoned || DecodeAbandoned()) {
            out.error = message::kAbandoned;
            return out;
        }
        if (interlaced) {
            if (job.passesDone == 0) {
                out.error = Failure(stream);
                return out;
            }
            const int last = job.passesDone - 1;
            SpreadGrid(*job.target, kGridX[last], kGridY[last]);
        } else {
            if (box && !box->empty())
                box->Emit(reinterpret_cast<QRgb*>(job.image.scanLine(job.rowsDone++)));
            if (job.rowsDone == 0) {
                out.error = Failure(stream);
                return out;
            }
            ClearFrom(job.image, job.rowsDone);
        }
    }
    if (reduceAfter) {
        job.image = ReduceWhole(job.whole, job.factor, job.whole.format());
        if (job.image.isNull()) {
            out.error = message::kNoMemory;
            return out;
        }
    }
    out.image = std::move(job.image);
    out.part = job.part;
    return out;
}

} // namespace pictures
