// output: starting and finishing the write of a run's result, and its report (see output.h).
//
// Each kind of output starts and finishes in a function of its own; OpenOutput (output_open.cpp)
// has decided the kind.
#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "reserve.h"

namespace {

// The start of each kind: the descriptor the result is written to, or -1 after the failure.
int StartStdio(Output *out) {
    // A stream not open for writing (closed when the process started) cannot be written, as a
    // write to it would say.
    if (!OpenForWriting(out->fd)) {
        FailOutput(out, OutputFailure::Write, EBADF);
        return -1;
    }
    const int fd = dup(out->fd);
    if (fd < 0) FailOutput(out, OutputFailure::Write, errno);
    return fd;
}

int StartDirect(Output *out) {
    if (out->fifoPending) {
        out->fd = open(out->path, O_WRONLY | O_NOCTTY | O_CLOEXEC);  // waits for a reader
        if (out->fd < 0) {
            FailOutput(out, OutputFailure::Open, errno);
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
    out->temp.fd = -1;  // the stream owns it now
    return fd;
}

int StartInPlace(Output *out) {
    // The last look at what was read comes just before the room is reserved: reserving sets the
    // file's time, as a write would, so a change after it could not be told from it.
    HoldSignals(&out->blocked);
    if (out->stillRead && !out->stillRead(out->stillReadOf)) {
        FailOutput(out, OutputFailure::Unread, 0);
        return -1;
    }
    const int error = Reserve(out->fd, out->oldSize, out->size);
    if (error != 0) {
        FailOutput(out, OutputFailure::Write, error);
        return -1;
    }
    lseek(out->fd, 0, SEEK_SET);
    const int fd = out->fd;
    out->fd = -1;
    return fd;
}

// Before a file is replaced: it must be the one the open reached, still there under its name
// (where the name has come to name another file meanwhile, the run fails rather than replace
// that one), and the result takes its owner, group and bits as they are now. 0, errno, or -1 for
// a replaced output and -2 for a removed one.
int TakeOwnerAndMode(Output *out) {
    struct stat now;
    if (fstatat(out->temp.dir, out->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? -2 : errno;
    }
    if (now.st_dev != out->dev || now.st_ino != out->ino) return -1;
    // The owner first: changing it may clear the set-user-ID and set-group-ID bits.
    struct stat temp;
    if (fstat(out->written, &temp) != 0) return errno;
    if ((temp.st_uid != now.st_uid || temp.st_gid != now.st_gid) &&
        fchown(out->written, now.st_uid, now.st_gid) != 0) {
        return errno;
    }
    if ((temp.st_mode & 07777) != (now.st_mode & 07777) &&
        fchmod(out->written, now.st_mode & 07777) != 0) {
        return errno;
    }
    return 0;
}

// The finish of a temporary file, once the stream is closed: 0 or errno.
int FinishTemporary(Output *out) {
    if (out->kind == OutputKind::New) return LinkTemp(&out->temp, out->name);
    return ReplaceWithTemp(&out->temp, out->name);
}

}  // namespace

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
    if (fd >= 0) {
        out->fp = fdopen(fd, "wb");
        out->written = fd;
        if (!out->fp) {
            FailOutput(out, OutputFailure::Write, errno);
            close(fd);
        }
    }
    if (!out->fp) {
        AbandonOutput(out);
        return false;
    }
    std::setvbuf(out->fp, nullptr, _IONBF, 0);
    return true;
}

bool FinishOutput(Output *out, int writeError) {
    int error = writeError;
    if (error == 0 && (std::fflush(out->fp) != 0 || std::ferror(out->fp))) error = errno;
    // The result goes into place with catchable signals held; once it is there the run is over,
    // and a signal that came meanwhile does not report a written result as a failure.
    if (error == 0) HoldSignals(&out->blocked);
    if (error == 0 && out->kind == OutputKind::InPlace &&
        ftruncate(out->written, static_cast<off_t>(out->size)) != 0) {
        error = errno;
    }
    if (error == 0 && out->kind == OutputKind::Replace) error = TakeOwnerAndMode(out);
    // The stream is closed before anything goes in place, so that a close that fails (as NFS
    // reports a failed write) puts nothing there. An unnamed temporary file is linked in through
    // a descriptor of its own, kept for that.
    const bool temporary = out->kind == OutputKind::New || out->kind == OutputKind::Replace;
    if (error == 0 && temporary && !out->temp.named && !out->temp.placed) {
        out->temp.fd = dup(out->written);
        if (out->temp.fd < 0) error = errno;
    }
    if (std::fclose(out->fp) != 0 && error == 0) error = errno;
    out->fp = nullptr;
    out->written = -1;
    // Standard output is closed and checked like any other output: its close is the last
    // word of a file system that reports write errors late (NFS). Standard error is kept for
    // the messages.
    if (error == 0 && out->standard == STDOUT_FILENO && close(STDOUT_FILENO) != 0) error = errno;
    if (error == 0 && temporary) error = FinishTemporary(out);
    if (error == -1 || error == -2) {
        FailOutput(out, error == -1 ? OutputFailure::Replaced : OutputFailure::Removed, 0);
    } else if (error != 0) {
        FailOutput(out, OutputFailure::Write, error);
    } else {
        EndRun();
    }
    AbandonOutput(out);
    return error == 0;
}

void AbandonOutput(Output *out) {
    if (out->fp) std::fclose(out->fp);
    out->fp = nullptr;
    out->written = -1;
    std::string left;
    const int leftError = DiscardTemp(&out->temp, &left);
    if (leftError != 0) {
        out->leftover = out->folder == "." ? left : out->folder + "/" + left;
        out->leftoverError = leftError;
    }
    if (out->fd > STDERR_FILENO) close(out->fd);
    out->fd = -1;
    ReleaseSignals(&out->blocked);
}

bool FailOutput(Output *out, OutputFailure failure, int error) {
    out->failure = failure;
    out->error = error != 0 ? error : EIO;
    return false;
}

void ReportOutput(const Output &out) {
    if (out.failure == OutputFailure::Unread) {
        std::fputs(out.unreadLine.c_str(), stderr);
    } else if (out.failure == OutputFailure::Replaced || out.failure == OutputFailure::Removed) {
        std::fprintf(
            stderr, "Error: cannot write %s: it was %s during the run\n",
            OutputName(out.path).c_str(),
            out.failure == OutputFailure::Replaced ? "replaced by another file" : "removed");
    } else {
        std::fprintf(stderr, "Error: cannot %s %s: %s\n",
                     out.failure == OutputFailure::Open ? "open" : "write",
                     OutputName(out.path).c_str(), std::strerror(out.error));
    }
    ReportLeftover(out);
}

void ReportLeftover(const Output &out) {
    if (out.leftoverError == 0) return;
    std::fprintf(stderr, "Error: cannot remove temporary file '%s': %s\n", out.leftover.c_str(),
                 std::strerror(out.leftoverError));
}

std::string OutputName(const char *path) {
    return IsStdio(path) ? "standard output" : "output file '" + std::string(path) + "'";
}
