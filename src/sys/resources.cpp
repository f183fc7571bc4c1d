// resources: the memory a run may use (see resources.h).
#include "sys/resources.h"

#include <sys/resource.h>

#include <algorithm>
#include <string_view>

#include "sys/sysfile.h"

namespace {

// The number a limit file holds: v2's "max" and v1's page-rounded 2^63 are no limit.
std::uint64_t ReadLimit(const std::string &path) {
    const std::string text = ReadSystemFile(path);
    std::size_t at = 0;
    std::uint64_t value = 0;
    if (!ParseCount(NextWord(text, &at), &value) || value >= (std::uint64_t{1} << 62)) {
        return kUnlimited;
    }
    return value;
}

// A mount of a control group hierarchy: where it is mounted, and which group is its root.
struct Mount {
    std::string point;
    std::string root;
};

// The mount of the v2 hierarchy (v1 false) or of v1's memory controller, from mountinfo's lines.
bool FindMount(std::string_view mountinfo, bool v1, Mount *m) {
    std::string_view line;
    for (std::size_t next = 0; NextLine(mountinfo, &next, &line);) {
        MountLine e;
        if (!ParseMountLine(line, &e) || e.type != (v1 ? "cgroup" : "cgroup2")) continue;
        if (v1 && !ListHolds(e.options, "memory")) continue;
        *m = {MountPath(e.point), MountPath(e.root)};
        return true;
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
    const std::string groups = ReadSystemFile(base + "/proc/self/cgroup");
    std::string mountinfo;  // read once a line names a hierarchy that may limit memory
    std::uint64_t least = kUnlimited;
    // Lines of hierarchy ID, controllers and path: "0::/path" for v2, "4:memory:/path" for v1.
    std::string_view line;
    for (std::size_t next = 0; NextLine(groups, &next, &line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string_view::npos || second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string path(line.substr(second + 1));
        const bool v2 = line.substr(0, first) == "0" && controllers.empty();
        const bool v1 = ListHolds(controllers, "memory");
        if (!v1 && !v2) continue;
        if (mountinfo.empty()) mountinfo = ReadSystemFile(base + "/proc/self/mountinfo");
        Mount m;
        if (!FindMount(mountinfo, v1, &m)) continue;
        least =
            std::min(least, GroupLimit(base, m, path, v1 ? "memory.limit_in_bytes" : "memory.max"));
    }
    return least;
}

std::uint64_t AvailableMemory(const std::string &root) {
    const std::string text = ReadSystemFile((root == "/" ? "" : root) + "/proc/meminfo");
    std::string_view line;
    for (std::size_t next = 0; NextLine(text, &next, &line);) {
        std::size_t at = 0;
        if (NextWord(line, &at) != "MemAvailable:") continue;
        std::uint64_t kib = 0;
        if (!ParseCount(NextWord(line, &at), &kib) || kib > UINT64_MAX / 1024) return kUnlimited;
        return kib * 1024;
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
