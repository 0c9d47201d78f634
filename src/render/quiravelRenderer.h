#pragma once

#include <QMatrix4x4>
#include <QObject>

class quiravelViewerWidget;

// Draws the weighted blend of the current runs into the 3D viewer, which registers it and
// calls its three OpenGL phases after its interactors.
//
// So far it only follows the viewer: it takes the viewer's matrices and viewport size and
// draws nothing. Still to come: the environment's time, weights and lookup table, the
// buffering of volumes into GPU slots, the CUDA ray caster and the OpenGL slice path with
// their render modes, and the outline of the dominant run's box. Its header includes no
// OpenGL header, so GLEW-based sources can include it.
class quiravelRenderer : public QObject
{
    Q_OBJECT

public:
    explicit quiravelRenderer(QObject *pParent = nullptr);
    ~quiravelRenderer() override;

    // Called by the viewer's addRenderer: follows the viewer's matrices from now on.
    void setViewer(quiravelViewerWidget *pViewer);
    quiravelViewerWidget *viewer() const { return m_pViewer; }

    const QMatrix4x4 &projectionMatrix() const { return m_matProjection; }
    const QMatrix4x4 &modelViewMatrix() const { return m_matModelView; }

public slots:
    void setProjectionMatrix(const QMatrix4x4 &matProjection);
    void setModelViewMatrix(const QMatrix4x4 &matModelView);

    // The viewer's OpenGL phases; its context is current.
    virtual void initializeGL();
    virtual void resizeGL(int iWidth, int iHeight);
    virtual void paintGL();

private:
    quiravelViewerWidget *m_pViewer = nullptr;
    int m_iViewportWidth = 0;
    int m_iViewportHeight = 0;
    QMatrix4x4 m_matProjection;
    QMatrix4x4 m_matModelView;
};
