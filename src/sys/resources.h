// resources: how much memory a run may use, as the system says it: the smallest of the memory limit
// of its control group and of that group's ancestors (cgroup v2 memory.max, v1
// memory.limit_in_bytes, the group found through /proc/self/cgroup and the mount table), its
// address-space and data limits (RLIMIT_AS, RLIMIT_DATA), and the system's available memory
// (MemAvailable). Reads files and asks the kernel; decides nothing.
#ifndef PPMTOOL_RESOURCES_H
#define PPMTOOL_RESOURCES_H

#include <cstdint>
#include <string>

// No limit.
constexpr std::uint64_t kUnlimited = UINT64_MAX;

// The memory limit of the process's control group and its ancestors, read from the files under
// root ("/" for the system itself; a test gives a tree of sample files: proc/self/cgroup,
// proc/self/mountinfo, and the groups' files under the mount points it names). kUnlimited where
// no group limits it, or where the files cannot be read.
std::uint64_t CgroupMemoryLimit(const std::string &root);

// The system's available memory (MemAvailable in root's proc/meminfo), or kUnlimited.
std::uint64_t AvailableMemory(const std::string &root);

// The smaller of the address-space and data limits of the process, or kUnlimited.
std::uint64_t ResourceLimit();

// The memory the run may use: the smallest of the three above, for the system itself.
std::uint64_t MemoryForRun();

#endif
