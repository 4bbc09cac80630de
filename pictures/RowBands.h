#pragma once
// Work split in bands of rows over a few threads with small stacks
// (internal to sorvane_pictures): a helper starts its threads itself, Qt's
// thread pool aside.

#include <cstddef>
#include <functional>

namespace pictures {

/// The cores this process may run on, at least one.
int CoresHere();

/// work(band) for each of bands, each on a thread of its own with a stack of
/// stack bytes, band 0 on this one; on this one too where no thread can be had.
void InBands(int bands, std::size_t stack, const std::function<void(int band)>& work);

} // namespace pictures
