// The 3D viewer on a real OpenGL context, under Xvfb.

#include "app/quiravelWaitWindow.h"
#include "data/quiravelEnvironment.h"
#include "render/quiravelInteractor.h"
#include "render/quiravelRenderer.h"
#include "render/quiravelViewerOverlay.h"
#include "render/quiravelViewerWidget.h"
#include "render/quiravelCudaRendererDevice.h"
#include "data/quiravelCacheDescription.h"
#include "data/quiravelDataEnsemble.h"
#include "data/quiravelDataModel.h"
#include "support/quiravelTestSupport.h"
#include "support/quiravelTransferFunctionTestSupport.h"
#include "support/quiravelViewerTestSupport.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QShortcut>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

namespace {

// An interactor or renderer that notes every OpenGL phase it is called in.
template <typename Base>
class PhaseLog : public Base
{
public:
    // The list belongs to the test. Interactor and renderer write to the same one, so it shows
    // their calls in relation to each other.
    PhaseLog(const char *pName, QStringList *pLog) : m_strName(QLatin1String(pName)), m_pLog(pLog) {}
    // Notes the call without running the base's version, as paintGL() does; resizeGL() alone
    // passes its call on.
    void initializeGL() override { m_pLog->append(m_strName + QStringLiteral(" init")); }
    void resizeGL(int iWidth, int iHeight) override
    {
        m_pLog->append(m_strName + QStringLiteral(" resize %1x%2").arg(iWidth).arg(iHeight));
        Base::resizeGL(iWidth, iHeight);
    }
    void paintGL() override { m_pLog->append(m_strName + QStringLiteral(" paint")); }

private:
    QString m_strName;
    QStringList *m_pLog;
};

// Gives each test a viewer of 320 x 240 on its own environment, not yet shown. Tests add
// interactors and renderers or fill the environment, call show() when they need OpenGL, then check
// signals, texts or pixels of the grabbed picture.
class ViewerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip here keeps the test body from running, but TearDown() still runs; resetting the
        // empty pointers does nothing then.
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "GL tests need the xcb platform (Xvfb)";
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        useTestCommandChannel();
        m_environment = std::make_unique<quiravelEnvironment>();
        m_viewer = std::make_unique<quiravelViewerWidget>(m_environment.get(), nullptr);
        // Other places rely on this size: centrePixel(), the logged resize calls and the size of
        // the saved screenshot.
        m_viewer->resize(320, 240);
    }
    void TearDown() override
    {
        // The viewer holds a raw pointer to the environment, so it goes first.
        m_viewer.reset();
        m_environment.reset();
    }

    void show()
    {
        m_viewer->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_viewer.get()));
    }
    // Fires the viewer's shortcut for the keys as a key press in the viewer would. The
    // display is shared with other tests, so a real key press could find the window inactive.
    void shortcut(const char *pKeys, bool bAmbiguous = false)
    {
        for (QShortcut *pShortcut : m_viewer->findChildren<QShortcut *>()) {
            if (pShortcut->key() != QKeySequence(QString::fromLatin1(pKeys)))
                continue;
            // With this context the keys work while the focus is in the viewer or one of its
            // children, not in the whole window.
            EXPECT_EQ(pShortcut->context(), Qt::WidgetWithChildrenShortcut);
            // Qt sends this signal instead of activated() when several shortcuts claim the same
            // keys, so a handler on activated() alone would miss the key press.
            if (bAmbiguous)
                emit pShortcut->activatedAmbiguously();
            else
                emit pShortcut->activated();
            return;
        }
        // Reached when no shortcut matched, so that a removed key fails the test instead of
        // passing unnoticed.
        ADD_FAILURE() << "no shortcut " << pKeys;
    }
    // Grabbing renders the view anew, so the pixel shows the present state without waiting for a
    // paint event.
    QColor centrePixel() { return m_viewer->grabFramebuffer().pixelColor(160, 120); }

    std::unique_ptr<quiravelEnvironment> m_environment;
    std::unique_ptr<quiravelViewerWidget> m_viewer;
};

} // namespace

TEST_F(ViewerTest, CallsInteractorsBeforeRenderersInEveryPhase)
{
    QStringList log;
    auto *pInteractor = new PhaseLog<quiravelInteractor>("interactor", &log);
    auto *pRenderer = new PhaseLog<quiravelRenderer>("renderer", &log);
    // The renderer is added first on purpose: the interactor must still come first in each phase,
    // so the kind decides and not the order of adding.
    EXPECT_EQ(m_viewer->addRenderer(pRenderer), 0);
    EXPECT_EQ(m_viewer->addInteractor(pInteractor), 0);
    // Adding the same object again returns its old index 0 and does not enter it twice; a second
    // entry would double its lines in the log.
    EXPECT_EQ(m_viewer->addInteractor(pInteractor), 0);
    EXPECT_EQ(m_viewer->addRenderer(pRenderer), 0);
    // The viewer becomes the parent and so deletes the objects; tests never delete what they add.
    EXPECT_EQ(pInteractor->parent(), m_viewer.get());
    EXPECT_EQ(pRenderer->parent(), m_viewer.get());
    // -1 stands for a renderer that is not registered.
    EXPECT_EQ(m_viewer->rendererIndex(nullptr), -1);
    show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.contains("renderer paint"); }, 5000));
    // Just the first six entries count, because later repaints may already have added more.
    EXPECT_EQ(log.mid(0, 6), QStringList({"interactor init", "renderer init", "interactor resize 320x240",
                                          "renderer resize 320x240", "interactor paint", "renderer paint"}));
}

TEST_F(ViewerTest, PassesTheMatricesToRenderersAndTheModelViewToTheEnvironment)
{
    // Registered before the camera: it follows the viewer's signals.
    auto *pEarly = new quiravelRenderer;
    m_viewer->addRenderer(pEarly);
    m_viewer->addInteractor(new quiravelInteractor);
    // Registered after it: it takes the viewer's matrices over.
    auto *pLate = new quiravelRenderer;
    m_viewer->addRenderer(pLate);
    // Compared without running the event loop: a renderer added late has the matrix as soon as
    // addRenderer() returns.
    EXPECT_EQ(pLate->projectionMatrix(), m_viewer->projectionMatrix());
    // Makes sure the comparison above is not between two untouched identity matrices.
    EXPECT_FALSE(m_viewer->projectionMatrix().isIdentity());
    EXPECT_EQ(m_environment->getModelViewMatrix(), m_viewer->modelViewMatrix());

    QMatrix4x4 turned;
    turned.rotate(30, 0, 0, 1);
    m_viewer->setModelViewMatrix(turned);
    // Checked straight after the call, so the environment must be updated directly, unlike the
    // renderers below.
    EXPECT_EQ(m_environment->getModelViewMatrix(), turned);
    // The renderers are reached queued.
    EXPECT_TRUE(QTest::qWaitFor([&] { return pEarly->modelViewMatrix() == turned && pLate->modelViewMatrix() == turned; },
                                2000));
    EXPECT_EQ(pEarly->projectionMatrix(), m_viewer->projectionMatrix());

    // Every call is announced, even with the same matrix.
    QSignalSpy spy(m_viewer.get(), &quiravelViewerWidget::modelViewMatrixChanged);
    m_viewer->setModelViewMatrix(turned);
    m_viewer->setModelViewMatrix(turned);
    EXPECT_EQ(spy.count(), 2);
}

TEST_F(ViewerTest, OverlappingInteractionsAreOneForTheEnvironment)
{
    auto *pFirst = new quiravelInteractor;
    auto *pSecond = new quiravelInteractor;
    m_viewer->addInteractor(pFirst);
    m_viewer->addInteractor(pSecond);
    QSignalSpy started(m_environment.get(), &quiravelEnvironment::interactionStarted);
    QSignalSpy finished(m_environment.get(), &quiravelEnvironment::interactionFinished);

    // The signals are sent by hand in place of mouse input. Interactions running are 1, 2, 1, 0:
    // the environment hears of the first start and the last finish, not of the two in between.
    emit pFirst->interactionStarted();
    emit pSecond->interactionStarted();
    emit pFirst->interactionFinished();
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(finished.count(), 0);
    emit pSecond->interactionFinished();
    EXPECT_EQ(finished.count(), 1);

    // A finish without its start does not swallow the next start.
    emit pFirst->interactionFinished();
    // The stray finish is passed on, so the count is 2, but it must not leave a count of -1
    // behind: the start that follows would then reach 0 and go unannounced.
    EXPECT_EQ(finished.count(), 2);
    emit pFirst->interactionStarted();
    EXPECT_EQ(started.count(), 2);
}

TEST_F(ViewerTest, CtrlGSavesTheNextFreeScreenshot)
{
    QTemporaryDir dir;
    quiravelCurrentDirectoryGuard guard;
    // Screenshot names are looked for in the current directory, so the test moves into an empty
    // one.
    QDir::setCurrent(dir.path());
    const QString strPrefix = QCoreApplication::applicationName() + QLatin1Char('-')
                              + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char('-');
    // Empty files are enough to occupy a number: with 0000 and 0001 taken, the next name ends in
    // 0002.
    for (const char *pCounter : {"0000", "0001"}) {
        QFile file(strPrefix + QLatin1String(pCounter) + QStringLiteral(".png"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    EXPECT_EQ(quiravelViewerWidget::nextScreenshotName(), dir.filePath(strPrefix + QStringLiteral("0002.png")));

    // Red, green and blue all differ, so exchanged colour channels in the saved file would show up
    // at the pixel check.
    m_viewer->setViewerBackgroundColor(QColor(0, 128, 255));
    show();
    // The spy is set up before the keys, because the picture is saved within the shortcut's call
    // and the signal is not repeated.
    QSignalSpy saved(m_viewer.get(), &quiravelViewerWidget::pictureSaved);
    shortcut("Ctrl+G");
    // The window's status bar says where it went.
    ASSERT_EQ(saved.count(), 1);
    EXPECT_EQ(saved.at(0).at(0).toString(), dir.filePath(strPrefix + QStringLiteral("0002.png")));
    const QImage image(dir.filePath(strPrefix + QStringLiteral("0002.png")));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(320, 240));
    EXPECT_EQ(image.pixelColor(10, 10), QColor(0, 128, 255));
    // The file just written takes 0002, so the next name moves on to 0003.
    EXPECT_EQ(quiravelViewerWidget::nextScreenshotName(), dir.filePath(strPrefix + QStringLiteral("0003.png")));
}

TEST_F(ViewerTest, SavePictureAsAsksForAPngFileAndSaysWhereItWentOrWhyNot)
{
    QTemporaryDir dir;
    quiravelCurrentDirectoryGuard guard;
    QDir::setCurrent(dir.path());
    m_viewer->setViewerBackgroundColor(QColor(255, 128, 0));
    show();
    QSignalSpy saved(m_viewer.get(), &quiravelViewerWidget::pictureSaved);
    QSignalSpy notSaved(m_viewer.get(), &quiravelViewerWidget::pictureNotSaved);
    {
        // A name without suffix becomes a PNG file; the dialog starts at the Ctrl+G name.
        quiravelFileDialogAnswerer answer(dir.filePath("view"));
        m_viewer->savePictureAs();
        ASSERT_EQ(answer.answered(), 1);
        // Still the same name after saving, since view.png is not one of the numbered files.
        EXPECT_EQ(answer.suggestions().first(), quiravelViewerWidget::nextScreenshotName());
    }
    ASSERT_EQ(saved.count(), 1);
    // Takes the entry out, so that a count of 0 after the cancelled dialog means no new signal.
    EXPECT_EQ(saved.takeFirst().at(0).toString(), dir.filePath("view.png"));
    QImage image;
    ASSERT_TRUE(image.load(dir.filePath("view.png"), "PNG"));
    EXPECT_EQ(image.pixelColor(10, 10), QColor(255, 128, 0));
    {
        // An empty name plays the user who cancels. That is neither a success nor a failure, so
        // both spies stay at 0.
        quiravelFileDialogAnswerer cancel{QString()};
        m_viewer->savePictureAs();
        EXPECT_EQ(cancel.answered(), 1);
    }
    EXPECT_EQ(saved.count(), 0);
    EXPECT_EQ(notSaved.count(), 0);

    // A folder that is not there: nothing written, and why.
    QString strError;
    // The missing folder is not created. The call returns false and puts the reason into the
    // string.
    EXPECT_FALSE(m_viewer->savePicture(dir.filePath("missing/view.png"), &strError));
    EXPECT_FALSE(strError.isEmpty());
    EXPECT_FALSE(QFile::exists(dir.filePath("missing/view.png")));
}

TEST_F(ViewerTest, CtrlBOpensOnRedAndOnlyAnAcceptedColourClears)
{
    // Green is neither the red the dialog starts with nor the blue it is offered, so the pixel
    // tells which colour was used.
    m_viewer->setViewerBackgroundColor(Qt::green);
    show();
    {
        quiravelColorDialogAnswer answer(Qt::blue, false);
        shortcut("Ctrl+B");
        // The dialog starts on red although the background is green: the start colour does not
        // follow the current one.
        EXPECT_EQ(answer.startColors(), QList<QColor>({QColor(Qt::red)}));
    }
    EXPECT_EQ(centrePixel(), QColor(Qt::green));
    {
        quiravelColorDialogAnswer answer(Qt::blue, true);
        shortcut("Ctrl+B");
        EXPECT_EQ(answer.answered(), 1);
    }
    EXPECT_EQ(centrePixel(), QColor(Qt::blue));
}

TEST_F(ViewerTest, CtrlHAndCtrlDAskForTheHomeViewAndTheBookmark)
{
    QSignalSpy home(m_viewer.get(), &quiravelViewerWidget::changeViewPointFromButtonsSignal);
    QSignalSpy bookmark(m_viewer.get(), &quiravelViewerWidget::favoritesButtonShortcutSignal);
    shortcut("Ctrl+H");
    shortcut("Ctrl+D", true); // an ambiguous activation counts as well
    ASSERT_EQ(home.count(), 1);
    // 1 is the preset that the Home View button sends as well, so key and button lead to the same
    // view.
    EXPECT_EQ(home.at(0).at(0).toInt(), 1);
    EXPECT_EQ(bookmark.count(), 1);
}

TEST_F(ViewerTest, TheWaitBoxStaysUntilTheDataAreLoaded)
{
    show();
    quiravelWaitWindow *pBox = m_viewer->waitWindow();
    ASSERT_NE(pBox, nullptr);
    EXPECT_TRUE(pBox->isVisible());
    EXPECT_EQ(pBox->findChild<QLabel *>()->text(), QStringLiteral("Loading Data. Please wait ..."));
    EXPECT_EQ(pBox->geometry().center(), m_viewer->rect().center());
    m_viewer->closeWindowEvent();
    EXPECT_FALSE(pBox->isVisible());
    // Closing hides the box but keeps the object, so a pointer taken earlier still points to it.
    EXPECT_EQ(m_viewer->waitWindow(), pBox);
}

// ---------------------------------------------------------------------------------------------
// What the view writes over its picture

namespace {

// A run described in memory, with a path that leads nowhere; the texts need no volumes. Times 250
// to 2500 in steps of 250 give (2500 - 250) / 250 + 1 = 10 frames.
quiravelCacheDescription overlayRun(const QString &strName, double dScale = 2.0, double dBias = 0.0)
{
    quiravelCacheDescription run;
    run.xmlPath = QStringLiteral("/nowhere/0/") + strName + QStringLiteral(".xml");
    run.baseName = strName;
    run.startTime = 250;
    run.endTime = 2500;
    run.timePerFrame = 250;
    run.resolutionW = run.resolutionH = run.resolutionD = 8;
    run.densityScale = dScale;
    run.opacityInputBias = dBias;
    quiravelCacheChannel channel;
    channel.ChannelName = strName + QStringLiteral("_density");
    run.channels.append(channel);
    return run;
}

} // namespace

TEST(ViewerOverlay, BlendTextNamesTheRunsWithTheirShares)
{
    // Six runs, since the caption names at most four and has to have some left to count.
    const QList<quiravelCacheDescription> runs = {overlayRun("a"), overlayRun("b"), overlayRun("c"), overlayRun("d"),
                                                  overlayRun("e"), overlayRun("f")};
    // Shares are parts of the summed weights: 1 and 3 give 25 % and 75 %. Six equal runs have
    // 16.67 % each, written as 17 %, so the shown shares need not add up to 100. Indices 9 and -1
    // lie outside the list of runs.
    struct Case
    {
        const char *name;
        quiravelWeights weights;
        QString text;
    } const cases[] = {
        {"nothing shown", quiravelWeights(), QString()},
        {"one run: its name", weightsOf({{2, 0.3}}), "c"},
        {"equal parts in run order", weightsOf({{3, 1.0}, {1, 1.0}}), "b 50 % + d 50 %"},
        {"heaviest first", weightsOf({{0, 1.0}, {4, 3.0}}), "e 75 % + a 25 %"},
        {"beyond four, counted", equalWeights({0, 1, 2, 3, 4, 5}), "a 17 % + b 17 % + c 17 % + d 17 % + 2 more"},
        {"runs not loaded are left out", weightsOf({{1, 1.0}, {9, 1.0}, {-1, 1.0}}), "b"},
        {"only positive weights count", weightsOf({{1, 1.0}, {2, 0.0}}), "b"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(overlayBlendText(c.weights, runs), c.text) << c.name;
}

TEST(ViewerOverlay, FrameTextCountsFramesFromOne)
{
    quiravelDataEnsemble ensemble;
    EXPECT_EQ(frameAndTimeText(ensemble, 250), QString()); // nothing loaded
    ensemble.addSequence(overlayRun("a"));
    EXPECT_EQ(ensembleFrameTotal(ensemble), 10);
    // Time 1300 is (1300 - 250) / 250 = 4.2 steps after the start, so frame 5 when counted from
    // one. Times before 250 or after 2500 stay at the first or last frame, while the time itself
    // is written as given.
    struct Case
    {
        int time;
        QString text;
    } const cases[] = {{250, "Frame 1 / 10   Time 250"},   {1300, "Frame 5 / 10   Time 1300"},
                       {2500, "Frame 10 / 10   Time 2500"}, {100, "Frame 1 / 10   Time 100"},
                       {9000, "Frame 10 / 10   Time 9000"}};
    for (const Case &c : cases)
        EXPECT_EQ(frameAndTimeText(ensemble, c.time), c.text) << c.time;
}

TEST(ViewerOverlay, TableValuesUndoTheRayCastersValueCurve)
{
    // The value a table position stands for goes back to that position through the curve.
    for (double dBias : {-0.6, 0.0, 0.3, 0.6}) {
        for (double dScale : {0.5, 2.0, 40.0}) {
            // The curve depends on the bias alone; the scale is handed over with each sample.
            const quiravelCudaRendererCurve curve = rayCastCurve(float(dBias));
            for (double u : {0.05, 0.25, 0.5, 0.7, 0.95}) {
                // From position to value and back. At scale 2 and bias 0, position 0.5 gives 0.5 *
                // 0.5 / 2 = 0.125, and sqrt(2 * 0.125) is 0.5 again.
                const double dValue = transferFunctionValue(u, dScale, dBias);
                EXPECT_NEAR(rayCastValueCurve(float(dValue), float(dScale), curve), u, 1e-4)
                    << "bias " << dBias << " scale " << dScale << " u " << u;
            }
            // The host's forward curve is the ray caster's.
            for (float s : {-1.0f, 0.0f, 0.003f, 0.04f, 0.3f, 0.9f, 5.0f})
                EXPECT_NEAR(transferFunctionPosition(s, float(dScale), float(dBias)),
                            rayCastValueCurve(s, float(dScale), curve), 1e-5)
                    << "bias " << dBias << " scale " << dScale << " sample " << s;
            // The bias bends the curve between its ends but does not move them: position 0 is
            // value 0 and position 1 is 1 / scale, for example 0.025 at scale 40.
            EXPECT_DOUBLE_EQ(transferFunctionValue(0.0, dScale, dBias), 0.0);
            EXPECT_NEAR(transferFunctionValue(1.0, dScale, dBias), 1.0 / dScale, 1e-12);
        }
    }
    // At bias 0 the table reads the square root of the scaled value.
    EXPECT_DOUBLE_EQ(transferFunctionValue(0.5, 2.0, 0.0), 0.125);
    EXPECT_TRUE(std::isinf(transferFunctionValue(1.0, 0.0, 0.0))); // a scale of 0 reaches no end
    EXPECT_EQ(overlayValueText(transferFunctionValue(1.0, 0.0, 0.0)), QStringLiteral("\u221e"));
    // Values are written with three significant digits, not three decimals.
    EXPECT_EQ(overlayValueText(0.000123456), QStringLiteral("0.000123"));
}

TEST(ViewerOverlay, AxesFollowTheCameraAndTheBarTheTable)
{
    // Unturned: x to the right, y up (screen y runs down), z towards the eye, drawn last.
    QList<quiravelOverlayAxis> axes = overlayAxes(QMatrix4x4());
    ASSERT_EQ(axes.size(), 3);
    EXPECT_EQ(axes.last().strName, QStringLiteral("Z"));
    for (const quiravelOverlayAxis &axis : axes) {
        // An axis that points at the eye has no length on the screen, so Z gets (0, 0).
        const QPointF expected = axis.strName == "X"   ? QPointF(1, 0)
                                 : axis.strName == "Y" ? QPointF(0, -1)
                                                       : QPointF(0, 0);
        EXPECT_NEAR(axis.direction.x(), expected.x(), 1e-6) << axis.strName.toStdString();
        EXPECT_NEAR(axis.direction.y(), expected.y(), 1e-6) << axis.strName.toStdString();
    }
    // Turned a quarter about y and scaled as the camera fits a run: x points away, z to the right.
    QMatrix4x4 turned;
    // The turn takes x to (0, 0, -1), the farthest, so it comes first in the list and is covered
    // by the others. It takes z to (1, 0, 0), to the right at depth 0.
    turned.rotate(90, 0, 1, 0);
    // The axes must ignore the scale: depth and direction are expected as 1 in size, not 0.05.
    turned.scale(0.05f);
    axes = overlayAxes(turned);
    EXPECT_EQ(axes.first().strName, QStringLiteral("X"));
    EXPECT_NEAR(axes.first().fDepth, -1.0, 1e-6);
    EXPECT_NEAR(axes.last().direction.x(), 1.0, 1e-6);

    // Runs from blue at entry 0 to red at entry 511, so the two ends of the bar cannot be mistaken
    // for each other.
    QVector<float4> table(512);
    for (int i = 0; i < 512; ++i)
        table[i] = make_float4(i / 511.0f, 0.0f, 1.0f - i / 511.0f, 0.5f);
    const QImage bar = transferFunctionColorBar(table);
    ASSERT_EQ(bar.size(), QSize(1, 512));
    // The pixel is opaque full red although the table's alpha is 0.5: the bar shows the colour
    // without the opacity.
    EXPECT_EQ(bar.pixel(0, 0), qRgb(255, 0, 0)); // the table's end at the top
    EXPECT_EQ(bar.pixel(0, 511), qRgb(0, 0, 255));
    EXPECT_TRUE(transferFunctionColorBar(QVector<float4>()).isNull());
}

TEST_F(ViewerTest, ThePictureShowsTheBlendTheColourBarAndTheAxes)
{
    // Larger than the fixture's size, to leave room for all parts of the overlay; the end of this
    // test shows that 300 x 200 does not.
    m_viewer->resize(640, 480);
    m_environment->dataModel()->addSequence(overlayRun("first"));
    m_environment->dataModel()->addSequence(overlayRun("second"));
    QVector<float4> table(512, make_float4(0.0f, 1.0f, 0.0f, 0.25f)); // green all along
    m_environment->setLookupTable(0, table);
    m_environment->setCurrentChannelIndex(0);
    m_environment->setCurrentTime(1300);
    m_environment->setCurrentSequenceWeights(equalWeights({0, 1}));
    show();
    // The overlay's texts are filled in once events run, so the test waits for the caption before
    // reading the others.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_viewer->overlay().strBlend.isEmpty(); }, 3000));
    const quiravelViewerOverlay &overlay = m_viewer->overlay();
    EXPECT_EQ(overlay.strBlend, QStringLiteral("first 50 % + second 50 %"));
    EXPECT_EQ(overlay.strFrame, QStringLiteral("Frame 5 / 10   Time 1300"));
    EXPECT_EQ(overlay.strValueTitle, QStringLiteral("first_density"));
    EXPECT_EQ(overlay.strValueLow, QStringLiteral("0"));
    EXPECT_EQ(overlay.strValueHigh, QStringLiteral("0.5")); // 1 / scale
    // A quarter of the end value, not half, because the table reads the square root: 0.5 * 0.5 / 2
    // = 0.125.
    EXPECT_EQ(overlay.strValueMiddle, QStringLiteral("0.125"));

    const QImage picture = m_viewer->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
    const quiravelViewerOverlayImages &images = m_viewer->overlayImages();
    // The bar, at the right edge, in the table's colour.
    ASSERT_FALSE(images.colorBarImage().isNull());
    // Nine pixels in from the image's right edge and half way down, a point on the bar itself.
    const QPoint bar =
        images.colorBarPos() + QPoint(images.colorBarImage().width() - 9, images.colorBarImage().height() / 2);
    EXPECT_GT(bar.x(), 560);
    const QColor barColor = picture.pixelColor(bar);
    // Limits instead of an exact green, as the bar is drawn over the picture and may differ a
    // little from the table.
    EXPECT_GT(barColor.green(), 200) << barColor.name().toStdString();
    EXPECT_LT(barColor.red() + barColor.blue(), 60) << barColor.name().toStdString();
    // Caption, frame line and axes leave light pixels in their corners of the black picture.
    const auto lit = [&](const QRect &rect) {
        int iLit = 0;
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x)
                iLit += qGray(picture.pixel(x, y)) > 60;
        return iLit;
    };
    EXPECT_LT(images.captionPos().x() + images.captionPos().y(), 40);
    EXPECT_GT(lit(QRect(images.captionPos(), images.captionImage().size())), 50);
    EXPECT_GT(lit(images.frameRect()), 50);
    EXPECT_GT(images.axesRect().top(), 380);
    EXPECT_GT(lit(images.axesRect()), 10);
    EXPECT_EQ(picture.pixelColor(320, 240), QColor(0, 0, 0)); // the middle stays the picture's

    // The frame line of a new time and the axes of a new camera cost no texture upload.
    m_viewer->grabFramebuffer();
    // Read once and thrown away, so that the uploads made up to here do not count in the check
    // below.
    m_viewer->takeOverlayUploads();
    // Time 2250 is (2250 - 250) / 250 + 1 = frame 9.
    m_environment->setCurrentTime(2250);
    QMatrix4x4 turned;
    turned.rotate(40, 0, 1, 0);
    m_viewer->setModelViewMatrix(turned);
    const QImage later = m_viewer->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(m_viewer->overlay().strFrame, QStringLiteral("Frame 9 / 10   Time 2250"));
    EXPECT_EQ(m_viewer->takeOverlayUploads(), 0);
    // The texts and axes must really have changed; no uploads would also be the result if nothing
    // had been drawn anew.
    EXPECT_NE(later.copy(images.frameRect()), picture.copy(images.frameRect()));
    EXPECT_NE(later.copy(images.axesRect()), picture.copy(images.axesRect()));

    // A change that brings no new picture reaches the caption on its own.
    m_environment->setCurrentSequenceWeights(quiravelWeights(1, 1.0));
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_viewer->overlay().strBlend == QStringLiteral("second"); }, 3000));

    // A view too small for it shows the picture alone.
    m_viewer->resize(300, 200);
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_viewer->height() == 200; }, 3000));
    EXPECT_FALSE(m_viewer->isOverlayShown());
    // Without an overlay, each pixel has to be exactly black; a single leftover from caption, bar
    // or axes makes the count differ from 0.
    const QImage small = m_viewer->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
    int iLit = 0;
    for (int y = 0; y < small.height(); ++y)
        for (int x = 0; x < small.width(); ++x)
            iLit += small.pixel(x, y) != qRgb(0, 0, 0);
    EXPECT_EQ(iLit, 0);
}
