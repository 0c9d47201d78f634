#include "render/quiravelRenderer.h"

#include "data/quiravelDataModel.h"
#include "data/quiravelDataTask.h"
#include "data/quiravelEnvironment.h"
#include "render/quiravelCudaBuffer.h"
#include "render/quiravelCudaRenderer.h"
#include "render/quiravelCudaStream.h"
#include "render/quiravelRendererGL.h"
#include "render/quiravelViewerWidget.h"

#include <cuda_gl_interop.h>

#include <QOpenGLContext>
#include <QThreadPool>
#include <QTimer>
#include <QVector3D>
#include <QtDebug>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Event values besides the index (0) and the slot (1): the GPU store's allocation the slot
// belongs to, and the host buffer the volume was handed out in.
constexpr int KeyAllocation = 2;
constexpr int KeyBuffer = 3;
// The pass a blend belongs to.
constexpr int KeyPass = 4;

} // namespace

QMap<quiravelDataIndex, double> quiravelTimeWeights(const quiravelDataModel &model, const quiravelWeights &weights,
                                                    int iChannel, int iTime)
{
    QMap<quiravelDataIndex, double> map;
    if (iChannel < 0)
        return map;
    const QList<quiravelCacheDescription> &runs = model.ensemble().sequences;
    const quiravelWeights normalized = weights.normalized();
    for (auto it = normalized.hash().cbegin(); it != normalized.hash().cend(); ++it) {
        if (it.key() < 0 || it.key() >= runs.size())
            continue;
        const quiravelCacheDescription &run = runs.at(it.key());
        if (run.timePerFrame == 0 || iChannel >= run.channels.size())
            continue;
        const double dWeight = it.value();
        const int64_t iStep = run.timePerFrame;
        // The time of the frame that the time falls in, on the run's own grid.
        const int64_t iTime0 = alignedTime(iTime, run.startTime, run.timePerFrame);
        const int64_t iTime1 = iTime0 + iStep;
        const QString &sChannel = run.channels.at(iChannel).ChannelName;
        const double dStep = double(iStep);
        if (iTime0 >= std::numeric_limits<int32_t>::min())
            map.insert(model.indexOf(run, sChannel, int32_t(iTime0)),
                       dWeight * (1.0 - double(iTime - iTime0) / dStep));
        if (iTime1 <= std::numeric_limits<int32_t>::max())
            map.insert(model.indexOf(run, sChannel, int32_t(iTime1)),
                       dWeight * (1.0 - double(iTime1 - iTime) / dStep));
    }
    for (auto it = map.begin(); it != map.end();) {
        if (model.isValid(it.key()))
            ++it;
        else
            it = map.erase(it);
    }
    return map;
}

QSize quiravelMovingImageSize(const QSize &viewport, double dNanosecondsPerPixel, double dBudgetMs, int iMinimum)
{
    const double dPixels = double(viewport.width()) * double(viewport.height());
    if (viewport.width() <= 0 || viewport.height() <= 0 || !(dNanosecondsPerPixel > 0.0) ||
        dPixels * dNanosecondsPerPixel <= dBudgetMs * 1e6)
        return viewport;
    // The largest factor 2^(-k/4) whose image fits the budget.
    const double dFactor = std::sqrt(std::max(dBudgetMs, 0.0) * 1e6 / dNanosecondsPerPixel / dPixels);
    const int iSteps = dFactor > 0.0 ? int(std::ceil(-4.0 * std::log2(dFactor) - 1e-9)) : 1 << 20;
    double dScale = std::exp2(-0.25 * std::min(iSteps, 1 << 20));
    const int iShorter = std::min(viewport.width(), viewport.height());
    const int iFloor = std::min(iMinimum, iShorter);
    dScale = std::max(dScale, double(iFloor) / double(iShorter));
    return QSize(std::max(1, std::min(viewport.width(), int(std::lround(viewport.width() * dScale)))),
                 std::max(1, std::min(viewport.height(), int(std::lround(viewport.height() * dScale)))));
}

void quiravelCastCost::add(double dPixels, double dKernelMs, double dTotalMs)
{
    if (!(dPixels > 0.0) || !(dKernelMs >= 0.0) || !(dTotalMs >= dKernelMs))
        return;
    const bool bFirst = !(dNanosecondsPerPixel > 0.0);
    const auto follow = [bFirst](double &dEstimate, double dValue) {
        dEstimate = bFirst ? dValue : 0.5 * (dEstimate + dValue);
    };
    if (bFirst || dPixels >= LearningPixels)
        follow(dNanosecondsPerPixel, std::max(dKernelMs - dFixedMs, 0.5 * dKernelMs) * 1e6 / dPixels);
    else
        follow(dFixedMs, std::max(0.0, dKernelMs - dNanosecondsPerPixel * dPixels * 1e-6));
    follow(dOverheadMs, dTotalMs - dKernelMs);
}

QSize quiravelCastCost::movingImage(const QSize &viewport, double dFrameMs) const
{
    const double dBudget = std::max(PixelsShare * dFrameMs, FrameShare * dFrameMs - dOverheadMs) - dFixedMs;
    return quiravelMovingImageSize(viewport, dNanosecondsPerPixel, dBudget);
}

quiravelRenderer::quiravelRenderer(QObject *pParent)
    : QObject(pParent)
    , m_pPool(new QThreadPool(this))
    , m_pRayCaster(new quiravelCudaRenderer(this))
    , m_pBufferingStream(new quiravelCudaStream(this))
    , m_pRenderingStream(new quiravelCudaStream(this))
    , m_pRenderTimer(new QTimer(this))
    , m_pOpenGL(new quiravelRendererGL(this))
    , m_pShaderTimer(new QTimer(this))
    , m_pSliceTimer(new QTimer(this))
{
    m_pPool->setMaxThreadCount(1);
    if (cudaEventCreate(&m_castStart) != cudaSuccess)
        m_castStart = nullptr; // the cast's whole time is taken as its pixels' then
    const cudaError_t eEvent = cudaEventCreate(&m_renderDone);
    if (eEvent != cudaSuccess) {
        m_renderDone = nullptr;
        qCritical("CUDA ERROR: the renderer's ray-cast event was not created (%s); result copies wait for "
                  "the ray cast synchronously",
                  cudaGetErrorString(eEvent));
    }
    connect(m_pBufferingStream, &quiravelCudaStream::finished, this, &quiravelRenderer::bufferingFinished);
    connect(m_pRenderingStream, &quiravelCudaStream::finished, this, &quiravelRenderer::renderingFinished);
    m_pRenderTimer->setInterval(0);
    connect(m_pRenderTimer, &QTimer::timeout, this, &quiravelRenderer::render);
    // Editors write a file in several steps: reload once they are done.
    m_pShaderTimer->setInterval(250);
    m_pShaderTimer->setSingleShot(true);
    connect(m_pShaderTimer, &QTimer::timeout, this, &quiravelRenderer::updateShaders);
    connect(m_pOpenGL, &quiravelRendererGL::shaderFileChanged, this, &quiravelRenderer::shaderFileChanged);
    m_pSliceTimer->setInterval(0);
    m_pSliceTimer->setSingleShot(true);
    bool bPieceSet = false;
    const double dPiece = qEnvironmentVariable("QUIRAVEL_SLICE_PIECE_MS").toDouble(&bPieceSet);
    if (bPieceSet && dPiece >= 0.0)
        m_dSlicePieceMilliseconds = dPiece;
    connect(m_pSliceTimer, &QTimer::timeout, this, [this] { continueOpenGL(); });
    bool bFrameSet = false;
    const double dFrame = qEnvironmentVariable("QUIRAVEL_MOVING_FRAME_MS").toDouble(&bFrameSet);
    if (bFrameSet && dFrame > 0.0)
        m_dMovingFrameMs = dFrame;
}

quiravelRenderer::~quiravelRenderer()
{
    // A running task still delivers to this object: let it end first.
    m_pPool->waitForDone();
    if (m_renderDone)
        cudaEventDestroy(m_renderDone);
    if (m_castStart)
        cudaEventDestroy(m_castStart);
}

quiravelEnvironment *quiravelRenderer::environment() const
{
    return m_pViewer ? m_pViewer->environment() : nullptr;
}

void quiravelRenderer::setViewer(quiravelViewerWidget *pViewer)
{
    m_pViewer = pViewer;
    if (!m_pViewer)
        return;
    m_iViewportWidth = m_pViewer->width();
    m_iViewportHeight = m_pViewer->height();
    // Queued: a drag publishes many matrices, the renderer only needs the latest when it draws.
    connect(m_pViewer, &quiravelViewerWidget::projectionMatrixChanged, this, &quiravelRenderer::setProjectionMatrix,
            Qt::QueuedConnection);
    connect(m_pViewer, &quiravelViewerWidget::modelViewMatrixChanged, this, &quiravelRenderer::setModelViewMatrix,
            Qt::QueuedConnection);
    // Direct: the matrices of a drag arrive queued after its start, and its end asks for the
    // full picture after its last matrix.
    connect(m_pViewer, &quiravelViewerWidget::interactionStarted, this, &quiravelRenderer::cameraInteractionStarted);
    connect(m_pViewer, &quiravelViewerWidget::interactionFinished, this, &quiravelRenderer::cameraInteractionFinished,
            Qt::QueuedConnection);
    setProjectionMatrix(m_pViewer->projectionMatrix());
    setModelViewMatrix(m_pViewer->modelViewMatrix());
    quiravelEnvironment *pEnvironment = environment();
    if (!pEnvironment)
        return;
    connect(pEnvironment, &quiravelEnvironment::currentTimeChanged, this, &quiravelRenderer::setCurrentTime,
            Qt::QueuedConnection);
    connect(pEnvironment, &quiravelEnvironment::currentSequenceWeightsChanged, this,
            &quiravelRenderer::setCurrentSequenceWeights);
    connect(pEnvironment, &quiravelEnvironment::lookupTableChanged, this, &quiravelRenderer::updateLookupTable,
            Qt::QueuedConnection);
    // Direct: the load that clears the model goes on at once to re-allocate the GPU slots.
    connect(pEnvironment->dataModel(), &quiravelDataModel::cleared, this, &quiravelRenderer::dataModelCleared,
            Qt::UniqueConnection);
    connect(pEnvironment->cudaBuffer(), &quiravelCudaBuffer::slotReleased, this, [this] {
        if (!m_bRetryOnRelease)
            return;
        m_bRetryOnRelease = false;
        scheduleBuffer();
    });
    setCurrentTime(pEnvironment->getCurrentTime());
    setCurrentSequenceWeights(pEnvironment->getCurrentSequenceWeights());
}

void quiravelRenderer::setCurrentTime(int iTime)
{
    if (iTime == m_iCurrentTime)
        return;
    m_iCurrentTime = iTime;
    scheduleBuffer();
}

void quiravelRenderer::setCurrentSequenceWeights(const quiravelWeights &weights)
{
    if (weights == m_weightsCurrent)
        return;
    m_weightsCurrent = weights;
    scheduleBuffer();
}

void quiravelRenderer::dataModelCleared()
{
    // A new load: the runs, the resident volumes and (once its first run is added) the GPU
    // slots are new. What was blended from the old runs is neither kept nor drawn; a pass or a
    // ray cast of them that ends later is dropped.
    ++m_uLoad;
    releaseWaiting();
    m_bRetryOnRelease = false;
    m_mapResult.clear();
    m_bSlotHoldsResult = false;
    m_bTextureHoldsResult = false;
    m_uDisplayedTexture = 0;
    m_pOpenGL->cancelRender();
    if (m_pViewer)
        m_pViewer->update();
    // The weights, time and channel stay: the new runs get a pass of their own.
    if (m_bBuffering)
        m_bRetry = true;
    else
        scheduleBuffer();
}

void quiravelRenderer::scheduleBuffer()
{
    QTimer::singleShot(0, this, &quiravelRenderer::updateBuffer);
}

void quiravelRenderer::updateLookupTable(int)
{
    m_bLookupTableChangedCuda = true;
    m_bLookupTableChangedOpenGL = true;
    requestRender();
}

void quiravelRenderer::setProjectionMatrix(const QMatrix4x4 &matProjection)
{
    if (matProjection == m_matProjection)
        return;
    m_matProjection = matProjection;
    m_bMatricesChanged = true;
    requestRender();
}

void quiravelRenderer::setModelViewMatrix(const QMatrix4x4 &matModelView)
{
    if (matModelView == m_matModelView)
        return;
    m_matModelView = matModelView;
    m_bMatricesChanged = true;
    requestRender();
}

void quiravelRenderer::setRenderMode(quiravelRenderer::RenderMode eMode)
{
    m_eRequestedMode = eMode;
    updateBuffer();
}

void quiravelRenderer::setQuantity(quiravelRenderer::Quantity eQuantity)
{
    if (eQuantity == m_eRequestedQuantity)
        return;
    m_eRequestedQuantity = eQuantity;
    emit quantityChanged(eQuantity);
    updateBuffer();
}

void quiravelRenderer::setSpreadShown(bool bSpread)
{
    setQuantity(bSpread ? QuantitySpread : QuantityMean);
}

void quiravelRenderer::setRenderModeToOpenGL()
{
    setRenderMode(RenderModeOpenGL);
}

void quiravelRenderer::setRenderModeToCuda()
{
    setRenderMode(RenderModeCuda);
}

void quiravelRenderer::updateBuffer()
{
    if (m_bBuffering) {
        // The pass's end looks whether its inputs are still the current ones.
        m_bRenderRequested = true;
        return;
    }
    // A render under way finishes in its mode and then calls here again.
    if (!m_bRendering && m_eActiveMode != m_eRequestedMode) {
        m_eActiveMode = m_eRequestedMode;
        // The new mode draws once its own copy holds the current blend: until the pass below
        // ends, the other mode's picture of it stays.
        requestRender();
    }
    quiravelEnvironment *pEnvironment = environment();
    if (!pEnvironment || m_iCurrentTime == quiravelNoTime || pEnvironment->getCurrentChannelIndex() < 0)
        return;
    m_bRenderRequested = true;
    quiravelDataModel *pModel = pEnvironment->dataModel();
    const QMap<quiravelDataIndex, double> map =
        quiravelTimeWeights(*pModel, m_weightsCurrent, pEnvironment->getCurrentChannelIndex(), m_iCurrentTime);
    if (map.isEmpty()) {
        requestRender();
        return;
    }
    if (m_eRequestedQuantity == QuantitySpread && !pEnvironment->cudaBuffer()->prepareSpread()) {
        qCritical("CUDA ERROR: no memory for the spread of the blended runs; the 3D view shows their mean");
        m_eRequestedQuantity = QuantityMean;
        emit quantityChanged(QuantityMean);
    }
    m_ePassQuantity = m_eRequestedQuantity;
    m_hashSpreadRuns.clear();
    m_dSpreadWeight = 0.0;
    m_iSpreadRuns = 0;
    m_iSpreadParked = 0;
    if (m_ePassQuantity == QuantitySpread)
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            ++m_hashSpreadRuns[it.key().getSequence()].iPending;
    m_bBuffering = true;
    m_iPassTime = m_iCurrentTime;
    m_iPassChannel = pEnvironment->getCurrentChannelIndex();
    m_weightsPass = m_weightsCurrent;
    m_bRetry = false;
    m_bSlotShortage = false;
    m_bTaskDone = false;
    m_bPassEnded = false;
    m_iPassSlotsInFlight = 0;
    ++m_iPassCount;
    m_uPassLoad = m_uLoad;
    m_mapBuffer = map;
    // Before the pass's volumes take the free slots.
    reserveResultSlot();
    auto *pTask = new quiravelDataAcquireTask(pModel, pModel->requests(map.keys()));
    connect(pTask, &quiravelDataTask::started, this, &quiravelRenderer::dataTaskStarted, Qt::QueuedConnection);
    connect(pTask, &quiravelDataAcquireTask::acquired, this, &quiravelRenderer::dataTaskAcquired,
            Qt::QueuedConnection);
    connect(pTask, &quiravelDataTask::finished, this, &quiravelRenderer::dataTaskFinished, Qt::QueuedConnection);
    m_pPool->start(pTask);
}

quiravelCudaEvent *quiravelRenderer::recordBufferingEvent(void (quiravelRenderer::*pSlot)())
{
    auto *pEvent = new quiravelCudaEvent(this);
    connect(pEvent, &quiravelCudaEvent::triggered, this, pSlot);
    return pEvent;
}

void quiravelRenderer::dataTaskStarted()
{
    m_iBlendedCount = 0;
}

void quiravelRenderer::dataTaskAcquired(const quiravelDataIndex &index, const void *pData)
{
    quiravelEnvironment *pEnvironment = environment();
    quiravelDataModel *pModel = pEnvironment->dataModel();
    // A volume of the old runs, or one handed out before a new load (the index means another
    // volume now, of another size maybe), is handed back unused.
    if (m_uPassLoad != m_uLoad || !pModel->isCurrentBuffer(index, pData)) {
        pModel->release(index, pData);
        return;
    }
    const Waiting volume{index, pData, m_mapBuffer.value(index, 0.0)};
    // Volumes wait their turn behind those that found no slot yet.
    if (!m_listWaiting.isEmpty() || !blendVolume(volume)) {
        // A spread run's first frame holds its slot until the other comes: when only such slots
        // are left, they enter alone so that theirs come free.
        if (m_iPassSlotsInFlight == m_iSpreadParked && m_iSpreadParked > 0)
            flushSpreadRuns();
        if (m_iPassSlotsInFlight > 0) {
            // A slot of this pass comes free once its blend has run: the volume is blended then,
            // in a later round on the same stream.
            m_listWaiting.append(volume);
            m_pBufferingStream->start();
        } else {
            // Every slot is held by others (thumbnails): the pass is tried again when one is
            // released.
            pModel->release(index, pData);
            m_bSlotShortage = true;
        }
    }
}

bool quiravelRenderer::blendVolume(const Waiting &volume)
{
    quiravelEnvironment *pEnvironment = environment();
    quiravelCudaBuffer *pStore = pEnvironment->cudaBuffer();
    quiravelDataModel *pModel = pEnvironment->dataModel();
    const cudaStream_t stream = m_pBufferingStream->stream();
    const unsigned int uAllocation = pStore->allocation();
    int iSlot = pStore->findSlot(volume.index);
    if (iSlot >= 0) {
        pModel->release(volume.index, volume.pData);
    } else {
        iSlot = pStore->acquireSlot(volume.index);
        if (iSlot < 0)
            return false;
        pStore->upload(iSlot, volume.pData, stream);
        quiravelCudaEvent *pEvent = recordBufferingEvent(&quiravelRenderer::indexFinished);
        pEvent->setValue(0, QVariant::fromValue(volume.index));
        pEvent->setValue(1, iSlot);
        pEvent->setValue(KeyAllocation, uAllocation);
        pEvent->setValue(KeyBuffer, QVariant::fromValue(quintptr(volume.pData)));
        m_pBufferingStream->record(pEvent);
    }
    ++m_iBlendedCount;
    ++m_iPassSlotsInFlight;
    if (m_ePassQuantity == QuantitySpread) {
        spreadVolume(volume.index, iSlot, volume.weight, uAllocation);
        return true;
    }
    if (m_iBlendedCount == 1)
        pStore->multiplyReplace(iSlot, float(volume.weight), stream);
    else
        pStore->multiplyAdd(iSlot, float(volume.weight), stream);
    recordSlotRelease(iSlot, uAllocation);
    return true;
}

void quiravelRenderer::spreadVolume(const quiravelDataIndex &index, int iSlot, double dWeight,
                                    unsigned int uAllocation)
{
    SpreadRun &run = m_hashSpreadRuns[index.getSequence()];
    --run.iPending;
    if (run.iSlot < 0 && run.iPending > 0) {
        run.iSlot = iSlot;
        run.dWeight = dWeight;
        ++m_iSpreadParked;
        return;
    }
    if (run.iSlot < 0) {
        blendSpreadRun(iSlot, dWeight, -1, 0.0, uAllocation);
    } else {
        blendSpreadRun(run.iSlot, run.dWeight, iSlot, dWeight, uAllocation);
        run.iSlot = -1;
        --m_iSpreadParked;
    }
}

void quiravelRenderer::flushSpreadRuns()
{
    // Runs whose other frame never came (not read), or waits for a slot that only they could
    // give back, enter with the frame they have.
    const unsigned int uAllocation = environment()->cudaBuffer()->allocation();
    for (auto it = m_hashSpreadRuns.begin(); it != m_hashSpreadRuns.end(); ++it)
        if (it->iSlot >= 0) {
            blendSpreadRun(it->iSlot, it->dWeight, -1, 0.0, uAllocation);
            it->iSlot = -1;
        }
    m_iSpreadParked = 0;
}

void quiravelRenderer::blendSpreadRun(int iFirst, double dFirst, int iSecond, double dSecond,
                                      unsigned int uAllocation)
{
    quiravelCudaBuffer *pStore = environment()->cudaBuffer();
    const cudaStream_t stream = m_pBufferingStream->stream();
    const quiravelSpreadStep step = quiravelSpreadStepFor(m_iSpreadRuns == 0, m_dSpreadWeight, dFirst, dSecond);
    if (step.kind == quiravelSpreadStep::Replace)
        pStore->spreadReplace(iFirst, iSecond, step.fFirst, step.fSecond, stream);
    else if (step.kind == quiravelSpreadStep::Add)
        pStore->spreadAdd(iFirst, iSecond, step.fFirst, step.fSecond, step.fShare, step.fSquareShare, stream);
    if (step.kind != quiravelSpreadStep::Skip)
        ++m_iSpreadRuns;
    m_dSpreadWeight = step.dAfter;
    recordSlotRelease(iFirst, uAllocation);
    if (iSecond >= 0)
        recordSlotRelease(iSecond, uAllocation);
}

void quiravelRenderer::recordSlotRelease(int iSlot, unsigned int uAllocation)
{
    quiravelCudaEvent *pEvent = recordBufferingEvent(&quiravelRenderer::bufferFinished);
    pEvent->setValue(0, iSlot);
    pEvent->setValue(KeyAllocation, uAllocation);
    pEvent->setValue(KeyPass, m_iPassCount);
    m_pBufferingStream->record(pEvent);
}

void quiravelRenderer::reserveResultSlot()
{
    // Kept from now on: the slot stays "being written" so that nobody else takes it. A new
    // load allocates the slots again, which ends the reservation.
    quiravelCudaBuffer *pStore = environment()->cudaBuffer();
    const unsigned int uAllocation = pStore->allocation();
    if (m_iResultSlot >= 0 && m_uResultSlotAllocation != uAllocation) {
        m_iResultSlot = -1;
        m_bSlotHoldsResult = false;
    }
    if (m_iResultSlot < 0) {
        m_iResultSlot = pStore->acquireSlot(quiravelDataIndex::fromValue(-1));
        m_uResultSlotAllocation = uAllocation;
    }
}

void quiravelRenderer::releaseWaiting()
{
    quiravelDataModel *pModel = environment()->dataModel();
    for (const Waiting &volume : std::as_const(m_listWaiting))
        pModel->release(volume.index, volume.pData);
    m_listWaiting.clear();
}

void quiravelRenderer::dataTaskFinished()
{
    m_bTaskDone = true;
    // The volumes still waiting for a slot end the pass once blended.
    if (m_listWaiting.isEmpty())
        endPass();
}

void quiravelRenderer::endPass()
{
    quiravelEnvironment *pEnvironment = environment();
    quiravelCudaBuffer *pStore = pEnvironment->cudaBuffer();
    const cudaStream_t stream = m_pBufferingStream->stream();
    m_bPassEnded = true;
    if (m_uPassLoad != m_uLoad) {
        // Blended from the old runs: its events still give back what they hold, then the pass
        // for the new runs follows. Spread runs still waiting held slots of the old load.
        m_hashSpreadRuns.clear();
        m_iSpreadParked = 0;
        m_bRetry = true;
        m_pBufferingStream->start();
        return;
    }
    flushSpreadRuns();
    m_hashSpreadRuns.clear();
    reserveResultSlot();
    // Thumbnails hold slots for a short while only: a pass that lost volumes for want of a slot
    // is tried again whole once one is released.
    const bool bRetry = m_bSlotShortage || m_iResultSlot < 0;
    if (bRetry || m_iBlendedCount == 0) {
        // The blends recorded so far still give their slots back before the pass ends. With
        // nothing to retry, the next change of the inputs tries again.
        if (bRetry)
            m_pBufferingStream->record(recordBufferingEvent(&quiravelRenderer::bufferingAborted));
    } else {
        // Frames that could not be read (or a blend larger than the slots) are left out: the
        // picture shows what was delivered.
        if (m_ePassQuantity == QuantitySpread)
            pStore->spreadFinish(quiravelSpreadInverseWeight(m_dSpreadWeight), stream);
        if (m_eActiveMode == RenderModeOpenGL) {
            const size_t uBytes = size_t(pStore->width()) * pStore->height() * pStore->depth() * sizeof(float);
            m_pViewer->makeCurrent();
            if (uBytes != m_uVolumeBufferBytes && m_uVolumeBuffer) {
                cudaGLUnregisterBufferObject(m_uVolumeBuffer);
                quiravelRendererGL::resizePixelBuffer(m_uVolumeBuffer, uBytes);
                cudaGLRegisterBufferObject(m_uVolumeBuffer);
                m_uVolumeBufferBytes = uBytes;
            }
            void *pDevice = nullptr;
            if (m_uVolumeBuffer && cudaGLMapBufferObjectAsync(&pDevice, m_uVolumeBuffer, stream) == cudaSuccess) {
                pStore->copyBufferTo(pDevice, stream);
                cudaGLUnmapBufferObjectAsync(m_uVolumeBuffer, stream);
            }
        } else {
            // The one ordering rule of the result slot: the copy waits for every ray cast
            // queued before it, and no ray cast starts until the copy has ended.
            if (m_renderDone)
                cudaStreamWaitEvent(stream, m_renderDone, 0);
            else if (m_bRendering)
                cudaStreamSynchronize(m_pRenderingStream->stream());
            m_bSlotHoldsResult = false;
            pStore->copyBufferToSlot(m_iResultSlot, stream);
        }
        m_pBufferingStream->record(recordBufferingEvent(&quiravelRenderer::resultFinished));
    }
    m_pBufferingStream->start();
}

void quiravelRenderer::indexFinished()
{
    auto *pEvent = qobject_cast<quiravelCudaEvent *>(sender());
    quiravelEnvironment *pEnvironment = environment();
    // A slot of an earlier allocation is gone; the host volume is handed back all the same.
    pEnvironment->cudaBuffer()->finishWrite(pEvent->value(1).toInt(), pEvent->value(KeyAllocation).toUInt());
    pEnvironment->dataModel()->release(pEvent->value(0).value<quiravelDataIndex>(),
                                       reinterpret_cast<const void *>(pEvent->value(KeyBuffer).value<quintptr>()));
}

void quiravelRenderer::bufferFinished()
{
    auto *pEvent = qobject_cast<quiravelCudaEvent *>(sender());
    environment()->cudaBuffer()->releaseSlot(pEvent->value(0).toInt(), pEvent->value(KeyAllocation).toUInt());
    if (pEvent->value(KeyPass).toInt() != m_iPassCount || m_bPassEnded)
        return;
    --m_iPassSlotsInFlight;
    // The next round: volumes that waited take the slots that came free.
    while (!m_listWaiting.isEmpty() && blendVolume(m_listWaiting.first()))
        m_listWaiting.removeFirst();
    if (!m_listWaiting.isEmpty() && m_iPassSlotsInFlight == m_iSpreadParked && m_iSpreadParked > 0)
        flushSpreadRuns();
    if (!m_listWaiting.isEmpty() && m_iPassSlotsInFlight == 0) {
        // Nothing of this pass is in flight any more and still no slot: others hold them all.
        releaseWaiting();
        m_bSlotShortage = true;
    }
    if (m_listWaiting.isEmpty() && m_bTaskDone)
        endPass();
}

void quiravelRenderer::resultFinished()
{
    if (m_uPassLoad != m_uLoad) {
        m_mapBuffer.clear();
        return;
    }
    quiravelEnvironment *pEnvironment = environment();
    if (m_eActiveMode == RenderModeOpenGL) {
        quiravelCudaBuffer *pStore = pEnvironment->cudaBuffer();
        m_bTextureHoldsResult = setOpenGLVolume(int(pStore->width()), int(pStore->height()), int(pStore->depth()),
                                                nullptr, m_uVolumeBuffer);
        // The slot still holds an older blend: a switch to CUDA waits for a pass of its own.
        m_bSlotHoldsResult = false;
    } else {
        m_bSlotHoldsResult = m_uResultSlotAllocation == pEnvironment->cudaBuffer()->allocation();
        m_bTextureHoldsResult = false;
    }
    m_eResultQuantity = m_ePassQuantity;
    m_dResultMaximum = m_ePassQuantity == QuantitySpread ? double(pEnvironment->cudaBuffer()->spreadMaximum()) : 0.0;
    m_mapResult = m_mapBuffer;
    m_mapBuffer.clear();
    requestRender();
}

void quiravelRenderer::bufferingAborted()
{
    m_bRetry = true;
}

void quiravelRenderer::bufferingFinished()
{
    // The stream polled early for the rounds of a large blend and ran dry before the pass ended.
    if (!m_bPassEnded)
        return;
    m_bBuffering = false;
    m_mapBuffer.clear();
    quiravelEnvironment *pEnvironment = environment();
    const bool bChanged = m_iPassTime != m_iCurrentTime || m_weightsPass != m_weightsCurrent ||
                          m_ePassQuantity != m_eRequestedQuantity ||
                          (pEnvironment && m_iPassChannel != pEnvironment->getCurrentChannelIndex()) ||
                          (m_eActiveMode != m_eRequestedMode && !m_bRendering);
    if (m_bRetry || bChanged) {
        m_bRetry = false;
        // A pass that lost volumes to slots others hold is tried again once one comes free.
        if (!bChanged && (m_bSlotShortage || m_iResultSlot < 0) && pEnvironment &&
            pEnvironment->cudaBuffer()->idleSlotCount() == 0) {
            m_bRetryOnRelease = true;
            return;
        }
        scheduleBuffer();
    }
}

void quiravelRenderer::update()
{
    requestRender();
}

void quiravelRenderer::requestRender()
{
    m_bRenderRequested = true;
    m_pRenderTimer->start();
}

void quiravelRenderer::render()
{
    if (m_eActiveMode == RenderModeOpenGL) {
        quiravelEnvironment *pEnvironment = environment();
        if (m_bLookupTableChangedOpenGL && pEnvironment && pEnvironment->numberOfLookupTables() > 0) {
            const QVector<float4> table = pEnvironment->getLookupTable(0);
            m_pOpenGL->setLookupTable(reinterpret_cast<const float *>(table.constData()), int(table.size()));
            m_bLookupTableChangedOpenGL = false;
        }
        renderOpenGL();
    } else {
        renderCuda();
    }
}

void quiravelRenderer::renderCuda()
{
    m_pRenderTimer->stop();
    // Only a slot that holds the current result is cast: not while a blend is copied into it,
    // not after passes in OpenGL mode, not from an earlier allocation. The request stays for
    // the pass that fills it.
    if (m_bRendering || !m_bRenderRequested || m_mapResult.isEmpty() || m_iResultSlot < 0 || !m_bSlotHoldsResult ||
        !m_pViewer || !m_uImageBuffer)
        return;
    quiravelEnvironment *pEnvironment = environment();
    quiravelDataModel *pModel = pEnvironment->dataModel();
    const quiravelDataIndex first = m_mapResult.firstKey();
    if (!pModel->isValid(first) || m_uResultSlotAllocation != pEnvironment->cudaBuffer()->allocation())
        return;
    const quiravelCacheDescription &run = pModel->sequenceOf(first);
    m_bRendering = true;
    m_bRenderRequested = false;
    m_uRenderLoad = m_uLoad;
    ++m_iRenderCount;
    m_pViewer->makeCurrent();
    if (m_iViewportWidth > 0 && m_iViewportHeight > 0 &&
        (m_iViewportWidth != m_iImageWidth || m_iViewportHeight != m_iImageHeight)) {
        cudaGLUnregisterBufferObject(m_uImageBuffer);
        quiravelRendererGL::resizePixelBuffer(m_uImageBuffer, size_t(m_iViewportWidth) * m_iViewportHeight * 4);
        cudaGLRegisterBufferObject(m_uImageBuffer);
        m_iImageWidth = m_iViewportWidth;
        m_iImageHeight = m_iViewportHeight;
    }
    // While the camera moves, an image small enough for the frame rate.
    const QSize full(m_iImageWidth, m_iImageHeight);
    const QSize cast = m_bMoving ? m_castCost.movingImage(full, m_dMovingFrameMs) : full;
    m_bCastCoarse = cast != full;
    if (m_bCastCoarse && (cast.width() != m_iCoarseWidth || cast.height() != m_iCoarseHeight || !m_uCoarseBuffer)) {
        const size_t uBytes = size_t(cast.width()) * cast.height() * 4;
        if (m_uCoarseBuffer) {
            cudaGLUnregisterBufferObject(m_uCoarseBuffer);
            quiravelRendererGL::resizePixelBuffer(m_uCoarseBuffer, uBytes);
        } else {
            m_uCoarseBuffer = quiravelRendererGL::createPixelBuffer(uBytes);
            m_uCoarseTexture = quiravelRendererGL::createTexture();
        }
        cudaGLRegisterBufferObject(m_uCoarseBuffer);
        // The cast writes every pixel: its mapping need not read the buffer back (and wait for
        // the paint that reads it).
        cudaGLSetBufferObjectMapFlags(m_uCoarseBuffer, cudaGLMapFlagsWriteDiscard);
        m_iCoarseWidth = cast.width();
        m_iCoarseHeight = cast.height();
    }
    const unsigned int uCastBuffer = m_bCastCoarse ? m_uCoarseBuffer : m_uImageBuffer;
    if (m_bMatricesChanged) {
        m_pRayCaster->setMatrix(m_matProjection * m_matModelView);
        m_bMatricesChanged = false;
    }
    m_pRayCaster->setBoundingBox(QVector3D(0.0f, 0.0f, 0.0f),
                                 QVector3D(float(run.resolutionW), float(run.resolutionH), float(run.resolutionD)));
    m_renderRange = resultRange(run);
    m_pRayCaster->setScaleBias(m_renderRange.dScale, m_renderRange.dBias);
    if (m_bLookupTableChangedCuda && pEnvironment->numberOfLookupTables() > 0) {
        const QVector<float4> table = pEnvironment->getLookupTable(0);
        m_pRayCaster->setTransferFunction(table.constData(), int(table.size()));
        m_bLookupTableChangedCuda = false;
    }
    const cudaStream_t stream = m_pRenderingStream->stream();
    void *pPixels = nullptr;
    m_castClock.start();
    if (cudaGLMapBufferObjectAsync(&pPixels, uCastBuffer, stream) == cudaSuccess) {
        if (m_castStart)
            cudaEventRecord(m_castStart, stream);
        m_pRayCaster->render(pEnvironment->cudaBuffer(), m_iResultSlot, static_cast<unsigned int *>(pPixels),
                             unsigned(cast.width()), unsigned(cast.height()), stream);
        if (m_renderDone)
            cudaEventRecord(m_renderDone, stream);
        cudaGLUnmapBufferObjectAsync(uCastBuffer, stream);
    }
    auto *pEvent = new quiravelCudaEvent(this);
    connect(pEvent, &quiravelCudaEvent::triggered, this, &quiravelRenderer::renderCudaFinished);
    m_pRenderingStream->record(pEvent);
    m_pRenderingStream->start();
}

void quiravelRenderer::renderCudaFinished()
{
    // A picture of the old runs is not shown.
    if (!m_pViewer || !m_uImageTexture || m_uRenderLoad != m_uLoad)
        return;
    // The cost per pixel of this cast sizes the next ones while the camera moves; it changes
    // with the view, so the latest cast counts most.
    const int iWidth = m_bCastCoarse ? m_iCoarseWidth : m_iImageWidth;
    const int iHeight = m_bCastCoarse ? m_iCoarseHeight : m_iImageHeight;
    if (m_castClock.isValid() && iWidth > 0 && iHeight > 0) {
        const double dTotalMs = double(m_castClock.nsecsElapsed()) / 1e6;
        float fKernelMs = 0.0f;
        const bool bKernel = m_castStart && m_renderDone &&
                             cudaEventElapsedTime(&fKernelMs, m_castStart, m_renderDone) == cudaSuccess &&
                             fKernelMs >= 0.0f && double(fKernelMs) <= dTotalMs;
        if (!bKernel)
            cudaGetLastError(); // an event another stream re-recorded (tests) times nothing
        m_castCost.add(double(iWidth) * iHeight, bKernel ? double(fKernelMs) : dTotalMs, dTotalMs);
    }
    m_pViewer->makeCurrent();
    int &iTextureWidth = m_bCastCoarse ? m_iCoarseTextureWidth : m_iImageTextureWidth;
    int &iTextureHeight = m_bCastCoarse ? m_iCoarseTextureHeight : m_iImageTextureHeight;
    const bool bDefine = iTextureWidth != iWidth || iTextureHeight != iHeight;
    iTextureWidth = iWidth;
    iTextureHeight = iHeight;
    const unsigned int uTexture = m_bCastCoarse ? m_uCoarseTexture : m_uImageTexture;
    quiravelRendererGL::copyImage(uTexture, m_bCastCoarse ? m_uCoarseBuffer : m_uImageBuffer, iWidth, iHeight,
                                  bDefine);
    m_uDisplayedTexture = uTexture;
    m_bShownCoarse = m_bCastCoarse;
    m_bDisplayedPremultiplied = false;
    ++m_iShownCount;
    showRange(m_renderRange);
    m_pViewer->update();
    // The camera stopped while this one was cast: the full picture follows.
    if (m_bShownCoarse && !m_bMoving)
        requestRender();
}

QSize quiravelRenderer::displayedImageSize() const
{
    if (!m_uDisplayedTexture)
        return QSize();
    if (m_uDisplayedTexture == m_uImageTexture)
        return QSize(m_iImageTextureWidth, m_iImageTextureHeight);
    if (m_uDisplayedTexture == m_uCoarseTexture)
        return QSize(m_iCoarseTextureWidth, m_iCoarseTextureHeight);
    return QSize(m_pOpenGL->framebufferWidth(), m_pOpenGL->framebufferHeight());
}

void quiravelRenderer::cameraInteractionStarted()
{
    m_bMoving = true;
}

void quiravelRenderer::cameraInteractionFinished()
{
    if (!m_bMoving)
        return;
    m_bMoving = false;
    // The full picture of where the camera stopped; a cast under way is shown first.
    if (m_bShownCoarse || (m_bRendering && m_bCastCoarse))
        requestRender();
}

quiravelRenderer::ShownRange quiravelRenderer::resultRange(const quiravelCacheDescription &run) const
{
    ShownRange range;
    range.quantity = m_eResultQuantity;
    range.dScale = run.densityScale;
    range.dBias = run.opacityInputBias;
    if (m_eResultQuantity == QuantitySpread) {
        range.dMaximum = m_dResultMaximum;
        // Below the smallest normal float its inverse would not be finite.
        if (m_dResultMaximum >= double(std::numeric_limits<float>::min()))
            range.dScale = 1.0 / m_dResultMaximum;
    }
    return range;
}

void quiravelRenderer::showRange(const ShownRange &range)
{
    if (range == m_shownRange)
        return;
    m_shownRange = range;
    emit shownRangeChanged(m_shownRange);
}

void quiravelRenderer::renderingFinished()
{
    m_bRendering = false;
    if (m_eActiveMode != m_eRequestedMode)
        updateBuffer();
    else if (m_bRenderRequested && m_eActiveMode == RenderModeCuda)
        // The next cast starts now, before the viewer paints the picture just copied, so that
        // the two overlap while the camera moves.
        renderCuda();
    else if (m_bRenderRequested)
        m_pRenderTimer->start();
}

bool quiravelRenderer::setOpenGLVolume(int iWidth, int iHeight, int iDepth, const float *pVoxels,
                                       unsigned int uPixelBuffer)
{
    if (!m_pViewer || !m_pOpenGL->isInitialized())
        return false;
    m_pViewer->makeCurrent();
    m_pOpenGL->uploadVolume(iWidth, iHeight, iDepth, pVoxels, uPixelBuffer);
    requestRender();
    return true;
}

void quiravelRenderer::setOpenGLLookupTable(const QVector<float4> &table)
{
    static_assert(sizeof(float4) == 4 * sizeof(float), "a table entry is four packed floats");
    m_pOpenGL->setLookupTable(reinterpret_cast<const float *>(table.constData()), int(table.size()));
    requestRender();
}

void quiravelRenderer::renderOpenGL()
{
    m_pRenderTimer->stop();
    // As the ray cast: only a volume texture that holds the current result, with the box,
    // scale and bias of the result's first run as the data model has it now.
    if (m_bRendering || !m_bRenderRequested || !m_pViewer || !m_pOpenGL->isLinked() || !m_pOpenGL->hasVolume() ||
        m_mapResult.isEmpty() || !m_bTextureHoldsResult)
        return;
    quiravelDataModel *pModel = environment()->dataModel();
    const quiravelDataIndex first = m_mapResult.firstKey();
    if (!pModel->isValid(first))
        return;
    const quiravelCacheDescription &run = pModel->sequenceOf(first);
    m_bRendering = true;
    m_bRenderRequested = false;
    ++m_iRenderCount;
    m_pViewer->makeCurrent();
    quiravelSliceFrame frame;
    frame.pProjection = m_matProjection.constData();
    frame.pModelView = m_matModelView.constData();
    frame.iWidth = int(run.resolutionW);
    frame.iHeight = int(run.resolutionH);
    frame.iDepth = int(run.resolutionD);
    m_renderRange = resultRange(run);
    frame.fScale = float(m_renderRange.dScale);
    frame.fBias = float(m_renderRange.dBias);
    frame.uTargetFramebuffer = m_pViewer->defaultFramebufferObject();
    if (!m_pOpenGL->beginRender(frame)) {
        renderOpenGLFinished();
        return;
    }
    continueOpenGL();
}

void quiravelRenderer::continueOpenGL()
{
    // In software the slices of one picture take seconds: they are drawn a piece per turn of
    // the event loop, and the picture is shown only once every slice is drawn.
    quiravelRendererGL::RenderProgress eProgress = quiravelRendererGL::RenderNothing;
    if (m_pViewer && m_pOpenGL->isRenderUnderWay()) {
        m_pViewer->makeCurrent();
        eProgress = m_pOpenGL->continueRender(m_dSlicePieceMilliseconds);
    }
    if (eProgress == quiravelRendererGL::RenderPending) {
        m_pSliceTimer->start();
        return;
    }
    if (eProgress == quiravelRendererGL::RenderDone) {
        m_uDisplayedTexture = m_pOpenGL->presentedTexture();
        m_bDisplayedPremultiplied = true;
        ++m_iShownCount;
        showRange(m_renderRange);
    }
    // Done, or ended without a picture (new shaders, a resize or a load): a render requested
    // since follows, of the newest volume.
    renderOpenGLFinished();
}

void quiravelRenderer::renderOpenGLFinished()
{
    if (m_pViewer)
        m_pViewer->update();
    m_bRendering = false;
    if (m_eActiveMode != m_eRequestedMode)
        updateBuffer();
    else if (m_bRenderRequested)
        m_pRenderTimer->start();
}

void quiravelRenderer::shaderFileChanged(const QString &)
{
    m_pShaderTimer->start();
}

void quiravelRenderer::updateShaders()
{
    if (!m_pViewer || !m_pOpenGL->isInitialized())
        return;
    m_pViewer->makeCurrent();
    if (m_pOpenGL->updateShaders() && m_eActiveMode == RenderModeOpenGL)
        requestRender();
}

void quiravelRenderer::releaseOpenGL()
{
    m_pViewer->makeCurrent();
    m_pOpenGL->release();
    for (unsigned int *pBuffer : {&m_uImageBuffer, &m_uVolumeBuffer, &m_uCoarseBuffer}) {
        if (*pBuffer) {
            cudaGLUnregisterBufferObject(*pBuffer);
            quiravelRendererGL::deletePixelBuffer(*pBuffer);
            *pBuffer = 0;
        }
    }
    quiravelRendererGL::deleteTexture(m_uImageTexture);
    m_uImageTexture = 0;
    m_iImageTextureWidth = m_iImageTextureHeight = 0;
    quiravelRendererGL::deleteTexture(m_uCoarseTexture);
    m_uCoarseTexture = 0;
    m_iCoarseWidth = m_iCoarseHeight = m_iCoarseTextureWidth = m_iCoarseTextureHeight = 0;
    m_bShownCoarse = false;
    m_uVolumeBufferBytes = 0;
    m_pViewer->doneCurrent();
    m_uDisplayedTexture = 0;
    m_bTextureHoldsResult = false;
}

void quiravelRenderer::initializeGL()
{
    if (!m_pViewer)
        return;
    // A viewer moved to another window gets a new context and initialises again.
    connect(m_pViewer->context(), &QOpenGLContext::aboutToBeDestroyed, this, &quiravelRenderer::releaseOpenGL,
            Qt::UniqueConnection);
    if (!m_uImageBuffer) {
        m_uImageTexture = quiravelRendererGL::createTexture();
        m_iImageWidth = m_iImageHeight = 256;
        m_uImageBuffer = quiravelRendererGL::createPixelBuffer(size_t(m_iImageWidth) * m_iImageHeight * 4);
        cudaGLRegisterBufferObject(m_uImageBuffer);
        m_uVolumeBufferBytes = size_t(16) * 16 * 16 * sizeof(float);
        m_uVolumeBuffer = quiravelRendererGL::createPixelBuffer(m_uVolumeBufferBytes);
        cudaGLRegisterBufferObject(m_uVolumeBuffer);
    }
    m_pOpenGL->initialize();
    m_bMatricesChanged = m_bLookupTableChangedCuda = m_bLookupTableChangedOpenGL = true;
    requestRender();
}

void quiravelRenderer::resizeGL(int iWidth, int iHeight)
{
    if (iWidth == m_iViewportWidth && iHeight == m_iViewportHeight)
        return;
    m_iViewportWidth = iWidth;
    m_iViewportHeight = iHeight;
    requestRender();
}

void quiravelRenderer::paintGL()
{
    // The box of the dominant run: its back edges under the picture, its front edges over it.
    const quiravelCacheDescription *pRun = nullptr;
    if (quiravelEnvironment *pEnvironment = environment()) {
        const int iDominant = pEnvironment->getCurrentSequenceWeights().dominantIndex();
        const QList<quiravelCacheDescription> &runs = pEnvironment->dataModel()->ensemble().sequences;
        if (iDominant >= 0 && iDominant < runs.size())
            pRun = &runs.at(iDominant);
    }
    const float *pProjection = m_matProjection.constData();
    const float *pModelView = m_matModelView.constData();
    if (pRun)
        quiravelRendererGL::drawBoxOutline(pProjection, pModelView, pRun->resolutionW, pRun->resolutionH,
                                           pRun->resolutionD, false);
    // The slices come premultiplied: drawn with their alpha as factor they would come out darker
    // than the ray caster's picture of the same volume.
    quiravelRendererGL::drawTexture(m_uDisplayedTexture, m_bDisplayedPremultiplied);
    if (pRun)
        quiravelRendererGL::drawBoxOutline(pProjection, pModelView, pRun->resolutionW, pRun->resolutionH,
                                           pRun->resolutionD, true);
}
