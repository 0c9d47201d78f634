/*
 * Spreads an analysis over MPI ranks from the Qt event loop: rank 0 broadcasts a step, the ranks
 * compute their share, and rank 0 gathers faults, segments and distances. The collectives of a
 * step are started without blocking and handed to whenDone with a continuation, which poll runs
 * once they complete. A step passes from announce (rank 0) or awaitCommand (the others) through
 * runCommand and the worker's signal to report, and on rank 0 to gathered. MPI matches collectives
 * by their order, so ranks must start them in the same order, and a rank with a fault still goes
 * through report. Heartbeats run beside the steps, carry progress to rank 0 and end the job when a
 * rank falls silent.
 */
#include "data/quiravelMpi.h"

#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataDistance.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelDataPool.h"
#include "data/quiravelEnvironment.h"
#include "data/quiravelHeadlessAnalysis.h"
#include "data/quiravelRankWork.h"
#include "platform/quiravelEnvironmentNumber.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QIODevice>
#include <QTimer>
#include <QtDebug>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace {

// The tags keep the two directions apart: other ranks send rank 0 their step number and work done,
// while rank 0 sends two zeros that just show it is alive.
constexpr int kProgressTag = 1;
constexpr int kHeartbeatTag = 2;
constexpr int kPollMs = 2;
constexpr int kHeartbeatMs = 500;

QString mpiError(int iCode)
{
    char text[MPI_MAX_ERROR_STRING];
    int iLength = 0;
    if (MPI_Error_string(iCode, text, &iLength) != MPI_SUCCESS)
        return QStringLiteral("MPI error %1").arg(iCode);
    return QString::fromLocal8Bit(text, iLength);
}

// What rank 0 sends with every step: its view of the runs, which every rank must share.
QByteArray stepPayload(const quiravelDataEnsemble &ensemble, const QByteArray &data)
{
    // The fingerprint decides whether the runs agree; the folder names travel along so that a rank
    // that disagrees can name the first difference. runCommand reads the three fields back in this
    // order.
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // The readers in runCommand and gathered set the same stream version; changing it on one side
    // alone can leave the other unable to read the bytes.
    out.setVersion(QDataStream::Qt_4_6);
    QStringList folders;
    for (const quiravelCacheDescription &description : ensemble.sequences)
        folders << QFileInfo(description.xmlPath).dir().dirName();
    out << ensembleFingerprint(ensemble) << folders << data;
    return bytes;
}

// Empty when the ensemble is the one the payload describes; else how it differs.
QString compareRuns(const quiravelDataEnsemble &ensemble, const QByteArray &fingerprint, const QStringList &folders)
{
    if (ensembleFingerprint(ensemble) == fingerprint)
        return QString();
    // The fingerprint has already settled that the runs differ; from here on the code looks for
    // the words to say how. The count comes first because the loop below indexes the local runs by
    // the size of rank 0's list.
    if (ensemble.sequences.size() != folders.size())
        return QObject::tr("sees %1 runs where rank 0 sees %2").arg(ensemble.sequences.size()).arg(folders.size());
    for (int i = 0; i < folders.size(); ++i) {
        const QString strFolder = QFileInfo(ensemble.sequences.at(i).xmlPath).dir().dirName();
        if (strFolder != folders.at(i))
            return QObject::tr("has folder %2 as run %1 where rank 0 has %3").arg(i).arg(strFolder, folders.at(i));
    }
    return QObject::tr("reads other run descriptions than rank 0");
}

qint64 ensembleFrames(const quiravelDataEnsemble &ensemble)
{
    qint64 iFrames = 0;
    for (const quiravelCacheDescription &description : ensemble.sequences)
        iFrames += frameCount(description);
    return iFrames;
}

} // namespace

// An operation under way: its requests and what to do once all of them are complete. The text for
// the error message is kept as a bare pointer, so pass a string literal or something else that
// lives as long.
struct quiravelMpiJob::Pending
{
    std::vector<MPI_Request> requests;
    const char *what = "";
    std::function<void()> next;
};

bool quiravelMpiJob::launched()
{
    // mpirun and srun (PMIx or PMI-2) tell their processes who they are.
    for (const char *pName : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK", "PMI_SIZE"}) {
        if (qEnvironmentVariableIsSet(pName))
            return true;
    }
    return false;
}

QString quiravelMpiJob::launchProblem()
{
    if (launched())
        return QString();
    // Unset or unreadable text leaves bOk false and passes as no problem, and so does a single
    // task, which has nobody to duplicate its work. With 4 tasks and SLURM_PROCID set, the message
    // is returned.
    bool bOk = false;
    const int iTasks = qEnvironmentVariable("SLURM_STEP_NUM_TASKS").toInt(&bOk);
    if (!bOk || iTasks <= 1 || !qEnvironmentVariableIsSet("SLURM_PROCID"))
        return QString();
    return tr("srun started %1 tasks without MPI, so each would analyse the whole project alone: start them "
              "with srun --mpi=pmix")
        .arg(iTasks);
}

// The split by machine and the exchange of names are collective, so every rank has to construct
// its job or the others wait here.
quiravelMpiJob::quiravelMpiJob(int *pArgc, char ***pArgv, QObject *pParent)
    : QObject(pParent)
{
    int iProvided = 0;
    // Funneled means that the main thread alone calls MPI. The calls here are made from timers and
    // signals for that reason; the worker's tasks must not make any.
    MPI_Init_thread(pArgc, pArgv, MPI_THREAD_FUNNELED, &iProvided);
    // By default an MPI error ends the program on the spot. With codes returned, poll can name the
    // rank and the operation before it ends the job.
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    MPI_Comm_rank(MPI_COMM_WORLD, &m_iRank);
    MPI_Comm_size(MPI_COMM_WORLD, &m_iRanks);
    MPI_Comm local = MPI_COMM_NULL;
    if (MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &local) == MPI_SUCCESS &&
        local != MPI_COMM_NULL) {
        MPI_Comm_size(local, &m_iLocalRanks);
        MPI_Comm_free(&local);
    }
    // Ranks that share a machine share its memory.
    setPinnedMemoryShare(m_iLocalRanks);

    char name[MPI_MAX_PROCESSOR_NAME] = {};
    int iLength = 0;
    MPI_Get_processor_name(name, &iLength);
    // The gather needs blocks of equal size, so each name takes a full MPI_MAX_PROCESSOR_NAME
    // characters: rank 2's begins at twice that length. The zero-filled buffer ends each name
    // where fromLocal8Bit stops.
    std::vector<char> names(size_t(m_iRanks) * MPI_MAX_PROCESSOR_NAME, '\0');
    MPI_Allgather(name, MPI_MAX_PROCESSOR_NAME, MPI_CHAR, names.data(), MPI_MAX_PROCESSOR_NAME, MPI_CHAR,
                  MPI_COMM_WORLD);
    for (int r = 0; r < m_iRanks; ++r)
        m_listHosts << QString::fromLocal8Bit(names.data() + size_t(r) * MPI_MAX_PROCESSOR_NAME);

    // Given in seconds and kept in milliseconds: 2.5 becomes 2500.
    if (const auto fSilence = environmentReal("QUIRAVEL_MPI_SILENCE_S", 0.0, 1e9,
                                              QStringLiteral("a number of seconds above 0"),
                                              QStringLiteral("%1 s").arg(double(m_iSilenceMs) / 1000.0)))
        m_iSilenceMs = qint64(*fSilence * 1000.0);
    m_clock.start();
    // Zero is the moment the clock started, so a rank that has sent nothing yet counts as silent
    // since then, and the time before its first heartbeat counts against the limit.
    m_vecHeardMs = QVector<qint64>(m_iRanks, 0);
    m_vecDone = QVector<qint64>(m_iRanks, 0);

    m_pPollTimer = new QTimer(this);
    m_pPollTimer->setInterval(kPollMs);
    connect(m_pPollTimer, &QTimer::timeout, this, &quiravelMpiJob::poll);
    m_pHeartbeatTimer = new QTimer(this);
    m_pHeartbeatTimer->setInterval(kHeartbeatMs);
    connect(m_pHeartbeatTimer, &QTimer::timeout, this, &quiravelMpiJob::heartbeat);
}

quiravelMpiJob::~quiravelMpiJob()
{
    m_pPollTimer->stop();
    m_pHeartbeatTimer->stop();
    stopWork();
    // Every rank comes here only after rank 0 ended the job; what is still in flight are
    // heartbeats nobody waits for.
    for (auto &pSent : m_sent)
        MPI_Request_free(&pSent->request);
    m_sent.clear();
    MPI_Finalize();
}

void quiravelMpiJob::stopWork()
{
    // Its tasks stop at their next check; deleting it waits for them.
    delete m_pWork;
    m_pWork = nullptr;
}

QString quiravelMpiJob::rankName(int iRank) const
{
    return tr("rank %1 (%2)").arg(iRank).arg(m_listHosts.value(iRank));
}

void quiravelMpiJob::lead(quiravelHeadlessAnalysis *pAnalysis)
{
    m_pAnalysis = pAnalysis;
    connect(pAnalysis, &quiravelHeadlessAnalysis::finished, this, &quiravelMpiJob::analysisFinished);
    m_pPollTimer->start();
    m_pHeartbeatTimer->start();
}

// A failure to open or load does not end the rank: it is kept in m_strLoadFault, the rank still
// joins the broadcasts, and runCommand reports the fault with the first step. Leaving early would
// keep rank 0 waiting in its gather.
void quiravelMpiJob::serve(quiravelHeadlessAnalysis *pAnalysis)
{
    m_pAnalysis = pAnalysis;
    QString strError;
    if (!pAnalysis->open(&strError)) {
        m_strLoadFault = tr("could not open the project: %1").arg(strError);
    } else {
        quiravelEnvironment *pEnvironment = pAnalysis->environment();
        // Rank 0 classifies; this rank only loads the runs and computes what it is given.
        QObject::disconnect(pEnvironment, &quiravelEnvironment::directoryChanged, pEnvironment->classifier(),
                            nullptr);
        if (!pAnalysis->load(&strError))
            m_strLoadFault = tr("could not load the runs: %1").arg(strError);
        makeWork();
    }
    m_pPollTimer->start();
    m_pHeartbeatTimer->start();
    awaitCommand();
}

// Does nothing when the worker exists, so partition can call it before each step. The worker's two
// signals are how a computed step reaches report, with the worker's fault if it has one.
void quiravelMpiJob::makeWork()
{
    if (m_pWork || !m_pAnalysis || !m_pAnalysis->environment())
        return;
    m_pWork = new quiravelRankWork(m_pAnalysis->environment()->dataModel());
    connect(m_pWork, &quiravelRankWork::partitioned, this,
            [this] { report(m_pWork->fault(), runSegmentsBytes(m_pWork->segments()), {}); });
    connect(m_pWork, &quiravelRankWork::computed, this,
            [this] { report(m_pWork->fault(), QByteArray(), m_pWork->values()); });
}

// Never calls next itself, even if the requests are already complete; poll does that later.
// Buffers handed to MPI must stay valid and unchanged until then, which is why the callers keep
// them in members.
void quiravelMpiJob::whenDone(std::vector<MPI_Request> requests, const char *pWhat, std::function<void()> next)
{
    auto pPending = std::make_unique<Pending>();
    pPending->requests = std::move(requests);
    pPending->what = pWhat;
    pPending->next = std::move(next);
    m_pending.push_back(std::move(pPending));
}

void quiravelMpiJob::poll()
{
    // Progress and heartbeats that came in.
    for (;;) {
        // The probe does not block, and the receive takes a message that is already there.
        // Emptying the queue before checkSilence matters: after a long stretch without polling,
        // messages that waited count as heard now.
        int iFlag = 0;
        MPI_Status status;
        const int iTag = leads() ? kProgressTag : kHeartbeatTag;
        if (MPI_Iprobe(MPI_ANY_SOURCE, iTag, MPI_COMM_WORLD, &iFlag, &status) != MPI_SUCCESS || !iFlag)
            break;
        qint64 message[2] = {0, 0};
        MPI_Recv(message, 2, MPI_INT64_T, status.MPI_SOURCE, iTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        if (status.MPI_SOURCE >= 0 && status.MPI_SOURCE < m_iRanks) {
            m_vecHeardMs[status.MPI_SOURCE] = m_clock.elapsed();
            // A count from an earlier step can arrive after the next one began. If rank 0 is at
            // step 2, a message {1, 40} still shows that its sender is alive but leaves its
            // progress alone.
            if (leads() && message[0] == m_iStep)
                m_vecDone[status.MPI_SOURCE] = message[1];
        }
    }
    for (auto it = m_sent.begin(); it != m_sent.end();) {
        int iFlag = 0;
        // MPI may read a message until its send completes, so the entry is released only then.
        MPI_Test(&(*it)->request, &iFlag, MPI_STATUS_IGNORE);
        it = iFlag ? m_sent.erase(it) : it + 1;
    }
    // The first waiting operation whose requests are all complete goes on; what it starts
    // waits its turn.
    for (size_t i = 0; i < m_pending.size(); ++i) {
        Pending &pending = *m_pending[i];
        int iFlag = 0;
        // The flag is set once all requests of the entry are complete; until then the entry stays
        // and is tested again at the next poll.
        const int iResult = MPI_Testall(int(pending.requests.size()), pending.requests.data(), &iFlag,
                                        MPI_STATUSES_IGNORE);
        if (iResult != MPI_SUCCESS)
            abortJob(tr("%1: %2 failed: %3").arg(rankName(m_iRank), QString::fromLatin1(pending.what), mpiError(iResult)));
        if (!iFlag)
            continue;
        // Taken out first, because erasing the entry destroys it. The continuation may add entries
        // or, by way of analysisFinished, call poll again, so the index means nothing afterwards
        // and the loop has to end.
        std::function<void()> next = std::move(pending.next);
        m_pending.erase(m_pending.begin() + qsizetype(i));
        next();
        break;
    }
    if (leads())
        reportProgress();
    checkSilence();
}

void quiravelMpiJob::heartbeat()
{
    const auto send = [this](int iTo, int iTag, qint64 a, qint64 b) {
        // Held on the heap so that message and request keep their addresses while MPI uses them,
        // even when m_sent grows. A send that fails to start is dropped; the next heartbeat makes
        // up for it.
        auto pSent = std::make_unique<Sent>();
        pSent->message[0] = a;
        pSent->message[1] = b;
        if (MPI_Isend(pSent->message, 2, MPI_INT64_T, iTo, iTag, MPI_COMM_WORLD, &pSent->request) == MPI_SUCCESS)
            m_sent.push_back(std::move(pSent));
    };
    if (leads()) {
        for (int r = 1; r < m_iRanks; ++r)
            send(r, kHeartbeatTag, 0, 0);
    } else {
        send(0, kProgressTag, m_iStep, stepDone());
    }
}

void quiravelMpiJob::checkSilence()
{
    const qint64 iNow = m_clock.elapsed();
    for (int r = 0; r < m_iRanks; ++r) {
        // Only pairs that exchange heartbeats watch each other: rank 0 watches all the others, and
        // they watch rank 0. With three ranks, rank 2 does not notice that rank 1 is gone; rank 0
        // does and ends the job for both.
        if (r == m_iRank || (!leads() && r != 0))
            continue;
        if (iNow - m_vecHeardMs[r] > m_iSilenceMs)
            abortJob(tr("%1 has not been heard from for %2 s: it has ended or hangs, so the job ends")
                         .arg(rankName(r))
                         .arg(double(iNow - m_vecHeardMs[r]) / 1000.0, 0, 'f', 1));
    }
}

// Counts frames or pairs, the same unit as the step's m_iStepTotal, and 0 between steps.
qint64 quiravelMpiJob::stepDone() const
{
    if (!m_pWork)
        return 0;
    return m_stepCommand == PartitionCommand ? m_pWork->framesDone()
           : m_stepCommand == DistancesCommand ? m_pWork->pairsDone()
                                               : 0;
}

void quiravelMpiJob::reportProgress()
{
    if (!m_progress || !m_bStepOpen)
        return;
    qint64 iDone = stepDone();
    for (int r = 1; r < m_iRanks; ++r)
        iDone += m_vecDone[r];
    iDone = std::min(iDone, m_iStepTotal);
    const qint64 iNow = m_clock.elapsed();
    // Repeats and updates less than 100 ms apart are dropped. The end of a step is not lost to
    // this, as gathered reports the full total itself.
    if (iDone == m_iLastProgress || (m_iLastProgressMs >= 0 && iNow - m_iLastProgressMs < 100))
        return;
    m_iLastProgress = iDone;
    m_iLastProgressMs = iNow;
    m_progress(iDone, m_iStepTotal);
}

// Rank 0 gets its worker here; distances makes none, and a step without a worker is reported as a
// fault. The callback waits until gathered has every rank's part; if a rank reports a fault, it is
// not called and the analysis is told through fail.
void quiravelMpiJob::partition(Progress progress, std::function<void(const QList<quiravelDataSegments> &)> done)
{
    m_progress = std::move(progress);
    m_partitioned = std::move(done);
    makeWork();
    announce(PartitionCommand, stepPayload(m_pAnalysis->environment()->dataModel()->ensemble(), QByteArray()));
}

void quiravelMpiJob::distances(const QList<quiravelDataIndex> &indices, Progress progress,
                               std::function<void(const QVector<qreal> &)> done)
{
    m_progress = std::move(progress);
    m_computed = std::move(done);
    // The indices are packed into a byte array of their own, so the payload has the same three
    // fields for every step and runCommand can compare the runs before it reads the step's data.
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_6);
    out << indices;
    announce(DistancesCommand, stepPayload(m_pAnalysis->environment()->dataModel()->ensemble(), data));
}

// The header goes first because the other ranks need the length to make room for the payload. From
// here until gathered the step counts as open, and an analysis that finishes in between makes
// analysisFinished abort the job.
void quiravelMpiJob::announce(Command command, const QByteArray &payload)
{
    m_bStepOpen = true;
    m_header[0] = command;
    m_header[1] = payload.size();
    m_payload = payload;
    MPI_Request request = MPI_REQUEST_NULL;
    MPI_Ibcast(m_header, 2, MPI_INT64_T, 0, MPI_COMM_WORLD, &request);
    whenDone({request}, "announcing a step", [this, command] {
        MPI_Request payloadRequest = MPI_REQUEST_NULL;
        MPI_Ibcast(m_payload.data(), int(m_payload.size()), MPI_BYTE, 0, MPI_COMM_WORLD, &payloadRequest);
        whenDone({payloadRequest}, "announcing a step", [this, command] { runCommand(command, m_payload); });
    });
}

// The counterpart of announce: the same two broadcasts in the same order. After EndCommand no
// payload follows, since analysisFinished sends the header alone.
void quiravelMpiJob::awaitCommand()
{
    MPI_Request request = MPI_REQUEST_NULL;
    MPI_Ibcast(m_header, 2, MPI_INT64_T, 0, MPI_COMM_WORLD, &request);
    whenDone({request}, "waiting for rank 0", [this] {
        const Command command = Command(m_header[0]);
        if (command == EndCommand) {
            m_bEnded = true;
            m_pPollTimer->stop();
            m_pHeartbeatTimer->stop();
            m_iExitCode = 0;
            QCoreApplication::exit(0);
            return;
        }
        // MPI_Ibcast takes its count as an int, so a larger length could not be received in one
        // broadcast.
        if (m_header[1] < 0 || m_header[1] > INT_MAX)
            abortJob(tr("%1: rank 0 announced %2 bytes").arg(rankName(m_iRank)).arg(m_header[1]));
        m_payload = QByteArray(qsizetype(m_header[1]), Qt::Uninitialized);
        MPI_Request payloadRequest = MPI_REQUEST_NULL;
        MPI_Ibcast(m_payload.data(), int(m_payload.size()), MPI_BYTE, 0, MPI_COMM_WORLD, &payloadRequest);
        whenDone({payloadRequest}, "waiting for rank 0", [this, command] { runCommand(command, m_payload); });
    });
}

// Runs on every rank, rank 0 included. Each path has to end in one report, at once with a fault or
// later through the worker's signal, because rank 0's gather waits for all ranks.
void quiravelMpiJob::runCommand(Command command, const QByteArray &payload)
{
    // Each rank counts for itself; the numbers agree because all run the same commands in the same
    // order. Heartbeats carry the number so that rank 0 can tell old progress from new.
    ++m_iStep;
    m_stepCommand = command;
    m_bStepOpen = true;
    m_vecDone.fill(0);
    m_iLastProgress = -1;
    m_iStepTotal = 0;

    QDataStream in(payload);
    in.setVersion(QDataStream::Qt_4_6);
    QByteArray fingerprint, data;
    QStringList folders;
    in >> fingerprint >> folders >> data;
    // The first fault found is the one reported: a failed load, then a missing worker, an
    // unreadable payload, and last a different set of runs.
    QString strFault = m_strLoadFault;
    if (strFault.isEmpty() && !m_pWork)
        strFault = tr("could not open the project");
    if (strFault.isEmpty() && in.status() != QDataStream::Ok)
        strFault = tr("could not read rank 0's step");
    const quiravelDataEnsemble *pEnsemble =
        m_pWork && m_pAnalysis && m_pAnalysis->environment() ? &m_pAnalysis->environment()->dataModel()->ensemble()
                                                             : nullptr;
    if (strFault.isEmpty() && pEnsemble)
        strFault = compareRuns(*pEnsemble, fingerprint, folders);

    // A fault made on purpose by the tests: this rank dies or stops answering here.
    const QStringList testFault = qEnvironmentVariable("QUIRAVEL_MPI_TEST_FAULT").split(QLatin1Char(' '));
    // The variable holds a word and a rank: "stop 2" freezes rank 2 at a partition step, so rank 0
    // finds it silent, while "kill 2" ends it at once.
    if (command == PartitionCommand && testFault.size() == 2 && testFault.at(1).toInt() == m_iRank) {
        if (testFault.at(0) == QLatin1String("kill"))
            std::raise(SIGKILL);
        if (testFault.at(0) == QLatin1String("stop"))
            std::raise(SIGSTOP);
    }

    if (command == PartitionCommand) {
        if (pEnsemble)
            m_iStepTotal = ensembleFrames(*pEnsemble);
        if (!strFault.isEmpty()) {
            report(strFault, QByteArray(), {});
            return;
        }
        QVector<qint64> frames;
        for (const quiravelCacheDescription &description : pEnsemble->sequences)
            frames.append(frameCount(description));
        // Every rank works out the whole assignment from the same frame counts and picks its own
        // runs, so no lists are sent. If it comes out as 0, 1, 0, rank 0 takes runs 0 and 2 and
        // rank 1 takes run 1.
        const QVector<int> ranks = partitionRanks(frames, m_iRanks);
        QList<int> runs;
        for (int run = 0; run < ranks.size(); ++run) {
            if (ranks.at(run) == m_iRank)
                runs.append(run);
        }
        m_pWork->partition(runs);
        // As Ctrl-C reaches a rank: its part of the step is under way.
        if (testFault.size() == 2 && testFault.at(0) == QLatin1String("interrupt") &&
            testFault.at(1).toInt() == m_iRank)
            std::raise(SIGINT);
    } else if (command == DistancesCommand) {
        QDataStream indicesIn(data);
        indicesIn.setVersion(QDataStream::Qt_4_6);
        QList<quiravelDataIndex> indices;
        indicesIn >> indices;
        m_listIndices = indices;
        // The tiles are not sent either: they follow from the number of indices and ranks. Rank 0
        // uses its list again in gathered to place the values, so distanceTiles must give the same
        // result on every rank.
        m_listTiles = distanceTiles(int(indices.size()), m_iRanks);
        m_iStepTotal = tilePairs(m_listTiles);
        if (!strFault.isEmpty() || indicesIn.status() != QDataStream::Ok) {
            report(strFault.isEmpty() ? tr("could not read rank 0's representatives") : strFault, QByteArray(), {});
            return;
        }
        m_pWork->computeDistances(indices, tilesOfRank(m_listTiles, m_iRank));
    } else {
        report(tr("does not know the step rank 0 announced"), QByteArray(), {});
    }
}

// A report is three gathers in a fixed order: the two sizes, the blob with fault and result, and
// the distances. All of them read from members, since they go on after this method returns.
void quiravelMpiJob::report(const QString &strFault, const QByteArray &result, const QVector<qreal> &values)
{
    m_sendBlob.clear();
    QDataStream out(&m_sendBlob, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_6);
    out << strFault << result;
    // With a fault no distances are sent; gathered stops at the fault before it would compare
    // their number with the tiles.
    m_vecSendValues = strFault.isEmpty() ? values : QVector<qreal>();
    m_sizes[0] = m_sendBlob.size();
    m_sizes[1] = m_vecSendValues.size();
    if (leads())
        m_vecSizes = QVector<qint64>(2 * m_iRanks, 0);
    MPI_Request sizes = MPI_REQUEST_NULL;
    MPI_Igather(m_sizes, 2, MPI_INT64_T, leads() ? m_vecSizes.data() : nullptr, 2, MPI_INT64_T, 0, MPI_COMM_WORLD,
                &sizes);
    if (!leads()) {
        // A sender knows its own sizes and can start all three gathers at once. Rank 0 has to
        // learn the sizes before it can make room, so it starts the last two later; MPI still
        // pairs them by order.
        MPI_Request blobs = MPI_REQUEST_NULL, values = MPI_REQUEST_NULL;
        MPI_Igatherv(m_sendBlob.data(), int(m_sendBlob.size()), MPI_BYTE, nullptr, nullptr, nullptr, MPI_BYTE, 0,
                     MPI_COMM_WORLD, &blobs);
        MPI_Igatherv(m_vecSendValues.data(), int(m_vecSendValues.size()), MPI_DOUBLE, nullptr, nullptr, nullptr,
                     MPI_DOUBLE, 0, MPI_COMM_WORLD, &values);
        // The next command is awaited only once all three are complete, because the next step's
        // report overwrites the buffers they read.
        whenDone({sizes, blobs, values}, "reporting to rank 0", [this] {
            m_bStepOpen = false;
            m_stepCommand = NoCommand;
            awaitCommand();
        });
        return;
    }
    whenDone({sizes}, "gathering the reports", [this] {
        m_vecBlobCounts = QVector<int>(m_iRanks, 0);
        m_vecBlobOffsets = QVector<int>(m_iRanks, 0);
        m_vecValueCounts = QVector<int>(m_iRanks, 0);
        m_vecValueOffsets = QVector<int>(m_iRanks, 0);
        qint64 iBlobs = 0, iValues = 0;
        // Each rank's part begins where the previous one ends, and its sizes sit at 2r and 2r + 1.
        // Blobs of 10, 30 and 20 bytes get the offsets 0, 10 and 40 and a total of 60.
        for (int r = 0; r < m_iRanks; ++r) {
            m_vecBlobOffsets[r] = int(iBlobs);
            m_vecValueOffsets[r] = int(iValues);
            m_vecBlobCounts[r] = int(m_vecSizes[2 * r]);
            m_vecValueCounts[r] = int(m_vecSizes[2 * r + 1]);
            iBlobs += m_vecSizes[2 * r];
            iValues += m_vecSizes[2 * r + 1];
        }
        // Counts and offsets of a gather are ints. The casts above may have cut a value, but no
        // part or offset exceeds its total, so this check ends the job before a cut one is used.
        if (iBlobs > INT_MAX || iValues > INT_MAX)
            abortJob(tr("the reports of the ranks exceed what one gather carries (%1 bytes, %2 distances)")
                         .arg(iBlobs)
                         .arg(iValues));
        m_receiveBlobs = QByteArray(qsizetype(iBlobs), Qt::Uninitialized);
        m_vecReceiveValues = QVector<qreal>(qsizetype(iValues));
        MPI_Request blobs = MPI_REQUEST_NULL, values = MPI_REQUEST_NULL;
        MPI_Igatherv(m_sendBlob.data(), int(m_sendBlob.size()), MPI_BYTE, m_receiveBlobs.data(),
                     m_vecBlobCounts.data(), m_vecBlobOffsets.data(), MPI_BYTE, 0, MPI_COMM_WORLD, &blobs);
        MPI_Igatherv(m_vecSendValues.data(), int(m_vecSendValues.size()), MPI_DOUBLE, m_vecReceiveValues.data(),
                     m_vecValueCounts.data(), m_vecValueOffsets.data(), MPI_DOUBLE, 0, MPI_COMM_WORLD, &values);
        whenDone({blobs, values}, "gathering the reports", [this] { gathered(); });
    });
}

void quiravelMpiJob::gathered()
{
    // Closed before anything below can end the analysis: the others have sent their reports and go
    // back to awaitCommand, so analysisFinished can announce the end instead of aborting.
    m_bStepOpen = false;
    const Command command = m_stepCommand;
    m_stepCommand = NoCommand;
    QStringList faults;
    QList<QByteArray> results;
    for (int r = 0; r < m_iRanks; ++r) {
        // The stream reads straight from m_receiveBlobs without a copy, so that buffer must stay
        // unchanged while the loop runs.
        QDataStream in(QByteArray::fromRawData(m_receiveBlobs.constData() + m_vecBlobOffsets[r], m_vecBlobCounts[r]));
        in.setVersion(QDataStream::Qt_4_6);
        QString strFault;
        QByteArray result;
        in >> strFault >> result;
        if (in.status() != QDataStream::Ok)
            strFault = tr("sent a report that does not read");
        // Faults are collected from all ranks before the job fails, so the message names each rank
        // that had one.
        if (!strFault.isEmpty())
            faults << tr("%1 %2").arg(rankName(r), strFault);
        results.append(result);
    }
    if (!faults.isEmpty()) {
        fail(tr("the job cannot go on: %1").arg(faults.join(QStringLiteral("; "))));
        return;
    }
    const quiravelDataEnsemble &ensemble = m_pAnalysis->environment()->dataModel()->ensemble();
    if (command == PartitionCommand) {
        // Segments are placed by run index, whichever rank sent them. An index outside the
        // ensemble is skipped, and a run that no rank sent keeps its empty default entry.
        QList<quiravelDataSegments> segments(ensemble.sequences.size());
        for (int r = 0; r < m_iRanks; ++r) {
            quiravelRunSegments runs;
            if (!readRunSegments(results.at(r), runs)) {
                fail(tr("the job cannot go on: %1 sent segments that do not read").arg(rankName(r)));
                return;
            }
            for (const auto &run : runs) {
                if (run.first >= 0 && run.first < segments.size())
                    segments[run.first] = run.second;
            }
        }
        if (m_progress)
            m_progress(m_iStepTotal, m_iStepTotal);
        // Moved out and cleared before the call, because the callback may start another step,
        // which stores a new one in the same member.
        const auto done = std::move(m_partitioned);
        m_partitioned = nullptr;
        done(segments);
    } else if (command == DistancesCommand) {
        const int n = int(m_listIndices.size());
        // Cells that placeTileValues does not write keep quiravelDistanceUnknown.
        QVector<qreal> matrix(qsizetype(n) * n, quiravelDistanceUnknown);
        for (int r = 0; r < m_iRanks; ++r) {
            // The distances arrive without positions. The same tilesOfRank call that gave the rank
            // its work tells where they belong, and a count that does not match those tiles fails
            // the job.
            if (!placeTileValues(matrix, n, tilesOfRank(m_listTiles, r),
                                 m_vecReceiveValues.constData() + m_vecValueOffsets[r], m_vecValueCounts[r])) {
                fail(tr("the job cannot go on: %1 sent %2 distances where its tiles have %3")
                         .arg(rankName(r))
                         .arg(m_vecValueCounts[r])
                         .arg(tilePairs(tilesOfRank(m_listTiles, r))));
                return;
            }
        }
        m_vecReceiveValues.clear();
        if (m_progress)
            m_progress(m_iStepTotal, m_iStepTotal);
        const auto done = std::move(m_computed);
        m_computed = nullptr;
        done(matrix);
    }
}

// On rank 0 this hands the message to the analysis and returns, so callers have to return as well.
void quiravelMpiJob::fail(const QString &strMessage)
{
    if (leads() && m_pAnalysis)
        m_pAnalysis->failWith(strMessage);
    else
        abortJob(strMessage);
}

void quiravelMpiJob::analysisFinished(int iResult)
{
    // Stopped by a signal: the program ends by it, which the launcher takes as the end of the
    // job (it sends the signal to every rank itself, or stops them when this one has gone).
    if (m_bEnded || iResult == quiravelHeadlessAnalysis::Cancelled)
        return;
    m_bEnded = true;
    m_pHeartbeatTimer->stop();
    m_pPollTimer->stop();
    // The other ranks are inside a step that can no longer end as it should.
    if (m_bStepOpen)
        abortJob(tr("the analysis ended during a step of the other ranks"));
    // EndCommand goes out alone, matching awaitCommand, which starts no second broadcast for it.
    m_header[0] = EndCommand;
    m_header[1] = 0;
    MPI_Request request = MPI_REQUEST_NULL;
    MPI_Ibcast(m_header, 2, MPI_INT64_T, 0, MPI_COMM_WORLD, &request);
    // The program ends right after: wait here, still hearing the others.
    for (;;) {
        // The request is tested here rather than given to whenDone, as the poll timer has been
        // stopped. poll is called by hand so that a rank that went silent still ends the wait.
        int iFlag = 0;
        const int iResult = MPI_Test(&request, &iFlag, MPI_STATUS_IGNORE);
        if (iResult != MPI_SUCCESS)
            abortJob(tr("%1: ending the job failed: %2").arg(rankName(m_iRank), mpiError(iResult)));
        if (iFlag)
            break;
        poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

// Does not return, and callers count on that: they go on without handling the error themselves.
// _Exit covers the case that MPI_Abort comes back, and it runs no destructors, so MPI_Finalize is
// not reached.
void quiravelMpiJob::abortJob(const QString &strMessage)
{
    qCritical().noquote() << QStringLiteral("MPI JOB ENDED:") << strMessage;
    MPI_Abort(MPI_COMM_WORLD, 1);
    std::_Exit(1);
}
