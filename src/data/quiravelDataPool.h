#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QVector>
#include <cstdint>
#include <vector>

// One page-locked host buffer; frees its memory when destroyed or re-sized.
struct quiravelPinnedBlock
{
    quiravelPinnedBlock() = default;
    quiravelPinnedBlock(const quiravelPinnedBlock &) = delete;
    quiravelPinnedBlock &operator=(const quiravelPinnedBlock &) = delete;
    quiravelPinnedBlock(quiravelPinnedBlock &&other) noexcept;
    quiravelPinnedBlock &operator=(quiravelPinnedBlock &&other) noexcept;
    ~quiravelPinnedBlock();

    // Frees what the block holds, then asks for iBytes of pinned memory; false when none came.
    bool resize(int64_t iBytes);
    void free();

    void *data = nullptr;
    int64_t bytes = 0;
};

// Most slots the pool ever has.
constexpr int quiravelPinnedSlots = 512;
// Fewest slots the pool has whatever the budget: two for the analysis (a volume and the one it
// is compared with) and one each for the renderer and the previewer, so that none of them can
// wait for ever on the others.
constexpr int quiravelPinnedMinimumSlots = 4;

// Bytes of pinned memory the pool may hold: QUIRAVEL_PINNED_MB mebibytes when set, else half
// of the machine's physical memory divided among the processes that share it.
int64_t pinnedMemoryBudget();
// How many processes of one distributed run share this machine (1 unless set): each takes its
// part of the default budget. Set before the first load.
void setPinnedMemoryShare(int iProcesses);
// Slots of iBytes each that fit the budget, at most quiravelPinnedSlots; 0 for no bytes.
int pinnedSlotCount(int64_t iBytes, int64_t iBudget);
// Slots the pool allocates: what fits the budget, but never fewer than
// quiravelPinnedMinimumSlots; 0 for no bytes.
int pinnedSlotsToAllocate(int64_t iBytes, int64_t iBudget);

// A fixed set of pinned buffers of one volume's size, handed out by slot number. Every call
// takes the pool's mutex; the data model calls it only while holding its own.
class quiravelDataPool : public QObject
{
    Q_OBJECT

public:
    explicit quiravelDataPool(QObject *pParent = nullptr);
    ~quiravelDataPool() override;

    // Gives every slot a buffer of iBytes (blocks of that size already are kept) and frees
    // every slot. The slot count follows the memory budget (pinnedSlotsToAllocate, with a
    // warning when it is capped or exceeded); a slot whose allocation failed is never handed
    // out. Returns the number of slots that can be handed out.
    int allocate(int64_t iBytes);
    // The same with the slot count given (a plan of the whole memory budget), without warnings.
    int allocate(int64_t iBytes, int iSlots);
    // The first free slot, or -1 when none is free. Never waits.
    int acquire();
    // The first free slot that has been handed out before since the pool was sized, or -1: its
    // memory is in use already, while a slot never handed out costs fresh memory when written.
    int acquireUsed();
    // The slot's buffer; null for a slot outside the pool or one without memory.
    void *buffer(int iSlot);
    // Puts a held slot back at the end of the free list; a free or unknown slot is ignored.
    void release(int iSlot);
    // Hands a held slot's memory over to the caller: the slot keeps no memory and stays out of
    // the free list until the next allocate gives it a new block. An empty block for a free or
    // unknown slot.
    quiravelPinnedBlock takeBlock(int iSlot);
    void clear();

    int slotCount();
    // Slots that have a buffer, free or held.
    int usableSlotCount();
    int freeSlotCount();
    int64_t bufferBytes();

private:
    QMutex m_mutex;
    std::vector<quiravelPinnedBlock> m_blocks;
    QList<int> m_listFreeSlots;
    // Per slot: whether it is in the free list, so a second release does not list it twice.
    QVector<bool> m_vecFree;
    // Per slot: whether its block has been handed out (and so written) since it was allocated.
    QVector<bool> m_vecUsed;
    int64_t m_iBufferBytes = 0;
};
