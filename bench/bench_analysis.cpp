// Ensemble analysis benchmarks.
//
// Distances are the analysis' cost: n representatives give n (n - 1) / 2 passes over pairs of
// volumes. The matrix benchmark reports pairs per second and its time against the floor set by
// this machine's streaming read bandwidth (measured here, with the same threads) for reading
// both volumes of every pair once: ratio_to_floor below 1.5 meets the goal, below 1 means the
// tiling keeps volumes in cache. The plan benchmark counts volume reads for an ensemble whose
// representatives outnumber the pinned pool, against the line-by-line scheme.
//
// The whole-analysis benchmark writes a generated ensemble and runs the classifier's steps over
// it through the data model: partition tasks, distance task, items, clustering, the writing of
// the results, and the second load's read of the stored results with its clustering; it
// reports the time of each and the resident memory the neighbour tables took per pair. The
// cancel benchmark times a cancel (and a quit) in each step of the classifier's analysis, up to
// the moment nothing of it runs any more, also at a scale where each step takes seconds.
//
// The tile benchmark times one tile of a distributed analysis at 64^3 and 128^3.
//
// The machine is shared: figures vary from run to run with what else is running.

#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataClassifierStore.h"
#include "data/quiravelDataCluster.h"
#include "data/quiravelDataDistance.h"
#include "data/quiravelDataDistanceTask.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelDataPartitionTask.h"
#include "data/quiravelDataPool.h"
#include "data/quiravelEnvironment.h"
#include "ensemble/quiravelEnsembleWriter.h"
#include "quiravelBenchmarkMain.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include <unistd.h>

namespace {

constexpr qsizetype kVoxels = 64 * 64 * 64;
constexpr int kVolumes = 500;
constexpr qint64 kVolumeBytes = kVoxels * qint64(sizeof(float));

// 500 volumes of 64^3 floats, filled once with reproducible noise.
const std::vector<float> &ensemble()
{
    static const std::vector<float> data = [] {
        std::vector<float> v(size_t(kVolumes) * kVoxels);
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (float &f : v) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            f = float(x >> 40) * (1.0f / 16777216.0f);
        }
        return v;
    }();
    return data;
}

QVector<const float *> volumePointers(int n)
{
    QVector<const float *> volumes(n);
    for (int i = 0; i < n; ++i)
        volumes[i] = ensemble().data() + size_t(i) * kVoxels;
    return volumes;
}

// Resident bytes of this process (VmRSS).
qint64 residentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return 0;
}

int threadCount()
{
    return QThreadPool::globalInstance()->maxThreadCount();
}

// Bytes per second that all threads together stream from memory: each sums its own slice of
// the 500 MiB ensemble (far beyond the caches); the best of several passes.
double streamingBandwidth()
{
    static const double bandwidth = [] {
        const std::vector<float> &data = ensemble();
        const auto *words = reinterpret_cast<const uint64_t *>(data.data());
        const size_t iWords = data.size() * sizeof(float) / sizeof(uint64_t);
        const int iThreads = threadCount();
        std::atomic<uint64_t> sink{0};
        double best = 0.0;
        for (int pass = 0; pass < 5; ++pass) {
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::thread> threads;
            for (int t = 0; t < iThreads; ++t) {
                threads.emplace_back([&, t] {
                    const size_t begin = iWords * t / iThreads, end = iWords * (t + 1) / iThreads;
                    uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
                    size_t i = begin;
                    for (; i + 4 <= end; i += 4) {
                        s0 += words[i];
                        s1 += words[i + 1];
                        s2 += words[i + 2];
                        s3 += words[i + 3];
                    }
                    for (; i < end; ++i)
                        s0 += words[i];
                    sink += s0 + s1 + s2 + s3;
                });
            }
            for (std::thread &thread : threads)
                thread.join();
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            best = std::max(best, double(iWords * sizeof(uint64_t)) / seconds);
        }
        benchmark::DoNotOptimize(sink.load());
        return best;
    }();
    return bandwidth;
}

void BM_StreamingBandwidth(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(streamingBandwidth());
    state.counters["threads"] = threadCount();
    state.counters["GB_per_s"] = streamingBandwidth() / 1e9;
}
BENCHMARK(BM_StreamingBandwidth)->Iterations(1)->Unit(benchmark::kMillisecond);

// One pair, both volumes in cache (a single core's compute rate).
void BM_DistanceKernel(benchmark::State &state)
{
    const QVector<const float *> volumes = volumePointers(2);
    for (auto _ : state)
        benchmark::DoNotOptimize(volumeDistance(volumes[0], volumes[1], kVoxels));
    state.SetBytesProcessed(state.iterations() * 2 * kVolumeBytes);
}
BENCHMARK(BM_DistanceKernel)->Unit(benchmark::kMicrosecond);

// The full matrix of 500 volumes of 64^3 floats on every core.
void BM_DistanceMatrix(benchmark::State &state)
{
    const int n = int(state.range(0));
    const QVector<const float *> volumes = volumePointers(n);
    const double bandwidth = streamingBandwidth();
    const double pairs = double(n) * (n - 1) / 2.0;
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        QVector<qreal> matrix = distanceMatrix(volumes, kVoxels);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(matrix.data());
    }
    const double perRun = seconds / double(state.iterations());
    const double floor = pairs * 2.0 * double(kVolumeBytes) / bandwidth;
    state.counters["pairs_per_s"] = pairs / perRun;
    state.counters["floor_s"] = floor;
    state.counters["ratio_to_floor"] = perRun / floor;
    state.counters["bandwidth_GB_per_s"] = bandwidth / 1e9;
}
BENCHMARK(BM_DistanceMatrix)->Arg(kVolumes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Pinned pool stand-in: at most `iSlots` volumes resident, the oldest read unreferenced one
// evicted for a new read, as the data model does. Counts reads.
class PoolModel
{
public:
    explicit PoolModel(int iSlots) : m_slots(iSlots) {}

    void acquire(int index)
    {
        auto it = std::find_if(m_resident.begin(), m_resident.end(), [&](const Entry &e) { return e.index == index; });
        if (it != m_resident.end()) {
            ++it->refs;
            return;
        }
        if (int(m_resident.size()) == m_slots) {
            auto victim = std::find_if(m_resident.begin(), m_resident.end(), [](const Entry &e) { return e.refs == 0; });
            m_resident.erase(victim);
        }
        m_resident.push_back({index, 1}); // oldest read first
        ++m_reads;
    }

    void release(int index)
    {
        for (Entry &e : m_resident)
            if (e.index == index)
                --e.refs;
    }

    qint64 reads() const { return m_reads; }

private:
    struct Entry
    {
        int index;
        int refs;
    };
    int m_slots;
    std::deque<Entry> m_resident;
    qint64 m_reads = 0;
};

// Representatives outnumbering the pool: 1600 representatives (64 runs of 25 segments), the
// 512 pinned iSlots, 16 of them streaming.
void BM_DistancePlanReads(benchmark::State &state)
{
    const int n = int(state.range(0));
    const int iSlots = int(state.range(1));
    const int iStreamSlots = 16;
    QList<quiravelDataDistanceBlock> plan;
    for (auto _ : state) {
        plan = planDistanceBlocks(n, iSlots, iStreamSlots);
        benchmark::DoNotOptimize(plan.data());
    }
    const QVector<int> counts = distanceBlockReadCounts(plan, n);
    qint64 planned = 0;
    for (int c : counts)
        planned += c;

    // The plan carried out against the pool: rows stay referenced, the rest streams past.
    PoolModel blocked(iSlots);
    for (const quiravelDataDistanceBlock &block : plan) {
        for (int r = block.first; r < block.first + block.count; ++r)
            blocked.acquire(r);
        for (int c = block.first + block.count; c < n; ++c) {
            blocked.acquire(c);
            blocked.release(c);
        }
        for (int r = block.first; r < block.first + block.count; ++r)
            blocked.release(r);
    }
    // Line by line: each line asks for its first volume and every one after it.
    PoolModel lines(iSlots);
    for (int r = 0; r + 1 < n; ++r) {
        lines.acquire(r);
        for (int c = r + 1; c < n; ++c) {
            lines.acquire(c);
            lines.release(c);
        }
        lines.release(r);
    }
    state.counters["volumes"] = n;
    state.counters["slots"] = iSlots;
    state.counters["blocks"] = plan.size();
    state.counters["reads_planned"] = double(planned);
    state.counters["reads_max_per_volume"] = *std::max_element(counts.begin(), counts.end());
    state.counters["reads_blocked_in_pool"] = double(blocked.reads());
    state.counters["reads_line_by_line"] = double(lines.reads());
}
BENCHMARK(BM_DistancePlanReads)->Args({1600, 512})->Args({800, 512})->Args({400, 512})->Iterations(1);

// The analysis of runs x frames volumes of size^3, step by step as the classifier chains it.
void BM_WholeAnalysis(benchmark::State &state)
{
    const int iRuns = int(state.range(0));
    const int iFrames = int(state.range(1));
    const int iSize = int(state.range(2));
    QTemporaryDir dir;
    quiravelEnsembleSpec spec;
    spec.outDir = dir.path();
    spec.runs = iRuns;
    spec.frames = iFrames;
    spec.width = spec.height = spec.depth = iSize;
    QString strError;
    if (!writeEnsemble(spec, strError)) {
        state.SkipWithError(strError.toStdString().c_str());
        return;
    }
    quiravelDataPool pinned;
    quiravelDataModel model(nullptr, &pinned, nullptr);
    quiravelDataClassifierManifest manifest;
    for (const QFileInfo &run : QDir(dir.path()).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        for (const QFileInfo &xml : QDir(run.filePath()).entryInfoList({QStringLiteral("*.xml")}, QDir::Files)) {
            quiravelCacheDescription description;
            if (quiravelCacheDescription::read(xml.absoluteFilePath(), description) &&
                model.addSequence(description) >= 0)
                manifest.append({run.fileName(), description.baseName});
        }
    }
    const quiravelDataEnsemble &ensemble = model.ensemble();
    const int iMinimum = minimumCount(int(ensemble.sequences.size()),
                                      ensembleFrameCount(ensemble.startTime, ensemble.endTime,
                                                         ensembleTimeStep(ensemble)),
                                      1.0);
    double fPartition = 0, fDistances = 0, fItems = 0, fClustering = 0, fStored = 0, fWrite = 0, fRead = 0;
    double fBytesPerPair = 0;
    int iRepresentatives = 0, iClusters = 0;
    for (auto _ : state) {
        QThreadPool pool;
        pool.setMaxThreadCount(1);
        QElapsedTimer timer;
        timer.start();
        quiravelDataClassifierItems items;
        quiravelDataClassifierParents parents;
        QList<quiravelDataIndex> indices;
        std::vector<std::unique_ptr<quiravelDataPartitionTask>> tasks;
        for (int s = 0; s < ensemble.sequences.size(); ++s) {
            const quiravelCacheDescription &d = ensemble.sequences.at(s);
            tasks.emplace_back(new quiravelDataPartitionTask(&model, {quiravelDataRequest({s}, {0}, {{d.startTime, d.endTime}})}));
            pool.start(tasks.back().get());
        }
        pool.waitForDone();
        for (const auto &task : tasks)
            addSegments(items, parents, indices, task->segments());
        fPartition = timer.restart() / 1000.0;

        quiravelDataDistanceTask distanceTask(&model, model.requests(indices), -1, -1);
        pool.start(&distanceTask);
        pool.waitForDone();
        fDistances = timer.restart() / 1000.0;

        const qint64 iRssBefore = residentBytes();
        const quiravelDataDistanceStatistics statistics =
            generateItems(items, distanceTask.indices(), distanceTask.distances());
        fItems = timer.restart() / 1000.0;
        const qint64 n = distanceTask.indices().size();
        fBytesPerPair = n > 1 ? double(residentBytes() - iRssBefore) / (double(n) * double(n - 1) / 2.0) : 0.0;
        const QList<quiravelDataCluster> clusters = buildClusters(
            items, parents, distanceTask.indices(), iMinimum, clusterRadius(1.0, statistics.median));
        fClustering = timer.restart() / 1000.0;

        QDir(dir.path()).remove(QString::fromLatin1(quiravelClusterManifestFileName));
        timer.restart();
        writeClusterResults(dir.path(), manifest, 0, distanceTask.indices(), distanceTask.distances(), items, parents);
        fWrite = timer.restart() / 1000.0;
        const quiravelDataClassifierStored stored = readClusterResults(
            dir.path(), manifest, [&](quiravelDataIndex index) { return model.isValid(index); });
        fRead = timer.elapsed() / 1000.0;
        // The classifier takes stored tables as they are and only the statistics from the distances.
        const quiravelDataClassifierItems &storedItems = stored.items;
        const quiravelDataDistanceStatistics storedStatistics = distanceStatistics(stored.indices, stored.distances);
        const QList<quiravelDataCluster> storedClusters = buildClusters(
            storedItems, stored.parents, stored.indices, iMinimum, clusterRadius(1.0, storedStatistics.median));
        fStored = timer.elapsed() / 1000.0;
        iRepresentatives = int(distanceTask.indices().size());
        iClusters = int(clusters.size());
        benchmark::DoNotOptimize(storedClusters.size());
    }
    state.counters["volumes"] = iRuns * iFrames;
    state.counters["representatives"] = iRepresentatives;
    state.counters["clusters"] = iClusters;
    state.counters["partition_s"] = fPartition;
    state.counters["distances_s"] = fDistances;
    state.counters["items_s"] = fItems;
    state.counters["clustering_s"] = fClustering;
    state.counters["write_s"] = fWrite;
    state.counters["first_load_s"] = fPartition + fDistances + fItems + fClustering + fWrite;
    state.counters["read_s"] = fRead;
    state.counters["stored_load_s"] = fStored;
    // Resident memory the neighbour tables took, per pair of representatives.
    state.counters["table_bytes_per_pair"] = fBytesPerPair;
}
// The last size is the scale case (1024 runs, 11,000 representatives, 4 GB of result files).
BENCHMARK(BM_WholeAnalysis)->Args({16, 50, 48})->Args({1024, 100, 16})->Iterations(1)->Unit(benchmark::kMillisecond);

// Ensembles of the cancel benchmark, written once per size for every case that uses them, and
// the results of one uncancelled analysis of each, kept as hard links (the store replaces files
// whole, so the links keep the old bytes).
struct CancelEnsemble
{
    std::unique_ptr<QTemporaryDir> data;
    std::unique_ptr<QTemporaryDir> results;
};

CancelEnsemble *cancelEnsemble(int iRuns, int iFrames, int iSize, bool bResults, QString &strError)
{
    static std::map<std::tuple<int, int, int>, CancelEnsemble> ensembles;
    CancelEnsemble &ensemble = ensembles[{iRuns, iFrames, iSize}];
    if (!ensemble.data) {
        auto pDir = std::make_unique<QTemporaryDir>();
        quiravelEnsembleSpec spec;
        spec.outDir = pDir->path();
        spec.runs = iRuns;
        spec.frames = iFrames;
        spec.width = spec.height = spec.depth = iSize;
        if (!writeEnsemble(spec, strError))
            return nullptr;
        ensemble.data = std::move(pDir);
    }
    if (bResults && !ensemble.results) {
        {
            quiravelEnvironment environment;
            bool bDone = false;
            QObject::connect(environment.classifier(), &quiravelDataClassifier::clusteringFinished,
                             environment.classifier(), [&] { bDone = true; });
            environment.setDirectory(ensemble.data->path());
            while (!bDone)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        auto pResults = std::make_unique<QTemporaryDir>(ensemble.data->path() + QStringLiteral("-results-XXXXXX"));
        const QDir data(ensemble.data->path());
        for (const QString &strName : data.entryList({QStringLiteral("cluster.*")}, QDir::Files))
            if (::link(QFile::encodeName(data.filePath(strName)).constData(),
                       QFile::encodeName(QDir(pResults->path()).filePath(strName)).constData()) != 0) {
                strError = QStringLiteral("cannot keep ") + strName;
                return nullptr;
            }
        if (QDir(pResults->path()).entryList(QDir::Files).size() != 5) {
            strError = QStringLiteral("the analysis stored no results");
            return nullptr;
        }
        ensemble.results = std::move(pResults);
    }
    return &ensemble;
}

// The data directory as the case starts from: no results, all of them, or the indices and
// distances only (the tables are then built from the stored distances, without computing them).
bool prepareResults(const CancelEnsemble &ensemble, int iStored)
{
    const QDir data(ensemble.data->path());
    for (const QString &strName : data.entryList({QStringLiteral("cluster.*")}, QDir::Files))
        QFile::remove(data.filePath(strName));
    if (iStored == 0)
        return true;
    const QDir results(ensemble.results->path());
    for (const QString &strName : results.entryList({QStringLiteral("cluster.*")}, QDir::Files)) {
        if (iStored == 2 && (strName == QLatin1String(quiravelClusterItemsFileName) ||
                             strName == QLatin1String(quiravelClusterParentsFileName)))
            continue;
        if (::link(QFile::encodeName(results.filePath(strName)).constData(),
                   QFile::encodeName(data.filePath(strName)).constData()) != 0)
            return false;
    }
    return true;
}

// How long a cancel takes to end the analysis in the step given: cancel_ms from cancel() to
// analysisCancelled(), stopped_ms until nothing of the analysis runs any more (its pool has
// returned: the memory and the cores are free again, a quit could return). With quit 1 the
// program quits instead (shutdown()); stopped_ms is then the time shutdown() took. With quit 2
// nothing is stopped and step_ms is the time the step takes. Steps: 0 partitioning (cancelled
// at half the runs), 1 distances, 2 neighbour tables, 3 writing results, 4 clustering, 5 reading
// stored results; the stop comes delay ms after the step was announced. stored: the data
// directory holds no results (0), all of them (1: read, then tabled from the stored tables and
// clustered), or the indices and distances only (2: partitioned, then tabled from the stored
// distances). factor: the distance factor of the clustering in percent (a wider radius, larger
// clusters, longer statistics). The ensemble is runs x frames volumes of size^3 in the
// environment's own model. Figures are medians over the iterations.
void BM_CancelLatency(benchmark::State &state)
{
    const int iStep = int(state.range(0));
    const int iDelayMs = int(state.range(4));
    const int iQuit = int(state.range(5));
    const int iStored = int(state.range(6));
    const qreal fDistanceFactor = qreal(state.range(7)) / 100.0;
    QString strError;
    CancelEnsemble *pEnsemble =
        cancelEnsemble(int(state.range(1)), int(state.range(2)), int(state.range(3)), iStored > 0, strError);
    if (!pEnsemble) {
        state.SkipWithError(strError.toStdString().c_str());
        return;
    }
    const QString strDir = pEnsemble->data->path();
    const QString strStep = QStringList{"Partitioning",    "Distances",  "Neighbour tables",
                                        "Writing results", "Clustering", "Reading stored results"}
                                .value(iStep);
    // Medians over the iterations.
    std::vector<double> cancelMs, stoppedMs, analysisMs, stepMs;
    const auto median = [](std::vector<double> values) {
        if (values.empty())
            return 0.0;
        std::sort(values.begin(), values.end());
        const size_t m = values.size() / 2;
        return values.size() % 2 ? values[m] : (values[m - 1] + values[m]) / 2.0;
    };
    for (auto _ : state) {
        double fMs = 0.0, fStoppedMs = 0.0, fAnalysisMs = 0.0, fStepMs = 0.0;
        if (!prepareResults(*pEnsemble, iStored)) {
            state.SkipWithError("cannot lay out the stored results");
            break;
        }
        quiravelEnvironment environment;
        quiravelDataClassifier *pClassifier = environment.classifier();
        pClassifier->setDistanceFactor(fDistanceFactor);
        QElapsedTimer analysis, latency, step;
        bool bCancelled = false, bStopped = false, bEnded = false, bStepEnded = false;
        QObject::connect(pClassifier, &quiravelDataClassifier::analysisCancelled, pClassifier, [&] {
            fMs = latency.nsecsElapsed() / 1e6;
            bEnded = true;
        });
        const auto endStep = [&] {
            if (step.isValid() && !bStepEnded) {
                bStepEnded = true;
                fStepMs = step.nsecsElapsed() / 1e6;
            }
        };
        QObject::connect(pClassifier, &quiravelDataClassifier::clusteringFinished, pClassifier, [&] {
            endStep();
            bEnded = true;
        });
        QObject::connect(pClassifier, &quiravelDataClassifier::progressChanged, pClassifier,
                         [&](const QString &strName, qint64 iDone, qint64 iTotal) {
                             if (strName != strStep) {
                                 endStep();
                                 return;
                             }
                             if (!step.isValid())
                                 step.start();
                             if (bCancelled || (iStep == 0 && iDone < iTotal / 2))
                                 return;
                             bCancelled = true;
                             if (iQuit == 2)
                                 return;
                             const auto stop = [&] {
                                 if (bEnded)
                                     return;
                                 bStopped = true;
                                 fAnalysisMs = analysis.nsecsElapsed() / 1e6;
                                 latency.start();
                                 if (iQuit == 1) {
                                     pClassifier->shutdown();
                                     fMs = fStoppedMs = latency.nsecsElapsed() / 1e6;
                                     bEnded = true;
                                 } else {
                                     pClassifier->cancel();
                                 }
                             };
                             if (iDelayMs > 0)
                                 QTimer::singleShot(iDelayMs, pClassifier, stop);
                             else
                                 stop();
                         });
        analysis.start();
        environment.setDirectory(strDir);
        while (!bEnded)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (iQuit == 0 && bStopped) {
            // Waits for what the pool still does for the cancelled analysis.
            pClassifier->shutdown();
            fStoppedMs = latency.nsecsElapsed() / 1e6;
        }
        if (iQuit == 2 ? !bStepEnded : !bStopped) {
            state.SkipWithError(iQuit == 2 ? "the step was not reached" : "the analysis ended before the step was reached");
            break;
        }
        cancelMs.push_back(fMs);
        stoppedMs.push_back(fStoppedMs);
        analysisMs.push_back(fAnalysisMs);
        stepMs.push_back(fStepMs);
    }
    if (iQuit == 2) {
        state.counters["step_ms"] = median(stepMs);
    } else {
        state.counters["cancel_ms"] = median(cancelMs);
        state.counters["stopped_ms"] = median(stoppedMs);
        state.counters["cancelled_after_ms"] = median(analysisMs);
    }
}
BENCHMARK(BM_CancelLatency)
    ->ArgNames({"step", "runs", "frames", "size", "delay", "quit", "stored", "factor"})
    ->Args({0, 24, 40, 64, 0, 0, 0, 100})
    ->Args({1, 24, 40, 64, 20, 0, 0, 100})
    ->Args({2, 24, 40, 64, 0, 0, 0, 100})
    ->Args({0, 4, 12, 256, 0, 0, 0, 100})
    ->Args({1, 4, 12, 256, 200, 0, 0, 100})
    ->Args({1, 4, 12, 256, 200, 1, 0, 100})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
// The steps after the distances at 1024 runs: how long each takes (quit 2), then a cancel
// (quit 0) and a quit (quit 1) a tenth of a second into it. 50 frames give about 6,000
// representatives, 1 GB of stored results beside 0.8 GB of runs; with 100 frames (about
// 11,000 representatives, 4 GB of results) each step takes a second or more.
BENCHMARK(BM_CancelLatency)
    ->Name("BM_CancelLatencyScale")
    ->ArgNames({"step", "runs", "frames", "size", "delay", "quit", "stored", "factor"})
    ->ArgsProduct({{2, 3}, {1024}, {50}, {16}, {100}, {2, 0, 1}, {2}, {100}})
    ->ArgsProduct({{5}, {1024}, {50}, {16}, {100}, {2, 0, 1}, {1}, {100}})
    ->ArgsProduct({{4}, {1024}, {50}, {16}, {100}, {2, 0, 1}, {1}, {100, 150, 200}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// One tile of a distributed analysis: rows x columns of side^3 volumes (an off-diagonal tile, each
// pair computed once) on every core. thread_us_per_pair is what a pair costs one thread; the
// time of a large ensemble on many machines is estimated from it.
void BM_DistanceTile(benchmark::State &state)
{
    const qsizetype iVoxels = qsizetype(state.range(0)) * state.range(0) * state.range(0);
    const int iRows = int(state.range(1));
    std::vector<float> data(size_t(2 * iRows) * size_t(iVoxels));
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (float &f : data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        f = float(x >> 40) * (1.0f / 16777216.0f);
    }
    QVector<const float *> volumes(2 * iRows);
    QVector<int> rows(iRows), columns(iRows);
    for (int i = 0; i < 2 * iRows; ++i)
        volumes[i] = data.data() + size_t(i) * size_t(iVoxels);
    for (int i = 0; i < iRows; ++i) {
        rows[i] = i;
        columns[i] = iRows + i;
    }
    QVector<qreal> matrix(qsizetype(2 * iRows) * 2 * iRows, quiravelDistanceUnknown);
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        computeDistances(matrix, volumes, iVoxels, rows, columns);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(matrix.data());
    }
    const double pairs = double(iRows) * iRows;
    const double perTile = seconds / double(state.iterations());
    state.counters["pairs_per_s"] = pairs / perTile;
    state.counters["thread_us_per_pair"] = perTile * 1e6 * QThreadPool::globalInstance()->maxThreadCount() / pairs;
    state.counters["threads"] = QThreadPool::globalInstance()->maxThreadCount();
}
BENCHMARK(BM_DistanceTile)
    ->ArgNames({"side", "rows"})
    ->Args({64, 96})
    ->Args({128, 48})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

} // namespace

int main(int argc, char **argv)
{
    quiravelBenchmarkInitialize(&argc, argv,
                                QStringLiteral("Ensemble analysis: the distance kernel and matrix against the streaming "
                                               "bandwidth, read plans, and the steps of a whole analysis."),
                                true);
    // The environment's previewer keeps pictures; without a display it goes to the offscreen platform.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
