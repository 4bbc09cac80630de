/*
 * Maps nothing: data() stays null, so callers read as before.
 */
#include "pictures/FileMapping.h"

namespace pictures {

void MapFilesToDecode(bool) {}

FileMapping::FileMapping(int, std::uint64_t, std::size_t) {}
FileMapping::~FileMapping() = default;
void FileMapping::Release() {}

} // namespace pictures
