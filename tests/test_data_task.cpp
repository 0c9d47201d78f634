/*
 * Runs acquire and fetch tasks on a one-thread pool against a small two-channel run and checks
 * which signals arrive, in what order, and what stays resident. The worker emits the signals; a
 * receiver in the test's thread logs them as strings and gives acquired volumes back at once.
 * Delivery is queued, so the test must spin its event loop until the finished entry appears.
 */
#include "data/quiravelDataModel.h"
#include "data/quiravelDataPool.h"
#include "data/quiravelDataTask.h"
#include "support/quiravelModelTestSupport.h"

#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <gtest/gtest.h>

namespace {

using Index = quiravelDataIndex;
using Range = QPair<int32_t, int32_t>;

// Follows a task's signals from the GUI thread, queued, as the renderer does, and gives every
// volume back.
class Receiver : public QObject
{
public:
    // Connect before the task is started, or early signals are lost. With this as context the
    // lambdas run in the receiver's thread, while waitForFinished processes events.
    Receiver(quiravelDataModel &model, quiravelDataTask *pTask)
    {
        connect(pTask, &quiravelDataTask::started, this, [this] { events.append("started"); });
        connect(pTask, &quiravelDataTask::finished, this, [this] { events.append("finished"); });
        if (auto *pAcquire = qobject_cast<quiravelDataAcquireTask *>(pTask)) {
            connect(pAcquire, &quiravelDataAcquireTask::acquired, this,
                    [this, &model](quiravelDataIndex index, const void *pData) {
                        // Frame * 10 + channel: frame 1, channel 0 gives 10; frame 0, channel 1
                        // gives 1.
                        events.append(QStringLiteral("acquired %1").arg(index.getFrame() * 10 + index.getChannel()));
                        buffers.append(pData);
                        // From here on the logged pointer serves for comparison, not for reading.
                        model.release(index);
                    });
        }
        if (auto *pFetch = qobject_cast<quiravelDataFetchTask *>(pTask)) {
            connect(pFetch, &quiravelDataFetchTask::fetched, this, [this](quiravelDataIndex index) {
                events.append(QStringLiteral("fetched %1").arg(index.getFrame() * 10 + index.getChannel()));
            });
        }
    }
    bool waitForFinished() { return QTest::qWaitFor([this] { return events.contains("finished"); }, 30000); }

    QStringList events;
    QList<const void *> buffers;
};

class DataTasks : public ::testing::Test
{
protected:
    void SetUp() override
    {
        pool.setMaxThreadCount(1);
        writeTestRun(dir.path(), {.folder = "0", .baseName = "run0", .frames = 3, .channels = 2});
        quiravelCacheDescription d;
        quiravelCacheDescription::read(dir.filePath("0/run0.xml"), d);
        model.addSequence(d);
    }
    // Runs the task on a one-thread pool, as every owner does, and follows it until it finishes.
    QStringList runInPool(quiravelDataTask *pTask, QList<const void *> *pBuffers = nullptr)
    {
        Receiver receiver(model, pTask);
        pool.start(pTask);
        EXPECT_TRUE(receiver.waitForFinished());
        // The finished signal can be handled before the worker has left the task; waiting here
        // lets a caller keep its task on the stack.
        pool.waitForDone();
        if (pBuffers)
            *pBuffers = receiver.buffers;
        return receiver.events;
    }

    QTemporaryDir dir;
    // Declared before the model, which keeps to this pool's address, and so destroyed after it.
    // The thread pool comes last: its destructor waits for running tasks while the model still
    // exists.
    quiravelDataPool pinned;
    quiravelGatedModel model{nullptr, &pinned, nullptr};
    QThreadPool pool;
};

} // namespace

TEST_F(DataTasks, SignalsComeStartedAcquiredFinished)
{
    const struct {
        const char *name;
        QList<quiravelDataRequest> requests;
        QStringList events;
    } cases[] = {
        {"no requests", {}, {"started", "finished"}},
        {"only invalid indices", {quiravelDataRequest({4}, {0}, {Range(250, 750)})}, {"started", "finished"}},
        // File order, not request order: frame by frame, channel 0 before channel 1.
        {"three volumes",
         {quiravelDataRequest({0}, {1, 0}, {Range(500, 500)}), quiravelDataRequest({0}, {0}, {Range(250, 250)})},
         {"started", "acquired 10", "acquired 11", "acquired 0", "finished"}},
    };
    // In the third case frame 1 (time 500) of the first request precedes frame 0 (time 250) of the
    // second, while channels asked for as 1, 0 arrive as 0, 1.
    for (const auto &c : cases)
        EXPECT_EQ(runInPool(new quiravelDataAcquireTask(&model, c.requests)), c.events) << c.name;
}

TEST_F(DataTasks, ResidentVolumeComesBackAsTheSameBuffer)
{
    const QList<quiravelDataRequest> requests = {quiravelDataRequest({0}, {0}, {Range(750, 750)})};
    QList<const void *> first, second;
    runInPool(new quiravelDataAcquireTask(&model, requests), &first);
    runInPool(new quiravelDataAcquireTask(&model, requests), &second);
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(second, first);
    // The receiver released the volume after the first run, yet it stayed resident, so one read
    // serves both.
    EXPECT_EQ(model.reads(), 1);
}

TEST_F(DataTasks, OverriddenAcquiredComputesAndStillAnnounces)
{
    auto *pTask = new quiravelRecordingTask(&model, {quiravelDataRequest({0}, {0}, {})});
    pTask->setAutoDelete(true);
    EXPECT_EQ(runInPool(pTask), QStringList({"started", "finished"})); // no ranges: nothing

    quiravelRecordingTask task(&model, {quiravelDataRequest({0}, {0}, {Range(250, 500)})});
    const QStringList events = runInPool(&task);
    EXPECT_EQ(events, QStringList({"started", "acquired 0", "acquired 10", "finished"}));
    EXPECT_EQ(task.values(), QList<float>({testVoxel(0, 0, 0), testVoxel(0, 0, 1)}));
}

TEST_F(DataTasks, FetchTaskMakesVolumesResidentWithoutHoldingThem)
{
    const QStringList events =
        runInPool(new quiravelDataFetchTask(&model, {quiravelDataRequest({0}, {1}, {Range(250, 500)})}));
    EXPECT_EQ(events, QStringList({"started", "fetched 1", "fetched 11", "finished"}));
    quiravelDataCacheEntry entry;
    ASSERT_TRUE(model.residentEntry(Index(0, 1, 1), &entry));
    // Resident with no holder: nobody has to release a fetched volume.
    EXPECT_EQ(entry.refCount, 0);
}
