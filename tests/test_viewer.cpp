// The 3D viewer on a real OpenGL context, under Xvfb.

#include "app/quiravelWaitWindow.h"
#include "data/quiravelEnvironment.h"
#include "render/quiravelInteractor.h"
#include "render/quiravelRenderer.h"
#include "render/quiravelViewerWidget.h"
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
    PhaseLog(const char *pName, QStringList *pLog) : m_strName(QLatin1String(pName)), m_pLog(pLog) {}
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

class ViewerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "GL tests need the xcb platform (Xvfb)";
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        useTestCommandChannel();
        m_environment = std::make_unique<quiravelEnvironment>();
        m_viewer = std::make_unique<quiravelViewerWidget>(m_environment.get(), nullptr);
        m_viewer->resize(320, 240);
    }
    void TearDown() override
    {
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
            EXPECT_EQ(pShortcut->context(), Qt::WidgetWithChildrenShortcut);
            if (bAmbiguous)
                emit pShortcut->activatedAmbiguously();
            else
                emit pShortcut->activated();
            return;
        }
        ADD_FAILURE() << "no shortcut " << pKeys;
    }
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
    EXPECT_EQ(m_viewer->addRenderer(pRenderer), 0);
    EXPECT_EQ(m_viewer->addInteractor(pInteractor), 0);
    EXPECT_EQ(m_viewer->addInteractor(pInteractor), 0);
    EXPECT_EQ(m_viewer->addRenderer(pRenderer), 0);
    EXPECT_EQ(pInteractor->parent(), m_viewer.get());
    EXPECT_EQ(pRenderer->parent(), m_viewer.get());
    EXPECT_EQ(m_viewer->rendererIndex(nullptr), -1);
    show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.contains("renderer paint"); }, 5000));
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
    EXPECT_EQ(pLate->projectionMatrix(), m_viewer->projectionMatrix());
    EXPECT_FALSE(m_viewer->projectionMatrix().isIdentity());
    EXPECT_EQ(m_environment->getModelViewMatrix(), m_viewer->modelViewMatrix());

    QMatrix4x4 turned;
    turned.rotate(30, 0, 0, 1);
    m_viewer->setModelViewMatrix(turned);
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

    emit pFirst->interactionStarted();
    emit pSecond->interactionStarted();
    emit pFirst->interactionFinished();
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(finished.count(), 0);
    emit pSecond->interactionFinished();
    EXPECT_EQ(finished.count(), 1);

    // A finish without its start does not swallow the next start.
    emit pFirst->interactionFinished();
    EXPECT_EQ(finished.count(), 2);
    emit pFirst->interactionStarted();
    EXPECT_EQ(started.count(), 2);
}

TEST_F(ViewerTest, CtrlGSavesTheNextFreeScreenshot)
{
    QTemporaryDir dir;
    quiravelCurrentDirectoryGuard guard;
    QDir::setCurrent(dir.path());
    const QString strPrefix = QCoreApplication::applicationName() + QLatin1Char('-')
                              + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char('-');
    for (const char *pCounter : {"0000", "0001"}) {
        QFile file(strPrefix + QLatin1String(pCounter) + QStringLiteral(".png"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    EXPECT_EQ(quiravelViewerWidget::nextScreenshotName(), dir.filePath(strPrefix + QStringLiteral("0002.png")));

    m_viewer->setViewerBackgroundColor(QColor(0, 128, 255));
    show();
    QSignalSpy saved(m_viewer.get(), &quiravelViewerWidget::pictureSaved);
    shortcut("Ctrl+G");
    // The window's status bar says where it went.
    ASSERT_EQ(saved.count(), 1);
    EXPECT_EQ(saved.at(0).at(0).toString(), dir.filePath(strPrefix + QStringLiteral("0002.png")));
    const QImage image(dir.filePath(strPrefix + QStringLiteral("0002.png")));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(320, 240));
    EXPECT_EQ(image.pixelColor(10, 10), QColor(0, 128, 255));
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
        EXPECT_EQ(answer.suggestions().first(), quiravelViewerWidget::nextScreenshotName());
    }
    ASSERT_EQ(saved.count(), 1);
    EXPECT_EQ(saved.takeFirst().at(0).toString(), dir.filePath("view.png"));
    QImage image;
    ASSERT_TRUE(image.load(dir.filePath("view.png"), "PNG"));
    EXPECT_EQ(image.pixelColor(10, 10), QColor(255, 128, 0));
    {
        quiravelFileDialogAnswerer cancel{QString()};
        m_viewer->savePictureAs();
        EXPECT_EQ(cancel.answered(), 1);
    }
    EXPECT_EQ(saved.count(), 0);
    EXPECT_EQ(notSaved.count(), 0);

    // A folder that is not there: nothing written, and why.
    QString strError;
    EXPECT_FALSE(m_viewer->savePicture(dir.filePath("missing/view.png"), &strError));
    EXPECT_FALSE(strError.isEmpty());
    EXPECT_FALSE(QFile::exists(dir.filePath("missing/view.png")));
}

TEST_F(ViewerTest, CtrlBOpensOnRedAndOnlyAnAcceptedColourClears)
{
    m_viewer->setViewerBackgroundColor(Qt::green);
    show();
    {
        quiravelColorDialogAnswer answer(Qt::blue, false);
        shortcut("Ctrl+B");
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
    EXPECT_EQ(m_viewer->waitWindow(), pBox);
}
