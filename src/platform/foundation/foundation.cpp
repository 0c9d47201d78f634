#include "foundation.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr FLid kForm4 = FLMAKEID('F', 'O', 'R', '4');
constexpr FLid kForm8 = FLMAKEID('F', 'O', 'R', '8');
constexpr int kMaxDepth = 16;
// Small reads (group and chunk headers, short chunks) go through this window; large
// reads land straight in the caller's buffer.
constexpr size_t kWindowBytes = 16 * 1024;

struct Group {
    uint64_t end = 0;  // first byte after the group's contents (unpadded)
    uint64_t next = 0; // where the next chunk header of this group starts
};

uint32_t bigEndian32(const unsigned char *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint64_t padded4(uint64_t offset) { return (offset + 3) & ~uint64_t(3); }

} // namespace

struct FLfile {
    int fd = -1;
    uint64_t fileSize = 0;
    // The whole file, read-only; null when it could not be mapped.
    const unsigned char *map = nullptr;
    uint64_t topNext = 0; // next top-level group
    std::vector<Group> groups;

    bool chunkEntered = false;
    bool chunkTaken = false; // FLgetchunk copied it whole
    FLid chunkTag = 0;
    uint64_t chunkSize = 0;
    uint64_t chunkData = 0; // offset of the chunk's first data byte
    uint64_t chunkRead = 0; // bytes handed out by FLget
    std::vector<unsigned char> chunkCopy;

    unsigned char window[kWindowBytes];
    uint64_t windowStart = 0;
    size_t windowBytes = 0;
};

namespace {

// A mapped read in progress on this thread: a bus error inside [begin, end) ends it.
struct MappedRead {
    sigjmp_buf jump;
    const unsigned char *begin;
    const unsigned char *end;
};
thread_local MappedRead *t_pMappedRead = nullptr;
struct sigaction g_previousBusHandler;

void onBusError(int signal, siginfo_t *info, void *context)
{
    MappedRead *pRead = t_pMappedRead;
    const auto *pAddress = static_cast<const unsigned char *>(info->si_addr);
    if (pRead && pAddress >= pRead->begin && pAddress < pRead->end)
        siglongjmp(pRead->jump, 1);
    // Not ours: whatever handled it before.
    if (g_previousBusHandler.sa_flags & SA_SIGINFO) {
        g_previousBusHandler.sa_sigaction(signal, info, context);
    } else if (g_previousBusHandler.sa_handler != SIG_DFL && g_previousBusHandler.sa_handler != SIG_IGN) {
        g_previousBusHandler.sa_handler(signal);
    } else {
        ::signal(SIGBUS, SIG_DFL);
        ::raise(SIGBUS);
    }
}

void installBusGuard()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action = {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, &g_previousBusHandler);
    });
}

// Reads up to n bytes at offset; returns how many arrived (fewer only at end of file or on error).
size_t readDirect(FLfile *f, uint64_t offset, void *buffer, size_t n)
{
    size_t done = 0;
    auto *out = static_cast<unsigned char *>(buffer);
    while (done < n) {
        const ssize_t got = ::pread(f->fd, out + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    return done;
}

size_t readAt(FLfile *f, uint64_t offset, void *buffer, size_t n)
{
    if (n > kWindowBytes / 4)
        return readDirect(f, offset, buffer, n);
    if (offset < f->windowStart || offset + n > f->windowStart + f->windowBytes) {
        f->windowStart = offset;
        f->windowBytes = readDirect(f, offset, f->window, kWindowBytes);
    }
    const uint64_t available = f->windowStart + f->windowBytes - offset;
    const size_t k = available < n ? static_cast<size_t>(available) : n;
    if (k > 0)
        std::memcpy(buffer, f->window + (offset - f->windowStart), k);
    return k;
}

uint64_t currentLimit(const FLfile *f) { return f->groups.empty() ? f->fileSize : f->groups.back().end; }

void endChunk(FLfile *f)
{
    Group &g = f->groups.back();
    const uint64_t end = padded4(f->chunkData + f->chunkSize);
    g.next = end < g.end ? end : g.end;
    f->chunkEntered = false;
    f->chunkTaken = false;
    f->chunkRead = 0;
}

int enterChunk(FLfile *f)
{
    if (f->groups.empty())
        return FL_BADSTATE;
    Group &g = f->groups.back();
    if (g.next >= g.end)
        return FL_END;
    unsigned char header[8];
    if (g.end - g.next < sizeof header || readAt(f, g.next, header, sizeof header) != sizeof header)
        return FL_BADFORMAT;
    const uint64_t size = bigEndian32(header + 4);
    const uint64_t data = g.next + sizeof header;
    if (size > g.end - data)
        return FL_BADFORMAT;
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
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    auto *f = new FLfile;
    f->fd = fd;
    f->fileSize = static_cast<uint64_t>(st.st_size);
    // Chunk data is taken from the page cache through the mapping, converted on the way.
    if (f->fileSize > 0) {
        void *p = mmap(nullptr, f->fileSize, PROT_READ, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
            installBusGuard();
            f->map = static_cast<const unsigned char *>(p);
        }
    }
    return f;
}

int FLclose(FLfile *file)
{
    if (!file)
        return FL_BADSTATE;
    if (file->map)
        munmap(const_cast<unsigned char *>(file->map), file->fileSize);
    const int rc = ::close(file->fd) == 0 ? FL_OK : FL_IOERROR;
    delete file;
    return rc;
}

int FLbgnrgroup(FLfile *file, FLid *form, FLid *type)
{
    if (!file)
        return FL_BADSTATE;
    if (file->chunkEntered)
        endChunk(file);
    if (file->groups.size() >= kMaxDepth)
        return FL_BADFORMAT;
    const uint64_t begin = file->groups.empty() ? file->topNext : file->groups.back().next;
    const uint64_t limit = currentLimit(file);
    if (begin >= limit)
        return FL_END;
    unsigned char header[12];
    const size_t got = readAt(file, begin, header, limit - begin < sizeof header ? limit - begin : sizeof header);
    if (got >= 4 && bigEndian32(header) == kForm8)
        return FL_UNSUPPORTED;
    if (got != sizeof header || bigEndian32(header) != kForm4)
        return FL_BADFORMAT;
    const uint64_t size = bigEndian32(header + 4);
    if (size < 4 || size > limit - begin - 8)
        return FL_BADFORMAT;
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

int FLgetmapped(FLfile *file, FLsize bytes, FLconsumer consume, void *context, FLsize *got)
{
    if (got)
        *got = 0;
    if (!file || !file->chunkEntered || !consume)
        return FL_BADSTATE;
    if (!file->map)
        return FL_UNSUPPORTED;
    const uint64_t remaining = file->chunkSize - file->chunkRead;
    const uint64_t want = bytes < remaining ? bytes : remaining;
    if (want == 0)
        return FL_OK;
    // The chunk lies inside the file's size as it was at opening, so inside the mapping.
    MappedRead read;
    read.begin = file->map;
    read.end = file->map + file->fileSize;
    if (sigsetjmp(read.jump, 1) != 0) {
        t_pMappedRead = nullptr;
        return FL_IOERROR;
    }
    t_pMappedRead = &read;
    consume(file->map + file->chunkData + file->chunkRead, want, context);
    t_pMappedRead = nullptr;
    file->chunkRead += want;
    if (got)
        *got = want;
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
    if (file->chunkSize > FL_GETCHUNK_MAX)
        return nullptr;
    file->chunkCopy.resize(static_cast<size_t>(file->chunkSize) + 1);
    if (readAt(file, file->chunkData, file->chunkCopy.data(), static_cast<size_t>(file->chunkSize)) != file->chunkSize)
        return nullptr;
    file->chunkTaken = true;
    file->chunkRead = file->chunkSize;
    return file->chunkCopy.data();
}
