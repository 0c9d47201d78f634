/*
 * Keeps the state that the views share, such as the loaded runs, the blend of runs shown, channel,
 * time and favourites, and tells of changes by signal. A load goes from the shell command through
 * a check of the folder into a walk that adds runs to the data model; the model's queued
 * announcements then choose the first run, time and channel if none is chosen. The setters for
 * weights, channel, time and view matrix drop an equal value, which ends signal loops between
 * views. The load path has to be set before the load command runs.
 */
#include "quiravelEnvironment.h"

#include "app/quiravelClient.h"
#include "app/quiravelServer.h"
#include "app/quiravelShell.h"
#include "app/quiravelSettingsWidget.h"
#include "app/quiravelShellCommand.h"
#include "data/quiravelCacheDescription.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelDataPool.h"
#include "render/quiravelDataPreviewer.h"
#include "data/quiravelLookupTable.h"
#include "data/quiravelRunTable.h"
#include "data/quiravelVdbEnsemble.h"
#include "render/quiravelCudaBuffer.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QSizePolicy>
#include <QTextStream>
#include <QToolBar>
#include <QVariantAnimation>
#include <algorithm>
#include <climits>

namespace {

const char *const kFavoritesFileName = "quiravel.favorites";

// The static's initialiser runs once in the process, however many environments are built. The meta
// type lets weights travel through queued signals, and the interpolator lets a QVariantAnimation
// move from one blend to another.
void registerWeightsType()
{
    static const bool bRegistered = [] {
        qRegisterMetaType<quiravelWeights>("quiravelWeights");
        qRegisterAnimationInterpolator<quiravelWeights>(blend);
        return true;
    }();
    Q_UNUSED(bRegistered);
}

// A failed write ends as a warning, and the caller is not told. The absolute path is logged
// because the given name may be relative to the current directory, which a load changes.
void writeOneLine(const QString &strFileName, const QByteArray &line)
{
    QString strError;
    if (!writeWholeFile(strFileName, line, &strError))
        qWarning().noquote() << "FILE NOT WRITTEN:" << QFileInfo(strFileName).absoluteFilePath() << strError;
}

} // namespace

// Positions and values are taken over unscaled: a pure red stop at 0.5 becomes {0.5, 1, 0, 0, 2}
// in both the colour and the incandescence ramp, and an alpha point (0.25, 0.8) becomes {0.25,
// 0.8, 3}.
quiravelVdbRamps vdbRampsOf(const quiravelTransferFunctionSettings &settings)
{
    // As the settings view turns the edited points into its lookup table.
    quiravelVdbRamps ramps;
    for (const auto &stop : settings.colorStops)
        ramps.colorRamp.append({stop.first, stop.second.redF(), stop.second.greenF(), stop.second.blueF(), 2});
    ramps.incandescenceRamp = ramps.colorRamp;
    for (const QPointF &point : settings.alphaPoints)
        ramps.opacityRamp.append({point.x(), point.y(), 3});
    return ramps;
}

// Other folders are left out without a message, so that the caller can walk them in its own way.
// With no OpenVDB run among the entries the result is empty, and neither the settings file nor the
// run table is read.
quiravelVdbRuns describeVdbRunFolders(const QString &strDirectory, const QFileInfoList &entries,
                                      const quiravelVdbSettings &settings)
{
    QList<quiravelRunFolder> folders;
    for (const QFileInfo &entry : entries) {
        if (!entry.isDir())
            continue;
        const quiravelRunFolder folder = listRunFolder(entry.absoluteFilePath());
        if (folder.isVdbRun())
            folders.append(folder);
    }
    if (folders.isEmpty())
        return quiravelVdbRuns();
    const QDir dir(strDirectory);
    quiravelTransferFunctionSettings transferFunction;
    // The defaults replace the whole struct, so nothing remains of a read that failed part of the
    // way.
    if (!readTransferFunctionSettings(dir.filePath(QString::fromLatin1(quiravelSettingsFileName)), transferFunction))
        transferFunction = defaultTransferFunctionSettings();
    return describeVdbRuns(folders, settings, vdbRampsOf(transferFunction),
                           readRunTable(dir.filePath(QString::fromLatin1(quiravelRunTableFileName))), pinnedMemoryBudget());
}

// With 7 refusals and 3 loaded runs the headline says 7 of 10 were left out; the first five
// reasons follow, then "and 2 more". No refusals give an empty string, which setDirectory takes as
// nothing to announce.
QString leftOutRunsMessage(const QStringList &listRefusals, int iLoaded)
{
    if (listRefusals.isEmpty())
        return QString();
    constexpr int kListed = 5;
    QString strText = iLoaded == 0 ? QObject::tr("No run was loaded.")
                                   : QObject::tr("Not every run was loaded: %1 of %2 were left out.")
                                         .arg(listRefusals.size())
                                         .arg(listRefusals.size() + iLoaded);
    strText += QLatin1Char('\n');
    for (qsizetype i = 0; i < std::min<qsizetype>(kListed, listRefusals.size()); ++i)
        strText += QLatin1Char('\n') + listRefusals.at(i);
    if (listRefusals.size() > kListed)
        strText += QLatin1Char('\n') + QObject::tr("... and %1 more (see the log).").arg(listRefusals.size() - kListed);
    return strText;
}

// A single line for the sender of the command: of three refusals it gives the first reason and
// "and 2 more runs refused".
QString nothingLoadedReply(const QStringList &listRefusals)
{
    if (listRefusals.isEmpty())
        return QString();
    QString strReply = QStringLiteral("no run was loaded: %1").arg(listRefusals.first());
    if (listRefusals.size() > 1)
        strReply += QStringLiteral(" (and %1 more runs refused)").arg(listRefusals.size() - 1);
    return strReply;
}

quiravelEnvironment::quiravelEnvironment(Kind kind)
    : QObject(nullptr)
    , m_kind(kind)
{
    registerWeightsType();

    // Without a window nothing shows volumes or takes commands: no GPU slots, no thumbnails, no
    // listener on the machine's command channel.
    if (kind == Window)
        m_pCudaBuffer = new quiravelCudaBuffer(this);
    m_pDataPool = new quiravelDataPool(this);
    m_pDataModel = new quiravelDataModel(this, m_pDataPool, m_pCudaBuffer);
    m_pClassifier = new quiravelDataClassifier(this);
    if (kind == Window)
        m_pDataPreviewer = new quiravelDataPreviewer(this);
    m_pShell = new quiravelShell(this);
    if (kind == Window) {
        m_pServer = new quiravelServer(this);
        m_pClient = new quiravelClient(this, this);
    }
    // Queued, so the slot runs from the event loop and not inside addSequence, in the middle of
    // the folder walk. The price is that an index may be out of date on arrival, which the slot
    // checks.
    connect(m_pDataModel, &quiravelDataModel::sequenceAdded, this, &quiravelEnvironment::modelSequenceAdded,
            Qt::QueuedConnection);
    // The status line is too narrow for the reason, which the status bar and a box give.
    connect(m_pClassifier, &quiravelDataClassifier::analysisFailed, this, [this] {
        if (m_pStatusLabel)
            m_pStatusLabel->setText(tr("The analysis ended without clusters"));
    });

    quiravelShellCommandOptions loadOptions;
    loadOptions.setOption(QStringLiteral("path"), QVariant());
    // These two names need no entry in the handler table: executeShellCommand tests for them
    // first, so a handler registered under either name would not be called.
    m_pShell->registerCommand(QStringLiteral("load"), loadOptions);
    m_pShell->registerCommand(QStringLiteral("quit"), quiravelShellCommandOptions());
}

quiravelEnvironment::~quiravelEnvironment()
{
    // Its tasks read the data model: they must end before the model goes.
    delete m_pClassifier;
    m_pClassifier = nullptr;
    // A loader still waiting for a pinned slot (the previewer's, when the renderer went with
    // volumes in hand) gives up, so that its owner's pool can end.
    m_pDataModel->clear();
}

// The number is the name of the folder that holds the run's description: a path ending in
// 0042/smoke.xml gives 42, while a folder named "final" gives -1, as does an index outside the
// ensemble.
int quiravelEnvironment::sequenceNumber(int iSequenceIndex) const
{
    const QList<quiravelCacheDescription> &sequences = m_pDataModel->ensemble().sequences;
    if (iSequenceIndex < 0 || iSequenceIndex >= sequences.size())
        return -1;
    const QString strName = QFileInfo(sequences.at(iSequenceIndex).xmlPath).dir().dirName();
    if (strName.isEmpty())
        return -1;
    // A folder that is not named by a number must not alias run 0.
    bool bOk = false;
    const int iNumber = strName.toInt(&bOk, 10);
    return bOk ? iNumber : -1;
}

int quiravelEnvironment::frameForTime(int iTime) const
{
    return sequenceFrameForTime(iTime, ensembleTimeStep(m_pDataModel->ensemble()));
}

// An empty path stays empty, because QDir would turn it into the current directory and executeLoad
// could no longer refuse it.
void quiravelEnvironment::setLoadPath(const QString &str)
{
    m_strLoadPath = str.isEmpty() ? str : QDir(str).absolutePath();
}

void quiravelEnvironment::setDirectory(QString strDirectory)
{
    // The blend names its runs by index, and a new walk may order the runs otherwise (folders
    // newest first): each run of it goes across by its folder's number, so that a reload keeps
    // showing the same runs. A run without a number keeps its index.
    struct WeightedRun
    {
        int index;
        int number;
        double weight;
    };
    // Collected before clear(), while the old runs' paths can still be looked up for their
    // numbers.
    QList<WeightedRun> oldWeights;
    for (auto it = m_weightsCurrent.hash().cbegin(); it != m_weightsCurrent.hash().cend(); ++it)
        oldWeights.append({it.key(), sequenceNumber(it.key()), it.value()});
    m_pDataModel->clear();
    // Absolute once, before the current directory moves into it: the stored results and every
    // later load name the same folder.
    m_strDirectory = QDir(strDirectory).absolutePath();
    // Resolved once: a link repointed while the runs are read or analysed must not carry them,
    // or their stored results, into another folder.
    const QString strResolved = QDir(m_strDirectory).canonicalPath();
    // canonicalPath() is empty for a folder that does not exist; the absolute path then stands in.
    // Both members must be set before the walk, since updateDirectory recognises the top folder by
    // comparing with them.
    m_strResolvedDirectory = strResolved.isEmpty() ? m_strDirectory : strResolved;
    updateDirectory(m_strResolvedDirectory);
    // The runs' names are this load's from now on, not those of the runs the last analysis had.
    buildSequenceNameMaps();
    Q_EMIT updateFavoritesView();
    const QString strLeftOut =
        leftOutRunsMessage(m_pDataModel->refusedRuns(), int(m_pDataModel->ensemble().sequences.size()));
    if (!strLeftOut.isEmpty())
        Q_EMIT runsLeftOut(strLeftOut);
    // Runs the new load does not have drop out of the weights; with none left the first run is
    // shown, as after a first load.
    if (!oldWeights.isEmpty()) {
        const int iRuns = int(m_pDataModel->ensemble().sequences.size());
        // Of two folders with the same number, such as 7 and 007, the first in the walk's order
        // gets it.
        QHash<int, int> indexByNumber;
        for (int i = 0; i < iRuns; ++i) {
            const int iNumber = sequenceNumber(i);
            if (iNumber >= 0 && !indexByNumber.contains(iNumber))
                indexByNumber.insert(iNumber, i);
        }
        quiravelWeights weights;
        for (const WeightedRun &run : oldWeights) {
            // Say folder 12 had weight 0.7 at index 0 and folder 15 had 0.3 at index 1. If the new
            // walk puts 15 first, 0.3 goes to index 0 and 0.7 to index 1. If folder 15 is gone,
            // its weight is dropped and 0.7 is passed on as it is.
            const int iIndex = run.number >= 0 ? indexByNumber.value(run.number, -1) : (run.index < iRuns ? run.index : -1);
            if (iIndex >= 0)
                weights.insert(iIndex, run.weight);
        }
        if (weights.isEmpty() && iRuns > 0)
            weights = quiravelWeights(0, 1.0);
        setCurrentSequenceWeights(weights);
    }
    QDir::setCurrent(m_strResolvedDirectory);
    // Sent last, when runs, names, carried weights and current directory are in place; listeners
    // get the path as it was asked for, with links unresolved. On a first load the run, time and
    // channel are chosen later, when the queued modelSequenceAdded calls arrive.
    Q_EMIT directoryChanged(m_strDirectory);
}

// Does one of two jobs, depending on the path. For the loaded folder it goes through the
// subfolders, newest first, and calls itself for those that are not OpenVDB runs. For another
// folder it adds the runs described by the .xml files directly in it. The walk is therefore one
// level deep: .xml files in the loaded folder itself, or two levels down, are not read.
void quiravelEnvironment::updateDirectory(QString strPath)
{
    const QDir dir(strPath);
    if (dir.absolutePath() == m_strResolvedDirectory || dir.absolutePath() == QDir(m_strDirectory).absolutePath()) {
        const QFileInfoList entries =
            dir.entryInfoList(QDir::Dirs | QDir::Readable | QDir::NoDotAndDotDot, QDir::Time);
        // Runs of OpenVDB frames share one box, so all of them are looked at before the first
        // is added; they take their places in the walk's order.
        const quiravelVdbRuns vdbRuns = describeVdbRunFolders(dir.absolutePath(), entries, m_vdbSettings);
        for (const QString &strLine : vdbRuns.messages)
            qWarning().noquote() << strLine;
        for (const QFileInfo &entry : entries) {
            if (!entry.isDir())
                continue;
            // A folder found here is finished with even when its run was not accepted: it is not
            // searched for .xml files as well.
            if (const quiravelVdbRun *pRun = vdbRuns.find(entry.absoluteFilePath())) {
                if (pRun->accepted)
                    m_pDataModel->addSequence(pRun->description);
                continue;
            }
            updateDirectory(entry.absoluteFilePath());
        }
        return;
    }
    const QFileInfoList files = dir.entryInfoList(QStringList() << QStringLiteral("*.xml"),
                                                  QDir::Files | QDir::Readable | QDir::NoDotAndDotDot,
                                                  QDir::NoSort);
    for (const QFileInfo &file : files) {
        quiravelCacheDescription description;
        // An .xml file that does not read as a description is passed over without a message here.
        // As the listing is unsorted, several descriptions in one folder are added in the order
        // the file system gives.
        if (quiravelCacheDescription::read(file.absoluteFilePath(), description))
            m_pDataModel->addSequence(description);
    }
}

void quiravelEnvironment::modelSequenceAdded(int iIndex)
{
    const quiravelDataEnsemble &ensemble = m_pDataModel->ensemble();
    // A later load may have replaced the runs before this announcement arrived.
    if (iIndex < 0 || iIndex >= ensemble.sequences.size())
        return;
    const quiravelCacheDescription &description = ensemble.sequences.at(iIndex);
    // Chosen only while no run is shown: of ten runs announced after a first load, the first sets
    // run, start time and lookup table, and the other nine leave them alone. The channel has its
    // own test below, because the first run may have no channels and a later one then supplies the
    // choice.
    if (m_weightsCurrent.dominantIndex() < 0) {
        setCurrentSequenceIndex(iIndex);
        setCurrentTime(ensemble.startTime);
        setLookupTable(0, initialLookupTable(description));
    }
    if (m_iCurrentChannelIndex < 0 && !description.channels.isEmpty())
        setCurrentChannelIndex(0);
}

void quiravelEnvironment::setLookupTable(int iIndex, QVector<float4> vecLookupTable)
{
    if (iIndex < 0)
        return;
    m_listLookupTables.resize(iIndex + 1);
    m_listLookupTables[iIndex] = vecLookupTable;
    Q_EMIT lookupTableChanged(iIndex);
}

// setCurrentSequenceIndex and setDirectory also come through here. The member is assigned before
// the signals, so a slot that asks back sees the new blend. A blend that shifts while
// dominantIndex() stays the same sends only the weights signal.
void quiravelEnvironment::setCurrentSequenceWeights(quiravelWeights weights)
{
    if (weights == m_weightsCurrent)
        return;
    const int iOld = m_weightsCurrent.dominantIndex();
    const int iNew = weights.dominantIndex();
    m_weightsCurrent = weights;
    if (iOld != iNew)
        Q_EMIT currentSequenceIndexChanged(iNew);
    // Passes the member and not the argument: a slot of the signal before may have set other
    // weights, and listeners then get the ones in force.
    Q_EMIT currentSequenceWeightsChanged(m_weightsCurrent);
}

// Gives the run the full weight, which ends a blend of several runs.
void quiravelEnvironment::setCurrentSequenceIndex(int iIndex)
{
    setCurrentSequenceWeights(quiravelWeights(iIndex, 1.0));
}

void quiravelEnvironment::setCurrentChannelIndex(int iIndex)
{
    if (iIndex == m_iCurrentChannelIndex)
        return;
    m_iCurrentChannelIndex = iIndex;
    Q_EMIT currentChannelIndexChanged(iIndex);
}

// The time is taken as given, without a clamp to the range of the run shown.
void quiravelEnvironment::setCurrentTime(int iTime)
{
    if (iTime == m_iCurrentTime)
        return;
    m_iCurrentTime = iTime;
    Q_EMIT currentTimeChanged(iTime);
}

void quiravelEnvironment::setModelViewMatrix(QMatrix4x4 matModelView)
{
    // QMatrix4x4 compares exactly, so even a very small turn of the view is announced.
    if (!(matModelView != m_matModelView))
        return;
    m_matModelView = matModelView;
    Q_EMIT modelViewMatrixChanged(m_matModelView);
}

// The folder comes from setLoadPath; the command's path option is only logged here. An unusable
// path returns false and leaves pError untouched, with the earlier runs still loaded. If all runs
// were refused, pError gets the reason, but by then the earlier runs have been cleared.
bool quiravelEnvironment::executeLoad(quiravelShellCommand *pCommand, QString *pError)
{
    qDebug() << "load: path option" << pCommand->option(QStringLiteral("path")).toString();
    qDebug() << "load: load path" << m_strLoadPath;
    // Only a readable folder is loaded; otherwise nothing changes, not even the current directory.
    const QFileInfo info(m_strLoadPath);
    if (m_strLoadPath.isEmpty() || !info.isDir() || !info.isReadable())
        return false;
    setDirectory(m_strLoadPath);
    qDebug().noquote() << "load:" << m_pDataModel->ensemble().sequences.size() << "sequences from" << m_strDirectory;
    // Runs that were all refused load nothing: the load has failed, and says why. A folder
    // without runs is still a load.
    if (m_pDataModel->ensemble().sequences.isEmpty() && !m_pDataModel->refusedRuns().isEmpty()) {
        if (pError)
            *pError = nothingLoadedReply(m_pDataModel->refusedRuns());
        return false;
    }
    return true;
}

// For the built-in commands the result is set before finished() goes out, so that a slot of that
// signal can read it. A name that is neither built in nor in the handler table gets no answer
// here.
void quiravelEnvironment::executeShellCommand(quiravelShellCommand *pCommand)
{
    // The host is on its way out: nothing more may start, from whichever connection.
    if (!pCommand || m_bQuit)
        return;
    if (pCommand->name() == QLatin1String("load")) {
        // A load clears the runs that the running analysis reads.
        if (m_pClassifier->isBusy()) {
            pCommand->setResult(QVariant(QStringLiteral("busy")));
            Q_EMIT pCommand->finished(false);
            return;
        }
        QString strError;
        const bool bLoaded = executeLoad(pCommand, &strError);
        // The result is true after a load, false for an unusable folder and the reason as text
        // when the runs were refused. finished() carries the plain success flag in all three
        // cases.
        pCommand->setResult(bLoaded || strError.isEmpty() ? QVariant(bLoaded) : QVariant(strError));
        Q_EMIT pCommand->finished(bLoaded);
    } else if (pCommand->name() == QLatin1String("quit")) {
        // Set before the reply, so that a slot of finished() which sends another command can start
        // nothing.
        m_bQuit = true;
        pCommand->setResult(QVariant(true));
        // Sent ahead of the shutdown, so the answer does not wait for the analysis to stop.
        Q_EMIT pCommand->finished(true);
        // The analysis reads the data model and uses the global thread pool, both of which go
        // as the program ends: it stops first (nothing half-stored), within about a second.
        m_pClassifier->shutdown();
        QCoreApplication::quit();
    } else if (const auto it = m_hashCommandHandlers.constFind(pCommand->name()); it != m_hashCommandHandlers.constEnd()) {
        // Setting the result and emitting finished() are left to the handler; nothing here does
        // either for it.
        it.value()(pCommand);
    }
}

void quiravelEnvironment::registerCommand(const QString &strName, const quiravelShellCommandOptions &options,
                                          quiravelCommandHandler handler)
{
    m_pShell->registerCommand(strName, options);
    // A second registration under the same name replaces the handler, as QHash::insert overwrites
    // the old value.
    m_hashCommandHandlers.insert(strName, std::move(handler));
}

// Until showStatusBar() has set m_bReady, requests are dropped, not kept for later.
void quiravelEnvironment::setPlaying(bool bPlaying)
{
    if (!m_bReady || bPlaying == m_bPlaying)
        return;
    m_bPlaying = bPlaying;
    if (bPlaying)
        Q_EMIT playbackStarted();
    else
        Q_EMIT playbackStopped();
}

// 0 is the volume view and 1 the image view; other values are ignored. What was playing goes on in
// the other view: a running movie starts the volume rendering, and playing volumes start the
// video.
void quiravelEnvironment::setRenderIndex(int index)
{
    if (index == m_iRenderIndex || (index != 0 && index != 1))
        return;
    if (index == 0) {
        // Read before stopPlayingVideo goes out, because stopping the movie can reset
        // m_iMovieRunning through setGlobalMovieStateEvent.
        const bool bWasRunning = m_iMovieRunning == 1;
        Q_EMIT stopPlayingVideo();
        Q_EMIT changeTimeLineView(0);
        Q_EMIT changeRenderWindowModeVolumesImages(0);
        m_iRenderIndex = 0;
        const int iStep = ensembleTimeStep(m_pDataModel->ensemble());
        // Image frame 4 with a step of 10 gives time 50. The product is formed in 64 bits and then
        // clamped, so that a large frame and step cannot overflow int; a negative result becomes
        // the start time.
        const qint64 iProduct = qint64(m_iCurrentImageFrame + 1) * iStep;
        int iTime = int(std::clamp<qint64>(iProduct, INT_MIN, INT_MAX));
        if (iTime < 0)
            iTime = m_pDataModel->ensemble().startTime;
        Q_EMIT currentTimeChanged(iTime);
        if (bWasRunning)
            Q_EMIT startRenderingVolume();
        // With a step of 10, frame 0 gives time 10 and disables the button, and frame 1 gives 20
        // and enables it.
        Q_EMIT setStopButtonTLVolumeEnabledSignal(iTime > iStep || iTime == 0);
    } else {
        Q_EMIT closeWaitWindowSignal();
        Q_EMIT changeSequenceNumber(sequenceNumber(m_weightsCurrent.dominantIndex()));
        // Copied first, since a slot of stopRenderingVolume may call setPlaying(false) and the
        // answer is needed again further down.
        const bool bPlaying = m_bPlaying;
        if (bPlaying)
            Q_EMIT stopRenderingVolume();
        Q_EMIT changeTimeLineView(1);
        Q_EMIT changeRenderWindowModeVolumesImages(1);
        // Directly connected slots of the signals above still see the old view index, those of the
        // signals below the new one.
        m_iRenderIndex = 1;
        const int iFrame = frameForTime(m_iCurrentTime);
        Q_EMIT updateSliderPositionImageViewer(iFrame);
        if (bPlaying)
            Q_EMIT startPlayingVideo();
        Q_EMIT setStopButtonTLImagesEnabledSignal(iFrame != 0);
    }
}

void quiravelEnvironment::setGlobalMovieStateEvent(QMovie::MovieState state)
{
    // A paused movie counts as not running, so a change to the volume view then does not start the
    // rendering.
    m_iMovieRunning = state == QMovie::Running ? 1 : 0;
}

void quiravelEnvironment::updateStatusBarCurrentSeqText(QString txt)
{
    if (m_pStatusLabel)
        m_pStatusLabel->setText(QStringLiteral("Sequence Path: ") + txt + tr(" "));
}

void quiravelEnvironment::changeToImageView()
{
    setRenderIndex(1);
    // Goes out even if the image view was already showing and setRenderIndex did nothing, so the
    // button can still follow the current run.
    Q_EMIT favoritesButtonChangeSignalFromChange(sequenceNumber(m_weightsCurrent.dominantIndex()));
}

void quiravelEnvironment::changeToVolumeView()
{
    setRenderIndex(0);
    Q_EMIT favoritesButtonChangeSignalFromChange(sequenceNumber(m_weightsCurrent.dominantIndex()));
}

// A line "favorites=1;0;1" gives true, false, true; an item other than exactly "1" counts as
// false. An empty value gives one false, because the empty part is kept. A file that cannot be
// opened gives an empty list.
QList<bool> quiravelEnvironment::parseFavoritesFile(const QString &strFileName)
{
    QList<bool> listFlags;
    QFile file(strFileName);
    if (!file.open(QIODevice::ReadOnly))
        return listFlags;
    QTextStream stream(&file);
    const QString strPrefix = QStringLiteral("favorites=");
    while (!stream.atEnd()) {
        const QString strLine = stream.readLine();
        if (!strLine.contains(strPrefix))
            continue;
        const QStringList parts = strLine.split(strPrefix, Qt::KeepEmptyParts);
        const QStringList items = parts.value(1).split(QLatin1Char(';'), Qt::KeepEmptyParts);
        // Of several lines with the prefix, the last one counts.
        listFlags.clear();
        for (const QString &strItem : items)
            listFlags.append(strItem == QLatin1String("1"));
    }
    return listFlags;
}

// Writes the form that parseFavoritesFile reads. A flag's place in the list is its run number, so
// flags that are off must be written too.
void quiravelEnvironment::saveFavorites(const QString &strFileName, const QList<bool> &listFavorites)
{
    QByteArray line("favorites=");
    for (int i = 0; i < listFavorites.size(); ++i) {
        if (i > 0)
            line.append(';');
        line.append(listFavorites.at(i) ? '1' : '0');
    }
    writeOneLine(strFileName, line);
}

void quiravelEnvironment::saveCurrentSelection(const QString &strFileName, const QString &strText)
{
    // The text is stored in the local 8-bit encoding, so a reader has to decode it the same way.
    writeOneLine(strFileName, QByteArray("currentselection=") + strText.toLocal8Bit());
}

// Without a project the bare name is relative and so follows the current directory, which
// setDirectory moves into the loaded folder.
QString quiravelEnvironment::favoritesFilePath() const
{
    if (m_strProjectPath.isEmpty())
        return QString::fromLatin1(kFavoritesFileName);
    return m_strProjectPath + QLatin1Char('/') + QLatin1String(kFavoritesFileName);
}

void quiravelEnvironment::loadFavorites(int iSamples, const QString &strProjectPath)
{
    m_strProjectPath = strProjectPath;
    // A project opened later brings its own favourites: nothing of the previous one stays.
    m_listFavorites.clear();
    // In one go: a project may declare far more samples than it has folders.
    if (iSamples > 0)
        m_listFavorites.insert(m_listFavorites.size(), iSamples, false);
    const QString strFile = favoritesFilePath();
    if (!QFileInfo::exists(strFile))
        return;
    const QList<bool> listFlags = parseFavoritesFile(strFile);
    // Bounded by both lists: with three samples, "1;0;1;1" sets true, false, true and the fourth
    // flag is ignored, while a shorter line leaves the remaining samples false.
    for (int i = 0; i < listFlags.size() && i < m_listFavorites.size(); ++i) {
        if (listFlags.at(i))
            m_listFavorites[i] = true;
    }
}

void quiravelEnvironment::updateFavoritesListSlot(int iRunNumber, bool bFlag)
{
    // -1 is what sequenceNumber gives for a run without a number, which has no place in the list.
    // Another number outside the list changes no flag, but the file is still written and the views
    // are refreshed.
    if (iRunNumber == -1)
        return;
    if (iRunNumber >= 0 && iRunNumber < m_listFavorites.size())
        m_listFavorites[iRunNumber] = bFlag;
    saveFavorites(favoritesFilePath(), m_listFavorites);
    Q_EMIT updateFavoritesView();
}

// Reads the ensemble, so setDirectory calls it after the walk. For 0042/smoke.xml at index 3 it
// stores 42 -> "smoke" and "smoke" -> 3. At most m_iNumberOfSamples runs are entered.
void quiravelEnvironment::buildSequenceNameMaps()
{
    const QList<quiravelCacheDescription> &sequences = m_pDataModel->ensemble().sequences;
    // Names of an earlier load (or project) whose runs are gone must not linger.
    m_hashSequenceNameByNumber.clear();
    m_hashSequenceIndexByName.clear();
    for (int i = 0; i < m_iNumberOfSamples && i < sequences.size(); ++i) {
        QString strName;
        const QString strFile = QFileInfo(sequences.at(i).xmlPath).fileName();
        const int iNumber = sequenceNumber(i);
        if (iNumber != -1 && strFile.contains(QLatin1String(".xml"))) {
            strName = strFile.left(strFile.size() - 4);
            m_hashSequenceNameByNumber[iNumber] = strName;
        } else if (iNumber != -1 && isVdbRun(sequences.at(i))) {
            // Named by its frames, which have no description file.
            strName = sequences.at(i).baseName;
            m_hashSequenceNameByNumber[iNumber] = strName;
        }
        m_hashSequenceIndexByName[strName] = i;
    }
}

// Only the pointers are kept. The containers must live as long as the accessors are used or until
// another call replaces them, and changes made to them show at once. A null pointer is allowed and
// reads as an empty container.
void quiravelEnvironment::setParameterBins(const QHash<QString, QList<int>> *pBinCounts,
                                           const QHash<QString, QStringList> *pBinLabels, const QList<float> *pMinimums,
                                           const QList<float> *pMaximums, const QHash<QString, int> *pAttributeIndex,
                                           const QHash<QString, QString> *pTitles)
{
    m_pBinCounts = pBinCounts;
    m_pBinLabels = pBinLabels;
    m_pMinimums = pMinimums;
    m_pMaximums = pMaximums;
    m_pAttributeIndex = pAttributeIndex;
    m_pTitles = pTitles;
}

namespace {

template <typename T>
const T &orEmpty(const T *p)
{
    static const T empty;
    return p ? *p : empty;
}

} // namespace

const QHash<QString, QList<float>> &quiravelEnvironment::parameterRunValues() const { return orEmpty(m_pRunValues); }
const QHash<QString, QList<int>> &quiravelEnvironment::parameterBinCounts() const { return orEmpty(m_pBinCounts); }
const QHash<QString, QStringList> &quiravelEnvironment::parameterBinLabels() const { return orEmpty(m_pBinLabels); }
const QList<float> &quiravelEnvironment::parameterMinimums() const { return orEmpty(m_pMinimums); }
const QList<float> &quiravelEnvironment::parameterMaximums() const { return orEmpty(m_pMaximums); }
const QHash<QString, int> &quiravelEnvironment::parameterAttributeIndex() const { return orEmpty(m_pAttributeIndex); }
const QHash<QString, QString> &quiravelEnvironment::parameterTitles() const { return orEmpty(m_pTitles); }

// The wait window is told to close before the views are enabled. There is no check for an earlier
// call: calling again sends all the signals again.
void quiravelEnvironment::enableElementsAfterCalculation()
{
    Q_EMIT closeWaitWindowSignal();
    Q_EMIT showTextInformationInClusterViewSignal();
    Q_EMIT changeTimeLineEnabled(true);
    Q_EMIT changeSequenceViewEnabled(true);
    Q_EMIT changeClusterViewEnabled(true);
    Q_EMIT changeSettingsViewEnabled(true);
    Q_EMIT changeViewerWidgetEnabled(true);
    Q_EMIT changeViewerToolButtonEnabled(true);
    Q_EMIT change_pFrameEnabled(true);
    Q_EMIT changeSequenceViewPolicyDefault();
    if (m_pStatusToolBar)
        m_pStatusToolBar->update();
}

void quiravelEnvironment::showStatusBar()
{
    if (m_pStatusToolBar)
        m_pStatusToolBar->setVisible(true);
    // Set with or without a tool bar; from here on setPlaying takes requests.
    m_bReady = true;
}

// The tool bar must exist, and addWidget gives it ownership of both widgets. The expanding spacer
// takes up the free width and so pushes the label to the far end. Until this has run there is no
// label, which is why the other methods test the pointer.
void quiravelEnvironment::addStatusBarLabel(QToolBar *pToolBar)
{
    m_pStatusLabel = new QLabel;
    m_pStatusLabel->setText(QStringLiteral("Sequence Path: -"));
    m_pStatusLabel->setStyleSheet(QStringLiteral("QLabel{font-family: MS Shell Dlg 2; font-size: 13px;};"));
    m_pStatusToolBar = pToolBar;
    auto *pSpacer = new QWidget;
    pSpacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    pToolBar->addWidget(pSpacer);
    pToolBar->addWidget(m_pStatusLabel);
}
