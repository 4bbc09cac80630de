#include "pictures/MemoryGiveBack.h"

#include <malloc.h>

namespace pictures {

void GiveBackFreeMemory() { ::malloc_trim(0); }

} // namespace pictures
