// Raw frame-read throughput of the cache reader on a generated OneFile ensemble, beside a
// plain sequential read of the same files (what `cat > /dev/null` does).
#include "data/quiravelDataFile.h"
#include "ensemble/quiravelEnsembleWriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <fcntl.h>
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

} // namespace

BENCHMARK(BM_SequentialRead)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_DataFileFrames)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime()->Threads(1)->Threads(4);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    // QUIRAVEL_BENCH_LOAD_MB sizes the ensemble (default 2048 MiB of 128^3 frames in 4 runs).
    const int iMegabytes = qEnvironmentVariableIntValue("QUIRAVEL_BENCH_LOAD_MB") > 0
                               ? qEnvironmentVariableIntValue("QUIRAVEL_BENCH_LOAD_MB")
                               : 2048;
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/quiravel-bench-load-XXXXXX"));
    quiravelEnsembleSpec spec;
    spec.outDir = dir.path();
    spec.runs = 4;
    spec.width = spec.height = spec.depth = 128;
    spec.frames = std::max(1, (iMegabytes + 4 * 8 - 1) / (4 * 8));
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

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0; // the temporary folder goes with dir
}
