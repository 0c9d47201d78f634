// The parameter plot window: what each bar chart shows (bar places, the marked bin, value and
// range texts), how the window sizes itself for the charts shown, and the window for a project
// without sampled parameters.

#include "app/quiravelCustomPlotView.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelEnvironment.h"
#include "support/quiravelModelTestSupport.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <qcustomplot.h>

#include <limits>
#include <sstream>

namespace {

// Eight bins of 0.5 over [0, 4], as the histograms label them.
const QStringList kLabels = {"0.2", "0.8", "1.2", "1.8", "2.2", "2.8", "3.2", "3.8"};
// Every bin holds a different count above 0, so a bar's height tells which bin it belongs to: a
// marked height of 3 can come from bin 2 alone. The largest count, 8, sits in the last bin and
// becomes the top of the y axis.
const QList<int> kCounts = {1, 2, 3, 4, 5, 6, 7, 8};

// The size check comes first because at() needs a valid index. ASSERT_EQ leaves just this helper,
// so the calling test goes on after a mismatch. The tolerance absorbs rounding from float limits:
// a centre such as 0.575 need not be exact.
void expectNear(const QVector<double> &actual, const QVector<double> &expected, const std::string &what)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (int i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual.at(i), expected.at(i), 1e-6) << what << " at " << i;
}

// With [0, 4] in eight bins, a value's bin is its distance from the lower limit divided by 0.5,
// rounded down: 1.2 / 0.5 = 2.4 gives bin 2. The result is held to 0..7, so 4.0, which would give
// 8, is counted in bin 7 and is still inside the range.
TEST(PlotChartData, MarksTheBinTheRunIsCountedIn)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const QStringList repeated(8, QStringLiteral("1.0"));
    const struct {
        const char *name;
        QList<float> values;
        // Index into values. A run of -1 or one past the end of the list has no value, which must
        // give the text with "?" and no mark.
        int run;
        // Expected bin from 0, or -1 for no marked bin.
        int marked;
        QString valueText;
        // Cases that leave this out get kLabels; the one with repeated labels overrides it.
        QStringList labels = kLabels;
    } cases[] = {
        {"inside a bin", {1.2f}, 0, 2, "Value: 1.20"},
        {"on a bin's lower edge", {9.0f, 1.5f}, 1, 3, "Value: 1.50"},
        {"at the top of the range", {4.0f}, 0, 7, "Value: 4.00"},
        {"above the range: the last bin", {4.5f}, 0, 7, "Value: 4.50 (outside the range)"},
        {"below the range: the first bin", {-0.1f}, 0, 0, "Value: -0.10 (outside the range)"},
        // The labels play no part: repeated ones do not move the mark.
        {"labels that repeat", {3.9f}, 0, 7, "Value: 3.90", repeated},
        {"no current run", {1.2f}, -1, -1, "Value: ?"},
        {"run without a value", {1.2f}, 1, -1, "Value: ?"},
        {"a value that is not a number", {nan}, 0, -1, "Value: ?"},
    };
    for (const auto &c : cases) {
        const quiravelPlotChartData data = plotChartData(c.labels, kCounts, c.values, c.run, 0.0f, 4.0f);
        EXPECT_EQ(data.markedBin, c.marked) << c.name;
        EXPECT_EQ(plotValueText(data.valueKnown, data.value, data.outside), c.valueText) << c.name;
        ASSERT_EQ(data.marked.size(), 8) << c.name;
        // The marked series has an entry for each bin: the bin's full count where the mark is, 0
        // elsewhere. With c.marked at -1 no index matches, so all eight must be 0.
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(data.marked.at(i), i == c.marked ? kCounts.at(i) : 0) << c.name << " bar " << i;
    }

    const quiravelPlotChartData data = plotChartData(kLabels, kCounts, {1.2f}, 0, 0.0f, 4.0f);
    // Bars stand at the bin centres, lower limit + (i + 0.5) * 0.5, so bin 0 is at 0.25 and bin 7
    // at 3.75.
    expectNear(data.positions, {0.25, 0.75, 1.25, 1.75, 2.25, 2.75, 3.25, 3.75}, "positions");
    EXPECT_EQ(data.counts, (QVector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(data.tickPositions, data.positions);
    // Each bar keeps its tick, but every other text is blank, starting with the first. The two
    // lists stay equally long, so a label cannot slip to another bar.
    EXPECT_EQ(data.tickLabels, (QVector<QString>{"", "0.8", "", "1.8", "", "2.8", "", "3.8"}));
    EXPECT_EQ(data.top, 8.0);
    EXPECT_EQ(data.barWidth, 22.0);
    EXPECT_EQ(data.xLower, 0.0);
    EXPECT_EQ(data.xUpper, 4.0);
    EXPECT_EQ(plotRangeText(0.0f, 4.0f), QStringLiteral("Attribute Range  [0.0, 4.0]"));

    // No counts means no bars, and then there is no bin to mark, even though the run has a valid
    // value and labels are given.
    const quiravelPlotChartData none = plotChartData(kLabels, {}, {1.2f}, 0, 0.0f, 4.0f);
    EXPECT_TRUE(none.positions.isEmpty());
    EXPECT_EQ(none.markedBin, -1);

    // A range of one value: one bar, labelled, in the middle of the axis.
    const quiravelPlotChartData single = plotChartData({"2.0"}, {5}, {2.0f}, 0, 2.0f, 2.0f);
    EXPECT_EQ(single.positions, (QVector<double>{2.0}));
    EXPECT_EQ(single.markedBin, 0);
    EXPECT_EQ(single.tickLabels, (QVector<QString>{"2.0"}));
    // Both limits are 2.0 here, which would leave an axis of zero length. It has to be widened on
    // both sides for the bar to have room.
    EXPECT_LT(single.xLower, 2.0);
    EXPECT_GT(single.xUpper, 2.0);
    // plotBarWidth(1) alone gives 285, so the chart data has to limit the width of a single bar
    // itself.
    EXPECT_LE(single.barWidth, 40.0);
}

// Centres are lower limit + (i + 0.5) * (range / bins): for -1..1 in 8 bins the step is 0.25 and
// the first centre -0.875. Limits given in reverse, 4..2, yield the same ascending places as 2..4.
// A range of one value puts its bar on that value, and 0 bins give an empty list.
TEST(PlotChartData, BarPlacesAndWidths)
{
    const struct {
        float lo, hi;
        int bins;
        QVector<double> positions;
    } cases[] = {
        {-1.0f, 1.0f, 8, {-0.875, -0.625, -0.375, -0.125, 0.125, 0.375, 0.625, 0.875}},
        // Every bar of a range away from 0 stays on the axis.
        {0.5f, 2.0f, 10, {0.575, 0.725, 0.875, 1.025, 1.175, 1.325, 1.475, 1.625, 1.775, 1.925}},
        {2.0f, 4.0f, 4, {2.25, 2.75, 3.25, 3.75}},
        {-3.0f, -1.0f, 4, {-2.75, -2.25, -1.75, -1.25}},
        {4.0f, 2.0f, 4, {2.25, 2.75, 3.25, 3.75}},
        {0.0f, 0.0f, 1, {0.0}},
        {1.0f, 1.0f, 0, {}},
    };
    for (const auto &c : cases) {
        std::ostringstream what;
        what << c.lo << ".." << c.hi << " / " << c.bins;
        expectNear(plotBarPositions(c.lo, c.hi, c.bins), c.positions, what.str());
    }

    // The expected widths fit 300 / bins in whole numbers, less 15 and held at 0: 8 bins give 37 -
    // 15 = 22, 20 bins give 15 - 15 = 0. For 400 bins the difference would be negative, and 0 bins
    // must not lead to a division.
    const struct {
        int bins;
        double width;
    } widths[] = {{10, 15.0}, {20, 0.0}, {8, 22.0}, {1, 285.0}, {400, 0.0}, {0, 0.0}};
    for (const auto &w : widths)
        EXPECT_EQ(plotBarWidth(w.bins), w.width) << w.bins;
}

// A run number of -1 outweighs the name, so a leftover name is not shown as current. An empty name
// leaves the number to identify the run.
TEST(PlotChartData, TheRunLabelSaysWhichRunIsMarked)
{
    EXPECT_EQ(plotRunText(QStringLiteral("fluid1"), 1), QStringLiteral("Sequence: fluid1 (run 1)"));
    EXPECT_EQ(plotRunText(QString(), 4), QStringLiteral("Sequence: run 4"));
    EXPECT_EQ(plotRunText(QStringLiteral("fluid1"), -1), QStringLiteral("Sequence: none"));
}

TEST(PlotWindowLayout, HeightsAndAttributeOrder)
{
    // Pairs of chart count and window height. No charts take the same height as one, a second adds
    // 240, and from three on the height stays at 700, so further charts have to be reached by
    // scrolling.
    const int heights[][2] = {{0, 350}, {1, 350}, {2, 590}, {3, 700}, {6, 700}};
    for (const auto &h : heights)
        EXPECT_EQ(plotWindowHeight(h[0]), h[1]) << h[0];
    // The container grows with every chart, unlike the window. It is not a plain multiple of the
    // one-chart height: three charts take 695, which is 3 * 225 + 20.
    EXPECT_EQ(plotContainerHeight(200, 3), 695);
    EXPECT_EQ(plotContainerHeight(200, 1), 225);
    // The number with each key decides its place. A QHash iterates in no defined order, so the
    // keys have to be ordered by that number.
    EXPECT_EQ(plotAttributeOrder({{"viscosity", 2}, {"density", 0}, {"speed", 1}}),
              (QStringList{"density", "speed", "viscosity"}));
}

// Owns the parameter tables and hands their addresses to the environment, so a test can alter a
// table in place and have the next read see it. Views are created in the tests themselves and so
// are gone before the tables are. The environment starts without any tables until setAttributes()
// is called.
class PlotWindow : public ::testing::Test
{
protected:
    // Takes n from 0 to 3, the number of keys. The limits are appended while the hashes are
    // overwritten, so a second call needs minimums and maximums cleared first for attributeIndex
    // to keep pointing at the new entries.
    void setAttributes(int n)
    {
        const QStringList keys = {"density", "viscosity", "speed"};
        for (int i = 0; i < n; ++i) {
            const QString &key = keys.at(i);
            // Indexed by run number: run 0 falls into bin 2, run 1 into bin 7.
            runValues[key] = {1.2f, 3.9f};
            binCounts[key] = kCounts;
            binLabels[key] = kLabels;
            minimums.append(0.0f);
            maximums.append(4.0f);
            attributeIndex[key] = i;
            titles[key] = QStringLiteral("Name%1 (%2)").arg(i).arg(key);
        }
        env.setParameterRunValues(&runValues);
        env.setParameterBins(&binCounts, &binLabels, &minimums, &maximums, &attributeIndex, &titles);
    }
    // Row 0 is the caption, so chart i belongs to row i + 1. The model reports the change during
    // this call, and the tests check the window right after it without running the event loop.
    void setChecked(quiravelCustomPlotView &view, int iRow, bool bChecked)
    {
        view.attributeModel()->item(iRow)->setCheckState(bChecked ? Qt::Checked : Qt::Unchecked);
    }

    quiravelEnvironment env;
    QHash<QString, QList<float>> runValues;
    QHash<QString, QList<int>> binCounts;
    QHash<QString, QStringList> binLabels;
    QList<float> minimums, maximums;
    QHash<QString, int> attributeIndex;
    QHash<QString, QString> titles;
};

// Starts with three charts and a scrollable window, then walks through the check boxes. Window
// height, scroll bar policy and the scroll area's enabled state must all follow the number of
// checked charts, at once and in both directions.
TEST_F(PlotWindow, ChecksShowAndHideChartsAndSizeTheWindow)
{
    setAttributes(3);
    quiravelCustomPlotView view(&env);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(view.windowTitle(), QStringLiteral("Fluid Container Attributes"));
    EXPECT_EQ(view.width(), 350);
    EXPECT_EQ(view.height(), 700);
    QScrollArea *scroll = view.scrollArea();
    EXPECT_EQ(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    ASSERT_EQ(view.charts().size(), 3);
    EXPECT_EQ(view.chartContainer()->height(), 695);

    QStandardItemModel *model = view.attributeModel();
    ASSERT_EQ(model->rowCount(), 4);
    EXPECT_EQ(model->item(0)->text(), QStringLiteral("Select Attributes ..."));
    EXPECT_FALSE(model->item(0)->isCheckable());
    const QStringList rows = {model->item(1)->text(), model->item(2)->text(), model->item(3)->text()};
    EXPECT_EQ(rows, (QStringList{"Name0 (density)", "Name1 (viscosity)", "Name2 (speed)"}));

    // The steps build on each other, so their order matters: the checked charts go from 3 to 2, 1
    // and 0, stay at 0 for the caption, then return to 1. The last step therefore expects 350, and
    // the other two rows are checked after the loop.
    const struct {
        const char *name;
        int row;
        bool checked;
        int height;
        bool scrollOn;
    } steps[] = {
        {"one unchecked", 2, false, 590, false},
        {"two unchecked", 1, false, 350, false},
        {"none checked", 3, false, 350, false},
        {"caption row changes nothing", 0, false, 350, false},
        {"all back", 1, true, 350, false},
    };
    // Scrolled away from the top first, so that the 0 expected in the loop shows a real reset.
    // Without it, charts could stay shifted out of view once scrolling is disabled.
    scroll->verticalScrollBar()->setValue(50);
    for (const auto &s : steps) {
        if (s.row == 0)
            model->item(0)->setText(QStringLiteral("Select Attributes ..."));
        else
            setChecked(view, s.row, s.checked);
        EXPECT_EQ(view.height(), s.height) << s.name;
        EXPECT_EQ(scroll->verticalScrollBarPolicy(), s.scrollOn ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff)
            << s.name;
        EXPECT_FALSE(scroll->isEnabled()) << s.name;
        EXPECT_EQ(scroll->verticalScrollBar()->value(), 0) << s.name;
        // isVisibleTo() asks about the chart's own hidden state and that of its parents below the
        // view, so the answer does not depend on what is scrolled into sight.
        if (s.row > 0)
            EXPECT_EQ(view.charts().at(s.row - 1)->isVisibleTo(&view), s.checked) << s.name;
    }
    setChecked(view, 2, true);
    setChecked(view, 3, true);
    EXPECT_EQ(view.height(), 700);
    EXPECT_TRUE(scroll->isEnabled());
    EXPECT_EQ(scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(view.chartContainer()->height(), 695);

    // A QPointer turns null when its object is destroyed. The view lives on the stack, so closing
    // has to hide it and leave its destruction to the end of the scope.
    QPointer<quiravelCustomPlotView> alive(&view);
    view.closeButton()->click();
    EXPECT_FALSE(view.isVisible());
    EXPECT_FALSE(alive.isNull());
}

TEST_F(PlotWindow, TwoOrOneChartsNeedNoScrollBar)
{
    for (int n : {1, 2}) {
        // setAttributes() appends its limits, so the tables of the one-chart pass are emptied
        // before the two-chart pass. Each pass also builds a new view, whose size must already be
        // right before it is shown.
        runValues.clear();
        minimums.clear();
        maximums.clear();
        attributeIndex.clear();
        setAttributes(n);
        quiravelCustomPlotView view(&env);
        EXPECT_EQ(view.height(), plotWindowHeight(n)) << n;
        EXPECT_EQ(view.scrollArea()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff) << n;
        EXPECT_EQ(view.charts().size(), n);
    }
}

// Follows one loaded run through to the QCustomPlot objects: two bar series, axes, ticks and the
// two text rows above the plot.
TEST_F(PlotWindow, ChartsDrawTheCurrentRunsBin)
{
    QTemporaryDir dir;
    writeTestRun(dir.path(), {.folder = QStringLiteral("1"), .baseName = QStringLiteral("fluid1"), .frames = 2});
    env.setNumberOfSamples(3);
    // The spy has to be connected before setDirectory() starts the load, or the signal could be
    // missed; wait() then runs the event loop until it arrives.
    QSignalSpy finished(env.classifier(), &quiravelDataClassifier::classificationFinished);
    env.setDirectory(dir.path());
    ASSERT_TRUE(finished.wait(60000));
    // Values are looked up by run number, not by the run's place among those loaded. Number 1
    // picks 3.9 out of {1.2, 3.9} although a single run was loaded.
    ASSERT_EQ(env.sequenceNumber(env.getCurrentSequenceIndex()), 1);
    setAttributes(1);

    quiravelCustomPlotView view(&env);
    EXPECT_EQ(view.runLabel()->text(), QStringLiteral("Sequence: fluid1 (run 1)"));
    EXPECT_EQ(view.attributeLabel()->text(), QStringLiteral("Fluid Attributes: "));
    ASSERT_EQ(view.charts().size(), 1);
    QCustomPlot *plot = view.charts().first()->plot();
    EXPECT_EQ(plot->size(), QSize(300, 200));
    ASSERT_EQ(plot->plottableCount(), 2);
    // The full histogram is added first and the marked bar second, so the mark is painted over the
    // bar it highlights. Code that reaches for plottable(1) relies on this order.
    auto *all = qobject_cast<QCPBars *>(plot->plottable(0));
    auto *marked = qobject_cast<QCPBars *>(plot->plottable(1));
    ASSERT_TRUE(all && marked);
    EXPECT_EQ(marked->brush().color(), QColor(255, 170, 47));
    EXPECT_EQ(all->width(), 22.0);
    ASSERT_EQ(marked->data()->size(), 8);
    // Run number 1 holds 3.9: the last bin, [3.5, 4].
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(marked->data()->at(i)->value, i == 7 ? 8.0 : 0.0) << i;
    EXPECT_EQ(all->data()->at(0)->key, 0.25);
    EXPECT_EQ(plot->xAxis->label(), QStringLiteral("Attribute Range  [0.0, 4.0]"));
    EXPECT_DOUBLE_EQ(plot->xAxis->range().lower, 0.0);
    EXPECT_DOUBLE_EQ(plot->xAxis->range().upper, 4.0);
    EXPECT_EQ(plot->yAxis->range().upper, 8.0);
    // Counts of runs: whole-number ticks only.
    const auto counts = qSharedPointerDynamicCast<QCPAxisTickerFixed>(plot->yAxis->ticker());
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->tickStep(), 1.0);
    // With ssMultiples the ticker may widen its step to whole multiples of 1 when ticks get too
    // dense, so the labels stay whole numbers for large counts too.
    EXPECT_EQ(counts->scaleStrategy(), QCPAxisTickerFixed::ssMultiples);
    auto *title = qobject_cast<QCPTextElement *>(plot->plotLayout()->element(0, 0));
    auto *value = qobject_cast<QCPTextElement *>(plot->plotLayout()->element(1, 0));
    ASSERT_TRUE(title && value);
    EXPECT_EQ(title->text(), QStringLiteral("Name0 (density)"));
    EXPECT_EQ(value->text(), QStringLiteral("Value: 3.90"));
}

// One view stays open from before the load through two changes of run. Label, marked bar and value
// text must move together, each time without rebuilding the window by hand.
TEST_F(PlotWindow, TheMarksFollowTheCurrentRun)
{
    QTemporaryDir dir;
    writeTestRun(dir.path(), {.folder = QStringLiteral("1"), .baseName = QStringLiteral("fluid1"), .frames = 2});
    writeTestRun(dir.path(), {.folder = QStringLiteral("2"), .baseName = QStringLiteral("fluid2"), .frames = 2});
    env.setNumberOfSamples(3);
    setAttributes(1);
    // Replaces the list inside the table the environment already points to. The entries belong to
    // run numbers 0, 1 and 2, and no run 0 is written, so 1.2 should not turn up.
    runValues["density"] = {1.2f, 3.9f, 0.3f};

    // Before any load no run is current: nothing is marked, and the window says so.
    quiravelCustomPlotView view(&env);
    EXPECT_EQ(view.runNumber(), -1);
    EXPECT_EQ(view.runLabel()->text(), QStringLiteral("Sequence: none"));
    ASSERT_EQ(view.charts().size(), 1);
    EXPECT_EQ(view.charts().first()->data().markedBin, -1);

    QSignalSpy finished(env.classifier(), &quiravelDataClassifier::classificationFinished);
    env.setDirectory(dir.path());
    ASSERT_TRUE(finished.wait(60000));
    // Looks up the bar series anew on each call, since a load may replace the charts. Returns -1
    // if every bar is 0; kCounts has no 0, so a marked bin cannot be overlooked.
    const auto markedBar = [&] {
        auto *bars = qobject_cast<QCPBars *>(view.charts().first()->plot()->plottable(1));
        int iMarked = -1;
        for (int i = 0; i < bars->data()->size(); ++i) {
            if (bars->data()->at(i)->value != 0.0)
                iMarked = i;
        }
        return iMarked;
    };
    // Fetched once after the load and used for both runs, so selecting a run has to change this
    // element's text in place; replacing the element would leave the pointer dangling.
    auto *value = qobject_cast<QCPTextElement *>(view.charts().first()->plot()->plotLayout()->element(1, 0));
    ASSERT_TRUE(value);
    for (int iIndex : {0, 1}) {
        env.setCurrentSequenceIndex(iIndex);
        QCoreApplication::processEvents();
        const int iRun = env.sequenceNumber(iIndex);
        EXPECT_EQ(view.runNumber(), iRun);
        EXPECT_EQ(view.runLabel()->text(), QStringLiteral("Sequence: fluid%1 (run %1)").arg(iRun));
        // Run 1 holds 3.9 (last bin), run 2 holds 0.3 (first bin).
        EXPECT_EQ(markedBar(), iRun == 1 ? 7 : 0) << iRun;
        EXPECT_EQ(value->text(), iRun == 1 ? QStringLiteral("Value: 3.90") : QStringLiteral("Value: 0.30")) << iRun;
    }
}

// The tables are changed before each load, and the open view must take its charts, rows, height
// and labels from them once the load has finished.
TEST_F(PlotWindow, AnOpenWindowShowsWhatEachLoadRead)
{
    // The window stays open while the user loads again or opens other projects: one without
    // parameters, one with them, one whose runs have other names and parameters.
    QTemporaryDir first, second;
    writeTestRun(first.path(), {.folder = QStringLiteral("1"), .baseName = QStringLiteral("fluid1"), .frames = 2});
    writeTestRun(second.path(), {.folder = QStringLiteral("1"), .baseName = QStringLiteral("other1"), .frames = 2});
    env.setNumberOfSamples(2);
    quiravelCustomPlotView view(&env);
    ASSERT_TRUE(view.charts().isEmpty());
    // Each call has its own spy, so it waits for its own load and not an earlier one. The events
    // processed afterwards let updates still queued for the view arrive before the checks.
    const auto load = [&](const QString &strPath) {
        QSignalSpy finished(env.classifier(), &quiravelDataClassifier::classificationFinished);
        env.setDirectory(strPath);
        ASSERT_TRUE(finished.wait(60000));
        QCoreApplication::processEvents();
    };

    setAttributes(2);
    load(first.path());
    ASSERT_EQ(view.charts().size(), 2);
    EXPECT_EQ(view.attributeModel()->item(2)->text(), QStringLiteral("Name1 (viscosity)"));
    EXPECT_EQ(view.runLabel()->text(), QStringLiteral("Sequence: fluid1 (run 1)"));

    // In place, as the window's histogram is read again: one parameter, other counts.
    runValues.clear();
    binCounts.clear();
    attributeIndex.clear();
    // The limits keep their earlier entries, so index 0 still means [0, 4]. Run 1 holds 3.0, and
    // 3.0 / 0.5 = 6 puts it on the lower edge of bin 6, one of the two bins with a count.
    runValues["speed"] = {0.5f, 3.0f};
    binCounts["speed"] = {0, 1, 0, 0, 0, 0, 1, 0};
    binLabels["speed"] = kLabels;
    attributeIndex["speed"] = 0;
    titles["speed"] = QStringLiteral("Speed (speed)");
    load(second.path());
    ASSERT_EQ(view.charts().size(), 1);
    EXPECT_EQ(view.attributeModel()->rowCount(), 2);
    EXPECT_EQ(view.height(), plotWindowHeight(1));
    EXPECT_EQ(view.charts().first()->data().counts, QVector<double>({0, 1, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(view.charts().first()->data().markedBin, 6);
    EXPECT_EQ(view.runLabel()->text(), QStringLiteral("Sequence: other1 (run 1)"));

    const QHash<QString, QList<float>> none;
    // An empty value table together with null bin tables is how a project without parameters is
    // passed on; charts left from the previous project must go.
    env.setParameterRunValues(&none);
    env.setParameterBins(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    load(first.path());
    EXPECT_TRUE(view.charts().isEmpty());
    EXPECT_EQ(view.attributeLabel()->text(), QStringLiteral("No Fluid Attributes were sampled."));
    QPointer<quiravelCustomPlotView> alive(&view);
    view.closeButton()->click();
    EXPECT_FALSE(view.isVisible());
    EXPECT_FALSE(alive.isNull());
}

// Here the environment was not given any tables at all, whereas the preceding test withdraws
// earlier ones. The window must still open at its usual width, explain itself and close.
TEST_F(PlotWindow, WithoutSampledParametersItSaysSo)
{
    quiravelCustomPlotView view(&env);
    view.show();
    EXPECT_EQ(view.windowTitle(), QStringLiteral("Fluid Container Attributes"));
    EXPECT_EQ(view.width(), 350);
    EXPECT_EQ(view.attributeLabel()->text(), QStringLiteral("No Fluid Attributes were sampled."));
    EXPECT_EQ(view.closeButton()->text(), QStringLiteral("Cancel"));
    EXPECT_TRUE(view.charts().isEmpty());
    view.closeButton()->click();
    EXPECT_FALSE(view.isVisible());
}

} // namespace
