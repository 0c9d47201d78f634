// quiravel-bench-clustering: how the last steps of the analysis (neighbour tables, density
// clustering, widened clusters with their statistics) grow with the number of representatives.
// Prints each size's median times and the ratio per doubling of the representatives.
//
//   quiravel-bench-clustering [--stored DIR] [--repeat N]
//
// Without --stored it builds ensembles of 16, 32, 64 and 128 runs of 100 frames whose states
// drift along smooth paths (about 11 segments of 9 frames per run, as partitioning gives for
// the generated ensembles). With --stored it reads the stored results of an analysed data
// folder and takes its first 1/8, 1/4, 1/2 and all runs.
#include "data/quiravelDataClassifierItem.h"
#include "data/quiravelDataClassifierStore.h"
#include "data/quiravelDataCluster.h"
#include "data/quiravelDataDistance.h"

#include "quiravelCommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The input of one measured size, built by syntheticAnalysis or storedAnalysis. measure takes it
// as const and works on a copy of the member tables, so every repeat starts from the same state.
struct Analysis
{
    int runs = 0;
    QList<quiravelDataIndex> indices;
    // Full square matrix by rows: the distance between indices[i] and indices[j] is at i * n + j,
    // with n the size of indices. The order of indices therefore must not change without
    // reordering this too.
    QVector<qreal> distances;
    // Member tables only; generateItems adds the neighbour tables.
    quiravelDataClassifierItems members;
    // Maps a frame to the representative of its segment. In a synthetic analysis a representative
    // maps to itself.
    quiravelDataClassifierParents parents;
    int frames = 100;
};

// Cuts each run into segments, takes one frame near the middle of each as its representative, and
// places it at a point on the run's path; the distances come from these points. Random numbers are
// drawn run after run, so with the same seed and frame count a smaller ensemble is exactly the
// beginning of a larger one, and sizes differ only by the runs added.
Analysis syntheticAnalysis(int iRuns, int iFrames, quint32 seed)
{
    QRandomGenerator random(seed);
    Analysis analysis;
    analysis.runs = iRuns;
    analysis.frames = iFrames;
    constexpr int kDimensions = 6;
    // Filled in step with analysis.indices: points[i] belongs to indices[i], which the distance
    // loop below relies on.
    std::vector<std::array<double, kDimensions>> points;
    for (int s = 0; s < iRuns; ++s) {
        // A run's parameters set where it starts and how fast it drifts.
        std::array<double, kDimensions> start, speed;
        for (int k = 0; k < kDimensions; ++k) {
            start[k] = random.generateDouble();
            speed[k] = random.generateDouble() * 2.0 - 1.0;
        }
        int f = 0;
        while (f < iFrames) {
            // bounded(7) gives 0 to 6, so a segment has 6 to 12 frames, 9 on average.
            const int iLength = 6 + int(random.bounded(7));
            // The last segment may reach past the end of the run, so the representative is held at
            // the last frame. With 100 frames, f = 98 and length 12, 98 + 6 = 104 becomes 99, and
            // frame 98 is the only member.
            const int iRepresentative = std::min(iFrames - 1, f + iLength / 2);
            const quiravelDataIndex r(s, 0, iRepresentative);
            analysis.indices.append(r);
            analysis.parents[r] = r;
            std::array<double, kDimensions> x;
            for (int k = 0; k < kDimensions; ++k)
                x[k] = start[k] + speed[k] * std::sin(3.0 * iRepresentative / iFrames + k);
            points.push_back(x);
            for (int m = f; m < std::min(iFrames, f + iLength); ++m) {
                if (m == iRepresentative)
                    continue;
                // Representatives are left out of the member tables. A segment of a single frame
                // gets a parent entry but no entry in members.
                const quiravelDataIndex member(s, 0, m);
                // Grows by 0.01 per frame away from the representative: three frames off gives
                // 0.03.
                const qreal d = qreal(std::abs(m - iRepresentative)) * 0.01;
                analysis.parents[member] = r;
                analysis.members[r].memberDistance.insert(member, d);
                analysis.members[r].membersByDistance.insert(d, member);
            }
            // Steps by the full length even where the segment was cut short, which then ends the
            // loop.
            f += iLength;
        }
    }
    const qsizetype n = analysis.indices.size();
    // The loop below starts at j = i + 1, so the diagonal keeps the unknown value.
    analysis.distances.fill(quiravelDistanceUnknown, n * n);
    for (qsizetype i = 0; i < n; ++i)
        for (qsizetype j = i + 1; j < n; ++j) {
            double d = 0.0;
            for (int k = 0; k < kDimensions; ++k)
                d += (points[i][k] - points[j][k]) * (points[i][k] - points[j][k]);
            // The squared Euclidean distance, without a root, times 1000. Each pair is computed
            // once and written to both halves: with n = 3, pair (0, 2) goes to entries 2 and 6.
            analysis.distances[i * n + j] = analysis.distances[j * n + i] = d * 1000.0;
        }
    return analysis;
}

// The stored analysis restricted to its first iRuns runs.
Analysis storedAnalysis(const quiravelDataClassifierStored &stored, int iRuns, int iFrames)
{
    Analysis analysis;
    analysis.runs = iRuns;
    analysis.frames = iFrames;
    // Positions in the stored list, not sequence numbers: they pick both the rows and the columns
    // of the stored matrix, and keep its order.
    QVector<qsizetype> kept;
    for (qsizetype i = 0; i < stored.indices.size(); ++i)
        if (stored.indices[i].getSequence() < iRuns)
            kept.append(i);
    const qsizetype n = stored.indices.size();
    const qsizetype m = kept.size();
    analysis.distances.resize(m * m);
    // Packs the kept rows and columns into an m x m matrix. With n = 4 and kept = {0, 3}, entry
    // (1, 0) is read from 3 * 4 + 0 = 12 and written to 1 * 2 + 0 = 2.
    for (qsizetype i = 0; i < m; ++i) {
        const quiravelDataIndex r = stored.indices[kept[i]];
        analysis.indices.append(r);
        for (qsizetype j = 0; j < m; ++j)
            analysis.distances[i * m + j] = stored.distances[kept[i] * n + kept[j]];
        // Only the two member tables are taken over. Neighbour tables that came with the stored
        // item would cover all runs, and building them is what measure times.
        quiravelDataClassifierItem item;
        const quiravelDataClassifierItem &source = stored.items.value(r);
        item.memberDistance = source.memberDistance;
        item.membersByDistance = source.membersByDistance;
        // As in the synthetic case, a representative without members gets no entry.
        if (!item.memberDistance.isEmpty())
            analysis.members.insert(r, item);
    }
    for (auto it = stored.parents.cbegin(); it != stored.parents.cend(); ++it)
        if (it.key().getSequence() < iRuns)
            analysis.parents.insert(it.key(), it.value());
    return analysis;
}

// CPU time of this thread: on a shared machine the wall clock also counts the time others ran.
double threadMilliseconds()
{
    // This clock counts the calling thread alone; work handed to other threads would show in the
    // wall time but not here. Its start is arbitrary for our purpose, so callers use differences
    // only.
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Milliseconds, each the median over the repeats of one size; clusters is the count from the last
// repeat.
struct Times
{
    double items = 0.0;
    double clustering = 0.0;
    double build = 0.0;
    double itemsCpu = 0.0;
    double clusteringCpu = 0.0;
    double buildCpu = 0.0;
    int clusters = 0;
};

// Takes a copy because it sorts. There must be at least one value, which main ensures by refusing
// a repeat count below 1. An even count averages the middle two: {3, 1, 2, 10} gives 2.5.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

// Times three steps per repeat. The clustering and the build both start from the tables and the
// radius that generateItems led to, so the order is fixed. The build does a clustering of its own,
// so its time includes that work again and the columns should not be added up.
Times measure(const Analysis &analysis, int iRepeat)
{
    std::vector<double> items, clustering, build, itemsCpu, clusteringCpu, buildCpu;
    Times times;
    for (int k = 0; k < iRepeat; ++k) {
        // generateItems fills the tables in place, so each repeat needs a fresh copy holding
        // members only.
        quiravelDataClassifierItems tables = analysis.members;
        QElapsedTimer timer;
        timer.start();
        double cpu = threadMilliseconds();
        const quiravelDataDistanceStatistics statistics = generateItems(tables, analysis.indices, analysis.distances);
        items.push_back(timer.nsecsElapsed() / 1e6);
        itemsCpu.push_back(threadMilliseconds() - cpu);
        const int iMinimum = minimumCount(analysis.runs, analysis.frames, 1.0);
        const qreal fRadius = clusterRadius(1.0, statistics.median);
        // Restarting here keeps the minimum count and the radius, computed just above, out of the
        // clustering time.
        timer.restart();
        cpu = threadMilliseconds();
        QList<quiravelDataCluster> clusters;
        computeClustering(clusters, tables, analysis.indices, iMinimum, fRadius);
        clustering.push_back(timer.nsecsElapsed() / 1e6);
        clusteringCpu.push_back(threadMilliseconds() - cpu);
        timer.restart();
        cpu = threadMilliseconds();
        const QList<quiravelDataCluster> built =
            buildClusters(tables, analysis.parents, analysis.indices, iMinimum, fRadius);
        build.push_back(timer.nsecsElapsed() / 1e6);
        buildCpu.push_back(threadMilliseconds() - cpu);
        times.clusters = int(built.size());
    }
    times.items = median(items);
    times.clustering = median(clustering);
    times.build = median(build);
    times.itemsCpu = median(itemsCpu);
    times.clusteringCpu = median(clusteringCpu);
    times.buildCpu = median(buildCpu);
    return times;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Times the neighbour tables, the density clustering and the widened clusters with their statistics "
        "for 1/8, 1/4, 1/2 and all of 128 runs (or of the runs of a stored analysis)."));
    const QCommandLineOption storedOption(QStringLiteral("stored"),
                                          QStringLiteral("Data folder with the stored results of an analysis."),
                                          QStringLiteral("DIR"));
    const QCommandLineOption repeatOption(QStringLiteral("repeat"), QStringLiteral("Runs per size, the median taken (5)."),
                                          QStringLiteral("N"), QStringLiteral("5"));
    parser.addOptions({storedOption, repeatOption});
    quiravelCommandLine commandLine(parser);
    commandLine.read(app.arguments());
    auto fail = [&](const QString &message) -> int { commandLine.fail(message); };
    bool bRepeatOk = false;
    const int iRepeat = parser.value(repeatOption).toInt(&bRepeatOk);
    // Text that is no number fails through bRepeatOk, while 0 and negative numbers parse and are
    // caught by the second test.
    if (!bRepeatOk || iRepeat < 1)
        return fail(QStringLiteral("bad value for --repeat: %1").arg(parser.value(repeatOption)));

    quiravelDataClassifierStored stored;
    int iAllRuns = 128;
    if (parser.isSet(storedOption)) {
        const QString directory = parser.value(storedOption);
        quiravelDataClassifierManifest manifest;
        // Has to come before readClusterResults, which takes the manifest; its size also gives the
        // number of runs further down.
        readClusterManifest(directory + QStringLiteral("/") + QString::fromLatin1(quiravelClusterManifestFileName),
                            manifest);
        // There is no data model here to check indices against, so the last argument stays empty.
        stored = readClusterResults(directory, manifest, {});
        if (!stored.complete()) {
            std::fprintf(stderr, "quiravel-bench-clustering: no complete stored results in %s\n",
                         qPrintable(directory));
            return 1;
        }
        iAllRuns = int(manifest.size());
    }

    // items: generateItems; clustering: computeClustering; build: buildClusters (the clustering,
    // the widened clusters and their statistics: what the classifier logs as "Clustering took").
    std::printf("median of %d, wall ms (thread cpu ms), ratio: to the size before\n", iRepeat);
    std::printf("%5s %6s %22s %6s %22s %6s %22s %6s %8s\n", "runs", "reps", "items", "ratio", "clustering", "ratio",
                "build", "ratio", "clusters");
    Times previous;
    bool bFirst = true;
    // Goes from the smallest size up, so that each ratio compares with the size before. With 128
    // runs that is 16, 32, 64 and 128. With few stored runs the steps are uneven: 5 runs give 1,
    // 1, 2 and 5.
    for (int iDivisor : {8, 4, 2, 1}) {
        const int iRuns = std::max(1, iAllRuns / iDivisor);
        const Analysis analysis = parser.isSet(storedOption) ? storedAnalysis(stored, iRuns, 100)
                                                             : syntheticAnalysis(iRuns, 100, 1234u);
        const Times times = measure(analysis, iRepeat);
        // The callers pass thread CPU times. When the representatives double, about 2 means linear
        // growth and about 4 quadratic. The first row has nothing to compare with and prints 0.00,
        // as does an earlier time of zero.
        auto ratio = [&](double now, double before) { return bFirst || before <= 0.0 ? 0.0 : now / before; };
        auto figure = [](double wall, double cpu) {
            char text[64];
            std::snprintf(text, sizeof text, "%.2f (%.2f)", wall, cpu);
            return std::string(text);
        };
        // The strings made by figure live until the end of this call, so their c_str() pointers
        // stay valid while printf reads them.
        std::printf("%5d %6lld %22s %6.2f %22s %6.2f %22s %6.2f %8d\n", iRuns, qlonglong(analysis.indices.size()),
                    figure(times.items, times.itemsCpu).c_str(), ratio(times.itemsCpu, previous.itemsCpu),
                    figure(times.clustering, times.clusteringCpu).c_str(),
                    ratio(times.clusteringCpu, previous.clusteringCpu), figure(times.build, times.buildCpu).c_str(),
                    ratio(times.buildCpu, previous.buildCpu), times.clusters);
        // Shows each row as soon as it is ready, also when the output goes to a pipe or a file.
        std::fflush(stdout);
        previous = times;
        bFirst = false;
    }
    return 0;
}
