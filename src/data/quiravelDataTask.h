#pragma once

#include "quiravelDataIndex.h"
#include "quiravelDataRequest.h"

#include <QList>
#include <QObject>
#include <QRunnable>

#include <atomic>

class quiravelDataModel;

// A unit of background work that brings volumes into memory; runs once in a thread pool, which
// deletes it afterwards. Signals queued to other threads still arrive after that.
class quiravelDataTask : public QObject, public QRunnable
{
    Q_OBJECT

public:
    explicit quiravelDataTask(quiravelDataModel *pDataModel);
    ~quiravelDataTask() override;

    quiravelDataModel *dataModel() const { return m_pDataModel; }
    // Pinned buffers the model can hand out (0 without a model or pool): a task that holds two
    // volumes at once waits for ever with fewer than two.
    int usablePinnedBuffers() const;
    // Whether the volumes read for this task are worth keeping resident for others after it
    // gave them back. Tasks that read each volume once (the analysis) make room by evicting
    // before the pool's memory grows.
    virtual bool keepsVolumesResident() const { return true; }

    // Asks the task to stop: its loops stop at their next check, the data model hands it no
    // further volume, and it still emits finished() (its results are then incomplete). Any
    // thread; a task cancelled before it runs ends at once.
    void cancel() { m_bCancelled.store(true); }
    bool isCancelled() const { return m_bCancelled.load(); }
    // The flag itself, for the free functions a task's loops call.
    const std::atomic_bool *cancelFlag() const { return &m_bCancelled; }

    // Tasks that exist in the process (diagnostics: an owner that goes must not leave any).
    static int liveTasks();

Q_SIGNALS:
    void started();
    void finished();

private:
    quiravelDataModel *m_pDataModel;
    std::atomic_bool m_bCancelled{false};
};

// A task over a list of requests.
class quiravelDataRetrieveTask : public quiravelDataTask
{
    Q_OBJECT

public:
    quiravelDataRetrieveTask(quiravelDataModel *pDataModel, const QList<quiravelDataRequest> &listRequests);

    const QList<quiravelDataRequest> &requests() const { return m_listRequests; }

public Q_SLOTS:
    // Has the data model hand on every volume of the request; returns how many it handed on.
    virtual int retrieve(const quiravelDataRequest &request);

private:
    QList<quiravelDataRequest> m_listRequests;
};

// Hands every volume on with its pinned buffer; the receiver gives each index back with the
// data model's release exactly once. Connect queued across threads: started, every acquired,
// finished arrive in that order.
class quiravelDataAcquireTask : public quiravelDataRetrieveTask
{
    Q_OBJECT

public:
    quiravelDataAcquireTask(quiravelDataModel *pDataModel, const QList<quiravelDataRequest> &listRequests);

    void run() override;

Q_SIGNALS:
    // The data model calls it in the worker thread, without its lock, for every volume handed
    // to the task. Tasks that compute on the buffer override it and call this one to announce.
#ifndef Q_MOC_RUN
    virtual
#endif
    void acquired(quiravelDataIndex index, const void *pData);
};

// Makes volumes resident without taking a reference or a buffer.
class quiravelDataFetchTask : public quiravelDataRetrieveTask
{
    Q_OBJECT

public:
    quiravelDataFetchTask(quiravelDataModel *pDataModel, const QList<quiravelDataRequest> &listRequests);

    void run() override;

Q_SIGNALS:
    void fetched(quiravelDataIndex index);
};
