#include "pictures/MemoryGiveBack.h"

namespace pictures {

void GiveBackFreeMemory() {}

} // namespace pictures
