#pragma once

#include "data/quiravelDataIndex.h"

#include <QCache>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPixmap>
#include <QSet>

class QThreadPool;
class quiravelCudaRenderer;
class quiravelCudaStream;
class quiravelEnvironment;

// Thumbnails of single volumes: 32 x 32 ray casts through lookup table 0, seen with the main
// view's camera orientation, made in the background on demand and cached (1024 at most, least
// recently used out first). A camera interaction's end, or a lookup-table change and the next
// request, clears the cache; so does a new load, which also drops the thumbnails under way.
class quiravelDataPreviewer : public QObject
{
    Q_OBJECT

public:
    static constexpr int Width = 32;
    static constexpr int Height = 32;
    static constexpr int CacheSize = 1024;

    explicit quiravelDataPreviewer(quiravelEnvironment *pEnvironment);
    ~quiravelDataPreviewer() override;

    // The cached picture, or a null one with the thumbnail requested: previewUpdated follows.
    QPixmap preview(const quiravelDataIndex &index);

    // For diagnostics and tests.
    bool isCached(const quiravelDataIndex &index);
    int cachedCount();
    int pendingCount();
    int tasksStarted() const { return m_iTasksStarted; }
    // Staging image pairs made so far; they are reused from one thumbnail to the next.
    int stagingCount() const { return int(m_listStaging.size()); }
    // Caches a picture as a finished thumbnail would be.
    void insert(const quiravelDataIndex &index, const QPixmap &picture);
    quiravelCudaStream *stream() const { return m_pStream; }

signals:
    void previewUpdated(quiravelDataIndex indIndex, QPixmap pm);

public slots:
    void startPreview();
    void generatePreview(const quiravelDataIndex &indIndex, const void *pData);
    void previewIndexAvailable();
    void previewBufferAvailable();
    void previewImageAvailable();
    void lookupTableChanged(int iIndex);
    void updateSettings();
    // The data model forgot its runs (a new load).
    void dataModelCleared();

private:
    // A device image and the pinned host memory it is copied into.
    struct Staging
    {
        unsigned int *pDevice = nullptr;
        unsigned int *pHost = nullptr;
    };

    void scheduleStart();
    // No GPU slot was free: starts again once the store has one (at once if it has one now).
    void retryWhenSlotFree();

    quiravelEnvironment *m_pEnvironment;
    QMutex m_mutex;
    QThreadPool *m_pPool;
    quiravelCudaRenderer *m_pRayCaster;
    quiravelCudaStream *m_pStream;
    QCache<quiravelDataIndex, QPixmap> m_cache;
    QSet<quiravelDataIndex> m_setPending;
    bool m_bSettingsChanged = true;
    // Every pair made, freed only when this object goes: a pair whose picture is still being
    // copied is listed only in its event, which an owner that goes first never sees triggered.
    QList<Staging> m_listStaging;
    QList<Staging> m_listFreeStaging;
    int m_iStagingCount = 0;
    int m_iTasksStarted = 0;
    // Loads seen (clears of the data model): what a task or a render of an earlier one
    // delivers is dropped.
    unsigned int m_uLoad = 0;
    // Thumbnails wait for the GPU store to release a slot.
    bool m_bWaitingForSlot = false;
};
