#pragma once

// Reader of the chunked (IFF-style) cache container.
//
// A file is a sequence of groups. A group is the form tag "FOR4", a 32-bit byte size
// (counting what follows it), a four-character group type, then chunks. A chunk is a
// four-character tag, a 32-bit byte size, its data and zero padding to a 4-byte boundary.
// All numbers are big-endian. Tags are 32-bit integers whose most significant byte is the
// first character.
//
// Every handle keeps all of its state; handles may be used on different threads at once
// without any lock (one handle belongs to one thread at a time; FLgetat alone may be called
// from several at once). Data is read with positioned reads straight into the caller's buffer:
// nothing of the file is mapped, so a file that shrinks while it is open gives a short read, and
// the file's pages never count as the process's memory.

#include <cstdint>

typedef struct FLfile FLfile;
typedef uint32_t FLid;
typedef uint64_t FLsize;

#define FLMAKEID(a, b, c, d) \
    ((FLid(uint8_t(a)) << 24) | (FLid(uint8_t(b)) << 16) | (FLid(uint8_t(c)) << 8) | FLid(uint8_t(d)))

enum FLresult {
    FL_OK = 0,
    FL_END = 1,         // no further group or chunk where one was asked for
    FL_BADFORMAT = 2,   // framing is broken: wrong form tag, sizes beyond their container, truncation
    FL_UNSUPPORTED = 3, // a 64-bit ("FOR8") group, which this reader does not read
    FL_BADSTATE = 4,    // the call does not fit the handle's state (no group or chunk entered)
    FL_IOERROR = 5,
};

// Largest chunk that FLgetchunk copies into the handle's own buffer.
constexpr FLsize FL_GETCHUNK_MAX = 64 * 1024;

// Opens a regular file for reading; mode must be "r". Null on failure.
FLfile *FLopen(const char *name, const char *mode);
// Closes the file and frees the handle; a null handle gives FL_BADSTATE.
int FLclose(FLfile *file);

// Enters the next group (at the top level, or nested inside the current group); fills the
// group's form tag and its type. An entered chunk of the enclosing group is ended first.
int FLbgnrgroup(FLfile *file, FLid *form, FLid *type);
// Leaves the current group by seeking to its end; the skipped data is never read.
int FLendrgroup(FLfile *file);

// Enters the next chunk of the current group and reports its tag and byte size. A chunk that
// is entered and not yet read is reported again; one already read is ended first.
int FLbgnget(FLfile *file, FLid *tag, FLsize *size);
// Copies up to bytes of the entered chunk's remaining data; returns the number copied.
FLsize FLget(FLfile *file, void *buffer, FLsize bytes);
// Reads up to bytes of the entered chunk's data that lie position bytes past FLget's place, into
// buffer, without moving that place; never past the chunk's end. Returns the bytes read (fewer
// only at the chunk's end or on a read error). The one call that several threads may make on one
// handle at the same time, as long as no other call on it runs meanwhile: pieces of one large
// chunk can so be read side by side.
FLsize FLgetat(FLfile *file, FLsize position, void *buffer, FLsize bytes);
// Moves FLget's place bytes further, never past the chunk's end; returns how far it moved.
FLsize FLskip(FLfile *file, FLsize bytes);
// Ends the entered chunk, seeking past its data and padding.
int FLendget(FLfile *file);

// File offset of the entered chunk's header (its tag), for FLseekchunk later; FL_BADSTATE when
// no chunk is entered.
int FLchunkoffset(FLfile *file, FLsize *offset);
// Enters the chunk whose header lies at offset, as if it had been reached by a walk: the group
// stack is dropped and the chunk becomes the only content of a group of its own, so FLget reads
// its data and FLendrgroup leaves it. Tag and size are filled. FL_BADFORMAT when no chunk fits
// there (a header beyond the file, a size beyond it).
int FLseekchunk(FLfile *file, FLsize offset, FLid *tag, FLsize *size);

// Takes a whole chunk: the entered chunk if it has not been read yet, otherwise the next one.
// Returns its data (owned by the handle, valid until the next call on it), or null on failure
// and for chunks larger than FL_GETCHUNK_MAX; tag and size are filled whenever a chunk was
// found. The chunk stays entered (and read), so FLendget or the next FLbgnget ends it.
void *FLgetchunk(FLfile *file, FLid *tag, FLsize *size);

// Whether the last group or chunk that FLbgnrgroup, FLbgnget or FLgetchunk refused was refused
// because the file ends inside it (the file was cut short): fills the file's size and the end
// that its header declares (for a header cut itself, the end of that header).
bool FLcutshort(FLfile *file, FLsize *fileSize, FLsize *declaredEnd);
