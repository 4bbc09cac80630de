#include "pictures/PngRows.h"

#include "pictures/PictureHeader.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <pthread.h>
#include <unistd.h>

namespace pictures::png {

namespace {

// Below this many pixels a second thread costs more than it saves.
constexpr std::uint64_t kThreadFromPixels = 1 << 18;
// Its frames are shallow; this leaves room for the C library's own.
constexpr std::size_t kThreadStack = std::size_t(1) << 20;
// Rows between the inflater and the unfilterer: enough that the inflater,
// the slower side, does not wait while the unfilterer is held up a few
// milliseconds (a page of the picture made, the thread put aside), which a
// smaller ring showed as waits of up to 20 ms in a decode.
constexpr std::size_t kRingBytes = std::size_t(2) << 20;
constexpr int kLeastRingRows = 4;
// Rows the inflater makes before it tells the unfilterer, which would
// otherwise be woken for every piece of a chunk.
constexpr std::uint64_t kPublishRows = 4;
// Set in a counter once its side is done.
constexpr std::uint64_t kDone = std::uint64_t(1) << 63;

std::uint32_t BigEndian(const unsigned char* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

int RingRows(std::size_t stride) { return std::max<int>(kLeastRingRows, int(kRingBytes / stride)); }

// The five filters of PNG, undone on the first n bytes of a row of B-byte
// pixels. The left pixel is carried in registers: through memory each
// would wait on the store before it.
template <int B>
void Unfilter(int filter, const unsigned char* raw, const unsigned char* prev, unsigned char* out, int n)
{
    unsigned left[B];
    switch (filter) {
    case 0: std::memcpy(out, raw, std::size_t(n)); return;
    case 1:
        for (int c = 0; c < B; ++c)
            out[c] = raw[c], left[c] = raw[c];
        for (int i = B; i < n; i += B)
#pragma GCC unroll 4
            for (int c = 0; c < B; ++c)
                out[i + c] = std::uint8_t(left[c] = (raw[i + c] + left[c]) & 0xFF);
        return;
    case 2:
        for (int i = 0; i < n; ++i)
            out[i] = std::uint8_t(raw[i] + prev[i]);
        return;
    case 3:
        for (int c = 0; c < B; ++c)
            out[c] = std::uint8_t(left[c] = (raw[c] + (prev[c] >> 1)) & 0xFF);
        for (int i = B; i < n; i += B)
#pragma GCC unroll 4
            for (int c = 0; c < B; ++c)
                out[i + c] = std::uint8_t(left[c] = (raw[i + c] + ((left[c] + prev[i + c]) >> 1)) & 0xFF);
        return;
    case 4:
        for (int c = 0; c < B; ++c)
            out[c] = std::uint8_t(left[c] = (raw[c] + prev[c]) & 0xFF);
        for (int i = B; i < n; i += B) {
#pragma GCC unroll 4
            for (int c = 0; c < B; ++c) {
                const int a = int(left[c]), b = prev[i + c], d = prev[i - B + c];
                const int pa = std::abs(b - d), pb = std::abs(a - d), pc = std::abs(a + b - 2 * d);
                const int predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : d;
                out[i + c] = std::uint8_t(left[c] = unsigned(raw[i + c] + predicted) & 0xFF);
            }
        }
        return;
    }
}

// The unfiltering side: takes whole rows out of the ring as the inflater
// says they are in, and tells it which slots it may fill again.
class Unfilterer {
public:
    Unfilterer(const RowsShape& shape, std::size_t stride, int ringRows,
               const std::function<void(int, const unsigned char*)>& row)
        : shape_(shape), stride_(stride), ringRows_(ringRows), row_(row), ring_(stride * std::size_t(ringRows)),
          prev_(std::size_t(shape.usedBytes), 0), cur_(std::size_t(shape.usedBytes))
    {
    }

    unsigned char* Ring() { return ring_.data(); }
    std::size_t RingBytes() const { return ring_.size(); }

    // The rows the inflater has made, up to the bytes given, without waiting.
    void Drain(std::uint64_t bytes)
    {
        while (handed_ < shape_.rows && !damaged_ && std::uint64_t(handed_ + 1) * stride_ <= bytes)
            Take();
        if (handed_ == shape_.rows || damaged_)
            consumed_.store(std::uint64_t(handed_) | kDone, std::memory_order_release);
    }

    // On its own thread: every row, waiting for each.
    void Run()
    {
        while (handed_ < shape_.rows && !damaged_) {
            const std::uint64_t need = std::uint64_t(handed_ + 1) * stride_;
            std::uint64_t made = produced_.load(std::memory_order_acquire);
            while ((made & ~kDone) < need && !(made & kDone)) {
                produced_.wait(made, std::memory_order_acquire);
                made = produced_.load(std::memory_order_acquire);
            }
            if ((made & ~kDone) < need)
                break;
            Take();
            consumed_.notify_one();
        }
        consumed_.store(std::uint64_t(handed_) | kDone, std::memory_order_release);
        consumed_.notify_one();
    }

    int Handed() const { return handed_; }

    std::atomic<std::uint64_t> produced_{0}; // bytes the inflater has made; kDone once it has stopped
    std::atomic<std::uint64_t> consumed_{0}; // rows taken out of the ring; kDone once no more will be

private:
    void Take()
    {
        const unsigned char* raw = ring_.data() + std::size_t(handed_ % ringRows_) * stride_;
        if (raw[0] > 4) {
            damaged_ = true;
            return;
        }
        if (shape_.channels == 4)
            Unfilter<4>(raw[0], raw + 1, prev_.data(), cur_.data(), shape_.usedBytes);
        else
            Unfilter<3>(raw[0], raw + 1, prev_.data(), cur_.data(), shape_.usedBytes);
        // The slot is free once read; the row handed on is this side's own.
        consumed_.store(std::uint64_t(handed_ + 1), std::memory_order_release);
        row_(handed_, cur_.data());
        std::swap(prev_, cur_);
        ++handed_;
    }

    const RowsShape shape_;
    const std::size_t stride_;
    const int ringRows_;
    const std::function<void(int, const unsigned char*)>& row_;
    std::vector<unsigned char> ring_;
    std::vector<unsigned char> prev_, cur_;
    int handed_ = 0;
    bool damaged_ = false;
};

void* RunUnfilterer(void* arg)
{
    static_cast<Unfilterer*>(arg)->Run();
    return nullptr;
}

// As zlib takes a stream's first two bytes: deflate, a window zlib knows, no
// preset dictionary, the check bits right.
bool ZlibHeaderValid(const unsigned char header[2])
{
    return (header[0] & 0x0F) == 8 && (header[0] >> 4) <= 7 && !(header[1] & 0x20)
           && (unsigned(header[0]) << 8 | header[1]) % 31 == 0;
}

// The inflating side, fed chunk data piece by piece.
class Inflater {
public:
    Inflater(Unfilterer& rows, std::size_t stride, std::uint64_t wanted)
        : rows_(rows), stride_(stride), wanted_(wanted), state_(new inflate_state)
    {
        isal_inflate_init(state_.get());
    }

    // The unfilterer runs on a thread of its own from now on.
    void Threaded() { threaded_ = true; }

    // False once no more is wanted or can come: the stream ended or is
    // damaged, or the rows are all in.
    bool Feed(const unsigned char* data, std::size_t length)
    {
        while (headerBytes_ < 2 && length > 0) {
            header_[headerBytes_++] = *data++;
            --length;
            if (headerBytes_ == 2 && !ZlibHeaderValid(header_))
                return false;
        }
        state_->next_in = const_cast<unsigned char*>(data);
        state_->avail_in = std::uint32_t(length);
        bool outputFull = false;
        // Output the inflater holds back for want of room comes before more input.
        while (state_->avail_in > 0 || outputFull) {
            const std::uint64_t room = Room();
            if (room == 0 || made_ >= wanted_)
                return false;
            const std::size_t at = std::size_t(made_ % rows_.RingBytes());
            const auto span = std::uint32_t(std::min<std::uint64_t>({room, rows_.RingBytes() - at, wanted_ - made_}));
            state_->next_out = rows_.Ring() + at;
            state_->avail_out = span;
            const int result = isal_inflate(state_.get());
            made_ += span - state_->avail_out;
            outputFull = state_->avail_out == 0;
            Publish(false);
            if (result < 0 || state_->block_state == ISAL_BLOCK_FINISH)
                return false;
        }
        return made_ < wanted_;
    }

    // No more data comes: the unfilterer takes what was made and stops.
    void Finish()
    {
        if (!threaded_) {
            rows_.Drain(made_);
            return;
        }
        rows_.produced_.store(made_ | kDone, std::memory_order_release);
        rows_.produced_.notify_one();
    }

private:
    // Free ring bytes, once waited for while the ring is full; 0 when the
    // unfilterer has stopped.
    std::uint64_t Room()
    {
        for (;;) {
            const std::uint64_t taken = rows_.consumed_.load(std::memory_order_acquire);
            if (taken & kDone)
                return 0;
            const std::uint64_t room = rows_.RingBytes() - (made_ - taken * stride_);
            if (room > 0 || !threaded_)
                return room;
            Publish(true);
            rows_.consumed_.wait(taken, std::memory_order_acquire);
        }
    }

    // Tells the unfilterer what is in; without a thread of its own, it takes
    // the rows here and now.
    void Publish(bool now)
    {
        if (!threaded_) {
            rows_.Drain(made_);
            return;
        }
        if (!now && made_ - published_ < kPublishRows * stride_)
            return;
        published_ = made_;
        rows_.produced_.store(made_, std::memory_order_release);
        rows_.produced_.notify_one();
    }

    Unfilterer& rows_;
    const std::size_t stride_;
    const std::uint64_t wanted_;
    bool threaded_ = false;
    std::unique_ptr<inflate_state> state_;
    unsigned char header_[2] = {0, 0};
    int headerBytes_ = 0;
    std::uint64_t made_ = 0;
    std::uint64_t published_ = 0;
};

} // namespace

std::size_t Source::View(const unsigned char** data)
{
    if (at < bufferStart || at >= bufferStart + bufferLength) {
        if (at >= end)
            return 0;
        const std::size_t want = std::size_t(std::min<std::uint64_t>(buffer.size(), end - at));
        const ssize_t n = header::ReadAt(fd, at, buffer.data(), want);
        if (n < 0)
            failed = true;
        if (n <= 0)
            return 0;
        bufferStart = at;
        bufferLength = std::size_t(n);
    }
    *data = buffer.data() + (at - bufferStart);
    return std::size_t(bufferStart + bufferLength - at);
}

bool Source::Read(void* dest, std::size_t length)
{
    auto* out = static_cast<unsigned char*>(dest);
    while (length > 0) {
        const unsigned char* data;
        const std::size_t n = std::min(View(&data), length);
        if (n == 0)
            return false;
        std::memcpy(out, data, n);
        at += n;
        out += n;
        length -= n;
    }
    return true;
}

std::uint64_t UnpackBytes(const RowsShape& shape)
{
    const std::size_t stride = 1 + std::size_t(shape.width) * std::size_t(shape.channels);
    return std::uint64_t(stride) * std::uint64_t(RingRows(stride)) + 2 * std::uint64_t(shape.usedBytes)
           + sizeof(inflate_state) + kThreadStack;
}

int UnpackRows(Source& source, const RowsShape& shape, const std::function<void(int, const unsigned char*)>& row,
               const std::function<bool()>& keepGoing)
{
    if (shape.rows <= 0)
        return 0;
    const std::size_t stride = 1 + std::size_t(shape.width) * std::size_t(shape.channels);
    const int ringRows = RingRows(stride);
    // Everything allocated before the thread starts, which nothing could stop once it waits.
    Unfilterer rows(shape, stride, ringRows, row);
    Inflater inflater(rows, stride, std::uint64_t(stride) * std::uint64_t(shape.rows));
    pthread_t thread{};
    bool threaded = false;
    if (std::uint64_t(shape.width) * std::uint64_t(shape.rows) >= kThreadFromPixels) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kThreadStack);
        threaded = pthread_create(&thread, &attr, RunUnfilterer, &rows) == 0;
        pthread_attr_destroy(&attr);
    }
    if (threaded)
        inflater.Threaded();

    // The chunks before the first IDAT were read by libspng already; the
    // IDATs follow one another, and the first other chunk ends the data.
    bool inData = false;
    std::uint32_t left = 0; // of the chunk's data
    std::uint32_t crc = 0;
    for (;;) {
        if (left == 0) {
            unsigned char bytes[8];
            if (inData) {
                if (!source.Read(bytes, 4) || BigEndian(bytes) != crc)
                    break;
            }
            if (!source.Read(bytes, 8))
                break;
            const std::uint32_t length = BigEndian(bytes);
            if (length > 0x7FFFFFFF)
                break;
            const bool idat = std::memcmp(bytes + 4, "IDAT", 4) == 0;
            if (!idat) {
                if (inData)
                    break;
                source.at += std::uint64_t(length) + 4;
                continue;
            }
            inData = true;
            left = length;
            crc = crc32_gzip_refl(0, bytes + 4, 4);
            continue;
        }
        if (!keepGoing())
            break;
        const unsigned char* data;
        const std::size_t n = std::min<std::size_t>(source.View(&data), left);
        if (n == 0)
            break;
        crc = crc32_gzip_refl(crc, data, n);
        source.at += n;
        left -= std::uint32_t(n);
        if (!inflater.Feed(data, n))
            break;
    }
    inflater.Finish();
    if (threaded)
        pthread_join(thread, nullptr);
    return rows.Handed();
}

} // namespace pictures::png
