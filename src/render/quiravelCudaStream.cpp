#include "render/quiravelCudaStream.h"

#include <QPointer>
#include <QTimer>
#include <QtDebug>

quiravelCudaEvent::quiravelCudaEvent(QObject *pParent) : QObject(pParent)
{
    cudaEventCreate(&m_event); // a creation failure is not reported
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

    // Index walk: a slot connected to triggered() could append to the list (our users
    // do not); such an event is then looked at in this same walk.
    for (int i = 0; i < m_pending.size();) {
        quiravelCudaEvent *pEvent = m_pending.at(i);
        const cudaError_t status = pEvent->event() ? cudaEventQuery(pEvent->event()) : cudaSuccess;
        if (status == cudaErrorNotReady) {
            ++i;
            continue;
        }
        if (status != cudaSuccess)
            qCritical("CUDA ERROR: event query failed (%s); the event is completed",
                      cudaGetErrorString(status));
        m_pending.removeAt(i);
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
