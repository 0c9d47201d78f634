// The favourites dialog: lists the marked runs by name as they are when it opens and whenever a
// mark changes, makes a clicked run current, and clears every mark with one button.

#include "app/quiravelFavoritesDialog.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelEnvironment.h"
#include "support/quiravelModelTestSupport.h"

#include <QDir>
#include <QFile>
#include <QListView>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// The flags decide which runs are listed and in what order; the hash only supplies names, so its
// own iteration order must not show in the result.
TEST(FavoriteNames, MarkedRunsInRunOrder)
{
    // Run 2 has no name here. In the last case the flags of runs 1 and 2 are set, which gives "b"
    // and then an empty string: an unnamed run keeps its row.
    const QHash<int, QString> names = {{0, QStringLiteral("a")}, {1, QStringLiteral("b")}, {3, QStringLiteral("d")}};
    const struct {
        const char *name;
        QList<bool> flags;
        QStringList listed;
    } cases[] = {
        {"none", {false, false, false, false}, {}},
        {"no runs", {}, {}},
        {"some", {true, false, false, true}, {QStringLiteral("a"), QStringLiteral("d")}},
        {"a run not named yet", {false, true, true}, {QStringLiteral("b"), QString()}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(favoriteNames(c.flags, names), c.listed) << c.name;
}

class FavoritesDialog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (int s = 0; s < 3; ++s)
            writeTestRun(dir.path(), {.folder = QString::number(s), .baseName = QStringLiteral("run%1").arg(s),
                                      .frames = 4, .tag = float(s) * 0.01f});
        env.setNumberOfSamples(3);
        // The new folder holds no favorites file yet, so the tests start with no run marked.
        env.loadFavorites(3, dir.path());
        // The spy has to exist before setDirectory() starts the work. If the wait fails, the
        // ASSERT leaves SetUp() and the test body is not run.
        QSignalSpy finished(env.classifier(), &quiravelDataClassifier::classificationFinished);
        env.setDirectory(dir.path());
        ASSERT_TRUE(finished.wait(60000));
        connect();
    }
    // The fixture is no QObject, so the unqualified call in SetUp() reaches this member. It runs
    // after the classification, so the dialog hears only later changes through it.
    void connect()
    {
        QObject::connect(&env, &quiravelEnvironment::updateFavoritesView, &dialog,
                         &quiravelFavoritesDialog::updateFavoritesViewSlot);
    }
    // Reads the rows through the view's model, so it checks what the list displays and not only
    // what names() returns.
    QStringList shown() const
    {
        QStringList list;
        const QAbstractItemModel *model = dialog.listView()->model();
        for (int r = 0; r < model->rowCount(); ++r)
            list.append(model->index(r, 0).data().toString());
        return list;
    }
    // A file that cannot be opened gives a null string, which then fails the comparison with the
    // expected text.
    QString favoritesFile() const
    {
        QFile file(dir.filePath(QStringLiteral("quiravel.favorites")));
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
    }

    // Members are destroyed in reverse order: the dialog goes before the environment it points to,
    // and the folder goes last.
    QTemporaryDir dir;
    quiravelEnvironment env;
    quiravelFavoritesDialog dialog{&env};
};

TEST_F(FavoritesDialog, ShowsTheMarksAsTheyAreAndFollowsChanges)
{
    EXPECT_EQ(dialog.size(), QSize(250, 260));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Favorites"));
    EXPECT_EQ(dialog.listView()->editTriggers(), QAbstractItemView::NoEditTriggers);

    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_TRUE(shown().isEmpty());

    // Marked as 2 and then 0 but expected as run0, run2: the list follows run order, not the order
    // of marking.
    env.updateFavoritesListSlot(2, true);
    env.updateFavoritesListSlot(0, true);
    EXPECT_EQ(shown(), (QStringList{QStringLiteral("run0"), QStringLiteral("run2")}));

    // Changed while hidden, and without the signal reaching the dialog: the opening refreshes.
    dialog.hide();
    // Null for signal and method cuts every connection from env to the dialog, not only the one
    // made by the fixture.
    QObject::disconnect(&env, nullptr, &dialog, nullptr);
    env.updateFavoritesListSlot(0, false);
    dialog.show();
    EXPECT_EQ(shown(), QStringList{QStringLiteral("run2")});
    EXPECT_EQ(dialog.names(), QStringList{QStringLiteral("run2")});

    dialog.cancelButton()->click();
    EXPECT_FALSE(dialog.isVisible());
}

TEST_F(FavoritesDialog, RemoveAllClearsEveryMarkAndTellsTheButtons)
{
    QSignalSpy buttons(&env, &quiravelEnvironment::favoritesButtonChangeSignalFromChange);
    dialog.show();
    dialog.removeButton()->click();
    EXPECT_EQ(buttons.count(), 0) << "nothing marked: only a refresh";
    EXPECT_TRUE(shown().isEmpty());

    env.updateFavoritesListSlot(1, true);
    env.updateFavoritesListSlot(2, true);
    dialog.removeButton()->click();
    // Run 0 was never marked, so two signals are expected and not three. The ASSERT guards the
    // at(0) and at(1) below.
    ASSERT_EQ(buttons.count(), 2);
    EXPECT_EQ(buttons.at(0).at(0).toInt(), 1);
    EXPECT_EQ(buttons.at(1).at(0).toInt(), 2);
    EXPECT_EQ(env.favorites(), (QList<bool>{false, false, false}));
    EXPECT_EQ(favoritesFile(), QStringLiteral("favorites=0;0;0"));
    EXPECT_TRUE(shown().isEmpty());
}

TEST_F(FavoritesDialog, ClickingANameMakesItsRunCurrent)
{
    // Marks go by run number while the current run goes by index, so both are looked up instead of
    // being taken as equal.
    const int iIndex = env.sequenceIndexByName().value(QStringLiteral("run1"), -1);
    ASSERT_GE(iIndex, 0);
    const int iNumber = env.sequenceNumber(iIndex);
    env.updateFavoritesListSlot(iNumber, true);
    // Makes another run current first; otherwise the click could change nothing and the test would
    // still pass.
    env.setCurrentSequenceIndex(iIndex == 0 ? 1 : 0);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    ASSERT_EQ(shown(), QStringList{QStringLiteral("run1")});

    QListView *view = dialog.listView();
    const QRect rect = view->visualRect(view->model()->index(0, 0));
    // visualRect() is in viewport coordinates, and an item view takes its mouse events on the
    // viewport.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    EXPECT_EQ(env.getCurrentSequenceIndex(), iIndex);
    EXPECT_EQ(env.getCurrentSequenceWeights().value(iIndex), 1.0);
    // A single weight is left, so the click replaces the earlier current run instead of adding to
    // it.
    EXPECT_EQ(env.getCurrentSequenceWeights().size(), 1);
}

TEST_F(FavoritesDialog, AnotherProjectsRunsAreListedByTheirOwnNamesFromItsLoad)
{
    env.updateFavoritesListSlot(1, true);
    dialog.show();
    ASSERT_EQ(shown(), QStringList{QStringLiteral("run1")});

    QTemporaryDir other;
    for (int s = 0; s < 3; ++s)
        writeTestRun(other.path(), {.folder = QString::number(s), .baseName = QStringLiteral("other%1").arg(s),
                                    .frames = 4, .tag = float(s) * 0.02f});
    {
        // The inner block destroys the file object, which flushes and closes it before
        // loadFavorites() reads the marks.
        QFile favorites(QDir(other.path()).filePath(QStringLiteral("quiravel.favorites")));
        ASSERT_TRUE(favorites.open(QIODevice::WriteOnly));
        favorites.write("favorites=0;0;1");
    }
    env.loadFavorites(3, other.path());
    QSignalSpy finished(env.classifier(), &quiravelDataClassifier::classificationFinished);
    env.setDirectory(other.path());
    // Not the names of the runs the last analysis had, and not only once this one has ended.
    EXPECT_EQ(shown(), QStringList{QStringLiteral("other2")});
    EXPECT_EQ(env.sequenceNumber(env.sequenceIndexByName().value(QStringLiteral("other2"), -1)), 2);
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_EQ(shown(), QStringList{QStringLiteral("other2")});
}

TEST(FavoritesDialogBeforeLoad, MarksFromTheProjectListWithoutNamesAndPickNothing)
{
    QTemporaryDir project;
    QFile file(QDir(project.path()).filePath(QStringLiteral("quiravel.favorites")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("favorites=1;0;1");
    // This object lives until the end of the test, so it is closed by hand to get the marks onto
    // disk before they are loaded.
    file.close();
    quiravelEnvironment env;
    // Without a setDirectory() call the marks of runs 0 and 2 are known but no names are, hence
    // two empty rows.
    env.loadFavorites(3, project.path());
    quiravelFavoritesDialog dialog(&env);
    dialog.show();
    EXPECT_EQ(dialog.names(), (QStringList{QString(), QString()}));
    dialog.listIndexChanged(dialog.listView()->model()->index(0, 0));
    EXPECT_EQ(env.getCurrentSequenceWeights().size(), 0);
}

} // namespace
