#pragma once

// The GPU volume slots: the Qt class that owns the slot record and serialises
// every call with a mutex. The record and its plain functions: quiravelCudaBufferContext.h.

#include "data/quiravelDataIndex.h"
#include "render/quiravelCudaBufferContext.h"

#include <QMutex>
#include <QObject>

class quiravelCudaBuffer : public QObject
{
    Q_OBJECT
public:
    static constexpr unsigned int SlotCount = 64;

    explicit quiravelCudaBuffer(QObject *pParent = nullptr);
    ~quiravelCudaBuffer() override;

    // bufferAllocate with uSlots slots (at most 64: the load's memory plan says how many fit
    // its budget); true when the store has slots.
    bool allocate(unsigned int uWidth, unsigned int uHeight, unsigned int uDepth, unsigned int uSlots = SlotCount);
    // Counts the allocations: every slot index, reservation and key from before a new one is
    // meaningless after it.
    unsigned int allocation();

    int findSlot(const quiravelDataIndex &index);
    int acquireSlot(const quiravelDataIndex &index);
    void finishWrite(int iSlot);
    void releaseSlot(int iSlot);
    // As above for a slot taken under the given allocation: nothing once a new one has made
    // the index meaningless.
    void finishWrite(int iSlot, unsigned int uAllocation);
    void releaseSlot(int iSlot, unsigned int uAllocation);

    // Queued on the stream; the CUDA status is not passed on (the plain functions return it).
    void upload(int iSlot, const void *pHost, cudaStream_t stream);
    void multiplyReplace(int iSlot, float fWeight, cudaStream_t stream);
    void multiplyAdd(int iSlot, float fWeight, cudaStream_t stream);
    void copyBufferToSlot(int iSlot, cudaStream_t stream);
    // The spread of the blended runs (quiravelCudaBufferContext.h). prepareSpread makes its
    // second accumulator, a volume of the store's size, the first time; false when it cannot.
    bool prepareSpread();
    void spreadReplace(int iFirst, int iSecond, float fFirst, float fSecond, cudaStream_t stream);
    void spreadAdd(int iFirst, int iSecond, float fFirst, float fSecond, float fShare, float fSquareShare,
                   cudaStream_t stream);
    void spreadFinish(float fInverseWeight, cudaStream_t stream);
    float spreadMaximum();
    void copyBufferTo(void *pDevice, cudaStream_t stream);

    cudaArray_t array(int iSlot);
    cudaTextureObject_t texture(int iSlot);
    unsigned int slotCount();
    // Slots no one writes or reads: what acquireSlot can take now.
    unsigned int idleSlotCount();

    // Read without the mutex.
    unsigned int width() const;
    unsigned int height() const;
    unsigned int depth() const;

    // For callers that hold the mutex themselves and call the plain functions (the data
    // model's allocation; the ray caster's slot-array read). Lock order: data model or ray
    // caster first, then this one.
    QMutex *mutex() { return &m_mutex; }
    quiravelCudaBufferContext *context() { return m_pContext; }

Q_SIGNALS:
    // A release left a slot idle (emitted after the mutex is let go): callers that found none
    // free try again then.
    void slotReleased();

private:
    void releaseLocked(int iSlot, QMutexLocker<QMutex> &locker);

    QMutex m_mutex;
    quiravelCudaBufferContext *m_pContext = nullptr;
    unsigned int m_uAllocation = 0;
};
