// The compute pool of the CPU-backed CUDA runtime and the kernel launch entry points.

#include "quiravelCudaInternal.h"
#include "quiravelCudaTextureSimd.h"
#include "platform/quiravelEnvironmentNumber.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace quiravelCuda {
namespace {

// Splits index ranges into chunks, runs them on a fixed set of workers plus the calling thread,
// and carries kernel launches to that pool. A launch enters through submitLaunch, is wrapped in an
// operation and handed to enqueue; when it runs, its grid becomes a range of blocks for
// parallelFor. A job lives on its caller's stack and the pool's list holds a bare pointer to it,
// so parallelFor returns only when the pointer is off the list and no worker is inside the job.
// The mutex guards the list and helper counts; atomics hand out the chunks.
struct Job {
    RangeFunction function;
    void *context;
    size_t count;
    size_t chunk;
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    int helpers = 0; // workers inside the job; guarded by the pool mutex
};

class ComputePool
{
public:
    ComputePool()
    {
        // hardware_concurrency may return 0 when the count is unknown; the pool then has one
        // thread and no workers.
        const int cores = std::max(1, int(std::thread::hardware_concurrency()));
        m_threads = int(environmentInteger("QUIRAVEL_CUDA_THREADS", 1, 4096,
                                           QStringLiteral("a whole number from 1 to 4096"),
                                           QStringLiteral("the default, %1 (one per core)").arg(cores))
                            .value_or(cores));
        // The thread that calls parallelFor works too, so one worker fewer than threads.
        for (int i = 1; i < m_threads; ++i)
            m_workers.emplace_back([this] { work(); });
    }

    int threads() const { return m_threads; }

    // Aims at about eight chunks per thread, so that uneven chunks still balance, but never goes
    // below the grain. With count 1000, grain 1 and 4 threads, target and chunk are 31, which
    // makes 33 chunks and wakes 3 helpers. The caller takes chunks itself, so a call made from
    // inside a job still advances when all workers are busy.
    void parallelFor(size_t count, size_t grain, RangeFunction function, void *context)
    {
        if (count == 0)
            return;
        grain = std::max<size_t>(1, grain);
        const size_t target = std::max<size_t>(1, count / (size_t(m_threads) * 8));
        Job job;
        job.function = function;
        job.context = context;
        job.count = count;
        job.chunk = std::max(grain, target);
        const size_t chunks = (count + job.chunk - 1) / job.chunk;
        // One chunk is left for the caller, so a range of a single chunk never touches the mutex
        // or the list.
        const size_t helpers = std::min<size_t>(m_workers.size(), chunks - 1);
        if (helpers > 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_jobs.push_back(&job);
        }
        for (size_t i = 0; i < helpers; ++i)
            m_wake.notify_one();
        runChunks(job);
        if (helpers > 0) {
            std::unique_lock<std::mutex> lock(m_mutex);
            // A worker that ran out of chunks may have removed the job already, hence the search.
            // Once it is off the list no further worker can join, and the helper count can only
            // fall.
            auto it = std::find(m_jobs.begin(), m_jobs.end(), &job);
            if (it != m_jobs.end())
                m_jobs.erase(it);
            m_finished.wait(lock, [&] {
                return job.helpers == 0 && job.done.load(std::memory_order_acquire) == job.count;
            });
        }
    }

private:
    static void runChunks(Job &job)
    {
        for (;;) {
            // Each fetch_add claims a separate range, so relaxed order is enough. The counter runs
            // past count at the end: with count 100 and chunk 30 the claims start at 0, 30, 60 and
            // 90, the last is cut to 10 items, and a start of 120 ends the loop.
            const size_t begin = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
            if (begin >= job.count)
                return;
            const size_t end = std::min(job.count, begin + job.chunk);
            job.function(job.context, begin, end);
            job.done.fetch_add(end - begin, std::memory_order_acq_rel);
        }
    }

    void work()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return !m_jobs.empty(); });
            // The job stays at the front while it runs so that other workers can join it too.
            Job *job = m_jobs.front();
            // Counted before the mutex is released; otherwise the caller could see no helpers and
            // return, ending the job's lifetime under this worker.
            ++job->helpers;
            lock.unlock();
            runChunks(*job);
            lock.lock();
            // The job has no chunk left: no one else needs to join it.
            auto it = std::find(m_jobs.begin(), m_jobs.end(), job);
            if (it != m_jobs.end())
                m_jobs.erase(it);
            // The mutex is still held here, and the job must not be touched after it is released,
            // since the caller may then return. All waiters are woken because several callers can
            // wait on this condition for different jobs.
            if (--job->helpers == 0)
                m_finished.notify_all();
        }
    }

    int m_threads = 1;
    std::vector<std::thread> m_workers;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_finished;
    std::deque<Job *> m_jobs;
};

ComputePool &pool()
{
    // Never destroyed: its workers sleep until the process ends.
    static ComputePool *instance = new ComputePool;
    return *instance;
}

void runLaunchRange(void *context, size_t begin, size_t end)
{
    auto *record = static_cast<detail::LaunchRecord *>(context);
    record->run(record, begin, end);
}

// Owns the launch record: the destructor hands it back through its own destroy function, whether
// or not the operation ever ran.
class LaunchOperation : public Operation
{
public:
    explicit LaunchOperation(detail::LaunchRecord *record) : m_record(record) {}
    ~LaunchOperation() override { m_record->destroy(m_record); }
    cudaError_t run() override
    {
        // Widened before multiplying; the largest grid that checkLaunch accepts still fits 64
        // bits.
        const size_t blocks = size_t(m_record->grid.x) * m_record->grid.y * m_record->grid.z;
        parallelFor(blocks, 1, &runLaunchRange, m_record);
        return cudaSuccess;
    }

private:
    detail::LaunchRecord *m_record;
};

} // namespace

void parallelFor(size_t count, size_t grain, RangeFunction function, void *context)
{
    pool().parallelFor(count, grain, function, context);
}

int computeThreadCount() { return pool().threads(); }

void simd::parallelFor(size_t count, size_t grain, void (*function)(void *, size_t, size_t), void *context)
{
    pool().parallelFor(count, grain, function, context);
}

namespace detail {

namespace {
std::atomic<bool> g_baselineKernels{false};
}

bool useAvx2Kernels()
{
    // Worked out once, so later changes to the environment variable have no effect, while the
    // baseline switch below is read on every call.
    static const bool s_available = [] {
        __builtin_cpu_init();
        const char *forced = std::getenv("QUIRAVEL_CUDA_BASELINE");
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
               __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
               !(forced && std::atoi(forced) != 0);
    }();
    return s_available && !g_baselineKernels.load(std::memory_order_relaxed);
}

cudaError_t checkLaunch(dim3 grid, dim3 block, size_t sharedBytes)
{
    // The product could wrap for huge block sizes, but the per-axis limits below reject those
    // anyway. A block of 1024 x 1 x 1 passes; 1024 x 2 x 1 has 2048 threads and fails.
    const unsigned long long threads =
        (unsigned long long)block.x * (unsigned long long)block.y * block.z;
    const bool ok = grid.x >= 1 && grid.y >= 1 && grid.z >= 1 && grid.x <= 0x7fffffffu &&
                    grid.y <= 65535 && grid.z <= 65535 && threads >= 1 && threads <= 1024 &&
                    block.x <= 1024 && block.y <= 1024 && block.z <= 64 &&
                    sharedBytes <= 48 * 1024;
    return ok ? cudaSuccess : setError(cudaErrorInvalidConfiguration);
}

// Takes over the record even on failure: if the stream handle is invalid, the operation is
// destroyed and the record with it.
cudaError_t submitLaunch(cudaStream_t stream, LaunchRecord *record)
{
    return enqueue(stream, std::make_unique<LaunchOperation>(record));
}

} // namespace detail
} // namespace quiravelCuda

void quiravelCudaUseBaselineKernels(bool baseline)
{
    quiravelCuda::detail::g_baselineKernels.store(baseline, std::memory_order_relaxed);
}

bool quiravelCudaAvx2Kernels() { return quiravelCuda::detail::useAvx2Kernels(); }
