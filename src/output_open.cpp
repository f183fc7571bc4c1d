// output_open: opening the output of a run and deciding its kind (see output.h).
//
// OpenOutput gathers the facts of what the shell-like open reached, DecideKind names the kind,
// and each kind is prepared in a function of its own: its temporary file made, so that what can
// fail about names fails before the work.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fileinfo.h"
#include "output.h"

namespace {

// A temporary file for the output, in the directory of name. Where that directory lets no file
// be renamed or removed, a hidden name could never go: a new file is made without a name and
// linked to the output's at the end, or, where it cannot be, made under that name at once.
bool MakeTemporary(Output *out, const std::string &name, mode_t mode) {
    int dir = -1;
    int error = OpenDirectoryOf(name, &dir, &out->name);
    out->folder = DirectoryOf(name);
    if (error == 0 && out->kind == OutputKind::New && !CanMakeUnnamed() &&
        KeepsFiles(DirectoryOf(name))) {
        error = CreateInPlace(dir, out->name, mode, &out->temp);
    } else if (error == 0) {
        error = CreateTemp(dir, out->name, mode, true, &out->temp);
    }
    if (error != 0) {
        if (out->temp.dir < 0 && dir >= 0) close(dir);
        DiscardTemp(&out->temp);
        return FailOutput(out, OutputFailure::Open, error);
    }
    return true;
}

// The output is the standard stream fd, found as st (null where unknown).
bool PrepareStdio(Output *out, int fd, const struct stat *st) {
    out->kind = OutputKind::Stdio;
    out->facts.standard = true;
    out->fd = fd;
    out->standard = fd;
    if (st) {
        out->dev = st->st_dev;
        out->ino = st->st_ino;
    }
    return true;
}

// The preparation of each kind.
bool PrepareNew(Output *out, const std::string &name) {
    out->kind = OutputKind::New;
    return MakeTemporary(out, name, 0666);
}

bool PrepareReplace(Output *out, const struct stat &st, const std::string &name) {
    if (!MakeTemporary(out, name, 0600)) return false;
    // The owner first: changing it may clear the set-user-ID and set-group-ID bits. Where the
    // system refuses what the facts promised, the file is updated in place after all.
    struct stat temp;
    const bool owned = fstat(out->temp.fd, &temp) == 0 &&
                       ((temp.st_uid == st.st_uid && temp.st_gid == st.st_gid) ||
                        fchown(out->temp.fd, st.st_uid, st.st_gid) == 0);
    if (!owned || fchmod(out->temp.fd, st.st_mode & 07777) != 0) {
        DiscardTemp(&out->temp);
        out->kind = OutputKind::InPlace;
        out->oldSize = st.st_size;
        return true;
    }
    out->kind = OutputKind::Replace;
    return true;
}

// A regular file the open reached at name (its own name, "" where unknown).
bool PrepareRegular(Output *out, const struct stat &st, const std::string &name) {
    OutputFacts &f = out->facts;
    f.nameKnown = !name.empty();
    f.links = st.st_nlink;
    f.ownerGivable = OwnerGivable(st);
    if (f.nameKnown) {
        const std::string dir = DirectoryOf(name);
        f.dirTakesFiles = faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
        f.dirKeepsFiles = KeepsFiles(dir);
        f.mounted = Mounted(out->fd, st, name);
    }
    f.flagged = Flagged(out->fd);
    out->kind = DecideKind(f);
    out->oldSize = st.st_size;
    if (out->kind == OutputKind::Replace) return PrepareReplace(out, st, name);
    return true;
}
}  // namespace

OutputKind DecideKind(const OutputFacts &f) {
    if (f.standard) return OutputKind::Stdio;
    if (!f.exists) return OutputKind::New;
    if (!f.regular) return OutputKind::Direct;
    const bool replaceable = f.links == 1 && f.nameKnown && f.ownerGivable && f.dirTakesFiles &&
                             !f.dirKeepsFiles && !f.mounted && !f.flagged;
    return replaceable ? OutputKind::Replace : OutputKind::InPlace;
}

bool OpenOutput(const char *path, const StandardStreams &streams, Output *out) {
    *out = Output{};
    out->path = path;
    struct stat st;
    if (IsStdio(path)) {
        return PrepareStdio(out, STDOUT_FILENO, fstat(STDOUT_FILENO, &st) == 0 ? &st : nullptr);
    }
    if (path[0] == '\0') return FailOutput(out, OutputFailure::Open, ENOENT);
    struct stat link;
    if (lstat(path, &link) != 0) {
        if (errno == ENOENT) return PrepareNew(out, path);
        return FailOutput(out, OutputFailure::Open, errno);
    }
    const bool isLink = S_ISLNK(link.st_mode);
    const bool found = stat(path, &st) == 0;
    const bool dangling = isLink && !found && errno == ENOENT;
    // As ">" opens, without truncating: O_CREAT makes the kernel apply the rules it applies to
    // ">" (protected_regular, protected_fifos, protected_symlinks). Only a FIFO is opened without
    // blocking, so that one without a reader does not hang here; a regular file is opened as ">"
    // opens it, which breaks a lease on it. Through a dangling link it creates the target, which
    // the signal handlers would not know of: signals are held until it is gone again.
    HeldSignals held;
    if (dangling) HoldSignals(&held);
    const int nonblock = found && S_ISFIFO(st.st_mode) ? O_NONBLOCK : 0;
    out->fd = open(path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC | nonblock, 0666);
    const int error = errno;
    if (out->fd < 0) {
        ReleaseSignals(&held);
        if (stat(path, &st) == 0) {
            // Standard output as a socket, a terminal of another user: the name is still that
            // stream, written through its descriptor.
            const int standard = StandardStreamOf(st, streams);
            if (standard >= 0) return PrepareStdio(out, standard, &st);
            if (error == ENXIO && S_ISFIFO(st.st_mode)) {
                out->kind = OutputKind::Direct;
                out->facts.exists = true;
                out->fifoPending = true;
                return true;
            }
        }
        return FailOutput(out, OutputFailure::Open, error);
    }
    if (fstat(out->fd, &st) != 0) {
        const int e = errno;
        ReleaseSignals(&held);
        AbandonOutput(out);
        return FailOutput(out, OutputFailure::Open, e);
    }
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    if (dangling) {
        // The target the open created goes again at once, and the result is made as a new file
        // under that name like any other; where the name cannot be had (no /proc), the file is
        // updated in place like an existing one, and a failed run leaves it, empty.
        const std::string created = NameOf(out->fd, st);
        if (!created.empty()) {
            unlink(created.c_str());
            ReleaseSignals(&held);
            close(out->fd);
            out->fd = -1;
            return PrepareNew(out, created);
        }
        ReleaseSignals(&held);
    }
    out->facts.exists = true;
    const int standard = StandardStreamOf(st, streams);
    if (standard >= 0) {
        close(out->fd);
        return PrepareStdio(out, standard, &st);
    }
    out->facts.regular = S_ISREG(st.st_mode);
    if (!out->facts.regular) {
        out->kind = DecideKind(out->facts);
        return true;
    }
    return PrepareRegular(out, st, dangling || isLink ? NameOf(out->fd, st) : std::string(path));
}
