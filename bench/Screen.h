#pragma once
// The on-screen benchmark: the real program in a virtual X server with a
// window manager, timed from a person's key to the new picture in the
// server's pixels.

#include <string>

namespace bench {

struct ScreenOptions {
    bool quick = false;
    std::string program; ///< the sorvane binary; next to the benchmark's folder when empty
    int lookMs = 500;    ///< how long the user looks before a step
    std::string only;    ///< when set: only the cold rows whose name holds it, or "stepping memory", "start", "bursts", "steps"
};

/// Runs every on-screen row, prints one table; 0 on success, 77 when no
/// virtual X server can be had, else 1.
int RunOnScreen(const ScreenOptions& options, const std::string& root);

} // namespace bench
