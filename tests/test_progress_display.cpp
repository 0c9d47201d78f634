// The analysis' progress in the status bar: step name and percent while it runs, a cancel button
// that ends it with the window usable, and what a cancel or a failure ended it with.

#include "app/quiravelProgressDisplay.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelEnvironment.h"
#include "support/quiravelModelTestSupport.h"
#include "support/quiravelTestSupport.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <climits>

// Pins down the percent arithmetic with plain numbers, then lets a display follow a real
// classifier through a full analysis, a cancelled one and a reported failure. The fixture writes
// runs but loads none, so each test can connect to the classifier's signals before setDirectory()
// starts the work. Step, percent and message are read from the display's own widgets.
TEST(ProgressPercent, TruncatesAndNeverShowsAnUnfinishedStepDone)
{
    // A total of zero or less means an unknown length and gives -1. Otherwise the fraction is cut
    // off, 199 of 200 being 99.5 and shown as 99, and done is held between 0 and the total. The
    // rows near LLONG_MAX rule out two shortcuts: done x 100 would overflow, and as doubles
    // LLONG_MAX - 1 and LLONG_MAX are equal, which would give 100.
    const struct {
        qint64 done, total;
        int percent;
    } cases[] = {
        {0, 0, -1}, {3, -1, -1}, {0, 10, 0}, {-2, 10, 0}, {1, 3, 33}, {5, 10, 50}, {199, 200, 99},
        {10, 10, 100}, {11, 10, 100}, {LLONG_MAX - 1, LLONG_MAX, 99}, {LLONG_MAX / 2, LLONG_MAX, 50},
    };
    for (const auto &c : cases)
        EXPECT_EQ(progressPercent(c.done, c.total), c.percent) << c.done << " of " << c.total;
}

namespace {

class ProgressDisplay : public quiravelLoadingTest
{
protected:
    void SetUp() override
    {
        quiravelLoadingTest::SetUp();
        for (int s = 0; s < 3; ++s)
            writeTestRun(dir.path(), {.folder = QString::number(s), .baseName = QStringLiteral("run%1").arg(s),
                                      .frames = 8, .tag = float(s) * 0.01f});
        display.show();
    }
    quiravelDataClassifier *classifier() { return env.classifier(); }

    // The display works on the environment's classifier, so it is declared after the environment
    // and destroyed before it.
    QTemporaryDir dir;
    quiravelEnvironment env;
    quiravelProgressDisplay display{env.classifier()};
};

} // namespace

TEST_F(ProgressDisplay, ShowsEachStepWhileTheAnalysisRunsAndNothingAfterIt)
{
    EXPECT_FALSE(display.isShowingProgress());
    EXPECT_TRUE(display.messageLabel()->isHidden());
    // What the display shows at each report, read right after it.
    QStringList shown;
    QList<int> percents;
    // Qt calls slots in the order they were connected. The display was built on the classifier
    // earlier, so its widgets already hold this report when the lambda reads them.
    QObject::connect(classifier(), &quiravelDataClassifier::progressChanged, &display, [&] {
        EXPECT_TRUE(display.isShowingProgress());
        EXPECT_TRUE(display.cancelButton()->isEnabled());
        // Repeated reports of one step are folded into one entry; a step that came back later
        // would be listed twice and fail the comparison.
        if (shown.isEmpty() || shown.last() != display.stepLabel()->text())
            shown.append(display.stepLabel()->text());
        percents.append(display.progressBar()->value());
    });
    QSignalSpy finished(classifier(), &quiravelDataClassifier::classificationFinished);
    env.setDirectory(dir.path());
    ASSERT_TRUE(finished.wait(60000));
    // The folder holds no stored results yet, so after looking for them the analysis has to go
    // through the remaining steps.
    EXPECT_EQ(shown, QStringList({"Reading stored results", "Partitioning", "Distances", "Neighbour tables",
                                  "Writing results", "Clustering"}));
    EXPECT_TRUE(percents.contains(0));
    EXPECT_TRUE(percents.contains(100));
    EXPECT_FALSE(display.isShowingProgress());
    EXPECT_TRUE(display.messageLabel()->isHidden());
}

TEST_F(ProgressDisplay, CancelEndsTheAnalysisAndTheWindowGoesOn)
{
    QSignalSpy cancelled(classifier(), &quiravelDataClassifier::analysisCancelled);
    // The button is pressed as soon as the partitioning shows.
    const QMetaObject::Connection pressing = QObject::connect(classifier(), &quiravelDataClassifier::progressChanged, &display, [&](const QString &strStep) {
        // The step is reported repeatedly; the test for an enabled button keeps a report after the
        // press from clicking again if the cancel has disabled it.
        if (strStep == QLatin1String("Partitioning") && display.cancelButton()->isEnabled())
            QTest::mouseClick(display.cancelButton(), Qt::LeftButton);
    });
    env.setDirectory(dir.path());
    ASSERT_TRUE(QTest::qWaitFor([&] { return cancelled.count() == 1; }, 60000));
    EXPECT_FALSE(display.isShowingProgress());
    EXPECT_FALSE(display.messageLabel()->isHidden());
    EXPECT_EQ(display.messageLabel()->text(), QStringLiteral("Analysis cancelled"));
    EXPECT_FALSE(classifier()->isBusy());
    // A cancelled analysis must leave no cluster files, as the next one looks for stored results
    // first.
    EXPECT_TRUE(QDir(dir.path()).entryList({QStringLiteral("cluster.*")}, QDir::Files).isEmpty());

    // Usable: the next analysis runs to its clusters and the message goes with it.
    QObject::disconnect(pressing);
    QSignalSpy finished(classifier(), &quiravelDataClassifier::classificationFinished);
    env.setDirectory(dir.path());
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_TRUE(display.messageLabel()->isHidden());
    EXPECT_GT(classifier()->clusterCount(), 0);
    EXPECT_FALSE(display.isShowingProgress());
}

TEST_F(ProgressDisplay, AFailureIsSaidInTheStatusBar)
{
    display.showProgress(QStringLiteral("Neighbour tables"), 0, 1);
    // No analysis runs here: the signal is emitted from outside to test the display's reaction
    // alone.
    Q_EMIT classifier()->analysisFailed(QStringLiteral("the neighbour tables need 40 GB"));
    EXPECT_FALSE(display.isShowingProgress());
    EXPECT_EQ(display.messageLabel()->text(), QStringLiteral("Analysis failed: the neighbour tables need 40 GB"));
    EXPECT_FALSE(display.messageLabel()->isHidden());
    // A step of unknown length shows a busy bar.
    display.showProgress(QStringLiteral("Reading stored results"), 0, 0);
    EXPECT_TRUE(display.isShowingProgress());
    EXPECT_TRUE(display.messageLabel()->isHidden());
    // QProgressBar shows a busy indicator when its minimum and maximum are both 0.
    EXPECT_EQ(display.progressBar()->maximum(), 0);
}
