#include "render/quiravelRenderer.h"

#include "render/quiravelRendererGL.h"
#include "render/quiravelViewerWidget.h"

#include <QOpenGLContext>
#include <QTimer>

quiravelRenderer::quiravelRenderer(QObject *pParent)
    : QObject(pParent)
    , m_pRenderTimer(new QTimer(this))
    , m_pOpenGL(new quiravelRendererGL(this))
    , m_pShaderTimer(new QTimer(this))
{
    m_pRenderTimer->setInterval(0);
    connect(m_pRenderTimer, &QTimer::timeout, this, &quiravelRenderer::render);
    // Editors write a file in several steps: reload once they are done.
    m_pShaderTimer->setInterval(250);
    m_pShaderTimer->setSingleShot(true);
    connect(m_pShaderTimer, &QTimer::timeout, this, &quiravelRenderer::updateShaders);
    connect(m_pOpenGL, &quiravelRendererGL::shaderFileChanged, this, &quiravelRenderer::shaderFileChanged);
}

quiravelRenderer::~quiravelRenderer() = default;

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
    setProjectionMatrix(m_pViewer->projectionMatrix());
    setModelViewMatrix(m_pViewer->modelViewMatrix());
}

void quiravelRenderer::setProjectionMatrix(const QMatrix4x4 &matProjection)
{
    if (matProjection == m_matProjection)
        return;
    m_matProjection = matProjection;
    requestRender();
}

void quiravelRenderer::setModelViewMatrix(const QMatrix4x4 &matModelView)
{
    if (matModelView == m_matModelView)
        return;
    m_matModelView = matModelView;
    requestRender();
}

void quiravelRenderer::setRenderMode(quiravelRenderer::RenderMode eMode)
{
    m_eRequestedMode = eMode;
    updateBuffer();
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
    // The buffering pass starts here and takes over the requested mode. Until it exists the
    // mode changes at once and the result in hand is drawn again.
    m_eActiveMode = m_eRequestedMode;
    requestRender();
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
    if (m_eActiveMode == RenderModeOpenGL)
        renderOpenGL();
    else
        m_pRenderTimer->stop(); // the CUDA path is still to come
}

bool quiravelRenderer::setOpenGLVolume(int iWidth, int iHeight, int iDepth, const float *pVoxels, double dScale,
                                       double dBias, unsigned int uPixelBuffer)
{
    if (!m_pViewer || !m_pOpenGL->isInitialized())
        return false;
    m_pViewer->makeCurrent();
    m_pOpenGL->uploadVolume(iWidth, iHeight, iDepth, pVoxels, uPixelBuffer);
    m_iVolumeSize[0] = iWidth;
    m_iVolumeSize[1] = iHeight;
    m_iVolumeSize[2] = iDepth;
    m_fVolumeScale = float(dScale);
    m_fVolumeBias = float(dBias);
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
    if (m_bRendering || !m_bRenderRequested || !m_pViewer || !m_pOpenGL->isLinked() || !m_pOpenGL->hasVolume())
        return;
    m_bRendering = true;
    m_bRenderRequested = false;
    m_pViewer->makeCurrent();
    quiravelSliceFrame frame;
    frame.pProjection = m_matProjection.constData();
    frame.pModelView = m_matModelView.constData();
    frame.iWidth = m_iVolumeSize[0];
    frame.iHeight = m_iVolumeSize[1];
    frame.iDepth = m_iVolumeSize[2];
    frame.fScale = m_fVolumeScale;
    frame.fBias = m_fVolumeBias;
    frame.uTargetFramebuffer = m_pViewer->defaultFramebufferObject();
    if (m_pOpenGL->render(frame)) {
        m_uDisplayedTexture = m_pOpenGL->resultTexture();
        m_bDisplayedPremultiplied = true;
    }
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
    m_pViewer->doneCurrent();
    m_uDisplayedTexture = 0;
    m_iVolumeSize[0] = m_iVolumeSize[1] = m_iVolumeSize[2] = 0;
}

void quiravelRenderer::initializeGL()
{
    if (!m_pViewer)
        return;
    // A viewer moved to another window gets a new context and initialises again.
    connect(m_pViewer->context(), &QOpenGLContext::aboutToBeDestroyed, this, &quiravelRenderer::releaseOpenGL,
            Qt::UniqueConnection);
    m_pOpenGL->initialize();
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
    // The slices come premultiplied: drawn with their alpha as factor they would come out darker
    // than the ray caster's picture of the same volume.
    quiravelRendererGL::drawTexture(m_uDisplayedTexture, m_bDisplayedPremultiplied);
}
