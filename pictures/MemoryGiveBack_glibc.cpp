#include "pictures/MemoryGiveBack.h"

#include <malloc.h>

namespace pictures {

void GiveBackFreeMemory() { ::malloc_trim(0); }

void GiveBackLargeBlocksAtOnce()
{
    // A fixed threshold: glibc's own rises to the largest block freed, after
    // which pictures come from the heap and their room stays in it.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // Fixing it fixes the trim threshold too, at glibc's small default: the
    // heap's top would be given back and taken again at every turn.
    ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

} // namespace pictures
