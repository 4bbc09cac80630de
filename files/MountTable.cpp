// Reading the mount table. Nothing here calls statfs or opens a mount point:
// either waits for as long as an unresponsive mount keeps its answer back.

#include "files/MountTable.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace files {

namespace {

// The table writes blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()
            && std::all_of(field.begin() + long(i) + 1, field.begin() + long(i) + 4,
                           [](char c) { return c >= '0' && c <= '7'; })) {
            out += char(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool IsPseudo(const std::string& type, const std::string& root)
{
    static const std::set<std::string> kPseudo = {
        "proc",     "sysfs",  "cgroup",     "cgroup2",   "devpts",  "devtmpfs", "mqueue",
        "debugfs",  "tracefs", "securityfs", "pstore",   "bpf",     "configfs", "fusectl",
        "hugetlbfs", "autofs", "binfmt_misc", "rpc_pipefs", "nsfs", "efivarfs", "selinuxfs",
    };
    if (kPseudo.count(type))
        return true;
    for (const char* system : {"/proc", "/sys", "/dev"}) {
        const std::string prefix = system;
        if (root == prefix || root.rfind(prefix + "/", 0) == 0)
            return true;
    }
    return false;
}

} // namespace

std::vector<std::string> MountRoots(const std::string& table)
{
    std::ifstream in(table, std::ios::binary);
    std::vector<std::string> roots;
    std::set<std::string> seen;
    for (std::string line; std::getline(in, line);) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, device, root, point, field;
        if (!(fields >> id >> parent >> device >> root >> point))
            continue;
        std::string type;
        while (fields >> field) {
            if (field == "-") {
                fields >> type;
                break;
            }
        }
        point = Unescape(point);
        if (type.empty() || IsPseudo(type, point) || !seen.insert(point).second)
            continue;
        roots.push_back(point);
    }
    return roots;
}

} // namespace files
