/*
 * Helpers for tests that touch the real system: shell commands with their output, repeatable
 * noise, folder listings and a private tmpfs. Failures come back as values, not exceptions, except
 * where the standard library throws.
 */
#include "tests/support/Files.h"

#include <cstdio>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <dirent.h>
#include <sys/mount.h>

namespace testsupport {

bool RunCommand(const std::string& command, std::string& output)
{
    output.clear();
    // The braces make 2>&1 cover every command in a chain, not just the last.
    FILE* pipe = popen(("{ " + command + "; } 2>&1").c_str(), "r");
    if (!pipe)
        return false;
    char buffer[512];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    const int status = pclose(pipe);
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return status == 0;
}

std::string RandomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    // Takes the low 8 bits straight from the generator, whose sequence the C++ standard fixes, so
    // a seed gives the same bytes with any standard library.
    for (char& c : bytes)
        c = char(random());
    return bytes;
}

std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return {"<no folder>"};
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    // readdir promises no order, so sorting is what lets tests compare lists.
    std::sort(names.begin(), names.end());
    return names;
}

Tmpfs::Tmpfs(const std::string& options) : path_(dir_ / "mnt")
{
    std::filesystem::create_directory(path_);
    mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_)
        error_ = std::string("mounting a tmpfs is not allowed here: ") + std::strerror(errno);
}

Tmpfs::~Tmpfs()
{
    // MNT_DETACH works even while a file there is still open.
    if (mounted_)
        umount2(path_.c_str(), MNT_DETACH);
}

bool Tmpfs::MakeReadOnly()
{
    return mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

} // namespace testsupport
