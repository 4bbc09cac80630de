#include "pictures/JpegScan.h"

#include "pictures/DecodeBudget.h"
#include "pictures/JpegHuffman.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>

#include <pthread.h>

namespace pictures::jpeg {

namespace {

// Past the end of the data, beyond what one MCU can read: 10 blocks of 64
// codes of at most 31 bits each, and the 8 bytes a look-ahead loads.
constexpr std::size_t kPadding = 4096;
constexpr int kMaxBlocks = 10;
constexpr int kMaxChunks = 64;
// Chunks smaller than this sync too late to be worth a thread.
constexpr std::size_t kLeastChunk = 16 * 1024;
constexpr std::size_t kStack = std::size_t(256) << 10;

struct Walk {
    const unsigned char* bits = nullptr;
    int blocks = 0;
    int comp[kMaxBlocks] = {};
    const Decoder* dc[kMaxBlocks] = {};
    const Decoder* ac[kMaxBlocks] = {};
};

// One MCU from pos, as libjpeg-turbo reads it; adds its DC differences to
// dc, and where kept puts each block's predictor after it. False at a code
// the tables do not have, with pos there.
template <bool Keep>
inline bool Mcu(const Walk& w, std::uint64_t& pos, std::int32_t* dc, std::int16_t* kept)
{
    Bits bits(w.bits, pos);
    for (int b = 0; b < w.blocks; ++b) {
        std::uint64_t v = bits.Top();
        const Decoder& d = *w.dc[b];
        unsigned e = d.fast[v >> (64 - kFast)];
        int length, s;
        if (e) {
            length = int(e & 0xff);
            s = int(e >> 8);
        } else if ((s = LongCode(d, v, &length)) < 0) {
            pos = bits.Pos();
            return false;
        }
        if (s) {
            const int x = int((v << length) >> (64 - s));
            dc[w.comp[b]] += Extend(x, s);
        }
        if constexpr (Keep)
            kept[b] = static_cast<std::int16_t>(dc[w.comp[b]]);
        bits.Skip(length + s);
        bits.Refill();
        const Decoder& a = *w.ac[b];
        for (int k = 1; k < 64;) {
            v = bits.Top();
            e = a.fast[v >> (64 - kFast)];
            if (!e) {
                const int rs = LongCode(a, v, &length);
                if (rs < 0) {
                    pos = bits.Pos();
                    return false;
                }
                e = AcEntry(length, rs);
            }
            bits.Skip(int(e & 0xff));
            bits.Refill();
            k += int(e >> 8);
        }
    }
    pos = bits.Pos();
    return true;
}

// The walk of one MCU of layout, with its tables in tables.
bool MakeWalk(const ScanLayout& layout, Decoder (&tables)[8], Walk* walk)
{
    for (int i = 0; i < layout.comps; ++i) {
        if (!Build(*layout.dc[i], Table::Dc, &tables[2 * i]) || !Build(*layout.ac[i], Table::AcSteps, &tables[2 * i + 1]))
            return false;
        for (int k = 0; k < layout.blocks[i]; ++k) {
            if (walk->blocks == kMaxBlocks)
                return false;
            walk->comp[walk->blocks] = i;
            walk->dc[walk->blocks] = &tables[2 * i];
            walk->ac[walk->blocks] = &tables[2 * i + 1];
            ++walk->blocks;
        }
    }
    return true;
}

// Block by block into their components' planes: the MCU at mx, my's
// predictors, each plus its component's offset where there is one.
void PutDc(const ScanLayout& layout, int mx, int my, const std::int16_t* kept, const std::int32_t* offset,
           std::vector<std::int16_t>* planes)
{
    for (int i = 0, b = 0; i < layout.comps; ++i) {
        const std::size_t width = std::size_t(layout.mcusPerRow) * std::size_t(layout.h[i]);
        for (int y = 0; y < layout.v[i]; ++y)
            for (int x = 0; x < layout.h[i]; ++x, ++b)
                planes[i][std::size_t(my * layout.v[i] + y) * width + std::size_t(mx * layout.h[i] + x)] =
                    static_cast<std::int16_t>(kept[b] + (offset ? offset[i] : 0));
    }
}

// data[from, to) without the zero stuffed after each 0xFF, into out; where out ends.
unsigned char* Unstuff(const unsigned char* data, std::size_t from, std::size_t to, unsigned char* out)
{
    for (std::size_t at = from; at < to;) {
        const void* ff = std::memchr(data + at, 0xFF, to - at);
        const std::size_t run = (ff ? std::size_t(static_cast<const unsigned char*>(ff) - data) + 1 : to) - at;
        std::memcpy(out, data + at, run);
        out += run;
        at += run;
        if (ff && at < to && data[at] == 0)
            ++at;
    }
    return out;
}

void AssignPlanes(const ScanLayout& layout, std::vector<std::int16_t>* planes)
{
    for (int i = 0; i < layout.comps; ++i)
        planes[i].assign(std::size_t(layout.mcusPerRow) * std::size_t(layout.h[i]) * std::size_t(layout.mcuRows)
                             * std::size_t(layout.v[i]),
                         0);
}

} // namespace

void RunOnThreads(int count, const std::function<void(int)>& work)
{
    struct Start {
        const std::function<void(int)>* work;
        int index;
    };
    const std::size_t n = std::size_t(count);
    std::vector<Start> starts(n);
    std::vector<pthread_t> threads(n);
    std::vector<char> started(n, 0);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStack);
    for (int i = 1; i < count; ++i) {
        starts[std::size_t(i)] = {&work, i};
        started[std::size_t(i)] = pthread_create(
                                      &threads[std::size_t(i)], &attr,
                                      [](void* arg) -> void* {
                                          auto* s = static_cast<Start*>(arg);
                                          (*s->work)(s->index);
                                          return nullptr;
                                      },
                                      &starts[std::size_t(i)])
                                  == 0;
    }
    pthread_attr_destroy(&attr);
    work(0);
    for (int i = 1; i < count; ++i) {
        if (started[std::size_t(i)])
            pthread_join(threads[std::size_t(i)], nullptr);
        else
            work(i);
    }
}

namespace {

// One chunk's walk.
struct Chunk {
    std::size_t begin = 0, end = 0; // of the stuffed data
    std::size_t stuffed = 0;         // zeros after 0xFF in it, before any marker
    std::size_t marker = SIZE_MAX;   // where the first marker is
    std::uint64_t origin = 0, stop = 0; // bits, unstuffed
    std::vector<RowStart> starts;    // of each MCU it took to begin; the last did not end
    std::vector<std::int16_t> dc;    // where kept: each block's predictor, blocks per start
    std::size_t lastReset = 0;       // starts before this came before a code it could not read
    bool broken = false;
    bool ran = false; // into the end of the data
};

int Category(int v)
{
    v = v < 0 ? -v : v;
    int s = 0;
    while (v) {
        ++s;
        v >>= 1;
    }
    return s;
}

// count DC differences, each of a category the table has a code for, that
// add up to target.
bool PlanDiffs(const bool* has, int count, int target, std::vector<int>* diffs)
{
    diffs->assign(std::size_t(std::max(count, 0)), 0);
    int smallest = 0;
    for (int s = 1; s <= 11 && !smallest; ++s)
        if (has[s])
            smallest = s;
    if (count <= 0 || target < -2047 || target > 2047)
        return count == 0 && target == 0;
    if (!smallest)
        return has[0] && target == 0;
    const int low = 1 << (smallest - 1);
    // The terms left over cancel: zeros, or +low -low.
    auto fill = [&](int from) {
        for (int i = from; i < count; ++i)
            (*diffs)[std::size_t(i)] = has[0] ? 0 : ((i - from) % 2 ? -low : low);
    };
    if (has[Category(target)] && (has[0] || (count - 1) % 2 == 0)) {
        (*diffs)[0] = target;
        fill(1);
        return true;
    }
    // The first terms by reaching sums: sums within +-4096 after k terms.
    const int terms = count <= 8 ? count : (has[0] ? 8 : 8 - (count - 8) % 2);
    constexpr int kRange = 4096, kSpan = 2 * kRange + 1;
    std::vector<int> lo, hi; // the magnitudes each category's codes give, both signs
    if (has[0])
        lo.push_back(0), hi.push_back(0);
    for (int s = 1; s <= 11; ++s)
        if (has[s]) {
            lo.push_back(1 << (s - 1)), hi.push_back((1 << s) - 1);
            lo.push_back(1 - (1 << s)), hi.push_back(-(1 << (s - 1)));
        }
    std::vector<std::vector<int>> seen(std::size_t(terms) + 1); // prefix counts of reached sums
    std::vector<char> reach(kSpan, 0);
    reach[kRange] = 1;
    auto prefix = [&](std::vector<int>* p) {
        p->assign(kSpan + 1, 0);
        for (int i = 0; i < kSpan; ++i)
            (*p)[std::size_t(i) + 1] = (*p)[std::size_t(i)] + reach[std::size_t(i)];
    };
    auto any = [&](const std::vector<int>& p, int from, int to) { // reached sums in [from, to]
        from = std::max(from, -kRange), to = std::min(to, kRange);
        return from <= to && p[std::size_t(to + kRange) + 1] > p[std::size_t(from + kRange)];
    };
    prefix(&seen[0]);
    for (int k = 1; k <= terms; ++k) {
        for (int y = -kRange; y <= kRange; ++y) {
            bool r = false;
            for (std::size_t i = 0; i < lo.size() && !r; ++i)
                r = any(seen[std::size_t(k) - 1], y - hi[i], y - lo[i]);
            reach[std::size_t(y + kRange)] = r;
        }
        prefix(&seen[std::size_t(k)]);
    }
    if (!any(seen[std::size_t(terms)], target, target))
        return false;
    int y = target;
    for (int k = terms; k >= 1; --k) {
        const std::vector<int>& before = seen[std::size_t(k) - 1];
        bool found = false;
        for (std::size_t i = 0; i < lo.size() && !found; ++i) {
            if (!any(before, y - hi[i], y - lo[i]))
                continue;
            for (int x = std::max(-kRange, y - hi[i]); x <= std::min(kRange, y - lo[i]) && !found; ++x)
                if (any(before, x, x)) {
                    (*diffs)[std::size_t(k) - 1] = y - x;
                    y = x;
                    found = true;
                }
        }
        if (!found)
            return false;
    }
    fill(terms);
    return true;
}

// The codes of a table, by symbol.
struct Codes {
    std::uint16_t code[256] = {};
    std::uint8_t length[256] = {}; // 0: no code
};

void MakeCodes(const JHUFF_TBL& t, Codes* c)
{
    int code = 0, k = 0;
    for (int l = 1; l <= 16; ++l) {
        for (int i = 0; i < t.bits[l] && k < 256; ++i, ++k, ++code) {
            c->code[t.huffval[k]] = std::uint16_t(code);
            c->length[t.huffval[k]] = std::uint8_t(l);
        }
        code <<= 1;
    }
}

// Bits out as entropy-coded data: a zero after each 0xFF.
class BitWriter {
public:
    explicit BitWriter(unsigned char* out) : out_(out) {}
    void Put(std::uint32_t v, int count) // count <= 32
    {
        if (count == 0)
            return;
        acc_ = acc_ << count | (v & (0xFFFFFFFFu >> (32 - count)));
        n_ += count;
        while (n_ >= 8) {
            n_ -= 8;
            const unsigned char b = static_cast<unsigned char>(acc_ >> n_);
            *out_++ = b;
            if (b == 0xFF)
                *out_++ = 0;
        }
    }
    // Pads the last byte with ones.
    unsigned char* Finish()
    {
        if (n_)
            Put(0xFF, 8 - n_);
        return out_;
    }

private:
    unsigned char* out_;
    std::uint64_t acc_ = 0;
    int n_ = 0;
};

} // namespace

bool ReadLayout(j_decompress_ptr cinfo, ScanLayout* layout)
{
    if (cinfo->progressive_mode || cinfo->arith_code || cinfo->data_precision != 8
        || cinfo->comps_in_scan != cinfo->num_components || cinfo->comps_in_scan > 4 || cinfo->comps_in_scan < 1)
        return false;
    *layout = ScanLayout();
    layout->comps = cinfo->comps_in_scan;
    int blocks = 0;
    for (int i = 0; i < layout->comps; ++i) {
        const jpeg_component_info* c = cinfo->cur_comp_info[i];
        if (!c || c->dc_tbl_no < 0 || c->dc_tbl_no >= NUM_HUFF_TBLS || c->ac_tbl_no < 0 || c->ac_tbl_no >= NUM_HUFF_TBLS)
            return false;
        layout->dc[i] = cinfo->dc_huff_tbl_ptrs[c->dc_tbl_no];
        layout->ac[i] = cinfo->ac_huff_tbl_ptrs[c->ac_tbl_no];
        if (!layout->dc[i] || !layout->ac[i])
            return false;
        layout->h[i] = layout->comps == 1 ? 1 : c->h_samp_factor;
        layout->v[i] = layout->comps == 1 ? 1 : c->v_samp_factor;
        layout->blocks[i] = layout->h[i] * layout->v[i];
        blocks += layout->blocks[i];
    }
    if (blocks > kMaxBlocks)
        return false;
    const int maxH = cinfo->max_h_samp_factor, maxV = cinfo->max_v_samp_factor;
    if (layout->comps == 1) {
        const jpeg_component_info* c = cinfo->cur_comp_info[0];
        layout->mcusPerRow = int((cinfo->image_width * unsigned(c->h_samp_factor) + unsigned(8 * maxH) - 1) / unsigned(8 * maxH));
        layout->mcuRows = int((cinfo->image_height * unsigned(c->v_samp_factor) + unsigned(8 * maxV) - 1) / unsigned(8 * maxV));
    } else {
        layout->mcusPerRow = int((cinfo->image_width + unsigned(8 * maxH) - 1) / unsigned(8 * maxH));
        layout->mcuRows = int((cinfo->image_height + unsigned(8 * maxV) - 1) / unsigned(8 * maxV));
    }
    return layout->mcusPerRow > 0 && layout->mcuRows > 0;
}

std::uint64_t EntropyScan::WorkingBytes(const ScanLayout& layout, std::uint64_t size, bool keepDc)
{
    const std::uint64_t mcus = std::uint64_t(layout.mcusPerRow) * std::uint64_t(layout.mcuRows);
    int blocks = 0;
    for (int i = 0; i < layout.comps; ++i)
        blocks += layout.blocks[i];
    // Each MCU's start once, and those a chunk walked before it fell into
    // step; where kept, each block's DC in the walk's slots and in the planes.
    return size + kPadding + (mcus + mcus / 8 + 1024) * sizeof(RowStart)
           + (std::uint64_t(layout.mcuRows) + 1) * sizeof(RowStart)
           + (keepDc ? (2 * mcus + mcus / 8 + 1024) * std::uint64_t(blocks) * sizeof(std::int16_t) : 0);
}

bool EntropyScan::Run(const ScanLayout& layout, const unsigned char* data, std::size_t size, int chunks, int carry,
                      bool keepDc)
{
    layout_ = layout;
    rows_.clear();
    for (auto& plane : dc_)
        plane.clear();
    Decoder tables[8];
    Walk walk;
    if (!MakeWalk(layout, tables, &walk))
        return false;
    chunks = int(std::clamp<std::size_t>(std::min<std::size_t>(std::size_t(chunks), size / kLeastChunk), 1, kMaxChunks));

    // Chunks never start just after a 0xFF: a stuffed pair stays in one.
    std::vector<Chunk> parts(static_cast<std::size_t>(chunks));
    for (int t = 0; t < chunks; ++t) {
        std::size_t at = size * std::size_t(t) / std::size_t(chunks);
        if (t > 0)
            at = std::max(at, parts[std::size_t(t) - 1].begin);
        while (at > 0 && at < size && data[at - 1] == 0xFF)
            ++at;
        parts[std::size_t(t)].begin = at;
        if (t > 0)
            parts[std::size_t(t) - 1].end = at;
    }
    parts.back().end = size;

    // The stuffed zeros of each chunk and where the data ends: the first
    // marker (0xFF then neither a zero nor, cautiously, another 0xFF).
    RunOnThreads(chunks, [&](int t) {
        Chunk& c = parts[std::size_t(t)];
        std::size_t at = c.begin;
        while (at < c.end) {
            const void* ff = std::memchr(data + at, 0xFF, c.end - at);
            if (!ff)
                break;
            const std::size_t i = std::size_t(static_cast<const unsigned char*>(ff) - data);
            if (i + 1 >= size || data[i + 1] != 0) {
                c.marker = i;
                break;
            }
            ++c.stuffed;
            at = i + 2;
        }
    });
    std::size_t dataEnd = size, stuffed = 0;
    int used = 0;
    for (Chunk& c : parts) {
        if (c.begin >= dataEnd)
            break;
        c.origin = std::uint64_t(c.begin - stuffed) * 8;
        stuffed += c.stuffed;
        ++used;
        if (c.marker != SIZE_MAX) {
            dataEnd = c.marker;
            c.end = dataEnd;
            break;
        }
    }
    parts.resize(std::size_t(used));
    if (used == 0)
        return false;
    const std::size_t unstuffed = dataEnd - stuffed;
    dataBits_ = std::uint64_t(unstuffed) * 8;
    for (int t = 0; t < used; ++t)
        parts[std::size_t(t)].stop = t + 1 < used ? parts[std::size_t(t) + 1].origin : dataBits_;
    bits_.reset();
    // Left unset but for the padding: every byte before it is written below.
    std::unique_ptr<unsigned char[]> bits(new unsigned char[unstuffed + kPadding]);
    std::memset(bits.get() + unstuffed, 0, kPadding);

    const std::uint64_t mcus = std::uint64_t(layout.mcusPerRow) * std::uint64_t(layout.mcuRows);
    RunOnThreads(used, [&](int t) {
        const Chunk& c = parts[std::size_t(t)];
        Unstuff(data, c.begin, c.end, bits.get() + c.origin / 8);
    });
    walk.bits = bits.get();
    // Each block's predictor, in slots beside the start its MCU began at.
    const auto WalkMcu = [&walk, keepDc](std::uint64_t& pos, std::int32_t* dc, Chunk& c) {
        if (!keepDc)
            return Mcu<false>(walk, pos, dc, nullptr);
        // Grown by doubling: a resize to each slot would cost the walk its pace.
        const std::size_t need = c.starts.size() * std::size_t(walk.blocks);
        if (c.dc.size() < need)
            c.dc.resize(std::max(need, 2 * c.dc.size()));
        return Mcu<true>(walk, pos, dc, c.dc.data() + (c.starts.size() - 1) * std::size_t(walk.blocks));
    };
    // A decode given up stops its walk too, which holds every core.
    const std::atomic<bool>* abandon = AbandonFlagForThisThread();
    std::atomic<bool> abandoned{false};
    RunOnThreads(used, [&](int t) {
        Chunk& c = parts[std::size_t(t)];
        const std::size_t expect = std::size_t(mcus / std::uint64_t(used) + mcus / 64 + 16);
        c.starts.reserve(expect);
        if (keepDc)
            c.dc.resize(expect * std::size_t(walk.blocks));
        RowStart s;
        s.bit = c.origin;
        for (;;) {
            c.starts.push_back(s);
            if ((t + 1 < used && s.bit >= c.stop) || s.bit >= dataBits_)
                break;
            if (abandon && c.starts.size() % 256 == 0 && abandon->load(std::memory_order_relaxed)) {
                abandoned = true;
                break;
            }
            std::uint64_t pos = s.bit;
            if (!WalkMcu(pos, s.dc, c)) {
                // The padding after the last MCU is no code.
                if (pos + 16 > dataBits_) {
                    c.ran = true;
                    break;
                }
                // Before the chunk falls into step a code may make no sense;
                // the first chunk's codes are the true ones.
                if (t == 0) {
                    c.broken = true;
                    break;
                }
                s.bit = (s.bit / 8 + 1) * 8;
                c.lastReset = c.starts.size();
                continue;
            }
            if (pos > dataBits_) {
                c.ran = true;
                break;
            }
            s.bit = pos;
        }
    });
    if (parts[0].broken || abandoned)
        return false;

    // Follow the true MCU starts from chunk to chunk: pieces of each chunk's
    // starts, each MCU's index and DC predictors corrected by where the
    // chunk before fell into step with it.
    struct Piece {
        std::size_t from = 0, to = 0;
        std::uint64_t index = 0; // of the MCU at from
        std::int32_t dc[4] = {};
    };
    std::vector<Piece> pieces(1);
    for (int t = 0;; ++t) {
        Chunk& a = parts[std::size_t(t)];
        Piece& p = pieces.back();
        if (t + 1 == used || a.ran || a.broken) {
            p.to = a.starts.size();
            break;
        }
        Chunk& b = parts[std::size_t(t) + 1];
        std::size_t j = 0;
        bool ended = false;
        for (int steps = 0;; ++steps) {
            RowStart cur = a.starts.back();
            while (j < b.starts.size() && b.starts[j].bit < cur.bit)
                ++j;
            if (j == b.starts.size())
                return false;
            if (b.starts[j].bit == cur.bit && j >= b.lastReset)
                break;
            if (steps >= carry)
                return false;
            std::uint64_t pos = cur.bit;
            if (pos >= dataBits_) {
                ended = true;
                break;
            }
            const bool read = WalkMcu(pos, cur.dc, a);
            if (!read && pos + 16 <= dataBits_)
                return false;
            if (pos > dataBits_ || !read) {
                ended = true;
                break;
            }
            cur.bit = pos;
            a.starts.push_back(cur);
        }
        p.to = a.starts.size() - (ended ? 0 : 1);
        if (ended)
            break;
        Piece next;
        next.from = j;
        next.index = p.index + (p.to - p.from);
        for (int i = 0; i < layout.comps; ++i)
            next.dc[i] = a.starts.back().dc[i] + p.dc[i] - b.starts[j].dc[i];
        pieces.push_back(next);
    }
    const Piece& last = pieces.back();
    // The last start is of an MCU that did not end.
    if (last.index + (last.to - last.from) < mcus + 1)
        return false;

    rows_.resize(std::size_t(layout.mcuRows) + 1);
    std::size_t k = 0;
    for (int r = 0; r <= layout.mcuRows; ++r) {
        const std::uint64_t index = std::uint64_t(r) * std::uint64_t(layout.mcusPerRow);
        while (k + 1 < pieces.size() && pieces[k + 1].index <= index)
            ++k;
        const Piece& p = pieces[k];
        const std::size_t at = p.from + std::size_t(index - p.index);
        if (at >= p.to)
            return false;
        const RowStart& s = parts[k].starts[at];
        RowStart& row = rows_[std::size_t(r)];
        row.bit = s.bit;
        for (int i = 0; i < layout.comps; ++i)
            row.dc[i] = s.dc[i] + p.dc[i];
        if (r > 0 && row.bit <= rows_[std::size_t(r) - 1].bit)
            return false;
    }
    if (keepDc) {
        // Each component's blocks as a plane of their own, row by row: on
        // every chunk's thread, since the first picture waits for them.
        const std::size_t blocks = std::size_t(walk.blocks);
        AssignPlanes(layout, dc_);
        std::atomic<bool> torn{false};
        RunOnThreads(used, [&](int t) {
            const std::uint64_t from = mcus * std::uint64_t(t) / std::uint64_t(used);
            const std::uint64_t to = mcus * std::uint64_t(t + 1) / std::uint64_t(used);
            std::size_t piece = 0;
            for (std::uint64_t m = from; m < to; ++m) {
                while (piece + 1 < pieces.size() && pieces[piece + 1].index <= m)
                    ++piece;
                const Piece& p = pieces[piece];
                const std::size_t at = p.from + std::size_t(m - p.index);
                if (at >= p.to || (at + 1) * blocks > parts[piece].dc.size()) {
                    torn = true;
                    return;
                }
                PutDc(layout, int(m % std::uint64_t(layout.mcusPerRow)), int(m / std::uint64_t(layout.mcusPerRow)),
                      parts[piece].dc.data() + at * blocks, p.dc, dc_);
            }
        });
        if (torn)
            return false;
        for (Chunk& c : parts)
            c.dc = std::vector<std::int16_t>();
    }
    bits_ = std::move(bits);
    return true;
}

bool EntropyScan::WriteRows(int first, int end, Bytes* out) const
{
    if (first < 0 || end <= first || end >= int(rows_.size()))
        return false;
    const RowStart& a = rows_[std::size_t(first)];
    const RowStart& z = rows_[std::size_t(end)];
    std::vector<int> diffs[4];
    Codes dc[4], ac[4];
    std::size_t blocks = 0;
    if (first > 0) {
        for (int i = 0; i < layout_.comps; ++i) {
            MakeCodes(*layout_.dc[i], &dc[i]);
            MakeCodes(*layout_.ac[i], &ac[i]);
            bool has[16];
            for (int s = 0; s < 16; ++s)
                has[s] = dc[i].length[s] != 0;
            const int count = layout_.mcusPerRow * layout_.blocks[i];
            if (!ac[i].length[0] || !PlanDiffs(has, count, a.dc[i], &diffs[i]))
                return false;
            blocks += std::size_t(count);
        }
    }
    // Each block of the row: 16 + 11 bits of DC, 16 of end of block; stuffing may double any byte.
    const std::size_t most = 2 * ((z.bit - a.bit) / 8 + blocks * 6 + 16) + 2;
    const std::size_t at = out->size();
    out->resize(at + most);
    BitWriter w(out->data() + at);
    if (first > 0) {
        std::size_t next[4] = {};
        for (int m = 0; m < layout_.mcusPerRow; ++m)
            for (int i = 0; i < layout_.comps; ++i)
                for (int k = 0; k < layout_.blocks[i]; ++k) {
                    const int d = diffs[i][next[i]++];
                    const int s = Category(d);
                    w.Put(dc[i].code[s], dc[i].length[s]);
                    if (s)
                        w.Put(std::uint32_t(d < 0 ? d + (1 << s) - 1 : d), s);
                    w.Put(ac[i].code[0], ac[i].length[0]);
                }
    }
    std::uint64_t pos = a.bit;
    for (; z.bit - pos >= 32; pos += 32)
        w.Put(std::uint32_t(Peek(bits_.get(), pos) >> 32), 32);
    if (const int rest = int(z.bit - pos))
        w.Put(std::uint32_t(Peek(bits_.get(), pos) >> (64 - rest)), rest);
    unsigned char* tail = w.Finish();
    *tail++ = 0xFF;
    *tail++ = JPEG_EOI;
    out->resize(std::size_t(tail - out->data()));
    return true;
}

bool IntervalsDc(const ScanLayout& layout, const unsigned char* data, const std::vector<std::size_t>& starts,
                 const std::vector<std::size_t>& ends, int interval, int threads, std::vector<std::int16_t>* planes)
{
    Decoder tables[8];
    Walk walk;
    const std::uint64_t mcus = std::uint64_t(layout.mcusPerRow) * std::uint64_t(layout.mcuRows);
    if (interval <= 0 || starts.size() != ends.size() || starts.size() * std::uint64_t(interval) < mcus
        || !MakeWalk(layout, tables, &walk))
        return false;
    AssignPlanes(layout, planes);
    const std::size_t count = starts.size();
    threads = int(std::clamp<std::size_t>(std::size_t(std::max(threads, 1)), 1, count));
    std::atomic<bool> failed{false};
    const std::atomic<bool>* abandon = AbandonFlagForThisThread();
    RunOnThreads(threads, [&](int t) {
        Walk own = walk;
        std::vector<unsigned char> bits;
        for (std::size_t i = count * std::size_t(t) / std::size_t(threads);
             i < count * std::size_t(t + 1) / std::size_t(threads) && !failed
             && !(abandon && abandon->load(std::memory_order_relaxed));
             ++i) {
            // Unstuffed, then padded past what an MCU can read.
            if (ends[i] < starts[i]) {
                failed = true;
                break;
            }
            bits.resize(std::max(bits.size(), ends[i] - starts[i] + kPadding));
            unsigned char* out = Unstuff(data, starts[i], ends[i], bits.data());
            const std::uint64_t length = std::uint64_t(out - bits.data()) * 8;
            std::memset(out, 0, kPadding);
            own.bits = bits.data();
            std::uint64_t pos = 0;
            std::int32_t dc[4] = {};
            std::int16_t kept[kMaxBlocks];
            const std::uint64_t first = std::uint64_t(i) * std::uint64_t(interval);
            for (std::uint64_t m = first; m < std::min(mcus, first + std::uint64_t(interval)); ++m) {
                if (!Mcu<true>(own, pos, dc, kept) || pos > length) {
                    failed = true;
                    break;
                }
                PutDc(layout, int(m % std::uint64_t(layout.mcusPerRow)), int(m / std::uint64_t(layout.mcusPerRow)),
                      kept, nullptr, planes);
            }
        }
    });
    return !failed && !(abandon && abandon->load());
}

} // namespace pictures::jpeg
