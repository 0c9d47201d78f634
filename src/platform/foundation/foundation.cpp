/*
 * Walks the nested groups and chunks of a big-endian container through one handle. FLbgnrgroup
 * pushes a Group, enterChunk places the handle on the chunk at that group's next offset, FLget and
 * its relatives read from it, and endChunk or FLendrgroup moves the position onward. Positions are
 * plain 64-bit offsets handed to pread, so skipping data costs no I/O. Declared sizes are checked
 * against the enclosing group before use, so a nested group never ends beyond its parent. An
 * entered chunk implies a non-empty group stack, which endChunk relies on.
 */
#include "foundation.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr FLid kForm4 = FLMAKEID('F', 'O', 'R', '4');
constexpr FLid kForm8 = FLMAKEID('F', 'O', 'R', '8');
// Bounds the group stack whatever the file declares: with 16 groups open, a further FLbgnrgroup
// gives FL_BADFORMAT.
constexpr int kMaxDepth = 16;
// Small reads (group and chunk headers, short chunks) go through this window; large
// reads land straight in the caller's buffer.
constexpr size_t kWindowBytes = 16 * 1024;

// next never passes end, because the code that moves it clamps it; end - next therefore cannot
// wrap.
struct Group {
    uint64_t end = 0;  // first byte after the group's contents (unpadded)
    uint64_t next = 0; // where the next chunk header of this group starts
};

// Assembles the value byte by byte, so neither alignment nor host byte order matters: 00 00 01 02
// gives 258.
uint32_t bigEndian32(const unsigned char *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Rounds up to a multiple of 4: 25 gives 28, and 28 stays 28.
uint64_t padded4(uint64_t offset) { return (offset + 3) & ~uint64_t(3); }

} // namespace

struct FLfile {
    int fd = -1;
    uint64_t fileSize = 0;
    uint64_t topNext = 0; // next top-level group
    std::vector<Group> groups;

    bool chunkEntered = false;
    // Needed beside chunkRead, which stays 0 when the chunk taken is empty.
    bool chunkTaken = false; // FLgetchunk copied it whole
    FLid chunkTag = 0;
    uint64_t chunkSize = 0;
    uint64_t chunkData = 0; // offset of the chunk's first data byte
    uint64_t chunkRead = 0; // bytes handed out by FLget
    std::vector<unsigned char> chunkCopy;

    // End declared by the last group or chunk refused for running past the end of the file; 0
    // when the last refusal (or none) had another cause.
    uint64_t cutEnd = 0;

    unsigned char window[kWindowBytes];
    uint64_t windowStart = 0;
    size_t windowBytes = 0;
};

namespace {

// Reads up to n bytes at offset; returns how many arrived (fewer only at end of file or on error).
size_t readDirect(FLfile *f, uint64_t offset, void *buffer, size_t n)
{
    size_t done = 0;
    auto *out = static_cast<unsigned char *>(buffer);
    while (done < n) {
        // pread leaves the descriptor's own position alone, so simultaneous FLgetat calls do not
        // disturb each other. The loop carries on after partial reads and interrupted calls.
        const ssize_t got = ::pread(f->fd, out + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    return done;
}

// Requests above 4096 bytes bypass the window. A smaller one that is not wholly inside it refills
// the window from offset, even when its first bytes were already there.
size_t readAt(FLfile *f, uint64_t offset, void *buffer, size_t n)
{
    if (n > kWindowBytes / 4)
        return readDirect(f, offset, buffer, n);
    if (offset < f->windowStart || offset + n > f->windowStart + f->windowBytes) {
        f->windowStart = offset;
        f->windowBytes = readDirect(f, offset, f->window, kWindowBytes);
    }
    // Near the end of the file even a fresh window may hold less than n; the short count is how
    // callers notice it.
    const uint64_t available = f->windowStart + f->windowBytes - offset;
    const size_t k = available < n ? static_cast<size_t>(available) : n;
    if (k > 0)
        std::memcpy(buffer, f->window + (offset - f->windowStart), k);
    return k;
}

uint64_t currentLimit(const FLfile *f) { return f->groups.empty() ? f->fileSize : f->groups.back().end; }

// Moves the group past the chunk's data and padding. With data at 20 and a size of 5 the next
// header is at 28; if the group ends at 26, next becomes 26 and the group is exhausted.
void endChunk(FLfile *f)
{
    Group &g = f->groups.back();
    const uint64_t end = padded4(f->chunkData + f->chunkSize);
    g.next = end < g.end ? end : g.end;
    f->chunkEntered = false;
    f->chunkTaken = false;
    f->chunkRead = 0;
}

// Reads the header at next but leaves next there until endChunk. A refused header leaves the chunk
// fields as they were.
int enterChunk(FLfile *f)
{
    if (f->groups.empty())
        return FL_BADSTATE;
    Group &g = f->groups.back();
    if (g.next >= g.end)
        return FL_END;
    unsigned char header[8];
    f->cutEnd = 0;
    // A remainder of one to seven bytes cannot hold a header. cutEnd is set only if the header
    // would pass the end of the file, not merely the end of the group.
    if (g.end - g.next < sizeof header || readAt(f, g.next, header, sizeof header) != sizeof header) {
        if (g.next + sizeof header > f->fileSize)
            f->cutEnd = g.next + sizeof header;
        return FL_BADFORMAT;
    }
    const uint64_t size = bigEndian32(header + 4);
    const uint64_t data = g.next + sizeof header;
    // The header test guarantees data <= g.end, so the subtraction cannot wrap. In a group ending
    // at 100 with data at 60, size 40 fits and 41 is refused.
    if (size > g.end - data) {
        if (data + size > f->fileSize)
            f->cutEnd = data + size;
        return FL_BADFORMAT;
    }
    f->chunkEntered = true;
    f->chunkTaken = false;
    f->chunkTag = bigEndian32(header);
    f->chunkSize = size;
    f->chunkData = data;
    f->chunkRead = 0;
    return FL_OK;
}

} // namespace

FLfile *FLopen(const char *name, const char *mode)
{
    if (!name || !mode || std::strcmp(mode, "r") != 0)
        return nullptr;
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // Positioned reads and a size known in advance call for a regular file; pipes and directories
    // are turned away.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    auto *f = new FLfile;
    f->fd = fd;
    f->fileSize = static_cast<uint64_t>(st.st_size);
    // The file is read from its start to its end, once, in large pieces.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return f;
}

// The handle is freed even when close reports an error, and pointers obtained from FLgetchunk go
// with it.
int FLclose(FLfile *file)
{
    if (!file)
        return FL_BADSTATE;
    const int rc = ::close(file->fd) == 0 ? FL_OK : FL_IOERROR;
    delete file;
    return rc;
}

int FLbgnrgroup(FLfile *file, FLid *form, FLid *type)
{
    if (!file)
        return FL_BADSTATE;
    // This also applies to a nested group that FLbgnget has reported as a chunk: it is skipped,
    // not entered.
    if (file->chunkEntered)
        endChunk(file);
    if (file->groups.size() >= kMaxDepth)
        return FL_BADFORMAT;
    file->cutEnd = 0;
    const uint64_t begin = file->groups.empty() ? file->topNext : file->groups.back().next;
    const uint64_t limit = currentLimit(file);
    if (begin >= limit)
        return FL_END;
    unsigned char header[12];
    const size_t got = readAt(file, begin, header, limit - begin < sizeof header ? limit - begin : sizeof header);
    // Four bytes are enough to recognise this tag, so it is reported as unsupported even if the
    // file ends inside the header.
    if (got >= 4 && bigEndian32(header) == kForm8)
        return FL_UNSUPPORTED;
    if (got != sizeof header || bigEndian32(header) != kForm4) {
        if (begin + sizeof header > file->fileSize)
            file->cutEnd = begin + sizeof header;
        return FL_BADFORMAT;
    }
    const uint64_t size = bigEndian32(header + 4);
    // The size counts the group type, hence the minimum of 4, and is measured from byte 8. A group
    // at 0 with size 28 ends at 36 and has its first chunk header at 12.
    if (size < 4 || size > limit - begin - 8) {
        if (begin + 8 + size > file->fileSize)
            file->cutEnd = begin + 8 + size;
        return FL_BADFORMAT;
    }
    if (form)
        *form = kForm4;
    if (type)
        *type = bigEndian32(header + 8);
    file->groups.push_back(Group{begin + 8 + size, begin + sizeof header});
    return FL_OK;
}

int FLendrgroup(FLfile *file)
{
    if (!file || file->groups.empty())
        return FL_BADSTATE;
    file->chunkEntered = false;
    file->chunkTaken = false;
    file->chunkRead = 0;
    // Padding is clamped to the enclosing limit: a last group ending at 26 in a 26-byte file
    // leaves topNext at 26, so the next FLbgnrgroup returns FL_END.
    const uint64_t end = padded4(file->groups.back().end);
    file->groups.pop_back();
    const uint64_t limit = currentLimit(file);
    const uint64_t next = end < limit ? end : limit;
    if (file->groups.empty())
        file->topNext = next;
    else
        file->groups.back().next = next;
    return FL_OK;
}

int FLbgnget(FLfile *file, FLid *tag, FLsize *size)
{
    if (!file)
        return FL_BADSTATE;
    // FLgetat does not mark a chunk as read, and an empty chunk has nothing for FLget to count;
    // such chunks are left with FLendget.
    if (file->chunkEntered && (file->chunkRead > 0 || file->chunkTaken))
        endChunk(file);
    if (!file->chunkEntered) {
        const int rc = enterChunk(file);
        if (rc != FL_OK)
            return rc;
    }
    if (tag)
        *tag = file->chunkTag;
    if (size)
        *size = file->chunkSize;
    return FL_OK;
}

FLsize FLget(FLfile *file, void *buffer, FLsize bytes)
{
    if (!file || !file->chunkEntered || !buffer)
        return 0;
    const uint64_t remaining = file->chunkSize - file->chunkRead;
    const uint64_t want = bytes < remaining ? bytes : remaining;
    if (want == 0)
        return 0;
    const size_t got = readAt(file, file->chunkData + file->chunkRead, buffer, static_cast<size_t>(want));
    file->chunkRead += got;
    return got;
}

FLsize FLgetat(FLfile *file, FLsize position, void *buffer, FLsize bytes)
{
    if (!file || !file->chunkEntered || !buffer)
        return 0;
    const uint64_t remaining = file->chunkSize - file->chunkRead;
    if (position >= remaining)
        return 0;
    // Comparing with the room left avoids adding two caller-supplied numbers, which could
    // overflow. With 100 of 1000 bytes read and position 50, at most 850 bytes come from data
    // offset 150.
    const uint64_t want = bytes < remaining - position ? bytes : remaining - position;
    // Never through the window: that is state shared by every caller.
    return readDirect(file, file->chunkData + file->chunkRead + position, buffer, static_cast<size_t>(want));
}

FLsize FLskip(FLfile *file, FLsize bytes)
{
    if (!file || !file->chunkEntered)
        return 0;
    const uint64_t remaining = file->chunkSize - file->chunkRead;
    const uint64_t step = bytes < remaining ? bytes : remaining;
    // Only the counter moves. Any step above 0 makes FLbgnget treat the chunk as read.
    file->chunkRead += step;
    return step;
}

int FLchunkoffset(FLfile *file, FLsize *offset)
{
    if (!file || !file->chunkEntered)
        return FL_BADSTATE;
    if (offset)
        *offset = file->chunkData - 8;
    return FL_OK;
}

int FLseekchunk(FLfile *file, FLsize offset, FLid *tag, FLsize *size)
{
    if (!file)
        return FL_BADSTATE;
    // The top-level walk does not resume after a seek: leaving the group pushed below sets topNext
    // to the file's size. Further seeks still work.
    file->groups.clear();
    file->chunkEntered = false;
    file->chunkTaken = false;
    file->chunkRead = 0;
    if (offset > file->fileSize || file->fileSize - offset < 8)
        return FL_BADFORMAT;
    // A group that holds the chunk and what may follow it up to the end of the file; its size is
    // checked against the file by enterChunk. Only the header is read here: the data follows in
    // one large read.
    file->groups.push_back(Group{file->fileSize, offset});
    // Priming the window with just these 8 bytes lets enterChunk's readAt find the header there
    // instead of filling all 16 KB.
    file->windowStart = offset;
    file->windowBytes = readDirect(file, offset, file->window, 8);
    const int rc = enterChunk(file);
    if (rc != FL_OK) {
        file->groups.clear();
        return rc == FL_END ? FL_BADFORMAT : rc;
    }
    if (tag)
        *tag = file->chunkTag;
    if (size)
        *size = file->chunkSize;
    return FL_OK;
}

int FLendget(FLfile *file)
{
    if (!file || !file->chunkEntered)
        return FL_BADSTATE;
    endChunk(file);
    return FL_OK;
}

void *FLgetchunk(FLfile *file, FLid *tag, FLsize *size)
{
    if (!file)
        return nullptr;
    if (file->chunkEntered && (file->chunkRead > 0 || file->chunkTaken))
        endChunk(file);
    if (!file->chunkEntered && enterChunk(file) != FL_OK)
        return nullptr;
    if (tag)
        *tag = file->chunkTag;
    if (size)
        *size = file->chunkSize;
    // The chunk stays entered and unread, so the caller can still fetch it with FLget.
    if (file->chunkSize > FL_GETCHUNK_MAX)
        return nullptr;
    // The extra byte keeps the vector non-empty, so an empty chunk yields a non-null pointer,
    // distinct from failure.
    file->chunkCopy.resize(static_cast<size_t>(file->chunkSize) + 1);
    if (readAt(file, file->chunkData, file->chunkCopy.data(), static_cast<size_t>(file->chunkSize)) != file->chunkSize)
        return nullptr;
    file->chunkTaken = true;
    file->chunkRead = file->chunkSize;
    return file->chunkCopy.data();
}

bool FLcutshort(FLfile *file, FLsize *fileSize, FLsize *declaredEnd)
{
    // 0 can mean "none" because a recorded end is greater than the file's size.
    if (!file || file->cutEnd == 0)
        return false;
    if (fileSize)
        *fileSize = file->fileSize;
    if (declaredEnd)
        *declaredEnd = file->cutEnd;
    return true;
}
