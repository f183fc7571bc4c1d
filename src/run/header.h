// header: the bytes of an input's header, read from its descriptor in blocks, as a ByteStream
// for the header's reader (ppm_io.h), which then goes on as the stream of a forward raster.
// A pipe or a socket is peeked at, so that only the header's own bytes are taken from it; a
// regular file is read, and its raster starts after the header's bytes. Knows nothing of the
// header's text.
#ifndef PPMTOOL_HEADER_H
#define PPMTOOL_HEADER_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "image/rows.h"
#include "sys/progress.h"

// The header's bytes from a descriptor, in blocks: the first of 4 KiB, which holds nearly every
// header, then each four times the one before, up to 1 MiB, for a long comment. A regular file
// is read (the bytes past the header are read again with pread); a pipe or a stream socket is
// peeked at (tee into peekPipe, recv with MSG_PEEK), each block taken from the descriptor only
// once the reader has taken all of it, so that the header's own bytes alone are taken; anything
// else is read a byte at a time. Once the header is read, its stream is the raster's: what its
// buffer holds first, then reads of the descriptor.
struct DescriptorBytes {
    int fd = -1;
    enum class Way { Read, Tee, Recv, Byte } way = Way::Byte;
    int peekPipe[2] = {-1, -1};
    int null = -1;             // Tee: /dev/null, where peeked blocks are dropped, once one is
    std::uint64_t before = 0;  // Read: the bytes of the header before the block
    unsigned char first[4096];
    std::unique_ptr<unsigned char[]> grown;
    unsigned char *block = first;
    std::size_t size = sizeof first;  // of block
    ByteStream stream;
    Progress *progress = nullptr;  // counts the raster's reads of a forward input
};

// Starts the stream over fd, a file st describes, by the way its kind allows.
void StartHeaderStream(DescriptorBytes *b, int fd, const struct stat &st);

// Once the header is read: where the raster starts. A regular file's raster starts after the
// header's bytes (*offset, from start, the descriptor's offset when the header's reading began);
// a peeked input gives up the header's bytes of its last block and nothing more; an input read a
// byte at a time keeps the byte the reader looked at last in the stream's buffer, for the raster.
// False (the stream's fault set) where the descriptor fails.
bool EndHeader(DescriptorBytes *b, std::uint64_t start, std::uint64_t *offset);

// Closes what the stream opened for peeking; the stream goes on reading the descriptor.
void CloseHeaderStream(DescriptorBytes *b);

#endif
