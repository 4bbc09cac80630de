#include "toolkit/detail/EndSignals.h"

namespace toolkit {

// No signals to watch here: the close box and Exit are the ways to end.
void WatchEndSignals(std::function<void()>) {}

} // namespace toolkit
