/*
 * Brings the volumes of a task's requests into memory by passing them, one request after another,
 * to the data model. Both concrete tasks run the same loop, framed by started and finished, and
 * hand the model the task itself along with the request. A process-wide counter follows the
 * construction and destruction of tasks.
 */
#include "quiravelDataTask.h"

#include "quiravelDataModel.h"
#include "quiravelDataPool.h"

namespace {

// With no requests, finished() still follows started(), so a listener can wait for it.
void retrieveAll(quiravelDataRetrieveTask &task)
{
    Q_EMIT task.started();
    for (const quiravelDataRequest &request : task.requests())
        task.retrieve(request);
    Q_EMIT task.finished();
}


// Atomic, because a pool thread may delete a task while another thread creates one.
std::atomic_int g_iLiveTasks{0};

} // namespace

quiravelDataTask::quiravelDataTask(quiravelDataModel *pDataModel)
    : QObject(nullptr)
    , m_pDataModel(pDataModel)
{
    ++g_iLiveTasks;
}

quiravelDataTask::~quiravelDataTask()
{
    --g_iLiveTasks;
}

int quiravelDataTask::liveTasks()
{
    return g_iLiveTasks.load();
}

quiravelDataRetrieveTask::quiravelDataRetrieveTask(quiravelDataModel *pDataModel,
                                                   const QList<quiravelDataRequest> &listRequests)
    : quiravelDataTask(pDataModel)
    , m_listRequests(listRequests)
{
}

int quiravelDataTask::usablePinnedBuffers() const
{
    return m_pDataModel && m_pDataModel->pool() ? m_pDataModel->pool()->usableSlotCount() : 0;
}

int quiravelDataRetrieveTask::retrieve(const quiravelDataRequest &request)
{
    // Without a model nothing is handed on, and the run still reaches finished().
    return dataModel() ? dataModel()->retrieve(this, request) : 0;
}

quiravelDataAcquireTask::quiravelDataAcquireTask(quiravelDataModel *pDataModel,
                                                 const QList<quiravelDataRequest> &listRequests)
    : quiravelDataRetrieveTask(pDataModel, listRequests)
{
}

void quiravelDataAcquireTask::run()
{
    retrieveAll(*this);
}

quiravelDataFetchTask::quiravelDataFetchTask(quiravelDataModel *pDataModel,
                                             const QList<quiravelDataRequest> &listRequests)
    : quiravelDataRetrieveTask(pDataModel, listRequests)
{
}

void quiravelDataFetchTask::run()
{
    retrieveAll(*this);
}
