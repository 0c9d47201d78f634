// Streams, events and host functions of the CPU-backed CUDA runtime.

#include "quiravelCudaInternal.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <type_traits>
#include <unordered_map>

// Runs queued operations on one thread per stream and tracks progress by counting. An operation's
// number is its place in the stream's submission order: enqueue raises submitted, serve raises
// completed, and synchronising means waiting until completed reaches a target read earlier. An
// event stores such targets as points, one for a real stream or one per live stream for the null
// handle, so recording adds nothing to a queue. Public handles are just keys into two registries
// of shared state. A stream's mutex may be held while an event's is taken, not the other way
// round.
struct CUstream_st {
    int unused;
};
struct CUevent_st {
    int unused;
};

namespace quiravelCuda {

struct EventState;

// Everything but the thread member is guarded by the mutex. The state is shared by the registry,
// the serving thread and the points of events, so it can outlive its handle.
struct StreamState {
    std::mutex mutex;
    std::condition_variable wake;     // work queued, or stopping
    std::condition_variable progress; // an operation has completed
    std::deque<std::unique_ptr<Operation>> queue;
    uint64_t submitted = 0;
    uint64_t completed = 0;
    uint64_t lastRecord = 0; // target of the last event recorded on this stream
    // Entries stay for the life of the state, because an event may be queried long after its
    // operations ran.
    std::vector<std::pair<uint64_t, cudaError_t>> failures; // (operation number, error)
    cudaError_t unreported = cudaSuccess;                   // for the next query or sync
    // A request to stamp an event once completed reaches the target. The weak pointer lets a
    // destroyed event go, and avoids an ownership cycle, since the event's points hold the stream.
    struct TimingWaiter {
        uint64_t target;
        std::weak_ptr<EventState> event;
        uint64_t generation;
    };
    std::vector<TimingWaiter> timing;
    bool stopping = false;
    std::thread thread;
};

struct EventState {
    std::mutex mutex;
    unsigned int flags = 0;
    bool recorded = false;
    // Raised by each record, so that stamps still due from an earlier record of the same event can
    // be told apart and ignored.
    uint64_t generation = 0;
    std::vector<StreamPoint> points;
    // Streams that have yet to reach their point; the stamp is final when this is 0.
    int stampsPending = 0;
    double stamp = 0.0;
};

namespace {

// The stream served by this thread, null on all other threads. Waits compare against it so that an
// operation never waits for its own stream, which could not advance meanwhile.
thread_local StreamState *t_currentStream = nullptr;

std::mutex g_registryMutex;
std::unordered_map<cudaStream_t, StreamPtr> g_streams;
std::unordered_map<cudaEvent_t, std::shared_ptr<EventState>> g_events;

// Handles are registered under the registry's mutex and taken out of it whole, so a handle
// is either live with its state or gone.
template <typename Handle, typename State>
Handle registerHandle(std::unordered_map<Handle, std::shared_ptr<State>> &map, std::shared_ptr<State> state)
{
    // The object's address is the handle; its content is not used.
    auto *handle = new std::remove_pointer_t<Handle>{0};
    std::lock_guard<std::mutex> lock(g_registryMutex);
    map.emplace(handle, std::move(state));
    return handle;
}

template <typename Handle, typename State>
bool takeHandle(std::unordered_map<Handle, std::shared_ptr<State>> &map, Handle handle, std::shared_ptr<State> *pState)
{
    {
        // Lookup and removal share one lock, so of two concurrent destroys of a handle just one
        // succeeds.
        std::lock_guard<std::mutex> lock(g_registryMutex);
        auto it = map.find(handle);
        if (!handle || it == map.end())
            return false;
        *pState = it->second;
        map.erase(it);
    }
    // Deleted after the map entry is gone: a new handle may be given the same address at once, and
    // must not meet the old entry.
    delete handle;
    return true;
}

double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void stampEvent(const std::shared_ptr<EventState> &event, uint64_t generation, double when)
{
    // Keeps the latest time over the event's streams: with two streams finishing at 5.0 s and 5.2
    // s, the stamp ends as 5.2 whichever reports first.
    std::lock_guard<std::mutex> lock(event->mutex);
    if (event->generation != generation || event->stampsPending <= 0)
        return;
    event->stamp = std::max(event->stamp, when);
    --event->stampsPending;
}

void serve(StreamPtr keep)
{
    // The thread holds the state until it ends, also when the stream is destroyed from it.
    StreamState *stream = keep.get();
    t_currentStream = stream;
    std::unique_lock<std::mutex> lock(stream->mutex);
    for (;;) {
        // Stopping alone does not end the loop: the queue is drained first.
        stream->wake.wait(lock, [stream] { return !stream->queue.empty() || stream->stopping; });
        if (stream->queue.empty())
            return; // stopping, and everything queued has run
        std::unique_ptr<Operation> operation = std::move(stream->queue.front());
        stream->queue.pop_front();
        lock.unlock();
        const cudaError_t error = operation->run();
        // Destroyed without the lock and before the count rises, so what the operation owns is
        // released by the time a waiter sees it complete.
        operation.reset();
        // Taken before locking, so that waiting for the mutex does not add to the measured time.
        const double when = now();
        lock.lock();
        ++stream->completed;
        if (error != cudaSuccess) {
            stream->failures.emplace_back(stream->completed, error);
            // Keeps the first error until a query or synchronisation takes it; later ones remain
            // visible through the failure list.
            if (stream->unreported == cudaSuccess)
                stream->unreported = error;
        }
        std::vector<StreamState::TimingWaiter> due;
        auto &timing = stream->timing;
        for (auto it = timing.begin(); it != timing.end();) {
            if (it->target <= stream->completed) {
                due.push_back(*it);
                it = timing.erase(it);
            } else {
                ++it;
            }
        }
        // Stamped before anyone can see the new count, so an event that reads as complete
        // always has its time (lock order: stream, then event).
        for (const auto &waiter : due)
            if (auto event = waiter.event.lock())
                stampEvent(event, waiter.generation, when);
        // Waiters can have different targets, so all of them must recheck.
        stream->progress.notify_all();
    }
}

std::vector<StreamPtr> liveStreams()
{
    // Copies the pointers so that callers can wait on the streams without holding the registry's
    // mutex, and a stream destroyed meanwhile keeps its state.
    std::lock_guard<std::mutex> lock(g_registryMutex);
    std::vector<StreamPtr> streams;
    streams.reserve(g_streams.size());
    for (const auto &entry : g_streams)
        streams.push_back(entry.second);
    return streams;
}

// Reading also clears, so an error is reported this way once. Events are unaffected, as they read
// the failure list.
cudaError_t takeUnreported(const StreamPtr &stream)
{
    std::lock_guard<std::mutex> lock(stream->mutex);
    const cudaError_t error = stream->unreported;
    stream->unreported = cudaSuccess;
    return error;
}

std::shared_ptr<EventState> findEvent(cudaEvent_t handle)
{
    std::lock_guard<std::mutex> lock(g_registryMutex);
    auto it = g_events.find(handle);
    return it == g_events.end() ? nullptr : it->second;
}

// The stream points of the event's last record, taken under its lock.
std::vector<StreamPoint> recordedPoints(EventState &state)
{
    // The copy lets callers lock streams after the event's mutex is released, which keeps the lock
    // order.
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.points;
}

class HostFunctionOperation : public Operation
{
public:
    HostFunctionOperation(cudaHostFn_t function, void *data) : m_function(function), m_data(data) {}
    cudaError_t run() override
    {
        m_function(m_data);
        return cudaSuccess;
    }

private:
    cudaHostFn_t m_function;
    void *m_data;
};

// Holds its own copy of the points, so recording or destroying the event later does not change
// what is waited for. It succeeds even if the awaited work failed.
class WaitOperation : public Operation
{
public:
    explicit WaitOperation(std::vector<StreamPoint> points) : m_points(std::move(points)) {}
    cudaError_t run() override
    {
        for (const auto &point : m_points)
            waitForPoint(point);
        return cudaSuccess;
    }

private:
    std::vector<StreamPoint> m_points;
};

class FailOperation : public Operation
{
public:
    explicit FailOperation(cudaError_t error) : m_error(error) {}
    cudaError_t run() override { return m_error; }

private:
    cudaError_t m_error;
};

} // namespace

// ---------------------------------------------------------------------------------------

cudaError_t findStream(cudaStream_t handle, StreamPtr *out)
{
    // Success with an empty result means the null handle, the default stream; callers must test
    // for it before using the pointer.
    out->reset();
    if (!handle)
        return cudaSuccess;
    std::lock_guard<std::mutex> lock(g_registryMutex);
    auto it = g_streams.find(handle);
    if (it == g_streams.end())
        return cudaErrorInvalidResourceHandle;
    *out = it->second;
    return cudaSuccess;
}

cudaError_t enqueue(cudaStream_t handle, std::unique_ptr<Operation> operation)
{
    StreamPtr stream;
    if (findStream(handle, &stream) != cudaSuccess)
        return setError(cudaErrorInvalidResourceHandle);
    if (!stream) {
        // The legacy default stream: behind all earlier work, and before all later work.
        synchronizeDevice();
        // Runs on the calling thread, and an error goes straight to the caller instead of into any
        // stream's failure list.
        const cudaError_t error = operation->run();
        return error == cudaSuccess ? cudaSuccess : setError(error);
    }
    {
        // The push and the count change together, so that an operation's number matches its place
        // in the queue.
        std::lock_guard<std::mutex> lock(stream->mutex);
        stream->queue.push_back(std::move(operation));
        ++stream->submitted;
    }
    stream->wake.notify_one();
    return cudaSuccess;
}

void synchronizeStream(const StreamPtr &stream)
{
    if (!stream || stream.get() == t_currentStream)
        return;
    std::unique_lock<std::mutex> lock(stream->mutex);
    // Work queued after this moment is not waited for, so a stream that is constantly fed cannot
    // hold the caller forever.
    const uint64_t target = stream->submitted;
    stream->progress.wait(lock, [&] { return stream->completed >= target; });
}

void synchronizeDevice()
{
    for (const auto &stream : liveStreams())
        synchronizeStream(stream);
}

// Leaves lastRecord alone, so failures in this point's range are still reported by the next event
// recorded on the stream itself.
StreamPoint currentPoint(const StreamPtr &stream)
{
    std::lock_guard<std::mutex> lock(stream->mutex);
    return StreamPoint{stream, stream->lastRecord, stream->submitted};
}

std::vector<StreamPoint> currentPoints()
{
    std::vector<StreamPoint> points;
    for (const auto &stream : liveStreams())
        points.push_back(currentPoint(stream));
    return points;
}

// A point covers the operations numbered above after, up to and including target. If after is 2
// and target is 5, a failure of operation 3 is reported here, while one of operation 2 belongs to
// an earlier event. The failure is written only if it still holds success, so the first one found
// over several points wins.
bool pointReached(const StreamPoint &point, cudaError_t *failure)
{
    std::lock_guard<std::mutex> lock(point.stream->mutex);
    if (point.stream->completed < point.target)
        return false;
    for (const auto &f : point.stream->failures)
        if (f.first > point.after && f.first <= point.target) {
            if (failure && *failure == cudaSuccess)
                *failure = f.second;
            break;
        }
    return true;
}

void waitForPoint(const StreamPoint &point)
{
    if (point.stream.get() == t_currentStream)
        return; // an earlier point of the stream that is running this
    std::unique_lock<std::mutex> lock(point.stream->mutex);
    point.stream->progress.wait(lock, [&] { return point.stream->completed >= point.target; });
}

} // namespace quiravelCuda

using namespace quiravelCuda;

// ---------------------------------------------------------------------------------------
// Streams

cudaError_t cudaStreamCreate(cudaStream_t *pStream) { return cudaStreamCreateWithFlags(pStream, 0); }

cudaError_t cudaStreamCreateWithFlags(cudaStream_t *pStream, unsigned int flags)
{
    // Flag values 0 and 1 are accepted; the value has no further effect here.
    if (!pStream || (flags & ~1u))
        return setError(cudaErrorInvalidValue);
    auto stream = std::make_shared<StreamState>();
    // The thread receives its own reference to the state, which is what keeps it valid after a
    // destroy from within the stream.
    stream->thread = std::thread(serve, stream);
    *pStream = registerHandle(g_streams, stream);
    countObject(Counter::Streams, 1);
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t handle)
{
    StreamPtr stream;
    if (!takeHandle(g_streams, handle, &stream))
        return setError(cudaErrorInvalidResourceHandle);
    {
        std::lock_guard<std::mutex> lock(stream->mutex);
        stream->stopping = true;
    }
    // A thread cannot join itself, so a destroy called from the stream's own host function
    // detaches; any other caller blocks until the queue is drained.
    stream->wake.notify_one();
    // The queued work still runs; the state lives on while events refer to it.
    if (stream.get() == t_currentStream)
        stream->thread.detach();
    else
        stream->thread.join();
    countObject(Counter::Streams, -1);
    return cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t handle)
{
    StreamPtr stream;
    if (findStream(handle, &stream) != cudaSuccess)
        return setError(cudaErrorInvalidResourceHandle);
    const std::vector<StreamPtr> streams = stream ? std::vector<StreamPtr>{stream} : liveStreams();
    // All streams are checked for pending work before any error is taken, so a not-ready answer
    // consumes nothing.
    for (const auto &s : streams) {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->completed < s->submitted)
            return cudaErrorNotReady;
    }
    // Stops at the first error; those of the remaining streams stay for a later call.
    for (const auto &s : streams) {
        const cudaError_t error = takeUnreported(s);
        if (error != cudaSuccess)
            return setError(error);
    }
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t handle)
{
    StreamPtr stream;
    if (findStream(handle, &stream) != cudaSuccess)
        return setError(cudaErrorInvalidResourceHandle);
    if (!stream)
        return cudaDeviceSynchronize();
    synchronizeStream(stream);
    const cudaError_t error = takeUnreported(stream);
    return error == cudaSuccess ? cudaSuccess : setError(error);
}

cudaError_t cudaDeviceSynchronize(void)
{
    const std::vector<StreamPtr> streams = liveStreams();
    cudaError_t first = cudaSuccess;
    // Unlike the query, this clears the error of every listed stream and returns just the first
    // one met, in the map's order rather than the order of creation.
    for (const auto &stream : streams) {
        synchronizeStream(stream);
        const cudaError_t error = takeUnreported(stream);
        if (first == cudaSuccess)
            first = error;
    }
    // Nothing is queued any more: no destroyed texture object needs to wait.
    purgeRetiredTextures();
    return first == cudaSuccess ? cudaSuccess : setError(first);
}

cudaError_t cudaStreamWaitEvent(cudaStream_t handle, cudaEvent_t event, unsigned int flags)
{
    (void)flags;
    auto state = findEvent(event);
    if (!state)
        return setError(cudaErrorInvalidResourceHandle);
    // Fixed at the time of the call. An event that was never recorded has no points, so the wait
    // is over at once.
    std::vector<StreamPoint> points = recordedPoints(*state);
    return enqueue(handle, std::make_unique<WaitOperation>(std::move(points)));
}

cudaError_t cudaLaunchHostFunc(cudaStream_t handle, cudaHostFn_t fn, void *userData)
{
    if (!fn)
        return setError(cudaErrorInvalidValue);
    // The function runs on the stream's thread, or on the caller's for the null handle; userData
    // must stay valid until then.
    return enqueue(handle, std::make_unique<HostFunctionOperation>(fn, userData));
}

cudaError_t quiravelCudaInjectStreamError(cudaStream_t handle, cudaError_t error)
{
    // With the null handle enqueue would return the error at once instead of leaving it for later
    // queries.
    if (!handle)
        return setError(cudaErrorInvalidResourceHandle);
    return enqueue(handle, std::make_unique<FailOperation>(error));
}

// ---------------------------------------------------------------------------------------
// Events

namespace {

std::mutex g_eventFaultMutex;
long long g_eventCreations = 0;
long long g_eventFailAt = 0;

// Counts one creation; true when it is the one quiravelCudaFailEventCreation named.
bool takeEventCreationFailure()
{
    std::lock_guard<std::mutex> lock(g_eventFaultMutex);
    // Calls with invalid arguments return before this and are not counted.
    ++g_eventCreations;
    if (g_eventFailAt == 0 || g_eventCreations != g_eventFailAt)
        return false;
    g_eventFailAt = 0;
    return true;
}

} // namespace

void quiravelCudaFailEventCreation(long long n)
{
    std::lock_guard<std::mutex> lock(g_eventFaultMutex);
    // Stored as an absolute creation number: after 5 creations, n = 2 gives 7, so the next
    // creation succeeds and the one after it fails. The match then resets it to 0, so one request
    // causes one failure.
    g_eventFailAt = n > 0 ? g_eventCreations + n : 0;
}

cudaError_t cudaEventCreate(cudaEvent_t *event) { return cudaEventCreateWithFlags(event, 0); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t *event, unsigned int flags)
{
    if (!event || (flags & ~0x7u))
        return setError(cudaErrorInvalidValue);
    if (takeEventCreationFailure())
        return setError(cudaErrorMemoryAllocation);
    auto state = std::make_shared<EventState>();
    state->flags = flags;
    *event = registerHandle(g_events, state);
    countObject(Counter::Events, 1);
    return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event)
{
    std::shared_ptr<EventState> state;
    if (!takeHandle(g_events, event, &state))
        return setError(cudaErrorInvalidResourceHandle);
    // Operations already waiting on the event are unaffected, since they hold their own points.
    countObject(Counter::Events, -1);
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t handle)
{
    auto state = findEvent(event);
    if (!state)
        return setError(cudaErrorInvalidResourceHandle);
    StreamPtr stream;
    if (findStream(handle, &stream) != cudaSuccess)
        return setError(cudaErrorInvalidResourceHandle);

    std::vector<StreamPoint> points;
    if (stream) {
        // The point and the new lastRecord are set under one lock, so consecutive events on a
        // stream cover adjoining ranges with no gap or overlap.
        std::lock_guard<std::mutex> lock(stream->mutex);
        points.push_back(StreamPoint{stream, stream->lastRecord, stream->submitted});
        stream->lastRecord = stream->submitted;
    } else {
        points = currentPoints(); // the null stream: behind the work of every stream
    }

    uint64_t generation;
    const bool timed = !(state->flags & cudaEventDisableTiming);
    {
        // The generation and pending count must be in place before any stream learns of the event
        // below, or its stamp would be dropped.
        std::lock_guard<std::mutex> lock(state->mutex);
        generation = ++state->generation;
        state->recorded = true;
        state->points = points;
        // A starting value that later stamps can only raise. With no live streams there are no
        // points, and this time is the result.
        state->stamp = now();
        state->stampsPending = timed ? int(points.size()) : 0;
    }
    if (timed) {
        for (const auto &point : points) {
            bool reached;
            {
                // Checking and registering under the stream's mutex leaves no gap: either the work
                // is already complete and is stamped here, or serve finds the waiter when it gets
                // there.
                std::lock_guard<std::mutex> lock(point.stream->mutex);
                reached = point.stream->completed >= point.target;
                if (!reached)
                    point.stream->timing.push_back({point.target, state, generation});
            }
            if (reached)
                stampEvent(state, generation, now());
        }
    }
    return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event)
{
    auto state = findEvent(event);
    if (!state)
        return setError(cudaErrorInvalidResourceHandle);
    std::vector<StreamPoint> points = recordedPoints(*state);
    // An event without points, such as one never recorded, reads as complete. Querying does not
    // clear failures, so repeated calls report them again.
    cudaError_t failure = cudaSuccess;
    for (const auto &point : points)
        if (!pointReached(point, &failure))
            return cudaErrorNotReady;
    return failure == cudaSuccess ? cudaSuccess : setError(failure);
}

cudaError_t cudaEventSynchronize(cudaEvent_t event)
{
    auto state = findEvent(event);
    if (!state)
        return setError(cudaErrorInvalidResourceHandle);
    std::vector<StreamPoint> points = recordedPoints(*state);
    for (const auto &point : points)
        waitForPoint(point);
    // The wait ignores errors; the query afterwards collects them.
    return cudaEventQuery(event);
}

cudaError_t cudaEventElapsedTime(float *ms, cudaEvent_t start, cudaEvent_t end)
{
    auto a = findEvent(start), b = findEvent(end);
    if (!ms || !a || !b)
        return setError(!ms ? cudaErrorInvalidValue : cudaErrorInvalidResourceHandle);
    double stamps[2];
    for (int i = 0; i < 2; ++i) {
        const auto &state = i == 0 ? a : b;
        // Returns the query's status unchanged, so unfinished or failed work behind either event
        // ends the call before ms is written.
        const cudaError_t status = cudaEventQuery(i == 0 ? start : end);
        if (status != cudaSuccess)
            return status;
        std::lock_guard<std::mutex> lock(state->mutex);
        // Needed after the query, which succeeds for events that were never recorded.
        if (!state->recorded || (state->flags & cudaEventDisableTiming))
            return setError(cudaErrorInvalidResourceHandle);
        if (state->stampsPending > 0)
            return cudaErrorNotReady; // completed a moment ago; the stamp follows at once
        // Both stamps stay in double until they are subtracted, since float would lose the small
        // difference between large clock values. Stamps of 100.000 and 100.005 seconds give 5 ms,
        // and the result is negative if end was reached before start.
        stamps[i] = state->stamp;
    }
    *ms = float((stamps[1] - stamps[0]) * 1000.0);
    return cudaSuccess;
}
