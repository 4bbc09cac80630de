#pragma once
// A span of a picture file mapped read-only, its pages taken from the page
// cache at once: no fresh memory to fill and no copy, where a read would
// fault in a page of its own for every 4 KB. One .cpp per platform; where
// there is no mapping, callers read as before.
//
// Only for a process that may end on a fault: a file cut short while it is
// mapped ends the process on the next look at its lost pages (a helper,
// whose end the program reports as a decoder that failed).

#include <cstddef>
#include <cstdint>

namespace pictures {

/// From now on decodes may map the files they read, or no longer (a
/// helper's start turns it on for good).
void MapFilesToDecode(bool on = true);

class FileMapping {
public:
    /// Maps size bytes of fd from offset on; empty where the platform cannot,
    /// mapping is not on, or the file is shorter than offset + size now.
    FileMapping(int fd, std::uint64_t offset, std::size_t size);
    ~FileMapping();
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    const unsigned char* data() const { return data_; }
    /// Gives the pages back before the end; data() is null from then on.
    void Release();

private:
    const unsigned char* data_ = nullptr;
    void* base_ = nullptr;
    std::size_t length_ = 0;
};

} // namespace pictures
