/*
 * Turns mouse, wheel, key and preset input into a projection and a model-view matrix, and signals
 * each one only when its value changes. The functions in quiravelCamera do the arithmetic on plain
 * values, while the class keeps the state between events. A drag or wheel event becomes a pending
 * step; updateModelView folds it into the accumulated transform, clears it, and adds the view and
 * the fit of the dominant run. Keys and presets edit a copy of the accumulated transform and hand
 * it to applyViewChange. Interactions are bracketed by interactionStarted and interactionFinished,
 * with a timer closing those of the wheel.
 */
#include "render/quiravelInteractor.h"

#include "data/quiravelDataModel.h"
#include "data/quiravelEnvironment.h"
#include "render/quiravelViewerWidget.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWheelEvent>
#include <QtMath>

#include <algorithm>
#include <cmath>

namespace quiravelCamera {

QVector3D mapToPlane(int iX, int iY, int iWidth, int iHeight)
{
    if (iWidth <= 0 || iHeight <= 0)
        return QVector3D();
    // Doubling the pixel first keeps the arithmetic in integers until the division. In a 200 by
    // 100 viewport, pixel (150, 25) gives (300 - 200) / 200 = 0.5 and (100 - 50) / 100 = 0.5.
    // Positions outside the viewport give values beyond -1..1; nothing clamps them.
    const float fX = float(2 * iX - iWidth) / float(iWidth);
    const float fY = float(iHeight - 2 * iY) / float(iHeight);
    return QVector3D(fX, fY, 0.0f);
}

QVector3D mapToSphere(int iX, int iY, int iWidth, int iHeight)
{
    if (iWidth <= 0 || iHeight <= 0)
        return QVector3D(0.0f, 0.0f, 1.0f);
    const double dU = double(2 * iX - iWidth) / double(iWidth);
    const double dV = double(iHeight - 2 * iY) / double(iHeight);
    const double dR = std::sqrt(dU * dU + dV * dV);
    // From radius 1 outwards the height stays at about 0, so the corner (1, 1) ends as about
    // (0.71, 0.71, 0). At the centre the cosine is 1, so the vector is never null and can be
    // normalised.
    const double dZ = std::cos(std::min(dR, 1.0) * 1.570796325);
    return QVector3D(float(dU), float(dV), float(dZ)).normalized();
}

QMatrix4x4 projection(int iProjectionKind, int iWidth, int iHeight)
{
    // The casts come before the division: in integers, 800 by 600 would give an aspect of 1
    // instead of 1.33. updateProjection keeps a height of 0 away from here.
    const float fAspect = float(iWidth) / float(iHeight);
    QMatrix4x4 mat;
    if (iProjectionKind == 1)
        mat.perspective(45.0f, fAspect, 0.125f, 128.0f);
    else
        mat.ortho(-2.0f * fAspect, 2.0f * fAspect, -2.0f, 2.0f, -8.0f, 8.0f);
    return mat;
}

QMatrix4x4 view()
{
    QMatrix4x4 mat;
    // The distance, about 3.46, is twice the half diagonal of a cube of side 2. At zoom 1 and
    // without panning, no rotation can therefore bring the eye inside the fitted box.
    mat.lookAt(QVector3D(0.0f, 0.0f, 2.0f * std::sqrt(3.0f)), QVector3D(0.0f, 0.0f, 0.0f),
               QVector3D(0.0f, 1.0f, 0.0f));
    return mat;
}

QMatrix4x4 normalization(const quiravelVolumeResolution &resolution)
{
    QMatrix4x4 mat;
    const quint32 uLargest = std::max({resolution.uWidth, resolution.uHeight, resolution.uDepth});
    if (uLargest == 0)
        return mat;
    // QMatrix4x4 multiplies each operation on the right, so a point is translated first and scaled
    // second. A run of 256 by 128 by 64 moves by (-128, -64, -32) and is divided by 128, which
    // gives half sides of 1, 0.5 and 0.25. One factor for the three axes keeps the proportions.
    mat.scale(float(1.0 / (double(uLargest) * 0.5)));
    mat.translate(-0.5f * float(resolution.uWidth), -0.5f * float(resolution.uHeight),
                  -0.5f * float(resolution.uDepth));
    return mat;
}

QMatrix4x4 applyStep(const Step &step, const QMatrix4x4 &matAccumulated)
{
    QMatrix4x4 mat;
    // A point passes these in reverse: translation, scale, rotation. The product below has the
    // step on the left, after the earlier transform, so a drag turns the picture about the
    // screen's axes however it was turned before.
    mat.rotate(float(step.dAngle), step.axis);
    mat.scale(float(step.dZoom));
    mat.translate(step.translation);
    return mat * matAccumulated;
}

QMatrix4x4 modelView(const QMatrix4x4 &matTransform, const QMatrix4x4 &matNormalization)
{
    return view() * matTransform * matNormalization;
}

Step rotateStep(const QVector3D &start, const QVector3D &current)
{
    Step step;
    // The cross product also gives the sense of the turn: from the front point towards +x it
    // points along +y, so the front follows the pointer.
    const QVector3D axis = QVector3D::crossProduct(start, current);
    // Opposite trackball points give no axis; a rotation about none would scale the picture.
    if (axis.length() < 1e-6f)
        return step;
    // The angle is the chord between the two unit vectors times 90. A chord of 0.1, about 5.7
    // degrees of arc, turns the picture by 9 degrees.
    step.dAngle = double((current - start).length()) * 90.0;
    step.axis = axis;
    return step;
}

Step panStep(const QVector3D &start, const QVector3D &current)
{
    Step step;
    // The plane spans 2 units over the viewport's height and the orthographic projection spans 4,
    // so the factor 2 makes a vertical drag follow the pointer there. A move by (0.1, -0.05)
    // translates by (0.2, -0.1).
    step.translation = QVector3D(2.0f * (current.x() - start.x()), 2.0f * (current.y() - start.y()), 0.0f);
    return step;
}

Step zoomStep(const QVector3D &start, const QVector3D &current)
{
    Step step;
    const QVector3D d = current - start;
    // The larger component decides the direction, y on a tie, so up or right enlarges. The amount
    // is the whole distance: a length of 0.2 gives 1.2 or 0.8. No movement takes the second branch
    // with length 0 and gives exactly 1.
    const float fSign = std::abs(d.y()) >= std::abs(d.x()) ? d.y() : d.x();
    const double dLength = double(d.length());
    step.dZoom = fSign > 0.0f ? 1.0 + dLength : std::max(1.0 - dLength, kMinimumZoomStep);
    return step;
}

namespace {

QMatrix4x4 rotated(float fAngle, const QVector3D &axis, const QMatrix4x4 &matAccumulated)
{
    QMatrix4x4 mat;
    mat.rotate(fAngle, axis);
    return mat * matAccumulated;
}

} // namespace

// The rotating cases leave dZoom alone, so the caller must pass it in as 1.0. The zooming cases
// leave the matrix alone; their factor reaches it through the pending step.
bool presetChange(int iIndex, QMatrix4x4 &matAccumulated, double &dZoom)
{
    switch (iIndex) {
    case 1:
        dZoom = 1.0;
        matAccumulated.setToIdentity();
        return true;
    case 2:
        dZoom = 1.025;
        return true;
    case 3:
        dZoom = 0.975;
        return true;
    case 4:
        matAccumulated = rotated(-45.0f, QVector3D(0.0f, 1.0f, 0.0f), matAccumulated);
        return true;
    case 5:
        matAccumulated = rotated(45.0f, QVector3D(0.0f, 1.0f, 0.0f), matAccumulated);
        return true;
    default:
        return false;
    }
}

bool keyChange(int iKey, QMatrix4x4 &matAccumulated, double &dZoom)
{
    // Home, Plus, Minus and the horizontal arrows do what the preset buttons do.
    switch (iKey) {
    case Qt::Key_Home:
        return presetChange(1, matAccumulated, dZoom);
    case Qt::Key_Plus:
        return presetChange(2, matAccumulated, dZoom);
    case Qt::Key_Minus:
        return presetChange(3, matAccumulated, dZoom);
    case Qt::Key_Left:
        return presetChange(4, matAccumulated, dZoom);
    case Qt::Key_Right:
        return presetChange(5, matAccumulated, dZoom);
    case Qt::Key_Up:
        // A negative angle about x tilts the front of the volume upwards, a positive one
        // downwards.
        matAccumulated = rotated(-45.0f, QVector3D(1.0f, 0.0f, 0.0f), matAccumulated);
        return true;
    case Qt::Key_Down:
        matAccumulated = rotated(45.0f, QVector3D(1.0f, 0.0f, 0.0f), matAccumulated);
        return true;
    default:
        return false;
    }
}

double wheelZoom(int iAngleDelta)
{
    // With a power, opposite turns cancel: 120 gives 1.1 and -120 gives 1 / 1.1, about 0.909. The
    // floor takes hold only when a single event reports more than about 24 notches backwards.
    return std::max(kMinimumZoomStep, std::pow(1.1, double(iAngleDelta) / 120.0));
}

} // namespace quiravelCamera

quiravelInteractor::quiravelInteractor(QObject *pParent)
    : QObject(pParent)
    , m_pWheelTimer(new QTimer(this))
{
    // Thumbnails are rendered again at the end of every interaction: not for every notch.
    m_pWheelTimer->setSingleShot(true);
    // Each effective wheel event restarts this wait, so the interaction ends 250 ms after the last
    // one.
    m_pWheelTimer->setInterval(250);
    connect(m_pWheelTimer, &QTimer::timeout, this, &quiravelInteractor::endWheelInteraction);
}

quiravelInteractor::~quiravelInteractor() = default;

void quiravelInteractor::setViewer(quiravelViewerWidget *pViewer)
{
    m_pViewer = pViewer;
    if (!m_pViewer)
        return;
    // While the viewer has no size, updateProjection below publishes nothing; resizeGL makes up
    // for it once a size arrives.
    m_iWidth = m_pViewer->width();
    m_iHeight = m_pViewer->height();
    // These connections must precede the two updates at the end, whose signals carry the first
    // matrices to the viewer.
    connect(this, &quiravelInteractor::interactionStarted, m_pViewer,
            &quiravelViewerWidget::interactorInteractionStarted);
    connect(this, &quiravelInteractor::interactionFinished, m_pViewer,
            &quiravelViewerWidget::interactorInteractionFinished);
    connect(this, &quiravelInteractor::projectionMatrixChanged, m_pViewer, &quiravelViewerWidget::setProjectionMatrix);
    connect(this, &quiravelInteractor::modelViewMatrixChanged, m_pViewer, &quiravelViewerWidget::setModelViewMatrix);
    if (quiravelEnvironment *pEnvironment = m_pViewer->environment()) {
        connect(pEnvironment, &quiravelEnvironment::currentSequenceIndexChanged, this,
                &quiravelInteractor::setCurrentSequenceIndex);
        // A new load keeps the dominant index, but the run behind it may have another size.
        if (quiravelDataModel *pModel = pEnvironment->dataModel())
            connect(pModel, &quiravelDataModel::sequenceAdded, this, [this, pEnvironment](int iIndex) {
                // Only the dominant run sets the normalization, so other runs leave the camera
                // alone. Queued delivery makes this check in the event loop and not inside the
                // emitting call.
                if (iIndex == pEnvironment->getCurrentSequenceWeights().dominantIndex())
                    updateModelView();
            }, Qt::QueuedConnection);
    }
    updateProjection();
    updateModelView();
}

void quiravelInteractor::initializeGL()
{
}

void quiravelInteractor::resizeGL(int iWidth, int iHeight)
{
    if (iWidth == m_iWidth && iHeight == m_iHeight)
        return;
    m_iWidth = iWidth;
    m_iHeight = iHeight;
    // The model-view does not depend on the viewport's size and needs no update here.
    updateProjection();
}

void quiravelInteractor::paintGL()
{
}

void quiravelInteractor::keyPressEvent(QKeyEvent *pEvent)
{
    if (!isReady())
        return;
    // Works on a copy, so a key that keyChange turns down leaves the camera and the signals
    // untouched.
    QMatrix4x4 matAccumulated = m_matAccumulated;
    double dZoom = 1.0;
    if (quiravelCamera::keyChange(pEvent->key(), matAccumulated, dZoom))
        applyViewChange(matAccumulated, dZoom);
}

void quiravelInteractor::keyReleaseEvent(QKeyEvent *)
{
}

void quiravelInteractor::mouseMoveEvent(QMouseEvent *pEvent)
{
    if (!isReady() || !hasViewport())
        return;
    const QPoint pos = pEvent->position().toPoint();
    QVector3D current;
    switch (m_iInteractionMode) {
    // Each mode must use the same mapping as beginInteraction did for m_dragStart: the sphere for
    // rotate and zoom, the plane for pan.
    case InteractionRotate:
        current = mapToSphere(pos.x(), pos.y());
        m_step = quiravelCamera::rotateStep(m_dragStart, current);
        break;
    case InteractionPan:
        current = mapToPlane(pos.x(), pos.y());
        m_step = quiravelCamera::panStep(m_dragStart, current);
        break;
    case InteractionZoom:
        current = mapToSphere(pos.x(), pos.y());
        m_step = quiravelCamera::zoomStep(m_dragStart, current);
        break;
    default:
        return;
    }
    // The start moves along with the pointer, because steps accumulate: measured from the first
    // position, each event would count the earlier movement again.
    m_dragStart = current;
    updateModelView();
}

void quiravelInteractor::mousePressEvent(QMouseEvent *pEvent)
{
    // A second button pressed during a drag is ignored, so the first keeps its mode and start
    // point.
    if (!isReady() || !hasViewport() || m_iInteractionMode != InteractionNone)
        return;
    int iMode = InteractionNone;
    switch (pEvent->button()) {
    case Qt::LeftButton:
        iMode = InteractionRotate;
        break;
    case Qt::MiddleButton:
        iMode = InteractionPan;
        break;
    case Qt::RightButton:
        iMode = InteractionZoom;
        break;
    default:
        return;
    }
    const QPoint pos = pEvent->position().toPoint();
    beginInteraction(iMode, pos.x(), pos.y());
}

void quiravelInteractor::mouseReleaseEvent(QMouseEvent *pEvent)
{
    // Only the button that began the drag ends it. Readiness and viewport are not asked, so a drag
    // can finish even if either was lost meanwhile.
    const bool bSameButton = (m_iInteractionMode == InteractionRotate && pEvent->button() == Qt::LeftButton)
                             || (m_iInteractionMode == InteractionPan && pEvent->button() == Qt::MiddleButton)
                             || (m_iInteractionMode == InteractionZoom && pEvent->button() == Qt::RightButton);
    if (bSameButton)
        endInteraction();
}

void quiravelInteractor::mouseDoubleClickEvent(QMouseEvent *)
{
}

void quiravelInteractor::wheelEvent(QWheelEvent *pEvent)
{
    // A drag owns the pending step; the wheel waits for it to end.
    const int iDelta = pEvent->angleDelta().y();
    if (!isReady() || !hasViewport() || m_iInteractionMode != InteractionNone || iDelta == 0)
        return;
    if (!m_bWheeling) {
        m_bWheeling = true;
        emit interactionStarted();
    }
    // The rest of the step is neutral, since updateModelView resets it after each use, so this
    // only scales.
    m_step.dZoom = quiravelCamera::wheelZoom(iDelta);
    updateModelView();
    m_pWheelTimer->start();
}

void quiravelInteractor::endWheelInteraction()
{
    if (!m_bWheeling)
        return;
    m_bWheeling = false;
    emit interactionFinished();
}

void quiravelInteractor::beginInteraction(int iMode, int iX, int iY)
{
    // Mode and start point are stored before the signal, so a receiver that asks interactionMode
    // sees the new mode.
    m_iInteractionMode = iMode;
    if (iMode == InteractionRotate || iMode == InteractionZoom)
        m_dragStart = mapToSphere(iX, iY);
    else if (iMode == InteractionPan)
        m_dragStart = mapToPlane(iX, iY);
    emit interactionStarted();
}

void quiravelInteractor::endInteraction()
{
    // Drops a step not yet folded in, so it cannot leak into the next update.
    m_step = quiravelCamera::Step();
    m_iInteractionMode = InteractionNone;
    emit interactionFinished();
}

QVector3D quiravelInteractor::mapToSphere(int iX, int iY)
{
    return quiravelCamera::mapToSphere(iX, iY, m_iWidth, m_iHeight);
}

QVector3D quiravelInteractor::mapToPlane(int iX, int iY)
{
    return quiravelCamera::mapToPlane(iX, iY, m_iWidth, m_iHeight);
}

void quiravelInteractor::updateProjection()
{
    // An empty viewport has no aspect; the last projection stays until it has a size again.
    if (!hasViewport())
        return;
    const QMatrix4x4 mat = quiravelCamera::projection(m_iProjectionKind, m_iWidth, m_iHeight);
    // The comparison is exact. Going from 800 by 600 to 400 by 300 keeps the aspect, so nothing is
    // published.
    if (mat == m_matProjection)
        return;
    m_matProjection = mat;
    emit projectionMatrixChanged(m_matProjection);
}

void quiravelInteractor::updateModelView()
{
    const QMatrix4x4 matTransform = quiravelCamera::applyStep(m_step, m_matAccumulated);
    // Each step is folded in once: an update between two drag events (a change of run, a
    // key) must not repeat the last one.
    m_step = quiravelCamera::Step();

    QMatrix4x4 matNormalization;
    quiravelEnvironment *pEnvironment = m_pViewer ? m_pViewer->environment() : nullptr;
    // The fit follows the dominant run of the current weights, not m_iCurrentSequenceIndex. With
    // no dominant run it stays the identity.
    const int iDominant = pEnvironment ? pEnvironment->getCurrentSequenceWeights().dominantIndex() : -1;
    if (iDominant >= 0)
        matNormalization = quiravelCamera::normalization(sequenceResolution(iDominant));

    const QMatrix4x4 mat = quiravelCamera::modelView(matTransform, matNormalization);
    if (mat == m_matModelView)
        return;
    // Kept without the view and the normalization, so a change of run replaces the fit while the
    // user's rotation, zoom and pan survive.
    m_matAccumulated = matTransform;
    m_matModelView = mat;
    emit modelViewMatrixChanged(m_matModelView);
}

void quiravelInteractor::setCurrentSequenceIndex(int iSequenceIndex)
{
    // The stored index only filters repeats; updateModelView asks the environment which run to
    // fit.
    if (iSequenceIndex == m_iCurrentSequenceIndex)
        return;
    m_iCurrentSequenceIndex = iSequenceIndex;
    updateProjection();
    updateModelView();
}

void quiravelInteractor::changeViewPointFromButtons(int index)
{
    QMatrix4x4 matAccumulated = m_matAccumulated;
    double dZoom = 1.0;
    if (quiravelCamera::presetChange(index, matAccumulated, dZoom))
        applyViewChange(matAccumulated, dZoom);
}

quiravelVolumeResolution quiravelInteractor::sequenceResolution(int iSequence) const
{
    const quiravelEnvironment *pEnvironment = m_pViewer ? m_pViewer->environment() : nullptr;
    const quiravelDataModel *pModel = pEnvironment ? pEnvironment->dataModel() : nullptr;
    // An index outside the loaded runs falls through to the cube below, which normalization maps
    // to -1..1 on each axis.
    if (pModel && iSequence >= 0 && iSequence < pModel->ensemble().sequences.size()) {
        const quiravelCacheDescription &run = pModel->ensemble().sequences.at(iSequence);
        return quiravelVolumeResolution{run.resolutionW, run.resolutionH, run.resolutionD};
    }
    // Without a loaded run the camera frames a unit cube.
    return quiravelVolumeResolution{128, 128, 128};
}

bool quiravelInteractor::isReady() const
{
    // With no viewer or no environment the answer is false, which makes the key, press, move and
    // wheel handlers drop their input.
    const quiravelEnvironment *pEnvironment = m_pViewer ? m_pViewer->environment() : nullptr;
    return pEnvironment && pEnvironment->isReady();
}

void quiravelInteractor::applyViewChange(const QMatrix4x4 &matAccumulated, double dZoom)
{
    emit interactionStarted();
    // Must be stored before the update, which applies the pending zoom on top of it. For the home
    // preset both are neutral, identity and 1, so the picture returns to the plain fitted view.
    m_matAccumulated = matAccumulated;
    m_step.dZoom = dZoom;
    updateModelView();
    emit interactionFinished();
}
