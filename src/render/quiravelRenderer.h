#pragma once

#include "data/quiravelDataIndex.h"
#include "data/quiravelFloat4.h"
#include "data/quiravelWeights.h"

#include <QMap>
#include <QMatrix4x4>
#include <QObject>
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

// The time of no current time.
constexpr int quiravelNoTime = -2147483647 - 1;

// The volumes of the two frames around iTime for every run of the weights (normalised here),
// each with its share of the run's weight: the frame at or before the time gets
// w x (1 - (t - t0) / step), the one after w x (1 - (t1 - t) / step). Runs without a time
// step are left out; so is every index the data model rejects.
QMap<quiravelDataIndex, double> quiravelTimeWeights(const quiravelDataModel &model, const quiravelWeights &weights,
                                                    int iChannel, int iTime);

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

    explicit quiravelRenderer(QObject *pParent = nullptr);
    ~quiravelRenderer() override;

    // Called by the viewer's addRenderer: follows the viewer's matrices from now on.
    void setViewer(quiravelViewerWidget *pViewer);
    quiravelViewerWidget *viewer() const { return m_pViewer; }

    const QMatrix4x4 &projectionMatrix() const { return m_matProjection; }
    const QMatrix4x4 &modelViewMatrix() const { return m_matModelView; }
    RenderMode activeRenderMode() const { return m_eActiveMode; }
    RenderMode requestedRenderMode() const { return m_eRequestedMode; }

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
    // Recorded after every ray cast; the next result copy waits for it.
    cudaEvent_t renderDoneEvent() const { return m_renderDone; }

public slots:
    void setProjectionMatrix(const QMatrix4x4 &matProjection);
    void setModelViewMatrix(const QMatrix4x4 &matModelView);
    void setCurrentTime(int iTime);
    void setCurrentSequenceWeights(const quiravelWeights &weights);
    void setRenderMode(quiravelRenderer::RenderMode eMode);
    void setRenderModeToOpenGL();
    void setRenderModeToCuda();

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

private:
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
