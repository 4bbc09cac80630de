#pragma once
// Gives the heap's free pages back to the system, so that a large picture
// freed leaves no footprint behind it. One .cpp per platform; a no-op where
// the allocator has no such call.

namespace pictures {

/// Returns what the allocator holds free; cheap enough after each decode.
void GiveBackFreeMemory();

/// From now on a large block (a picture, a screenful) is mapped on its own
/// and given back as it is freed, instead of staying in the heap after it.
void GiveBackLargeBlocksAtOnce();

} // namespace pictures
