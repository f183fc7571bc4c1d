// tempfile: the temporary file that becomes an output file.
//
// It lives in the output's directory, so that putting it in place stays within one file system,
// and is named relative to that directory's descriptor, so that a long path costs nothing. Where
// the system allows it (Linux O_TMPFILE, with /proc to link it) it has no name until it is put
// in place; elsewhere it has a hidden name beside the output, ".NAME.XXXXXX" (".ppmtool.XXXXXX"
// for a NAME too long to take more). While it has a name, that name is in a registry that a
// signal handler reads: RemoveTemporaryName. Every function returns its Fault (a call's
// errno), and prints nothing.
#ifndef PPMTOOL_TEMPFILE_H
#define PPMTOOL_TEMPFILE_H

#include <sys/types.h>

#include <string>

#include "base/fault.h"

struct TempFile {
    int dir = -1;         // the directory, opened
    int fd = -1;          // the file, open for writing
    bool named = false;   // it has a temporary name in dir
    std::string name;     // that name
    bool placed = false;  // it was made under the output's own name (CreateInPlace)
};

// Opens the directory of path and splits off the last component into *base: "." for a path
// without a slash. EISDIR for a path that ends in a slash.
Fault OpenDirectoryOf(const std::string &path, int *dir, std::string *base);

// Whether a temporary file can be made without a name here.
bool CanMakeUnnamed();

// Creates the temporary file in dir, for an output named base, with the permission bits mode
// (less the umask, as for any new file). With unnamed false it gets a hidden name even where it
// need not.
Fault CreateTemp(int dir, const std::string &base, mode_t mode, bool unnamed, TempFile *t);

// For a new output in a directory that lets no file be renamed or removed (append-only), where
// no unnamed file can be made: the file is made under the output's own name at once (nothing may
// be there), and stays there, whatever comes, since nothing can take it away.
Fault CreateInPlace(int dir, const std::string &name, mode_t mode, TempFile *t);

// Puts the file in place under name in its directory, where nothing may be yet: a new output.
// EEXIST when a file took the name meanwhile; that file is left as it is. Where the file is in
// place but its hidden name could not be removed, a Remove fault whose name is that hidden name.
Fault LinkTemp(TempFile *t, const std::string &name);

// Puts the file in place of the file named name in its directory: renamed over it.
Fault ReplaceWithTemp(TempFile *t, const std::string &name);

// Closes the file, removes its name if it has one, and closes the directory. A Remove fault, whose
// name is the hidden name, where that could not be removed (a directory made append-only
// meanwhile).
Fault DiscardTemp(TempFile *t);

// Removes the temporary file's name, if it has one. Async-signal-safe: for signal handlers.
void RemoveTemporaryName();

#endif
