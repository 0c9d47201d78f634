#include "render/quiravelCudaStream.h"

#include <QPointer>
#include <QTimer>
#include <QtDebug>

quiravelCudaEvent::quiravelCudaEvent(QObject *pParent) : QObject(pParent)
{
    m_eCreation = cudaEventCreate(&m_event);
    if (m_eCreation != cudaSuccess)
        m_event = nullptr;
}

quiravelCudaEvent::~quiravelCudaEvent()
{
    if (m_event)
        cudaEventDestroy(m_event);
}

bool quiravelCudaEvent::isDone() const { return m_event && cudaEventQuery(m_event) == cudaSuccess; }

quiravelCudaStream::quiravelCudaStream(QObject *pParent) : QObject(pParent)
{
    cudaStreamCreate(&m_stream);
    m_pTimer = new QTimer(this);
    m_pTimer->setInterval(0);
    m_pTimer->setSingleShot(false);
    connect(m_pTimer, &QTimer::timeout, this, &quiravelCudaStream::processEvents);
}

quiravelCudaStream::~quiravelCudaStream()
{
    // Pending events are not deleted here: their parents own them.
    m_pending.clear();
    if (m_stream)
        cudaStreamDestroy(m_stream);
}

void quiravelCudaStream::record(quiravelCudaEvent *pEvent)
{
    if (!pEvent)
        return;
    m_pending.append(pEvent);
    if (pEvent->event())
        cudaEventRecord(pEvent->event(), m_stream);
}

void quiravelCudaStream::start()
{
    if (m_pending.isEmpty()) {
        emit finished();
        return;
    }
    if (!m_pTimer->isActive())
        m_pTimer->start();
}

bool quiravelCudaStream::isPolling() const { return m_pTimer->isActive(); }

bool quiravelCudaStream::processEvents()
{
    if (!m_pTimer->isActive())
        return true;

    // A stream finishes its events in recording order: a later one that finishes while an
    // earlier one is checked waits for the next poll, so triggers keep that order. A slot
    // connected to triggered() may record more; they are looked at in this same walk.
    while (!m_pending.isEmpty()) {
        quiravelCudaEvent *pEvent = m_pending.first();
        if (!pEvent->event()) {
            // Nothing marks where its work ends: only an idle stream says that work is done.
            const cudaError_t status = cudaStreamQuery(m_stream);
            if (status == cudaErrorNotReady)
                break;
            qCritical("CUDA ERROR: event was never created (%s); completed once its stream was idle",
                      cudaGetErrorString(pEvent->creationStatus()));
        } else {
            const cudaError_t status = cudaEventQuery(pEvent->event());
            if (status == cudaErrorNotReady)
                break;
            if (status != cudaSuccess)
                qCritical("CUDA ERROR: event query failed (%s); the event is completed",
                          cudaGetErrorString(status));
        }
        m_pending.removeFirst();
        QPointer<quiravelCudaEvent> guard(pEvent);
        emit pEvent->triggered();
        if (guard)
            guard->deleteLater(); // after the slots have run, never during them
    }

    if (m_pending.isEmpty()) {
        const cudaError_t status = cudaStreamQuery(m_stream);
        if (status != cudaErrorNotReady) {
            if (status != cudaSuccess)
                qCritical("CUDA ERROR: stream query failed (%s); polling ends",
                          cudaGetErrorString(status));
            m_pTimer->stop();
            emit finished();
            return false;
        }
    }
    return true;
}
