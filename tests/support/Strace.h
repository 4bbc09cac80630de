#pragma once
// Kernel faults through strace: the running test runs again in a child
// under strace, whose fault injection fails or kills the calls chosen.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

/// strace is installed and may trace here.
inline bool StraceCanTrace() { return std::system("strace -qq -o /dev/null true >/dev/null 2>&1") == 0; }

/// Runs the running test again under strace with options, its environment
/// given and its temporary files in tmp (a killed child cannot remove
/// them); what it printed.
inline std::string RerunUnderStrace(const std::string& tmp,
                                    const std::vector<std::pair<std::string, std::string>>& environment,
                                    const std::string& options)
{
    const testing::TestInfo* self = testing::UnitTest::GetInstance()->current_test_info();
    std::string command = "TMPDIR='" + tmp + "'";
    for (const auto& [name, value] : environment)
        command += " " + name + "='" + value + "'";
    command += " strace -f -qq -o /dev/null " + options + " '"
        + std::filesystem::read_symlink("/proc/self/exe").string() + "' --gtest_filter='"
        + self->test_suite_name() + "." + self->name() + "' 2>/dev/null";

    FILE* run = popen(command.c_str(), "r");
    EXPECT_TRUE(run);
    std::string output;
    if (!run)
        return output;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, run)) > 0;)
        output.append(buffer, n);
    pclose(run);
    return output;
}

} // namespace testsupport
