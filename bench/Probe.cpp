/*
 * Supplies the benchmark's figures: medians, memory readings from /proc, a description of the
 * machine, and a bare copy and listing to compare the program against. The readings of a process
 * tree build on each other: one helper reads a single process, another finds its children, TreeMb
 * adds them up, and TreeSampler repeats that on a thread of its own and keeps the highest sum. A
 * reading that fails mostly comes back as a marker value such as -1, "unknown" or an empty list,
 * so callers have to check for it.
 */
#include "bench/Probe.h"
#include <chrono>
#include <vector>
#include <string>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <atomic>

#include "files/FolderListing.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace bench {

double Median(std::vector<double> samples)
{
    if (samples.empty())
        return std::nan("");
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    // An even count takes the mean of the middle two: 3, 1, 2, 10 sorts to 1, 2, 3, 10 and gives
    // (2 + 3) / 2 = 2.5.
    return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

long StatusKb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    // The colon makes the match exact, so a field whose name merely starts with this one is passed
    // over.
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, key.size(), key) == 0)
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return -1;
}

bool RestartPeak()
{
    // Memory an earlier series freed must not count against this one.
    malloc_trim(0);
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The kernel sets the new peak to the resident size of this moment, which is why the trim has
    // to come first.
    const bool ok = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return ok;
}

static std::string FirstValue(const char* file, const char* key)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, std::strlen(key), key) == 0) {
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                // A value of blanks only is erased whole and comes back empty, not as "unknown".
                value.erase(0, value.find_first_not_of(" \t"));
                return value;
            }
        }
    }
    return "unknown";
}

std::string FilesystemName(const std::string& folder)
{
    struct statfs st;
    if (::statfs(folder.c_str(), &st) != 0)
        return "unknown";
    switch (static_cast<unsigned long>(st.f_type)) {
    // These three share one magic number, so they cannot be told apart here.
    case 0xEF53: return "ext2/3/4";
    case 0x01021994: return "tmpfs";
    case 0x9123683E: return "btrfs";
    case 0x58465342: return "xfs";
    case 0x794C7630: return "overlayfs";
    case 0x2FC12FC1: return "zfs";
    case 0x6969: return "nfs";
    case 0x65735546: return "fuse";
    default: {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(st.f_type));
        return hex;
    }
    }
}

std::vector<std::pair<std::string, std::string>> DescribeMachine(const std::string& folder)
{
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back("CPU", FirstValue("/proc/cpuinfo", "model name"));
    out.emplace_back("cores", std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)));
    const long memKb = std::strtol(FirstValue("/proc/meminfo", "MemTotal").c_str(), nullptr, 10);
    // Adding half a GiB rounds to the nearest: 16280000 kB gives 16, where plain division would
    // give 15. An unreadable total parses as 0.
    out.emplace_back("memory", std::to_string((memKb + 512 * 1024) / (1024 * 1024)) + " GiB");
    struct utsname u;
    if (::uname(&u) == 0)
        out.emplace_back("kernel", std::string(u.sysname) + " " + u.release + " " + u.machine);
    out.emplace_back("Qt", qVersion());
    out.emplace_back("work folder", folder + " (" + FilesystemName(folder) + ")");
    return out;
}

bool BareCopy(const std::string& source, const std::string& target)
{
    // Kept between calls so that only the first pays for the allocation; two threads must not copy
    // at once.
    static std::vector<char> buffer(1 << 20);
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    // O_EXCL makes the copy fail rather than overwrite a target that exists.
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // A write may take fewer bytes than asked, so the rest is sent again from where it
        // stopped.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, std::size_t(n - done));
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok)
            break;
    }
    ok = ok && ::fsync(out) == 0;
    ::close(out);
    ::close(in);
    // Flushing the file does not secure its name, so the folder is flushed too. For "/a.jpg" the
    // folder part is empty and "/" is opened.
    const std::string folder = target.substr(0, target.rfind('/'));
    const int dir = ::open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    ok = ok && ::fsync(dir) == 0;
    ::close(dir);
    return ok;
}

std::vector<std::string> BareListing(const std::string& folder, const std::string& pattern)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.' || !files::MatchesPattern(e->d_name, pattern))
            continue;
        bool regular = e->d_type == DT_REG;
        // The entry's own type saves a stat for ordinary files. Links are followed, so a link to a
        // regular file counts as one.
        if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            struct stat st;
            regular = ::fstatat(dirfd(dir), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
        }
        if (regular)
            names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), files::NaturalLess);
    return names;
}

} // namespace bench

namespace bench {

namespace {

long PssKbOf(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Pss:", 0) == 0)
            return std::atol(line.c_str() + 4);
    // A process that has ended or cannot be read adds nothing to the sum.
    return 0;
}

std::vector<int> ChildrenOf(int pid)
{
    std::vector<int> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // The command name stands in parentheses and may itself hold spaces or parentheses, so
        // fields are counted from the last one: "12 (a) b) S 7" leaves " S 7", parent 7.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state;
        long parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == pid)
            out.push_back(std::atoi(name.c_str()));
    }
    return out;
}

} // namespace

double TreeMb(int pid, int* helpers)
{
    long kb = PssKbOf(pid);
    // Direct children only; their own children are not added.
    const std::vector<int> children = ChildrenOf(pid);
    for (int child : children)
        kb += PssKbOf(child);
    if (helpers)
        *helpers = int(children.size());
    return kb / 1024.0;
}

struct TreeSampler::State {
    std::atomic<bool> stop{false};
    std::atomic<double> peak{0};
    std::thread thread;
};

TreeSampler::TreeSampler(int pid) : state_(new State)
{
    state_->thread = std::thread([s = state_, pid] {
        while (!s->stop) {
            // Only this thread writes the peak, so the separate load and store lose no update.
            s->peak = std::max(s->peak.load(), TreeMb(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
}

TreeSampler::~TreeSampler()
{
    // The thread uses the state until it is joined, so deleting comes after.
    Stop();
    delete state_;
}

double TreeSampler::Peak() const { return std::max(state_->peak.load(), 0.0); }

double TreeSampler::Stop()
{
    state_->stop = true;
    // A second call, as from the destructor after an explicit stop, skips the join and returns the
    // same peak.
    if (state_->thread.joinable())
        state_->thread.join();
    return state_->peak;
}

} // namespace bench
