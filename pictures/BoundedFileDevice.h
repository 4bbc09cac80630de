#pragma once
// A read-only QIODevice over an open descriptor that ends at a limit, so that
// a decoder which reads "everything" reads no further than the picture can
// need, whatever lies beyond (internal to sorvane_pictures).

#include <QIODevice>

#include <cstdint>

namespace pictures {

class BoundedFileDevice : public QIODevice {
public:
    /// fd stays the caller's; the device ends at min(fileSize, limit).
    BoundedFileDevice(int fd, std::uint64_t fileSize, std::uint64_t limit);

    bool isSequential() const override { return false; }
    qint64 size() const override { return qint64(end_); }
    bool seek(qint64 pos) override;
    /// A read failed (as against the end being reached), or the decode was
    /// abandoned, which fails every read from then on.
    bool failed() const { return failed_; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    int fd_;
    std::uint64_t end_;
    std::uint64_t at_ = 0;
    bool failed_ = false;
    // Decoders ask for a few bytes at a time; one pread serves many of them.
    std::uint64_t cacheStart_ = 0;
    std::uint64_t cacheLength_ = 0;
    char cache_[64 * 1024];
};

} // namespace pictures
