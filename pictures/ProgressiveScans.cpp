#include "pictures/ProgressiveScans.h"

#include "pictures/JpegHuffman.h"
#include "pictures/JpegScan.h"
#include "pictures/PictureHeader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pictures::jpeg {

namespace {

// Beyond this many scans, one decoder; its own limits on work apply.
constexpr int kMaxScans = 64;
// A thread for each scan but the smallest ones' of a long script: most wait
// on the scans before them.
constexpr int kMaxThreads = 16;
// Zeros after the file's data: more than one MCU can read past its end.
constexpr std::size_t kPadding = 1024;
// Below this many pixels to decode, threads cost more than they save.
constexpr std::uint64_t kScansFromPixels = 1'000'000;
constexpr auto kWantedEvery = std::chrono::milliseconds(5);
// Rows of coefficients zeroed between two such questions.
constexpr std::size_t kRowsBetweenAsks = 16;

// The zigzag order of a block's coefficients.
constexpr int kNatural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13,
    6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31,
    39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Bits from k up.
std::uint64_t From(int k) { return k >= 64 ? 0 : ~std::uint64_t(0) << k; }

// For each byte of a block's nonzero coefficients in natural order, the
// same coefficients in zigzag order.
struct ZigzagMasks {
    std::uint64_t of[8][256];
    ZigzagMasks()
    {
        int zigzag[64];
        for (int k = 0; k < 64; ++k)
            zigzag[kNatural[k]] = k;
        for (int i = 0; i < 8; ++i)
            for (int b = 0; b < 256; ++b) {
                std::uint64_t m = 0;
                for (int j = 0; j < 8; ++j)
                    if (b >> j & 1)
                        m |= std::uint64_t(1) << zigzag[8 * i + j];
                of[i][b] = m;
            }
    }
};

std::uint64_t Nonzero(const JCOEF* block)
{
    static const ZigzagMasks masks;
    std::uint64_t natural = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 4; ++i) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i + 8));
        const __m128i zeros = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        natural |= std::uint64_t(~unsigned(_mm_movemask_epi8(zeros)) & 0xFFFFu) << (16 * i);
    }
#else
    for (int i = 0; i < 64; ++i)
        natural |= std::uint64_t(block[i] != 0) << i;
#endif
    std::uint64_t m = 0;
    for (int i = 0; i < 8; ++i)
        m |= masks.of[i][natural >> (8 * i) & 0xFF];
    return m;
}

struct Frame {
    int comps = 0;
    int h[4] = {}, v[4] = {};
    int id[4] = {};
    int widthBlocks[4] = {}, heightBlocks[4] = {};
    int maxH = 1, maxV = 1;
    int mcusPerRow = 0, mcuRows = 0;
    int rows = 0;          // MCU rows the region needs, from the top
    std::size_t sofAt = 0; // of the frame marker
    std::size_t firstScan = 0;
};

struct Scan {
    int count = 0;
    int comp[4] = {};
    const Decoder* dc[4] = {};
    const Decoder* ac = nullptr;
    int ss = 0, se = 0, ah = 0, al = 0;
    int restart = 0; // MCUs between restart markers; 0: none
    unsigned char* data = nullptr; // up to the next marker, unstuffed where it lies by its thread
    std::size_t size = 0;
    std::vector<int> after; // earlier scans of its components
    std::vector<std::uint64_t> starts; // of its restart intervals, unstuffed, in bits; then its end
};

// The file's markers as libjpeg-turbo reads them, for what this decode
// takes: Huffman progressive scans whose progression is sound, no tables of
// quantisation after the first scan, and an end marker.
bool ReadScans(unsigned char* d, std::size_t size, j_decompress_ptr cinfo, Frame* f, std::deque<Decoder>* tables,
               std::vector<Scan>* scans)
{
    if (size < 4 || d[0] != 0xFF || d[1] != 0xD8)
        return false;
    const Decoder* current[2][4] = {};
    int restart = 0;
    int coefBits[4][64];
    std::memset(coefBits, -1, sizeof coefBits);
    bool frame = false;
    std::size_t at = 2;
    for (;;) {
        if (at + 2 > size || d[at] != 0xFF)
            return false;
        while (at + 2 <= size && d[at + 1] == 0xFF)
            ++at;
        if (at + 2 > size)
            return false;
        const int marker = d[at + 1];
        if (marker == 0xD9)
            break;
        if (at + 4 > size)
            return false;
        const std::size_t length = std::size_t(d[at + 2]) << 8 | d[at + 3];
        if (length < 2 || at + 2 + length > size)
            return false;
        const unsigned char* s = d + at + 4;
        const std::size_t n = length - 2;
        const std::size_t segment = at;
        at += 2 + length;
        if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE)
            continue;
        switch (marker) {
        case 0xC2:
            if (frame || n < 6 || s[0] != 8)
                return false;
            frame = true;
            f->sofAt = segment;
            break;
        case 0xC4: {
            std::size_t k = 0;
            while (k < n) {
                if (n - k < 17)
                    return false;
                const int index = s[k];
                JHUFF_TBL t;
                std::memset(&t, 0, sizeof t);
                int total = 0;
                for (int i = 1; i <= 16; ++i)
                    total += t.bits[i] = s[k + std::size_t(i)];
                if (total > 256 || n - k - 17 < std::size_t(total) || (index & 0x0F) > 3 || (index >> 4) > 1)
                    return false;
                std::memcpy(t.huffval, s + k + 17, std::size_t(total));
                const bool dc = (index >> 4) == 0;
                tables->emplace_back();
                current[dc ? 0 : 1][index & 3] =
                    Build(t, dc ? Table::Dc : Table::AcSymbols, &tables->back()) ? &tables->back() : nullptr;
                k += 17 + std::size_t(total);
            }
            break;
        }
        case 0xDB:
            // Tables are taken as each component's first scan starts.
            if (!scans->empty())
                return false;
            break;
        case 0xDD:
            if (n != 2)
                return false;
            restart = s[0] << 8 | s[1];
            break;
        case 0xDA: {
            if (!frame || n < 1 || int(scans->size()) >= kMaxScans)
                return false;
            if (scans->empty())
                f->firstScan = segment;
            Scan scan;
            scan.count = s[0];
            if (scan.count < 1 || scan.count > 4 || n != 4 + 2 * std::size_t(scan.count))
                return false;
            int blocks = 0;
            for (int i = 0; i < scan.count; ++i) {
                int c = 0;
                while (c < f->comps && f->id[c] != s[1 + 2 * i])
                    ++c;
                for (int j = 0; j < i; ++j)
                    if (scan.comp[j] == c)
                        return false;
                if (c == f->comps)
                    return false;
                scan.comp[i] = c;
                scan.dc[i] = current[0][s[2 + 2 * i] >> 4 & 3];
                if ((s[2 + 2 * i] >> 4) > 3 || (s[2 + 2 * i] & 15) > 3)
                    return false;
                scan.ac = current[1][s[2 + 2 * i] & 3];
                blocks += f->h[c] * f->v[c];
            }
            const unsigned char* p = s + 1 + 2 * scan.count;
            scan.ss = p[0];
            scan.se = p[1];
            scan.ah = p[2] >> 4;
            scan.al = p[2] & 15;
            scan.restart = restart;
            const bool dcBand = scan.ss == 0;
            if ((dcBand && scan.se != 0) || (!dcBand && (scan.ss > scan.se || scan.se > 63 || scan.count != 1))
                || (scan.ah != 0 && scan.al != scan.ah - 1) || scan.al > 13 || (scan.count > 1 && blocks > 10))
                return false;
            // The tables the scan reads must be sound.
            for (int i = 0; i < scan.count; ++i)
                if ((dcBand && scan.ah == 0 && !scan.dc[i]) || (!dcBand && !scan.ac))
                    return false;
            // What libjpeg-turbo warns of as a bogus progression.
            for (int i = 0; i < scan.count; ++i) {
                int* bits = coefBits[scan.comp[i]];
                if (!dcBand && bits[0] < 0)
                    return false;
                for (int k = scan.ss; k <= scan.se; ++k) {
                    if (scan.ah != std::max(bits[k], 0))
                        return false;
                    bits[k] = scan.al;
                }
            }
            // Up to the next marker that is not a restart.
            std::size_t end = at;
            for (;;) {
                const void* ff = std::memchr(d + end, 0xFF, size - end);
                if (!ff)
                    return false;
                end = std::size_t(static_cast<const unsigned char*>(ff) - d);
                std::size_t code = end + 1;
                while (code < size && d[code] == 0xFF)
                    ++code;
                if (code >= size)
                    return false;
                if (d[code] == 0 || (d[code] >= 0xD0 && d[code] <= 0xD7)) {
                    end = code + 1;
                    continue;
                }
                break;
            }
            scan.data = d + at;
            scan.size = end - at;
            // Each block is decoded by its scans in turn, row by row: a
            // refinement reads the whole block, and a scan of other
            // coefficients may write beside it.
            for (int p2 = 0; p2 < int(scans->size()); ++p2) {
                const Scan& before = (*scans)[std::size_t(p2)];
                bool shares = false;
                for (int i = 0; i < scan.count; ++i)
                    for (int j = 0; j < before.count; ++j)
                        shares = shares || scan.comp[i] == before.comp[j];
                if (shares)
                    scan.after.push_back(p2);
            }
            scans->push_back(std::move(scan));
            at = end;
            break;
        }
        default:
            return false;
        }
        if (marker == 0xC2) {
            // The frame as libjpeg-turbo read it.
            f->comps = s[5];
            if (f->comps != cinfo->num_components || f->comps > 4 || n != 6 + 3 * std::size_t(f->comps))
                return false;
            for (int c = 0; c < f->comps; ++c) {
                const jpeg_component_info& info = cinfo->comp_info[c];
                f->id[c] = s[6 + 3 * c];
                f->h[c] = info.h_samp_factor;
                f->v[c] = info.v_samp_factor;
                f->widthBlocks[c] = int(info.width_in_blocks);
                f->heightBlocks[c] = int(info.height_in_blocks);
                if (f->id[c] != info.component_id || f->h[c] != s[7 + 3 * c] >> 4 || f->v[c] != (s[7 + 3 * c] & 15))
                    return false;
            }
        }
    }
    if (scans->empty())
        return false;
    // libjpeg-turbo smooths the blocks of a picture whose low coefficients
    // are not all in; a picture without is the one decoded here.
    for (int c = 0; c < f->comps; ++c)
        for (int k = 0; k < 10; ++k)
            if (coefBits[c][k] != 0)
                return false;
    return true;
}

bool MeasureFrame(j_decompress_ptr cinfo, const Output& out, Frame* f)
{
    if (!cinfo->progressive_mode || cinfo->arith_code || cinfo->data_precision != 8 || cinfo->num_components < 1
        || cinfo->num_components > 4 || cinfo->min_DCT_scaled_size <= 0)
        return false;
    f->maxH = cinfo->max_h_samp_factor;
    f->maxV = cinfo->max_v_samp_factor;
    f->mcusPerRow = int((cinfo->image_width + unsigned(8 * f->maxH) - 1) / unsigned(8 * f->maxH));
    f->mcuRows = int((cinfo->image_height + unsigned(8 * f->maxV) - 1) / unsigned(8 * f->maxV));
    // A row more than the region reaches, for the upsampler.
    const int outPerRow = f->maxV * cinfo->min_DCT_scaled_size;
    f->rows = std::min(f->mcuRows, (out.region.bottom() + outPerRow) / outPerRow + 1);
    const std::uint64_t pixels = std::uint64_t(f->rows) * std::uint64_t(8 * f->maxV) * cinfo->image_width;
    return pixels >= kScansFromPixels;
}

// Everything the threads share.
struct Shared {
    const Frame* f = nullptr;
    std::vector<Scan>* scans = nullptr;
    std::vector<std::vector<JBLOCKROW>> rows; // of each component's coefficients
    std::vector<int> width;                   // of each component's rows, in blocks
    std::unique_ptr<std::atomic<int>[]> done;  // MCU rows of each scan decoded
    std::atomic<int> next{0};                  // the next scan a thread takes
    std::atomic<int> finished{0};              // scans decoded
    std::atomic<bool> firstWaits{false};
    std::atomic<bool> stop{false};
    const std::function<bool()>* wanted = nullptr;
    std::mutex mutex;
    std::condition_variable moved;
};

// The thread that started the decode waits on the condition with a timeout,
// to answer whether it is wanted; the others on the rows they wait for.
void WakeFirst(Shared& s)
{
    if (!s.firstWaits.load())
        return;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
    }
    s.moved.notify_all();
}

// Rows only go forward, and none after a stop.
void Advance(Shared& s, std::atomic<int>& rows, int to)
{
    int at = rows.load(std::memory_order_relaxed);
    while (at < to && !rows.compare_exchange_weak(at, to, std::memory_order_release, std::memory_order_relaxed)) {
    }
    rows.notify_all();
    WakeFirst(s);
}

void Publish(Shared& s, int scan, int rows) { Advance(s, s.done[std::size_t(scan)], rows); }


// Every waiter let go: rows past any it waits for.
void Stop(Shared& s)
{
    s.stop = true;
    for (std::size_t i = 0; i < s.scans->size(); ++i)
        Advance(s, s.done[i], INT_MAX);
}

// Until the scans before this one have decoded MCU row `row`; false once the
// decode stops. The thread that started the decode asks whether it is wanted
// meanwhile.
bool Wait(Shared& s, const Scan& scan, int row, bool first)
{
    auto ready = [&] {
        for (int before : scan.after)
            if (s.done[std::size_t(before)].load(std::memory_order_acquire) <= row)
                return false;
        return true;
    };
    if (first) {
        if (!(*s.wanted)())
            Stop(s);
        while (!s.stop && !ready()) {
            s.firstWaits = true;
            {
                std::unique_lock<std::mutex> lock(s.mutex);
                s.moved.wait_for(lock, kWantedEvery, [&] { return s.stop || ready(); });
            }
            s.firstWaits = false;
            if (!(*s.wanted)())
                Stop(s);
        }
        return !s.stop;
    }
    auto until = [&](std::atomic<int>& rows) {
        for (int at = rows.load(std::memory_order_acquire); at <= row; at = rows.load(std::memory_order_acquire))
            rows.wait(at, std::memory_order_acquire);
    };
    for (int before : scan.after)
        until(s.done[std::size_t(before)]);
    return !s.stop;
}

// A scan's entropy-coded data without its stuffed zeros, where it lies. What
// follows it in the file is read past it, never used, so all are unstuffed
// before any is decoded.
bool Unstuff(Scan& scan) { return UnstuffInPlace(scan.data, scan.size, &scan.starts); }

// The decoding of one scan, as libjpeg-turbo's progressive Huffman decoder does it.
class ScanDecoder {
public:
    ScanDecoder(const Scan& scan, const unsigned char* data, const std::vector<std::uint64_t>& starts)
        : scan_(scan), data_(data), starts_(starts), bits_(data, starts[0]), end_(starts[1]), left_(scan.restart)
    {
    }

    // Before each MCU.
    bool Next()
    {
        if (bits_.Pos() > end_)
            return false;
        if (scan_.restart == 0)
            return true;
        if (left_ == 0) {
            if (++interval_ + 1 >= starts_.size())
                return false;
            bits_ = Bits(data_, starts_[interval_]);
            end_ = starts_[interval_ + 1];
            std::fill(std::begin(pred_), std::end(pred_), 0);
            eobrun_ = 0;
            left_ = scan_.restart;
        }
        --left_;
        return true;
    }
    bool Done() const { return bits_.Pos() <= end_; }

    bool DcFirst(int i, JCOEF* block)
    {
        const int s = Symbol(*scan_.dc[i]);
        if (s < 0)
            return false;
        const long long sum = (long long)pred_[i] + (s ? Extend(Get(s), s) : 0);
        if (sum > INT_MAX || sum < INT_MIN)
            return false;
        pred_[i] = int(sum);
        block[0] = JCOEF(unsigned(pred_[i]) << scan_.al);
        return true;
    }

    void DcRefine(JCOEF* block)
    {
        bits_.Need(1);
        if (Get(1))
            block[0] = JCOEF(block[0] | (1 << scan_.al));
    }

    bool AcFirst(JCOEF* block)
    {
        if (eobrun_ > 0) {
            --eobrun_;
            return true;
        }
        const Decoder& ac = *scan_.ac;
        for (int k = scan_.ss; k <= scan_.se; ++k) {
            const int rs = Symbol(ac);
            if (rs < 0)
                return false;
            const int r = rs >> 4, s = rs & 15;
            if (s) {
                // A run past the band is damage: its coefficient would be
                // another scan's, decoded beside this one.
                k += r;
                if (k > scan_.se)
                    return false;
                block[kNatural[k]] = JCOEF(unsigned(Extend(Get(s), s)) << scan_.al);
            } else if (r == 15) {
                k += 15;
            } else {
                eobrun_ = 1 << r;
                if (r)
                    eobrun_ += Get(r);
                --eobrun_;
                break;
            }
        }
        return true;
    }

    bool AcRefine(JCOEF* block)
    {
        const int p1 = 1 << scan_.al, m1 = -p1;
        const int se = scan_.se;
        const std::uint64_t band = From(scan_.ss) & ~From(se + 1);
        // Which coefficients earlier scans made nonzero, in zigzag order:
        // runs of zeros are skipped at once instead of looked at one by one.
        std::uint64_t nonzero = Nonzero(block);
        int k = scan_.ss;
        if (eobrun_ == 0) {
            const Decoder& ac = *scan_.ac;
            for (; k <= se; ++k) {
                const int rs = Symbol(ac);
                if (rs < 0)
                    return false;
                int r = rs >> 4;
                const int s = rs & 15;
                int value = 0;
                if (s) {
                    // A size other than 1 is damage libjpeg-turbo reads as 1.
                    value = Get(1) ? p1 : m1;
                } else if (r != 15) {
                    eobrun_ = 1 << r;
                    if (r)
                        eobrun_ += Get(r);
                    break;
                }
                // The (r + 1)th coefficient still zero, past those already
                // nonzero, which take a correction bit each.
                std::uint64_t zeros = ~nonzero & From(k) & band;
                for (; r > 0 && zeros; --r)
                    zeros &= zeros - 1;
                const int to = zeros ? __builtin_ctzll(zeros) : se + 1;
                Correct(block, nonzero & From(k) & ~From(to), p1, m1);
                k = to;
                if (s) {
                    if (k > se)
                        return false;
                    block[kNatural[k]] = JCOEF(value);
                    nonzero |= std::uint64_t(1) << k;
                }
            }
        }
        if (eobrun_ > 0) {
            Correct(block, nonzero & From(k) & band, p1, m1);
            --eobrun_;
        }
        return true;
    }

private:
    // A code and the bits after it fit in what one refill gives.
    int Symbol(const Decoder& d)
    {
        bits_.Need(32);
        int length = 0;
        const int symbol = SymbolAt(d, bits_.Top(), &length);
        if (symbol < 0)
            return -1;
        bits_.Skip(length);
        return symbol;
    }
    int Get(int count)
    {
        const int v = int(bits_.Top() >> (64 - count));
        bits_.Skip(count);
        return v;
    }
    // A correction bit for each nonzero coefficient in mask, in zigzag order.
    void Correct(JCOEF* block, std::uint64_t mask, int p1, int m1)
    {
        while (mask) {
            const int take = std::min(__builtin_popcountll(mask), 32);
            bits_.Need(take);
            std::uint32_t got = std::uint32_t(bits_.Top() >> (64 - take)) << (32 - take);
            bits_.Skip(take);
            for (int i = 0; i < take; ++i, got <<= 1) {
                JCOEF* coef = block + kNatural[__builtin_ctzll(mask)];
                mask &= mask - 1;
                const int c = *coef;
                const int add = (got >> 31) && (c & p1) == 0 ? (c >= 0 ? p1 : m1) : 0;
                *coef = JCOEF(c + add);
            }
        }
    }

    const Scan& scan_;
    const unsigned char* data_;
    const std::vector<std::uint64_t>& starts_;
    Bits bits_;
    std::uint64_t end_;
    std::size_t interval_ = 0;
    int left_;
    int pred_[4] = {};
    int eobrun_ = 0;
};

bool DecodeOne(Shared& s, int index, bool first)
{
    const Scan& scan = (*s.scans)[std::size_t(index)];
    const Frame& f = *s.f;
    ScanDecoder d(scan, scan.data, scan.starts);
    const bool dc = scan.ss == 0;
    if (scan.count == 1) {
        const int c = scan.comp[0];
        const int v = f.v[c];
        const int rows = std::min(f.heightBlocks[c], f.rows * v);
        const int width = f.widthBlocks[c];
        for (int by = 0; by < rows; ++by) {
            if (by % v == 0 && !Wait(s, scan, by / v, first))
                return false;
            JBLOCKROW row = s.rows[std::size_t(c)][std::size_t(by)];
            for (int bx = 0; bx < width; ++bx) {
                JCOEF* block = row[bx];
                bool ok = d.Next();
                if (ok) {
                    if (!dc)
                        ok = scan.ah ? d.AcRefine(block) : d.AcFirst(block);
                    else if (scan.ah)
                        d.DcRefine(block);
                    else
                        ok = d.DcFirst(0, block);
                }
                if (!ok)
                    return false;
            }
            if ((by + 1) % v == 0)
                Publish(s, index, (by + 1) / v);
        }
    } else {
        for (int my = 0; my < f.rows; ++my) {
            if (!Wait(s, scan, my, first))
                return false;
            for (int mx = 0; mx < f.mcusPerRow; ++mx) {
                if (!d.Next())
                    return false;
                for (int i = 0; i < scan.count; ++i) {
                    const int c = scan.comp[i];
                    for (int y = 0; y < f.v[c]; ++y) {
                        JBLOCKROW row = s.rows[std::size_t(c)][std::size_t(my * f.v[c] + y)];
                        for (int x = 0; x < f.h[c]; ++x) {
                            JCOEF* block = row[mx * f.h[c] + x];
                            if (scan.ah)
                                d.DcRefine(block);
                            else if (!d.DcFirst(i, block))
                                return false;
                        }
                    }
                }
            }
            Publish(s, index, my + 1);
        }
    }
    if (!d.Done())
        return false;
    Publish(s, index, f.rows);
    return true;
}

// Before any scan is decoded, on threads: each scan's data unstuffed, and
// every coefficient zeroed, in bands of rows.
bool Prepare(Shared& s, int threads)
{
    std::vector<std::pair<JBLOCKROW, std::size_t>> rows;
    for (int c = 0; c < s.f->comps; ++c) {
        const std::size_t bytes = std::size_t(s.width[std::size_t(c)]) * sizeof(JBLOCK);
        for (JBLOCKROW row : s.rows[std::size_t(c)])
            rows.emplace_back(row, bytes);
    }
    std::vector<Scan>& scans = *s.scans;
    std::atomic<bool> unstuffed{true};
    RunOnThreads(threads, [&](int i) {
        // The thread that started the decode still answers whether it is
        // wanted, and hands on what the caller shows meanwhile: tens of
        // megabytes of fresh coefficients take a while to zero.
        auto ask = [&] {
            if (i == 0 && !s.stop && !(*s.wanted)())
                Stop(s);
        };
        for (std::size_t k = std::size_t(i); k < scans.size(); k += std::size_t(threads)) {
            if (!Unstuff(scans[k]))
                unstuffed = false;
            ask();
        }
        const std::size_t from = rows.size() * std::size_t(i) / std::size_t(threads);
        const std::size_t to = rows.size() * std::size_t(i + 1) / std::size_t(threads);
        for (std::size_t k = from; k < to && !s.stop; ++k) {
            std::memset(rows[k].first, 0, rows[k].second);
            if ((k - from) % kRowsBetweenAsks == kRowsBetweenAsks - 1)
                ask();
        }
    });
    return unstuffed && !s.stop;
}

void Work(Shared& s, bool first)
{
    const int count = int(s.scans->size());
    for (;;) {
        const int index = s.next.fetch_add(1);
        if (index >= count || s.stop)
            break;
        if (!DecodeOne(s, index, first)) {
            Stop(s);
            return;
        }
        s.finished.fetch_add(1);
        WakeFirst(s);
    }
    // The thread that started the decode still answers whether it is
    // wanted, and hands on what the caller shows meanwhile.
    while (first && !s.stop && s.finished.load() < count) {
        s.firstWaits = true;
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            s.moved.wait_for(lock, kWantedEvery, [&] { return s.stop || s.finished.load() >= count; });
        }
        s.firstWaits = false;
        if (!(*s.wanted)())
            Stop(s);
    }
}

// A JPEG of the frame's top rows with the file's tables and one scan of
// zero DC values of its smallest component: libjpeg-turbo's decoder of it
// holds coefficients of the right layout, and has read its whole input
// before they are written.
void MakeStand(const unsigned char* d, const Frame& f, j_decompress_ptr cinfo, Bytes* out)
{
    const int height = f.rows == f.mcuRows ? int(cinfo->image_height) : f.rows * 8 * f.maxV;
    out->assign(d, d + f.firstScan);
    (*out)[f.sofAt + 5] = static_cast<unsigned char>(height >> 8);
    (*out)[f.sofAt + 6] = static_cast<unsigned char>(height);
    static const unsigned char kNoRestarts[] = {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x00};
    // One code of one bit, for a DC difference of nothing.
    static const unsigned char kZeroTable[] = {0xFF, 0xC4, 0x00, 0x14, 0x00, 0x01, 0, 0, 0, 0, 0,
                                               0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0x00};
    out->insert(out->end(), std::begin(kNoRestarts), std::end(kNoRestarts));
    out->insert(out->end(), std::begin(kZeroTable), std::end(kZeroTable));
    std::uint64_t blocks = ~std::uint64_t(0);
    int smallest = 0;
    for (int c = 0; c < f.comps; ++c) {
        const std::uint64_t rows = (std::uint64_t(height) * unsigned(f.v[c]) + unsigned(8 * f.maxV) - 1) / unsigned(8 * f.maxV);
        const std::uint64_t count = std::uint64_t(f.widthBlocks[c]) * ((rows + 7) / 8);
        if (count < blocks) {
            blocks = count;
            smallest = c;
        }
    }
    const unsigned char sos[] = {0xFF, 0xDA, 0x00, 0x08, 0x01, static_cast<unsigned char>(f.id[smallest]), 0x00,
                                 0x00, 0x00, 0x00};
    out->insert(out->end(), std::begin(sos), std::end(sos));
    out->resize(out->size() + std::size_t((blocks + 7) / 8), 0x00);
    out->insert(out->end(), {0xFF, 0xD9});
}

// libjpeg-turbo's own request for coefficient arrays, kept for the stand-in.
struct Requests {
    jvirt_barray_ptr (*barray)(j_common_ptr, int, boolean, JDIMENSION, JDIMENSION, JDIMENSION);
};

// The stand-in's coefficients are not zeroed as libjpeg-turbo first touches
// them, on one thread, but all at once on several before the scans start.
jvirt_barray_ptr RequestUnzeroed(j_common_ptr cinfo, int pool, boolean, JDIMENSION width, JDIMENSION height,
                                 JDIMENSION access)
{
    return static_cast<const Requests*>(cinfo->client_data)->barray(cinfo, pool, FALSE, width, height, access);
}

// Under its own setjmp, with nothing here that has a destructor: the
// stand-in's decoder started, its coefficients not yet written.
bool OpenStand(j_decompress_ptr stand, ErrorManager* err, Progress* progress, Requests* requests,
               j_decompress_ptr cinfo, const Bytes* bytes, jvirt_barray_ptr** arrays)
{
    if (setjmp(err->jump))
        return false;
    Create(stand, progress);
    requests->barray = stand->mem->request_virt_barray;
    stand->client_data = requests;
    stand->mem->request_virt_barray = RequestUnzeroed;
    jpeg_mem_src(stand, bytes->data(), static_cast<unsigned long>(bytes->size()));
    if (jpeg_read_header(stand, TRUE) != JPEG_HEADER_OK || !stand->progressive_mode
        || stand->image_width != cinfo->image_width || stand->num_components != cinfo->num_components
        || stand->jpeg_color_space != cinfo->jpeg_color_space)
        return false;
    stand->out_color_space = cinfo->out_color_space;
    stand->dct_method = cinfo->dct_method;
    stand->do_fancy_upsampling = cinfo->do_fancy_upsampling;
    stand->do_block_smoothing = FALSE;
    stand->scale_num = cinfo->scale_num;
    stand->scale_denom = cinfo->scale_denom;
    stand->buffered_image = TRUE;
    stand->mem->max_memory_to_use = cinfo->mem->max_memory_to_use;
    jpeg_start_decompress(stand);
    if (stand->output_width != cinfo->output_width || stand->min_DCT_scaled_size != cinfo->min_DCT_scaled_size)
        return false;
    *arrays = jpeg_read_coefficients(stand);
    return *arrays != nullptr;
}

// Each component's coefficient rows. The whole of them is in memory (there
// is no backing store), so rows stay where they are.
void MapRows(j_decompress_ptr stand, jvirt_barray_ptr* arrays, const Frame& f,
             std::vector<std::vector<JBLOCKROW>>* rows)
{
    for (int c = 0; c < f.comps; ++c) {
        const int v = f.v[c];
        std::vector<JBLOCKROW>& r = (*rows)[std::size_t(c)];
        for (int y = 0; y < int(r.size()); y += v) {
            JBLOCKARRAY a = (*stand->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(stand), arrays[c],
                                                               JDIMENSION(y), JDIMENSION(v), TRUE);
            for (int i = 0; i < v; ++i)
                r[std::size_t(y + i)] = a[i];
        }
    }
}

// Whether the stand-in's coefficients are laid out as the scans write them.
bool FitsRows(j_decompress_ptr stand, const Frame& f, std::vector<std::vector<JBLOCKROW>>* rows,
              std::vector<int>* widths)
{
    for (int c = 0; c < f.comps; ++c) {
        const jpeg_component_info& info = stand->comp_info[c];
        const int v = info.v_samp_factor, h = info.h_samp_factor;
        const int height = int((info.height_in_blocks + unsigned(v) - 1) / unsigned(v)) * v;
        const int width = int((info.width_in_blocks + unsigned(h) - 1) / unsigned(h)) * h;
        if (v != f.v[c] || h != f.h[c] || height < f.rows * v || width < f.mcusPerRow * h
            || int(info.width_in_blocks) != f.widthBlocks[c])
            return false;
        (*rows)[std::size_t(c)].assign(std::size_t(height), nullptr);
        (*widths)[std::size_t(c)] = width;
    }
    return true;
}

// The stand-in's one scan read to its end, its coefficients' rows mapped
// and the tables of quantisation of the components its scan left out
// latched as a scan of them would. Under its own setjmp.
bool ReadStand(j_decompress_ptr stand, ErrorManager* err, jvirt_barray_ptr* arrays, Shared* s)
{
    if (setjmp(err->jump))
        return false;
    for (int got = jpeg_consume_input(stand); got != JPEG_REACHED_EOI; got = jpeg_consume_input(stand))
        if (got == JPEG_SUSPENDED || !(*s->wanted)())
            return false;
    MapRows(stand, arrays, *s->f, &s->rows);
    for (int c = 0; c < stand->num_components; ++c) {
        jpeg_component_info& comp = stand->comp_info[c];
        const JQUANT_TBL* table =
            comp.quant_tbl_no >= 0 && comp.quant_tbl_no < NUM_QUANT_TBLS ? stand->quant_tbl_ptrs[comp.quant_tbl_no] : nullptr;
        if (comp.quant_table || !table)
            continue;
        auto* latched = static_cast<JQUANT_TBL*>(
            (*stand->mem->alloc_small)(reinterpret_cast<j_common_ptr>(stand), JPOOL_IMAGE, sizeof(JQUANT_TBL)));
        std::memcpy(latched, table, sizeof(JQUANT_TBL));
        comp.quant_table = latched;
    }
    return true;
}

bool WriteOut(j_decompress_ptr stand, ErrorManager* err, const Output* out, QImage* image,
              const std::function<bool()>* wanted)
{
    if (setjmp(err->jump))
        return false;
    jpeg_start_output(stand, stand->input_scan_number);
    Output o = *out;
    StartOutput(stand, &o);
    if (!ReadRegion(stand, o, image, wanted))
        return false;
    return int(stand->output_scanline) >= out->region.bottom() + 1;
}

} // namespace

std::uint64_t ScansBytes(j_decompress_ptr cinfo, const Output& out, const Source& source)
{
    Frame f;
    if (!MeasureFrame(cinfo, out, &f))
        return 0;
    // The file's bytes, the stand-in JPEG of zeros and the scans' tables.
    const std::uint64_t blocks = std::uint64_t(f.mcusPerRow) * std::uint64_t(f.rows) * 10;
    return source.limit + kPadding + blocks / 8 + std::uint64_t(kMaxScans) * (sizeof(Scan) + sizeof(Decoder) * 2);
}

bool DecodeScans(j_decompress_ptr cinfo, const Output& out, const Source& source, int threads,
                 const std::function<bool()>& wanted, QImage* image)
{
    Frame f;
    if (!MeasureFrame(cinfo, out, &f))
        return false;
    // The file's bytes, each scan's data unstuffed where it lies, with zeros
    // after the last for what its decoder reads ahead.
    Bytes own;
    std::size_t size = std::size_t(source.limit);
    // Room for the zeros too: growing it after would copy every byte into
    // as much fresh memory again.
    own.reserve(size + kPadding);
    if (source.data) {
        own.assign(source.data, source.data + size);
    } else {
        own.resize(size);
        const ssize_t n = header::ReadAt(source.fd, std::uint64_t(source.start), own.data(), size);
        if (n <= 0)
            return false;
        size = std::size_t(n);
    }
    own.resize(size + kPadding);
    std::memset(own.data() + size, 0, kPadding);
    unsigned char* const d = own.data();
    std::deque<Decoder> tables;
    std::vector<Scan> scans;
    if (!ReadScans(d, size, cinfo, &f, &tables, &scans))
        return false;
    Bytes standBytes;
    MakeStand(d, f, cinfo, &standBytes);

    jpeg_decompress_struct stand;
    ErrorManager err;
    Progress progress;
    InstallHandlers(&stand, &err, &progress);
    Requests requests;
    jvirt_barray_ptr* arrays = nullptr;
    Shared s;
    s.f = &f;
    s.scans = &scans;
    s.rows.resize(std::size_t(f.comps));
    s.width.resize(std::size_t(f.comps));
    s.done = std::make_unique<std::atomic<int>[]>(scans.size());
    s.wanted = &wanted;
    const int count = std::clamp(threads, 1, std::min(kMaxThreads, int(scans.size()) + 1));
    bool ok = OpenStand(&stand, &err, &progress, &requests, cinfo, &standBytes, &arrays)
              && FitsRows(&stand, f, &s.rows, &s.width) && ReadStand(&stand, &err, arrays, &s) && Prepare(s, count);
    if (ok) {
        RunOnThreads(count, [&s](int i) { Work(s, i == 0); });
        ok = !s.stop && WriteOut(&stand, &err, &out, image, &wanted);
    }
    jpeg_destroy_decompress(&stand);
    return ok;
}

} // namespace pictures::jpeg
