#pragma once
// Gives the heap's free pages back to the system, so that a large picture
// freed leaves no footprint behind it. One .cpp per platform; a no-op where
// the allocator has no such call.

namespace pictures {

/// Returns what the allocator holds free; cheap enough after each decode.
void GiveBackFreeMemory();

} // namespace pictures
