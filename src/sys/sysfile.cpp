// sysfile: small text files of the system (see sysfile.h).
#include "sys/sysfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "sys/sysio.h"

namespace {

// White space of the locale a process starts in, the POSIX one.
bool IsBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::string ReadSystemFile(const std::string &path) {
    std::string text;
    int fd = -1;
    if (Failed(OpenFile(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0, &fd))) return text;
    char buffer[4096];
    for (;;) {
        std::size_t n = 0;
        // ReadSome sets n to 0 when it fails, so the loop ends just below and the part already
        // read is not taken for the whole file.
        if (Failed(ReadSome(fd, buffer, sizeof buffer, &n))) text.clear();
        if (n == 0) break;
        text.append(buffer, n);
    }
    CloseFile(&fd);
    return text;
}

bool NextLine(std::string_view text, std::size_t *at, std::string_view *line) {
    // A newline at the end starts no further line: "a\nb\n" gives "a" and "b", then *at is 4, the
    // size. Empty lines in between are returned as empty.
    if (*at >= text.size()) return false;
    const std::size_t end = std::min(text.find('\n', *at), text.size());
    *line = text.substr(*at, end - *at);
    *at = end + 1;
    return true;
}

std::string_view NextWord(std::string_view text, std::size_t *at) {
    std::size_t k = *at;
    while (k < text.size() && IsBlank(text[k])) ++k;
    const std::size_t begin = k;
    while (k < text.size() && !IsBlank(text[k])) ++k;
    *at = k;
    return text.substr(begin, k - begin);
}

std::string MountPath(std::string_view field) {
    std::string path;
    path.reserve(field.size());
    for (std::size_t k = 0; k < field.size(); ++k) {
        const auto octal = [&](std::size_t at) {
            return at < field.size() && field[at] >= '0' && field[at] <= '7';
        };
        // An escape needs three octal digits: \040 is 0 * 64 + 4 * 8 + 0 = 32, a space. A
        // backslash without them is copied as it stands.
        if (field[k] == '\\' && octal(k + 1) && octal(k + 2) && octal(k + 3)) {
            path.push_back(static_cast<char>((field[k + 1] - '0') * 64 + (field[k + 2] - '0') * 8 +
                                             (field[k + 3] - '0')));
            k += 3;
        } else {
            path.push_back(field[k]);
        }
    }
    return path;
}

bool ParseMountLine(std::string_view line, MountLine *m) {
    // The number of optional fields varies, so the type, source and options are counted from the
    // separator. Spaces within paths are escaped and cannot look like it. The fields of *m are
    // views into line and live no longer than its text.
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) return false;
    const std::string_view head = line.substr(0, dash);
    std::size_t at = 0;
    m->id = NextWord(head, &at);
    NextWord(head, &at);  // the parent
    m->device = NextWord(head, &at);
    m->root = NextWord(head, &at);
    m->point = NextWord(head, &at);
    at = dash + 3;
    m->type = NextWord(line, &at);
    m->source = NextWord(line, &at);
    m->options = NextWord(line, &at);
    // NextWord gives "" once the words run out, so if the last word of each half is there, those
    // before it are too.
    return !m->point.empty() && !m->options.empty();
}

bool ParseCount(std::string_view word, std::uint64_t *value) {
    if (word.empty()) return false;
    std::uint64_t v = 0;
    for (char c : word) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so v never wraps: after 1844674407370955161 a 5 still fits
        // and a 6 does not. On failure *value is left untouched.
        if (c < '0' || c > '9' || v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

bool ListHolds(std::string_view list, std::string_view name) {
    // Items are compared whole: "cpu,memory" gives "cpu" at 0 and "memory" at 4, then at is 11 and
    // the loop ends. The <= lets an empty last item count, so an empty list holds one empty name.
    for (std::size_t at = 0; at <= list.size();) {
        const std::size_t end = std::min(list.find(',', at), list.size());
        if (list.substr(at, end - at) == name) return true;
        at = end + 1;
    }
    return false;
}
