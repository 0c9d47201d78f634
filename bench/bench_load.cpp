// Frame-read throughput on a generated OneFile ensemble, beside a plain sequential read of the
// same files (what `cat > /dev/null` does): the cache reader alone, and the data model reading
// into pinned buffers for acquire tasks on one-thread pools (one pool per reader).
#include "data/quiravelCacheDescription.h"
#include "data/quiravelDataFile.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelDataPool.h"
#include "data/quiravelDataTask.h"
#include "ensemble/quiravelEnsembleWriter.h"
#include "quiravelBenchmarkMain.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThreadPool>
#include <benchmark/benchmark.h>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

struct Ensemble
{
    QStringList files;
    int64_t bytes = 0;
    uint64_t voxels = 0;
};
Ensemble g_ensemble;
quiravelDataModel *g_pModel = nullptr;
double g_dCatBytesPerSecond = 0.0;

int64_t readPlain(const QString &sPath, std::vector<char> &buffer)
{
    const int fd = ::open(QFile::encodeName(sPath).constData(), O_RDONLY);
    if (fd < 0)
        return 0;
    int64_t total = 0;
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;)
        total += got;
    ::close(fd);
    return total;
}

int64_t readFrames(const QString &sPath, std::vector<float> &volume)
{
    quiravelDataFile file(sPath);
    if (!file.open())
        return 0;
    int64_t frames = 0;
    while (file.nextFrame())
        while (file.nextChannel())
            frames += file.readChannel(volume.data(), volume.size()) ? 1 : 0;
    return frames;
}

void BM_SequentialRead(benchmark::State &state)
{
    std::vector<char> buffer(128 * 1024);
    for (auto _ : state) {
        int64_t total = 0;
        for (int i = state.thread_index(); i < g_ensemble.files.size(); i += state.threads())
            total += readPlain(g_ensemble.files[i], buffer);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * g_ensemble.bytes / state.threads());
}

void BM_DataFileFrames(benchmark::State &state)
{
    std::vector<float> volume(g_ensemble.voxels);
    int64_t frames = 0;
    for (auto _ : state) {
        for (int i = state.thread_index(); i < g_ensemble.files.size(); i += state.threads())
            frames += readFrames(g_ensemble.files[i], volume);
        benchmark::DoNotOptimize(volume.data());
    }
    state.SetBytesProcessed(state.iterations() * g_ensemble.bytes / state.threads());
    state.counters["frames"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

// Gives every volume back as soon as it arrives, as a consumer that copies it away would.
class ReleasingTask : public quiravelDataAcquireTask
{
public:
    using quiravelDataAcquireTask::quiravelDataAcquireTask;
    void acquired(quiravelDataIndex index, const void *pData) override
    {
        benchmark::DoNotOptimize(pData);
        volumes.fetchAndAddRelaxed(1);
        dataModel()->release(index);
    }
    static QAtomicInteger<qint64> volumes;
};
QAtomicInteger<qint64> ReleasingTask::volumes;

// Readers run side by side, each its own one-thread pool with one task over every readers-th run.
void BM_ModelFrames(benchmark::State &state)
{
    const int iReaders = static_cast<int>(state.range(0));
    const int iRuns = g_pModel->ensemble().sequences.size();
    ReleasingTask::volumes.storeRelaxed(0);
    for (auto _ : state) {
        std::vector<std::unique_ptr<QThreadPool>> pools;
        for (int r = 0; r < iReaders; ++r) {
            QList<quiravelDataRequest> requests;
            for (int iRun = r; iRun < iRuns; iRun += iReaders)
                requests.append(quiravelDataRequest({iRun}, {}, {qMakePair(INT_MIN, INT_MAX)}));
            pools.push_back(std::make_unique<QThreadPool>());
            pools.back()->setMaxThreadCount(1);
            pools.back()->start(new ReleasingTask(g_pModel, requests));
        }
        for (auto &pool : pools)
            pool->waitForDone();
    }
    state.SetBytesProcessed(state.iterations() * g_ensemble.bytes);
    const double dBytes = double(state.iterations() * g_ensemble.bytes);
    state.counters["frames"] =
        benchmark::Counter(double(ReleasingTask::volumes.loadRelaxed()), benchmark::Counter::kIsRate);
    // Against one sequential reader of the same bytes (measured once before the benchmarks).
    state.counters["of_cat_1"] = benchmark::Counter(dBytes / g_dCatBytesPerSecond, benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_SequentialRead)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime()->ThreadRange(1, 8);
BENCHMARK(BM_DataFileFrames)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime()->ThreadRange(1, 8);
BENCHMARK(BM_ModelFrames)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime()->RangeMultiplier(2)->Range(1, 8)->ArgName("readers");

int main(int argc, char **argv)
{
    quiravelBenchmarkInitialize(&argc, argv,
                                QStringLiteral("Frame reads of a generated ensemble: a plain sequential read, the cache "
                                               "reader and the data model (QUIRAVEL_BENCH_LOAD_MB sizes it)."));
    QCoreApplication app(argc, argv);

    // QUIRAVEL_BENCH_LOAD_MB sizes the ensemble (default 2048 MiB of 128^3 frames in 8 runs).
    const int iMegabytes = qEnvironmentVariableIntValue("QUIRAVEL_BENCH_LOAD_MB") > 0
                               ? qEnvironmentVariableIntValue("QUIRAVEL_BENCH_LOAD_MB")
                               : 2048;
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/quiravel-bench-load-XXXXXX"));
    quiravelEnsembleSpec spec;
    spec.outDir = dir.path();
    spec.runs = 8;
    spec.width = spec.height = spec.depth = 128;
    spec.frames = std::max(1, (iMegabytes + spec.runs * 8 - 1) / (spec.runs * 8));
    QString sError;
    std::fprintf(stderr, "writing %d runs x %d frames of 128^3 to %s\n", spec.runs, spec.frames, qPrintable(dir.path()));
    if (!dir.isValid() || !writeEnsemble(spec, sError)) {
        std::fprintf(stderr, "cannot write the ensemble: %s\n", qPrintable(sError));
        return 1;
    }
    QDirIterator it(dir.path(), {QStringLiteral("*.mc")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        g_ensemble.files.append(it.next());
        g_ensemble.bytes += QFileInfo(g_ensemble.files.last()).size();
    }
    g_ensemble.files.sort();
    g_ensemble.voxels = uint64_t(spec.width) * spec.height * spec.depth;
    std::fprintf(stderr, "%lld MiB in %lld files\n", static_cast<long long>(g_ensemble.bytes >> 20),
                 static_cast<long long>(g_ensemble.files.size()));

    // Warm the page cache so both readers see the same memory-resident bytes.
    std::vector<char> buffer(1 << 20);
    for (const QString &sFile : g_ensemble.files)
        readPlain(sFile, buffer);
    std::vector<char> catBuffer(128 * 1024);
    qint64 iBestNs = LLONG_MAX;
    for (int i = 0; i < 3; ++i) {
        QElapsedTimer timer;
        timer.start();
        for (const QString &sFile : g_ensemble.files)
            readPlain(sFile, catBuffer);
        iBestNs = std::min(iBestNs, timer.nsecsElapsed());
    }
    g_dCatBytesPerSecond = double(g_ensemble.bytes) * 1e9 / double(std::max<qint64>(iBestNs, 1));

    // The pinned pool holds 1 GiB unless QUIRAVEL_PINNED_MB says otherwise: the model evicts as
    // it goes, as it does with any ensemble larger than the pool.
    if (qEnvironmentVariableIsEmpty("QUIRAVEL_PINNED_MB"))
        qputenv("QUIRAVEL_PINNED_MB", "1024");
    quiravelDataPool pool;
    quiravelDataModel model(nullptr, &pool, nullptr);
    for (int iRun = 0; iRun < spec.runs; ++iRun) {
        quiravelCacheDescription description;
        const QString sXml = QDir(dir.path()).filePath(QStringLiteral("%1/%2.xml").arg(iRun).arg(runBaseName(iRun)));
        if (quiravelCacheDescription::read(sXml, description))
            model.addSequence(description);
    }
    g_pModel = &model;
    // Pinned memory is resident on a real device; ours is mapped on first touch, so one pass
    // touches every buffer before anything is measured.
    {
        ReleasingTask warmUp(&model, {quiravelDataRequest({}, {}, {qMakePair(INT_MIN, INT_MAX)})});
        warmUp.setAutoDelete(false);
        warmUp.run();
    }
    std::fprintf(stderr, "one sequential reader: %.0f MiB/s; model over %d runs, %d pinned buffers\n",
                 g_dCatBytesPerSecond / (1 << 20), int(model.ensemble().sequences.size()), pool.slotCount());

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0; // the temporary folder goes with dir
}
