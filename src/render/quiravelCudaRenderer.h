#pragma once

// The CUDA ray caster: the Qt class that owns the ray caster's settings record and
// serialises every call with a mutex. The record and its plain functions:
// quiravelCudaRendererContext.h; the kernel: quiravelCudaRendererKernels.cu.

#include "render/quiravelCudaRendererContext.h"

#include <QMutex>
#include <QObject>

class QMatrix4x4;
class QVector3D;
class quiravelCudaBuffer;

class quiravelCudaRenderer : public QObject
{
    Q_OBJECT
public:
    explicit quiravelCudaRenderer(QObject *pParent = nullptr);
    ~quiravelCudaRenderer() override;

    // Stores the inverse of the view-projection (the identity for a singular one).
    void setMatrix(const QMatrix4x4 &viewProjection);
    void setBoundingBox(const QVector3D &minimum, const QVector3D &maximum);
    void setScaleBias(double dScale, double dBias);
    // iCount entries as a table of width iCount and height 1.
    void setTransferFunction(const float4 *pData, int iCount);
    // Renders the volume of the buffer's slot into pPixels on the stream; takes this
    // object's mutex, then the buffer's while it reads the slot's array. Returns the
    // launch's status (rendererRenderBuffer).
    cudaError_t render(quiravelCudaBuffer *pBuffer, int iSlot, unsigned int *pPixels, unsigned int uWidth,
                       unsigned int uHeight, cudaStream_t stream);

    // For callers that hold the mutex themselves and call the plain functions (the
    // previewer's transfer-function and scale-bias uploads). Lock order: this one first,
    // then the volume slots'.
    QMutex *mutex() { return &m_mutex; }
    quiravelCudaRendererContext *context() { return m_pContext; }

private:
    QMutex m_mutex;
    quiravelCudaRendererContext *m_pContext = nullptr;
};
