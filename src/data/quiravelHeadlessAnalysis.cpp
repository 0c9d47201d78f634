#include "quiravelHeadlessAnalysis.h"

#include "app/quiravelSequenceView.h"
#include "data/quiravelAnalysisClock.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataClassifierStore.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelEnvironment.h"
#include "data/quiravelParameterHistogram.h"
#include "data/quiravelResultsExport.h"
#include "data/quiravelSimulationSettings.h"
#include "data/quiravelSimulationSettingsReader.h"

#include <QDir>
#include <QFileInfo>

namespace {

QString absolute(const QString &strPath)
{
    return strPath.isEmpty() ? strPath : QDir::cleanPath(QDir(strPath).absolutePath());
}

bool fail(QString *pError, const QString &strWhy)
{
    if (pError)
        *pError = strWhy;
    return false;
}

} // namespace

quiravelHeadlessAnalysis::quiravelHeadlessAnalysis(const quiravelHeadlessOptions &options, QObject *pParent)
    : QObject(pParent), m_options(options), m_pClock(new quiravelAnalysisClock(this))
{
    // Every load makes the data folder the current one: the user's relative paths are taken
    // against the folder the program started in, now.
    m_options.settingsPath = absolute(m_options.settingsPath);
    m_options.loadPath = absolute(m_options.loadPath);
    m_options.exportDirectory = absolute(m_options.exportDirectory);
    connect(this, &quiravelHeadlessAnalysis::progressChanged, m_pClock, &quiravelAnalysisClock::progress);
}

quiravelHeadlessAnalysis::~quiravelHeadlessAnalysis()
{
    // The classifier's tasks read the model: the environment ends them before the model goes.
    m_pEnvironment.reset();
}

void quiravelHeadlessAnalysis::step(const QString &strStep)
{
    Q_EMIT progressChanged(strStep, 0, 0);
}

bool quiravelHeadlessAnalysis::open(QString *pError)
{
    quiravelSimulationSettingsReader reader;
    m_pSettings.reset(reader.read(m_options.settingsPath));
    if (!m_pSettings)
        return fail(pError, QStringLiteral("cannot read the project settings %1").arg(m_options.settingsPath));
    // What the window refuses to start on.
    const quiravelMissingRunFolders missing =
        missingVolumeFolders(m_pSettings->projectPath(), m_pSettings->samples());
    if (missing.count > 0)
        return fail(pError, missingVolumeFoldersText(missing, m_pSettings->samples(), m_pSettings->projectPath()));
    // Without a data folder of its own, the one the project names, as "Open project" takes it.
    if (m_options.loadPath.isEmpty())
        m_options.loadPath = absolute(m_pSettings->dataPath());

    m_pEnvironment = std::make_unique<quiravelEnvironment>(quiravelEnvironment::Headless);
    m_pEnvironment->setLoadPath(m_options.loadPath);
    m_pEnvironment->setNumberOfSamples(m_pSettings->samples());
    m_pEnvironment->setNumberOfFrames(m_pSettings->numberOfFrames());
    m_pEnvironment->setCacheDescriptionPath(m_pSettings->cacheDescriptionPath());
    m_pEnvironment->setVdbSettings(m_pSettings->vdbSettings());
    m_pEnvironment->setReady(false);
    // The parameters as start-up hands them to the window's environment.
    m_pHistogram = std::make_unique<quiravelParameterHistogram>(m_pSettings->projectPath(), m_pSettings->samples(),
                                                                m_pSettings->sampledValuesNameRange());
    m_pEnvironment->setParameterRunValues(&m_pHistogram->runValues());
    if (!m_pSettings->sampledValuesNameRange().isEmpty())
        m_pEnvironment->setParameterBins(&m_pHistogram->binCounts(), &m_pHistogram->binLabels(),
                                         &m_pHistogram->minimums(), &m_pHistogram->maximums(),
                                         &m_pHistogram->attributeIndex(), &m_pHistogram->titles());

    quiravelDataClassifier *pClassifier = m_pEnvironment->classifier();
    pClassifier->setMinimumSizeFactor(m_options.minimumSizeFactor);
    pClassifier->setDistanceFactor(m_options.distanceFactor);
    pClassifier->setShare(m_options.share);
    connect(pClassifier, &quiravelDataClassifier::classificationFinished, this,
            &quiravelHeadlessAnalysis::afterAnalysis);
    // The classifier's own steps, as the window's progress display shows them.
    connect(pClassifier, &quiravelDataClassifier::progressChanged, this, [this](const QString &strStep, qint64 iDone,
                                                                              qint64 iTotal) {
        if (m_bRunning)
            Q_EMIT progressChanged(strStep, iDone, iTotal);
    });
    // Comes before the classification's end, which then carries no clusters.
    connect(pClassifier, &quiravelDataClassifier::analysisFailed, this, [this](const QString &strMessage) {
        if (m_bRunning)
            end(Failed, strMessage);
    });
    return true;
}

bool quiravelHeadlessAnalysis::load(QString *pError)
{
    if (!m_pEnvironment)
        return fail(pError, QStringLiteral("the project is not open"));
    const QFileInfo info(m_options.loadPath);
    if (m_options.loadPath.isEmpty() || !info.isDir() || !info.isReadable())
        return fail(pError, QStringLiteral("the data folder %1 is not a readable folder").arg(m_options.loadPath));
    m_iTasksBefore = m_pEnvironment->classifier()->tasksStarted();
    // As "load" does: the walk, the runs, the data folder as the current one; the classifier
    // starts its analysis from the event loop.
    m_pEnvironment->setDirectory(m_options.loadPath);
    if (m_pEnvironment->dataModel()->ensemble().sequences.isEmpty())
        return fail(pError, QStringLiteral("no run in %1: no run folder holds a readable cache description")
                                .arg(m_options.loadPath));
    return true;
}

void quiravelHeadlessAnalysis::analyse()
{
    // The classifier names its steps from here on.
    m_bRunning = true;
}

void quiravelHeadlessAnalysis::afterAnalysis()
{
    if (!m_bRunning || m_bEnded)
        return;
    m_bRunning = false;
    m_bReused = m_pEnvironment->classifier()->tasksStarted() == m_iTasksBefore;
    m_pClock->finish();
    Q_EMIT analysed();
}

bool quiravelHeadlessAnalysis::checkStored(QString *pError) const
{
    if (!m_pEnvironment)
        return fail(pError, QStringLiteral("the project is not open"));
    // The manifest is written last, and only when every result file was written whole.
    const QString strDirectory = m_pEnvironment->getDirectory();
    quiravelDataClassifierManifest manifest;
    if (!readClusterManifest(QDir(strDirectory).filePath(QString::fromLatin1(quiravelClusterManifestFileName)),
                             manifest) ||
        manifest != m_pEnvironment->classifier()->manifest())
        return fail(pError, QStringLiteral("the results could not be stored in %1").arg(strDirectory));
    return true;
}

bool quiravelHeadlessAnalysis::exportResults(QString *pError)
{
    quiravelExportInput input;
    if (!collectResultsExport(*m_pEnvironment, input, pError))
        return false;
    input.project = QFileInfo(m_pSettings->projectPath()).fileName();
    input.settingsPath = m_options.settingsPath;
    input.program = m_options.program;
    input.version = QStringLiteral(QUIRAVEL_VERSION);
    input.storedResultsReused = m_bReused;
    input.minimumSizeFactor = m_pEnvironment->classifier()->clusteredMinimumSizeFactor();
    input.distanceFactor = m_pEnvironment->classifier()->clusteredDistanceFactor();
    input.stepTimes = m_pClock->steps();
    return writeResultsExport(m_options.exportDirectory, input, pError);
}

void quiravelHeadlessAnalysis::run()
{
    QString strError;
    step(QStringLiteral("Loading"));
    if (!open(&strError) || !load(&strError)) {
        end(Failed, strError);
        return;
    }
    connect(this, &quiravelHeadlessAnalysis::analysed, this, [this] {
        QString strWhy;
        // Runs without a frame that reads leave nothing to store: say that, not that storing failed.
        if (m_pEnvironment->classifier()->indices().isEmpty()) {
            end(Failed, QStringLiteral("no frame of the %1 runs in %2 could be read: there is nothing to analyse")
                            .arg(m_pEnvironment->dataModel()->ensemble().sequences.size())
                            .arg(m_pEnvironment->getDirectory()));
            return;
        }
        if (!checkStored(&strWhy)) {
            end(Failed, strWhy);
            return;
        }
        if (!m_options.exportDirectory.isEmpty()) {
            step(QStringLiteral("Exporting"));
            if (!exportResults(&strWhy)) {
                end(Failed, strWhy);
                return;
            }
        }
        end(Done, QString());
    });
    analyse();
}

void quiravelHeadlessAnalysis::failWith(const QString &strMessage)
{
    end(Failed, strMessage);
}

void quiravelHeadlessAnalysis::cancel()
{
    if (m_bEnded)
        return;
    // The classifier stops its tasks at their next check and writes nothing more; it returns
    // once none of them runs.
    if (m_pEnvironment)
        m_pEnvironment->classifier()->shutdown();
    end(Cancelled, QStringLiteral("stopped"));
}

void quiravelHeadlessAnalysis::end(int iResult, const QString &strMessage)
{
    if (m_bEnded)
        return;
    m_bEnded = true;
    m_bRunning = false;
    if (iResult == Done)
        m_pClock->finish();
    else
        m_pClock->abandon();
    Q_EMIT finished(iResult, strMessage);
}
