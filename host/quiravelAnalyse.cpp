// quiravel-analyse: runs the analysis of a project without a window and writes its stored results
// (and, when asked, the exports) into the project, as a load in the window would.
#include "app/quiravelProgressReporter.h"
#include "data/quiravelAnalysisClock.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelEnvironment.h"
#include "data/quiravelHeadlessAnalysis.h"
#include "quiravelCommandLine.h"
#if QUIRAVEL_MPI_BUILT
#include "data/quiravelAnalysisSplit.h"
#include "data/quiravelMpi.h"
#endif

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QMutex>
#include <QPointer>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// What the process shows on standard error; reached from Qt's message handler on any thread.
QMutex g_reporterMutex;
quiravelProgressReporter *g_pReporter = nullptr;
// A rank other than 0 of an MPI job: its lines name it, and it leaves the warnings that every
// rank would print alike (a refused run, the memory budget) to rank 0.
QString g_strRankPrefix;

void messageHandler(QtMsgType type, const QMessageLogContext &, const QString &strMessage)
{
    // The analysis' own timings and notes are for the window's log; here the steps say it.
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    if (!g_strRankPrefix.isEmpty() && type == QtWarningMsg)
        return;
    QMutexLocker locker(&g_reporterMutex);
    const QString strLine = g_strRankPrefix + strMessage;
    if (g_pReporter)
        g_pReporter->message(strLine);
    else
        std::fprintf(stderr, "%s\n", qPrintable(strLine));
    if (type == QtFatalMsg)
        std::abort();
}

// Ctrl-C and SIGTERM: the first asks the analysis to stop, and if the process has not ended a
// moment later it ends anyway (stored files are written whole, so nothing half-written stays);
// a second signal ends it at once. Either way it ends by that signal, as a shell expects.
int g_signalPipe[2] = {-1, -1};
std::atomic<int> g_iSignal{0};
quiravelHeadlessAnalysis *g_pAnalysis = nullptr;
constexpr auto kStopGrace = std::chrono::milliseconds(900);

[[noreturn]] void endBySignal(int iSignal)
{
    std::signal(iSignal, SIG_DFL);
    ::kill(::getpid(), iSignal);
    ::_exit(128 + iSignal);
}

void onSignal(int iSignal)
{
    int iExpected = 0;
    if (!g_iSignal.compare_exchange_strong(iExpected, iSignal))
        endBySignal(iSignal);
    const char c = char(iSignal);
    [[maybe_unused]] const ssize_t iWritten = ::write(g_signalPipe[1], &c, 1);
}

void installSignalHandlers()
{
    if (::pipe(g_signalPipe) != 0)
        return;
    std::thread([] {
        char c = 0;
        while (::read(g_signalPipe[0], &c, 1) < 0 && errno == EINTR) {
        }
        QMetaObject::invokeMethod(
            qApp, [] {
                if (g_pAnalysis)
                    g_pAnalysis->cancel();
            },
            Qt::QueuedConnection);
        std::this_thread::sleep_for(kStopGrace);
        endBySignal(g_iSignal.load());
    }).detach();
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int terminalWidth()
{
    struct winsize size = {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

double factorValue(const quiravelCommandLine &commandLine, const QCommandLineParser &parser,
                   const QCommandLineOption &option)
{
    bool bOk = false;
    const double value = parser.value(option).toDouble(&bOk);
    // Infinity would cluster without a bound and leave the summary's radius or factor empty.
    if (!bOk || !(value >= 0.0) || !std::isfinite(value))
        commandLine.fail(QStringLiteral("--%1 needs a finite number of at least 0").arg(option.names().first()));
    return value;
}

} // namespace

int main(int argc, char **argv)
{
    // No display and no widget: this runs over ssh and in batch jobs.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quiravel-analyse"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUIRAVEL_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Analyses a project without a window: partitions its runs, computes the distances and "
                       "clusters, and stores the results in the data folder as a load in the window does "
                       "(reusing valid stored results). Exit codes: 0 done, 1 the project cannot be analysed, "
                       "2 bad options; Ctrl-C or SIGTERM stop it within a second."
#if QUIRAVEL_MPI_BUILT
                       " Started by mpirun or srun, it is one rank of an MPI job that shares the "
                       "partitioning and the distances out (--threads then counts per rank)."
#endif
                       ));
    const QCommandLineOption settingsOption(QStringLiteral("settings"), QStringLiteral("Project settings file."),
                                            QStringLiteral("FILE"));
    const QCommandLineOption loadOption(
        QStringLiteral("load"), QStringLiteral("Data folder to analyse (default: the project's data folder)."),
        QStringLiteral("DIR"));
    const QCommandLineOption exportOption(QStringLiteral("export"),
                                          QStringLiteral("Also write the exports (CSV, .npy, JSON) into DIR."),
                                          QStringLiteral("DIR"));
    const QCommandLineOption threadsOption(QStringLiteral("threads"),
                                           QStringLiteral("Threads for the distances (default: one per core)."),
                                           QStringLiteral("N"));
    const QCommandLineOption quietOption(QStringLiteral("quiet"), QStringLiteral("Print errors only."));
    const QCommandLineOption minimumSizeOption(QStringLiteral("minimum-size-factor"),
                                               QStringLiteral("Clustering's minimum size factor (default 1)."),
                                               QStringLiteral("X"), QStringLiteral("1"));
    const QCommandLineOption distanceOption(QStringLiteral("distance-factor"),
                                            QStringLiteral("Clustering's distance factor (default 1)."),
                                            QStringLiteral("X"), QStringLiteral("1"));
    parser.addOptions({settingsOption, loadOption, exportOption, threadsOption, quietOption, minimumSizeOption,
                       distanceOption});
    quiravelCommandLine commandLine(parser);
    commandLine.read(app.arguments());
    if (!parser.isSet(settingsOption) || parser.value(settingsOption).isEmpty())
        commandLine.fail(QStringLiteral("--settings is required."));
    if (parser.isSet(loadOption) && parser.value(loadOption).isEmpty())
        commandLine.fail(QStringLiteral("--load needs a folder."));
    if (parser.isSet(exportOption) && parser.value(exportOption).isEmpty())
        commandLine.fail(QStringLiteral("--export needs a folder."));
    if (parser.isSet(threadsOption)) {
        bool bOk = false;
        const int iThreads = parser.value(threadsOption).toInt(&bOk);
        if (!bOk || iThreads < 1)
            commandLine.fail(QStringLiteral("--threads needs a whole number of at least 1."));
        QThreadPool::globalInstance()->setMaxThreadCount(iThreads);
    }

#if QUIRAVEL_MPI_BUILT
    // Under mpirun or srun: one rank of a job that shares the analysis out.
    std::unique_ptr<quiravelMpiJob> pJob;
    if (const QString strProblem = quiravelMpiJob::launchProblem(); !strProblem.isEmpty()) {
        std::fprintf(stderr, "quiravel-analyse: %s\n", qPrintable(strProblem));
        return 1;
    }
    if (quiravelMpiJob::launched()) {
        pJob = std::make_unique<quiravelMpiJob>(&argc, &argv);
        if (!parser.isSet(threadsOption))
            QThreadPool::globalInstance()->setMaxThreadCount(
                rankThreads(QThread::idealThreadCount(), int(::sysconf(_SC_NPROCESSORS_ONLN)), pJob->localRanks()));
    }
    const bool bJob = pJob != nullptr;
    const bool bWorker = pJob && !pJob->leads();
    if (bWorker)
        g_strRankPrefix = QStringLiteral("rank %1: ").arg(pJob->rank());
#else
    const bool bJob = false;
    const bool bWorker = false;
#endif

    quiravelHeadlessOptions options;
    options.settingsPath = parser.value(settingsOption);
    options.loadPath = parser.value(loadOption);
    options.exportDirectory = parser.value(exportOption);
    options.minimumSizeFactor = factorValue(commandLine, parser, minimumSizeOption);
    options.distanceFactor = factorValue(commandLine, parser, distanceOption);
#if QUIRAVEL_MPI_BUILT
    if (pJob && pJob->leads())
        options.share = pJob.get();
#endif

    // Rank 0 shows the job's progress; the other ranks say only what goes wrong.
    const quiravelProgressMode mode = parser.isSet(quietOption) || bWorker ? quiravelProgressMode::Quiet
                                      : ::isatty(STDERR_FILENO) != 0 ? quiravelProgressMode::Bar
                                                                     : quiravelProgressMode::Lines;

    auto *pAnalysis = new quiravelHeadlessAnalysis(options);
    auto *pReporter = new quiravelProgressReporter(stderr, mode, pAnalysis->clock(), terminalWidth());
    {
        QMutexLocker locker(&g_reporterMutex);
        g_pReporter = pReporter;
    }
    qInstallMessageHandler(messageHandler);
    QObject::connect(pAnalysis, &quiravelHeadlessAnalysis::progressChanged, pReporter,
                     [pReporter](const QString &strStep, qint64 iDone, qint64 iTotal) {
                         QMutexLocker locker(&g_reporterMutex);
                         pReporter->progress(strStep, iDone, iTotal);
                     });
#if QUIRAVEL_MPI_BUILT
    // A job's log (an MPI launcher passes a rank's errors on, never as a terminal), where its
    // steps may take hours: a line at every tenth of a step of all ranks.
    if (bJob && mode == quiravelProgressMode::Lines) {
        auto pShown = std::make_shared<QPair<QString, qint64>>();
        QObject::connect(pAnalysis, &quiravelHeadlessAnalysis::progressChanged, pReporter,
                         [pReporter, pShown](const QString &strStep, qint64 iDone, qint64 iTotal) {
                             // Steps whose share done is not known count to 1.
                             if (iTotal <= 1)
                                 return;
                             const qint64 iTenths = std::clamp<qint64>(iDone * 10 / iTotal, 0, 10);
                             if (strStep == pShown->first && iTenths <= pShown->second)
                                 return;
                             const bool bFirst = strStep != pShown->first;
                             *pShown = {strStep, iTenths};
                             if (bFirst && iTenths == 0)
                                 return;
                             QMutexLocker locker(&g_reporterMutex);
                             pReporter->message(QStringLiteral("%1 %2% (%3 of %4, all ranks)")
                                                    .arg(strStep)
                                                    .arg(iTenths * 10)
                                                    .arg(iDone)
                                                    .arg(iTotal));
                         });
    }
#endif
    QObject::connect(pAnalysis->clock(), &quiravelAnalysisClock::stepFinished, pReporter,
                     [pReporter](const QString &strStep, qint64 iMs) {
                         QMutexLocker locker(&g_reporterMutex);
                         pReporter->stepFinished(strStep, iMs);
                     });
    int iResult = quiravelHeadlessAnalysis::Failed;
    QString strMessage;
    QObject::connect(pAnalysis, &quiravelHeadlessAnalysis::finished, &app,
                     [&](int iEnd, const QString &strWhy) {
                         iResult = iEnd;
                         strMessage = strWhy;
                         QCoreApplication::exit(0);
                     });
    g_pAnalysis = pAnalysis;
    installSignalHandlers();

#if QUIRAVEL_MPI_BUILT
    if (pJob && pJob->leads())
        pJob->lead(pAnalysis);
    if (bWorker) {
        QMetaObject::invokeMethod(
            pJob.get(), [&] { pJob->serve(pAnalysis); }, Qt::QueuedConnection);
        app.exec();
        g_pAnalysis = nullptr;
        // A cancel ends the event loop while this rank's part of a step may still run.
        pJob->stopWork();
        delete pAnalysis;
        {
            QMutexLocker locker(&g_reporterMutex);
            g_pReporter = nullptr;
        }
        delete pReporter;
        if (iResult == quiravelHeadlessAnalysis::Cancelled || g_iSignal.load() != 0)
            endBySignal(g_iSignal.load() != 0 ? g_iSignal.load() : SIGINT);
        return pJob->exitCode();
    }
#endif
    QMetaObject::invokeMethod(pAnalysis, &quiravelHeadlessAnalysis::run, Qt::QueuedConnection);
    app.exec();
    // A signal during the last steps, whose end comes back to this thread (the export runs on it),
    // may reach the analysis only after it is done: the program still ends by it.
    if (iResult == quiravelHeadlessAnalysis::Done && g_iSignal.load() != 0) {
        iResult = quiravelHeadlessAnalysis::Cancelled;
        strMessage = options.exportDirectory.isEmpty()
                         ? QStringLiteral("stopped, after the results were stored")
                         : QStringLiteral("stopped, after the results were stored and exported");
    }
#if QUIRAVEL_MPI_BUILT
    // mpirun and srun stop every rank with SIGTERM, on Ctrl-C and once one of them has ended.
    if (pJob && iResult == quiravelHeadlessAnalysis::Cancelled && g_iSignal.load() == SIGTERM)
        strMessage += QStringLiteral(" by SIGTERM (an MPI launcher sends it to every rank on Ctrl-C, and when a "
                                     "rank has ended, which it then names)");
#endif

    {
        QMutexLocker locker(&g_reporterMutex);
        pReporter->finish();
        if (iResult == quiravelHeadlessAnalysis::Failed || (iResult == quiravelHeadlessAnalysis::Cancelled &&
                                                            mode != quiravelProgressMode::Quiet))
            std::fprintf(stderr, "quiravel-analyse: %s\n", qPrintable(strMessage));
        else if (iResult == quiravelHeadlessAnalysis::Done && mode != quiravelProgressMode::Quiet) {
            const quiravelDataClassifier *pClassifier = pAnalysis->environment()->classifier();
            std::fprintf(stderr, "quiravel-analyse: %lld segments in %d clusters, stored results %s, %.2f s\n",
                         qlonglong(pClassifier->indices().size()), pClassifier->clusterCount(),
                         pAnalysis->storedResultsReused() ? "reused" : "computed",
                         double(pAnalysis->clock()->elapsedMs()) / 1000.0);
        }
    }
    g_pAnalysis = nullptr;
#if QUIRAVEL_MPI_BUILT
    // So do this rank's part of the job's steps, which a cancel does not wait for.
    if (pJob)
        pJob->stopWork();
#endif
    // The analysis' tasks end before the data they read goes.
    delete pAnalysis;
    {
        QMutexLocker locker(&g_reporterMutex);
        g_pReporter = nullptr;
    }
    delete pReporter;
    if (iResult == quiravelHeadlessAnalysis::Cancelled)
        endBySignal(g_iSignal.load() != 0 ? g_iSignal.load() : SIGINT);
    return iResult == quiravelHeadlessAnalysis::Done ? 0 : 1;
}
