#pragma once
// Whether a destination already holds a picture: the same name and size. No Qt.

#include <string>

namespace files {

/// True when folder holds a regular file named as path's last part (after its
/// last "/") with the same size as path. Links are followed; anything missing or
/// unreadable counts as not there.
bool SameFileStandsIn(const std::string& path, const std::string& folder);

} // namespace files
