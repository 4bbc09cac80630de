#include "pictures/JpegBands.h"

#include "pictures/DecodeBudget.h"
#include "pictures/FileMapping.h"
#include "pictures/JpegDc.h"
#include "pictures/JpegScan.h"
#include "pictures/PictureHeader.h"
#include "pictures/PictureLimits.h"
#include "pictures/ProgressiveJpeg.h"
#include "pictures/RowBands.h"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstring>
#include <functional>
#include <numeric>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace pictures::jpeg {

namespace {

constexpr int kMaxThreads = 8;
// The walk only reads: on every core, up to this many, before any band starts.
constexpr int kMaxWalkChunks = 16;
// Below this many pixels to decode, starting threads costs more than it saves.
constexpr std::uint64_t kBandsFromPixels = 1'000'000;
// libjpeg's frames are shallow; this leaves room for the C library's own.
constexpr std::size_t kThreadStack = std::size_t(1) << 20;
constexpr std::size_t kReadChunk = std::size_t(1) << 20;
// Without restart markers, bands only for a region that reaches below
// 1/kWalkBelow of the picture's height.
constexpr int kWalkBelow = 4;

} // namespace

int BandCores() { return std::clamp(CoresHere(), 1, kMaxThreads); }

namespace {

// Where the bands lie, in MCU rows, restart intervals and output rows.
struct Geometry {
    int mcusPerRow = 0;
    int mcuRows = 0;
    int mcuHeight = 0;   // input pixels
    int outPerMcu = 0;   // output rows per MCU row
    int unitRows = 0;    // MCU rows between borders that are both row and restart borders
    int units = 0;
    bool context = false; // the upsampler reads the rows beside a band
    int interval = 0;     // MCUs; 0: no restart markers, the data is walked for the rows' starts
    int firstUnit = 0;    // of the region
    int endUnit = 0;
};

bool Measure(j_decompress_ptr cinfo, const Output& out, Geometry* g)
{
    if (cinfo->progressive_mode || cinfo->arith_code || cinfo->comps_in_scan != cinfo->num_components
        || cinfo->data_precision != 8)
        return false;
    const int maxH = cinfo->max_h_samp_factor, maxV = cinfo->max_v_samp_factor;
    if (cinfo->num_components == 1) {
        if (cinfo->comp_info[0].h_samp_factor != 1 || cinfo->comp_info[0].v_samp_factor != 1)
            return false;
    }
    g->mcusPerRow = int((cinfo->image_width + unsigned(8 * maxH) - 1) / unsigned(8 * maxH));
    g->mcuRows = int((cinfo->image_height + unsigned(8 * maxV) - 1) / unsigned(8 * maxV));
    g->mcuHeight = 8 * maxV;
    g->outPerMcu = maxV * cinfo->min_DCT_scaled_size;
    g->interval = int(cinfo->restart_interval);
    g->unitRows = g->interval ? g->interval / std::gcd(g->interval, g->mcusPerRow) : 1;
    g->units = (g->mcuRows + g->unitRows - 1) / g->unitRows;
    g->context = false;
    for (int c = 0; c < cinfo->num_components; ++c)
        g->context = g->context || cinfo->comp_info[c].v_samp_factor < maxV;
    const int top = out.region.top(), bottom = out.region.bottom() + 1;
    if (g->outPerMcu <= 0 || bottom > int(cinfo->output_height))
        return false;
    const int unitOut = g->unitRows * g->outPerMcu;
    g->firstUnit = top / unitOut;
    g->endUnit = std::min(g->units, (bottom + unitOut - 1) / unitOut);
    return true;
}

int BandCount(j_decompress_ptr cinfo, const Geometry& g, int cores)
{
    const int units = g.endUnit - g.firstUnit;
    // A band that decodes a unit each side for the upsampler should have
    // more than that of its own.
    const int most = g.context ? units / 2 : units;
    const std::uint64_t pixels = std::uint64_t(units) * g.unitRows * g.mcuHeight * cinfo->image_width;
    if (pixels < kBandsFromPixels)
        return 0;
    const int bands = std::min(cores, most);
    return bands >= 2 ? bands : 0;
}

// One band: the units it shows, the units it decodes.
struct Band {
    int firstUnit, endUnit;   // shown
    int decodeFirst, decodeEnd;
    int prefixRows = 0;            // MCU rows before the band's own that only set the DC predictors
    const char* message = nullptr; // why it failed
};

struct Shared {
    j_decompress_ptr cinfo; // the frame's decoder, read only
    const Output* out;
    const Geometry* g;
    const unsigned char* data;
    const std::vector<unsigned char>* header; // the segments before the entropy-coded data
    std::size_t frameAt;                      // of the frame's height in header
    const std::vector<std::size_t>* starts;   // of each restart interval's data
    const std::vector<std::size_t>* ends;
    const EntropyScan* scan; // instead of restart intervals
    QImage* image;
    std::atomic<bool> stop{false};
};

// Everything with a destructor lives outside the frame of the setjmp.
struct BandWork {
    Bytes bytes;
    std::function<bool()> wanted;
};

void SetHeight(const Shared& s, int height, BandWork* w)
{
    w->bytes[s.frameAt] = static_cast<unsigned char>(height >> 8);
    w->bytes[s.frameAt + 1] = static_cast<unsigned char>(height);
}

// A band of a file without restart markers: its rows' data from where the
// walk found them, after a row that sets the DC predictors.
bool AssembleFromScan(const Shared& s, Band* b, BandWork* w)
{
    const Geometry& g = *s.g;
    const int firstRow = b->decodeFirst;
    const int endRow = std::min(g.mcuRows, b->decodeEnd);
    b->prefixRows = firstRow > 0 ? 1 : 0;
    const int height = b->prefixRows * g.mcuHeight + std::min(int(s.cinfo->image_height), endRow * g.mcuHeight)
                       - firstRow * g.mcuHeight;
    w->bytes.assign(s.header->begin(), s.header->end());
    SetHeight(s, height, w);
    return s.scan->WriteRows(firstRow, endRow, &w->bytes);
}

void Assemble(const Shared& s, const Band& b, BandWork* w)
{
    const Geometry& g = *s.g;
    const int firstRow = b.decodeFirst * g.unitRows;
    const int endRow = std::min(g.mcuRows, b.decodeEnd * g.unitRows);
    const std::int64_t firstMcu = std::int64_t(firstRow) * g.mcusPerRow;
    const std::int64_t endMcu = std::int64_t(endRow) * g.mcusPerRow;
    const std::size_t first = std::size_t(firstMcu / g.interval);
    const std::size_t end = std::size_t((endMcu + g.interval - 1) / g.interval);
    const int height = std::min(int(s.cinfo->image_height), endRow * g.mcuHeight) - firstRow * g.mcuHeight;

    std::size_t size = s.header->size() + 2;
    for (std::size_t i = first; i < end; ++i)
        size += (*s.ends)[i] - (*s.starts)[i] + 2;
    w->bytes.reserve(size);
    w->bytes.assign(s.header->begin(), s.header->end());
    SetHeight(s, height, w);
    for (std::size_t i = first; i < end; ++i) {
        w->bytes.insert(w->bytes.end(), s.data + (*s.starts)[i], s.data + (*s.ends)[i]);
        w->bytes.push_back(0xFF);
        w->bytes.push_back(i + 1 < end ? static_cast<unsigned char>(0xD0 + (i - first) % 8) : JPEG_EOI);
    }
}

void RunBand(j_decompress_ptr cinfo, ErrorManager* err, Progress* progress, Shared& s, Band* b, BandWork* w)
{
    if (setjmp(err->jump)) {
        b->message = err->message ? err->message : message::kCannotDecode;
        return;
    }
    const Geometry& g = *s.g;
    const j_decompress_ptr frame = s.cinfo;
    Create(cinfo, progress);
    jpeg_mem_src(cinfo, w->bytes.data(), static_cast<unsigned long>(w->bytes.size()));
    jpeg_read_header(cinfo, TRUE);
    cinfo->out_color_space = frame->out_color_space;
    cinfo->dct_method = frame->dct_method;
    cinfo->do_fancy_upsampling = frame->do_fancy_upsampling;
    cinfo->scale_num = frame->scale_num;
    cinfo->scale_denom = frame->scale_denom;
    cinfo->mem->max_memory_to_use = long(DecoderBytes(frame));
    jpeg_calc_output_dimensions(cinfo);
    const int shift = (b->decodeFirst * g.unitRows - b->prefixRows) * g.outPerMcu;
    if (cinfo->output_width != frame->output_width || cinfo->out_color_components != frame->out_color_components
        || shift + int(cinfo->output_height) > int(frame->output_height))
        Fail(cinfo, message::kCannotDecode);
    jpeg_start_decompress(cinfo);
    Output out = *s.out;
    StartOutput(cinfo, &out);
    const int unitOut = g.unitRows * g.outPerMcu;
    const int first = std::max(out.region.top(), b->firstUnit * unitOut);
    const int last = std::min(out.region.bottom() + 1, b->endUnit * unitOut);
    ReadRows(cinfo, out, s.image, first, last, shift, &w->wanted);
    if (int(cinfo->output_scanline) + shift < last)
        Fail(cinfo, message::kCannotDecode);
}

void DecodeBand(Shared* s, Band* b)
{
    BandWork work;
    if (!s->scan)
        Assemble(*s, *b, &work);
    else if (!AssembleFromScan(*s, b, &work)) {
        b->message = message::kCannotDecode;
        s->stop = true;
        return;
    }
    // Only the thread that started the decode knows whether it is abandoned.
    work.wanted = [s] {
        if (DecodeAbandoned())
            s->stop = true;
        return !s->stop.load(std::memory_order_relaxed);
    };

    jpeg_decompress_struct cinfo;
    ErrorManager err;
    Progress progress;
    InstallHandlers(&cinfo, &err, &progress);
    RunBand(&cinfo, &err, &progress, *s, b, &work);
    jpeg_destroy_decompress(&cinfo);
    if (b->message)
        s->stop = true;
}

struct ThreadStart {
    Shared* shared;
    Band* band;
};

void* BandThread(void* arg)
{
    auto* start = static_cast<ThreadStart*>(arg);
    DecodeBand(start->shared, start->band);
    return nullptr;
}

int WalkChunks(int bands) { return std::max(bands, std::min(CoresHere(), kMaxWalkChunks)); }

// The coarse picture from each block's DC, handed on from the calling thread
// before the bands start: made beside them, it came later and the full
// picture no sooner. The DC is the walk's, or read by fill into planes.
// Returns the budget it holds, none where there was no room at once.
DecodeReservation ShowCoarse(j_decompress_ptr cinfo, const Output& out, const EarlyCoarse& want,
                             const ScanLayout& layout, const std::vector<std::int16_t>* planes,
                             const std::function<bool()>& fill)
{
    const bool rgb = cinfo->jpeg_color_space == JCS_RGB;
    if (cinfo->num_components != (cinfo->jpeg_color_space == JCS_GRAYSCALE ? 1 : 3)
        || (cinfo->num_components == 3 && !rgb && cinfo->jpeg_color_space != JCS_YCbCr)
        || layout.comps != cinfo->num_components)
        return {};
    int quant[4] = {};
    for (int i = 0; i < layout.comps; ++i) {
        const jpeg_component_info* c = cinfo->cur_comp_info[i];
        const JQUANT_TBL* q = c->quant_tbl_no >= 0 && c->quant_tbl_no < NUM_QUANT_TBLS
                                  ? cinfo->quant_tbl_ptrs[c->quant_tbl_no] : nullptr;
        if (!q || c->component_index != i)
            return {};
        quant[i] = int(q->quantval[0]);
    }
    // The eighth, and its copy turned upright; never waited for.
    const std::uint64_t eighth = std::uint64_t(cinfo->image_width / 8 + 1) * (cinfo->image_height / 8 + 1) * 4;
    DecodeReservation reservation = ReserveDecode(2 * eighth, std::chrono::milliseconds(0));
    if (!reservation.held() || (fill && !fill()))
        return reservation;
    std::vector<DcPlane> dc;
    for (int i = 0; i < layout.comps; ++i) {
        const int width = layout.mcusPerRow * layout.h[i], height = layout.mcuRows * layout.v[i];
        if (planes[i].size() != std::size_t(width) * std::size_t(height))
            return reservation;
        // A lone component's blocks are its own MCUs: it samples as the frame does.
        const int h = layout.comps == 1 ? cinfo->max_h_samp_factor : layout.h[i];
        const int v = layout.comps == 1 ? cinfo->max_v_samp_factor : layout.v[i];
        dc.push_back({planes[i].data(), width, height, h, v, quant[i]});
    }
    const QSize stored(int(cinfo->image_width), int(cinfo->image_height));
    const QImage picture = EighthOfDc(dc.data(), int(dc.size()), stored.width(), stored.height(),
                                      cinfo->max_h_samp_factor, cinfo->max_v_samp_factor, rgb);
    // At an eighth: the box stretches it as it draws.
    static const std::atomic<bool> kGoOn{false};
    PictureLoad load;
    load.image = UprightEighth(picture, stored, out.orientation, out.format, kGoOn);
    const EarlyPictures& early = *want.early;
    if (load.image.isNull() || (early.wanted && !early.wanted()))
        return reservation;
    load.ownSize = want.ownSize;
    load.part = QRect(QPoint(0, 0), want.ownSize);
    early.show(std::move(load));
    return reservation;
}

// The byte after a marker's code, or where the data ends.
class Reader {
public:
    explicit Reader(const Source& source) : source_(source)
    {
        if (source.data)
            have_ = std::size_t(source.limit);
        else
            own_.reserve(std::size_t(source.limit));
    }
    const unsigned char* Data() const { return source_.data ? source_.data : own_.data(); }
    // Whether byte at is in; reads on where the file is read by offset.
    bool Has(std::size_t at)
    {
        while (at >= have_) {
            if (source_.data || have_ >= source_.limit)
                return false;
            const std::size_t want = std::size_t(std::min<std::uint64_t>(kReadChunk, source_.limit - have_));
            own_.resize(have_ + want);
            const ssize_t n = header::ReadAt(source_.fd, std::uint64_t(source_.start) + have_, own_.data() + have_, want);
            own_.resize(have_ + std::size_t(std::max<ssize_t>(n, 0)));
            if (n <= 0)
                return false;
            have_ += std::size_t(n);
        }
        return true;
    }
    std::size_t Have() const { return have_; }
    // Gives back what was read: the walk holds the data on.
    void Drop()
    {
        own_ = Bytes();
        have_ = 0;
        if (source_.mapped)
            source_.mapped->Release();
    }
    // Reads the rest up to the limit, on threads pieces at once.
    void ReadAll(int threads)
    {
        if (source_.data || have_ >= source_.limit)
            return;
        const std::size_t from = have_, to = std::size_t(source_.limit);
        own_.resize(to);
        std::vector<std::size_t> got(std::size_t(threads), 0);
        RunOnThreads(threads, [&](int i) {
            const std::size_t begin = from + (to - from) * std::size_t(i) / std::size_t(threads);
            const std::size_t end = from + (to - from) * std::size_t(i + 1) / std::size_t(threads);
            const ssize_t n = header::ReadAt(source_.fd, std::uint64_t(source_.start) + begin, own_.data() + begin, end - begin);
            got[std::size_t(i)] = begin + std::size_t(std::max<ssize_t>(n, 0));
        });
        // Up to the first piece that came short.
        std::size_t end = to;
        for (int i = 0; i < threads; ++i) {
            const std::size_t want = from + (to - from) * std::size_t(i + 1) / std::size_t(threads);
            if (got[std::size_t(i)] < want) {
                end = got[std::size_t(i)];
                break;
            }
        }
        own_.resize(end);
        have_ = end;
    }

private:
    const Source& source_;
    Bytes own_;
    std::size_t have_ = 0;
};

// The segments before the entropy-coded data that a band decoder needs (the
// tables, the frame, the restart interval, the colour markers) into header;
// where the frame's height is in it, and where the data starts. False for a
// file whose markers are not as jpeg_read_header found them.
bool ReadHeader(Reader& r, std::vector<unsigned char>* header, std::size_t* frameAt, std::size_t* dataAt)
{
    if (!r.Has(1) || r.Data()[0] != 0xFF || r.Data()[1] != 0xD8)
        return false;
    header->assign({0xFF, 0xD8});
    std::size_t at = 2;
    bool frame = false;
    for (;;) {
        if (!r.Has(at + 3))
            return false;
        const unsigned char* d = r.Data();
        if (d[at] != 0xFF)
            return false;
        const int marker = d[at + 1];
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        const std::size_t length = std::size_t(d[at + 2]) << 8 | d[at + 3];
        if (length < 2 || !r.Has(at + 1 + length))
            return false;
        d = r.Data();
        const bool app = marker >= 0xE0 && marker <= 0xEF;
        const bool keep = (!app && marker != 0xFE) || marker == 0xE0 || marker == 0xEE;
        if (marker == 0xC0 || marker == 0xC1) {
            if (frame || length < 8)
                return false;
            frame = true;
            *frameAt = header->size() + 5;
        } else if (marker >= 0xC2 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return false;
        if (keep)
            header->insert(header->end(), d + at, d + at + 2 + length);
        at += 2 + length;
        if (marker == 0xDA) {
            *dataAt = at;
            return frame;
        }
    }
}

// Moves the borders between bands so that each has about the same work: its
// share of the entropy-coded data, and a floor for each row's pixels. A band
// of sky would otherwise end long before one of leaves. rowAt(r) is where MCU
// row r starts in the data, for r up to the last row's end.
void Balance(const Geometry& g, int context, const std::function<std::uint64_t(int)>& rowAt,
             std::vector<Band>* bands)
{
    const int count = int(bands->size());
    const int units = g.endUnit - g.firstUnit;
    const int least = context ? 2 : 1;
    if (count < 2 || units < count * least)
        return;
    std::vector<std::uint64_t> cost(std::size_t(units) + 1, 0); // cost[i]: of units before firstUnit + i
    const std::uint64_t from = rowAt(g.firstUnit * g.unitRows);
    const std::uint64_t to = rowAt(std::min(g.mcuRows, g.endUnit * g.unitRows));
    if (to <= from)
        return;
    const std::uint64_t floor = (to - from) / std::uint64_t(units) / 2;
    for (int i = 0; i < units; ++i) {
        const int first = (g.firstUnit + i) * g.unitRows, end = std::min(g.mcuRows, first + g.unitRows);
        const std::uint64_t a = rowAt(first), b = rowAt(end);
        cost[std::size_t(i) + 1] = cost[std::size_t(i)] + (b > a ? b - a : 0) + floor;
    }
    const std::uint64_t total = cost.back();
    int at = 0;
    for (int k = 1; k < count; ++k) {
        const std::uint64_t want = total * std::uint64_t(k) / std::uint64_t(count);
        int border = int(std::lower_bound(cost.begin(), cost.end(), want) - cost.begin());
        border = std::clamp(border, at + least, units - (count - k) * least);
        (*bands)[std::size_t(k - 1)].endUnit = g.firstUnit + border;
        (*bands)[std::size_t(k)].firstUnit = g.firstUnit + border;
        at = border;
    }
    for (Band& b : *bands) {
        b.decodeFirst = std::max(0, b.firstUnit - context);
        b.decodeEnd = std::min(g.units, b.endUnit + context);
    }
}

// Finds where the restart intervals [0, count) start and end. False where a
// marker is out of turn, another marker comes first or the data ends before;
// only the last of all total intervals ends at the end of the picture.
bool FindIntervals(Reader& r, std::size_t at, std::size_t count, std::size_t total, std::vector<std::size_t>* starts,
                   std::vector<std::size_t>* ends)
{
    starts->assign(1, at);
    ends->clear();
    while (ends->size() < count) {
        if (!r.Has(at))
            return false;
        const unsigned char* d = r.Data();
        const void* ff = std::memchr(d + at, 0xFF, r.Have() - at);
        if (!ff) {
            at = r.Have();
            continue;
        }
        const std::size_t marker = std::size_t(static_cast<const unsigned char*>(ff) - d);
        std::size_t code = marker + 1;
        while (r.Has(code) && r.Data()[code] == 0xFF)
            ++code;
        if (!r.Has(code))
            return false;
        const int b = r.Data()[code];
        at = code + 1;
        if (b == 0)
            continue;
        const std::size_t index = ends->size();
        if (b != 0xD0 + int(index % 8) && !(b == JPEG_EOI && index + 1 == total))
            return false;
        ends->push_back(marker);
        if (index + 1 < count)
            starts->push_back(at);
    }
    return true;
}

} // namespace

BandPlan PlanBands(j_decompress_ptr cinfo, const Output& out, const Source& source, int cores, bool walk,
                   bool keepDc)
{
    BandPlan plan;
    Geometry g;
    ScanLayout layout;
    if (!Measure(cinfo, out, &g) || (g.interval == 0 && !ReadLayout(cinfo, &layout)))
        return plan;
    plan.bands = BandCount(cinfo, g, cores);
    if (plan.bands == 0)
        return plan;
    const std::uint64_t dataBytes = source.data ? 0 : source.limit;
    if (g.interval == 0) {
        // The walk reads all the data: for the top of the picture alone one
        // decoder that stops there is as quick.
        if (!walk || std::int64_t(out.region.bottom() + 1) * kWalkBelow < std::int64_t(cinfo->output_height)) {
            plan.bands = 0;
            return plan;
        }
        // The walk's unstuffed copy and starts, and the bands' copies.
        plan.bytes = std::uint64_t(plan.bands) * DecoderBytes(cinfo) + dataBytes
                     + EntropyScan::WorkingBytes(layout, source.limit, keepDc) + source.limit * 2 + std::uint64_t(plan.bands) * 65536;
        return plan;
    }
    // Each band's decoder, its copy of the band's data, the file's bytes and
    // where each restart interval lies.
    const std::uint64_t intervals =
        (std::uint64_t(g.mcuRows) * std::uint64_t(g.mcusPerRow) + std::uint64_t(g.interval) - 1) / std::uint64_t(g.interval);
    plan.bytes = std::uint64_t(plan.bands) * DecoderBytes(cinfo) + 2 * dataBytes + 2 * sizeof(std::size_t) * intervals;
    // Each block's DC, and the intervals unstuffed on the threads that read it.
    if (keepDc && ReadLayout(cinfo, &layout))
        plan.bytes += EntropyScan::WorkingBytes(layout, 0, true) + source.limit;
    return plan;
}

bool DecodeInBands(j_decompress_ptr cinfo, const Output& out, const BandPlan& plan, const Source& source,
                   QImage* image, const EarlyCoarse* coarse)
{
    Geometry g;
    if (plan.bands < 2 || !Measure(cinfo, out, &g))
        return false;
    std::vector<Band> bands;
    const int units = g.endUnit - g.firstUnit;
    const int context = g.context ? 1 : 0;
    for (int k = 0; k < plan.bands; ++k) {
        Band b;
        b.firstUnit = g.firstUnit + units * k / plan.bands;
        b.endUnit = g.firstUnit + units * (k + 1) / plan.bands;
        b.decodeFirst = std::max(0, b.firstUnit - context);
        b.decodeEnd = std::min(g.units, b.endUnit + context);
        bands.push_back(b);
    }

    Reader reader(source);
    std::vector<unsigned char> header;
    std::size_t frameAt = 0, dataAt = 0;
    if (!ReadHeader(reader, &header, &frameAt, &dataAt))
        return false;
    std::vector<std::size_t> starts, ends;
    EntropyScan scan;
    ScanLayout layout;
    std::size_t total = 0; // restart intervals in the file
    const bool keepDc = coarse && coarse->early && coarse->early->show;
    if (g.interval == 0) {
        if (!ReadLayout(cinfo, &layout) || layout.mcusPerRow != g.mcusPerRow || layout.mcuRows != g.mcuRows)
            return false;
        reader.ReadAll(plan.bands);
        if (reader.Have() <= dataAt
            || !scan.Run(layout, reader.Data() + dataAt, reader.Have() - dataAt, WalkChunks(plan.bands), EntropyScan::kCarry,
                         keepDc))
            return false;
        reader.Drop();
        const std::vector<RowStart>& rows = scan.Rows();
        Balance(g, context, [&rows](int r) { return rows[std::size_t(r)].bit; }, &bands);
    } else {
        const std::int64_t mcus = std::int64_t(std::min(g.mcuRows, bands.back().decodeEnd * g.unitRows)) * g.mcusPerRow;
        const std::size_t intervals = std::size_t((mcus + g.interval - 1) / g.interval);
        const std::int64_t all = std::int64_t(g.mcuRows) * g.mcusPerRow;
        total = std::size_t((all + g.interval - 1) / g.interval);
        if (!FindIntervals(reader, dataAt, intervals, total, &starts, &ends))
            return false;
        Balance(g, context, [&](int r) -> std::uint64_t {
            const std::size_t i = std::size_t(std::int64_t(r) * g.mcusPerRow / g.interval);
            return i < starts.size() ? starts[i] : ends.back();
        }, &bands);
    }

    Shared shared;
    shared.cinfo = cinfo;
    shared.out = &out;
    shared.g = &g;
    shared.data = g.interval ? reader.Data() : nullptr;
    shared.header = &header;
    shared.frameAt = frameAt;
    shared.starts = &starts;
    shared.ends = &ends;
    shared.scan = g.interval == 0 ? &scan : nullptr;
    shared.image = image;
    // The DC the walk kept, or read from the restart intervals before the bands.
    std::vector<std::int16_t> planes[4];
    DecodeReservation coarseBytes;
    if (keepDc && g.interval == 0)
        coarseBytes = ShowCoarse(cinfo, out, *coarse, layout, scan.Planes(), nullptr);
    else if (keepDc && starts.size() == total && ReadLayout(cinfo, &layout) && layout.mcusPerRow == g.mcusPerRow
             && layout.mcuRows == g.mcuRows) {
        const unsigned char* data = reader.Data();
        // On every core: the bands wait for it.
        coarseBytes = ShowCoarse(cinfo, out, *coarse, layout, planes,
                                 [&] { return IntervalsDc(layout, data, starts, ends, g.interval, CoresHere(), planes); });
    }

    std::vector<ThreadStart> launch(bands.size());
    std::vector<pthread_t> threads(bands.size());
    std::vector<bool> started(bands.size(), false);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    for (std::size_t k = 1; k < bands.size(); ++k) {
        launch[k] = {&shared, &bands[k]};
        started[k] = pthread_create(&threads[k], &attr, BandThread, &launch[k]) == 0;
    }
    pthread_attr_destroy(&attr);
    DecodeBand(&shared, &bands[0]);
    // Bands no thread could be had for, here.
    for (std::size_t k = 1; k < bands.size(); ++k) {
        if (DecodeAbandoned())
            shared.stop = true;
        if (!started[k] && !shared.stop)
            DecodeBand(&shared, &bands[k]);
    }
    for (std::size_t k = 1; k < bands.size(); ++k)
        if (started[k])
            pthread_join(threads[k], nullptr);
    if (shared.stop)
        return false;
    for (const Band& b : bands)
        if (b.message)
            return false;
    return true;
}

} // namespace pictures::jpeg
