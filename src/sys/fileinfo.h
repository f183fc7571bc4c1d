// fileinfo: what a run can find out about the file an output's name reached, without changing
// anything: its own name, whether a new file could stand in for it (owner, flags), and what its
// directory and mounts allow. Linux-only facts are false elsewhere.
#ifndef PPMTOOL_FILEINFO_H
#define PPMTOOL_FILEINFO_H

#include <sys/stat.h>

#include <string>

// The directory part of a path: "." for a name without a slash.
std::string DirectoryOf(const std::string &path);

// The absolute name under which the file open as fd can be found, checked to be that file (st);
// empty where the system cannot tell.
std::string NameOf(int fd, const struct stat &st);

// Whether a new file made by this process can have the owner and group of st.
bool OwnerGivable(const struct stat &st);

// Whether the file open as fd has flags a plain write keeps and a new file would lack: nodump,
// noatime, synchronous updates and the like (chattr).
bool Flagged(int fd);

// Whether the directory at path lets no file be removed or renamed over (append-only or
// immutable).
bool KeepsFiles(const std::string &path);

// Whether the regular file st, open as fd and reached by name, is mounted on its own or bound
// to another place, where no rename can replace what the mount shows. A bind mount made in a
// namespace this process cannot see goes unseen.
bool Mounted(int fd, const struct stat &st, const std::string &name);

#endif
