#pragma once

// CUDA streams and events as Qt objects. GPU work is never waited for: a
// stream polls the events recorded on it with a zero-interval timer and turns each
// completed event into triggered(), in recording order, then finished() once nothing is
// left. Used in the GUI thread only.
//
// An event whose CUDA query reports an error (not merely "not ready") completes with
// a critical log line, and is triggered and deleted like a finished one, instead of being
// polled for ever. Likewise a stream query that reports an error ends the polling with a
// critical line (the error is reported once by the runtime). An event whose CUDA event could
// not be created is a failure too: it is not recorded, and it completes, with a critical line,
// only once its stream has no work left, so that nothing it releases is still in use.

#include <cuda_runtime.h>

#include <QHash>
#include <QList>
#include <QObject>
#include <QVariant>

class QTimer;

class quiravelCudaEvent : public QObject
{
    Q_OBJECT
public:
    explicit quiravelCudaEvent(QObject *pParent = nullptr);
    ~quiravelCudaEvent() override;

    // True exactly when the CUDA query reports success.
    bool isDone() const;
    // Null when the creation failed.
    cudaEvent_t event() const { return m_event; }
    cudaError_t creationStatus() const { return m_eCreation; }

    QVariant value(int iKey) const { return m_values.value(iKey); }
    void setValue(int iKey, const QVariant &value) { m_values.insert(iKey, value); }

signals:
    void triggered();

private:
    cudaEvent_t m_event = nullptr;
    cudaError_t m_eCreation = cudaSuccess;
    QHash<int, QVariant> m_values;
};

class quiravelCudaStream : public QObject
{
    Q_OBJECT
public:
    explicit quiravelCudaStream(QObject *pParent = nullptr);
    ~quiravelCudaStream() override;

    cudaStream_t stream() const { return m_stream; }

    // Appends the event to the pending list, then records its CUDA event on this stream.
    void record(quiravelCudaEvent *pEvent);
    // With pending events starts the poll timer; with none emits finished() at once.
    void start();

    bool isPolling() const;
    int pendingCount() const { return m_pending.size(); }

public slots:
    // One poll: true while polling goes on, false when it has just finished.
    bool processEvents();

signals:
    void finished();

private:
    cudaStream_t m_stream = nullptr;
    QTimer *m_pTimer = nullptr;
    QList<quiravelCudaEvent *> m_pending;
};
