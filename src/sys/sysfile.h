// sysfile: the small text files the system keeps (those of /proc and of control groups), read
// whole with plain reads and taken apart into lines and words. A stream of the C++ library costs
// more to set up than reading such a file, and runs read them before they start.
#ifndef PPMTOOL_SYSFILE_H
#define PPMTOOL_SYSFILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The whole of the file at path, or "" where it cannot be opened or read.
std::string ReadSystemFile(const std::string &path);

// The next line of text from *at on (without its newline), *at left past it; false at the end.
bool NextLine(std::string_view text, std::size_t *at, std::string_view *line);

// The next word of text from *at on (the blanks before it skipped), *at left past it; "" at
// the end. Blanks are those of the POSIX locale.
std::string_view NextWord(std::string_view text, std::size_t *at);

// A path as the kernel writes it in /proc/self/mountinfo, with the octal escapes it puts for
// space, tab, newline and backslash (\040, \011, \012, \134) undone.
std::string MountPath(std::string_view field);

// A line of /proc/self/mountinfo: ID, parent, major:minor, root, mount point, mount options,
// optional fields, "-", type, source, super options. The paths as written (see MountPath).
struct MountLine {
    std::string_view id, device, root, point, type, source, options;
};

// Splits line into *m; false for a line without all of its fields.
bool ParseMountLine(std::string_view line, MountLine *m);

// The decimal number that word is; false where it is none (not all digits, or past 64 bits).
bool ParseCount(std::string_view word, std::uint64_t *value);

// Whether the comma-separated list holds name as one of its items.
bool ListHolds(std::string_view list, std::string_view name);

#endif
