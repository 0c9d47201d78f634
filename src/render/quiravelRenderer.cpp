#include "render/quiravelRenderer.h"

#include "render/quiravelViewerWidget.h"

quiravelRenderer::quiravelRenderer(QObject *pParent)
    : QObject(pParent)
{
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
    if (matProjection != m_matProjection)
        m_matProjection = matProjection;
}

void quiravelRenderer::setModelViewMatrix(const QMatrix4x4 &matModelView)
{
    if (matModelView != m_matModelView)
        m_matModelView = matModelView;
}

void quiravelRenderer::initializeGL()
{
}

void quiravelRenderer::resizeGL(int iWidth, int iHeight)
{
    m_iViewportWidth = iWidth;
    m_iViewportHeight = iHeight;
}

void quiravelRenderer::paintGL()
{
}
