/*
 * Looks in a folder for a path's last part and compares sizes, without reading contents.
 */
#include "files/SameFile.h"

#include <filesystem>
#include <system_error>

namespace files {

bool SameFileStandsIn(const std::string& path, const std::string& folder)
{
    namespace fs = std::filesystem;
    const auto slash = path.rfind('/');
    // A path with no slash, or ending in one like "/x/", is refused.
    if (slash == std::string::npos || slash + 1 == path.size() || folder.empty())
        return false;
    const fs::path there = fs::path(folder) / path.substr(slash + 1);
    std::error_code ec;
    // An error, such as a missing file, also yields false here, leaving the checks below to
    // decide.
    if (fs::equivalent(path, there, ec))
        return false; // the picture itself, not a copy of it
    if (!fs::is_regular_file(there, ec) || !fs::is_regular_file(path, ec))
        return false;
    const auto size = fs::file_size(path, ec);
    if (ec)
        return false;
    const auto thereSize = fs::file_size(there, ec);
    return !ec && thereSize == size;
}

} // namespace files
