#include "pictures/FileMapping.h"

#include <atomic>

#include <sys/mman.h>
#include <unistd.h>

namespace pictures {

namespace {
std::atomic<bool> g_mapping{false};
}

void MapFilesToDecode(bool on) { g_mapping = on; }

FileMapping::FileMapping(int fd, std::uint64_t offset, std::size_t size)
{
    if (!g_mapping || size == 0)
        return;
    // Its length by seeking, where it is put back: a helper may not look at files.
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    const off_t end = at < 0 ? -1 : ::lseek(fd, 0, SEEK_END);
    if (at < 0 || end < 0 || ::lseek(fd, at, SEEK_SET) != at || offset + size > std::uint64_t(end))
        return;
    const std::uint64_t page = std::uint64_t(::sysconf(_SC_PAGESIZE));
    const std::uint64_t start = offset / page * page;
    const std::size_t length = std::size_t(offset - start) + size;
    // Every page at once: one call instead of a fault per page as they are read.
    void* base = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, off_t(start));
    if (base == MAP_FAILED)
        return;
    base_ = base;
    length_ = length;
    data_ = static_cast<const unsigned char*>(base) + (offset - start);
}

FileMapping::~FileMapping() { Release(); }

void FileMapping::Release()
{
    if (base_)
        ::munmap(base_, length_);
    base_ = nullptr;
    data_ = nullptr;
}

} // namespace pictures
