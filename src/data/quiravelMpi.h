#pragma once

#include "data/quiravelAnalysisShare.h"
#include "data/quiravelAnalysisSplit.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>
#include <vector>

#include <mpi.h>

class QTimer;
class quiravelHeadlessAnalysis;
class quiravelRankWork;

// quiravel-analyse as one process (rank) of an MPI job. Rank 0 leads: it runs the analysis as
// one process would, and hands the partitioning and the distances out to every rank, itself
// included (the runs split by partitionRanks, the tiles by distanceTiles); it gathers the
// segments and the distances in a fixed order, so its classifier gets exactly what one process
// computes, and it alone writes the stored results and the exports. The other ranks open the
// same project, do the steps rank 0 announces and report back.
//
// All MPI calls are made on the GUI thread, from its event loop: collectives are posted
// non-blocking and polled, so progress, heartbeats and Ctrl-C keep working while a rank waits.
// Errors of MPI calls are returned, not fatal. A rank that cannot do its part (it sees other
// runs, it cannot read a file) says so in the step's report and the job ends with its message;
// a rank that is not heard from for a while (it died, it hangs) ends the job from the other
// side, so no rank waits for ever, whatever the launcher does.
class quiravelMpiJob : public QObject, public quiravelAnalysisShare
{
    Q_OBJECT

public:
    // Whether an MPI launcher (mpirun, srun) started this process; a plain start never starts
    // MPI and runs as one process.
    static bool launched();
    // Why this process must not run at all, empty when it may: srun started several tasks
    // without an MPI plug-in, so each would analyse the whole project alone.
    static QString launchProblem();

    // Starts MPI and learns the job's ranks and hosts.
    quiravelMpiJob(int *pArgc, char ***pArgv, QObject *pParent = nullptr);
    // Ends MPI; after a fault that other ranks may not have seen, aborts the job instead.
    ~quiravelMpiJob() override;

    int rank() const { return m_iRank; }
    int ranks() const { return m_iRanks; }
    // Ranks on this machine.
    int localRanks() const { return m_iLocalRanks; }
    bool leads() const { return m_iRank == 0; }

    // Rank 0: the analysis (made with this job as its share) is followed; its end ends the job
    // for every rank.
    void lead(quiravelHeadlessAnalysis *pAnalysis);
    // Other ranks: opens and loads the project as rank 0 does (without classifying it) and
    // serves rank 0's steps until it ends the job; then the event loop quits with exitCode().
    void serve(quiravelHeadlessAnalysis *pAnalysis);
    int exitCode() const { return m_iExitCode; }
    // Stops this rank's part of a step and waits until none of it runs: it reads the analysis'
    // data model, which must outlive it. For the end of the program, a cancelled one too.
    void stopWork();

    void partition(Progress progress, std::function<void(const QList<quiravelDataSegments> &)> done) override;
    void distances(const QList<quiravelDataIndex> &indices, Progress progress,
                   std::function<void(const QVector<qreal> &)> done) override;

private:
    enum Command : qint64 { NoCommand = 0, PartitionCommand = 1, DistancesCommand = 2, EndCommand = 3 };
    struct Pending;

    // This rank's share of the steps, on the analysis' data model.
    void makeWork();
    // Calls next once every request is complete; a failed request ends the job.
    void whenDone(std::vector<MPI_Request> requests, const char *pWhat, std::function<void()> next);
    void poll();
    void heartbeat();
    // Rank 0 announces a step; every rank then runs it.
    void announce(Command command, const QByteArray &payload);
    // Other ranks: waits for rank 0's next announcement.
    void awaitCommand();
    void runCommand(Command command, const QByteArray &payload);
    void partitionShare(const QByteArray &payload);
    void distancesShare(const QByteArray &payload);
    // Every rank: its part of the step to rank 0, which then calls gathered with the reports.
    void report(const QString &strFault, const QByteArray &result, const QVector<qreal> &values);
    void gathered();
    // Rank 0: the analysis ended; the other ranks are told to end too.
    void analysisFinished(int iResult);
    // Ends the job with the message: on rank 0 the analysis fails with it, elsewhere the job
    // aborts.
    void fail(const QString &strMessage);
    [[noreturn]] void abortJob(const QString &strMessage);
    QString rankName(int iRank) const;
    // What this rank has done of the running step.
    qint64 stepDone() const;
    void reportProgress();
    void checkSilence();

    int m_iRank = 0;
    int m_iRanks = 1;
    int m_iLocalRanks = 1;
    QStringList m_listHosts;
    int m_iExitCode = 0;
    bool m_bEnded = false;
    // From an announcement until its reports are in.
    bool m_bStepOpen = false;
    QPointer<quiravelHeadlessAnalysis> m_pAnalysis;
    quiravelRankWork *m_pWork = nullptr;
    QTimer *m_pPollTimer = nullptr;
    QTimer *m_pHeartbeatTimer = nullptr;
    std::vector<std::unique_ptr<Pending>> m_pending;
    // What the load of this rank said when it failed; reported at the first step.
    QString m_strLoadFault;

    // The running step: its number (each announcement counts), its total, what each rank has
    // done of it, and when each rank was last heard from.
    qint64 m_iStep = 0;
    Command m_stepCommand = NoCommand;
    qint64 m_iStepTotal = 0;
    QVector<qint64> m_vecDone;
    QVector<qint64> m_vecHeardMs;
    QElapsedTimer m_clock;
    qint64 m_iSilenceMs = 60000;
    Progress m_progress;
    std::function<void(const QList<quiravelDataSegments> &)> m_partitioned;
    std::function<void(const QVector<qreal> &)> m_computed;
    QList<quiravelDataIndex> m_listIndices;
    QList<quiravelDistanceTile> m_listTiles;
    // The announcement header and the report counts, kept alive while MPI reads or writes them.
    qint64 m_header[2] = {0, 0};
    QByteArray m_payload;
    qint64 m_sizes[2] = {0, 0};
    QVector<qint64> m_vecSizes;
    QByteArray m_sendBlob;
    QVector<qreal> m_vecSendValues;
    QByteArray m_receiveBlobs;
    QVector<qreal> m_vecReceiveValues;
    QVector<int> m_vecBlobCounts, m_vecBlobOffsets, m_vecValueCounts, m_vecValueOffsets;
    // Progress and heartbeat messages in flight.
    struct Sent
    {
        MPI_Request request;
        qint64 message[2];
    };
    std::vector<std::unique_ptr<Sent>> m_sent;
    qint64 m_iLastProgressMs = -1;
    qint64 m_iLastProgress = -1;
};
