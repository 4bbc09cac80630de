/*
 * Serves reads by absolute position from a descriptor, up to the smaller of file size and limit.
 * Short reads go through one cached block, long ones straight to the caller; pread leaves the
 * descriptor's own offset alone, so seeking just moves at_. An error or an abandoned decode sets
 * failed_, which then stays set.
 */
#include "pictures/BoundedFileDevice.h"

#include "pictures/DecodeBudget.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace pictures {

BoundedFileDevice::BoundedFileDevice(int fd, std::uint64_t fileSize, std::uint64_t limit)
    : fd_(fd), end_(std::min(fileSize, limit))
{
    // Unbuffered: the position Qt sees is the one read from.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

bool BoundedFileDevice::seek(qint64 pos)
{
    if (pos < 0)
        return false;
    QIODevice::seek(pos);
    // A position past end_ is accepted; readData then answers 0, as at the end.
    at_ = std::uint64_t(pos);
    return true;
}

qint64 BoundedFileDevice::readData(char* data, qint64 maxSize)
{
    if (DecodeAbandoned()) {
        failed_ = true;
        return -1;
    }
    if (at_ >= end_ || maxSize <= 0)
        return 0;
    const std::uint64_t want = std::min<std::uint64_t>(std::uint64_t(maxSize), end_ - at_);
    std::uint64_t done = 0;
    while (done < want) {
        const std::uint64_t at = at_ + done;
        if (at >= cacheStart_ && at < cacheStart_ + cacheLength_) {
            const std::uint64_t n = std::min(want - done, cacheStart_ + cacheLength_ - at);
            std::memcpy(data + done, cache_ + (at - cacheStart_), n);
            done += n;
            continue;
        }
        // Large reads go straight into the caller's buffer.
        const bool direct = want - done >= sizeof cache_;
        char* into = direct ? data + done : cache_;
        const std::size_t size = direct ? std::size_t(want - done)
                                        : std::size_t(std::min<std::uint64_t>(sizeof cache_, end_ - at));
        ssize_t n;
        do
            n = ::pread(fd_, into, size, off_t(at));
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            failed_ = true;
            break;
        }
        if (n == 0)
            break;
        if (direct) {
            done += std::uint64_t(n);
        } else {
            // Nothing is handed over yet: the next round finds the position inside the block and
            // copies from there.
            cacheStart_ = at;
            cacheLength_ = std::uint64_t(n);
        }
    }
    // Bytes read before an error still count: 1000 good ones and then a failure return 1000, with
    // failed() already true.
    if (done == 0 && failed_)
        return -1;
    at_ += done;
    return qint64(done);
}

} // namespace pictures
