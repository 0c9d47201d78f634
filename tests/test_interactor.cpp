// The camera: its mathematics over plain values, and the interactor driven through a viewer.

#include "data/quiravelDataModel.h"
#include "data/quiravelEnvironment.h"
#include "render/quiravelInteractor.h"
#include "render/quiravelViewerWidget.h"
#include "support/quiravelTestSupport.h"
#include "support/quiravelViewerTestSupport.h"

#include <QCoreApplication>
#include <QHash>
#include <QtMath>
#include <QApplication>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <memory>

using namespace quiravelCamera;

namespace {

// One over the square root of 2, which is both the sine and the cosine of 45 degrees. It serves
// for the corner of the trackball table and for the images of points turned by the 45-degree
// presets and arrow keys.
const float kRoot = 0.70710678f;

// Dragging from the centre of a 400 x 200 viewport a quarter of its width to the right lifts
// the trackball vector from (0, 0, 1) to (1, 0, sqrt 2) / sqrt 3: a chord of 0.6058.
const double kQuarterChord = 0.6058108;

QVector3D transformed(const QMatrix4x4 &m, const QVector3D &v)
{
    return m.map(v);
}

} // namespace

// Both mappings take pixels with y growing downwards and return y growing upwards, so pixel (0, 0)
// is (-1, 1) on the plane. Pixel (300, 100) gives x = 2 * 300 / 400 - 1 = 0.5. On the trackball
// that becomes (0.5, 0, sqrt 0.5) brought to length 1, while the viewport's corner lies outside
// the ball and is pulled back to its rim at z = 0.
TEST(CameraMath, MapsPixelsOntoThePlaneAndTheTrackball)
{
    const struct {
        QPoint pixel;
        QVector3D plane;
        QVector3D sphere;
    } cases[] = {
        {{200, 100}, {0, 0, 0}, {0, 0, 1}},
        {{0, 0}, {-1, 1, 0}, {-kRoot, kRoot, 0}},
        {{400, 100}, {1, 0, 0}, {1, 0, 0}},
        {{300, 100}, {0.5f, 0, 0}, {0.5773503f, 0, 0.8164966f}},
        {{200, 150}, {0, -0.5f, 0}, {0, -0.5773503f, 0.8164966f}},
    };
    for (const auto &c : cases) {
        EXPECT_TRUE(vectorNear(mapToPlane(c.pixel.x(), c.pixel.y(), 400, 200), c.plane, 1e-5f)) << c.pixel.x();
        EXPECT_TRUE(vectorNear(mapToSphere(c.pixel.x(), c.pixel.y(), 400, 200), c.sphere, 1e-5f)) << c.pixel.x();
    }
    // An empty viewport maps nowhere instead of dividing by zero.
    EXPECT_EQ(mapToPlane(10, 10, 0, 0), QVector3D(0, 0, 0));
    // One side of zero is enough to make the viewport empty. The answer is still a unit vector,
    // the one for the centre, so two such points have no distance between them and yield no step.
    EXPECT_EQ(mapToSphere(10, 10, 400, 0), QVector3D(0, 0, 1));
}

TEST(CameraMath, ProjectionsFitTheViewportsAspect)
{
    // Perspective: 45 degrees vertically, the horizontal extent widened by the aspect 2.
    const QMatrix4x4 perspective = projection(1, 400, 200);
    // Half of the vertical angle: at distance d the visible half-height is d * tan(22.5 degrees).
    const float fHalf = std::tan(qDegreesToRadians(22.5f));
    // A point 10 in front of the eye on the upper right edge of the view: half-height 4.142,
    // half-width twice that, 8.284. After the perspective division it must land exactly on (1, 1).
    const QVector3D edge = perspective.map(QVector3D(2 * fHalf * 10, fHalf * 10, -10));
    EXPECT_NEAR(edge.x(), 1.0f, 1e-5f);
    EXPECT_NEAR(edge.y(), 1.0f, 1e-5f);
    // The next two checks fix the clipping planes: depth -1 belongs to the near plane at 0.125 and
    // depth 1 to the far plane at 128.
    EXPECT_NEAR(perspective.map(QVector3D(0, 0, -0.125f)).z(), -1.0f, 1e-5f);
    EXPECT_NEAR(perspective.map(QVector3D(0, 0, -128)).z(), 1.0f, 1e-5f);
    // Any other kind: orthographic, 4 high, 8 deep.
    const QMatrix4x4 ortho = projection(0, 400, 200);
    // Half the height is 2, and the aspect of 2 widens it to a half-width of 4, so the corners
    // tested are x = 4 and y = 2 with their opposites.
    EXPECT_TRUE(vectorNear(ortho.map(QVector3D(4, 2, -8)), QVector3D(1, 1, 1), 1e-5f));
    EXPECT_TRUE(vectorNear(ortho.map(QVector3D(-4, -2, 8)), QVector3D(-1, -1, -1), 1e-5f));
}

// The longest side of the run spans -1 to 1 and the others keep their proportion: for 64 x 32 x 16
// the far corner is each side divided by 64, that is (1, 0.5, 0.25), and the origin is its
// negative. The second case has its longest side in the middle, so a fit that looked at the width
// alone would fail.
TEST(CameraMath, ModelViewFitsTheRunsBoxIntoTheViewCube)
{
    const struct {
        quiravelVolumeResolution resolution;
        QVector3D corner;
    } cases[] = {
        {{64, 32, 16}, {1, 0.5f, 0.25f}},
        {{10, 40, 20}, {0.25f, 1, 0.5f}},
        {{8, 8, 8}, {1, 1, 1}},
    };
    for (const auto &c : cases) {
        const QMatrix4x4 n = normalization(c.resolution);
        const QVector3D size(c.resolution.uWidth, c.resolution.uHeight, c.resolution.uDepth);
        EXPECT_TRUE(vectorNear(n.map(QVector3D(0, 0, 0)), -c.corner, 1e-5f)) << c.resolution.uWidth;
        EXPECT_TRUE(vectorNear(n.map(size), c.corner, 1e-5f)) << c.resolution.uWidth;
    }
    // A box without extent has no longest side to divide by; the identity stands in for the fit.
    EXPECT_TRUE(normalization({0, 0, 0}).isIdentity());

    // The box's centre lands in front of the eye, 2 sqrt 3 away.
    const QMatrix4x4 m = modelView(QMatrix4x4(), normalization({64, 32, 16}));
    // The centre voxel (32, 16, 8) is normalised to the origin, so only the view's own shift
    // remains. That distance, 3.4641, equals the diagonal of the cube from -1 to 1.
    EXPECT_TRUE(vectorNear(m.map(QVector3D(32, 16, 8)), QVector3D(0, 0, -3.4641016f), 1e-5f));
}

TEST(CameraMath, DragSteps)
{
    // Rotation and zoom measure steps between trackball vectors, whereas panning further down uses
    // plane points, where equal pixel distances give equal steps.
    const QVector3D centre = mapToSphere(200, 100, 400, 200);

    // A quarter-width drag to the right turns the front towards the right about +y.
    const Step rotate = rotateStep(centre, mapToSphere(300, 100, 400, 200));
    // The angle is the chord times 90 degrees, here 0.6058 * 90 = 54.5 degrees.
    EXPECT_NEAR(rotate.dAngle, kQuarterChord * 90.0, 1e-3);
    // Only the axis direction is compared, hence the normalisation; swapping the two arguments of
    // rotateStep would turn it to -y.
    EXPECT_TRUE(vectorNear(rotate.axis.normalized(), QVector3D(0, 1, 0), 1e-5f));
    // The front point (0, 0, 1) moves to x = sin 54.5 degrees = 0.81, which confirms the sense of
    // the turn and not only its size.
    EXPECT_GT(transformed(applyStep(rotate, QMatrix4x4()), QVector3D(0, 0, 1)).x(), 0.5f);
    // Opposite trackball points have no axis: no rotation rather than a mirrored picture.
    EXPECT_EQ(rotateStep(QVector3D(1, 0, 0), QVector3D(-1, 0, 0)).dAngle, 0.0);

    // Panning follows the pointer: half the viewport's half-width moves by one unit.
    const Step pan = panStep(mapToPlane(200, 100, 400, 200), mapToPlane(300, 50, 400, 200));
    // Pixel (300, 50) is (0.5, 0.5) on the plane, and the translation is twice the difference.
    EXPECT_TRUE(vectorNear(pan.translation, QVector3D(1, 1, 0), 1e-5f));

    // Zoom: up or right enlarges, down or left shrinks, by the length of the whole step.
    const struct {
        QPoint from, to;
        double dZoom;
    } zooms[] = {
        {{200, 100}, {200, 50}, 1.0 + kQuarterChord},
        {{200, 100}, {200, 150}, 1.0 - kQuarterChord},
        {{200, 100}, {300, 100}, 1.0 + kQuarterChord},
        {{0, 100}, {400, 100}, 3.0},
        // Steps longer than 1 would reach 0 or mirror the picture.
        {{400, 100}, {0, 100}, kMinimumZoomStep},
        {{200, 100}, {0, 100}, kMinimumZoomStep},
    };
    // The factor is 1 plus or minus the chord. Dragging across the full width joins opposite rim
    // points with a chord of 2: 3.0 to the right, but 1 - 2 = -1 to the left, which is raised to
    // kMinimumZoomStep. From the centre to the left rim the chord is 1.414, and 1 - 1.414 is
    // raised likewise.
    for (const auto &z : zooms) {
        const Step step =
            zoomStep(mapToSphere(z.from.x(), z.from.y(), 400, 200), mapToSphere(z.to.x(), z.to.y(), 400, 200));
        EXPECT_NEAR(step.dZoom, z.dZoom, 1e-4) << z.to.x() << ", " << z.to.y();
    }
}

TEST(CameraMath, PresetsAndKeysChangeTheAccumulatedTransform)
{
    // Starting from a shift by (1, 1, 0), the image of the origin shows what each change did.
    QMatrix4x4 start;
    // The shift makes the order of multiplication visible. A rotation applied after it carries (1,
    // 1, 0) along, for instance to (0.707, 1, 0.707) for preset 4; applied before it, the rotation
    // would leave the image of the origin at (1, 1, 0).
    start.translate(1, 1, 0);
    enum Kind { Preset, Key };
    const struct {
        Kind kind;
        int iCode;
        QVector3D origin;
        double dZoom;
    } cases[] = {
        {Preset, 1, {0, 0, 0}, 1.0},
        {Preset, 2, {1, 1, 0}, 1.025},
        {Preset, 3, {1, 1, 0}, 0.975},
        {Preset, 4, {kRoot, 1, kRoot}, 1.0},
        {Preset, 5, {kRoot, 1, -kRoot}, 1.0},
        {Key, Qt::Key_Home, {0, 0, 0}, 1.0},
        {Key, Qt::Key_Up, {1, kRoot, -kRoot}, 1.0},
        {Key, Qt::Key_Down, {1, kRoot, kRoot}, 1.0},
        {Key, Qt::Key_Left, {kRoot, 1, kRoot}, 1.0},
        {Key, Qt::Key_Right, {kRoot, 1, -kRoot}, 1.0},
        {Key, Qt::Key_Plus, {1, 1, 0}, 1.025},
        {Key, Qt::Key_Minus, {1, 1, 0}, 0.975},
    };
    for (const auto &c : cases) {
        QMatrix4x4 accumulated = start;
        double dZoom = 1.0;
        // Both functions edit the transform in place but hand the zoom back separately through
        // dZoom, which is why the zoom rows expect an unmoved origin.
        const bool bChanged = c.kind == Preset ? presetChange(c.iCode, accumulated, dZoom)
                                               : keyChange(c.iCode, accumulated, dZoom);
        EXPECT_TRUE(bChanged) << c.kind << ' ' << c.iCode;
        EXPECT_TRUE(vectorNear(accumulated.map(QVector3D(0, 0, 0)), c.origin, 1e-5f)) << c.kind << ' ' << c.iCode;
        EXPECT_DOUBLE_EQ(dZoom, c.dZoom) << c.kind << ' ' << c.iCode;
    }
    // Valid presets run from 1 to 5. The indices next to that range and a negative one must be
    // refused without touching the transform.
    for (int iIndex : {0, 6, -1}) {
        QMatrix4x4 accumulated = start;
        double dZoom = 1.0;
        EXPECT_FALSE(presetChange(iIndex, accumulated, dZoom));
        EXPECT_EQ(accumulated, start);
    }
    QMatrix4x4 accumulated = start;
    double dZoom = 1.0;
    EXPECT_FALSE(keyChange(Qt::Key_A, accumulated, dZoom));
}

namespace {

// Runs of different sizes by sequence index; others are cubes.
class SizedInteractor : public quiravelInteractor
{
public:
    QHash<int, quiravelVolumeResolution> sizes;

protected:
    // Replaces the lookup of a run's size, so the tests can choose sizes without filling a data
    // model.
    quiravelVolumeResolution sequenceResolution(int iSequenceIndex) const override
    {
        // Runs 0 and 3 have no entry and therefore share the 4 x 4 x 4 default, which the tests
        // with a fixed normalization rely on.
        return sizes.value(iSequenceIndex, quiravelVolumeResolution{4, 4, 4});
    }
};

// An interactor registered with a 400 x 200 viewer that is never shown: no OpenGL needed.
class InteractorTest : public ::testing::Test
{
protected:
    // The environment must exist before the viewer, which is given a pointer to it. It is set
    // ready because drags, keys and the wheel are ignored otherwise.
    void SetUp() override
    {
        useTestCommandChannel();
        m_environment = std::make_unique<quiravelEnvironment>();
        m_environment->setCurrentSequenceIndex(0);
        m_environment->setReady(true);
        m_viewer = std::make_unique<quiravelViewerWidget>(m_environment.get(), nullptr);
        m_viewer->resize(400, 200);
        m_pInteractor = new SizedInteractor;
        m_pInteractor->sizes.insert(1, {64, 32, 16});
        m_pInteractor->sizes.insert(2, {16, 16, 16});
    }
    // The viewer goes first because it was built on a pointer to the environment.
    void TearDown() override
    {
        m_viewer.reset();
        m_environment.reset();
    }

    // Kept out of SetUp() so that a test can first set up the environment or start listening to
    // the viewer. The recorder is created after the registration, so the matrices published by it
    // are not in the first take().
    void attach()
    {
        m_viewer->addInteractor(m_pInteractor);
        m_signals = std::make_unique<quiravelCameraSignals>(m_pInteractor);
    }
    // The whole distance arrives in a single move event and thus forms one step; expected values
    // can be computed from the two end points alone.
    void drag(Qt::MouseButton button, const QPoint &from, const QPoint &to)
    {
        sendMouse(m_viewer.get(), QEvent::MouseButtonPress, button, from);
        sendMouse(m_viewer.get(), QEvent::MouseMove, button, to);
        sendMouse(m_viewer.get(), QEvent::MouseButtonRelease, button, to);
    }
    // The object transform behind the published model-view of a run of side 4.
    QMatrix4x4 objectTransform() const
    {
        // The model-view is view * object * normalization, so multiplying by the inverses from the
        // left and the right isolates the middle factor. With a run of another size the result
        // would contain leftover scaling.
        return view().inverted() * m_viewer->modelViewMatrix() * normalization({4, 4, 4}).inverted();
    }

    std::unique_ptr<quiravelEnvironment> m_environment;
    std::unique_ptr<quiravelViewerWidget> m_viewer;
    // A plain pointer: attach() hands the object to the viewer, and the fixture does not delete
    // it.
    SizedInteractor *m_pInteractor = nullptr;
    // Null until attach() has run.
    std::unique_ptr<quiravelCameraSignals> m_signals;
};

} // namespace

TEST_F(InteractorTest, RegisteringPublishesBothMatricesToTheViewerAndTheEnvironment)
{
    // Created before attach(), since the signals of interest are emitted during the registration
    // itself.
    quiravelCameraSignals viewerSignals(m_viewer.get());
    attach();
    EXPECT_EQ(viewerSignals.take(), QStringList({"projection", "modelView"}));
    EXPECT_EQ(m_viewer->projectionMatrix(), projection(1, 400, 200));
    EXPECT_EQ(m_viewer->modelViewMatrix(), modelView(QMatrix4x4(), normalization({4, 4, 4})));
    EXPECT_EQ(m_environment->getModelViewMatrix(), m_viewer->modelViewMatrix());

    // A resize publishes the projection again, a repeated size nothing.
    m_pInteractor->resizeGL(200, 200);
    m_pInteractor->resizeGL(200, 200);
    EXPECT_EQ(m_signals->take(), QStringList({"projection"}));
    EXPECT_EQ(m_viewer->projectionMatrix(), projection(1, 200, 200));
}

TEST_F(InteractorTest, DragsRotatePanAndZoomTheObject)
{
    attach();
    drag(Qt::LeftButton, {200, 100}, {300, 100});
    // The press starts the interaction, the one move publishes a matrix and the release ends it.
    EXPECT_EQ(m_signals->take(), QStringList({"started", "modelView", "finished"}));
    const float fAngle = float(qDegreesToRadians(kQuarterChord * 90.0));
    // A turn by 54.5 degrees about +y takes (0, 0, 1) to (0.814, 0, 0.580).
    EXPECT_TRUE(vectorNear(objectTransform().map(QVector3D(0, 0, 1)), QVector3D(std::sin(fAngle), 0, std::cos(fAngle)),
                 1e-4f));

    // Preset 1 resets the accumulated transform, so each following drag is measured from the
    // identity and not on top of the previous one.
    m_pInteractor->changeViewPointFromButtons(1);
    drag(Qt::MiddleButton, {200, 100}, {300, 100});
    EXPECT_TRUE(vectorNear(objectTransform().map(QVector3D(0, 0, 0)), QVector3D(1, 0, 0), 1e-4f));

    m_pInteractor->changeViewPointFromButtons(1);
    drag(Qt::RightButton, {200, 100}, {200, 50});
    // The drag upwards has the same chord as a quarter-width drag, so the unit point moves out to
    // 1.6058.
    EXPECT_TRUE(vectorNear(objectTransform().map(QVector3D(1, 0, 0)), QVector3D(1 + kQuarterChord, 0, 0), 1e-4f));
    // However fast the drag, the picture shrinks and never turns over.
    m_pInteractor->changeViewPointFromButtons(1);
    drag(Qt::RightButton, {400, 100}, {0, 100});
    EXPECT_TRUE(vectorNear(objectTransform().map(QVector3D(1, 0, 0)), QVector3D(kMinimumZoomStep, 0, 0), 1e-4f));
}

TEST(CameraMath, WheelZoomsTenPercentPerNotch)
{
    // The zoom is 1.1 to the power of delta / 120, so half a notch gives sqrt 1.1 and opposite
    // turns cancel exactly. A hundred notches back would give about 0.00007, which is held at
    // kMinimumZoomStep.
    struct Case
    {
        // Qt's angle delta, where 120 is one notch of an ordinary wheel.
        int delta;
        double zoom;
    } const cases[] = {{120, 1.1}, {-120, 1.0 / 1.1}, {240, 1.21}, {60, std::sqrt(1.1)}, {0, 1.0},
                       {-120 * 100, kMinimumZoomStep}};
    for (const Case &c : cases)
        EXPECT_NEAR(wheelZoom(c.delta), c.zoom, 1e-12) << c.delta;
}

void sendWheel(QWidget *pWidget, int iDelta)
{
    const QPointF pos(pWidget->width() / 2.0, pWidget->height() / 2.0);
    // Only the angle delta is set; the pixel delta stays empty. The event is delivered
    // synchronously, so its signals can be read as soon as this helper returns.
    QWheelEvent event(pos, pos, QPoint(), QPoint(0, iDelta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(pWidget, &event);
}

TEST_F(InteractorTest, TheWheelZoomsAndABurstOfItIsOneInteraction)
{
    attach();
    sendWheel(m_viewer.get(), 120);
    sendWheel(m_viewer.get(), 120);
    sendWheel(m_viewer.get(), -120);
    // Three turns share one "started", and no "finished" has come yet.
    EXPECT_EQ(m_signals->take(), QStringList({"started", "modelView", "modelView", "modelView"}));
    // Two notches in and one out leave 1.1 * 1.1 / 1.1 = 1.1.
    EXPECT_TRUE(vectorNear(objectTransform().map(QVector3D(1, 0, 0)), QVector3D(1.1f, 0, 0), 1e-4f));
    // The interaction ends a pause after the last turn, once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !m_signals->take().isEmpty(); }, 2000));
    // take() empties the record, so the wait above has consumed the end signal. Anything that
    // arrives in this further pause would be a second one.
    QTest::qWait(300);
    EXPECT_TRUE(m_signals->take().isEmpty());

    // Not during a drag, nor before the analysis has finished.
    sendMouse(m_viewer.get(), QEvent::MouseButtonPress, Qt::LeftButton, {200, 100});
    // Discards the "started" of the press, so that the next check sees only what the wheel does.
    m_signals->take();
    sendWheel(m_viewer.get(), 120);
    EXPECT_TRUE(m_signals->take().isEmpty());
    sendMouse(m_viewer.get(), QEvent::MouseButtonRelease, Qt::LeftButton, {200, 100});
    m_signals->take();
    m_environment->setReady(false);
    sendWheel(m_viewer.get(), 120);
    EXPECT_TRUE(m_signals->take().isEmpty());
    // The zoom is still 1.1: the two ignored turns were dropped, not saved up and applied later.
    EXPECT_TRUE(vectorNear(objectTransform().map(QVector3D(1, 0, 0)), QVector3D(1.1f, 0, 0), 1e-4f));
}

TEST_F(InteractorTest, ADragLastsUntilItsOwnButtonIsReleased)
{
    attach();
    sendMouse(m_viewer.get(), QEvent::MouseButtonPress, Qt::LeftButton, {200, 100});
    sendMouse(m_viewer.get(), QEvent::MouseButtonPress, Qt::RightButton, {200, 100});
    sendMouse(m_viewer.get(), QEvent::MouseButtonRelease, Qt::RightButton, {200, 100});
    // The right button neither took over the drag when pressed nor ended it when released.
    EXPECT_EQ(m_pInteractor->interactionMode(), quiravelInteractor::InteractionRotate);
    sendMouse(m_viewer.get(), QEvent::MouseButtonRelease, Qt::LeftButton, {200, 100});
    EXPECT_EQ(m_pInteractor->interactionMode(), quiravelInteractor::InteractionNone);
    // Without a move there is no matrix to publish, and the second button adds no pair of signals
    // of its own.
    EXPECT_EQ(m_signals->take(), QStringList({"started", "finished"}));
}

TEST_F(InteractorTest, EveryKeyAndPresetIsOneInteraction)
{
    attach();
    const int keys[] = {Qt::Key_Left, Qt::Key_Right, Qt::Key_Up, Qt::Key_Down, Qt::Key_Plus, Qt::Key_Minus, Qt::Key_Home};
    for (int iKey : keys) {
        sendKey(m_viewer.get(), iKey);
        EXPECT_EQ(m_signals->take(), QStringList({"started", "modelView", "finished"})) << iKey;
    }
    // The reset comes last, after the turns and zooms it has to undo.
    for (int iPreset : {4, 5, 2, 3, 1}) {
        m_pInteractor->changeViewPointFromButtons(iPreset);
        EXPECT_EQ(m_signals->take(), QStringList({"started", "modelView", "finished"})) << iPreset;
    }
    sendKey(m_viewer.get(), Qt::Key_A);
    m_pInteractor->changeViewPointFromButtons(6);
    // An unknown key or preset must not even emit "started", as no "finished" would follow.
    EXPECT_TRUE(m_signals->take().isEmpty());
}

TEST_F(InteractorTest, BeforeTheFirstAnalysisOnlyPresetsAndReleasesWork)
{
    attach();
    // This drag begins while the environment is ready and loses that state halfway. The move is
    // then ignored, but the release must still end the interaction, or it would stay open.
    sendMouse(m_viewer.get(), QEvent::MouseButtonPress, Qt::LeftButton, {200, 100});
    m_signals->take();
    m_environment->setReady(false);
    sendMouse(m_viewer.get(), QEvent::MouseMove, Qt::LeftButton, {300, 100});
    sendMouse(m_viewer.get(), QEvent::MouseButtonRelease, Qt::LeftButton, {300, 100});
    EXPECT_EQ(m_signals->take(), QStringList({"finished"}));

    // Here the press already comes too early, so no drag begins and the move after it has nothing
    // to continue.
    sendMouse(m_viewer.get(), QEvent::MouseButtonPress, Qt::LeftButton, {200, 100});
    sendMouse(m_viewer.get(), QEvent::MouseMove, Qt::LeftButton, {300, 100});
    sendKey(m_viewer.get(), Qt::Key_Left);
    EXPECT_TRUE(m_signals->take().isEmpty());
    EXPECT_EQ(m_pInteractor->interactionMode(), quiravelInteractor::InteractionNone);

    // A preset goes through while the environment is still not ready, unlike the key just before.
    m_pInteractor->changeViewPointFromButtons(4);
    EXPECT_EQ(m_signals->take(), QStringList({"started", "modelView", "finished"}));

    // showStatusBar() marks the end of the first analysis.
    m_environment->showStatusBar();
    sendKey(m_viewer.get(), Qt::Key_Right);
    EXPECT_EQ(m_signals->take(), QStringList({"started", "modelView", "finished"}));
}

TEST_F(InteractorTest, AnEmptyViewportKeepsTheLastProjectionAndTakesNoDrags)
{
    attach();
    // The copy is what the viewer must still hold after the resize to zero height.
    const QMatrix4x4 last = m_viewer->projectionMatrix();
    m_pInteractor->resizeGL(400, 0);
    // With no area the pointer has no usable position, so the press does not start an interaction
    // and the move does not publish a matrix.
    sendMouse(m_viewer.get(), QEvent::MouseButtonPress, Qt::LeftButton, {0, 0});
    sendMouse(m_viewer.get(), QEvent::MouseMove, Qt::LeftButton, {10, 0});
    EXPECT_TRUE(m_signals->take().isEmpty());
    EXPECT_EQ(m_viewer->projectionMatrix(), last);
    m_pInteractor->resizeGL(100, 100);
    EXPECT_EQ(m_signals->take(), QStringList({"projection"}));
}

TEST_F(InteractorTest, TheModelViewFitsTheDominantRunOnTheNextUpdate)
{
    // Set before the registration, so the first published model-view is already fitted to run 1 of
    // 64 x 32 x 16.
    m_environment->setCurrentSequenceIndex(1);
    attach();
    EXPECT_TRUE(vectorNear(m_viewer->modelViewMatrix().map(QVector3D(64, 32, 16)),
                 view().map(QVector3D(1, 0.5f, 0.25f)), 1e-4f));

    // Another run dominates: a change of the current run refits.
    quiravelWeights weights;
    // Run 2 outweighs run 1 and its box is used alone, not mixed by weight: the corner (16, 16,
    // 16) of its cube lands on (1, 1, 1).
    weights.insert(1, 0.25);
    weights.insert(2, 0.75);
    m_environment->setCurrentSequenceWeights(weights);
    EXPECT_TRUE(vectorNear(m_viewer->modelViewMatrix().map(QVector3D(16, 16, 16)), view().map(QVector3D(1, 1, 1)),
                 1e-4f));

    // No weights: the box is taken as it is.
    m_environment->setCurrentSequenceWeights(quiravelWeights());
    // Without a dominant run the normalization is the identity, and so is the untouched object
    // transform, which leaves the view matrix alone.
    EXPECT_EQ(m_viewer->modelViewMatrix(), view());
}

TEST_F(InteractorTest, AnUpdateBetweenDragEventsDoesNotRepeatTheLastStep)
{
    attach();
    sendMouse(m_viewer.get(), QEvent::MouseButtonPress, Qt::LeftButton, {200, 100});
    sendMouse(m_viewer.get(), QEvent::MouseMove, Qt::LeftButton, {300, 100});
    // Holds the turn of 54.5 degrees once. If an update applied the stored step again, the matrix
    // would differ by a second such turn.
    const QMatrix4x4 afterMove = m_viewer->modelViewMatrix();
    m_signals->take();
    // Another run of the same size becomes current mid-drag.
    m_environment->setCurrentSequenceIndex(3);
    // Run 3 has no entry in sizes and is a 4 x 4 x 4 cube like run 0, so the refit yields the same
    // matrix and nothing is published.
    EXPECT_EQ(m_viewer->modelViewMatrix(), afterMove);
    EXPECT_TRUE(m_signals->take().isEmpty());
}

TEST(Interactor, WithoutADataModelEveryRunIsACube)
{
    useTestCommandChannel();
    quiravelEnvironment environment;
    environment.setCurrentSequenceIndex(0);
    quiravelViewerWidget viewer(&environment, nullptr);
    // The plain class is used here, so its own sequenceResolution() answers for a run the data
    // model does not hold.
    viewer.addInteractor(new quiravelInteractor);
    // No drag has taken place, so removing the view leaves just the normalization.
    const QMatrix4x4 n = view().inverted() * viewer.modelViewMatrix();
    EXPECT_TRUE(vectorNear(n.map(QVector3D(0, 0, 0)), QVector3D(-1, -1, -1), 1e-5f));
    // The difference of two images cancels the shift and leaves the scale along each axis. Equal
    // scales are all that is asked; the side length of the cube is left open.
    const QVector3D corner = n.map(QVector3D(1, 1, 1)) - n.map(QVector3D(0, 0, 0));
    EXPECT_NEAR(corner.x(), corner.y(), 1e-6);
    EXPECT_NEAR(corner.y(), corner.z(), 1e-6);
}

// A new load keeps the current run's index while the run behind it has another size: the view
// fits the new run's box, as a fresh start on that project would.
TEST(Interactor, ANewLoadRefitsTheViewToTheNewFirstRun)
{
    useTestCommandChannel();
    quiravelEnvironment environment;
    quiravelViewerWidget viewer(&environment, nullptr);
    viewer.resize(400, 200);
    viewer.addInteractor(new quiravelInteractor);
    // Clearing before adding gives the new run index 0 again, so the index alone does not tell
    // that the size has changed.
    const auto load = [&](uint32_t uSize) {
        environment.dataModel()->clear();
        quiravelCacheDescription run;
        run.xmlPath = QStringLiteral("run%1.xml").arg(uSize);
        run.resolutionW = run.resolutionH = run.resolutionD = uSize;
        environment.dataModel()->addSequence(run);
        // Pending events are handled before the matrices are read, so that updates queued by the
        // load can take effect.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    };
    // Neighbouring loads differ in size, once growing and once shrinking. A fit kept from size 8
    // would put the corner of size 12 at 2 * 12 / 8 - 1 = 2, and one kept from 12 would put the
    // corner of 8 at 0.33 instead of 1.
    for (const uint32_t uSize : {8u, 12u, 8u}) {
        load(uSize);
        // Stops the test if the first run is not the dominant one, because the fit checked next
        // would then belong to no loaded run.
        ASSERT_EQ(environment.getCurrentSequenceWeights().dominantIndex(), 0);
        EXPECT_TRUE(vectorNear(viewer.modelViewMatrix().map(QVector3D(uSize, uSize, uSize)),
                               view().map(QVector3D(1, 1, 1)), 1e-4f))
            << uSize;
    }
}
