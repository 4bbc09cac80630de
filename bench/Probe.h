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

/// CPU, cores, memory, kernel and the filesystem that holds folder.
std::vector<std::pair<std::string, std::string>> DescribeMachine(const std::string& folder);

/// A plain read, write and flush of a file and its folder: what any safe copy costs.
bool BareCopy(const std::string& source, const std::string& target);

/// readdir with the file list's match and order, and nothing else.
std::vector<std::string> BareListing(const std::string& folder, const std::string& pattern);

} // namespace bench
