#pragma once

#include "data/quiravelFloat4.h"
#include "data/quiravelSimulationSettings.h"
#include "data/quiravelWeights.h"
#include "data/quiravelWholeFile.h"

#include <QFileInfoList>
#include <QHash>
#include <QList>
#include <QMatrix4x4>
#include <QMovie>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

class QLabel;
class QToolBar;
class quiravelClient;
class quiravelCudaBuffer;
class quiravelDataClassifier;
class quiravelDataModel;
class quiravelDataPreviewer;
class quiravelDataPool;
class quiravelServer;
class quiravelShell;
class quiravelShellCommand;
class quiravelShellCommandOptions;

// Carries out a command that another part of the library registered: sets its result and
// emits its finished() before it returns.
using quiravelCommandHandler = std::function<void(quiravelShellCommand *)>;

struct quiravelTransferFunctionSettings;
struct quiravelVdbRamps;
struct quiravelVdbRuns;
// The ramps that runs of OpenVDB frames take from a transfer function (they have no description).
quiravelVdbRamps vdbRampsOf(const quiravelTransferFunctionSettings &settings);
// The load's look at the OpenVDB run folders among the data directory's entries: their frames'
// headers, with the ramps from the directory's transfer-function file (the built-in one without
// it), the parameters from its run table and the box within the pinned memory budget.
quiravelVdbRuns describeVdbRunFolders(const QString &strDirectory, const QFileInfoList &entries,
                                      const quiravelVdbSettings &settings);

// What the window says when a load left runs out (the data model's warnings, one per run), with
// iLoaded runs loaded; empty when none was left out. At most a few warnings are listed.
QString leftOutRunsMessage(const QStringList &listRefusals, int iLoaded);
// The reply of a load that loaded no run for these refusals.
QString nothingLoadedReply(const QStringList &listRefusals);

// The shared state and signal hub: views and renderers change it through its slots and
// follow it through its signals. Setters emit only when the value changes.
class quiravelEnvironment : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int currentTime READ getCurrentTime WRITE setCurrentTime)
    Q_PROPERTY(int currentChannelIndex READ getCurrentChannelIndex WRITE setCurrentChannelIndex)
    Q_PROPERTY(int currentSequenceIndex READ getCurrentSequenceIndex WRITE setCurrentSequenceIndex)
    Q_PROPERTY(quiravelWeights currentSequenceWeights READ getCurrentSequenceWeights WRITE setCurrentSequenceWeights)

public:
    // A window's environment has every service; a headless one (an analysis without display)
    // has neither the GPU volume store, the previewer nor the command server and client, whose
    // accessors then give null.
    enum Kind { Window, Headless };
    explicit quiravelEnvironment(Kind kind = Window);
    ~quiravelEnvironment() override;

    bool isHeadless() const { return m_kind == Headless; }
    // A further command of the command channel, carried out by handler.
    void registerCommand(const QString &strName, const quiravelShellCommandOptions &options,
                         quiravelCommandHandler handler);

    quiravelCudaBuffer *cudaBuffer() const { return m_pCudaBuffer; }
    quiravelDataPool *dataPool() const { return m_pDataPool; }
    quiravelDataModel *dataModel() const { return m_pDataModel; }
    quiravelDataClassifier *classifier() const { return m_pClassifier; }
    quiravelDataPreviewer *dataPreviewer() const { return m_pDataPreviewer; }
    quiravelShell *shell() const { return m_pShell; }
    quiravelServer *server() const { return m_pServer; }
    quiravelClient *client() const { return m_pClient; }

    const QString &getDirectory() const { return m_strDirectory; }
    // The data directory resolved (links followed) at the last load: the folder the runs were
    // read from and their analysis is stored in, wherever its name points later.
    const QString &getResolvedDirectory() const { return m_strResolvedDirectory; }
    const quiravelWeights &getCurrentSequenceWeights() const { return m_weightsCurrent; }
    int getCurrentSequenceIndex() const { return m_weightsCurrent.dominantIndex(); }
    int getCurrentChannelIndex() const { return m_iCurrentChannelIndex; }
    int getCurrentTime() const { return m_iCurrentTime; }
    const QMatrix4x4 &getModelViewMatrix() const { return m_matModelView; }
    int numberOfLookupTables() const { return m_listLookupTables.size(); }
    QVector<float4> getLookupTable(int i) const { return m_listLookupTables.value(i); }
    bool isPlaying() const { return m_bPlaying; }
    int getRenderIndex() const { return m_iRenderIndex; }
    const QList<bool> &favorites() const { return m_listFavorites; }
    const QHash<int, QString> &sequenceNameByNumber() const { return m_hashSequenceNameByNumber; }
    const QHash<QString, int> &sequenceIndexByName() const { return m_hashSequenceIndexByName; }
    int getNumberOfSamples() const { return m_iNumberOfSamples; }
    void setNumberOfSamples(int i) { m_iNumberOfSamples = i; }
    int getNumberOfFrames() const { return m_iNumberOfFrames; }
    void setNumberOfFrames(int i) { m_iNumberOfFrames = i; }
    const QString &getCacheDescriptionPath() const { return m_strCacheDescriptionPath; }
    void setCacheDescriptionPath(const QString &str) { m_strCacheDescriptionPath = str; }
    int getMainWindowCenterX() const { return m_iMainWindowCenterX; }
    int getMainWindowCenterY() const { return m_iMainWindowCenterY; }
    void setMainWindowCenter(int iX, int iY) { m_iMainWindowCenterX = iX; m_iMainWindowCenterY = iY; }
    bool isReady() const { return m_bReady; }
    // Set once "quit" has been accepted; no later command is carried out.
    bool hasQuit() const { return m_bQuit; }
    void setReady(bool bReady) { m_bReady = bReady; }
    int getCurrentImageFrame() const { return m_iCurrentImageFrame; }
    void setCurrentImageFrame(int i) { m_iCurrentImageFrame = i; }
    int getMovieRunning() const { return m_iMovieRunning; }
    QLabel *statusLabel() const { return m_pStatusLabel; }
    QToolBar *statusToolBar() const { return m_pStatusToolBar; }

    // How loads turn run folders of OpenVDB frames into runs (the project settings' entries).
    const quiravelVdbSettings &vdbSettings() const { return m_vdbSettings; }
    void setVdbSettings(const quiravelVdbSettings &settings) { m_vdbSettings = settings; }
    // Kept absolute (against the current directory of this call), as every load changes the
    // current directory; empty stays empty.
    void setLoadPath(const QString &str);
    const QString &loadPath() const { return m_strLoadPath; }

    // Run number of a loaded run: its description folder's name as a number; -1 for none.
    int sequenceNumber(int iSequenceIndex) const;
    // Frame of the image sequences that shows a volume time.
    int frameForTime(int iTime) const;

    // The parameter histograms, kept by start-up; a container that was not handed over reads empty.
    void setParameterRunValues(const QHash<QString, QList<float>> *pRunValues) { m_pRunValues = pRunValues; }
    void setParameterBins(const QHash<QString, QList<int>> *pBinCounts, const QHash<QString, QStringList> *pBinLabels,
                          const QList<float> *pMinimums, const QList<float> *pMaximums,
                          const QHash<QString, int> *pAttributeIndex, const QHash<QString, QString> *pTitles);
    const QHash<QString, QList<float>> &parameterRunValues() const;
    const QHash<QString, QList<int>> &parameterBinCounts() const;
    const QHash<QString, QStringList> &parameterBinLabels() const;
    const QList<float> &parameterMinimums() const;
    const QList<float> &parameterMaximums() const;
    const QHash<QString, int> &parameterAttributeIndex() const;
    const QHash<QString, QString> &parameterTitles() const;

    void loadFavorites(int iSamples, const QString &strProjectPath);
    static QList<bool> parseFavoritesFile(const QString &strFileName);
    static void saveFavorites(const QString &strFileName, const QList<bool> &listFavorites);
    static void saveCurrentSelection(const QString &strFileName, const QString &strText);
    // The project folder's favourites file, which the favourites are read from and written to.
    QString favoritesFilePath() const;

    void buildSequenceNameMaps();
    void enableElementsAfterCalculation();
    void showStatusBar();
    void addStatusBarLabel(QToolBar *pToolBar);

Q_SIGNALS:
    void directoryChanged(QString strDirectory);
    void currentSequenceWeightsChanged(quiravelWeights weights);
    void currentSequenceIndexChanged(int iIndex);
    void currentChannelIndexChanged(int iIndex);
    void currentTimeChanged(int iTime);
    void modelViewMatrixChanged(QMatrix4x4 matModelView);
    void lookupTableChanged(int iIndex);
    void interactionStarted();
    void interactionFinished();
    void playbackStarted();
    void playbackStopped();
    void stopRenderingVolume();
    void startRenderingVolume();
    void changeTimeLineView(int);
    void changeRenderWindowModeVolumesImages(int);
    void stopPlayingVideo();
    void startPlayingVideo();
    void updateSliderPositionImageViewer(int);
    void updateSliderPositionVolumeViewer(int);
    void changeSequenceNumber(int);
    void changeSequenceViewPolicyDefault();
    void setStopButtonTLImagesEnabledSignal(bool);
    void setStopButtonTLVolumeEnabledSignal(bool);
    void closeWaitWindowSignal();
    void favoritesButtonChangeSignalFromChange(int);
    void showTextInformationInClusterViewSignal();
    void updateFavoritesView();
    void changeTimeLineEnabled(bool);
    void changeSequenceViewEnabled(bool);
    void changeClusterViewEnabled(bool);
    void changeSettingsViewEnabled(bool);
    void changeViewerWidgetEnabled(bool);
    void change_pFrameEnabled(bool);
    void changeViewerToolButtonEnabled(bool);
    void enableElementsAfterCalculationFinishedSignal(bool);
    void loadSettingsFromXMLFile_Signal();
    void closeInfoBoxSignal();
    // A load left runs out (too many frames, another size, volumes beyond the memory budget):
    // what the window tells the user.
    void runsLeftOut(QString strMessage);

public Q_SLOTS:
    void setDirectory(QString strDirectory);
    void setCurrentSequenceWeights(quiravelWeights weights);
    void setCurrentSequenceIndex(int iIndex);
    void setCurrentChannelIndex(int iIndex);
    void setCurrentTime(int iTime);
    void setModelViewMatrix(QMatrix4x4 matModelView);
    void setLookupTable(int iIndex, QVector<float4> vecLookupTable);
    void executeShellCommand(quiravelShellCommand *pCommand);
    void setPlaying(bool bPlaying);
    void setRenderIndex(int index);
    int getGlobalCurrentSequenceNumber() { return m_iGlobalSequenceNumber; }
    void setGlobalCurrentSeqNumberEvent(int sequenceNumber) { m_iGlobalSequenceNumber = sequenceNumber; }
    void setGlobalMovieStateEvent(QMovie::MovieState state);
    void updateStatusBarCurrentSeqText(QString txt);
    void updateFavoritesListSlot(int iRunNumber, bool bFlag);
    void changeToImageView();
    void changeToVolumeView();

protected Q_SLOTS:
    void modelSequenceAdded(int iIndex);
    void updateDirectory(QString strPath);

private:
    // False when nothing was loaded; pError then tells why, when runs were refused.
    bool executeLoad(quiravelShellCommand *pCommand, QString *pError);

    Kind m_kind = Window;
    QHash<QString, quiravelCommandHandler> m_hashCommandHandlers;

    int m_iMainWindowCenterX = 0;
    int m_iMainWindowCenterY = 0;
    int m_iNumberOfFrames = 0;
    int m_iMovieRunning = 0;
    int m_iNumberOfSamples = 0;
    bool m_bReady = false;
    bool m_bQuit = false;
    QString m_strCacheDescriptionPath;
    int m_iCurrentImageFrame = 0;
    QList<bool> m_listFavorites;
    QHash<int, QString> m_hashSequenceNameByNumber;
    QHash<QString, int> m_hashSequenceIndexByName;
    QToolBar *m_pStatusToolBar = nullptr;
    QString m_strProjectPath;
    const QHash<QString, QList<float>> *m_pRunValues = nullptr;
    const QHash<QString, QList<int>> *m_pBinCounts = nullptr;
    const QHash<QString, QStringList> *m_pBinLabels = nullptr;
    const QList<float> *m_pMinimums = nullptr;
    const QList<float> *m_pMaximums = nullptr;
    const QHash<QString, int> *m_pAttributeIndex = nullptr;
    const QHash<QString, QString> *m_pTitles = nullptr;
    quiravelDataPool *m_pDataPool = nullptr;
    quiravelCudaBuffer *m_pCudaBuffer = nullptr;
    quiravelDataModel *m_pDataModel = nullptr;
    quiravelDataClassifier *m_pClassifier = nullptr;
    quiravelDataPreviewer *m_pDataPreviewer = nullptr;
    quiravelShell *m_pShell = nullptr;
    quiravelServer *m_pServer = nullptr;
    quiravelClient *m_pClient = nullptr;
    QString m_strDirectory;
    QString m_strResolvedDirectory;
    quiravelWeights m_weightsCurrent;
    int m_iCurrentChannelIndex = -1;
    int m_iCurrentTime = -2147483647 - 1;
    QMatrix4x4 m_matModelView;
    QList<QVector<float4>> m_listLookupTables;
    bool m_bPlaying = false;
    int m_iRenderIndex = 0;
    int m_iGlobalSequenceNumber = -1;
    QLabel *m_pStatusLabel = nullptr;
    QString m_strLoadPath;
    quiravelVdbSettings m_vdbSettings;
};
