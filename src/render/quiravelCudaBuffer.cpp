/*
 * Keeps a pool of 3D float arrays on the GPU, each with a texture, beside one pitched accumulation
 * volume of the same dimensions. A slot is acquired for a key, filled by an upload or a copy from
 * the accumulation volume, published by finishWrite, then found and released by readers. Its use
 * count carries the state: -1 while being written, 0 when idle but still findable, above 0 while
 * in use. The plain functions do no locking; the class wraps them in a mutex and numbers its
 * allocations so that calls about an older store can be ignored. Copies are queued on the caller's
 * stream, so a returned call does not mean that the data has arrived.
 */
#include "render/quiravelCudaBuffer.h"

#include "data/quiravelMemoryPlan.h"

#include <QMutexLocker>
#include <algorithm>

// Stops the build if the slot limit here and the one used for memory planning drift apart.
static_assert(quiravelCudaBuffer::SlotCount == quiravelStoreMaximumSlots, "the memory plan sizes this store");

#include <new>

// ---------------------------------------------------------------------------------------
// The record and its plain functions. No function here waits for the GPU
// except the frees, which wait for queued work as CUDA's frees do.

namespace {

// Checks against the slots that really got an array, not the capacity: entries beyond uSlotCount
// hold null handles.
bool validSlot(const quiravelCudaBufferContext *pContext, int iSlot)
{
    return pContext && iSlot >= 0 && static_cast<unsigned int>(iSlot) < pContext->uSlotCount;
}


} // namespace

// Gives null when memory is short; the functions below accept a null record.
quiravelCudaBufferContext *bufferCreate()
{
    auto *pContext = new (std::nothrow) quiravelCudaBufferContext{};
    return pContext;
}

void bufferDestroy(quiravelCudaBufferContext *pContext)
{
    if (!pContext)
        return;
    bufferFree(pContext);
    delete pContext;
}

// Releases what the record owns and resets it, while the record itself stays usable. It copes with
// a half-built store, which is how bufferAllocate cleans up after a failure, and a second call
// finds nothing to free.
void bufferFree(quiravelCudaBufferContext *pContext)
{
    if (!pContext)
        return;
    if (pContext->pSlots) {
        for (unsigned int i = 0; i < pContext->uSlotCapacity; ++i) {
            quiravelCudaBufferSlot &slot = pContext->pSlots[i];
            // The texture object refers to the array, so it goes first.
            if (slot.texture)
                cudaDestroyTextureObject(slot.texture);
            if (slot.array)
                cudaFreeArray(slot.array);
        }
        delete[] pContext->pSlots;
    }
    if (pContext->ptrBuffer.ptr)
        cudaFree(pContext->ptrBuffer.ptr);
    if (pContext->ptrSquares.ptr)
        cudaFree(pContext->ptrSquares.ptr);
    if (pContext->pSpreadMaxima)
        cudaFree(pContext->pSpreadMaxima);
    if (pContext->pSpreadMaximaHost)
        cudaFreeHost(pContext->pSpreadMaximaHost);
    *pContext = quiravelCudaBufferContext{};
}

bool bufferAllocate(quiravelCudaBufferContext *pContext, unsigned int uWidth, unsigned int uHeight,
                    unsigned int uDepth, unsigned int uSlots)
{
    if (!pContext)
        return false;
    // The old store goes before the new size is checked, which keeps both from occupying GPU
    // memory together. A refused size therefore leaves no store at all.
    bufferFree(pContext);

    // 64-bit sizes; the kernels index voxels in 32 bits and slices with 24-bit products.
    const unsigned long long uSliceVoxels = static_cast<unsigned long long>(uWidth) * uHeight;
    // This product could wrap only for slices that the next test refuses anyway; below 2^24 voxels
    // per slice it stays under 2^56.
    const unsigned long long uVoxels = uSliceVoxels * uDepth;
    // A 4096 x 4096 slice is exactly 2^24 voxels and is refused, 4096 x 4095 passes. 2048 x 2048 x
    // 1024 is 2^32 voxels, one too many; a depth of 1023 passes.
    if (uVoxels == 0 || uSlots == 0 || uSliceVoxels >= (1ull << 24) || uVoxels > 0xffffffffull)
        return false;

    pContext->pSlots = new (std::nothrow) quiravelCudaBufferSlot[uSlots];
    if (!pContext->pSlots)
        return false;
    pContext->uSlotCapacity = uSlots;
    // Slots start idle with null handles, so bufferFree can run over the full capacity at any
    // point from here on.
    for (unsigned int i = 0; i < uSlots; ++i)
        pContext->pSlots[i] = quiravelCudaBufferSlot{-1, nullptr, 0, 0};

    // For pitched memory the extent's width is in bytes; for the arrays below it is in elements. A
    // width of 100 is 400 here and 100 there.
    const cudaExtent bufferExtent =
        make_cudaExtent(static_cast<size_t>(uWidth) * sizeof(float), uHeight, uDepth);
    if (cudaMalloc3D(&pContext->ptrBuffer, bufferExtent) != cudaSuccess || !pContext->ptrBuffer.ptr) {
        // Without the accumulation volume the whole store has failed.
        cudaGetLastError();
        bufferFree(pContext);
        return false;
    }

    const cudaChannelFormatDesc desc = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
    const cudaExtent arrayExtent = make_cudaExtent(uWidth, uHeight, uDepth);
    // Each slot is tried once, and successes are packed from index 0. If the third of 8 attempts
    // fails, uSlotCount is 7 and slots 0 to 6 are usable.
    for (unsigned int uAttempt = 0; uAttempt < uSlots; ++uAttempt) {
        cudaArray_t array = nullptr;
        if (cudaMalloc3DArray(&array, &desc, arrayExtent, 0) != cudaSuccess || !array)
            continue;
        const cudaTextureObject_t texture = createArrayTexture(array, cudaFilterModePoint, false);
        // An array without a texture is of no use as a slot, so it is given back at once.
        if (!texture) {
            cudaFreeArray(array);
            continue;
        }
        quiravelCudaBufferSlot &slot = pContext->pSlots[pContext->uSlotCount++];
        slot.array = array;
        slot.texture = texture;
    }
    cudaGetLastError(); // the failed attempts are handled: they only shrink the count
    if (pContext->uSlotCount == 0) {
        bufferFree(pContext);
        return false;
    }
    // Set only on success; after a failure the dimensions remain as bufferFree reset them.
    pContext->uWidth = uWidth;
    pContext->uHeight = uHeight;
    pContext->uDepth = uDepth;
    return true;
}

// Takes the next idle slot in round-robin order, so a released slot stays findable until the
// cursor comes round to it. With 3 slots, the cursor at 1 and slot 1 in use, an idle slot 2 is
// returned and the cursor moves to 0. Whether another slot already holds iKey is not checked here.
int bufferAcquireSlot(quiravelCudaBufferContext *pContext, int iKey)
{
    if (!pContext || pContext->uSlotCount == 0)
        return -1;
    for (unsigned int uTry = 0; uTry < pContext->uSlotCount; ++uTry) {
        const unsigned int i = pContext->uCursor;
        pContext->uCursor = (i + 1) % pContext->uSlotCount;
        quiravelCudaBufferSlot &slot = pContext->pSlots[i];
        if (slot.iUseCount == 0) {
            // -1 hides the slot from bufferFindSlot and from other writers, so the new key cannot
            // be found before its data is declared written. The old contents are given up at this
            // point.
            slot.iUseCount = -1;
            slot.iKey = iKey;
            return static_cast<int>(i);
        }
    }
    return -1; // count tries: the cursor is back where it started
}

// A hit counts as a use and needs a matching release. An idle slot can be hit too: its count goes
// from 0 to 1, which protects it from being reacquired.
int bufferFindSlot(quiravelCudaBufferContext *pContext, int iKey)
{
    if (!pContext)
        return -1;
    for (unsigned int i = 0; i < pContext->uSlotCount; ++i) {
        quiravelCudaBufferSlot &slot = pContext->pSlots[i];
        if (slot.iKey == iKey && slot.iUseCount >= 0) {
            ++slot.iUseCount;
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The writer becomes the first user: -1 turns into 1, so a release must still follow. A typical
// run is acquire -1, finish 1, find 2, then two releases down to 0.
void bufferFinishWrite(quiravelCudaBufferContext *pContext, int iSlot)
{
    if (!validSlot(pContext, iSlot))
        return;
    quiravelCudaBufferSlot &slot = pContext->pSlots[iSlot];
    slot.iUseCount = slot.iUseCount < 0 ? 1 : slot.iUseCount + 1;
}

void bufferReleaseSlot(quiravelCudaBufferContext *pContext, int iSlot)
{
    if (!validSlot(pContext, iSlot))
        return;
    quiravelCudaBufferSlot &slot = pContext->pSlots[iSlot];
    // A count of 0 or -1 is left alone, so a slot being written cannot become idle without
    // bufferFinishWrite.
    if (slot.iUseCount > 0)
        --slot.iUseCount;
}

// pHost holds uWidth * uHeight * uDepth floats without row padding. It must stay valid and
// unchanged until the stream has carried out the copy.
cudaError_t bufferUpload(quiravelCudaBufferContext *pContext, int iSlot, const void *pHost,
                         cudaStream_t stream)
{
    if (!validSlot(pContext, iSlot) || !pHost)
        return cudaErrorInvalidValue;
    const size_t rowBytes = static_cast<size_t>(pContext->uWidth) * sizeof(float);
    cudaMemcpy3DParms params = {};
    params.srcPtr = make_cudaPitchedPtr(const_cast<void *>(pHost), rowBytes, pContext->uWidth,
                                        pContext->uHeight);
    params.dstArray = pContext->pSlots[iSlot].array;
    // With an array taking part in the copy, the extent's width counts elements, although the
    // source pitch is in bytes.
    params.extent = make_cudaExtent(pContext->uWidth, pContext->uHeight, pContext->uDepth);
    params.kind = cudaMemcpyHostToDevice;
    return cudaMemcpy3DAsync(&params, stream);
}

cudaError_t bufferCopyToSlot(quiravelCudaBufferContext *pContext, int iSlot, cudaStream_t stream)
{
    if (!validSlot(pContext, iSlot) || !pContext->ptrBuffer.ptr)
        return cudaErrorInvalidValue;
    cudaMemcpy3DParms params = {};
    // The volume carries the pitch chosen by cudaMalloc3D, which may exceed the row's bytes, so
    // its own pitched pointer is used.
    params.srcPtr = pContext->ptrBuffer;
    params.dstArray = pContext->pSlots[iSlot].array;
    params.extent = make_cudaExtent(pContext->uWidth, pContext->uHeight, pContext->uDepth);
    params.kind = cudaMemcpyDeviceToDevice;
    return cudaMemcpy3DAsync(&params, stream);
}

// Drops the row padding: pDevice receives tightly packed floats and needs room for the whole
// volume, 200000 bytes for 100 x 50 x 10 voxels.
cudaError_t bufferCopyToLinear(quiravelCudaBufferContext *pContext, void *pDevice, cudaStream_t stream)
{
    if (!pContext || !pContext->ptrBuffer.ptr || pContext->uSlotCount == 0 || !pDevice)
        return cudaErrorInvalidValue;
    const size_t rowBytes = static_cast<size_t>(pContext->uWidth) * sizeof(float);
    cudaMemcpy3DParms params = {};
    params.srcPtr = pContext->ptrBuffer;
    params.dstPtr = make_cudaPitchedPtr(pDevice, rowBytes, rowBytes, pContext->uHeight);
    // Both ends are linear memory here, so the extent's width is in bytes, unlike in the array
    // copies above.
    params.extent = make_cudaExtent(rowBytes, pContext->uHeight, pContext->uDepth);
    params.kind = cudaMemcpyDeviceToDevice;
    return cudaMemcpy3DAsync(&params, stream);
}

// The handle is borrowed and is freed by the next allocation. A valid index says nothing about
// whether the slot is in use or filled.
cudaArray_t bufferSlotArray(const quiravelCudaBufferContext *pContext, int iSlot)
{
    return validSlot(pContext, iSlot) ? pContext->pSlots[iSlot].array : nullptr;
}

cudaTextureObject_t bufferSlotTexture(const quiravelCudaBufferContext *pContext, int iSlot)
{
    return validSlot(pContext, iSlot) ? pContext->pSlots[iSlot].texture : 0;
}

unsigned int bufferWidth(const quiravelCudaBufferContext *pContext) { return pContext ? pContext->uWidth : 0; }
unsigned int bufferHeight(const quiravelCudaBufferContext *pContext) { return pContext ? pContext->uHeight : 0; }
unsigned int bufferDepth(const quiravelCudaBufferContext *pContext) { return pContext ? pContext->uDepth : 0; }

// ---------------------------------------------------------------------------------------
// quiravelCudaBuffer

quiravelCudaBuffer::quiravelCudaBuffer(QObject *pParent) : QObject(pParent)
{
    QMutexLocker locker(&m_mutex);
    // Creates only the empty record; arrays and textures come with allocate.
    m_pContext = bufferCreate();
}

quiravelCudaBuffer::~quiravelCudaBuffer()
{
    QMutexLocker locker(&m_mutex);
    bufferDestroy(m_pContext);
    m_pContext = nullptr;
}

bool quiravelCudaBuffer::allocate(unsigned int uWidth, unsigned int uHeight, unsigned int uDepth, unsigned int uSlots)
{
    QMutexLocker locker(&m_mutex);
    // Advances even if the allocation fails, since the old slots are gone in either case and
    // indices into them must no longer count.
    ++m_uAllocation;
    return bufferAllocate(m_pContext, uWidth, uHeight, uDepth, std::min(uSlots, SlotCount));
}

// The number to keep beside a slot index and pass to the two-argument finishWrite and releaseSlot.
unsigned int quiravelCudaBuffer::allocation()
{
    QMutexLocker locker(&m_mutex);
    return m_uAllocation;
}

int quiravelCudaBuffer::findSlot(const quiravelDataIndex &index)
{
    QMutexLocker locker(&m_mutex);
    return bufferFindSlot(m_pContext, index.value());
}

int quiravelCudaBuffer::acquireSlot(const quiravelDataIndex &index)
{
    QMutexLocker locker(&m_mutex);
    return bufferAcquireSlot(m_pContext, index.value());
}

void quiravelCudaBuffer::finishWrite(int iSlot)
{
    QMutexLocker locker(&m_mutex);
    bufferFinishWrite(m_pContext, iSlot);
}

// Expects the mutex held and returns with it unlocked, so callers must not touch shared state
// afterwards.
void quiravelCudaBuffer::releaseLocked(int iSlot, QMutexLocker<QMutex> &locker)
{
    bufferReleaseSlot(m_pContext, iSlot);
    const bool bIdle = m_pContext && iSlot >= 0 && unsigned(iSlot) < m_pContext->uSlotCount &&
                       m_pContext->pSlots[iSlot].iUseCount == 0;
    // Unlocked before the signal: a directly connected receiver may call back into this object,
    // for instance acquireSlot, and would otherwise deadlock on the mutex.
    locker.unlock();
    if (bIdle)
        Q_EMIT slotReleased();
}

void quiravelCudaBuffer::releaseSlot(int iSlot)
{
    QMutexLocker locker(&m_mutex);
    releaseLocked(iSlot, locker);
}

// For work that finishes later: if allocate ran in between, iSlot would name an unrelated slot of
// the new store, so the call does nothing.
void quiravelCudaBuffer::finishWrite(int iSlot, unsigned int uAllocation)
{
    QMutexLocker locker(&m_mutex);
    if (uAllocation == m_uAllocation)
        bufferFinishWrite(m_pContext, iSlot);
}

void quiravelCudaBuffer::releaseSlot(int iSlot, unsigned int uAllocation)
{
    QMutexLocker locker(&m_mutex);
    // A use belonging to an earlier store must not lower the count of the slot that now has the
    // same index. No signal is sent then either.
    if (uAllocation == m_uAllocation)
        releaseLocked(iSlot, locker);
}

void quiravelCudaBuffer::upload(int iSlot, const void *pHost, cudaStream_t stream)
{
    QMutexLocker locker(&m_mutex);
    bufferUpload(m_pContext, iSlot, pHost, stream);
}

void quiravelCudaBuffer::multiplyReplace(int iSlot, float fWeight, cudaStream_t stream)
{
    QMutexLocker locker(&m_mutex);
    bufferMultiplyReplace(m_pContext, iSlot, fWeight, stream);
}

void quiravelCudaBuffer::multiplyAdd(int iSlot, float fWeight, cudaStream_t stream)
{
    QMutexLocker locker(&m_mutex);
    bufferMultiplyAdd(m_pContext, iSlot, fWeight, stream);
}

void quiravelCudaBuffer::copyBufferToSlot(int iSlot, cudaStream_t stream)
{
    QMutexLocker locker(&m_mutex);
    bufferCopyToSlot(m_pContext, iSlot, stream);
}

bool quiravelCudaBuffer::prepareSpread()
{
    QMutexLocker locker(&m_mutex);
    return bufferPrepareSpread(m_pContext);
}

void quiravelCudaBuffer::spreadReplace(int iFirst, int iSecond, float fFirst, float fSecond, cudaStream_t stream)
{
    QMutexLocker locker(&m_mutex);
    bufferSpreadReplace(m_pContext, iFirst, iSecond, fFirst, fSecond, stream);
}

void quiravelCudaBuffer::spreadAdd(int iFirst, int iSecond, float fFirst, float fSecond, float fShare,
                                   float fSquareShare, cudaStream_t stream)
{
    QMutexLocker locker(&m_mutex);
    bufferSpreadAdd(m_pContext, iFirst, iSecond, fFirst, fSecond, fShare, fSquareShare, stream);
}

void quiravelCudaBuffer::spreadFinish(float fInverseWeight, cudaStream_t stream)
{
    QMutexLocker locker(&m_mutex);
    bufferSpreadFinish(m_pContext, fInverseWeight, stream);
}

float quiravelCudaBuffer::spreadMaximum()
{
    QMutexLocker locker(&m_mutex);
    return bufferSpreadMaximum(m_pContext);
}

void quiravelCudaBuffer::copyBufferTo(void *pDevice, cudaStream_t stream)
{
    QMutexLocker locker(&m_mutex);
    bufferCopyToLinear(m_pContext, pDevice, stream);
}

cudaArray_t quiravelCudaBuffer::array(int iSlot)
{
    QMutexLocker locker(&m_mutex);
    return bufferSlotArray(m_pContext, iSlot);
}

cudaTextureObject_t quiravelCudaBuffer::texture(int iSlot)
{
    QMutexLocker locker(&m_mutex);
    return bufferSlotTexture(m_pContext, iSlot);
}

// May be lower than the number asked of allocate, because arrays that could not be created are
// left out.
unsigned int quiravelCudaBuffer::slotCount()
{
    QMutexLocker locker(&m_mutex);
    return m_pContext ? m_pContext->uSlotCount : 0;
}

// A snapshot: another thread may take a counted slot as soon as the lock is released. Slots being
// written are not counted.
unsigned int quiravelCudaBuffer::idleSlotCount()
{
    QMutexLocker locker(&m_mutex);
    unsigned int uIdle = 0;
    for (unsigned int i = 0; m_pContext && i < m_pContext->uSlotCount; ++i)
        uIdle += m_pContext->pSlots[i].iUseCount == 0 ? 1 : 0;
    return uIdle;
}

unsigned int quiravelCudaBuffer::width() const { return bufferWidth(m_pContext); }
unsigned int quiravelCudaBuffer::height() const { return bufferHeight(m_pContext); }
unsigned int quiravelCudaBuffer::depth() const { return bufferDepth(m_pContext); }

// Creates a texture over the array without taking ownership of it, or returns 0 on failure.
// Coordinates outside the volume clamp to its edge, and values are read as stored. bNormalized
// selects the coordinate scale: along a width of 100, the centre of voxel 7 lies at 7.5 without it
// and at 0.075 with it.
cudaTextureObject_t createArrayTexture(cudaArray_t array, cudaTextureFilterMode filter, bool bNormalized)
{
    cudaResourceDesc resource = {};
    resource.resType = cudaResourceTypeArray;
    resource.res.array.array = array;
    cudaTextureDesc texture = {};
    texture.addressMode[0] = texture.addressMode[1] = texture.addressMode[2] = cudaAddressModeClamp;
    texture.filterMode = filter;
    texture.readMode = cudaReadModeElementType;
    texture.normalizedCoords = bNormalized ? 1 : 0;
    cudaTextureObject_t object = 0;
    if (cudaCreateTextureObject(&object, &resource, &texture, nullptr) != cudaSuccess)
        return 0;
    return object;
}
