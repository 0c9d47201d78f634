// Frame-read throughput on a generated OneFile ensemble, beside a plain sequential read of the
// same files (what `cat > /dev/null` does): the cache reader alone, and the data model reading
// into pinned buffers for acquire tasks on one-thread pools (one pool per reader). The same
// ensemble written as OpenVDB frames: the data model against OpenVDB's own copyToDense of the
// same files into a plain buffer, and opening a project of 128 runs x 200 frames.

// OpenVDB first: Qt's "emit" keyword breaks the TBB headers it brings.
#include <openvdb/openvdb.h>
#include <openvdb/io/File.h>
#include <openvdb/tools/Dense.h>

#include "data/quiravelCacheDescription.h"
#include "data/quiravelDataFile.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelDataPool.h"
#include "data/quiravelDataTask.h"
#include "data/quiravelEnvironment.h"
#include "data/quiravelSimulationSettings.h"
#include "data/quiravelSimulationSettingsReader.h"
#include "data/quiravelVdbEnsemble.h"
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
#include <cstdlib>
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

// The OpenVDB side, written when a benchmark first needs it.
struct VdbEnsemble
{
    std::unique_ptr<QTemporaryDir> dir;
    QStringList files;
    quiravelVdbBox box;
    int64_t denseBytes = 0;
    int64_t fileBytes = 0;
    std::unique_ptr<quiravelDataPool> pool;
    std::unique_ptr<quiravelDataModel> model;
    // Throughput (dense bytes per second) of OpenVDB's own read and copyToDense: with its
    // default open(), and the fastest of the ways it can open a file.
    double copyDefault = 0.0;
    double copyBest = 0.0;
};
VdbEnsemble *g_pVdb = nullptr;
quiravelEnsembleSpec g_cacheSpec;

quiravelVdbSettings projectVdbSettings(const QString &sProject)
{
    quiravelSimulationSettingsReader reader;
    std::unique_ptr<quiravelSimulationSettings> pSettings(reader.read(QDir(sProject).filePath("project.xml")));
    return pSettings ? pSettings->vdbSettings() : quiravelVdbSettings();
}

QList<quiravelVdbRun> describeProject(const QString &sProject)
{
    const QFileInfoList entries =
        QDir(sProject).entryInfoList(QDir::Dirs | QDir::Readable | QDir::NoDotAndDotDot, QDir::Time);
    const quiravelVdbRuns runs = describeVdbRunFolders(sProject, entries, projectVdbSettings(sProject));
    for (const QString &sLine : runs.messages)
        std::fprintf(stderr, "%s\n", qPrintable(sLine));
    return runs.runs;
}

// One pass of OpenVDB's read and dense copy over every file: 0 its default open() (mapped, with
// a private copy of each file), 1 read whole, 2 mapped without the copy.
void copyToDensePass(int iMode, std::vector<float> &dense)
{
    const openvdb::CoordBBox box(openvdb::Coord(g_pVdb->box.min[0], g_pVdb->box.min[1], g_pVdb->box.min[2]),
                                 openvdb::Coord(g_pVdb->box.max[0], g_pVdb->box.max[1], g_pVdb->box.max[2]));
    for (const QString &sFile : g_pVdb->files) {
        openvdb::io::File file(QFile::encodeName(sFile).toStdString());
        if (iMode == 0) {
            file.open();
        } else if (iMode == 1) {
            file.open(false);
        } else {
            file.setCopyMaxBytes(0);
            file.open(true);
        }
        const openvdb::FloatGrid::Ptr grid = openvdb::gridPtrCast<openvdb::FloatGrid>(file.readGrid("density"));
        openvdb::tools::Dense<float, openvdb::tools::LayoutXYZ> target(box, dense.data());
        openvdb::tools::copyToDense(*grid, target);
    }
}

VdbEnsemble &vdbEnsemble()
{
    if (g_pVdb)
        return *g_pVdb;
    g_pVdb = new VdbEnsemble;
    g_pVdb->dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/quiravel-bench-load-vdb-XXXXXX"));
    quiravelEnsembleSpec spec = g_cacheSpec;
    spec.outDir = g_pVdb->dir->path();
    spec.format = quiravelEnsembleFormat::Vdb;
    QString sError;
    std::fprintf(stderr, "writing the same ensemble as OpenVDB frames to %s\n", qPrintable(spec.outDir));
    if (!writeEnsemble(spec, sError)) {
        std::fprintf(stderr, "cannot write the OpenVDB ensemble: %s\n", qPrintable(sError));
        std::exit(1);
    }
    QDirIterator it(spec.outDir, {QStringLiteral("*.vdb")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        g_pVdb->files.append(it.next());
        g_pVdb->fileBytes += QFileInfo(g_pVdb->files.last()).size();
    }
    g_pVdb->files.sort();
    const QList<quiravelVdbRun> runs = describeProject(spec.outDir);
    g_pVdb->pool = std::make_unique<quiravelDataPool>();
    g_pVdb->model = std::make_unique<quiravelDataModel>(nullptr, g_pVdb->pool.get(), nullptr);
    // A pool far smaller than the ensemble: every pass reads every frame again.
    const QByteArray budget = qgetenv("QUIRAVEL_PINNED_MB");
    qputenv("QUIRAVEL_PINNED_MB", "128");
    for (const quiravelVdbRun &run : runs) {
        if (run.accepted)
            g_pVdb->model->addSequence(run.description);
    }
    qputenv("QUIRAVEL_PINNED_MB", budget);
    const quiravelCacheDescription &first = g_pVdb->model->ensemble().sequences.first();
    g_pVdb->box.min = {{first.originX, first.originY, first.originZ}};
    g_pVdb->box.max = {{first.originX + int32_t(first.resolutionW) - 1, first.originY + int32_t(first.resolutionH) - 1,
                        first.originZ + int32_t(first.resolutionD) - 1}};
    g_pVdb->denseBytes = int64_t(g_pVdb->files.size()) * int64_t(g_pVdb->box.voxels()) * int64_t(sizeof(float));
    std::vector<char> buffer(1 << 20);
    for (const QString &sFile : g_pVdb->files)
        readPlain(sFile, buffer);
    // Every pinned buffer touched once, as a real device's pinned memory is resident.
    {
        ReleasingTask warmUp(g_pVdb->model.get(), {quiravelDataRequest({}, {}, {qMakePair(INT_MIN, INT_MAX)})});
        warmUp.setAutoDelete(false);
        warmUp.run();
    }
    std::vector<float> dense(g_pVdb->box.voxels(), 0.0f);
    for (int iMode = 0; iMode < 3; ++iMode) {
        qint64 iBestNs = LLONG_MAX;
        for (int i = 0; i < 2; ++i) {
            QElapsedTimer timer;
            timer.start();
            copyToDensePass(iMode, dense);
            iBestNs = std::min(iBestNs, timer.nsecsElapsed());
        }
        const double dRate = double(g_pVdb->denseBytes) * 1e9 / double(std::max<qint64>(iBestNs, 1));
        if (iMode == 0)
            g_pVdb->copyDefault = dRate;
        g_pVdb->copyBest = std::max(g_pVdb->copyBest, dRate);
        std::fprintf(stderr, "OpenVDB read + copyToDense, %s: %.0f MiB/s dense\n",
                     iMode == 0 ? "default open()" : iMode == 1 ? "read whole" : "mapped without copy", dRate / (1 << 20));
    }
    std::fprintf(stderr, "%lld MiB dense in %lld frames (%lld MiB of files), box %s, %d pinned buffers\n",
                 static_cast<long long>(g_pVdb->denseBytes >> 20), static_cast<long long>(g_pVdb->files.size()),
                 static_cast<long long>(g_pVdb->fileBytes >> 20), qPrintable(g_pVdb->box.text()),
                 g_pVdb->pool->slotCount());
    return *g_pVdb;
}

// OpenVDB's own: read each file, copyToDense into one plain buffer.
void BM_VdbCopyToDense(benchmark::State &state)
{
    VdbEnsemble &vdb = vdbEnsemble();
    std::vector<float> dense(vdb.box.voxels(), 0.0f);
    for (auto _ : state)
        copyToDensePass(int(state.range(0)), dense);
    state.SetBytesProcessed(state.iterations() * vdb.denseBytes);
}

// The data model reading the OpenVDB runs into pinned buffers, as BM_ModelFrames does the cache.
void BM_VdbModelFrames(benchmark::State &state)
{
    VdbEnsemble &vdb = vdbEnsemble();
    const int iReaders = static_cast<int>(state.range(0));
    const int iRuns = int(vdb.model->ensemble().sequences.size());
    ReleasingTask::volumes.storeRelaxed(0);
    for (auto _ : state) {
        std::vector<std::unique_ptr<QThreadPool>> pools;
        for (int r = 0; r < iReaders; ++r) {
            QList<quiravelDataRequest> requests;
            for (int iRun = r; iRun < iRuns; iRun += iReaders)
                requests.append(quiravelDataRequest({iRun}, {}, {qMakePair(INT_MIN, INT_MAX)}));
            pools.push_back(std::make_unique<QThreadPool>());
            pools.back()->setMaxThreadCount(1);
            pools.back()->start(new ReleasingTask(vdb.model.get(), requests));
        }
        for (auto &pool : pools)
            pool->waitForDone();
    }
    state.SetBytesProcessed(state.iterations() * vdb.denseBytes);
    const double dBytes = double(state.iterations() * vdb.denseBytes);
    state.counters["frames"] =
        benchmark::Counter(double(ReleasingTask::volumes.loadRelaxed()), benchmark::Counter::kIsRate);
    // Against OpenVDB's read and copyToDense of the same files (measured once, in this run).
    state.counters["of_copy_default"] = benchmark::Counter(dBytes / vdb.copyDefault, benchmark::Counter::kIsRate);
    state.counters["of_copy_best"] = benchmark::Counter(dBytes / vdb.copyBest, benchmark::Counter::kIsRate);
}

// Opening a project of 128 runs x 200 frames: the load's look at every frame's header and the
// runs added to a data model; no voxel is read.
void BM_VdbOpenProject(benchmark::State &state)
{
    static std::unique_ptr<QTemporaryDir> s_pDir;
    if (!s_pDir) {
        s_pDir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/quiravel-bench-open-XXXXXX"));
        quiravelEnsembleSpec spec;
        spec.outDir = s_pDir->path();
        spec.runs = 128;
        spec.frames = 200;
        spec.width = spec.height = spec.depth = 16;
        spec.format = quiravelEnsembleFormat::Vdb;
        QString sError;
        std::fprintf(stderr, "writing %d runs x %d OpenVDB frames of 16^3 to %s\n", spec.runs, spec.frames,
                     qPrintable(spec.outDir));
        if (!writeEnsemble(spec, sError)) {
            std::fprintf(stderr, "cannot write the project: %s\n", qPrintable(sError));
            std::exit(1);
        }
    }
    int iRuns = 0;
    for (auto _ : state) {
        quiravelDataModel model(nullptr, nullptr, nullptr);
        for (const quiravelVdbRun &run : describeProject(s_pDir->path())) {
            if (run.accepted)
                model.addSequence(run.description);
        }
        iRuns = int(model.ensemble().sequences.size());
    }
    state.counters["runs"] = iRuns;
}

} // namespace

BENCHMARK(BM_VdbCopyToDense)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()->DenseRange(0, 2)->ArgName("open");
BENCHMARK(BM_VdbModelFrames)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()->RangeMultiplier(2)->Range(1, 8)->ArgName("readers");
BENCHMARK(BM_VdbOpenProject)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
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
    g_cacheSpec = spec;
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
    delete g_pVdb; // and its folder
    return 0; // the temporary folder goes with dir
}
