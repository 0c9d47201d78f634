/*
 * Lends out page-locked host buffers, got through cudaMallocHost, by slot number. A budget from
 * the environment or the physical memory sets how many slots allocate() makes; acquire() then
 * takes slots off a free list and release() puts them back. The free list and the per-slot flags
 * change together under one mutex, while each block owns its memory and frees it when destroyed.
 * takeBlock() moves a block out, so its memory can outlive the pool.
 */
#include "quiravelDataPool.h"

#include "platform/quiravelEnvironmentNumber.h"

#include <cuda_runtime.h>

#include <QMutexLocker>
#include <QtDebug>
#include <algorithm>
#include <atomic>
#include <unistd.h>

quiravelPinnedBlock::quiravelPinnedBlock(quiravelPinnedBlock &&other) noexcept
    : data(other.data)
    , bytes(other.bytes)
{
    other.data = nullptr;
    other.bytes = 0;
}

quiravelPinnedBlock &quiravelPinnedBlock::operator=(quiravelPinnedBlock &&other) noexcept
{
    // Without this test a self-move would free the block's own memory and leave it empty.
    if (this != &other) {
        free();
        data = other.data;
        bytes = other.bytes;
        other.data = nullptr;
        other.bytes = 0;
    }
    return *this;
}

quiravelPinnedBlock::~quiravelPinnedBlock()
{
    free();
}

bool quiravelPinnedBlock::resize(int64_t iBytes)
{
    // The old memory goes first, so old and new are not pinned at once; a failed request therefore
    // leaves the block empty.
    free();
    if (iBytes <= 0)
        return false;
    void *p = nullptr;
    if (cudaMallocHost(&p, static_cast<size_t>(iBytes)) != cudaSuccess || !p)
        return false;
    data = p;
    bytes = iBytes;
    return true;
}

void quiravelPinnedBlock::free()
{
    if (data)
        cudaFreeHost(data);
    data = nullptr;
    bytes = 0;
}

namespace {
std::atomic<int> g_iPinnedMemoryShare{1};
} // namespace

void setPinnedMemoryShare(int iProcesses)
{
    g_iPinnedMemoryShare.store(std::max(1, iProcesses));
}

// The environment value is used as it is; the share divides just the default. With 64 GiB of
// memory and 4 processes that gives 64 / 2 / 4 = 8 GiB each.
int64_t pinnedMemoryBudget()
{
    // Up to where the bytes still fit.
    if (const auto iMegabytes = environmentInteger("QUIRAVEL_PINNED_MB", 0, INT64_MAX >> 20,
                                                   QStringLiteral("a whole number of MiB, at least 0"),
                                                   QStringLiteral("the default, half of the physical memory")))
        return *iMegabytes * 1024 * 1024;
    const long iPages = ::sysconf(_SC_PHYS_PAGES);
    const long iPageBytes = ::sysconf(_SC_PAGE_SIZE);
    if (iPages <= 0 || iPageBytes <= 0)
        return int64_t(quiravelPinnedSlots) * 1024 * 1024;
    return int64_t(iPages) * iPageBytes / 2 / g_iPinnedMemoryShare.load();
}

int pinnedSlotCount(int64_t iBytes, int64_t iBudget)
{
    if (iBytes <= 0 || iBudget <= 0)
        return 0;
    // The minimum is taken in 64 bits, before the cast, because small buffers can give a quotient
    // too large for an int. A budget of 1024 MiB holds 3 buffers of 300 MiB.
    return static_cast<int>(std::min<int64_t>(quiravelPinnedSlots, iBudget / iBytes));
}

int pinnedSlotsToAllocate(int64_t iBytes, int64_t iBudget)
{
    if (iBytes <= 0)
        return 0;
    return std::max(quiravelPinnedMinimumSlots, pinnedSlotCount(iBytes, iBudget));
}

quiravelDataPool::quiravelDataPool(QObject *pParent)
    : QObject(pParent)
{
}

quiravelDataPool::~quiravelDataPool()
{
    clear();
}

int quiravelDataPool::allocate(int64_t iBytes)
{
    const int64_t iBudget = pinnedMemoryBudget();
    const int iSlots = pinnedSlotsToAllocate(iBytes, iBudget);
    if (iSlots > pinnedSlotCount(iBytes, iBudget))
        qWarning().noquote() << "PINNED BUDGET:" << iSlots << "buffers of" << iBytes << "bytes exceed"
                             << (iBudget >> 20) << "MiB (QUIRAVEL_PINNED_MB); the analysis and the views need at least"
                             << quiravelPinnedMinimumSlots;
    else if (iSlots < quiravelPinnedSlots && iBytes > 0)
        qWarning().noquote() << "PINNED BUDGET:" << iSlots << "buffers of" << iBytes << "bytes fit"
                             << (iBudget >> 20) << "MiB (QUIRAVEL_PINNED_MB)";
    return allocate(iBytes, iSlots);
}

int quiravelDataPool::allocate(int64_t iBytes, int iSlots)
{
    QMutexLocker locker(&m_mutex);
    m_listFreeSlots.clear();
    iSlots = iBytes > 0 ? std::clamp(iSlots, 0, quiravelPinnedSlots) : 0;
    // Shrinking destroys the blocks past the end. Held slots are not spared: the loop below lists
    // them as free again, so no buffer may be in use at this point.
    m_blocks.resize(static_cast<size_t>(iSlots));
    m_vecFree.fill(false, iSlots);
    // Unlike m_vecFree this keeps its old flags, so acquireUsed() can still find a kept block that
    // was handed out before.
    m_vecUsed.resize(iSlots);
    m_iBufferBytes = iSlots > 0 ? iBytes : 0;
    int iFailed = 0;
    for (int i = 0; i < iSlots; ++i) {
        quiravelPinnedBlock &block = m_blocks[static_cast<size_t>(i)];
        // A block kept keeps its memory, written or not.
        if (!(block.data && block.bytes == iBytes)) {
            m_vecUsed[i] = false;
            // A slot that fails here has no data and is not marked free, the same state
            // takeBlock() leaves behind.
            if (!block.resize(iBytes)) {
                ++iFailed;
                continue;
            }
        }
        m_listFreeSlots.append(i);
        m_vecFree[i] = true;
    }
    if (iFailed > 0)
        qCritical().noquote() << "ALLOC ERROR:" << iFailed << "of" << iSlots << "pinned buffers of" << iBytes
                              << "bytes could not be allocated";
    return m_listFreeSlots.size();
}

int quiravelDataPool::acquire()
{
    QMutexLocker locker(&m_mutex);
    if (m_listFreeSlots.isEmpty())
        return -1;
    // Slots leave at the front and release() appends at the back: from 0, 1, 2, taking and
    // returning 0 gives 1, 2, 0.
    const int iSlot = m_listFreeSlots.takeFirst();
    m_vecFree[iSlot] = false;
    m_vecUsed[iSlot] = true;
    return iSlot;
}

int quiravelDataPool::acquireUsed()
{
    QMutexLocker locker(&m_mutex);
    for (qsizetype i = 0; i < m_listFreeSlots.size(); ++i) {
        const int iSlot = m_listFreeSlots.at(i);
        if (m_vecUsed[iSlot]) {
            m_listFreeSlots.removeAt(i);
            m_vecFree[iSlot] = false;
            return iSlot;
        }
    }
    return -1;
}

void *quiravelDataPool::buffer(int iSlot)
{
    QMutexLocker locker(&m_mutex);
    if (iSlot < 0 || iSlot >= static_cast<int>(m_blocks.size()))
        return nullptr;
    return m_blocks[static_cast<size_t>(iSlot)].data;
}

void quiravelDataPool::release(int iSlot)
{
    QMutexLocker locker(&m_mutex);
    if (iSlot < 0 || iSlot >= static_cast<int>(m_blocks.size()) || m_vecFree[iSlot])
        return;
    // Listing a slot without memory would let acquire() hand out a null buffer.
    if (!m_blocks[static_cast<size_t>(iSlot)].data)
        return;
    m_vecFree[iSlot] = true;
    m_listFreeSlots.append(iSlot);
}

quiravelPinnedBlock quiravelDataPool::takeBlock(int iSlot)
{
    QMutexLocker locker(&m_mutex);
    if (iSlot < 0 || iSlot >= static_cast<int>(m_blocks.size()) || m_vecFree[iSlot])
        return quiravelPinnedBlock();
    m_vecUsed[iSlot] = false;
    // The move empties the slot's block, so the caller alone frees the memory and the next
    // allocate() sees a slot that needs a new block.
    return std::move(m_blocks[static_cast<size_t>(iSlot)]);
}

void quiravelDataPool::clear()
{
    QMutexLocker locker(&m_mutex);
    m_listFreeSlots.clear();
    m_vecFree.clear();
    m_vecUsed.clear();
    // Held slots lose their memory too; a later release() of their numbers falls outside the empty
    // pool and is ignored.
    m_blocks.clear();
    m_iBufferBytes = 0;
}

int quiravelDataPool::slotCount()
{
    QMutexLocker locker(&m_mutex);
    return static_cast<int>(m_blocks.size());
}

int quiravelDataPool::usableSlotCount()
{
    QMutexLocker locker(&m_mutex);
    return static_cast<int>(std::count_if(m_blocks.begin(), m_blocks.end(),
                                          [](const quiravelPinnedBlock &block) { return block.data != nullptr; }));
}

int quiravelDataPool::freeSlotCount()
{
    QMutexLocker locker(&m_mutex);
    return m_listFreeSlots.size();
}

int64_t quiravelDataPool::bufferBytes()
{
    QMutexLocker locker(&m_mutex);
    return m_iBufferBytes;
}
