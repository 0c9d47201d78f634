/*
 * Passes Qt matrices and vectors into the ray caster's plain record and wraps the record's
 * functions in a class that holds its mutex for the whole of each call. The setters only change
 * the record; render then launches with whatever settings it holds at that moment.
 */
#include "render/quiravelCudaRenderer.h"

#include "render/quiravelCudaBuffer.h"

#include <QMatrix4x4>
#include <QMutexLocker>
#include <QVector3D>

// The plain functions that take Qt values; the others live beside the kernel.

void rendererSetInverseMatrix(quiravelCudaRendererContext *pContext, const QMatrix4x4 &matrix)
{
    if (!pContext)
        return;
    // Row by row: row 1, column 2 lands at index 6. QMatrix4x4 stores its own data column by
    // column, so a straight memory copy would transpose the matrix.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            pContext->afInverseMatrix[r * 4 + c] = static_cast<float>(matrix(r, c));
}

void rendererSetBoundingBox(quiravelCudaRendererContext *pContext, const QVector3D &minimum,
                            const QVector3D &maximum)
{
    if (!pContext)
        return;
    pContext->vfBoundingBoxMinimum = make_float3(minimum.x(), minimum.y(), minimum.z());
    pContext->vfBoundingBoxMaximum = make_float3(maximum.x(), maximum.y(), maximum.z());
}

// ---------------------------------------------------------------------------------------
// quiravelCudaRenderer

quiravelCudaRenderer::quiravelCudaRenderer(QObject *pParent) : QObject(pParent)
{
    QMutexLocker locker(&m_mutex);
    m_pContext = rendererCreate();
}

quiravelCudaRenderer::~quiravelCudaRenderer()
{
    // Waits for a call still holding the mutex; the locker lets go at the end of this body, before
    // the mutex member itself is destroyed.
    QMutexLocker locker(&m_mutex);
    rendererDestroy(m_pContext);
    m_pContext = nullptr;
}

void quiravelCudaRenderer::setMatrix(const QMatrix4x4 &viewProjection)
{
    QMutexLocker locker(&m_mutex);
    rendererSetInverseMatrix(m_pContext, viewProjection.inverted());
}

void quiravelCudaRenderer::setBoundingBox(const QVector3D &minimum, const QVector3D &maximum)
{
    QMutexLocker locker(&m_mutex);
    rendererSetBoundingBox(m_pContext, minimum, maximum);
}

void quiravelCudaRenderer::setScaleBias(double dScale, double dBias)
{
    QMutexLocker locker(&m_mutex);
    rendererSetScaleBias(m_pContext, dScale, dBias);
}

void quiravelCudaRenderer::setTransferFunction(const float4 *pData, int iCount)
{
    QMutexLocker locker(&m_mutex);
    rendererSetTransferFunction(m_pContext, pData, iCount, 1);
}

cudaError_t quiravelCudaRenderer::render(quiravelCudaBuffer *pBuffer, int iSlot, unsigned int *pPixels,
                                         unsigned int uWidth, unsigned int uHeight, cudaStream_t stream)
{
    QMutexLocker locker(&m_mutex);
    // Stays null without a buffer, and is handed on to the launch like that.
    cudaArray_t volume = nullptr;
    if (pBuffer) {
        // Taken second, inside this object's mutex, and held only while the array handle is read:
        // the inner scope ends before the launch, so the launch does not hold up other users of
        // the slots.
        QMutexLocker bufferLocker(pBuffer->mutex());
        volume = bufferSlotArray(pBuffer->context(), iSlot);
    }
    return rendererRenderBuffer(m_pContext, volume, pPixels, uWidth, uHeight, stream);
}
