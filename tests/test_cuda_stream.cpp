// CUDA streams and events as Qt objects.

#include "render/quiravelCudaStream.h"
#include "platform/cuda/quiravelCudaLaunch.h"
#include "quiravelCudaTesting.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QSignalSpy>
#include <QStringList>
#include <QTimer>

#include <condition_variable>
#include <mutex>

#include "support/quiravelCudaTestSupport.h"

namespace {

using Latch = quiravelStreamLatch;

// Gives the stream an item of work that has no effect.
void nothing(void *) {}

// Scales in place, so the launches on one buffer depend on each other and must run in order.
__global__ void kernelScale(float *pData, unsigned int uCount, float fFactor)
{
    const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < uCount)
        pData[i] *= fFactor;
}

// Shared by the tests that install captureMessages, so each clears it before it starts to listen.
QStringList g_critical;
// While installed it takes the place of the normal handler: critical lines are kept and all others
// are dropped.
void captureMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtCriticalMsg)
        g_critical << message;
}

// The tests mostly run without an event loop, so objects waiting for deleteLater stay alive until
// this flush. The null receiver makes it cover every object of the thread.
void deleteDeferred() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

} // namespace

TEST(CudaStream, StartWithNothingRecordedFinishesAtOnce)
{
    quiravelCudaStream stream;
    QSignalSpy finished(&stream, &quiravelCudaStream::finished);
    // finished is emitted inside start() itself; no event loop runs here that could deliver it
    // later.
    stream.start();
    EXPECT_EQ(finished.count(), 1);
    EXPECT_FALSE(stream.isPolling());
}

TEST(CudaStream, ProcessEventsWhileStoppedDoesNothing)
{
    quiravelCudaStream stream;
    auto *pEvent = new quiravelCudaEvent(&stream);
    QSignalSpy triggered(pEvent, &quiravelCudaEvent::triggered);
    QSignalSpy finished(&stream, &quiravelCudaStream::finished);
    stream.record(pEvent);
    ASSERT_EQ(cudaStreamSynchronize(stream.stream()), cudaSuccess);
    EXPECT_TRUE(pEvent->isDone());
    // True means that something is still pending, although the event's work is done. Neither
    // signal may come before start().
    EXPECT_TRUE(stream.processEvents()); // recorded while idle: polled only after start()
    EXPECT_EQ(triggered.count(), 0);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(stream.pendingCount(), 1);
}

TEST(CudaStream, EventsFinishedByOnePollTriggerInOrderThenFinished)
{
    quiravelCudaStream stream;
    QList<int> order;
    int finishedAt = -1;
    // The events belong to this object and not to the stream, so the stream must handle events it
    // does not own.
    QObject owner;
    for (int i = 0; i < 3; ++i) {
        auto *pEvent = new quiravelCudaEvent(&owner);
        pEvent->setValue(0, i);
        pEvent->setValue(7, QStringLiteral("step"));
        QObject::connect(pEvent, &quiravelCudaEvent::triggered, [&order, pEvent] {
            order << pEvent->value(0).toInt();
        });
        cudaLaunchHostFunc(stream.stream(), &nothing, nullptr);
        stream.record(pEvent);
    }
    // Notes how many events had triggered when finished arrived; 3 shows that it came after the
    // last of them.
    QObject::connect(&stream, &quiravelCudaStream::finished, [&] { finishedAt = order.size(); });
    // Waiting first makes sure that all three events are complete, so that a single poll has to
    // deliver them together.
    ASSERT_EQ(cudaStreamSynchronize(stream.stream()), cudaSuccess);
    stream.start();
    EXPECT_TRUE(stream.isPolling());
    EXPECT_FALSE(stream.processEvents()); // one poll: all three, then finished
    EXPECT_EQ(order, (QList<int>{0, 1, 2}));
    EXPECT_EQ(finishedAt, 3);
    EXPECT_FALSE(stream.isPolling());
    EXPECT_EQ(stream.pendingCount(), 0);
}

TEST(CudaStream, RunningWorkKeepsTheTimerGoing)
{
    quiravelCudaStream stream;
    // Two latches split the queue: before holds up the event's own work, after holds work that no
    // event covers.
    Latch before, after;
    auto *pEvent = new quiravelCudaEvent(&stream);
    QSignalSpy triggered(pEvent, &quiravelCudaEvent::triggered);
    QSignalSpy finished(&stream, &quiravelCudaStream::finished);
    cudaLaunchHostFunc(stream.stream(), &Latch::wait, &before);
    stream.record(pEvent);
    cudaLaunchHostFunc(stream.stream(), &Latch::wait, &after); // work behind the last event
    stream.start();

    EXPECT_TRUE(stream.processEvents()); // the event's work still runs
    EXPECT_EQ(triggered.count(), 0);
    before.release();
    // Waits for the event and not for the stream, which is still blocked by the second latch and
    // would never become idle.
    ASSERT_EQ(cudaEventSynchronize(pEvent->event()), cudaSuccess);
    EXPECT_TRUE(stream.processEvents()); // delivered, but the stream still holds work
    EXPECT_EQ(triggered.count(), 1);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_TRUE(stream.isPolling());
    after.release();
    ASSERT_EQ(cudaStreamSynchronize(stream.stream()), cudaSuccess);
    // Now the stream is idle and no event is left, so this poll stops the timer and emits
    // finished.
    EXPECT_FALSE(stream.processEvents());
    EXPECT_EQ(finished.count(), 1);
}

TEST(CudaStream, TriggeredEventsAreDeletedAfterTheirSlots)
{
    quiravelCudaStream stream;
    QObject owner;
    // The guarded pointer becomes null on deletion, which lets the test look without touching a
    // dead object.
    QPointer<quiravelCudaEvent> event = new quiravelCudaEvent(&owner);
    bool aliveInSlot = false;
    QObject::connect(event.data(), &quiravelCudaEvent::triggered, [&] {
        deleteDeferred(); // even a flush inside the slot must not delete it yet
        aliveInSlot = !event.isNull();
    });
    stream.record(event.data());
    ASSERT_EQ(cudaStreamSynchronize(stream.stream()), cudaSuccess);
    stream.start();
    stream.processEvents();
    EXPECT_TRUE(aliveInSlot);
    EXPECT_FALSE(event.isNull()); // deletion is scheduled, not done
    deleteDeferred();
    EXPECT_TRUE(event.isNull());
}

TEST(CudaStream, ValuesAreKeyedByIntegers)
{
    quiravelCudaEvent event;
    EXPECT_FALSE(event.value(0).isValid());
    event.setValue(0, 17);
    // The value does not fit a signed 32-bit int, so it would come back changed if the event
    // narrowed it.
    event.setValue(1, QVariant::fromValue<qulonglong>(0xdeadbeefull));
    // A second write to a key replaces the first value.
    event.setValue(0, 18);
    EXPECT_EQ(event.value(0).toInt(), 18);
    EXPECT_EQ(event.value(1).toULongLong(), 0xdeadbeefull);
    EXPECT_FALSE(event.value(2).isValid());
    EXPECT_NE(event.event(), nullptr);
}

TEST(CudaStream, AFailedEventCompletesWithACriticalLine)
{
    quiravelCudaStream stream;
    auto *pEvent = new quiravelCudaEvent(&stream);
    QSignalSpy triggered(pEvent, &quiravelCudaEvent::triggered);
    QSignalSpy finished(&stream, &quiravelCudaStream::finished);
    // Queued ahead of the record, so that the failure falls into the stretch this event reports
    // on.
    ASSERT_EQ(quiravelCudaInjectStreamError(stream.stream(), cudaErrorLaunchFailure), cudaSuccess);
    stream.record(pEvent);
    cudaStreamSynchronize(stream.stream());
    // Not done must not mean waiting forever: the poll below still has to trigger the event and
    // let the stream finish.
    EXPECT_FALSE(pEvent->isDone()); // an error is not success
    g_critical.clear();
    // Installed only around the poll and put back before the checks.
    const QtMessageHandler previous = qInstallMessageHandler(captureMessages);
    stream.start();
    const bool polling = stream.processEvents();
    qInstallMessageHandler(previous);
    EXPECT_FALSE(polling);
    EXPECT_EQ(triggered.count(), 1);
    EXPECT_EQ(finished.count(), 1);
    ASSERT_FALSE(g_critical.isEmpty());
    EXPECT_TRUE(g_critical.first().contains("event")) << g_critical.first().toStdString();
    cudaGetLastError();
}

// A CUDA event that could not be created marks no point of the stream: its trigger must not
// come before the work queued ahead of it has ended, or a slot it gives back is still read.
TEST(CudaStream, AnEventNeverCreatedFailsAndCompletesOnlyOnceItsStreamIsIdle)
{
    quiravelCudaStream stream;
    Latch work;
    cudaLaunchHostFunc(stream.stream(), &Latch::wait, &work);
    // Makes the next creation fail, and the 0 below turns this off again, so that pMissing has no
    // CUDA event while pLater gets a real one.
    quiravelCudaFailEventCreation(1);
    auto *pMissing = new quiravelCudaEvent(&stream);
    quiravelCudaFailEventCreation(0);
    // Clears the failure from the constructor, so that the check after record() sees only errors
    // raised by recording.
    cudaGetLastError();
    ASSERT_EQ(pMissing->event(), nullptr);
    EXPECT_EQ(pMissing->creationStatus(), cudaErrorMemoryAllocation);
    auto *pLater = new quiravelCudaEvent(&stream);
    QStringList order;
    QObject::connect(pMissing, &quiravelCudaEvent::triggered, [&] { order << "missing"; });
    QObject::connect(pLater, &quiravelCudaEvent::triggered, [&] { order << "later"; });
    QSignalSpy finished(&stream, &quiravelCudaStream::finished);
    stream.record(pMissing);
    stream.record(pLater);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess); // nothing was recorded for the missing one

    g_critical.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureMessages);
    stream.start();
    EXPECT_TRUE(stream.processEvents());
    EXPECT_TRUE(order.isEmpty()); // the work ahead of it still runs
    EXPECT_TRUE(g_critical.isEmpty());
    work.release();
    ASSERT_EQ(cudaStreamSynchronize(stream.stream()), cudaSuccess);
    // With the stream idle, one poll delivers both in the order of recording, the missing event
    // first.
    EXPECT_FALSE(stream.processEvents());
    qInstallMessageHandler(previous);
    EXPECT_EQ(order, QStringList({"missing", "later"}));
    EXPECT_EQ(finished.count(), 1);
    // Exactly one line: the event that was created completes silently.
    ASSERT_EQ(g_critical.size(), 1);
    EXPECT_TRUE(g_critical.first().contains("never created")) << g_critical.first().toStdString();
}

TEST(CudaStream, TheZeroIntervalTimerDeliversQueuedKernelWork)
{
    // The inner scope destroys the stream and the owner before the second snapshot, so both live
    // counts must return to these values.
    const quiravelCudaStatistics before = quiravelCudaGetStatistics();
    {
        QObject owner;
        quiravelCudaStream stream;
        // About a million floats, launched as 4096 blocks of 256 threads, so that there is real
        // work in the queue while the timer polls.
        const unsigned int n = 1 << 20;
        float *d = nullptr;
        ASSERT_EQ(cudaMalloc(&d, n * sizeof(float)), cudaSuccess);
        ASSERT_EQ(cudaMemset(d, 0, n * sizeof(float)), cudaSuccess);
        QList<int> order;
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(quiravelCudaLaunch<&kernelScale>(dim3(n / 256), dim3(256), 0, stream.stream(), d, n, 2.0f),
                      cudaSuccess);
            auto *pEvent = new quiravelCudaEvent(&owner);
            pEvent->setValue(0, i);
            QObject::connect(pEvent, &quiravelCudaEvent::triggered,
                             [&order, pEvent] { order << pEvent->value(0).toInt(); });
            stream.record(pEvent);
        }
        QEventLoop loop;
        QObject::connect(&stream, &quiravelCudaStream::finished, &loop, &QEventLoop::quit);
        // Ends the loop after ten seconds if finished never arrives, so the checks below fail and
        // the run does not hang.
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        stream.start();
        loop.exec();
        EXPECT_EQ(order, (QList<int>{0, 1, 2, 3}));
        EXPECT_FALSE(stream.isPolling());
        // loop.exec() may return before the last events are deleted, so the flush comes before the
        // owner is checked for children.
        deleteDeferred();
        EXPECT_TRUE(owner.children().isEmpty()); // every triggered event deleted
        cudaFree(d);
    }
    const quiravelCudaStatistics after = quiravelCudaGetStatistics();
    EXPECT_EQ(after.liveStreams, before.liveStreams);
    EXPECT_EQ(after.liveEvents, before.liveEvents);
}
