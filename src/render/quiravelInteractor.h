#pragma once

#include <QMatrix4x4>
#include <QObject>
#include <QVector3D>

class QKeyEvent;
class QMouseEvent;
class QTimer;
class QWheelEvent;
class quiravelViewerWidget;

// A run's size in voxels.
struct quiravelVolumeResolution {
    quint32 uWidth = 0;
    quint32 uHeight = 0;
    quint32 uDepth = 0;
};

// The camera's mathematics over plain values. Pixel positions are widget pixels, y downwards.
namespace quiravelCamera {

// One increment of the object transform: rotation (degrees about an axis), uniform scale and
// translation, applied in view-aligned space after everything accumulated before.
struct Step {
    double dAngle = 0.0;
    QVector3D axis = QVector3D(1.0f, 0.0f, 0.0f);
    double dZoom = 1.0;
    QVector3D translation;
};

// The smallest scale one zoom step may give: a fast drag would otherwise reach 0 or below
// and mirror or collapse the picture.
constexpr double kMinimumZoomStep = 0.1;

// The viewport mapped to -1..1 in both directions, y upwards, z 0. Empty viewport: the origin.
QVector3D mapToPlane(int iX, int iY, int iWidth, int iHeight);
// The plane position lifted onto the front half of the unit sphere (trackball), unit length.
// Empty viewport: the sphere's front point.
QVector3D mapToSphere(int iX, int iY, int iWidth, int iHeight);

// Perspective (kind 1: 45 degrees, near 0.125, far 128) or orthographic projection for the
// viewport's aspect. The viewport must not be empty.
QMatrix4x4 projection(int iProjectionKind, int iWidth, int iHeight);
// The eye on the z axis at 2 sqrt(3), looking at the origin, y up.
QMatrix4x4 view();
// Fits the box from the origin to the resolution into a cube of side 2 about the origin;
// identity for an empty resolution.
QMatrix4x4 normalization(const quiravelVolumeResolution &resolution);
// The accumulated transform with the step applied after it.
QMatrix4x4 applyStep(const Step &step, const QMatrix4x4 &matAccumulated);
// view · transform · normalization.
QMatrix4x4 modelView(const QMatrix4x4 &matTransform, const QMatrix4x4 &matNormalization);

// The step of one drag event from the previous trackball or plane vector to the current one.
Step rotateStep(const QVector3D &start, const QVector3D &current);
Step panStep(const QVector3D &start, const QVector3D &current);
Step zoomStep(const QVector3D &start, const QVector3D &current);

// The preset views: 1 home, 2 zoom in, 3 zoom out, 4 rotate left, 5 rotate right. Replaces the
// accumulated transform and sets the zoom of the one update that follows. False, changing
// nothing, for any other index.
bool presetChange(int iIndex, QMatrix4x4 &matAccumulated, double &dZoom);
// The camera keys (Home, arrows, Plus, Minus) the same way; false for any other key.
bool keyChange(int iKey, QMatrix4x4 &matAccumulated, double &dZoom);
// The zoom of a turn of the mouse wheel by iAngleDelta eighths of a degree (one notch is 120):
// 10 % nearer per notch away from the user, as far back per notch towards the user.
double wheelZoom(int iAngleDelta);

} // namespace quiravelCamera

// The camera of the volume view: turns drags, keys and preset buttons into one accumulated
// object transform and publishes the projection and model-view matrices to its viewer when
// they change. The model-view also fits the dominant run's box into a cube of side 2.
class quiravelInteractor : public QObject
{
    Q_OBJECT

public:
    enum InteractionMode { InteractionNone = 0, InteractionRotate = 1, InteractionPan = 2, InteractionZoom = 3 };

    explicit quiravelInteractor(QObject *pParent = nullptr);
    ~quiravelInteractor() override;

    // Called by the viewer's addInteractor: publishes to it and follows its environment.
    void setViewer(quiravelViewerWidget *pViewer);
    quiravelViewerWidget *viewer() const { return m_pViewer; }
    int interactionMode() const { return m_iInteractionMode; }

    // The viewer's OpenGL phases.
    virtual void initializeGL();
    virtual void resizeGL(int iWidth, int iHeight);
    virtual void paintGL();

    virtual const QMatrix4x4 &projectionMatrix() const { return m_matProjection; }
    virtual const QMatrix4x4 &modelViewMatrix() const { return m_matModelView; }

    // Input forwarded by the viewer.
    virtual void keyPressEvent(QKeyEvent *pEvent);
    virtual void keyReleaseEvent(QKeyEvent *pEvent);
    virtual void mouseMoveEvent(QMouseEvent *pEvent);
    virtual void mousePressEvent(QMouseEvent *pEvent);
    virtual void mouseReleaseEvent(QMouseEvent *pEvent);
    virtual void mouseDoubleClickEvent(QMouseEvent *pEvent);
    // Zooms; the turns of one burst of wheel events make one interaction, which ends a short
    // pause after the last of them.
    virtual void wheelEvent(QWheelEvent *pEvent);

    virtual void beginInteraction(int iMode, int iX, int iY);
    virtual void endInteraction();
    virtual QVector3D mapToSphere(int iX, int iY);
    virtual QVector3D mapToPlane(int iX, int iY);
    virtual void updateProjection();
    virtual void updateModelView();

signals:
    void projectionMatrixChanged(const QMatrix4x4 &matProjection);
    void modelViewMatrixChanged(const QMatrix4x4 &matModelView);
    void interactionStarted();
    void interactionFinished();

public slots:
    void setCurrentSequenceIndex(int iSequenceIndex);
    void changeViewPointFromButtons(int index);

protected:
    // The size in voxels of a loaded run. Until the data model can be asked, every run is
    // taken as a cube, so the picture keeps its proportions only for cubic runs.
    virtual quiravelVolumeResolution sequenceResolution(int iSequenceIndex) const;

private:
    bool isReady() const;
    bool hasViewport() const { return m_iWidth > 0 && m_iHeight > 0; }
    // Wraps one key or preset change into its own interaction.
    void applyViewChange(const QMatrix4x4 &matAccumulated, double dZoom);
    void endWheelInteraction();

    quiravelViewerWidget *m_pViewer = nullptr;
    int m_iCurrentSequenceIndex = -1;
    int m_iWidth = 0;
    int m_iHeight = 0;
    QVector3D m_dragStart;
    int m_iProjectionKind = 1;
    int m_iInteractionMode = InteractionNone;
    // The pending step, folded into the accumulated transform by the next updateModelView.
    quiravelCamera::Step m_step;
    QMatrix4x4 m_matAccumulated;
    QMatrix4x4 m_matProjection;
    QMatrix4x4 m_matModelView;
    QTimer *m_pWheelTimer = nullptr;
    bool m_bWheeling = false;
};
