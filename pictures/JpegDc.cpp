/*
 * Builds a picture at an eighth of the size of a progressive JPEG from its DC coefficients alone,
 * so the AC scans are stepped over and no inverse DCT is run. DcPicture walks the markers, gathers
 * tables and frame layout in local state, decodes the first DC scans into one plane per component
 * and hands the planes to EighthOfDc, which makes grey or RGB pixels of them. StretchEighth
 * resamples such an eighth to a wanted part, size and orientation; UprightEighth only turns it. A
 * null QImage stands for input not handled, a picture that could not be made or a raised stop
 * flag.
 */
#include "pictures/JpegDc.h"

#include "pictures/JpegHuffman.h"
#include "pictures/JpegScan.h"
#include "pictures/PictureMemory.h"
#include "pictures/PictureOrientation.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pictures::jpeg {

namespace {

// Bytes of zeros after a scan's data: what the look ahead of an MCU's codes
// (10 of at most 31 bits each) reads past its last one.
constexpr std::size_t kPadding = 64;

// A DC table as its segment defines it, until another takes its number.
struct DcTable {
    bool defined = false;
    JHUFF_TBL raw{};
};

// One colour component of the frame. h and v are its sampling factors, and dc holds one value per
// 8x8 block, row by row, starting at zero so that blocks a broken scan never reaches come out as
// mid-level samples.
struct Component {
    int id = 0;
    int h = 1, v = 1;
    int table = 0; // quantisation
    int width = 0; // of its plane, in blocks
    int height = 0;
    std::vector<std::int16_t> dc;
};

// Blocks an MCU of an interleaved scan may hold.
constexpr int kMaxMcuBlocks = 10;

// The next DC difference, as the table codes it; false at a code it does not have.
inline bool DcDifference(Bits& bits, const Decoder& d, int* diff)
{
    const std::uint64_t v = bits.Top();
    int length = 0;
    // The symbol is the number of extra bits that follow the code. With length 3 and size 4,
    // shifting left by 3 drops the code and shifting right by 60 leaves the four bits; 0101 then
    // stands for -10. Size 0 means no change and is handled apart, because a shift by 64 is
    // undefined.
    const int size = SymbolAt(d, v, &length);
    if (size < 0)
        return false;
    *diff = size ? Extend(int((v << length) >> (64 - size)), size) : 0;
    bits.Skip(length + size);
    // Refilled after each difference, since the next call takes its code and its extra bits from a
    // single look at Top.
    bits.Refill();
    return true;
}

// Past entropy-coded data to the next marker that is not a restart.
const unsigned char* SkipData(const unsigned char* p, const unsigned char* end)
{
    // A stuffed FF 00 and the restart markers D0 to D7 belong to the data and are passed over.
    // Without a further marker the result is end, so a truncated scan runs to the end of the
    // buffer.
    while (p + 1 < end) {
        if (p[0] == 0xFF && p[1] != 0 && p[1] != 0xFF && !(p[1] >= 0xD0 && p[1] <= 0xD7))
            return p;
        // One byte at a time, even at FF FF, because the second FF may itself begin the marker.
        ++p;
    }
    return end;
}

unsigned char Clamp(int v) { return static_cast<unsigned char>(std::clamp(v, 0, 255)); }

constexpr int kCoarseBandRows = 128;
constexpr int kCoarseThreads = 4;

// Where each output pixel of a stretch from n source pixels to m falls, in
// 1/256 of a source pixel: the left one and the weight of the right one.
void Spread(double from, double length, int n, int m, std::vector<int>* left, std::vector<int>* weight)
{
    left->resize(std::size_t(m));
    weight->resize(std::size_t(m));
    for (int i = 0; i < m; ++i) {
        // Pixel centres are matched, hence the two halves. Stretching 10 pixels to 20 from 0, i =
        // 1 falls at 1.5 * 0.5 - 0.5 = 0.25: left 0, weight 64. The clamp holds the outermost
        // pixels to the source's edge, and the last source pixel gets weight 0 as it has no right
        // neighbour.
        const double at = std::clamp(from + (i + 0.5) * length / m - 0.5, 0.0, double(n - 1));
        const int l = std::min(int(at), n - 1);
        (*left)[std::size_t(i)] = l;
        (*weight)[std::size_t(i)] = l + 1 < n ? int((at - l) * 256 + 0.5) : 0;
    }
}

} // namespace

// Takes a whole JPEG in memory, which must stay unchanged during the call. Data that stops early
// still gives a picture once the frame header has been read, made from the blocks decoded so far.
// stop is polled once per row of blocks or MCUs, so a raised flag takes effect within a row.
QImage DcPicture(const unsigned char* data, std::size_t size, const std::atomic<bool>& stop)
{
    const unsigned char* p = data;
    const unsigned char* const end = data + size;
    if (size < 4 || p[0] != 0xFF || p[1] != 0xD8)
        return {};
    p += 2;
    int quant[4] = {};
    DcTable tables[4];
    std::vector<Component> comps;
    int width = 0, height = 0, maxH = 1, maxV = 1, restart = 0;
    bool rgb = false, frame = false;
    int dcScans = 0;
    // Each segment needs four bytes to be looked at: the marker's two and the length's two.
    while (p + 4 <= end) {
        if (p[0] != 0xFF)
            return {};
        const int marker = p[1];
        // Extra FF bytes may pad the space before a marker; stepping one byte lets the last of
        // them begin it.
        if (marker == 0xFF) {
            ++p;
            continue;
        }
        if (marker == 0xD9)
            break;
        const std::size_t length = std::size_t(p[2]) << 8 | p[3];
        // The length counts its own two bytes but not the marker's, so less than 2 is malformed
        // and the whole segment takes 2 + length bytes.
        if (length < 2 || std::size_t(end - p) < 2 + length)
            return {};
        const unsigned char* s = p + 4;
        const unsigned char* const segEnd = p + 2 + length;
        // Moved on before the segment is read, so every branch may leave it alone; only a scan has
        // to move p further, over its entropy-coded data.
        p = segEnd;
        if (marker == 0xDB) {
            while (s < segEnd) {
                const int precision = s[0] >> 4, id = s[0] & 15;
                // One id byte and 64 entries of one byte, or of two when precision is set. Only
                // the first entry is kept, as it is the one that scales the DC coefficient.
                const std::size_t n = precision ? 129 : 65;
                if (id > 3 || std::size_t(segEnd - s) < n)
                    return {};
                quant[id] = precision ? s[1] << 8 | s[2] : s[1];
                s += n;
            }
        } else if (marker == 0xC4) {
            while (segEnd - s >= 17) {
                const int cls = s[0] >> 4, id = s[0] & 15;
                int total = 0;
                for (int i = 0; i < 16; ++i)
                    total += s[1 + i];
                // The total is checked against 256 before the copy below, because huffval has room
                // for no more symbols than that.
                if (id > 3 || total > 256 || segEnd - s < 17 + total)
                    return {};
                if (cls == 0) {
                    DcTable& t = tables[id];
                    t.raw = JHUFF_TBL{};
                    // Copied from index 1 since bits[k] counts the codes of k bits and bits[0] is
                    // unused.
                    std::memcpy(t.raw.bits + 1, s + 1, 16);
                    std::memcpy(t.raw.huffval, s + 17, std::size_t(total));
                    t.defined = true;
                }
                s += 17 + total;
            }
        } else if (marker == 0xC2) {
            // Only 8-bit samples and a single frame header are accepted. Refusing a second one
            // also means comps stops growing here, so the pointers a scan takes into it stay
            // valid.
            if (length < 8 || s[0] != 8 || frame)
                return {};
            height = s[1] << 8 | s[2];
            width = s[3] << 8 | s[4];
            const int n = s[5];
            if ((n != 1 && n != 3) || length < 8 + 3 * std::size_t(n) || width == 0 || height == 0)
                return {};
            for (int i = 0; i < n; ++i) {
                Component c;
                c.id = s[6 + 3 * i];
                c.h = s[7 + 3 * i] >> 4;
                c.v = s[7 + 3 * i] & 15;
                c.table = s[8 + 3 * i] & 3;
                if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4)
                    return {};
                maxH = std::max(maxH, c.h);
                maxV = std::max(maxV, c.v);
                comps.push_back(std::move(c));
            }
            // Planes are rounded up to whole MCUs, so that an interleaved scan has a place for its
            // padding blocks. A width of 100 with maxH 2 gives 115 / 16 = 7 MCUs: 14 blocks across
            // for h = 2 and 7 for h = 1.
            const int mcusW = (width + 8 * maxH - 1) / (8 * maxH), mcusH = (height + 8 * maxV - 1) / (8 * maxV);
            for (Component& c : comps) {
                c.width = mcusW * c.h;
                c.height = mcusH * c.v;
                c.dc.assign(std::size_t(c.width) * std::size_t(c.height), 0);
            }
            frame = true;
        } else if ((marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)) {
            // The other frame types, baseline among them, are refused. C4, C8 and CC lie in the
            // same range but do not start a frame.
            return {};
        } else if (marker == 0xDD && length >= 4) {
            restart = s[0] << 8 | s[1];
        } else if (marker == 0xEE && length >= 14 && std::memcmp(s, "Adobe", 5) == 0) {
            // The transform byte is the last of the 12 that a length of 14 guarantees. Zero says
            // that the components are stored as RGB, without conversion to YCbCr.
            rgb = s[11] == 0;
        } else if (marker == 0xDA) {
            if (!frame || length < 6)
                return {};
            const int n = s[0];
            if (n < 1 || n > int(comps.size()) || length < 6 + 2 * std::size_t(n))
                return {};
            Component* in[4] = {};
            int dcTable[4] = {};
            for (int i = 0; i < n; ++i) {
                for (Component& c : comps)
                    if (c.id == s[1 + 2 * i])
                        in[i] = &c;
                dcTable[i] = s[2 + 2 * i] >> 4 & 3;
                // A missing component or table is only noted here, not refused: an AC scan may
                // name a DC table that was never defined, and such a scan is skipped anyway.
                if (!in[i] || !tables[dcTable[i]].defined)
                    in[i] = nullptr;
            }
            const int ss = s[1 + 2 * n], ah = s[3 + 2 * n] >> 4, al = s[3 + 2 * n] & 15;
            // Scans that start past coefficient 0 carry AC data, and a nonzero ah marks a
            // refinement. Refinement bits are left out, so values keep the precision of the first
            // DC scan.
            if (ss != 0 || ah != 0) {
                p = SkipData(p, end);
                continue;
            }
            // Each decodes every block: a file of many is not worth it.
            if (++dcScans > int(comps.size()))
                break;
            for (int i = 0; i < n; ++i)
                if (!in[i])
                    return {};
            // Its codes from a table of their own, over the data without its stuffing.
            Decoder decoders[4];
            for (int i = 0; i < n; ++i)
                if (!Build(tables[dcTable[i]].raw, jpeg::Table::Dc, &decoders[i]))
                    return {};
            const unsigned char* const dataEnd = SkipData(p, end);
            // Zeros after it for what is read past its last code.
            std::vector<unsigned char> data(std::size_t(dataEnd - p) + kPadding, 0);
            // The copy is needed because unstuffing rewrites the bytes in place, while the
            // caller's data is const.
            std::memcpy(data.data(), p, std::size_t(dataEnd - p));
            std::vector<std::uint64_t> intervals;
            UnstuffInPlace(data.data(), std::size_t(dataEnd - p), &intervals);
            p = dataEnd;
            const std::uint64_t dataBits = intervals.back();
            Bits bits(data.data(), 0);
            int pred[4] = {};
            int count = 0;
            std::size_t interval = 0;
            // Past a restart marker: the predictors start again, the data at the next interval.
            auto next = [&] {
                // With restart 4, the fourth call jumps to intervals[1] and clears the predictors.
                // At a restart of 0 nothing is counted and the scan is one interval.
                if (restart && ++count == restart) {
                    count = 0;
                    std::fill(std::begin(pred), std::end(pred), 0);
                    // The last entry is the data's end, no interval.
                    if (++interval + 1 >= intervals.size())
                        return false;
                    bits = Bits(data.data(), intervals[interval]);
                }
                return true;
            };
            // A code the table does not have or data read past its end breaks
            // the scan: what it left is still the picture so far.
            bool broken = false;
            int diff = 0;
            if (n == 1) {
                Component& c = *in[0];
                // A scan of one component covers only the blocks its own samples need, not the MCU
                // padding. A width of 17 with h = maxH = 2 gives 3 blocks a row, though the plane
                // is 4 wide; reading 4 would put every later row out of step.
                const int bw = ((width * c.h + maxH - 1) / maxH + 7) / 8;
                const int bh = ((height * c.v + maxV - 1) / maxV + 7) / 8;
                for (int by = 0; by < bh && !broken && !stop; ++by) {
                    std::int16_t* const row = by < c.height ? c.dc.data() + std::size_t(by) * std::size_t(c.width) : nullptr;
                    for (int bx = 0; bx < bw; ++bx) {
                        if (!DcDifference(bits, decoders[0], &diff) || bits.Pos() > dataBits) {
                            broken = true;
                            break;
                        }
                        // Differences are added up from block to block, so even a block that is
                        // not stored has to be decoded. The value is scaled by al: -3 with al 1
                        // becomes -6.
                        pred[0] += diff;
                        if (row && bx < c.width)
                            row[bx] = std::int16_t(pred[0] * (1 << al));
                        // The value is stored before this call, so when the data ends exactly at a
                        // restart boundary the last block is kept although the scan counts as
                        // broken.
                        if (!next()) {
                            broken = true;
                            break;
                        }
                    }
                }
            } else {
                // The blocks of one MCU: their component and where they lie in it.
                int comp[kMaxMcuBlocks], dx[kMaxMcuBlocks], dy[kMaxMcuBlocks], blocks = 0;
                // This order, component by component and then row by row inside each, is the order
                // in which the blocks are coded. It is worked out once and reused for every MCU.
                for (int i = 0; i < n; ++i)
                    for (int v = 0; v < in[i]->v; ++v)
                        for (int h = 0; h < in[i]->h; ++h) {
                            if (blocks == kMaxMcuBlocks)
                                return {};
                            comp[blocks] = i;
                            dx[blocks] = h;
                            dy[blocks++] = v;
                        }
                const int mcusW = (width + 8 * maxH - 1) / (8 * maxH), mcusH = (height + 8 * maxV - 1) / (8 * maxV);
                for (int my = 0; my < mcusH && !broken && !stop; ++my)
                    for (int mx = 0; mx < mcusW; ++mx) {
                        for (int b = 0; b < blocks; ++b) {
                            const int i = comp[b];
                            if (!DcDifference(bits, decoders[i], &diff)) {
                                broken = true;
                                break;
                            }
                            pred[i] += diff;
                            Component& c = *in[i];
                            const int bx = mx * c.h + dx[b], by = my * c.v + dy[b];
                            if (bx < c.width && by < c.height)
                                c.dc[std::size_t(by) * std::size_t(c.width) + std::size_t(bx)] =
                                    std::int16_t(pred[i] * (1 << al));
                        }
                        // The end of the data is checked once per MCU, so up to 10 * 31 = 310 bits
                        // may be read beyond it, which the 512 bits of kPadding cover.
                        if (broken || bits.Pos() > dataBits || !next()) {
                            broken = true;
                            break;
                        }
                    }
            }
            if (stop)
                return {};
        }
    }
    if (!frame)
        return {};

    // The planes only point into comps, which outlives the call below; the picture has its own
    // pixels.
    std::vector<DcPlane> planes;
    for (const Component& c : comps)
        planes.push_back({c.dc.data(), c.width, c.height, c.h, c.v, quant[c.table]});
    return EighthOfDc(planes.data(), int(planes.size()), width, height, maxH, maxV, rgb);
}

// Expects one plane for grey or three for colour, with maxH and maxV the largest sampling factors
// of the frame. Planes with smaller factors are enlarged by repeating their blocks: with h = 1 and
// maxH = 2, columns 4 and 5 both read block 2.
QImage EighthOfDc(const DcPlane* planes, int count, int width, int height, int maxH, int maxV, bool rgb)
{
    if ((count != 1 && count != 3) || width <= 0 || height <= 0)
        return {};
    const int w = (width + 7) / 8, h = (height + 7) / 8;
    const bool grey = count == 1;
    // Where a helper can hand it on as it is: a fitted box stretches it.
    QImage out = NewPicture(QSize(w, h), grey ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
    if (out.isNull())
        return {};
    // The block under each column of the eighth, worked out once per component.
    std::vector<std::vector<int>> columns(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < columns.size(); ++i) {
        columns[i].resize(std::size_t(w));
        for (int x = 0; x < w; ++x)
            columns[i][std::size_t(x)] = std::min(planes[i].width - 1, x * planes[i].h / maxH);
    }
    // In bands of rows on a few threads, beside a decode that has the rest.
    const int bands = std::clamp(h / kCoarseBandRows, 1, kCoarseThreads);
    // Fetched once before the threads start, because bits() may detach the image and must not do
    // so from several threads.
    uchar* const bits = out.bits();
    const std::size_t stride = std::size_t(out.bytesPerLine());
    RunOnThreads(bands, [&](int band) {
        const std::int16_t* rows[3] = {};
        auto sample = [&](std::size_t i, int x) {
            // The DC coefficient is eight times the block's mean, centred on zero. A dc of 40 with
            // quant 3 gives (120 + 4) >> 3 = 15, and so a sample of 143.
            const int dc = rows[i][columns[i][std::size_t(x)]];
            return std::clamp(((dc * planes[i].quant + 4) >> 3) + 128, 0, 255);
        };
        // Neighbouring bands share the same bound, so no row is missed or written twice: 300 rows
        // make 2 bands, 0 to 149 and 150 to 299.
        for (int y = h * band / bands; y < h * (band + 1) / bands; ++y) {
            for (std::size_t i = 0; i < columns.size(); ++i) {
                const DcPlane& c = planes[i];
                rows[i] = c.dc + std::size_t(std::min(c.height - 1, y * c.v / maxV)) * std::size_t(c.width);
            }
            uchar* row = bits + std::size_t(y) * stride;
            if (grey) {
                for (int x = 0; x < w; ++x)
                    row[x] = Clamp(sample(0, x));
                continue;
            }
            auto* px = reinterpret_cast<QRgb*>(row);
            for (int x = 0; x < w; ++x) {
                const int a = sample(0, x), b = sample(1, x), c = sample(2, x);
                if (rgb) {
                    px[x] = qRgb(a, b, c);
                    continue;
                }
                // The JFIF conversion in 16-bit fixed point.
                const int cb = b - 128, cr = c - 128;
                // For a = 100 and cr = 50 the red term is 4626818 >> 16 = 70, giving 170. Green
                // subtracts its sum, so its rounding half is subtracted inside the shift.
                px[x] = qRgb(Clamp(a + ((91881 * cr + 32768) >> 16)),
                             Clamp(a - ((22554 * cb + 46802 * cr - 32768) >> 16)), Clamp(a + ((116130 * cb + 32768) >> 16)));
            }
        }
    });
    return out;
}

// part is in own-size pixels of the upright picture and size is that of the upright result, while
// dc and stored are as the file stores them. format must be dc's own, as nothing is converted
// here.
QImage StretchEighth(const QImage& dc, QSize stored, int orientation, const QRect& part, QSize size,
                     QImage::Format format, const std::atomic<bool>& stop)
{
    if (dc.isNull() || dc.format() != format || size.isEmpty())
        return {};
    // The region of the stored frame the full picture shows, stretched
    // from the eighth with its exact offsets, then turned upright.
    const QRect region = StoredRect(stored, orientation, part);
    // The stretching runs in the stored orientation, so a quarter turn swaps the target's sides
    // until the writer turns the rows.
    const QSize out = SwapsAxes(orientation) ? size.transposed() : size;
    const int bpp = dc.depth() / 8;
    std::vector<int> x0, xw, y0, yw;
    // For a region from 80, 400 wide, shown 200 wide, the first pixel falls at 10 + 0.125 - 0.5 =
    // 9.625: left 9, weight 160.
    Spread(region.left() / 8.0, region.width() / 8.0, dc.width(), out.width(), &x0, &xw);
    Spread(region.top() / 8.0, region.height() / 8.0, dc.height(), out.height(), &y0, &yw);
    QImage picture = NewPicture(size, format);
    if (!picture.isNull()) {
        const std::size_t length = std::size_t(out.width()) * std::size_t(bpp);
        // The stretch is most of the coarse picture's time: bands of rows on a few threads.
        const int bands = std::clamp(out.height() / kCoarseBandRows, 1, kCoarseThreads);
        jpeg::RunOnThreads(bands, [&](int band) {
            UprightWriter writer(&picture, orientation, out.width(), out.height(), bpp);
            // Each source row stretched across once, kept while two output rows blend it.
            std::vector<unsigned char> across[2] = {std::vector<unsigned char>(length),
                                                    std::vector<unsigned char>(length)};
            int held[2] = {-1, -1};
            auto stretch = [&](int y) -> const unsigned char* {
                // Rows y and y + 1 differ in parity, so they never share a slot and top stays
                // valid while bottom is made. Moving from rows 4 and 5 to 5 and 6 stretches only
                // row 6.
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
            for (int j = out.height() * band / bands; j < last && !stop; ++j) {
                const int y = y0[std::size_t(j)];
                const unsigned char* top = stretch(y);
                const unsigned char* bottom = stretch(std::min(dc.height() - 1, y + 1));
                const unsigned wy = unsigned(yw[std::size_t(j)]);
                // The weights add up to 256 and the 128 rounds: 100 and 200 with weight 64 give
                // 32128 >> 8 = 125.
                for (std::size_t k = 0; k < length; ++k)
                    row[k] = static_cast<unsigned char>((top[k] * (256 - wy) + bottom[k] * wy + 128) >> 8);
                const unsigned char* rows[1] = {row.data()};
                writer.Put(j, rows, 1);
            }
        });
    }
    // A raised flag may have left rows unwritten, so the picture is dropped rather than returned
    // in part.
    return stop ? QImage() : picture;
}

QImage UprightEighth(const QImage& dc, QSize stored, int orientation, QImage::Format format,
                     const std::atomic<bool>& stop)
{
    if (dc.isNull() || dc.format() != format)
        return {};
    // Already upright, so dc is returned itself, sharing its pixels.
    if (orientation <= 1)
        return dc;
    // The target has the eighth's own dimensions, turned where needed. When the stored sides are
    // multiples of 8, each position falls on a source pixel with weight 0, so the pixels are moved
    // without blending.
    return StretchEighth(dc, stored, orientation, QRect(QPoint(0, 0), UprightSize(stored, orientation)),
                         SwapsAxes(orientation) ? dc.size().transposed() : dc.size(), format, stop);
}

} // namespace pictures::jpeg
