#pragma once
// Clocks, memory readings and the machine's description for the benchmark.

#include <chrono>
#include <string>
#include <vector>

namespace bench {

template <class F> double TimeMs(F&& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

/// The median; NaN for no samples.
double Median(std::vector<double> samples);

/// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when missing.
long StatusKb(const char* field);

/// Hands freed memory back, then restarts the peak (VmHWM) from the RSS as
/// it is now. False when the kernel does not allow the restart.
bool RestartPeak();

/// The proportional set size in MB of pid and its children (the program's
/// decoder helpers): pictures shared between them counted once. helpers, when
/// given, gets how many children there are.
double TreeMb(int pid, int* helpers = nullptr);

/// Samples TreeMb of pid every few milliseconds until stopped: helpers come
/// and go, so no single process's peak tells the tree's.
class TreeSampler {
public:
    explicit TreeSampler(int pid);
    ~TreeSampler();
    TreeSampler(const TreeSampler&) = delete;
    TreeSampler& operator=(const TreeSampler&) = delete;
    /// The peak so far; sampling goes on.
    double Peak() const;
    /// Stops and gives the peak.
    double Stop();

private:
    struct State;
    State* state_;
};

/// The type of the file system that holds folder ("ext4", "btrfs"...).
std::string FilesystemName(const std::string& folder);

/// CPU, cores, memory, kernel and the filesystem that holds folder.
std::vector<std::pair<std::string, std::string>> DescribeMachine(const std::string& folder);

/// A plain read, write and flush of a file and its folder: what any safe copy costs.
bool BareCopy(const std::string& source, const std::string& target);

/// readdir with the file list's match and order, and nothing else.
std::vector<std::string> BareListing(const std::string& folder, const std::string& pattern);

} // namespace bench
