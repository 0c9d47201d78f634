/*
 * Checks a run list drawn as film strips, from its plain arithmetic up to the widgets on the
 * screen. The first tests call free functions with tables of numbers: strip metrics, thumbnail
 * frames, popup placement, missing run folders and click blending. The SequenceViewTest cases then
 * write a small ensemble to a temporary folder, load it into an environment and watch a view over
 * that environment keep rows, selection and signals in step with the current run. Much of that
 * traffic arrives through the event queue, so a change is usually followed by settle() before the
 * result is read. The last tests drive the popup widget alone: its start state, fades and moves.
 */
#include "app/quiravelGraphicsItemPopup.h"
#include "app/quiravelGraphicsSequenceItem.h"
#include "app/quiravelSequenceView.h"
#include "data/quiravelDataModel.h"
#include "render/quiravelDataPreviewer.h"
#include "data/quiravelEnvironment.h"
#include "support/quiravelClusterTestSupport.h"
#include "support/quiravelModelTestSupport.h"
#include "support/quiravelTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGraphicsLinearLayout>
#include <QGraphicsScene>
#include <QGraphicsWidget>
#include <QImage>
#include <QLabel>
#include <QMoveEvent>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QSignalSpy>
#include <QStyleOptionGraphicsItem>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <memory>

namespace {

// ---- film-strip arithmetic ----

TEST(FilmStrip, BordersPitchAndThumbnailsFollowTheRowAndTitle)
{
    // Input is the row's width, height and title height; the rest is expected output. border is
    // the band above and below the pictures, pitch the spacing unit of the strip, side the edge of
    // the square thumbnail, and centres the x positions of the pictures.
    struct Case
    {
        qreal w, h, title;
        qreal border, pitch;
        int side;
        QList<qreal> centres;
    };
    // First row traced: border 21 is 1.5 times the title's 14, pitch 14 is two thirds of the
    // border, and side is 64 - 2 * 21 = 22. The first centre is pitch + side / 2 = 25, and each
    // next one lies side + pitch / 2 = 29 further on. The walk ends once a picture would start
    // beyond the right edge: 518 still starts at 507, while 547 would start at 536, past 512. In
    // the second row 1.5 * 10 gives only 15, so the border of 30 comes from the height.
    const QList<Case> cases = {
        // The title decides the border; thumbnails of 22 at a pitch of 29.
        {512, 64, 14, 21, 14, 22, {25, 54, 83, 112, 141, 170, 199, 228, 257, 286, 315, 344, 373, 402, 431, 460, 489, 518}},
        // The row decides the border; the second picture is cut by the right edge.
        {200, 200, 10, 30, 20, 140, {90, 240}},
        // Too low for the borders: no pictures at all (and no endless walk backwards).
        {512, 8, 14, 21, 14, -34, {}},
        {0, 0, 0, 0, 0, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " title " << c.title);
        const quiravelFilmStripMetrics m = filmStripMetrics(c.w, c.h, c.title);
        EXPECT_DOUBLE_EQ(m.border, c.border);
        EXPECT_DOUBLE_EQ(m.pitch, c.pitch);
        EXPECT_EQ(m.thumbnail, c.side);
        // A negative side, such as 8 - 2 * 21 = -34, must give an empty list, because the step
        // between centres would be negative too and never reach the right edge.
        EXPECT_EQ(filmStripThumbnailCentres(0, c.w, m), c.centres);
    }
    // A row that does not start at 0 shifts everything along.
    const quiravelFilmStripMetrics m = filmStripMetrics(200, 200, 10);
    // Same metrics as the second table row, whose centres were 90 and 240; only the start differs,
    // so both move by 10.
    EXPECT_EQ(filmStripThumbnailCentres(10, 200, m), QList<qreal>({100, 250}));
}

TEST(FilmStrip, SprocketHolesSpareTheTitle)
{
    // Holes start one pitch in and repeat at each pitch: 14, 28, ..., 36 * 14 = 504, the last one
    // below 512.
    const QList<qreal> lefts = filmStripHoleLefts(0, 512, 14);
    ASSERT_EQ(lefts.size(), 36);
    EXPECT_EQ(lefts.first(), 14);
    EXPECT_EQ(lefts.last(), 504);
    // A pitch of zero or less cannot advance along the row, so the answer has to be an empty list
    // and not a loop.
    EXPECT_TRUE(filmStripHoleLefts(0, 0, 0).isEmpty());
    EXPECT_TRUE(filmStripHoleLefts(0, 100, -1).isEmpty());

    const QRectF title(200, 20, 100, 14);
    struct Case
    {
        qreal x;
        bool shown;
    };
    // The title spans x = 200 to 300 and the hidden positions run from 182 to 314, so there is
    // clearance on both sides. The right limit is the title's end plus one pitch, 300 + 14. The
    // left limit lies further out, 18 before the title, because a hole extends to the right of the
    // x it is given.
    const QList<Case> cases = {{100, true}, {181, true}, {182, false}, {250, false}, {314, false}, {315, true}};
    for (const Case &c : cases)
        EXPECT_EQ(filmStripTopHoleShown(c.x, 14, title), c.shown) << c.x;
}

TEST(FilmStrip, ThumbnailTimesSpreadOverTheRunAndStayInsideIt)
{
    quiravelCacheDescription run;
    run.startTime = 250;
    run.endTime = 1000;
    run.timePerFrame = 250; // frames 0 .. 3
    struct Case
    {
        qreal cx, w;
        int frame;
    };
    // The position is turned into a time between start and end, then into a frame counted from the
    // start. For cx 256 of 512: 250 + 0.5 * 750 = 625, and (625 - 250) / 250 = 1.5 falls in frame
    // 1. For cx 400 the same sum gives 2.34, hence frame 2.
    const QList<Case> cases = {
        {0, 512, 0},   {25, 512, 0},    {256, 512, 1},  {400, 512, 2},
        {512, 512, 3}, {523, 512, 3},   // past the end: the last frame
        {-30, 512, 0},                  // before the start: the first frame
        {100, 0.5, -1},                 // a row without width shows nothing
    };
    for (const Case &c : cases)
        EXPECT_EQ(filmStripThumbnailFrame(c.cx, c.w, run), c.frame) << c.cx << " of " << c.w;

    quiravelCacheDescription still = run;
    // The step is a divisor in the frame calculation, so zero has to be answered with -1 before
    // any division.
    still.timePerFrame = 0; // a foreign XML file: no frames
    EXPECT_EQ(filmStripThumbnailFrame(100, 512, still), -1);

    // Off the step grid (frames at 100, 350, ..., 1350): time 360 lies in frame 1.
    quiravelCacheDescription offGrid = run;
    // Frames are counted from the run's own start, not from multiples of the step. Here 106.5 /
    // 512 * 1250 is 260, so the time is 360 and 260 / 250 gives frame 1. Rounding 360 down to the
    // multiple 250 first would land in frame 0.
    offGrid.startTime = 100;
    offGrid.endTime = 1350;
    EXPECT_EQ(filmStripThumbnailFrame(106.5, 512, offGrid), 1);
    EXPECT_EQ(filmStripThumbnailFrame(512, 512, offGrid), 5);
}

// ---- popup placement ----

TEST(ItemPopup, PositionFollowsSideAnchorAndClamp)
{
    const QRect view(0, 0, 400, 300);
    const QSize popup(80, 60);
    struct Case
    {
        const char *what;
        QRect item;
        int side, anchor, clamp;
        QPoint expected;
    };
    // Sides 0 to 3 pick the item's top-left, top-right, bottom-left and bottom-right corner;
    // another value falls back to the first. QRect's right and bottom are inclusive, so the item
    // {100, 50, 200, 40} has corners at x 100 or 299 and y 50 or 89. An anchor with 0x1 puts the
    // popup left of the corner (299 - 80 = 219), with 0x2 to its right; 0x20 hangs it below the
    // corner, 0x40 sets it above (89 - 60 = 29).
    const QList<Case> cases = {
        {"left of the top-left corner", {100, 50, 200, 40}, 0, 0x21, 0, {20, 50}},
        {"left of the top-right corner", {100, 50, 200, 40}, 1, 0x21, 0, {219, 50}},
        {"right of the bottom-left corner", {100, 50, 200, 40}, 2, 0x22, 0, {100, 89}},
        {"above the bottom-right corner", {100, 50, 200, 40}, 3, 0x42, 0, {299, 29}},
        {"unknown side is the top-left corner", {100, 50, 200, 40}, 7, 0x22, 0, {100, 50}},
        {"pushed up to end at the view's bottom", {100, 270, 200, 20}, 0, 0x21, 0x60, {20, 240}},
        {"left clamp", {30, 50, 200, 40}, 0, 0x21, 0x1, {0, 50}},
        {"no left clamp", {30, 50, 200, 40}, 0, 0x21, 0x60, {-50, 50}},
        {"right clamp", {250, 50, 200, 40}, 1, 0x22, 0x2, {320, 50}},
        {"top clamp", {100, 20, 200, 40}, 0, 0x42, 0x20, {100, 0}},
    };
    // Each clamp bit guards one edge by itself: 0x1 left, 0x2 right, 0x20 top, 0x40 bottom. With
    // 0x60 a popup at y 270 moves up to 300 - 60 = 240, but an x of -50 is left as it is. The
    // right clamp turns 449 into 400 - 80 = 320.
    for (const Case &c : cases)
        EXPECT_EQ(itemPopupPosition(view, c.item, popup, c.side, c.anchor, c.clamp), c.expected) << c.what;
}

TEST(SequenceView, MissingRunFoldersAreCountedAndTheFirstFewNamed)
{
    QTemporaryDir dir;
    // Gaps are left on purpose: of the numbers below 10, the folders 1, 4, 5, 6, 8 and 9 do not
    // exist.
    for (int n : {0, 2, 3, 7})
        QDir(dir.path()).mkpath(QString::number(n));
    // count is the full number of gaps, while first holds at most five of them; the text turns the
    // difference into "and N more", so 6 missing gives "and 1 more". It also switches between
    // "folder is" and "folders are" by the missing count, not by the sample count.
    const struct {
        QString project;
        int samples;
        qint64 count;
        QList<int> first;
        QString text; // %1: the project folder
    } cases[] = {
        {dir.path(), 4, 1, {1}, "1 of 4 run folders is missing in %1: 1"},
        {dir.path(), 10, 6, {1, 4, 5, 6, 8}, "6 of 10 run folders are missing in %1: 1, 4, 5, 6, 8 and 1 more"},
        {dir.path(), 99999999, 99999995, {1, 4, 5, 6, 8}, "99999995 of 99999999 run folders are missing in %1: 1, 4, 5, 6, 8 and 99999990 more"},
        {dir.filePath("nowhere"), 2, 2, {0, 1}, "2 of 2 run folders are missing in %1: 0, 1"},
        {dir.path(), 3, 1, {1}, "1 of 3 run folders is missing in %1: 1"},
        {dir.path(), 0, 0, {}, ""},
    };
    // The sample count sets the range of numbers that matter. With 3 samples the folders 3 and 7
    // lie outside 0 .. 2 and must not be subtracted, which leaves only 1 missing. The case of
    // 99999999 samples keeps the count honest about cost: testing each number on the disk would
    // stall the test.
    for (const auto &c : cases) {
        const quiravelMissingRunFolders missing = missingVolumeFolders(c.project, c.samples);
        EXPECT_EQ(missing.count, c.count) << c.samples;
        EXPECT_EQ(missing.count, missingVolumeFolderCount(c.project, c.samples)) << c.samples;
        EXPECT_EQ(missing.first, c.first) << c.samples;
        // With nothing missing there is no message to compare, so the empty text in the last case
        // is not used.
        if (c.count > 0)
            EXPECT_EQ(missingVolumeFoldersText(missing, c.samples, c.project), c.text.arg(c.project)) << c.samples;
    }
}

TEST(SequenceView, ButtonsThatSelect)
{
    struct Case
    {
        bool ready;
        Qt::MouseButton button;
        bool press, doubleClick;
    };
    // The left button selects on press and only when ready; right and middle do nothing. The back
    // button also reacts to a double click, and that answer takes no account of readiness, which
    // is why it is true in both of its rows.
    const QList<Case> cases = {
        {true, Qt::LeftButton, true, false},    {false, Qt::LeftButton, false, false},
        {true, Qt::RightButton, false, false},  {true, Qt::MiddleButton, false, false},
        {true, Qt::BackButton, true, true},     {false, Qt::BackButton, false, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sequenceViewTakesPress(c.ready, c.button), c.press) << c.button << " ready " << c.ready;
        EXPECT_EQ(sequenceViewTakesDoubleClick(c.button), c.doubleClick) << c.button;
    }
    // The run's name is the folder that holds the file, not the file's own name.
    EXPECT_EQ(sequenceFolderName(QStringLiteral("/data/7/run7.xml")), QStringLiteral("7"));
    EXPECT_EQ(imageSequenceNumber(QStringLiteral("7")), 7);
    // Text that is not a number gives 0, which a caller cannot tell from a folder really called 0.
    EXPECT_EQ(imageSequenceNumber(QStringLiteral("run7")), 0);
}

TEST(SequenceView, ClicksMakeTheBlend)
{
    // Run 1 has an uneven weight of 0.4 so that the cases show whether a known weight is kept or
    // reset to 1.
    quiravelWeights current;
    current.insert(1, 0.4);
    current.insert(3, 1.0);
    struct Case
    {
        const char *what;
        int run;
        Qt::KeyboardModifiers modifiers;
        QList<int> range;
        // Weights expected after the click. A plain click ignores the range it is given. Shift
        // replaces the blend by the range, so run 3 drops out although it had a weight, while run
        // 1 keeps its 0.4. Ctrl+Shift keeps everything and adds the range.
        quiravelWeights expected;
    } const cases[] = {
        {"a plain click shows the run alone", 2, Qt::NoModifier, {2, 3}, weightsOf({{2, 1.0}})},
        {"Ctrl adds a run with weight 1", 2, Qt::ControlModifier, {}, weightsOf({{1, 0.4}, {2, 1.0}, {3, 1.0}})},
        {"Ctrl takes a run out", 1, Qt::ControlModifier, {}, weightsOf({{3, 1.0}})},
        {"Shift takes the range, keeping known weights", 0, Qt::ShiftModifier, {0, 1, 2},
         weightsOf({{0, 1.0}, {1, 0.4}, {2, 1.0}})},
        {"Ctrl+Shift adds the range", 5, Qt::ControlModifier | Qt::ShiftModifier, {4, 5},
         weightsOf({{1, 0.4}, {3, 1.0}, {4, 1.0}, {5, 1.0}})},
        {"Shift without a range: the run", 6, Qt::ShiftModifier, {}, weightsOf({{6, 1.0}})},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sequenceViewClickWeights(current, c.run, c.modifiers, c.range), c.expected) << c.what;
    // The last run of the blend stays in it.
    EXPECT_EQ(sequenceViewClickWeights(weightsOf({{3, 0.7}}), 3, Qt::ControlModifier, {}), weightsOf({{3, 0.7}}));

    // The weight bar gives hundredths, never 0, and stays in 0.01 .. 1.
    const QRectF bar(10, 0, 200, 12);
    // The weight is the distance along the bar: (60 - 10) / 200 = 0.25. At the left end the result
    // is raised from 0 to 0.01, since a weight of 0 would amount to taking the run out.
    EXPECT_DOUBLE_EQ(filmStripWeightAt(bar, 60), 0.25);
    EXPECT_DOUBLE_EQ(filmStripWeightAt(bar, 10), 0.01);
    EXPECT_DOUBLE_EQ(filmStripWeightAt(bar, 500), 1.0);
    // The second argument is the sum of all weights; the share shown is 0.5 / 1.5, rounded to 33
    // %.
    EXPECT_EQ(filmStripWeightText(0.5, 1.5), QStringLiteral("weight 0.50 \u00b7 33 %"));
    EXPECT_TRUE(filmStripWeightBar(QRectF(0, 0, 512, 64), filmStripMetrics(512, 64, 14)).isValid());
    EXPECT_TRUE(filmStripWeightBar(QRectF(0, 0, 512, 8), filmStripMetrics(512, 8, 2)).isEmpty()); // no room
}

// ---- widgets over a loaded ensemble ----

class SequenceViewTest : public quiravelLoadingTest
{
protected:
    // Loads a generated ensemble of iRuns runs of 4 frames and lets the announcements arrive.
    void load(quiravelEnvironment &env, int iRuns)
    {
        // The ensemble is written to disk before setDirectory() reads it. ASSERT leaves only this
        // helper, so a test that must stop when loading fails wraps the call in
        // ASSERT_NO_FATAL_FAILURE.
        quiravelEnsembleSpec spec = smallEnsemble(m_data.path(), iRuns, 4, 4);
        QString strError;
        ASSERT_TRUE(writeEnsemble(spec, strError)) << strError.toStdString();
        env.setDirectory(m_data.path());
        settle();
    }
    // Shows the view on the screen, then loads iRuns runs into it.
    void showAndLoad(quiravelSequenceView &view, quiravelEnvironment &env, int iRuns)
    {
        // The window is exposed before any data arrives, so that rows are laid out at their real
        // size and mouse positions computed from them hit the right row.
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        load(env, iRuns);
    }
    static void settle()
    {
        // One pass may not be enough: handling a queued notice can post another one, such as a
        // layout request after a row was added. Five passes let such chains run out.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    // The position of the run in folder iNumber.
    static int positionOf(const quiravelEnvironment &env, int iNumber)
    {
        // A run's place in the ensemble and the number of its folder are separate things, so tests
        // that need a certain folder look its place up here. The answer is -1 when no run has that
        // number.
        for (int i = 0; i < env.dataModel()->ensemble().sequences.size(); ++i)
            if (env.sequenceNumber(i) == iNumber)
                return i;
        return -1;
    }
    static QPoint centreOf(quiravelSequenceView &view, int iSequenceIndex)
    {
        // The result is in viewport coordinates, so events made from it must be sent to
        // view.viewport() and not to the view. The row has to exist, as the pointer is used
        // without a check.
        return view.mapFromScene(view.row(iSequenceIndex)->sceneBoundingRect().center());
    }

    QTemporaryDir m_data;
};

TEST_F(SequenceViewTest, RowsKeepTheOrderOfAnnouncementAboveTheStretch)
{
    // The environment is declared before the view, so it is destroyed after the view that holds a
    // pointer to it.
    quiravelEnvironment env;
    quiravelSequenceView view(&env, nullptr);
    view.resize(400, 600);
    load(env, 3);

    QGraphicsLinearLayout *pLayout = view.listLayout();
    ASSERT_EQ(pLayout->count(), 3);
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(view.row(i), nullptr);
        EXPECT_EQ(pLayout->itemAt(i), view.row(i)) << i;
        EXPECT_EQ(view.row(i)->type(), QGraphicsItem::UserType + 2);
        EXPECT_EQ(view.row(i)->getSequenceIndex(), i);
        EXPECT_EQ(view.row(i)->scene(), view.scene());
    }
    // Laid out top to bottom, as wide as the list, and the stretch takes the rest.
    const qreal y1 = view.row(1)->scenePos().y();
    const qreal y2 = view.row(2)->scenePos().y();
    EXPECT_LT(view.row(0)->scenePos().y(), y1);
    EXPECT_LT(y1, y2);
    // The last row ends within the list widget; whatever height the rows do not take stays below
    // them.
    EXPECT_LE(y2 + view.row(2)->boundingRect().height(), view.listWidget()->geometry().bottom());
    qreal left = 0, top = 0, right = 0, bottom = 0;
    pLayout->getContentsMargins(&left, &top, &right, &bottom);
    // Margins belong to the layout, so a row is narrower than the list by the left and right
    // margin.
    EXPECT_DOUBLE_EQ(view.row(0)->boundingRect().width(), view.listWidget()->geometry().width() - left - right);
    EXPECT_EQ(view.scene()->sceneRect(), view.listWidget()->geometry());

    // Announcing run 1 again adds a fourth row; the list's row for run 1 is the newest.
    quiravelGraphicsSequenceItem *pOld = view.row(1);
    // The old row is not reused or removed: it stays at layout position 1, while the lookup by run
    // index now leads to the new row at position 3.
    view.addSequence(1);
    ASSERT_EQ(pLayout->count(), 4);
    EXPECT_NE(view.row(1), pOld);
    EXPECT_EQ(pLayout->itemAt(3), view.row(1));
    EXPECT_EQ(pLayout->itemAt(1), pOld);

    // A new load replaces the rows; nothing of the earlier load stays in the list, and the
    // current run's new row is selected as its old one was.
    ASSERT_TRUE(waitForAnalysis(env));
    ASSERT_EQ(env.getCurrentSequenceIndex(), 0);
    ASSERT_TRUE(view.row(0)->isSelected());
    env.setDirectory(m_data.path());
    settle();
    ASSERT_EQ(pLayout->count(), 3);
    EXPECT_TRUE(view.row(0)->isSelected());
    EXPECT_EQ(view.scene()->selectedItems().size(), 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pLayout->itemAt(i), view.row(i)) << i;
    // The layout count alone would miss rows that were taken out of the layout but left in the
    // scene, so the scene's items are counted by their type as well.
    int iRows = 0;
    for (QGraphicsItem *pItem : view.scene()->items())
        iRows += pItem->type() == QGraphicsItem::UserType + 2;
    EXPECT_EQ(iRows, 3);

    // A resize stretches the list with the view.
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.resize(300, 900);
    settle();
    EXPECT_DOUBLE_EQ(view.listWidget()->geometry().width(), view.viewport()->width());
    EXPECT_LT(view.viewport()->width(), 300); // the scroll bar is always there
    EXPECT_EQ(view.scene()->sceneRect(), view.listWidget()->geometry());
}

TEST_F(SequenceViewTest, TheListFollowsTheCurrentRun)
{
    quiravelEnvironment env;
    QToolBar toolBar;
    env.addStatusBarLabel(&toolBar);
    quiravelSequenceView view(&env, nullptr);
    // Both spies are in place before loading, because the first run becomes current during the
    // load and its signals are part of the check.
    QSignalSpy favorites(&view, &quiravelSequenceView::favoritesButtonChangeSignalVolume);
    QSignalSpy changes(&view, &quiravelSequenceView::changeSequenceFromSeqView);
    view.resize(400, 600);
    load(env, 3);

    // The first run became current at load time.
    ASSERT_EQ(env.getCurrentSequenceIndex(), 0);
    const int iNumber0 = env.sequenceNumber(0);
    EXPECT_TRUE(view.row(0)->isSelected());
    ASSERT_EQ(favorites.count(), 1);
    EXPECT_EQ(favorites.at(0).at(0).toInt(), iNumber0);
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes.at(0).at(0).toInt(), iNumber0);

    // Emptied so that the counts below belong to the change to run 2 alone.
    favorites.clear();
    changes.clear();
    const int iTime = env.getCurrentTime();
    env.setCurrentSequenceIndex(2);
    settle();
    const QString strName = QString::number(env.sequenceNumber(2));
    EXPECT_EQ(view.scene()->selectedItems(), QList<QGraphicsItem *>({view.row(2)}));
    EXPECT_EQ(env.getCurrentSequenceIndex(), 2);
    EXPECT_EQ(env.statusLabel()->text(), QStringLiteral("Sequence Path: ") + strName + QStringLiteral(" "));
    // Changing the current run also writes its folder number to a file in the data folder;
    // trimmed() drops a line end before the comparison.
    QFile selection(QDir(m_data.path()).filePath(QStringLiteral("quiravel.currentselection")));
    ASSERT_TRUE(selection.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromLatin1(selection.readAll()).trimmed(), QStringLiteral("currentselection=") + strName);
    ASSERT_EQ(favorites.count(), 1);
    EXPECT_EQ(favorites.at(0).at(0).toInt(), env.sequenceNumber(2));
    // In this display the second signal carries the number of position 0, even though run 2 was
    // chosen; only the favorites signal names the new run.
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes.at(0).at(0).toInt(), iNumber0);
    EXPECT_EQ(env.getCurrentTime(), iTime); // not playing: the time stays

    // A run without a row (nothing announced for it) leaves the list alone.
    favorites.clear();
    // With three rows, index 9 has none. The view must neither send a signal nor clear the
    // selection it has.
    view.setCurrentSequenceIndex(9);
    EXPECT_EQ(favorites.count(), 0);
    EXPECT_TRUE(view.row(2)->isSelected());
}

TEST_F(SequenceViewTest, ImageViewAndPlaybackDecideWhatTheListSends)
{
    quiravelEnvironment env;
    quiravelSequenceView view(&env, nullptr);
    view.resize(400, 800);
    load(env, 8);
    const int iSeven = positionOf(env, 7);
    const int iTwo = positionOf(env, 2);
    ASSERT_GE(iSeven, 0);
    ASSERT_GE(iTwo, 0);

    // Shown as images: the run number of position 0, then the selected folder's number.
    env.setRenderIndex(1);
    settle();
    QSignalSpy favorites(&view, &quiravelSequenceView::favoritesButtonChangeSignalVolume);
    QSignalSpy changes(&view, &quiravelSequenceView::changeSequenceFromSeqView);
    // Called on the view itself and checked without settle(): both signals go out within the call.
    // The order counts too, as a receiver is left with the value that comes last, 7.
    view.setCurrentSequenceIndex(iSeven);
    ASSERT_EQ(changes.count(), 2);
    EXPECT_EQ(changes.at(0).at(0).toInt(), env.sequenceNumber(0));
    EXPECT_EQ(changes.at(1).at(0).toInt(), 7);
    EXPECT_EQ(favorites.count(), 0);

    // Shown as volumes during playback: the time goes back to 0.
    env.setRenderIndex(0);
    // Readiness is set before playback starts, and the assertion afterwards makes sure that the
    // time reset below is really tested while playing.
    env.setReady(true);
    env.setPlaying(true);
    ASSERT_TRUE(env.isPlaying());
    // A time other than 0 is needed, or the return to 0 would not show.
    env.setCurrentTime(750);
    settle();
    env.setCurrentSequenceIndex(iTwo);
    settle();
    EXPECT_EQ(env.getCurrentTime(), 0);
    EXPECT_TRUE(view.row(iTwo)->isSelected());
}

TEST_F(SequenceViewTest, QuickChangesSettleOnTheLastRun)
{
    quiravelEnvironment env;
    quiravelSequenceView view(&env, nullptr);
    view.resize(400, 600);
    load(env, 3);
    QSignalSpy index(&env, &quiravelEnvironment::currentSequenceIndexChanged);

    // Both notices reach the list after the second change; the first must not win it back.
    env.setCurrentSequenceIndex(1);
    env.setCurrentSequenceIndex(2);
    settle();
    EXPECT_EQ(env.getCurrentSequenceIndex(), 2);
    EXPECT_EQ(index.count(), 2);
    EXPECT_EQ(view.scene()->selectedItems(), QList<QGraphicsItem *>({view.row(2)}));
}

TEST_F(SequenceViewTest, ClicksChooseRunsOnlyWhenReadyAndWithTheLeftButton)
{
    quiravelEnvironment env;
    quiravelSequenceView view(&env, nullptr);
    view.resize(400, 600);
    ASSERT_NO_FATAL_FAILURE(showAndLoad(view, env, 3));
    ASSERT_EQ(env.getCurrentSequenceIndex(), 0);

    struct Case
    {
        const char *what;
        bool ready;
        Qt::MouseButton button;
        bool doubleClick;
        int target, expected;
    };
    // The cases run in order on one view and each starts from the run the previous one left. The
    // first four must leave run 0 current; after that the left click goes to run 2 and then to run
    // 1.
    const QList<Case> cases = {
        {"left before the analysis is ready", false, Qt::LeftButton, false, 2, 0},
        {"right click", true, Qt::RightButton, false, 2, 0},
        {"middle click", true, Qt::MiddleButton, false, 2, 0},
        {"left double click alone", true, Qt::LeftButton, true, 2, 0},
        {"left click", true, Qt::LeftButton, false, 2, 2},
        {"left click on another row", true, Qt::LeftButton, false, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        env.setReady(c.ready);
        const QPoint pt = centreOf(view, c.target);
        if (c.doubleClick) {
            // The event is built by hand because QTest's double click also sends an ordinary
            // press, which would select the row by itself.
            QMouseEvent event(QEvent::MouseButtonDblClick, pt, view.viewport()->mapToGlobal(pt), c.button, c.button,
                              Qt::NoModifier);
            QApplication::sendEvent(view.viewport(), &event);
        } else {
            QTest::mouseClick(view.viewport(), c.button, Qt::NoModifier, pt);
        }
        settle();
        EXPECT_EQ(env.getCurrentSequenceIndex(), c.expected);
        EXPECT_TRUE(view.row(c.expected)->isSelected());
        // The scene has its own selection handling for clicks on selectable items. Exactly one
        // selected row shows that it did not clear or extend the selection behind the view's back.
        EXPECT_EQ(view.scene()->selectedItems().size(), 1);
    }
}

TEST_F(SequenceViewTest, CtrlAndShiftClicksBlendRunsAndEachHasAWeightControl)
{
    quiravelEnvironment env;
    quiravelSequenceView view(&env, nullptr);
    view.resize(500, 600);
    ASSERT_NO_FATAL_FAILURE(showAndLoad(view, env, 4));
    env.setReady(true);
    ASSERT_EQ(env.getCurrentSequenceIndex(), 0);
    const auto click = [&](int iRow, Qt::KeyboardModifiers modifiers) {
        QTest::mouseClick(view.viewport(), Qt::LeftButton, modifiers, centreOf(view, iRow));
        settle();
    };
    // Collects the highlighted rows in list order, so that the highlight can be compared with the
    // weights kept by the environment.
    const auto selectedRuns = [&] {
        QList<int> list;
        for (int i = 0; i < 4; ++i)
            if (view.row(i)->isSelected())
                list.append(i);
        return list;
    };

    click(2, Qt::ControlModifier);
    EXPECT_EQ(env.getCurrentSequenceWeights(), equalWeights({0, 2}));
    EXPECT_EQ(selectedRuns(), QList<int>({0, 2}));
    click(0, Qt::ControlModifier);
    EXPECT_EQ(env.getCurrentSequenceWeights(), equalWeights({2}));
    EXPECT_EQ(selectedRuns(), QList<int>({2}));
    // The range starts at run 0, although run 0 is no longer in the blend; starting from the
    // selected run 2 would give only runs 2 and 3.
    click(3, Qt::ShiftModifier); // from the last click, the one that took run 0 out
    EXPECT_EQ(env.getCurrentSequenceWeights(), equalWeights({0, 1, 2, 3}));
    click(1, Qt::NoModifier);
    EXPECT_EQ(env.getCurrentSequenceWeights(), equalWeights({1}));
    click(3, Qt::ShiftModifier);
    EXPECT_EQ(env.getCurrentSequenceWeights(), equalWeights({1, 2, 3}));
    EXPECT_EQ(selectedRuns(), QList<int>({1, 2, 3}));

    // The rows of the blend show their weight control; the others do not.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.row(2)->weightBarRect().isEmpty(); }, 2000));
    EXPECT_TRUE(view.row(0)->weightBarRect().isEmpty());
    const auto barPoint = [&](int iRow, double dFraction) {
        // The bar's rectangle is in the row's own coordinates, so the point goes from row to scene
        // and from there to the viewport.
        const QRectF bar = view.row(iRow)->weightBarRect();
        return view.mapFromScene(view.row(iRow)->mapToScene(
            QPointF(bar.left() + dFraction * bar.width(), bar.center().y())));
    };
    // A press on it sets the weight, a drag goes on setting it, and nothing else changes.
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, barPoint(2, 0.25));
    EXPECT_NEAR(env.getCurrentSequenceWeights().value(2), 0.25, 0.011);
    // In a move event the pressed button belongs in the list of held buttons, while the button
    // that caused the event is none. That is what marks it as a drag.
    QMouseEvent move(QEvent::MouseMove, barPoint(2, 0.75), view.viewport()->mapToGlobal(barPoint(2, 0.75)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &move);
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, barPoint(2, 0.75));
    settle();
    const quiravelWeights weights = env.getCurrentSequenceWeights();
    EXPECT_EQ(weights.keys().size(), 3);
    EXPECT_NEAR(weights.value(2), 0.75, 0.011);
    EXPECT_EQ(weights.value(1), 1.0);
    EXPECT_EQ(selectedRuns(), QList<int>({1, 2, 3}));
    // The wheel over it turns it by 0.05.
    const QPoint at = barPoint(3, 0.5);
    // One notch backwards is an angle of -120. Run 3 stands at 1.0, the upper limit, so only a
    // downward turn can show the step: 1.0 - 0.05 = 0.95.
    QWheelEvent wheel(at, view.viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.viewport(), &wheel);
    EXPECT_DOUBLE_EQ(env.getCurrentSequenceWeights().value(3), 0.95);
}

TEST_F(SequenceViewTest, ThePopupIsPlacedButNeverShown)
{
    quiravelEnvironment env;
    QWidget window;
    auto *pView = new quiravelSequenceView(&env, &window);
    quiravelGraphicsItemPopup *pPopup = pView->itemPopup();
    ASSERT_NE(pPopup, nullptr);
    EXPECT_EQ(pPopup->side(), 0);
    EXPECT_EQ(pPopup->anchorFlags(), 0x21);
    EXPECT_EQ(pPopup->clampFlags(), 0x60);
    EXPECT_EQ(pPopup->owner(), pView);
    // The parent is the window and not the view, so Qt's deletion of children does not remove the
    // popup together with the view; the owner link has to do that.
    EXPECT_EQ(pPopup->parentWidget(), &window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_FALSE(pPopup->isVisible());

    // The popup goes with its owner.
    QPointer<quiravelGraphicsItemPopup> popup(pPopup);
    delete pView;
    // No event loop is running here, and deferred deletions wait for one, so they are delivered
    // explicitly before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(popup.isNull());
}

TEST_F(SequenceViewTest, ThePopupKeepsInsideTheViewOnTheScreen)
{
    quiravelEnvironment env;
    QWidget window;
    window.move(120, 90);
    auto *pView = new quiravelSequenceView(&env, &window);
    // The view is offset inside a window that is itself offset on the screen. A mix-up between
    // view, window and screen coordinates therefore changes the result.
    pView->setGeometry(40, 30, 300, 400); // not at its window's corner
    window.resize(400, 500);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    load(env, 3);

    quiravelGraphicsItemPopup *pPopup = pView->itemPopup();
    pPopup->resize(80, 200);
    pPopup->setAnchorFlags(0x22);
    // The last row ends near the view's bottom: the popup is pushed up to end there.
    quiravelGraphicsSequenceItem *pRow = pView->row(2);
    ASSERT_NE(pRow, nullptr);
    // Without animation the popup is at its place when the call returns, so the position can be
    // read at once.
    pPopup->moveTo(pView, pRow, false);
    const QPoint viewTop = pView->mapToGlobal(QPoint(0, 0));
    // Rows are mapped through the viewport, whereas the lower limit is taken from the view's own
    // rectangle. The final -1 below is there because QRect::bottom() is the last row of pixels
    // inside.
    const QPoint rowTop = pView->viewport()->mapToGlobal(pView->mapFromScene(pRow->sceneBoundingRect().topLeft()));
    EXPECT_EQ(pPopup->pos().x(), rowTop.x());
    EXPECT_EQ(pPopup->frameGeometry().bottom(), viewTop.y() + pView->height() - 1);
    EXPECT_FALSE(pPopup->isVisible());
}

// ---- run-list item ----

TEST_F(SequenceViewTest, RowItemBasics)
{
    quiravelEnvironment env;
    // Nothing is loaded and the row is in no scene: it must be possible to construct it for an
    // index without data, and it has no size until a layout gives it one.
    quiravelGraphicsSequenceItem item(&env, 3);
    EXPECT_EQ(item.type(), 65538);
    EXPECT_EQ(item.getEnvironment(), &env);
    EXPECT_EQ(item.getSequenceIndex(), 3);
    EXPECT_EQ(item.boundingRect(), QRectF(0, 0, 0, 0));
    EXPECT_TRUE(item.flags() & QGraphicsItem::ItemIsSelectable);
    EXPECT_TRUE(item.flags() & QGraphicsItem::ItemIsFocusable);
    EXPECT_EQ(item.sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
    EXPECT_EQ(item.sizePolicy().verticalPolicy(), QSizePolicy::MinimumExpanding);
    // The hints bound what the list layout may do with a row: it can shrink to 8 pixels and grow
    // to 256 in height, with 64 as the preferred value.
    EXPECT_EQ(item.effectiveSizeHint(Qt::MinimumSize), QSizeF(8, 8));
    EXPECT_EQ(item.effectiveSizeHint(Qt::PreferredSize), QSizeF(512, 64));
    EXPECT_EQ(item.effectiveSizeHint(Qt::MaximumSize), QSizeF(65535, 256));

    // Inside a list widget that does not sit at the scene's origin.
    QGraphicsScene scene;
    // The widget is placed at (10, 20) so that scene and item coordinates differ. The row's
    // position must follow the widget, while its bounding rectangle still starts at (0, 0).
    auto *pWidget = new QGraphicsWidget;
    scene.addItem(pWidget);
    pWidget->setPos(10, 20);
    auto *pRow = new quiravelGraphicsSequenceItem(&env, 0);
    auto *pLayout = new QGraphicsLinearLayout(Qt::Vertical);
    pLayout->setContentsMargins(0, 0, 0, 0);
    pLayout->addItem(pRow);
    pWidget->setLayout(pLayout);
    scene.addItem(pRow);
    pWidget->resize(300, 100);
    QCoreApplication::processEvents();
    EXPECT_EQ(pRow->scenePos(), QPointF(10, 20));
    EXPECT_EQ(pRow->boundingRect(), QRectF(0, 0, 300, 100));
}

// Paints one row into an image of its own size, without a view. The background is transparent, so
// an alpha of 0 marks a pixel the row did not touch. When pTitle is given, it receives the title's
// rectangle measured with the same painter, since the strip's metrics depend on the font's height.
QImage paintRow(quiravelGraphicsSequenceItem &item, bool bSelected, QRectF *pTitle = nullptr)
{
    QImage image(item.boundingRect().size().toSize(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    if (pTitle)
        *pTitle = painter.boundingRect(item.boundingRect(), Qt::AlignCenter, QStringLiteral("run0"));
    QStyleOptionGraphicsItem option;
    option.state = bSelected ? QStyle::State_Selected : QStyle::State_None;
    item.paint(&painter, &option, nullptr);
    // The painter has to let go of the image before the image is returned.
    painter.end();
    return image;
}

TEST_F(SequenceViewTest, RowDrawsThumbnailsOfTheCurrentChannel)
{
    quiravelEnvironment env;
    const QString strDir = m_data.path();
    quiravelEnsembleSpec spec = smallEnsemble(strDir, 1, 4, 4);
    QString strError;
    ASSERT_TRUE(writeEnsemble(spec, strError)) << strError.toStdString();
    env.setDirectory(strDir);
    ASSERT_EQ(env.dataModel()->ensemble().sequences.size(), 1);

    quiravelGraphicsSequenceItem item(&env, 0);
    item.setGeometry(QRectF(0, 0, 512, 64));

    // No channel chosen yet (the announcement has not arrived): nothing at all is drawn.
    ASSERT_EQ(env.getCurrentChannelIndex(), -1);
    const QImage blank = paintRow(item, false);
    for (int y = 0; y < blank.height(); y += 3)
        for (int x = 0; x < blank.width(); x += 3)
            ASSERT_EQ(qAlpha(blank.pixel(x, y)), 0) << x << "," << y;

    settle();
    ASSERT_EQ(env.getCurrentChannelIndex(), 0);
    // This has to come before the insertions below, or the red pictures would be thrown out
    // together with the old cache.
    env.dataPreviewer()->updateSettings(); // takes in the new lookup table, which empties the cache
    QPixmap red(32, 32);
    red.fill(Qt::red);
    // The previewer's key uses the data model's index for the run, so it is asked for here and not
    // assumed to be the row's position.
    const int iRun = env.dataModel()->sequenceIndexOf(env.dataModel()->ensemble().sequences.at(0));
    // All four frames get the same red picture, so the colour check does not depend on which frame
    // falls under which thumbnail.
    for (int f = 0; f < 4; ++f)
        env.dataPreviewer()->insert(quiravelDataIndex(iRun, 0, f), red);

    QRectF title;
    const QImage plain = paintRow(item, false, &title);
    // The expected places are worked out from the measured title height, as fonts differ between
    // systems.
    const quiravelFilmStripMetrics m = filmStripMetrics(512, 64, title.height());
    ASSERT_GT(m.thumbnail, 2);
    const QList<qreal> centres = filmStripThumbnailCentres(0, 512, m);
    ASSERT_GE(centres.size(), 2);
    // The middle of the picture band; with a title of 14 this would be 21 + 11 = 32.
    const int yMid = int(m.border + m.thumbnail / 2.0);
    for (qreal cx : centres) {
        // The last centre can lie outside the image, as 518 does in a row of 512, and reading a
        // pixel there would be out of range.
        if (cx + 2 >= 511)
            break; // the last one may be cut off
        EXPECT_EQ(plain.pixel(int(cx), yMid), qRgb(255, 0, 0)) << cx;
    }
    // Between two thumbnails the strip is black; the bottom row of holes is white.
    const int xGap = int(centres.at(0) + m.thumbnail / 2.0 + m.pitch / 4.0);
    EXPECT_EQ(plain.pixel(xGap, yMid), qRgb(0, 0, 0));
    const QList<qreal> holes = filmStripHoleLefts(0, 512, m.pitch);
    // Aims at the inside of a hole in the lower border, away from its edges. With a border of 21:
    // 64 - 14 + 3.5 = 53.5, so pixel row 53.
    const int yHole = int(64 - 2.0 * m.border / 3.0 + m.border / 6.0);
    EXPECT_EQ(plain.pixel(int(holes.at(0) + m.pitch / 6.0), yHole), qRgb(255, 255, 255));
    EXPECT_EQ(plain.pixel(3, 32), qRgb(0, 0, 0));

    // Selected: the outline is orange, the strip tinted blue.
    const QImage selected = paintRow(item, true);
    EXPECT_EQ(selected.pixel(2, 32), qRgb(255, 160, 47));
    // Taken in the gap, where the strip shows through without a picture. The limits are loose
    // because only the direction of the tint matters, not its exact colour.
    const QColor tint = QColor(selected.pixel(xGap, yMid));
    EXPECT_GT(tint.blue(), 40);
    EXPECT_LT(tint.red(), 10);
}

// ---- popup ----

TEST(ItemPopupWidget, StartsHiddenAsAToolWindowOfTheOwnersWindow)
{
    QWidget window;
    auto *pOwner = new QWidget(&window);
    quiravelGraphicsItemPopup popup(pOwner);
    // The owner passed in is a child, yet the popup attaches to the window around it; that
    // window's moves are the ones it follows.
    EXPECT_EQ(popup.parentWidget(), &window);
    EXPECT_TRUE(popup.isWindow());
    EXPECT_TRUE(popup.windowFlags() & Qt::Tool);
    EXPECT_EQ(popup.side(), 0);
    EXPECT_EQ(popup.anchorFlags(), 0x22);
    EXPECT_EQ(popup.clampFlags(), 0x60);
    EXPECT_TRUE(popup.windowTitle().isEmpty());
    EXPECT_FALSE(popup.isVisible());

    // It keeps its place beside the window when that moves.
    popup.move(100, 100);
    // A move event holds the new and the old position, here a shift of (30, 20), which takes the
    // popup from (100, 100) to (130, 120). The event is sent by hand, so the result does not
    // depend on a window manager.
    QMoveEvent moved(QPoint(40, 70), QPoint(10, 50));
    QApplication::sendEvent(&window, &moved);
    EXPECT_EQ(popup.pos(), QPoint(130, 120));
    // Moves of other widgets are not followed.
    QApplication::sendEvent(pOwner, &moved);
    EXPECT_EQ(popup.pos(), QPoint(130, 120));
}

TEST(ItemPopupWidget, FadesInAndOut)
{
    QWidget window;
    quiravelGraphicsItemPopup popup(&window);
    popup.resize(60, 40);
    // A running animation is a child of the popup and disappears when it is done, so the number of
    // children tells whether anything is in progress.
    auto animations = [&popup] { return popup.findChildren<QPropertyAnimation *>().size(); };

    popup.fadeOut(); // hidden: nothing to do
    EXPECT_EQ(animations(), 0);
    EXPECT_FALSE(popup.isVisible());

    popup.fadeIn();
    EXPECT_TRUE(popup.isVisible());
    EXPECT_EQ(animations(), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return animations() == 0; }, 5000));
    EXPECT_DOUBLE_EQ(popup.windowOpacity(), 1.0);

    popup.fadeIn(); // visible: nothing to do
    EXPECT_EQ(animations(), 0);

    popup.fadeOut();
    // Fading out does not hide the popup at once; it stays visible until the opacity animation has
    // ended.
    EXPECT_TRUE(popup.isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !popup.isVisible(); }, 5000));
    // The animation object may be removed a little later than the popup is hidden, hence a wait of
    // its own.
    EXPECT_TRUE(QTest::qWaitFor([&] { return animations() == 0; }, 5000));
}

TEST(ItemPopupWidget, MovesToItsPlaceOnTheScreen)
{
    QWidget window;
    window.move(300, 200); // the popup is a window: its position is on the screen, not in this one
    quiravelGraphicsItemPopup popup(&window);
    popup.setSide(1);
    popup.setAnchorFlags(0x21);
    popup.setClampFlags(0);
    popup.resize(80, 60);
    const QRect view(0, 0, 400, 300);
    const QRect item(100, 50, 200, 40);
    // The frame's size is used and not the inner size, so the expectation also holds where the
    // window system adds a frame.
    const QPoint expected = itemPopupPosition(view, item, popup.frameGeometry().size(), 1, 0x21, 0);

    popup.moveTo(view, item, false);
    EXPECT_EQ(popup.pos(), expected);

    // Animated: it arrives there, and a move to where it is starts nothing.
    popup.setSide(0);
    const QPoint second = itemPopupPosition(view, item, popup.frameGeometry().size(), 0, 0x21, 0);
    popup.moveTo(view, item);
    // The target can be reached while the animation object still exists. The second wait makes
    // sure it is gone, or the check for "no new animation" below could see the old one.
    EXPECT_TRUE(QTest::qWaitFor([&] { return popup.pos() == second; }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return popup.findChildren<QPropertyAnimation *>().isEmpty(); }, 5000));
    popup.moveTo(view, item);
    EXPECT_TRUE(popup.findChildren<QPropertyAnimation *>().isEmpty());

    // Nothing without a view.
    popup.moveTo(static_cast<QGraphicsView *>(nullptr), nullptr, false);
    EXPECT_EQ(popup.pos(), second);
}

} // namespace
