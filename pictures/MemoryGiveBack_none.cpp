/*
 * Empty bodies, so that callers need no platform check themselves.
 */
#include "pictures/MemoryGiveBack.h"

namespace pictures {

void GiveBackFreeMemory() {}
void GiveBackLargeBlocksAtOnce() {}

} // namespace pictures
