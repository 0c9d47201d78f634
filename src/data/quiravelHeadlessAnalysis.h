#pragma once

#include <QObject>
#include <QString>

#include <memory>

class quiravelAnalysisClock;
class quiravelAnalysisShare;
class quiravelEnvironment;
class quiravelSimulationSettings;
class quiravelParameterHistogram;

struct quiravelHeadlessOptions
{
    QString settingsPath;
    // The data folder; the project's own when empty.
    QString loadPath;
    // Where the exports go; none when empty.
    QString exportDirectory;
    qreal minimumSizeFactor = 1.0;
    qreal distanceFactor = 1.0;
    QString program = QStringLiteral("quiravel-analyse");
    // Partitioning and distances shared with other processes (a distributed run); not owned.
    quiravelAnalysisShare *share = nullptr;
};

// The analysis that "load" runs in the window, without one: the same environment (headless:
// no GPU slots, thumbnails or command channel), the same classifier with its stored results,
// then the exports. Its steps can be run one by one, so that a distributed run can put its own
// work between them; run() does them all in order.
class quiravelHeadlessAnalysis : public QObject
{
    Q_OBJECT

public:
    enum Result { Done = 0, Failed = 1, Cancelled = -1 };

    explicit quiravelHeadlessAnalysis(const quiravelHeadlessOptions &options, QObject *pParent = nullptr);
    ~quiravelHeadlessAnalysis() override;

    // The project settings, the run folders they declare, the environment and the parameters.
    bool open(QString *pError);
    // The runs of the data folder, walked as a load walks them.
    bool load(QString *pError);
    // Starts the classification; analysed() when its clusters are in.
    void analyse();
    // Whether the classification left whole stored results for the loaded runs.
    bool checkStored(QString *pError) const;
    bool exportResults(QString *pError);

    // open, load, analyse, checkStored and exportResults; finished() once at the end.
    void run();

    quiravelEnvironment *environment() const { return m_pEnvironment.get(); }
    quiravelAnalysisClock *clock() const { return m_pClock; }
    const quiravelSimulationSettings *settings() const { return m_pSettings.get(); }
    bool storedResultsReused() const { return m_bReused; }

public Q_SLOTS:
    // Stops what runs; finished(Cancelled) follows.
    void cancel();
    // Ends the analysis as failed with the message (a fault outside it, such as another
    // process of a distributed run); finished(Failed) follows.
    void failWith(const QString &strMessage);

Q_SIGNALS:
    void progressChanged(const QString &strStep, qint64 iDone, qint64 iTotal);
    void analysed();
    void finished(int iResult, const QString &strMessage);

private:
    void step(const QString &strStep);
    void end(int iResult, const QString &strMessage);
    void afterAnalysis();

    quiravelHeadlessOptions m_options;
    std::unique_ptr<quiravelSimulationSettings> m_pSettings;
    std::unique_ptr<quiravelParameterHistogram> m_pHistogram;
    std::unique_ptr<quiravelEnvironment> m_pEnvironment;
    quiravelAnalysisClock *m_pClock;
    int m_iTasksBefore = 0;
    bool m_bReused = false;
    bool m_bRunning = false;
    bool m_bEnded = false;
};
