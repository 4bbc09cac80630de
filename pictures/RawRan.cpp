/*
 * Keeps one process-wide flag, raised by the decoder and cleared by whoever reads it.
 */
#include "pictures/RawDecode.h"

#include <atomic>

namespace pictures {

namespace {
std::atomic<bool> g_rawRan{false};
} // namespace

void NoteRawDecoderRan() { g_rawRan = true; }
bool TakeRawDecoderRan() { return g_rawRan.exchange(false); }

} // namespace pictures
