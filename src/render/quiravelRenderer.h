#pragma once

#include "data/quiravelFloat4.h"

#include <QMatrix4x4>
#include <QObject>
#include <QVector>

class QTimer;
class quiravelRendererGL;
class quiravelViewerWidget;

// Draws the weighted blend of the current runs into the 3D viewer, which registers it and
// calls its three OpenGL phases after its interactors.
//
// So far it follows the viewer's matrices and viewport size, switches between its two render
// modes and, in OpenGL mode, draws a blended volume handed to it as view-aligned slices.
// Still to come: the environment's time, weights and lookup table, the buffering of volumes
// into GPU slots that produces the blend, the CUDA ray caster and the outline of the dominant
// run's box. Its header includes no OpenGL header, so GLEW-based sources can include it.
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

    // The blended result for the OpenGL slices: W x H x D floats (x fastest) in a box of
    // W x H x D voxels, with the dominant run's density scale and opacity input bias. With a
    // pixel unpack buffer given, pVoxels is an offset into it. Uploads at once and requests a
    // render; false while the viewer's OpenGL is not initialised yet.
    bool setOpenGLVolume(int iWidth, int iHeight, int iDepth, const float *pVoxels, double dScale, double dBias,
                         unsigned int uPixelBuffer = 0);
    // The transfer function for the OpenGL slices; uploaded by the next render when it changed.
    void setOpenGLLookupTable(const QVector<float4> &table);
    quiravelRendererGL *openGL() const { return m_pOpenGL; }

public slots:
    void setProjectionMatrix(const QMatrix4x4 &matProjection);
    void setModelViewMatrix(const QMatrix4x4 &matModelView);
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
    void render();
    void renderOpenGL();
    void renderOpenGLFinished();
    void shaderFileChanged(const QString &strPath);
    void updateShaders();

private:
    void requestRender();
    void releaseOpenGL();

    quiravelViewerWidget *m_pViewer = nullptr;
    RenderMode m_eActiveMode = RenderModeCuda;
    RenderMode m_eRequestedMode = RenderModeCuda;
    int m_iViewportWidth = 0;
    int m_iViewportHeight = 0;
    QMatrix4x4 m_matProjection;
    QMatrix4x4 m_matModelView;
    unsigned int m_uDisplayedTexture = 0;
    bool m_bDisplayedPremultiplied = false;
    bool m_bRenderRequested = false;
    bool m_bRendering = false;
    QTimer *m_pRenderTimer = nullptr;

    // OpenGL slices: the GL objects and shaders, and what the result was blended from.
    quiravelRendererGL *m_pOpenGL = nullptr;
    QTimer *m_pShaderTimer = nullptr;
    int m_iVolumeSize[3] = {0, 0, 0};
    float m_fVolumeScale = 1.0f;
    float m_fVolumeBias = 0.0f;
};
