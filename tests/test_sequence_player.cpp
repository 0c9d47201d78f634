// The "2D Images" page: listing of the sequences, playback, cameras and favourites.

#include "app/quiravelResources.h"
#include "app/quiravelSequencePlayer.h"
#include "data/quiravelEnvironment.h"
#include "data/quiravelSimulationSettings.h"
#include "ensemble/quiravelEnsembleWriter.h"
#include "support/quiravelModelTestSupport.h"
#include "support/quiravelTestSupport.h"
#include "support/quiravelViewerTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>

namespace {

// Frames of a small test animation; frame i is filled with palette index 10 * i.
QList<QByteArray> animationFrames(int iFrames, int iSize = 8)
{
    QList<QByteArray> frames;
    // One byte for each pixel, and a different shade in each frame. The index fits a byte up to
    // frame 25, which is 250; the tests here stay below that.
    for (int i = 0; i < iFrames; ++i)
        frames.append(QByteArray(iSize * iSize, char(10 * i)));
    return frames;
}

bool writeGif(const QString &strPath, int iFrames)
{
    // The folder has to exist before the file can be written, and && skips the writing if it
    // cannot be made. The frames use the default edge of 8, which must match the size passed to
    // the writer.
    return QDir().mkpath(QFileInfo(strPath).absolutePath()) &&
           writeAnimationGif(strPath, animationFrames(iFrames), 8, 8, 8);
}

void touch(const QString &strPath)
{
    QDir().mkpath(QFileInfo(strPath).absolutePath());
    QFile file(strPath);
    // Opening for writing creates an empty file, which is enough for the listing tests, as they
    // look at paths and do not play anything. A failed ASSERT leaves this helper alone, not the
    // test that called it.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << qPrintable(strPath);
}

QString writeProject(const QString &strDir, int iSamples, bool bPerspective, bool bViewCube,
                     const QString &strCustom, int iRotation)
{
    quiravelProjectSettings settings;
    settings.samples = iSamples;
    settings.frames = 16;
    settings.imageView = true;
    settings.perspectiveCamera = bPerspective;
    settings.viewCubeCamera = bViewCube;
    settings.customCamera = strCustom;
    settings.rotationCamera = iRotation;
    const QString strPath = QDir(strDir).filePath(QStringLiteral("project.xml"));
    // The path is returned even if the writing failed; the failure is recorded here.
    EXPECT_TRUE(writeProjectSettingsFile(strPath, settings));
    return strPath;
}

// QIcon has no comparison of its own, so two icons are compared by the pixels they draw at one
// fixed size.
QImage iconImage(const QIcon &icon) { return icon.pixmap(22, 22).toImage(); }

bool showsBookmark(const quiravelSequencePlayer &player, bool bOn)
{
    // The pictures come from the compiled resources, so quiravelInitResources() must have run
    // before.
    const QString strIcon = bOn ? QStringLiteral(":/quiravelLibrary/favorites_on.png")
                                : QStringLiteral(":/quiravelLibrary/favorites_off.png");
    return iconImage(player.bookmarkButton()->icon()) == iconImage(QIcon(strIcon));
}

// The window connects the movie's state to the player; the tests do the same.
void connectMovieState(quiravelSequencePlayer &player)
{
    // A test that reads movieState() needs this connection before its first command, since the
    // player learns of the movie's state through the slot.
    QObject::connect(player.movie(), &QMovie::stateChanged, &player, &quiravelSequencePlayer::setMovieState);
}

} // namespace

TEST(SequencePlayerPaths, AFileLiesBelowItsRunAndCamera)
{
    // The run number and the camera's folder lie between the project and the fixed file name. A
    // slash at the end of the project is not doubled, and an empty project gives a path that
    // starts at the root.
    const struct {
        QString project;
        int run;
        QString camera;
        QString path;
    } cases[] = {
        {"/p", 3, "perspective", "/p/3/images/perspective/animation.gif"},
        {"/p/", 3, "perspective", "/p/3/images/perspective/animation.gif"},
        {"C:/data/proj", 0, "vc_top", "C:/data/proj/0/images/vc_top/animation.gif"},
        {"/p", 12, rotationFolderName(7), "/p/12/images/rotation_7/animation.gif"},
        {"", 1, "custom", "/1/images/custom/animation.gif"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sequenceImagePath(c.project, c.run, c.camera), c.path) << qPrintable(c.project);
}

TEST(SequencePlayerPaths, TheListingFollowsTheConfiguredCameras)
{
    QTemporaryDir project;
    const QString strProject = project.path();
    // Three runs; run 1 lacks its perspective and its first rotation sequence.
    QStringList folders{"perspective", "vc_front", "vc_side", "vc_top", "custom"};
    for (int s = 0; s < 8; ++s)
        folders.append(rotationFolderName(s));
    // Thirteen folders in three runs, less the two left out for run 1: 37 files.
    for (int r = 0; r < 3; ++r)
        for (const QString &strFolder : folders)
            if (r != 1 || (strFolder != "perspective" && strFolder != "rotation_0"))
                touch(sequenceImagePath(strProject, r, strFolder));

    // The number of rotation lists is 360 divided by the angle, rounded up: 45 gives 8, 11 gives
    // 33 and 189 gives 2. Angles of 10 and 200 give none, so the accepted range ends between 10
    // and 11 and between 189 and 200. For the custom camera an empty name and "None" mean there is
    // none, while "none" counts as a name.
    const struct {
        bool perspective, viewCube;
        QString custom;
        int rotation;
        bool perspectiveListed, viewCubeListed, customListed;
        int rotationLists;
    } cases[] = {
        {true, false, "None", 0, true, false, false, 0},
        {false, true, "", 45, false, true, false, 8},
        {false, false, "Orbit", 200, false, false, true, 0},
        {true, true, "None", 11, true, true, false, 33},
        {false, false, "none", 189, false, false, true, 2},
        {false, false, "None", 10, false, false, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.custom.toStdString() << " " << c.rotation);
        quiravelSimulationSettings settings;
        settings.setProjectPath(strProject);
        settings.setSamples(3);
        settings.setPerspectiveCamera(c.perspective);
        settings.setViewCubeCamera(c.viewCube);
        settings.setCustomCamera(c.custom);
        settings.setRotationCamera(c.rotation);
        quiravelSequenceImagePaths paths;
        buildSequenceImagePaths(paths, settings);

        // A listed camera has one entry for each run, blank where the file is missing, so that the
        // position in the list stays the run number. A camera that is not configured has an empty
        // list instead of three blanks. An iMissingRun of -1 matches no run.
        const auto expected = [&](bool bListed, const QString &strFolder, int iMissingRun) {
            QStringList list;
            for (int r = 0; bListed && r < 3; ++r)
                list.append(r == iMissingRun ? QString() : sequenceImagePath(strProject, r, strFolder));
            return list;
        };
        EXPECT_EQ(paths.perspectivePaths, expected(c.perspectiveListed, "perspective", 1));
        EXPECT_EQ(paths.viewCubeFrontPaths, expected(c.viewCubeListed, "vc_front", -1));
        EXPECT_EQ(paths.viewCubeSidePaths, expected(c.viewCubeListed, "vc_side", -1));
        EXPECT_EQ(paths.viewCubeTopPaths, expected(c.viewCubeListed, "vc_top", -1));
        EXPECT_EQ(paths.customPaths, expected(c.customListed, "custom", -1));
        // Has to stop here on a mismatch, because the loop indexes the lists.
        ASSERT_EQ(paths.rotationPaths.size(), c.rotationLists);
        for (int s = 0; s < c.rotationLists; ++s) {
            // Only the folders 0 to 7 were written.
            const QStringList list = expected(true, rotationFolderName(s), s == 0 ? 1 : -1);
            // With an angle of 11 the lists 0 to 7 hold paths, and 8 to 32 hold three blanks each.
            // A null QString equals "", so both spellings of a blank compare as equal.
            EXPECT_EQ(paths.rotationPaths.at(s), s < 8 ? list : QStringList({"", "", ""})) << s;
        }
    }
}

TEST(SequencePlayerPaths, AHugeSampleCountLooksOnlyIntoTheFoldersThatExist)
{
    QTemporaryDir project;
    const QString strProject = project.path();
    // Runs 0 and 3 have a file, run 1 is an empty folder and run 2 does not exist.
    touch(sequenceImagePath(strProject, 0, "perspective"));
    touch(sequenceImagePath(strProject, 3, "perspective"));
    QDir(strProject).mkpath(QStringLiteral("1")); // a run without images
    const QStringList expected{sequenceImagePath(strProject, 0, "perspective"), QString(), QString(),
                               sequenceImagePath(strProject, 3, "perspective")};
    // The list ends with run 3, the highest folder present, instead of growing to INT_MAX entries.
    EXPECT_EQ(listSequenceImages(strProject, INT_MAX, "perspective"), expected);
    // With three samples run 3 is out of range, and the list ends at the folder of run 1, although
    // that has no image: the path of run 0 and one blank.
    EXPECT_EQ(listSequenceImages(strProject, 3, "perspective"), expected.mid(0, 1) + QStringList{QString()});
    EXPECT_TRUE(listSequenceImages(strProject, 0, "perspective").isEmpty());
}

TEST(SequencePlayerPaths, ALookupGivesTheRunsEntryOrNothing)
{
    quiravelSequenceImagePaths paths;
    paths.perspectivePaths = QStringList{"p0", "p1"};
    paths.viewCubeFrontPaths = QStringList{"f0", "f1"};
    paths.viewCubeSidePaths = QStringList{"s0", ""};
    paths.viewCubeTopPaths = QStringList{"t0", "t1"};
    paths.rotationPaths = {QStringList{"r00", "r01"}, QStringList{"r10", "r11"}};
    const struct {
        // Camera 0 is the perspective, 2 to 4 are the front, side and top of the view cube, 5 is
        // the custom camera and 6 the rotating one. Number 1 has no list of its own. A number
        // outside these, or a run or step outside its list, gives an empty path.
        int camera, run, step;
        QString path;
    } cases[] = {
        {0, 1, 0, "p1"}, {2, 0, 0, "f0"}, {3, 1, 0, ""},  {4, 1, 0, "t1"},  {5, 0, 0, ""},
        {6, 1, 0, "r01"}, {6, 0, 1, "r10"}, {6, 0, 2, ""}, {6, 0, -1, ""}, {0, 2, 0, ""},
        {0, -1, 0, ""},  {1, 0, 0, ""},   {-1, 0, 0, ""}, {7, 0, 0, ""},
    };
    for (const auto &c : cases) {
        // The step is state of the paths object and counts for camera 6: step 1 with run 0 picks
        // "r10". Steps outside the lists, such as 2 and -1 here, are accepted and lead to an empty
        // path later.
        paths.setRotationStep(c.step);
        EXPECT_EQ(paths.pathFor(c.camera, c.run), c.path) << c.camera << " " << c.run << " " << c.step;
    }
}

TEST(SequencePlayerFrames, FramesAndTimesOfTheVolumeView)
{
    // The frame is time / step - 1 and not less than 0: 35 / 10 rounds down to 3, which is frame
    // 2. A step of 0 must not be divided by, and INT_MIN / -1 would overflow, so both give frame
    // 0.
    const struct {
        int time, step, frame;
    } frames[] = {
        {0, 10, 0}, {35, 10, 2}, {10, 10, 0}, {5, 10, 0}, {160, 10, 15}, {-25, 10, 0}, {35, 0, 0}, {INT_MIN, -1, 0},
        {INT_MIN, 1, 0}, {INT_MAX, 1, INT_MAX - 1},
    };
    for (const auto &c : frames)
        EXPECT_EQ(sequenceFrameForTime(c.time, c.step), c.frame) << c.time << " / " << c.step;

    // The way back is (frame + 1) * step: frame 12 with a step of 10 gives 130. The start time
    // stands in when the result would be negative, as for frame -5, which gives 20 and not -40.
    // Frame -1 gives 0, and a product too large for an int ends at INT_MAX.
    const struct {
        int frame, step, start, time;
    } times[] = {
        {0, 250, 250, 250}, {12, 10, 20, 130}, {-1, 10, 20, 0}, {-5, 10, 20, 20}, {INT_MAX, 2, 0, INT_MAX}, {3, 0, 7, 0},
    };
    for (const auto &c : times)
        EXPECT_EQ(sequenceTimeForFrame(c.frame, c.step, c.start), c.time) << c.frame << " * " << c.step;
}

TEST(SequencePlayerFrames, RotationStepsWrapAround)
{
    // The second number is the highest step, not the count of steps: 7 means the eight steps 0 to
    // 7, so 7 goes on to 0 and 0 goes back to 7. With 0 as the highest step there is nowhere to
    // go.
    const struct {
        int step, steps, next, previous;
    } cases[] = {{7, 7, 0, 6}, {0, 7, 1, 7}, {3, 7, 4, 2}, {0, 0, 0, 0}, {1, 1, 0, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(nextRotationStep(c.step, c.steps), c.next) << c.step << " of " << c.steps;
        EXPECT_EQ(previousRotationStep(c.step, c.steps), c.previous) << c.step << " of " << c.steps;
    }
}

class SequencePlayerSetupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Must come before a player is built, because its buttons take their pictures from the
        // resources.
        quiravelInitResources();
        useTestCommandChannel();
        m_environment = std::make_unique<quiravelEnvironment>();
    }
    // A player built in a test body is a local and goes before the fixture's members, so the
    // environment it points to outlives it.
    std::unique_ptr<quiravelEnvironment> m_environment;
};

TEST_F(SequencePlayerSetupTest, TheFirstConfiguredCameraIsShown)
{
    const struct {
        bool perspective, viewCube;
        QString custom;
        int rotation;
        // The camera's number as in the path lookup, or -1 if none is configured. Where several
        // are, the order is perspective, view cube, custom, rotating.
        int camera;
        QString info;
        // In the order of cameraButton(): perspective, view cube, custom, rotating.
        bool buttons[4];
        bool viewButtons, rotateButtons;
    } cases[] = {
        {true, true, "Orbit", 45, 0, "Perspective Camera", {true, true, true, true}, false, false},
        {false, true, "None", 0, 2, "ViewCube Camera - Front", {false, true, false, false}, true, false},
        {false, false, "Orbit", 0, 5, "Custom Camera: Orbit", {false, false, true, false}, false, false},
        {false, false, "", 200, 6, "Rotating Camera", {false, false, false, true}, false, true},
        {false, false, "None", 0, -1, "CURRENT", {false, false, false, false}, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.info.toStdString());
        QTemporaryDir project;
        quiravelSequencePlayer player(m_environment.get(),
                                      writeProject(project.path(), 2, c.perspective, c.viewCube, c.custom, c.rotation),
                                      QString());
        EXPECT_EQ(player.camera(), c.camera);
        EXPECT_EQ(player.infoLabel()->text(), c.info);
        // The player is not shown on screen, so isVisible() would be false for every button;
        // isVisibleTo() asks whether the button would show along with the player.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(player.cameraButton(i)->isVisibleTo(&player), c.buttons[i]) << i;
        // The list turns the camera's number into its button: 0 into 0, the view cube's 2 to 4
        // into 1, 5 into 2 and 6 into 3. That button is the one without dark grey. With camera -1
        // all four are dark grey.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(player.cameraButton(i)->styleSheet().contains("darkgrey"),
                      !(c.camera >= 0 && i == QList<int>({0, -1, 1, 1, 1, 2, 3}).value(c.camera)))
                << i;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(player.viewButton(i)->isVisibleTo(&player), c.viewButtons) << i;
        EXPECT_EQ(player.rotateLeftButton()->isVisibleTo(&player), c.rotateButtons);
        EXPECT_EQ(player.rotationLabel()->isVisibleTo(&player), c.rotateButtons);
        // There is no number in front until a rotation button has been pressed.
        EXPECT_EQ(player.rotationLabel()->text(), " deg.");
        // Decoded frames stay in memory, which serves the jumps back to earlier frames.
        EXPECT_EQ(player.movie()->cacheMode(), QMovie::CacheAll);
        EXPECT_EQ(player.movie()->state(), QMovie::NotRunning);
        EXPECT_EQ(player.frameCount(), 0);

        // Nothing was written: every run and camera shows the message.
        QSignalSpy seq(&player, &quiravelSequencePlayer::setGlobalSeqIndex);
        // The run becomes the current one although it has no file, but setGlobalSeqIndex is not
        // emitted for it.
        player.changeSequenceNumberEvent(1);
        EXPECT_EQ(player.movieLabel()->text(), "[ File does not exist! ]");
        EXPECT_EQ(player.currentRun(), 1);
        EXPECT_EQ(seq.count(), 0);
    }
}

TEST_F(SequencePlayerSetupTest, UnreadableSettingsGiveAnEmptyPlayer)
{
    QTemporaryDir project;
    quiravelLogCapture log;
    quiravelSequencePlayer player(m_environment.get(), project.filePath("missing.xml"), QString());
    EXPECT_EQ(player.camera(), -1);
    EXPECT_EQ(player.infoLabel()->text(), "CURRENT");
    EXPECT_TRUE(player.imagePaths().perspectivePaths.isEmpty());
    // With no camera and no rotation lists these two calls have nothing to look up, and they must
    // end in the message.
    player.changeSequenceNumberEvent(0);
    player.button_rotateRight_pressed();
    EXPECT_EQ(player.movieLabel()->text(), "[ File does not exist! ]");
}

TEST_F(SequencePlayerSetupTest, TheRotatingCameraStepsByItsAngle)
{
    QTemporaryDir project;
    // Each angle gets a different number of frames, from 2 to 9, so that the frame count alone
    // tells which file was loaded.
    for (int s = 0; s < 8; ++s)
        ASSERT_TRUE(writeGif(sequenceImagePath(project.path(), 0, rotationFolderName(s)), 2 + s));
    quiravelSequencePlayer player(m_environment.get(), writeProject(project.path(), 1, false, false, "None", 45),
                                  QString());
    connectMovieState(player);
    ASSERT_EQ(player.imagePaths().rotationPaths.size(), 8);
    // The highest step, one less than the 360 / 45 = 8 lists.
    EXPECT_EQ(player.settings().rotationSteps(), 7);
    player.changeSequenceNumberEvent(0);
    EXPECT_EQ(player.frameCount(), 2);

    // Each press starts from the step the previous one left, beginning at 0. The first goes left
    // past 0 to step 7, which is 7 * 45 = 315 degrees, and the second comes back over the end to
    // 0.
    const struct {
        bool right;
        int step;
        QString label;
    } presses[] = {
        {false, 7, "315 deg."}, {true, 0, "0 deg."}, {true, 1, "45 deg."}, {true, 2, "90 deg."}, {false, 1, "45 deg."},
    };
    for (const auto &p : presses) {
        if (p.right)
            player.rotateRightButton()->click();
        else
            player.rotateLeftButton()->click();
        EXPECT_EQ(player.rotationStep(), p.step);
        // The player and its paths each give a step; the path lookup uses the second, so the two
        // have to move together.
        EXPECT_EQ(player.imagePaths().rotationStep(), p.step);
        EXPECT_EQ(player.rotationLabel()->text(), p.label);
        EXPECT_EQ(player.infoLabel()->text(), "Rotating Camera - " + p.label);
        EXPECT_EQ(player.movie()->fileName(), sequenceImagePath(project.path(), 0, rotationFolderName(p.step)));
        EXPECT_EQ(player.frameCount(), 2 + p.step);
        EXPECT_EQ(player.camera(), 6);
    }
}

// A generated project with sequences for every camera (perspective, view cube, rotation by 90
// degrees) of three runs of 16 frames, of which run 1's perspective has 5 frames and run 2 has
// no side view.
class SequencePlayerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        quiravelInitResources();
        useTestCommandChannel();
        quiravelEnsembleSpec spec = smallEnsemble(m_project.path(), 3, 16, 4);
        spec.images = true;
        // With both at 10, frame f lies at (f + 1) * 10. The slider and cluster view tests count
        // on this.
        spec.startTime = 10;
        spec.timePerFrame = 10;
        QString strError;
        ASSERT_TRUE(writeEnsemble(spec, strError)) << strError.toStdString();
        // The files are changed after the ensemble is written, which would otherwise replace them,
        // and before the player is built, which lists them once.
        ASSERT_TRUE(writeGif(path(1, "perspective"), 5));
        ASSERT_TRUE(QFile::remove(path(2, "vc_side")));

        m_environment = std::make_unique<quiravelEnvironment>();
        m_player = std::make_unique<quiravelSequencePlayer>(
            m_environment.get(), m_project.filePath("project.xml"), QStringLiteral("QToolButton{ padding: 1px; }"));
        connectMovieState(*m_player);
        // Created after the player, so frames announced while it was being built are not counted.
        m_frames = std::make_unique<QSignalSpy>(m_player.get(), &quiravelSequencePlayer::updateSliderMaxPosition);
    }
    void TearDown() override
    {
        // The spy watches the player and the player points to the environment, so they go in the
        // reverse order of their creation, and before the temporary folder is removed.
        m_frames.reset();
        m_player.reset();
        m_environment.reset();
    }

    QString path(int iRun, const QString &strCamera) const
    {
        return sequenceImagePath(m_project.path(), iRun, strCamera);
    }
    // The runs of the project as the environment loads them: gives the time step and run numbers.
    void loadRuns()
    {
        // Waits for the runs to be listed, not for an analysis. The assertion stops this helper
        // only, so a test that calls it goes on.
        m_environment->setDirectory(m_project.path());
        QCoreApplication::processEvents();
        ASSERT_EQ(m_environment->dataModel()->ensemble().sequences.size(), 3);
    }
    // The frames announced since the last call.
    QList<int> announced()
    {
        // Empties the spy after reading it, so each check sees what the last command announced and
        // nothing older.
        QList<int> list;
        for (const QVariantList &arguments : *m_frames)
            list.append(arguments.at(0).toInt());
        m_frames->clear();
        return list;
    }

    quiravelCurrentDirectoryGuard m_guard;
    QTemporaryDir m_project;
    std::unique_ptr<quiravelEnvironment> m_environment;
    std::unique_ptr<quiravelSequencePlayer> m_player;
    std::unique_ptr<QSignalSpy> m_frames;
};

TEST_F(SequencePlayerTest, TheToolsProjectListsEveryCamera)
{
    const quiravelSequenceImagePaths &paths = m_player->imagePaths();
    EXPECT_EQ(paths.perspectivePaths, QStringList({path(0, "perspective"), path(1, "perspective"), path(2, "perspective")}));
    // Run 2 keeps its place as a blank after its file was removed.
    EXPECT_EQ(paths.viewCubeSidePaths, QStringList({path(0, "vc_side"), path(1, "vc_side"), QString()}));
    // Steps of 90 degrees: 360 / 90 = 4 lists, the last of them rotation_3.
    ASSERT_EQ(paths.rotationPaths.size(), 4);
    EXPECT_EQ(paths.rotationPaths.at(3).value(2), path(2, "rotation_3"));
    EXPECT_TRUE(paths.customPaths.isEmpty());
    EXPECT_EQ(m_player->camera(), 0);
    // The construction names the first run's file without starting it.
    EXPECT_EQ(m_player->movie()->fileName(), path(0, "perspective"));
    EXPECT_EQ(m_player->movieLabel()->movie(), m_player->movie());
    // The count is known before the movie has been started.
    EXPECT_EQ(m_player->frameCount(), 16);
}

TEST_F(SequencePlayerTest, ARunChangeShowsTheRunsSequenceAsTheMovieStood)
{
    // Counts the three run changes of this test, each of which finds its file.
    QSignalSpy seq(m_player.get(), &quiravelSequencePlayer::setGlobalSeqIndex);
    // Stopped: the new run's sequence stands paused at its first frame.
    m_player->changeSequenceNumberEvent(1);
    EXPECT_EQ(seq.count(), 1);
    EXPECT_EQ(seq.at(0).at(0).toInt(), 1);
    EXPECT_EQ(m_player->movie()->fileName(), path(1, "perspective"));
    EXPECT_EQ(m_player->movie()->state(), QMovie::Paused);
    EXPECT_EQ(m_player->movieState(), QMovie::Paused);
    EXPECT_EQ(m_player->frameCount(), 5);
    // Frames count from 0, so the last of 5 is 4.
    EXPECT_EQ(m_player->lastFrame(), 4);
    EXPECT_EQ(m_player->currentFrame(), 0);
    EXPECT_EQ(m_environment->getCurrentImageFrame(), 0);
    EXPECT_EQ(announced(), QList<int>({0}));

    // Paused at frame 3: the next run stands paused at frame 3 too.
    m_player->goToFrame(3);
    // The way back from run 1 to run 0. Frame 3 exists in both, as run 1 has 5 frames and run 0
    // has 16.
    m_player->changeSequenceNumberEvent(0);
    EXPECT_EQ(m_player->movie()->state(), QMovie::Paused);
    EXPECT_EQ(m_player->currentFrame(), 3);
    EXPECT_EQ(m_player->movie()->currentFrameNumber(), 3);
    EXPECT_EQ(m_player->frameCount(), 16);

    // Running: the next run plays from its start.
    m_player->startPlayingVideoEvent();
    ASSERT_EQ(m_player->movieState(), QMovie::Running);
    m_player->changeSequenceNumberEvent(2);
    EXPECT_EQ(m_player->movie()->state(), QMovie::Running);
    EXPECT_EQ(m_player->movie()->fileName(), path(2, "perspective"));
    // No events are handled between the start and this check, so the movie's timer has not moved
    // it on.
    EXPECT_EQ(m_player->currentFrame(), 0);
    EXPECT_EQ(seq.count(), 3);
}

TEST_F(SequencePlayerTest, AMissingSequenceShowsTheMessageAndKeepsTheMovie)
{
    m_player->changeSequenceNumberEvent(0);
    QSignalSpy seq(m_player.get(), &quiravelSequencePlayer::setGlobalSeqIndex);
    // One past the last run and one before the first. The player takes over the number asked for,
    // but the movie stays with the file it had.
    for (int n : {3, -1}) {
        m_player->changeSequenceNumberEvent(n);
        EXPECT_EQ(m_player->movieLabel()->text(), "[ File does not exist! ]") << n;
        EXPECT_EQ(m_player->currentRun(), n);
    }
    EXPECT_EQ(seq.count(), 0);
    EXPECT_EQ(m_player->movie()->fileName(), path(0, "perspective"));
    EXPECT_EQ(m_player->movie()->state(), QMovie::Paused);

    // A file that went away after the listing: the message with its own style.
    ASSERT_TRUE(QFile::remove(path(1, "perspective")));
    m_player->changeSequenceNumberEvent(1);
    EXPECT_EQ(m_player->movieLabel()->text(), "[ File does not exist! ]");
    EXPECT_EQ(m_player->movieLabel()->styleSheet(), "font: bold 14px;");
    EXPECT_EQ(m_player->movie()->fileName(), path(0, "perspective"));
}

TEST_F(SequencePlayerTest, FrameCommandsStayWithinTheSequence)
{
    m_player->changeSequenceNumberEvent(0);
    // Drops the frame announced by the run change, so that the table starts with an empty record.
    announced();
    QSignalSpy movieState(m_player.get(), &quiravelSequencePlayer::setGlobalMovieState);
    quiravelSequencePlayer *p = m_player.get();
    // The steps build on each other, so their order matters: each expected frame starts from the
    // one before. A target outside 0 to 15 is ignored, not pulled back to the nearest end: time
    // 400 with a step of 10 means frame 39, and the player stays at 1. Time 35 means frame 2. A
    // command that does not move the player announces nothing.
    const struct {
        const char *name;
        std::function<void()> command;
        int frame;     // where the player stands afterwards
        bool announce; // whether that frame is announced
    } steps[] = {
        {"end", [p] { p->toEndClicked(); }, 15, true},
        {"next at the end", [p] { p->nextFrameClicked(); }, 15, false},
        {"previous", [p] { p->previousFrameClicked(); }, 14, true},
        {"frame count", [p] { p->goToFrame(16); }, 14, false},
        {"-1", [p] { p->goToFrame(-1); }, 14, false},
        {"timeline position", [p] { p->changeTimeLinePositionAfterChange(7); }, 7, true},
        {"cluster view time", [p] { p->updateSliderFromClusterviewInTimelineImagesview_Event(35, 10); }, 2, true},
        {"cluster view below one step", [p] { p->updateSliderFromClusterviewInTimelineImagesview_Event(5, 10); }, 0, true},
        {"previous at the start", [p] { p->previousFrameClicked(); }, 0, false},
        {"next", [p] { p->nextFrameClicked(); }, 1, true},
        {"cluster view past the end", [p] { p->updateSliderFromClusterviewInTimelineImagesview_Event(400, 10); }, 1, false},
        {"begin", [p] { p->toBeginClicked(); }, 0, true},
    };
    for (const auto &s : steps) {
        s.command();
        EXPECT_EQ(m_player->currentFrame(), s.frame) << s.name;
        EXPECT_EQ(m_player->movie()->currentFrameNumber(), s.frame) << s.name;
        EXPECT_EQ(m_environment->getCurrentImageFrame(), s.frame) << s.name;
        EXPECT_EQ(announced(), s.announce ? QList<int>({s.frame}) : QList<int>()) << s.name;
    }
    // Moving from frame to frame does not count as starting or stopping.
    EXPECT_EQ(movieState.count(), 0);

    m_player->goToFrame(9);
    announced();
    // Unlike stopPlayingVideoEvent(), which leaves the frame where it is, this goes back to the
    // beginning as well.
    m_player->stopClicked();
    EXPECT_EQ(m_player->currentFrame(), 0);
    EXPECT_EQ(announced(), QList<int>({0}));
    ASSERT_EQ(movieState.count(), 1);
    EXPECT_FALSE(movieState.at(0).at(0).toBool());
}

TEST_F(SequencePlayerTest, TheSliderMovesThePausedMovieAndTheTime)
{
    // The time step comes from the loaded runs, so without them the slider could not give a time.
    loadRuns();
    m_player->changeSequenceNumberEvent(0);
    QSignalSpy times(m_environment.get(), &quiravelEnvironment::currentTimeChanged);
    m_player->goToFrame_from_slider(6);
    EXPECT_EQ(m_player->movie()->currentFrameNumber(), 6);
    // (6 + 1) * 10.
    EXPECT_EQ(m_environment->getCurrentTime(), 70);
    ASSERT_EQ(times.count(), 1);
    // The time is the same as before, so it is not reported a second time.
    m_player->goToFrame_from_slider(6);
    EXPECT_EQ(times.count(), 1);

    QSignalSpy movieState(m_player.get(), &quiravelSequencePlayer::setGlobalMovieState);
    m_player->startPlayingVideoEvent();
    ASSERT_EQ(m_player->movieState(), QMovie::Running);
    announced();
    // While the movie runs the slider follows it and must not steer it, so frame, time and
    // announcements stay as they were.
    m_player->goToFrame_from_slider(2);
    EXPECT_EQ(m_player->currentFrame(), 6);
    EXPECT_EQ(m_environment->getCurrentTime(), 70);
    EXPECT_TRUE(announced().isEmpty());

    m_player->stopPlayingVideoEvent();
    EXPECT_EQ(m_player->movie()->state(), QMovie::NotRunning);
    // One report for the start, true, and one for the stop, false.
    ASSERT_EQ(movieState.count(), 2);
    EXPECT_TRUE(movieState.at(0).at(0).toBool());
    EXPECT_FALSE(movieState.at(1).at(0).toBool());
    // Stopped, the slider moves the movie again.
    m_player->goToFrame_from_slider(0);
    // Frame 0 lies at the start time, (0 + 1) * 10.
    EXPECT_EQ(m_environment->getCurrentTime(), 10);
}

TEST_F(SequencePlayerTest, ACameraSwitchKeepsTheFrame)
{
    m_player->changeSequenceNumberEvent(0);
    m_player->goToFrame(12);
    QSignalSpy seq(m_player.get(), &quiravelSequencePlayer::setGlobalSeqIndex);

    // Each press starts from the state the last one left, and each must keep the run and frame 12.
    // The last row clicks a view button that is hidden at that moment: the camera changes to the
    // front view, but the rotation buttons stay and the view buttons do not come back.
    const struct {
        QPushButton *button;
        int camera;
        QString info, folder;
        bool viewButtons, rotateButtons;
    } presses[] = {
        {m_player->cameraButton(1), 2, "ViewCube Camera - FRONT", "vc_front", true, false},
        {m_player->viewButton(2), 4, "ViewCube Camera - TOP", "vc_top", true, false},
        {m_player->cameraButton(0), 0, "Perspective Camera", "perspective", false, false},
        // The view cube comes back with the side chosen last.
        {m_player->cameraButton(1), 4, "ViewCube Camera - TOP", "vc_top", true, false},
        {m_player->viewButton(1), 3, "ViewCube Camera - SIDE", "vc_side", true, false},
        {m_player->cameraButton(3), 6, "Rotating Camera -  deg.", "rotation_0", false, true},
        {m_player->viewButton(0), 2, "ViewCube Camera - FRONT", "vc_front", false, true},
    };
    for (const auto &p : presses) {
        SCOPED_TRACE(p.info.toStdString());
        p.button->click();
        EXPECT_EQ(m_player->camera(), p.camera);
        EXPECT_EQ(m_player->infoLabel()->text(), p.info);
        EXPECT_EQ(m_player->movie()->fileName(), path(0, p.folder));
        EXPECT_EQ(m_player->movie()->state(), QMovie::Paused);
        EXPECT_EQ(m_player->movie()->currentFrameNumber(), 12);
        EXPECT_EQ(m_player->currentFrame(), 12);
        EXPECT_EQ(m_player->viewButton(0)->isVisibleTo(m_player.get()), p.viewButtons);
        EXPECT_EQ(m_player->rotateRightButton()->isVisibleTo(m_player.get()), p.rotateButtons);
    }
    // Each press loads a sequence once as far as the signal goes: one emission for each row.
    EXPECT_EQ(seq.count(), int(std::size(presses)));
    // Bold marks the side chosen last, which the final press set to the front.
    EXPECT_TRUE(m_player->viewButton(0)->styleSheet().contains("bold"));
    EXPECT_FALSE(m_player->viewButton(1)->styleSheet().contains("bold"));

    // Running, the other camera's sequence goes on running from the same frame.
    m_player->startPlayingVideoEvent();
    m_player->cameraButton(0)->click();
    EXPECT_EQ(m_player->movie()->state(), QMovie::Running);
    EXPECT_EQ(m_player->movie()->fileName(), path(0, "perspective"));
    // At least, because the running movie may have gone on by a frame.
    EXPECT_GE(m_player->movie()->currentFrameNumber(), 12);
    m_player->stopPlayingVideoEvent();

    // A camera without the run's file shows the message.
    m_player->changeSequenceNumberEvent(2);
    // The view cube comes back with the front, which run 2 has; the side view asked for next is
    // the one removed in SetUp.
    m_player->cameraButton(1)->click();
    m_player->viewButton(1)->click();
    EXPECT_EQ(m_player->movieLabel()->text(), "[ File does not exist! ]");
    // The camera counts as chosen although there is nothing to show.
    EXPECT_EQ(m_player->camera(), 3);
}

TEST_F(SequencePlayerTest, ACameraSwitchWhileStoppedStartsTheSequenceOver)
{
    m_player->changeSequenceNumberEvent(0);
    m_player->goToFrame(12);
    m_player->stopPlayingVideoEvent();
    ASSERT_EQ(m_player->movieState(), QMovie::NotRunning);
    // Stopping kept frame 12, so the 0 expected below has to come from the camera switch and not
    // from the stop.
    ASSERT_EQ(m_player->currentFrame(), 12);

    // The switch loads the sequence twice; the second load finds it paused at its first frame.
    m_player->cameraButton(1)->click();
    EXPECT_EQ(m_player->movie()->fileName(), path(0, "vc_front"));
    EXPECT_EQ(m_player->movie()->state(), QMovie::Paused);
    // A paused movie would have kept frame 12 over the switch; a stopped one does not.
    EXPECT_EQ(m_player->movie()->currentFrameNumber(), 0);
    EXPECT_EQ(m_player->currentFrame(), 0);
    EXPECT_EQ(m_environment->getCurrentImageFrame(), 0);
}

TEST_F(SequencePlayerTest, TheBookmarkTogglesTheDominantRun)
{
    m_environment->loadFavorites(3, m_project.path());
    loadRuns();
    // The player just reports the toggle; the environment's list changes through this connection.
    QObject::connect(m_player.get(), &quiravelSequencePlayer::updateFavoritesListSignal, m_environment.get(),
                     &quiravelEnvironment::updateFavoritesListSlot);
    QSignalSpy spy(m_player.get(), &quiravelSequencePlayer::updateFavoritesListSignal);
    // The environment selects a run by its position, while the favourites go by run number, so the
    // position of run 1 is looked up first.
    int iRun1 = -1;
    for (int i = 0; i < 3; ++i)
        if (m_environment->sequenceNumber(i) == 1)
            iRun1 = i;
    ASSERT_NE(iRun1, -1);
    m_environment->setCurrentSequenceIndex(iRun1);

    m_player->bookmarkButton()->click();
    ASSERT_EQ(spy.count(), 1);
    // The run number and its new state.
    EXPECT_EQ(spy.at(0), QVariantList({1, true}));
    EXPECT_TRUE(showsBookmark(*m_player, true));
    EXPECT_EQ(m_environment->favorites(), QList<bool>({false, true, false}));

    // Ctrl+D inside the player toggles it back.
    QShortcut *pShortcut = m_player->findChild<QShortcut *>();
    // Checked with ASSERT because the pointer is used right below.
    ASSERT_NE(pShortcut, nullptr);
    EXPECT_EQ(pShortcut->key(), QKeySequence("Ctrl+D"));
    // The shortcut works while the focus is in the player or one of its children, not in the whole
    // window.
    EXPECT_EQ(pShortcut->context(), Qt::WidgetWithChildrenShortcut);
    // Emitting the signal takes the place of the key press, which would need a shown window with
    // the focus.
    emit pShortcut->activated();
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(1), QVariantList({1, false}));
    EXPECT_TRUE(showsBookmark(*m_player, false));
    // When another shortcut claims the same keys Qt sends this signal instead, and it must toggle
    // as well. As the third toggle it leaves run 1 a favourite, which the states below rely on.
    emit pShortcut->activatedAmbiguously();
    EXPECT_EQ(spy.count(), 3);

    // The icon follows the run shown; no run shown, no toggle.
    const struct {
        int run;
        bool on;
    } states[] = {{1, true}, {0, false}, {1, true}, {3, false}, {-1, false}};
    for (const auto &s : states) {
        m_player->favoritesButtonStateSlot(s.run);
        EXPECT_TRUE(showsBookmark(*m_player, s.on)) << s.run;
    }
    m_player->changeSequenceNumberEvent(1);
    EXPECT_TRUE(showsBookmark(*m_player, true));
    EXPECT_EQ(m_player->bookmarkButton()->styleSheet(), "QToolButton{ padding: 1px; }");
    // Empty weights leave no dominant run, so the click has nothing to toggle and the count stays
    // at 3.
    m_environment->setCurrentSequenceWeights(quiravelWeights());
    m_player->bookmarkButton()->click();
    EXPECT_EQ(spy.count(), 3);
}

TEST_F(SequencePlayerTest, ARunBeyondTheFavouritesHasNoBookmarkToToggle)
{
    // Two favourites for three runs: the list covers the runs 0 and 1, and run 2 lies just past
    // its end.
    m_environment->loadFavorites(2, m_project.path());
    loadRuns();
    QSignalSpy spy(m_player.get(), &quiravelSequencePlayer::updateFavoritesListSignal);
    for (int i = 0; i < 3; ++i)
        if (m_environment->sequenceNumber(i) == 2)
            m_environment->setCurrentSequenceIndex(i);
    // The loop selects nothing if run 2 is not found, so this makes sure that the click below is
    // really about that run.
    ASSERT_EQ(m_environment->sequenceNumber(m_environment->getCurrentSequenceIndex()), 2);
    m_player->bookmarkButton()->click();
    // Neither the signal nor the icon may change for a run that has no entry.
    EXPECT_EQ(spy.count(), 0);
    EXPECT_TRUE(showsBookmark(*m_player, true)); // as the panel was built
}
