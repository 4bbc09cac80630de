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

namespace testsupport::seam {

/// The step names of the calls that serve a test in more than one way.
struct StepNames {
    std::string (*open)(const char* path, int flags);
    std::string (*openat)(const char* path, int flags);
    std::string (*fsync)(int fd);
    std::string (*linkat)(int flags);
    std::string (*renameat2)(unsigned flags);
};

/// Each call under its own name.
inline constexpr StepNames kCallNames{
    [](const char*, int) { return std::string("open"); },
    [](const char*, int) { return std::string("openat"); },
    [](int) { return std::string("fsync"); },
    [](int) { return std::string("linkat"); },
    [](unsigned) { return std::string("renameat2"); },
};

/// A table that records every call through Enter(), the others by their
/// call's name, then makes the real call.
template <const StepNames& names>
constexpr files::filecopy::SystemCalls Recorded()
{
    return {
        [](int d, const char* p, struct stat* st, int f) { SEAM_STEP("fstatat"); return Real().fstatat(d, p, st, f); },
        [](const char* p, int f, mode_t m) { SEAM_STEP(names.open(p, f)); return Real().open(p, f, m); },
        [](int d, const char* p, int f, mode_t m) { SEAM_STEP(names.openat(p, f)); return Real().openat(d, p, f, m); },
        [](int fd, struct stat* st) { SEAM_STEP("fstat"); return Real().fstat(fd, st); },
        [](int target, int source) { SEAM_STEP("ficlone"); return Real().ficlone(target, source); },
        [](int in, off_t* inOff, int out, off_t* outOff, size_t n, unsigned f) -> ssize_t {
            SEAM_STEP("copy_file_range");
            return Real().copy_file_range(in, inOff, out, outOff, n, f);
        },
        [](int fd, void* b, size_t n, off_t o) -> ssize_t { SEAM_STEP("pread"); return Real().pread(fd, b, n, o); },
        [](int fd, const void* b, size_t n, off_t o) -> ssize_t { SEAM_STEP("pwrite"); return Real().pwrite(fd, b, n, o); },
        [](int fd, mode_t m) { SEAM_STEP("fchmod"); return Real().fchmod(fd, m); },
        [](int fd, const struct timespec t[2]) { SEAM_STEP("futimens"); return Real().futimens(fd, t); },
        [](int fd) { SEAM_STEP(names.fsync(fd)); return Real().fsync(fd); },
        [](int fd, int op) { SEAM_STEP("flock"); return Real().flock(fd, op); },
        [](int od, const char* op, int nd, const char* np, int f) {
            SEAM_STEP(names.linkat(f));
            return Real().linkat(od, op, nd, np, f);
        },
        [](int od, const char* op, int nd, const char* np, unsigned f) {
            SEAM_STEP(names.renameat2(f));
            return Real().renameat2(od, op, nd, np, f);
        },
        [](int d, const char* p, int f) { SEAM_STEP("unlinkat"); return Real().unlinkat(d, p, f); },
    };
}

} // namespace testsupport::seam
