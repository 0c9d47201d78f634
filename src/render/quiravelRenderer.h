#pragma once

#include "data/quiravelDataIndex.h"
#include "data/quiravelFloat4.h"
#include "data/quiravelWeights.h"

#include <QHash>
#include <QMap>
#include <QMatrix4x4>
#include <QElapsedTimer>
#include <QObject>
#include <QSize>
#include <QVector>

#include <cuda_runtime.h>

class QThreadPool;
class QTimer;
class quiravelCudaEvent;
class quiravelCudaRenderer;
class quiravelCudaStream;
class quiravelDataModel;
class quiravelEnvironment;
class quiravelRendererGL;
class quiravelViewerWidget;
struct quiravelCacheDescription;

// The time of no current time.
constexpr int quiravelNoTime = -2147483647 - 1;

// The volumes of the two frames around iTime for every run of the weights (normalised here),
// each with its share of the run's weight: the frame at or before the time gets
// w x (1 - (t - t0) / step), the one after w x (1 - (t1 - t) / step). Runs without a time
// step are left out; so is every index the data model rejects.
QMap<quiravelDataIndex, double> quiravelTimeWeights(const quiravelDataModel &model, const quiravelWeights &weights,
                                                    int iChannel, int iTime);

// The frame rate the ray caster holds while the camera moves.
constexpr double quiravelMovingFramesPerSecond = 30.0;

// The image of a ray cast while the camera moves: the viewport scaled down by one factor so
// that a cast of dNanosecondsPerPixel per pixel takes at most dBudgetMs. The factor goes in
// steps of 2^(1/4), so that a slightly other estimate keeps the size, and the shorter side
// keeps at least iMinimum pixels (or the viewport's). The viewport itself when it fits the
// budget, when the cost is not known yet (0) or when it is empty.
QSize quiravelMovingImageSize(const QSize &viewport, double dNanosecondsPerPixel, double dBudgetMs,
                              int iMinimum = 64);

// What the ray caster's casts cost, as the renderer learns it from each one: its kernel takes
// a fixed part and a part per pixel (the second learnt from images of at least
// quiravelCostPixels, where it dominates, the first from the smaller ones), and the cast a part
// besides its kernel (the mapping of its buffer, which waits for the paint before it, the
// launch, the polling). The latest casts count most: the cost changes with the view.
struct quiravelCastCost
{
    static constexpr double LearningPixels = 512.0 * 512.0;
    // A cast may fill this share of a frame, all of it included, and its pixels at least the
    // second share, however much the rest takes.
    static constexpr double FrameShare = 0.9;
    static constexpr double PixelsShare = 0.25;

    double dNanosecondsPerPixel = 0.0; // 0: no cast yet
    double dFixedMs = 0.0;
    double dOverheadMs = 0.0;

    // A cast of dPixels whose kernel took dKernelMs of its dTotalMs.
    void add(double dPixels, double dKernelMs, double dTotalMs);
    // The image to cast while the camera moves, for frames of dFrameMs.
    QSize movingImage(const QSize &viewport, double dFrameMs) const;
};

// Draws the weighted blend of the current runs into the 3D viewer, which registers it and
// calls its three OpenGL phases after its interactors.
//
// A buffering pass fetches the volumes of the environment's current time and weights, uploads
// them into GPU slots and blends them into the accumulation volume; the blend becomes the
// result, drawn by the CUDA ray caster (into a pixel buffer shown as a texture) or as OpenGL
// slices. The outline of the dominant run's box goes around the picture. Nothing waits for the
// GPU: stream events report each step. Its header includes no OpenGL header, so GLEW-based
// sources can include it.
class quiravelRenderer : public QObject
{
    Q_OBJECT

public:
    enum RenderMode { RenderModeCuda = 0, RenderModeOpenGL = 1 };
    Q_ENUM(RenderMode)
    // What the picture shows of the blended runs: their weighted mean (the blend) or their
    // weighted standard deviation, voxel by voxel (where they disagree).
    enum Quantity { QuantityMean = 0, QuantitySpread = 1 };
    Q_ENUM(Quantity)
    // The quantity of a picture and how its values meet the transfer function: a value v is
    // looked up where the ray caster's value curve puts v x dScale with dBias. The mean takes
    // the density scale and bias of the result's first run; the spread spans its own range,
    // 0 to dMaximum, the largest spread of the blend (dScale = 1 / dMaximum), with the same
    // bias, and a spread of 0 everywhere keeps the run's scale.
    struct ShownRange
    {
        Quantity quantity = QuantityMean;
        double dScale = 1.0;
        double dBias = 0.0;
        double dMaximum = 0.0;
        bool operator==(const ShownRange &other) const
        {
            return quantity == other.quantity && dScale == other.dScale && dBias == other.dBias &&
                   dMaximum == other.dMaximum;
        }
        bool operator!=(const ShownRange &other) const { return !(*this == other); }
    };

    explicit quiravelRenderer(QObject *pParent = nullptr);
    ~quiravelRenderer() override;

    // Called by the viewer's addRenderer: follows the viewer's matrices from now on.
    void setViewer(quiravelViewerWidget *pViewer);
    quiravelViewerWidget *viewer() const { return m_pViewer; }

    const QMatrix4x4 &projectionMatrix() const { return m_matProjection; }
    const QMatrix4x4 &modelViewMatrix() const { return m_matModelView; }
    RenderMode activeRenderMode() const { return m_eActiveMode; }
    RenderMode requestedRenderMode() const { return m_eRequestedMode; }
    // The quantity asked for; the picture shows it once a pass has blended it.
    Quantity quantity() const { return m_eRequestedQuantity; }
    // The picture on screen: what it shows and over which values (for the colour bar).
    const ShownRange &shownRange() const { return m_shownRange; }
    // What the result on the GPU holds: the quantity of its pass and, for the spread, its
    // largest value.
    Quantity resultQuantity() const { return m_eResultQuantity; }
    double resultMaximum() const { return m_dResultMaximum; }

    // The volume texture of the OpenGL slices: W x H x D floats (x fastest). With a pixel
    // unpack buffer given, pVoxels is an offset into it. Uploads at once and requests a render;
    // false while the viewer's OpenGL is not initialised yet. The slices draw it only as the
    // blend of the result map, with the box, scale and bias of the result's first run.
    bool setOpenGLVolume(int iWidth, int iHeight, int iDepth, const float *pVoxels, unsigned int uPixelBuffer = 0);
    // The transfer function for the OpenGL slices; uploaded by the next render when it changed.
    void setOpenGLLookupTable(const QVector<float4> &table);
    quiravelRendererGL *openGL() const { return m_pOpenGL; }

    // State of the buffering and rendering sides, for diagnostics and tests.
    bool isBuffering() const { return m_bBuffering; }
    bool isRendering() const { return m_bRendering; }
    bool isRenderRequested() const { return m_bRenderRequested; }
    int currentTime() const { return m_iCurrentTime; }
    const QMap<quiravelDataIndex, double> &resultMap() const { return m_mapResult; }
    int resultSlot() const { return m_iResultSlot; }
    // Buffering passes started so far.
    int passCount() const { return m_iPassCount; }
    // Ray casts and slice renders started so far, and the pictures of them shown.
    int renderCount() const { return m_iRenderCount; }
    int shownCount() const { return m_iShownCount; }
    quiravelCudaStream *bufferingStream() const { return m_pBufferingStream; }
    quiravelCudaStream *renderingStream() const { return m_pRenderingStream; }
    unsigned int displayedTexture() const { return m_uDisplayedTexture; }
    // While the camera moves (between the viewer's interaction signals) the CUDA path casts
    // smaller images, chosen to hold quiravelMovingFramesPerSecond (QUIRAVEL_MOVING_FRAME_MS
    // sets the frame time instead); once it stops, the full picture follows.
    bool isMoving() const { return m_bMoving; }
    // The size of the picture on screen and whether it is one of those smaller images.
    QSize displayedImageSize() const;
    bool isDisplayedCoarse() const { return m_bShownCoarse; }
    // The ray caster's cost, learnt from its casts.
    const quiravelCastCost &castCost() const { return m_castCost; }
    // Recorded after every ray cast; the next result copy waits for it.
    cudaEvent_t renderDoneEvent() const { return m_renderDone; }

signals:
    // The quantity asked for has changed (also when the spread cannot be had and the mean is
    // shown instead).
    void quantityChanged(quiravelRenderer::Quantity eQuantity);
    // A picture of another quantity or range is on screen now.
    void shownRangeChanged(const quiravelRenderer::ShownRange &range);

public slots:
    void setProjectionMatrix(const QMatrix4x4 &matProjection);
    void setModelViewMatrix(const QMatrix4x4 &matModelView);
    void setCurrentTime(int iTime);
    void setCurrentSequenceWeights(const quiravelWeights &weights);
    void setRenderMode(quiravelRenderer::RenderMode eMode);
    void setRenderModeToOpenGL();
    void setRenderModeToCuda();
    void setQuantity(quiravelRenderer::Quantity eQuantity);
    void setSpreadShown(bool bSpread);

    // The viewer's OpenGL phases; its context is current.
    virtual void initializeGL();
    virtual void resizeGL(int iWidth, int iHeight);
    virtual void paintGL();

    void update();
    void updateBuffer();

protected slots:
    void dataTaskAcquired(const quiravelDataIndex &index, const void *pData);
    void dataTaskStarted();
    void dataTaskFinished();
    void bufferFinished();
    void indexFinished();
    void resultFinished();
    void bufferingAborted();
    void bufferingFinished();
    void render();
    void renderingFinished();
    void renderCuda();
    void renderCudaFinished();
    void renderOpenGL();
    void renderOpenGLFinished();
    void shaderFileChanged(const QString &strPath);
    void updateShaders();
    void updateLookupTable(int iIndex);
    // The data model forgot its runs (a new load).
    void dataModelCleared();
    // The viewer's camera interactions.
    void cameraInteractionStarted();
    void cameraInteractionFinished();

private:
    // The spread pass takes each run's frames together: the first one delivered waits here
    // (its slot held) until the run's other one comes or the task has ended.
    struct SpreadRun
    {
        int iPending = 0;
        int iSlot = -1;
        double dWeight = 0.0;
    };
    void spreadVolume(const quiravelDataIndex &index, int iSlot, double dWeight, unsigned int uAllocation);
    void blendSpreadRun(int iFirst, double dFirst, int iSecond, double dSecond, unsigned int uAllocation);
    // The runs still waiting for their other frame enter with the one they have.
    void flushSpreadRuns();
    void recordSlotRelease(int iSlot, unsigned int uAllocation);
    // The range of the result as the next picture shows it, for the run that sets its scale.
    ShownRange resultRange(const quiravelCacheDescription &run) const;
    void showRange(const ShownRange &range);
    // A delivered volume and its weight in the blend.
    struct Waiting
    {
        quiravelDataIndex index;
        const void *pData = nullptr;
        double weight = 0.0;
    };
    // Uploads (unless on the GPU already) and blends the volume on the buffering stream; false
    // when no slot is free.
    bool blendVolume(const Waiting &volume);
    void reserveResultSlot();
    // Copies the blend into the result (or schedules a retry) once every volume is blended.
    void endPass();
    void releaseWaiting();
    void requestRender();
    void continueOpenGL();
    void releaseOpenGL();
    void scheduleBuffer();
    quiravelEnvironment *environment() const;
    quiravelCudaEvent *recordBufferingEvent(void (quiravelRenderer::*pSlot)());

    quiravelViewerWidget *m_pViewer = nullptr;
    QThreadPool *m_pPool = nullptr;
    RenderMode m_eActiveMode = RenderModeCuda;
    RenderMode m_eRequestedMode = RenderModeCuda;
    int m_iViewportWidth = 0;
    int m_iViewportHeight = 0;
    QMatrix4x4 m_matProjection;
    QMatrix4x4 m_matModelView;
    quiravelWeights m_weightsCurrent;
    int m_iCurrentTime = quiravelNoTime;
    QMap<quiravelDataIndex, double> m_mapBuffer;
    QMap<quiravelDataIndex, double> m_mapResult;
    int m_iResultSlot = -1;
    // The GPU store's allocation the result slot was reserved in.
    unsigned int m_uResultSlotAllocation = 0;
    // Whether the result slot (CUDA) or the volume texture (OpenGL) holds the blend of the
    // result map. Passes fill only the one of their mode, and a slot being copied into holds
    // nothing yet, so the other mode waits for a pass of its own.
    bool m_bSlotHoldsResult = false;
    bool m_bTextureHoldsResult = false;
    // Loads seen (clears of the data model); what a pass or a ray cast of an earlier one
    // delivers is dropped.
    unsigned int m_uLoad = 0;
    unsigned int m_uPassLoad = 0;
    unsigned int m_uRenderLoad = 0;
    int m_iRenderCount = 0;
    int m_iShownCount = 0;
    unsigned int m_uDisplayedTexture = 0;
    unsigned int m_uImageBuffer = 0;
    unsigned int m_uImageTexture = 0;
    int m_iImageWidth = 256;
    int m_iImageHeight = 256;
    int m_iImageTextureWidth = 0;
    int m_iImageTextureHeight = 0;
    // The smaller images cast while the camera moves have a pixel buffer and texture of their
    // own, so that the full picture's keep their size for the cast after the release.
    unsigned int m_uCoarseBuffer = 0;
    unsigned int m_uCoarseTexture = 0;
    int m_iCoarseWidth = 0;
    int m_iCoarseHeight = 0;
    int m_iCoarseTextureWidth = 0;
    int m_iCoarseTextureHeight = 0;
    bool m_bMoving = false;
    bool m_bCastCoarse = false;  // the cast under way
    bool m_bShownCoarse = false; // the picture on screen
    double m_dMovingFrameMs = 1000.0 / quiravelMovingFramesPerSecond;
    QElapsedTimer m_castClock;
    // Recorded before each cast's kernel; with the ray-cast event after it, the kernel's time.
    cudaEvent_t m_castStart = nullptr;
    quiravelCastCost m_castCost;
    unsigned int m_uVolumeBuffer = 0;
    size_t m_uVolumeBufferBytes = 0;
    int m_iBlendedCount = 0;
    int m_iPassCount = 0;
    // What the pass under way was built from: when the inputs differ at its end, or it asks
    // to be tried again, another pass follows.
    int m_iPassTime = quiravelNoTime;
    int m_iPassChannel = -1;
    quiravelWeights m_weightsPass;
    bool m_bRetry = false;
    Quantity m_eRequestedQuantity = QuantityMean;
    Quantity m_ePassQuantity = QuantityMean;
    Quantity m_eResultQuantity = QuantityMean;
    double m_dResultMaximum = 0.0;
    QHash<int, SpreadRun> m_hashSpreadRuns;
    double m_dSpreadWeight = 0.0;
    int m_iSpreadRuns = 0;
    // Slots of the pass held by spread runs waiting for their other frame (no event of theirs
    // is queued yet).
    int m_iSpreadParked = 0;
    // The range of the render under way, and of the picture on screen.
    ShownRange m_renderRange;
    ShownRange m_shownRange;
    // A volume of the pass under way found no free GPU slot.
    bool m_bSlotShortage = false;
    // A blend larger than the free slots goes in rounds: these volumes wait for a slot of the
    // pass to come free.
    QList<Waiting> m_listWaiting;
    // Blends of the pass whose slot is not back yet.
    int m_iPassSlotsInFlight = 0;
    bool m_bTaskDone = false;
    bool m_bPassEnded = true;
    // A pass is to be tried again once the GPU store has an idle slot.
    bool m_bRetryOnRelease = false;
    bool m_bBuffering = false;
    bool m_bDisplayedPremultiplied = false;
    bool m_bRenderRequested = false;
    bool m_bRendering = false;
    quiravelCudaRenderer *m_pRayCaster = nullptr;
    quiravelCudaStream *m_pBufferingStream = nullptr;
    quiravelCudaStream *m_pRenderingStream = nullptr;
    // Recorded on the rendering stream after every ray cast; the next result copy waits for
    // it, so a pass never overwrites the result slot under a render that reads it. Null when
    // it could not be created: the copy then waits for the rendering stream itself.
    cudaEvent_t m_renderDone = nullptr;
    QTimer *m_pRenderTimer = nullptr;
    bool m_bMatricesChanged = true;
    bool m_bLookupTableChangedCuda = true;
    bool m_bLookupTableChangedOpenGL = true;

    // OpenGL slices: the GL objects and shaders.
    quiravelRendererGL *m_pOpenGL = nullptr;
    QTimer *m_pShaderTimer = nullptr;
    // Draws the next piece of the slices under way, of about this many milliseconds
    // (QUIRAVEL_SLICE_PIECE_MS; 0 draws one slice per piece).
    QTimer *m_pSliceTimer = nullptr;
    double m_dSlicePieceMilliseconds = 30.0;
};
