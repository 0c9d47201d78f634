// The preferences dialog: slider and spin box follow each other over the classifier's ranges,
// Apply is offered only for changed factors, and applying re-clusters once, also while an
// analysis is still running.

#include "app/quiravelPreferencesDialog.h"
#include "app/quiravelWaitWindow.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelEnvironment.h"
#include "support/quiravelModelTestSupport.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <limits>

namespace {

// Checks the slider mapping, the Apply condition and the wait box position as plain functions,
// then drives a real dialog whose environment and classifier work on runs written to a temporary
// folder. The fixture tests set a slider or spin box, apply, and read the outcome back from the
// classifier's factors, its radius and its count of started tasks. Clusterings end from the event
// loop, so a spy has to exist before the action it counts, and results are read after a wait. The
// later tests press Apply while an analysis is under way, where the order of the calls decides
// what is being tested.
TEST(PreferencesMapping, SliderAndSpinBoxMapOntoEachOther)
{
    // The slider's share of its range is carried over to the spin range: 32768 of 65535 on 0 to 1
    // gives 32768 / 65535, a little over one half.
    const struct {
        int slider;
        double spinMin, spinMax;
        double spin;
    } toSpin[] = {
        {0, 0.2, 3.0, 0.2},
        {65535, 0.2, 3.0, 3.0},
        {32768, 0.0, 1.0, 32768.0 / 65535.0},
        {100, 1.0, 1.0, 1.0}, // one-value range
    };
    for (const auto &c : toSpin)
        EXPECT_DOUBLE_EQ(sliderToSpinValue(c.slider, 0, 65535, c.spinMin, c.spinMax), c.spin) << c.slider;
    // A slider range of 5 to 5 would divide zero by zero; the lower end of the spin range is
    // expected instead.
    EXPECT_DOUBLE_EQ(sliderToSpinValue(5, 5, 5, 0.5, 2.0), 0.5) << "empty slider range";

    // The way back cuts off the fraction: 0.5 x 65535 is 32767.5 and becomes 32767. That is why
    // the rows at the top of a range matter, since a product a hair below 65535 would end at
    // 65534. NaN passes ordinary range comparisons and has no defined conversion to int, so it is
    // pinned to 0.
    const struct {
        double value, spinMin, spinMax;
        int slider;
    } toSlider[] = {
        {0.2, 0.2, 3.0, 0},
        {3.0, 0.2, 3.0, 65535},
        {0.5, 0.0, 1.0, 32767}, // truncated, not rounded
        {1.0, 1.0, 1.0, 0},     // one-value range: no division by zero
        {0.0, 0.0, 0.0, 0},
        {0.31, 0.0, 0.31, 65535}, // the top of the range reaches the slider's end
        {0.3, 0.1, 0.3, 65535},
        {5.0, 0.0, 1.0, 65535}, // outside the range: held at the ends
        {-1.0, 0.0, 1.0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0.0, 1.0, 0},
    };
    for (const auto &c : toSlider)
        EXPECT_EQ(spinToSliderValue(c.value, c.spinMin, c.spinMax, 0, 65535), c.slider) << c.value;
}

TEST(PreferencesMapping, ApplyNeededAndWaitBoxPlace)
{
    // One differing factor is enough for Apply, in either of the first two places.
    EXPECT_FALSE(preferencesDiffer(1.0, 1.0, 1.0, 1.0));
    EXPECT_TRUE(preferencesDiffer(0.99, 1.0, 1.0, 1.0));
    EXPECT_TRUE(preferencesDiffer(1.0, 1.01, 1.0, 1.0));

    // The box is centred across and sits 11 above the centre line: (600 - 350) / 2 = 125 and (150
    // - 100) / 2 - 11 = 14.
    EXPECT_EQ(waitBoxPosition(QSize(600, 150), QSize(350, 100)), QPoint(125, 14));
    EXPECT_EQ(waitBoxPosition(QSize(601, 151), QSize(351, 101)), QPoint(125, 14));
    // A box larger than the dialog gets negative coordinates, (100 - 350) / 2 = -125, and is not
    // held at the edge.
    EXPECT_EQ(waitBoxPosition(QSize(100, 50), QSize(350, 100)), QPoint(-125, -36));
}

// The dialog is built before a test has loaded anything, so ranges and factors are only compared
// after the load and a show().
class PreferencesDialog : public ::testing::Test
{
protected:
    // Each run gets a numbered folder and a tag 0.01 above the one before, so the runs lie close
    // together without being equal.
    void writeRuns(int iRuns)
    {
        for (int s = 0; s < iRuns; ++s)
            writeTestRun(dir.path(), {.folder = QString::number(s), .baseName = QStringLiteral("run%1").arg(s),
                                      .frames = 8, .tag = float(s) * 0.01f});
    }
    void load(int iRuns)
    {
        writeRuns(iRuns);
        // QSignalSpy::wait() counts only emissions that arrive while it waits, so this relies on
        // the load reporting its end from the event loop and not from within setDirectory().
        QSignalSpy finished(classifier(), &quiravelDataClassifier::classificationFinished);
        env.setDirectory(dir.path());
        ASSERT_TRUE(finished.wait(60000));
    }
    quiravelDataClassifier *classifier() { return env.classifier(); }
    QPushButton *button(QDialogButtonBox::StandardButton which)
    {
        return dialog.buttonBox()->button(which);
    }

    // The order of these members matters: the dialog points to the environment and is destroyed
    // before it, and the folder with the runs goes last.
    QTemporaryDir dir;
    quiravelEnvironment env;
    quiravelPreferencesDialog dialog{&env};
};

TEST_F(PreferencesDialog, OpensOnTheClassifiersRangesAndFactors)
{
    load(3);
    EXPECT_EQ(dialog.size(), QSize(600, 150));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Preferences"));
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));

    QDoubleSpinBox *size = dialog.minimumSizeSpinBox();
    QDoubleSpinBox *distance = dialog.distanceSpinBox();
    EXPECT_DOUBLE_EQ(size->minimum(), 0.0);
    // QDoubleSpinBox rounds its limits to the decimals it shows; with two decimals they can be off
    // by up to half of 0.01.
    EXPECT_NEAR(size->maximum(), classifier()->suggestedMinimumSize(), 0.005);
    EXPECT_NEAR(distance->minimum(), classifier()->minimumDistanceRatio(), 0.005);
    EXPECT_NEAR(distance->maximum(), classifier()->maximumDistanceRatio(), 0.005);
    // The default 1.0 has to lie strictly inside the range, otherwise moving the slider to an end
    // below might not change the value and Apply would stay disabled.
    ASSERT_LT(distance->minimum(), 1.0);
    ASSERT_GT(distance->maximum(), 1.0);
    EXPECT_DOUBLE_EQ(size->value(), 1.0);
    EXPECT_DOUBLE_EQ(distance->value(), 1.0);
    // The expected position comes from the spin box's rounded limits, because those are what the
    // slider follows.
    EXPECT_EQ(dialog.distanceSlider()->value(),
              spinToSliderValue(1.0, distance->minimum(), distance->maximum(), 0, 65535));
    EXPECT_FALSE(button(QDialogButtonBox::Apply)->isEnabled());

    // Each pair follows the other; Apply is offered while a value differs.
    dialog.distanceSlider()->setValue(65535);
    EXPECT_DOUBLE_EQ(distance->value(), distance->maximum());
    EXPECT_TRUE(button(QDialogButtonBox::Apply)->isEnabled());
    dialog.distanceSlider()->setValue(0);
    EXPECT_DOUBLE_EQ(distance->value(), distance->minimum());
    size->setValue(size->maximum());
    EXPECT_EQ(dialog.minimumSizeSlider()->value(), 65535);

    // Nothing has been applied so far, so the classifier still holds 1.0 for both factors and
    // going back to the defaults leaves no difference.
    dialog.defaultValuesButton()->click();
    EXPECT_DOUBLE_EQ(size->value(), 1.0);
    EXPECT_DOUBLE_EQ(distance->value(), 1.0);
    EXPECT_FALSE(button(QDialogButtonBox::Apply)->isEnabled());

    // A factor changed elsewhere while the dialog was hidden shows on the next opening.
    dialog.hide();
    classifier()->setDistanceFactor(0.5);
    dialog.show();
    EXPECT_DOUBLE_EQ(distance->value(), 0.5);
    EXPECT_FALSE(button(QDialogButtonBox::Apply)->isEnabled());
}

TEST_F(PreferencesDialog, ASingleRunHasAnEmptySizeRange)
{
    // With one run the upper limit of the size factor is 0, and the stored factor 1.0 is shown as
    // 0.
    load(1);
    dialog.show();
    QDoubleSpinBox *size = dialog.minimumSizeSpinBox();
    EXPECT_DOUBLE_EQ(size->maximum(), 0.0);
    EXPECT_DOUBLE_EQ(size->value(), 0.0);
    EXPECT_EQ(dialog.minimumSizeSlider()->value(), 0);
    // On a one-value range each slider position maps to the same number: 0 + 40000 / 65535 x 0 =
    // 0.
    dialog.minimumSizeSlider()->setValue(40000);
    EXPECT_DOUBLE_EQ(size->value(), 0.0);
    // 1.0 lies outside [0, 0]: the default is clamped, and differs from the stored factor.
    dialog.setToDefaultValues();
    EXPECT_DOUBLE_EQ(size->value(), 0.0);
    EXPECT_TRUE(button(QDialogButtonBox::Apply)->isEnabled());
}

TEST_F(PreferencesDialog, ApplyReclustersOnlyChangedFactors)
{
    load(3);
    dialog.show();
    QSignalSpy closeInfo(&env, &quiravelEnvironment::closeInfoBoxSignal);
    QSignalSpy clustered(classifier(), &quiravelDataClassifier::clusteringFinished);
    // Taken at factor 1.0, this is the base for the later check: the radius grows in proportion to
    // the distance factor, so 1.5 must give 1.5 times this value.
    const qreal fRadius = classifier()->radius();
    const int iTasks = classifier()->tasksStarted();

    // The rows build on each other: the stored factor goes 1.0, 1.5, 1.5, so only the second row
    // changes it. Reordering them changes the expected counts.
    const struct {
        const char *name;
        double distance;
        int clusterings;
    } cases[] = {
        {"unchanged", 1.0, 0},
        {"distance changed", 1.5, 1},
        {"same again", 1.5, 0},
    };
    for (const auto &c : cases) {
        clustered.clear();
        closeInfo.clear();
        dialog.distanceSpinBox()->setValue(c.distance);
        dialog.applyPreferences();
        // The clustering runs on the classifier's pool; the wait box closes when it is in.
        EXPECT_EQ(dialog.waitBox()->isVisible(), c.clusterings > 0) << c.name;
        // An apply without a change closes the box too, so this wait also ends for the rows that
        // expect no clustering.
        ASSERT_TRUE(QTest::qWaitFor([&] { return closeInfo.count() > 0; }, 60000)) << c.name;
        EXPECT_EQ(clustered.count(), c.clusterings) << c.name;
        EXPECT_EQ(closeInfo.count(), 1) << c.name;
        ASSERT_NE(dialog.waitBox(), nullptr) << c.name;
        EXPECT_FALSE(dialog.waitBox()->isVisible()) << c.name;
        EXPECT_EQ(dialog.waitBox()->pos(), waitBoxPosition(dialog.size(), dialog.waitBox()->size())) << c.name;
        EXPECT_FALSE(button(QDialogButtonBox::Apply)->isEnabled()) << c.name;
        EXPECT_TRUE(dialog.isVisible()) << c.name << ": Apply keeps the dialog open";
    }
    EXPECT_DOUBLE_EQ(classifier()->distanceFactor(), 1.5);
    EXPECT_DOUBLE_EQ(classifier()->radius(), 1.5 * fRadius);
    EXPECT_EQ(classifier()->tasksStarted(), iTasks) << "the stored results are reused";

    // Ok applies and closes; Cancel only closes.
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    dialog.minimumSizeSpinBox()->setValue(0.5);
    button(QDialogButtonBox::Ok)->click();
    EXPECT_EQ(accepted.count(), 1);
    // The dialog is accepted during the click while the clustering may still run, so the test
    // waits for the classifier before it goes on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !classifier()->isBusy(); }, 60000));
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_DOUBLE_EQ(classifier()->minimumSizeFactor(), 0.5);
    dialog.show();
    dialog.minimumSizeSpinBox()->setValue(0.25);
    button(QDialogButtonBox::Cancel)->click();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_DOUBLE_EQ(classifier()->minimumSizeFactor(), 0.5);
}

TEST_F(PreferencesDialog, ApplyWaitsForTheRunningAnalysis)
{
    // The runs are written without load(), because the analysis must still be running at the
    // apply. classify() is called before the test lets the event loop turn.
    writeRuns(3);
    env.setDirectory(dir.path());
    QSignalSpy finished(classifier(), &quiravelDataClassifier::classificationFinished);
    classifier()->classify();
    ASSERT_TRUE(classifier()->isBusy());
    const int iTasks = classifier()->tasksStarted();

    dialog.show();
    dialog.distanceSpinBox()->setValue(dialog.distanceSpinBox()->maximum());
    dialog.applyPreferences();
    EXPECT_TRUE(classifier()->isBusy());
    EXPECT_EQ(classifier()->tasksStarted(), iTasks) << "no second analysis beside the running one";

    // The load's own classification waited as well and found the stored results.
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 2 && !classifier()->isBusy(); }, 60000));
    // Three runs give three partition tasks, and one distance task makes four; a repeated analysis
    // would raise the count.
    EXPECT_EQ(classifier()->tasksStarted(), 4) << "one partition per run and one distance task";
    EXPECT_DOUBLE_EQ(classifier()->distanceFactor(), dialog.distanceSpinBox()->value());
    EXPECT_DOUBLE_EQ(classifier()->radius(), classifier()->distanceFactor() * classifier()->median());
}

TEST_F(PreferencesDialog, ApplyDuringAnAnalysisClustersOnlyOnce)
{
    load(3);
    // Without stored results the next classification partitions on the pool and stays busy.
    for (const QString &strName : QDir(dir.path()).entryList({QStringLiteral("cluster.*")}, QDir::Files))
        ASSERT_TRUE(QFile::remove(dir.filePath(strName)));
    QSignalSpy clustered(classifier(), &quiravelDataClassifier::clusteringFinished);
    classifier()->classify();
    ASSERT_TRUE(classifier()->isBusy());

    dialog.show();
    dialog.distanceSpinBox()->setValue(1.5);
    dialog.applyPreferences();
    // Read without a wait: the factor is stored during the apply itself, which is how the running
    // analysis can still cluster with it.
    EXPECT_DOUBLE_EQ(classifier()->distanceFactor(), 1.5);

    ASSERT_TRUE(QTest::qWaitFor([&] { return !classifier()->isBusy(); }, 60000));
    QTest::qWait(200); // room for a queued second classification
    EXPECT_EQ(clustered.count(), 1) << "the running analysis already clusters with the new factors";
    EXPECT_DOUBLE_EQ(classifier()->radius(), 1.5 * classifier()->median());
}

// Each apply while a classification runs keeps the box until the clustering that applies its
// factors has ended, not just until the next clustering.
TEST_F(PreferencesDialog, ASecondApplyWhileClassifyingKeepsTheBoxUntilItsClustering)
{
    load(3);
    for (const QString &strName : QDir(dir.path()).entryList({QStringLiteral("cluster.*")}, QDir::Files))
        ASSERT_TRUE(QFile::remove(dir.filePath(strName)));
    dialog.show();
    QSignalSpy closeInfo(&env, &quiravelEnvironment::closeInfoBoxSignal);
    dialog.distanceSpinBox()->setValue(1.5);
    dialog.applyPreferences();
    ASSERT_TRUE(classifier()->isBusy());
    EXPECT_TRUE(dialog.waitBox()->isVisible());
    // The first apply started an analysis, as the stored results are gone; this one arrives in the
    // middle of it with another factor.
    dialog.distanceSpinBox()->setValue(1.25);
    dialog.applyPreferences();
    EXPECT_TRUE(dialog.waitBox()->isVisible()) << "the second apply closed the box at once";
    EXPECT_EQ(closeInfo.count(), 0);

    QSignalSpy clustered(classifier(), &quiravelDataClassifier::clusteringFinished);
    ASSERT_TRUE(QTest::qWaitFor([&] { return closeInfo.count() > 0; }, 60000));
    EXPECT_FALSE(dialog.waitBox()->isVisible());
    // The number of clusterings is left open, since one with the earlier factor may come first.
    // What counts is the factor of the last one when the box closes, hence
    // clusteredDistanceFactor() and not distanceFactor(), which changes as soon as Apply is
    // pressed.
    ASSERT_GE(clustered.count(), 1);
    EXPECT_DOUBLE_EQ(classifier()->clusteredDistanceFactor(), 1.25);
    EXPECT_DOUBLE_EQ(classifier()->radius(), 1.25 * classifier()->median());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !classifier()->isBusy(); }, 60000));
    EXPECT_EQ(closeInfo.count(), 1);

    // A cancel ends the wait as well.
    for (const QString &strName : QDir(dir.path()).entryList({QStringLiteral("cluster.*")}, QDir::Files))
        ASSERT_TRUE(QFile::remove(dir.filePath(strName)));
    dialog.distanceSpinBox()->setValue(1.0);
    dialog.applyPreferences();
    ASSERT_TRUE(classifier()->isBusy());
    classifier()->cancel();
    // The spy was not cleared, so the count of 2 is the earlier close plus the one caused by the
    // cancel.
    ASSERT_TRUE(QTest::qWaitFor([&] { return closeInfo.count() == 2; }, 60000));
    EXPECT_FALSE(dialog.waitBox()->isVisible());
}

TEST_F(PreferencesDialog, ApplyBeforeAnyLoadOnlyStoresTheFactors)
{
    QSignalSpy enabled(&env, &quiravelEnvironment::changeClusterViewEnabled);
    dialog.distanceSpinBox()->setValue(0.8);
    dialog.applyPreferences();
    // Leaves time for a signal that is emitted late, so that the count of 0 below means something.
    QTest::qWait(20);
    EXPECT_DOUBLE_EQ(classifier()->distanceFactor(), 0.8);
    EXPECT_EQ(enabled.count(), 0);
    EXPECT_FALSE(env.isReady());
}

} // namespace
