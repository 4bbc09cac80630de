#pragma once
// The area-averaged reduction's arithmetic, shared by the reduction of a
// whole picture and by decoders that reduce rows as they make them
// (internal to sorvane_pictures). Each pixel of the result is the mean of
// the source area it covers, byte by byte of four-byte pixels.

#include <QRgb>
#include <QSize>
#include <QtGlobal>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace pictures {

/// Where each source pixel of a line falls among the fewer pixels of the
/// reduced line: the one it starts in and its share there, and its share in
/// the next, in 1/4096 of an output pixel.
struct Tap {
    int out = 0;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
};

/// The taps of a line of from pixels reduced to to pixels (to <= from).
std::vector<Tap> TapsFor(int from, int to);

/// sums += bytes * share, share at most 4096 (a tap's).
void Gather(std::uint32_t* __restrict sums, const uchar* __restrict bytes, std::size_t count, std::uint32_t share);

/// The taps of a line by output pixel: each takes taps source pixels from
/// its start on, the weights of those it does not cover none.
struct Columns {
    int taps = 1;
    std::vector<int> start;             // of each output pixel
    std::vector<std::uint32_t> weights; // taps to each output pixel
};

Columns ColumnsFor(const std::vector<Tap>& across, int dw);

/// One output row from the sums of its source rows (four bytes a pixel,
/// each weighted by its vertical share), reduced across into dst.
void Across(const std::uint32_t* sums, const Columns& columns, uchar* dst);

/// As Across, from the sums of pixels of bytes bytes (3 or 4) whose first
/// three are red, green and blue, into opaque ARGB32 (a fourth byte is
/// left out).
void AcrossRgb(const std::uint32_t* sums, const Columns& columns, int bytes, QRgb* dst);

/// Output rows [first, end) of a reduction down a picture made as its source
/// rows come, in order from FirstRow() while Reaches(y): each row is gathered
/// into the one or two output rows it lies over, and an output row goes to
/// put(row, sums), its sums at full width, once all its source rows are in.
/// A row above the band adds only its share in the band's first row.
class ReducedDown {
public:
    /// length: a source row's bytes.
    ReducedDown(const std::vector<Tap>& down, std::size_t length, int first, int end)
        : down_(down), length_(length), end_(end), done_(first), now_(length, 0), next_(length, 0)
    {
    }

    int FirstRow() const
    {
        int y = 0;
        while (y < int(down_.size()) && down_[std::size_t(y)].out < done_ - 1)
            ++y;
        return y;
    }
    bool Reaches(int y) const { return y < int(down_.size()) && down_[std::size_t(y)].out < end_; }

    template <class Put>
    void Add(int y, const uchar* row, Put&& put)
    {
        const Tap& v = down_[std::size_t(y)];
        if (v.out < done_) {
            if (v.second)
                Gather(now_.data(), row, length_, v.second);
            return;
        }
        while (done_ < v.out)
            Flush(put);
        Gather(now_.data(), row, length_, v.first);
        if (v.second && v.out + 1 < end_)
            Gather(next_.data(), row, length_, v.second);
    }

    /// Hands on the band's rows still open, after the last source row.
    template <class Put>
    void End(Put&& put)
    {
        while (done_ < end_)
            Flush(put);
    }

    /// Output rows handed on, and those before the band.
    int Done() const { return done_; }

private:
    template <class Put>
    void Flush(Put& put)
    {
        put(done_++, static_cast<const std::uint32_t*>(now_.data()));
        std::swap(now_, next_);
        std::fill(next_.begin(), next_.end(), 0);
    }

    const std::vector<Tap>& down_;
    const std::size_t length_;
    const int end_;
    int done_; // the output row now_ gathers
    // Each output pixel's shares add up to exactly one each way, so its sum
    // stays within 255 << 24.
    std::vector<std::uint32_t> now_, next_;
};

/// The least a Scale is handed: the whole picture reduced with its
/// proportions, covering box both ways, each side rounded up; own when it
/// is no larger.
QSize CoveringSize(QSize own, QSize box);

} // namespace pictures
