#pragma once
// The entropy-coded data of a baseline JPEG without restart markers, walked
// on several threads at once (internal to sorvane_pictures). Each thread
// starts on a chunk of the data as if an MCU began there; Huffman codes fall
// back into step within a few symbols, and where a thread meets an MCU start
// the thread before it reached, the rest of its walk is the true one. What
// comes out is where each MCU row's data starts and the DC predictors there,
// so that the rows can be decoded as JPEGs of their own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <jpeglib.h>

namespace pictures::jpeg {

// Bytes whose vector grows without zeroing what is written over next.
template <class T>
struct UnsetAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <class U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept
    {
    }
    template <class U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a)
    {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
using Bytes = std::vector<unsigned char, UnsetAllocator<unsigned char>>;

// Runs work(0) .. work(count - 1), each on a thread of its own but the first
// (or here, when no thread can be had).
void RunOnThreads(int count, const std::function<void(int)>& work);

// The single interleaved scan as libjpeg read it from the header.
struct ScanLayout {
    int comps = 0;
    int blocks[4] = {}; // per MCU, of each component in scan order
    int h[4] = {}, v[4] = {}; // its blocks across and down an MCU
    const JHUFF_TBL* dc[4] = {};
    const JHUFF_TBL* ac[4] = {};
    int mcusPerRow = 0;
    int mcuRows = 0;
};

// After jpeg_read_header: false unless the file is one scan of all its
// components with tables the walk and the rows' prefix can use.
bool ReadLayout(j_decompress_ptr cinfo, ScanLayout* layout);

struct RowStart {
    std::uint64_t bit = 0; // into the data without its stuffed zeros
    std::int32_t dc[4] = {};
};

class EntropyScan {
public:
    // A thread's walk may run on past its chunk this many MCUs to meet the next one's.
    static constexpr int kCarry = 4096;

    // Walks data (the bytes after the scan header) on chunks threads. False
    // when the walk cannot tell every row's start for sure (a chunk that does
    // not fall into step, a broken code, data that ends early): then nothing
    // may be decoded from it. With keepDc, Dc then gives each block's DC.
    bool Run(const ScanLayout& layout, const unsigned char* data, std::size_t size, int chunks, int carry = kCarry,
             bool keepDc = false);

    // Component comp's quantised DC coefficients (in scan order), a block
    // each, in rows of mcusPerRow * h blocks, mcuRows * v of them; empty
    // unless Run kept them.
    const std::vector<std::int16_t>& Dc(int comp) const { return dc_[comp]; }
    const std::vector<std::int16_t>* Planes() const { return dc_; }

    // Where each MCU row starts, and one more entry: where the last ends.
    const std::vector<RowStart>& Rows() const { return rows_; }

    // Entropy-coded data that decodes as MCU rows [first, end): unless first
    // is 0, after one row of blocks with only a DC coefficient that brings the
    // predictors to those of first. Stuffed, padded and ended with an EOI.
    // False when the DC table cannot make that row.
    bool WriteRows(int first, int end, Bytes* out) const;

    // What Run holds beside the data, for a file of size bytes.
    static std::uint64_t WorkingBytes(const ScanLayout& layout, std::uint64_t size, bool keepDc = false);

private:
    ScanLayout layout_;
    std::unique_ptr<unsigned char[]> bits_; // the data unstuffed, padded with zeros
    std::uint64_t dataBits_ = 0;
    std::vector<RowStart> rows_;
    std::vector<std::int16_t> dc_[4];
};

// Each block's quantised DC, as EntropyScan::Dc lays them out, of a scan in
// restart intervals of interval MCUs each: interval i's entropy-coded data is
// data[starts[i], ends[i]), stuffed. On threads at once; false at a code the
// tables do not have or data that runs out, or once the decode on this thread
// is given up.
bool IntervalsDc(const ScanLayout& layout, const unsigned char* data, const std::vector<std::size_t>& starts,
                 const std::vector<std::size_t>& ends, int interval, int threads, std::vector<std::int16_t>* planes);

} // namespace pictures::jpeg
