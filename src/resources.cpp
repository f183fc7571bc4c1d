// resources: the memory a run may use (see resources.h).
#include "resources.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// The number a limit file holds: v2's "max" and v1's page-rounded 2^63 are no limit.
std::uint64_t ReadLimit(const std::string &path) {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word) || word == "max") return kUnlimited;
    std::uint64_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return kUnlimited;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value >= (std::uint64_t{1} << 62)) return kUnlimited;
    }
    return value;
}

// A mount of a control group hierarchy: where it is mounted, and which group is its root.
struct Mount {
    std::string point;
    std::string root;
};

// The mount of the v2 hierarchy (v1 false) or of v1's memory controller, from mountinfo's lines:
// ID, parent, major:minor, root, mount point, options, optional fields, "-", type, source,
// super options.
bool FindMount(const std::string &mountinfo, bool v1, Mount *m) {
    std::ifstream in(mountinfo);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, word;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        while (fields >> word && word != "-") {
        }
        std::string type, source, options;
        if (!(fields >> type >> source >> options)) continue;
        const bool memory = ("," + options + ",").find(",memory,") != std::string::npos;
        if ((v1 && type == "cgroup" && memory) || (!v1 && type == "cgroup2")) {
            *m = {point, root};
            return true;
        }
    }
    return false;
}

// The limits of group path and its ancestors, up to the mount's root, in the files named file.
std::uint64_t GroupLimit(const std::string &root, const Mount &m, const std::string &path,
                         const char *file) {
    // The group as the mount shows it: its path below the mount's own root.
    std::string inside = path;
    if (m.root != "/") {
        if (inside.compare(0, m.root.size(), m.root) != 0) return kUnlimited;
        inside = inside.substr(m.root.size());
    }
    std::uint64_t least = kUnlimited;
    const std::string top = root + m.point;
    for (std::string dir = top + inside;;) {
        while (dir.size() > top.size() && dir.back() == '/') dir.pop_back();
        least = std::min(least, ReadLimit(dir + "/" + file));
        if (dir.size() <= top.size()) break;
        dir = dir.substr(0, dir.rfind('/'));
        if (dir.size() < top.size()) dir = top;
    }
    return least;
}

}  // namespace

std::uint64_t CgroupMemoryLimit(const std::string &root) {
    const std::string base = root == "/" ? "" : root;
    std::ifstream groups(base + "/proc/self/cgroup");
    std::uint64_t least = kUnlimited;
    // Lines of hierarchy ID, controllers and path: "0::/path" for v2, "4:memory:/path" for v1.
    for (std::string line; std::getline(groups, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        const bool v2 = line.compare(0, first, "0") == 0 && controllers.empty();
        const bool v1 = ("," + controllers + ",").find(",memory,") != std::string::npos;
        if (!v1 && !v2) continue;
        Mount m;
        if (!FindMount(base + "/proc/self/mountinfo", v1, &m)) continue;
        least =
            std::min(least, GroupLimit(base, m, path, v1 ? "memory.limit_in_bytes" : "memory.max"));
    }
    return least;
}

std::uint64_t AvailableMemory(const std::string &root) {
    std::ifstream in((root == "/" ? "" : root) + "/proc/meminfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string name;
        std::uint64_t kib = 0;
        if (fields >> name >> kib && name == "MemAvailable:") return kib * 1024;
    }
    return kUnlimited;
}

std::uint64_t ResourceLimit() {
    std::uint64_t least = kUnlimited;
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit limit;
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            least = std::min<std::uint64_t>(least, limit.rlim_cur);
        }
    }
    return least;
}

std::uint64_t MemoryForRun() {
    return std::min({CgroupMemoryLimit("/"), AvailableMemory("/"), ResourceLimit()});
}
