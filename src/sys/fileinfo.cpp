// fileinfo: facts about an output's file (see fileinfo.h).
#include "sys/fileinfo.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string_view>
#include <vector>

#include "sys/sysfile.h"
#include "sys/sysio.h"

namespace {

// The flags of a file or directory (chattr), 0 where the system has none.
unsigned FileFlags(int fd) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) return static_cast<unsigned>(flags);
#else
    (void)fd;
#endif
    return 0;
}

}  // namespace

// The name under which the file open as fd can be found, checked to be that same file; empty
// where the system cannot tell.
std::string NameOf(int fd, const struct stat &st) {
    std::string name;
    char buffer[PATH_MAX];
#if defined(F_GETPATH)
    if (fcntl(fd, F_GETPATH, buffer) == 0) name = buffer;
#else
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, buffer, sizeof buffer - 1);
    if (n > 0) name.assign(buffer, static_cast<std::size_t>(n));
#endif
    struct stat there;
    if (name.empty() || name[0] != '/' || lstat(name.c_str(), &there) != 0 ||
        !S_ISREG(there.st_mode) || !SameFile(there, st)) {
        return "";
    }
    return name;
}

// Whether a new file made by this process can have the owner and group of st: a process that
// may change owners can, else only its own user and one of its groups.
bool OwnerGivable(const struct stat &st) {
    if (geteuid() == 0) return true;
    if (st.st_uid != geteuid()) return false;
    if (st.st_gid == getegid()) return true;
    const int n = getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(n, 0)));
    const int got = n > 0 ? getgroups(n, groups.data()) : 0;
    const auto end = groups.begin() + std::max(got, 0);
    return std::find(groups.begin(), end, st.st_gid) != end;
}

// Flags a plain write keeps and a file made anew would not have: nodump, noatime, synchronous
// updates, and the like.
bool Flagged(int fd) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    constexpr unsigned kKept = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_DIRSYNC_FL |
                               FS_COMPR_FL | FS_NOCOW_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
                               FS_SECRM_FL | FS_UNRM_FL;
    return (FileFlags(fd) & kKept) != 0;
#else
    (void)fd;
    return false;
#endif
}

// Whether the directory at path lets no file be removed or renamed over (append-only or
// immutable).
bool KeepsFiles(const std::string &path) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    int fd = -1;
    if (Failed(OpenFile(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK, 0,
                        &fd))) {
        return false;
    }
    const unsigned flags = FileFlags(fd);
    CloseFile(&fd);
    return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
#else
    (void)path;
    return false;
#endif
}

std::string DirectoryOf(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the regular file st open as fd, reached by name, is mounted on its own or bound to
// another place, where no rename can replace what the mount shows. A bind mount made in a
// namespace this process cannot see goes unseen.
bool Mounted(int fd, const struct stat &st, const std::string &name) {
    struct stat parent;
    if (stat(DirectoryOf(name).c_str(), &parent) == 0 && parent.st_dev != st.st_dev) return true;
#if defined(STATX_MNT_ID)
    struct statx file, folder;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &file) != 0 ||
        statx(AT_FDCWD, DirectoryOf(name).c_str(), 0, STATX_MNT_ID, &folder) != 0 ||
        (file.stx_mask & folder.stx_mask & STATX_MNT_ID) == 0) {
        return false;
    }
    // A file bound from the same file system keeps its device: the mount says.
    if (file.stx_mnt_id != folder.stx_mnt_id) return true;
    // Bound elsewhere from here: a mount whose root is this file, within its file system.
    const std::string info = ReadSystemFile("/proc/self/mountinfo");
    std::string root, point;
    std::vector<std::string> others;  // roots of other mounts of the same device
    const std::string device =
        std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    const std::string id = std::to_string(file.stx_mnt_id);
    std::string_view line;
    for (std::size_t next = 0; NextLine(info, &next, &line);) {
        MountLine e;
        if (!ParseMountLine(line, &e) || e.device != device) continue;
        if (e.id == id) {
            root = MountPath(e.root);
            point = MountPath(e.point);
        } else {
            others.push_back(MountPath(e.root));
        }
    }
    const std::string full = NameOf(fd, st);  // absolute, as mount points are
    if (point.empty() || full.compare(0, point.size(), point) != 0) return false;
    std::string inside = full.substr(point == "/" ? 0 : point.size());
    if (root != "/") inside = root + inside;
    return std::find(others.begin(), others.end(), inside) != others.end();
#else
    (void)fd;
    (void)name;
    return false;
#endif
}
