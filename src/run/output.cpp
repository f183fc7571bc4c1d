// output: starting and finishing the write of a run's result (see output.h).
//
// Each kind of output starts and finishes in a function of its own; OpenOutput (output_open.cpp)
// has decided the kind.
#include "run/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sys/fileinfo.h"
#include "sys/reserve.h"
#include "sys/sysio.h"

namespace {

// Records f, said of the output, as its failure where it is the first; returns false.
bool Fail(Output *out, Fault f) {
    if (!Failed(out->fault)) out->fault = Concerning(f, FileRole::Output, out->named);
    return false;
}

// A call's failure while the result is written: "cannot write".
bool FailWrite(Output *out, Fault f) {
    f.kind = FaultKind::Write;
    return Fail(out, f);
}

// The start of each kind: the descriptor the result is written to, or -1 after the failure.
int StartStdio(Output *out) {
    // A stream not open for writing (closed when the process started) cannot be written, as a
    // write to it would say.
    if (!OpenForWriting(out->fd)) {
        FailWrite(out, CallFault(FaultKind::Write, EBADF, "write"));
        return -1;
    }
    int fd = -1;
    const Fault f = CopyDescriptor(out->fd, &fd);
    if (Failed(f)) FailWrite(out, f);
    return fd;
}

int StartDirect(Output *out) {
    if (out->fifoPending) {
        // Waits for a reader.
        const Fault f = OpenFile(AT_FDCWD, out->path, O_WRONLY | O_NOCTTY | O_CLOEXEC, 0, &out->fd);
        if (Failed(f)) {
            Fail(out, f);
            return -1;
        }
    }
    fcntl(out->fd, F_SETFL, fcntl(out->fd, F_GETFL) & ~O_NONBLOCK);
    const int fd = out->fd;
    out->fd = -1;
    return fd;
}

int StartTemporary(Output *out) {
    const int fd = out->temp.fd;
    out->temp.fd = -1;  // written through out->written now
    return fd;
}

int StartInPlace(Output *out) {
    // The last look at what was read comes just before the room is reserved: reserving sets the
    // file's time, as a write would, so a change after it could not be told from it.
    HoldSignals(&out->blocked);
    if (out->stillRead) {
        const Fault unread = out->stillRead(out->stillReadOf);
        if (Failed(unread)) {
            out->fault = unread;  // the input's own fault
            return -1;
        }
    }
    const Fault reserved = Reserve(out->fd, out->oldSize, out->size);
    if (Failed(reserved)) {
        FailWrite(out, reserved);
        return -1;
    }
    lseek(out->fd, 0, SEEK_SET);
    const int fd = out->fd;
    out->fd = -1;
    return fd;
}

// Before a file is replaced: it must be the one the open reached, still there under its name
// (where the name has come to name another file meanwhile, the run fails rather than replace
// that one), and the result takes its owner, group and bits as they are now.
Fault TakeOwnerAndMode(Output *out) {
    struct stat now;
    if (fstatat(out->temp.dir, out->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? KindFault(FaultKind::Removed)
                               : CallFault(FaultKind::Write, errno, "newfstatat");
    }
    if (!SameFile(now, out->reached)) return KindFault(FaultKind::Replaced);
    // The owner first: changing it may clear the set-user-ID and set-group-ID bits.
    struct stat temp;
    if (fstat(out->written, &temp) != 0) return CallFault(FaultKind::Write, errno, "fstat");
    if (temp.st_uid != now.st_uid || temp.st_gid != now.st_gid) {
        const Fault owned = OwnFile(out->written, now.st_uid, now.st_gid);
        if (Failed(owned)) return owned;
    }
    if ((temp.st_mode & 07777) != (now.st_mode & 07777))
        return ModeFile(out->written, now.st_mode & 07777);
    return Fault{};
}

// The finish of a temporary file, once it is closed. A hidden name left beside a result that is
// in place is the leftover, not the output's failure.
Fault FinishTemporary(Output *out) {
    if (out->kind == OutputKind::Replace) return ReplaceWithTemp(&out->temp, out->name);
    const Fault f = LinkTemp(&out->temp, out->name);
    if (f.kind != FaultKind::Remove) return f;
    RecordLeftover(out, f);
    out->leftover.resultInPlace = true;
    return Fault{};
}

}  // namespace

// The temporary file's name that could not be removed (the Remove fault of tempfile), said of
// that file with its folder.
void RecordLeftover(Output *out, const Fault &removed) {
    if (Failed(out->leftover)) return;
    const std::string name = out->folder == "." ? removed.name : out->folder + "/" + removed.name;
    out->leftover = Concerning(removed, FileRole::Temporary, name);
}

bool StartOutput(Output *out, std::uint64_t size) {
    out->size = size;
    int fd = -1;
    switch (out->kind) {
        case OutputKind::Stdio:
            fd = StartStdio(out);
            out->fd = -1;
            break;
        case OutputKind::Direct:
            fd = StartDirect(out);
            break;
        case OutputKind::New:
        case OutputKind::Replace:
            fd = StartTemporary(out);
            break;
        case OutputKind::InPlace:
            fd = StartInPlace(out);
            break;
    }
    if (fd < 0) {
        AbandonOutput(out);
        return false;
    }
    out->written = fd;
    out->bytes = 0;
    return true;
}

bool WriteOutput(Output *out, const void *from, std::size_t n) {
    std::size_t done = 0;
    const Fault f = WriteFull(out->written, from, n, &done);
    out->bytes += done;
    AdvanceProgress(out->progress, done);
    if (!Failed(f)) return true;
    out->partly = out->kind == OutputKind::InPlace && out->bytes > 0;
    return FailWrite(out, f);
}

bool WriteOutputAt(Output *out, std::uint64_t at, const void *from, std::size_t n) {
    const Fault f = WriteFullAt(out->written, from, n, at);
    if (Failed(f)) return FailWrite(out, f);
    out->bytes = std::max(out->bytes, at + n);
    AdvanceProgress(out->progress, n);
    return true;
}

bool AllocateOutput(Output *out) {
    const Fault f = AllocateFile(out->written, out->size);
    const bool noRoom = f.error == ENOSPC || f.error == EDQUOT || f.error == EFBIG;
    return !Failed(f) || !noRoom || FailWrite(out, f);
}

bool FinishOutput(Output *out) {
    // The result goes into place with catchable signals held; once it is there the run is over,
    // and a signal that came meanwhile does not report a written result as a failure.
    HoldSignals(&out->blocked);
    Fault f;
    if (out->kind == OutputKind::InPlace) f = TruncateFile(out->written, out->size);
    if (!Failed(f) && out->kind == OutputKind::Replace) f = TakeOwnerAndMode(out);
    // The descriptor is closed before anything goes in place, so that a close that fails (as NFS
    // reports a failed write) puts nothing there. An unnamed temporary file is linked in through
    // a descriptor of its own, kept for that.
    const bool temporary = out->kind == OutputKind::New || out->kind == OutputKind::Replace;
    if (!Failed(f) && temporary && !out->temp.named && !out->temp.placed) {
        f = CopyDescriptor(out->written, &out->temp.fd);
    }
    const Fault closed = CloseFile(&out->written);
    if (!Failed(f)) f = closed;
    // Standard output is closed and checked like any other output: its close is the last
    // word of a file system that reports write errors late (NFS). Standard error is kept for
    // the messages.
    if (!Failed(f) && out->standard == STDOUT_FILENO) {
        int fd = STDOUT_FILENO;
        f = CloseFile(&fd);
    }
    if (!Failed(f) && temporary) f = FinishTemporary(out);
    if (Failed(f)) {
        // The result went out whole before what failed here (its size, the close, putting it in
        // place): a file updated in place is partly overwritten.
        out->partly = out->kind == OutputKind::InPlace && out->bytes > 0;
        if (f.kind == FaultKind::Replaced || f.kind == FaultKind::Removed) {
            Fail(out, f);
        } else {
            FailWrite(out, f);
        }
    } else {
        EndRun();
        // A hidden name left beside the file on the way is left beside a result in place.
        if (Failed(out->leftover)) out->leftover.resultInPlace = true;
    }
    AbandonOutput(out);
    return !Failed(f);
}

void AbandonOutput(Output *out) {
    // A file updated in place that is given up: partly overwritten where bytes of the result
    // went into it; else given its old size back, which frees the room reserved for the result
    // (grown with zeros where the file system could not reserve it otherwise).
    if (out->written >= 0 && out->kind == OutputKind::InPlace) {
        if (out->bytes == 0 &&
            Failed(TruncateFile(out->written, static_cast<std::uint64_t>(out->oldSize)))) {
            out->partly = true;
        }
        if (out->bytes > 0) out->partly = true;
    }
    CloseFile(&out->written);
    const Fault removed = DiscardTemp(&out->temp);
    if (Failed(removed)) RecordLeftover(out, removed);
    if (out->fd > STDERR_FILENO) CloseFile(&out->fd);
    out->fd = -1;
    ReleaseSignals(&out->blocked);
}
