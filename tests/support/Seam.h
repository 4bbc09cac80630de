#pragma once
// Faults through the copy's table of system calls: a test installs a table of
// its own whose entries call Enter() with a step name, then the real call. A
// rule fails a step, or runs something first (another program's change, or
// SIGKILL to end the process there).

#include "files/FileCopySeam.h"

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport::seam {

struct Rule {
    std::string step;
    int occurrence = 0; // 1 for the first call of that step; 0 for every call
    int err = 0;        // fail with this errno; 0 to make the real call
    std::function<void()> before{};
};

struct Recorder {
    std::vector<Rule> rules;
    std::vector<std::string> steps; // "step #occurrence", in order
    std::map<std::string, int> seen;
};

/// The recording the installed table reports to; none outside seam tests.
inline Recorder* gRecorder = nullptr;

/// Records step; 0 to make the real call, else the errno to fail with.
inline int Enter(const std::string& step)
{
    if (!gRecorder)
        return 0;
    const int occurrence = ++gRecorder->seen[step];
    gRecorder->steps.push_back(step + " #" + std::to_string(occurrence));
    for (const Rule& rule : gRecorder->rules) {
        if (rule.step != step || (rule.occurrence != 0 && rule.occurrence != occurrence))
            continue;
        if (rule.before)
            rule.before();
        if (rule.err)
            return rule.err;
    }
    return 0;
}

inline const files::filecopy::SystemCalls& Real() { return files::filecopy::RealSystemCalls(); }

} // namespace testsupport::seam

/// In a table entry: records the step, and fails the call where a rule says so.
#define SEAM_STEP(name)                                         \
    if (const int err_ = testsupport::seam::Enter(name)) {      \
        errno = err_;                                           \
        return -1;                                              \
    }
