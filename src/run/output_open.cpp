// output_open: opening the output of a run and deciding its kind (see output.h).
//
// OpenOutput gathers the facts of what the shell-like open reached, DecideKind names the kind,
// and each kind is prepared in a function of its own: its temporary file made, so that what can
// fail about names fails before the work.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "run/output.h"
#include "sys/fileinfo.h"
#include "sys/sysio.h"

namespace {

// Records f as the output's failure to open, said of the output; returns false.
bool FailOpen(Output *out, Fault f) {
    f.kind = FaultKind::Open;
    out->fault = Concerning(f, FileRole::Output, out->named);
    return false;
}

// A temporary file for the output, in the directory of name. Where that directory lets no file
// be renamed or removed, a hidden name could never go: a new file is made without a name and
// linked to the output's at the end, or, where it cannot be, made under that name at once.
bool MakeTemporary(Output *out, const std::string &name, mode_t mode) {
    int dir = -1;
    Fault f = OpenDirectoryOf(name, &dir, &out->name);
    out->folder = DirectoryOf(name);
    if (!Failed(f) && out->kind == OutputKind::New && !CanMakeUnnamed() &&
        KeepsFiles(DirectoryOf(name))) {
        f = CreateInPlace(dir, out->name, mode, &out->temp);
    } else if (!Failed(f)) {
        f = CreateTemp(dir, out->name, mode, true, &out->temp);
    }
    if (Failed(f)) {
        if (out->temp.dir < 0) CloseFile(&dir);
        DiscardTemp(&out->temp);
        return FailOpen(out, f);
    }
    return true;
}

// Whether the path, less the slashes at its end, names something that is not a directory.
bool EndsAtAFile(const char *path) {
    std::string name = path;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    struct stat st;
    return lstat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The output is the standard stream fd, found as st (null where unknown).
bool PrepareStdio(Output *out, int fd, const struct stat *st) {
    out->kind = OutputKind::Stdio;
    out->facts.standard = true;
    out->fd = fd;
    out->standard = fd;
    if (st) out->reached = *st;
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
                        !Failed(OwnFile(out->temp.fd, st.st_uid, st.st_gid)));
    if (!owned || Failed(ModeFile(out->temp.fd, st.st_mode & 07777))) {
        // A hidden name that cannot be removed stays beside the file, which is updated in
        // place all the same; the run says so at its end.
        const Fault removed = DiscardTemp(&out->temp);
        if (Failed(removed)) RecordLeftover(out, removed);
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
    out->named = path;
    struct stat st;
    if (IsStdio(path)) {
        return PrepareStdio(out, STDOUT_FILENO, fstat(STDOUT_FILENO, &st) == 0 ? &st : nullptr);
    }
    if (path[0] == '\0') return FailOpen(out, CallFault(FaultKind::Open, ENOENT, "openat"));
    struct stat link;
    if (lstat(path, &link) != 0) {
        if (errno == ENOENT) return PrepareNew(out, path);
        // A name with a slash at its end names a directory: where a file stands before the
        // slash, ">" says so.
        if (errno == ENOTDIR && path[std::strlen(path) - 1] == '/' && EndsAtAFile(path)) {
            return FailOpen(out, CallFault(FaultKind::Open, EISDIR, "openat"));
        }
        return FailOpen(out, CallFault(FaultKind::Open, errno, "newfstatat"));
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
    const Fault opened = OpenFile(
        AT_FDCWD, path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC | nonblock, 0666, &out->fd);
    if (Failed(opened)) {
        ReleaseSignals(&held);
        if (stat(path, &st) == 0) {
            // Standard output as a socket, a terminal of another user: the name is still that
            // stream, written through its descriptor.
            const int standard = StandardStreamOf(st, streams);
            if (standard >= 0) return PrepareStdio(out, standard, &st);
            if (opened.error == ENXIO && S_ISFIFO(st.st_mode)) {
                out->kind = OutputKind::Direct;
                out->facts.exists = true;
                out->fifoPending = true;
                return true;
            }
        }
        return FailOpen(out, opened);
    }
    if (fstat(out->fd, &st) != 0) {
        const Fault f = CallFault(FaultKind::Open, errno, "fstat");
        ReleaseSignals(&held);
        AbandonOutput(out);
        return FailOpen(out, f);
    }
    out->reached = st;
    if (dangling) {
        // The target the open created goes again at once, and the result is made as a new file
        // under that name like any other; where the name cannot be had (no /proc) or removed,
        // the file is updated in place like an existing one, and a failed run leaves it, empty.
        const std::string created = NameOf(out->fd, st);
        if (!created.empty() && !Failed(RemoveName(AT_FDCWD, created.c_str()))) {
            ReleaseSignals(&held);
            CloseFile(&out->fd);
            return PrepareNew(out, created);
        }
        ReleaseSignals(&held);
    }
    out->facts.exists = true;
    // The name reaches a standard output or error open for writing, or the stand-in of one the
    // process started without (/dev/stdout with standard output closed): it is that stream.
    const int standard = StandardStreamOf(st, streams);
    const int standIn = StandInOf(st, streams);
    if (standard >= 0 || standIn >= 0) {
        CloseFile(&out->fd);
        if (standIn == STDOUT_FILENO) out->named.assign(1, '-');
        return PrepareStdio(out, standard >= 0 ? standard : standIn, &st);
    }
    out->facts.regular = S_ISREG(st.st_mode);
    if (!out->facts.regular) {
        out->kind = DecideKind(out->facts);
        return true;
    }
    return PrepareRegular(out, st, dangling || isLink ? NameOf(out->fd, st) : std::string(path));
}
