/*
 * Plots the loaded runs as points over two chosen parameters and as polylines over the remaining
 * ones, coloured by their cluster around the current time. rebuild turns the environment's
 * sequences into rows of runs with one range per parameter; updateClusters then changes only the
 * cluster numbers, and both plots paint from these rows. Picking goes the other way: the scatter
 * turns a click or lasso into run indices, and the view turns those into sequence weights in the
 * environment, whose signal brings the redraw. The selection is not stored here but read back from
 * the weights.
 */
#include "app/quiravelParameterSpaceView.h"

#include "app/quiravelClusterView.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataCluster.h"
#include "data/quiravelDataEnsemble.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelEnvironment.h"

#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <climits>
#include <limits>

namespace {

// NaN marks a missing value. It compares unequal even to itself, so code has to ask isKnown
// instead of comparing with this constant.
constexpr float kUnknown = std::numeric_limits<float>::quiet_NaN();
constexpr qreal kPointRadius = 4.5;
// Wider than a drawn point, even a selected one at 4.5 + 2 = 6.5, so that a click just beside the
// rim still hits.
constexpr qreal kPickRadius = 7.0;
constexpr qreal kDragDistance = 4.0;

const QColor kBackground(50, 50, 50);
const QColor kAxis(177, 177, 177);
const QColor kNoCluster(125, 125, 125);
const QColor kLasso(255, 160, 47);

bool isKnown(double d)
{
    return std::isfinite(d);
}

// Five tick values spread evenly over the range.
QList<double> ticks(const QPair<double, double> &range)
{
    QList<double> values;
    // Value i lies i quarters into the range, and the scatter places its mark i quarters along the
    // axis, so both must keep the same divisor. A range of 0 to 2 gives 0, 0.5, 1, 1.5 and 2.
    for (int i = 0; i <= 4; ++i)
        values.append(range.first + (range.second - range.first) * i / 4.0);
    return values;
}

QString tickText(double d)
{
    // Three significant digits keep the labels short: 0.12345 becomes 0.123 and 12345 becomes
    // 1.23e+04.
    return QString::number(d, 'g', 3);
}

QColor runColor(int iCluster)
{
    return iCluster >= 0 ? clusterColor(iCluster) : kNoCluster;
}

} // namespace

// The table indexed by run number takes precedence, and a NaN stored there is returned as it is.
// Only when the key is absent or the number lies outside its list are the extra values searched,
// for names that contain the key: with "bTemp" and "aTemp" present, the key "Temp" takes "aTemp".
// Without a match the result is NaN.
float runParameterValue(const QHash<QString, QList<float>> &runValues, const QString &strKey, int iRunNumber,
                        const QHash<QString, double> &extraValues)
{
    const auto it = runValues.constFind(strKey);
    if (it != runValues.cend() && iRunNumber >= 0 && iRunNumber < it->size())
        return it->at(iRunNumber);
    // The first matching name, so that the answer does not hang on the hash's order.
    QString strBest;
    float fValue = kUnknown;
    for (auto extra = extraValues.cbegin(); extra != extraValues.cend(); ++extra) {
        if (!extra.key().contains(strKey))
            continue;
        if (strBest.isNull() || extra.key() < strBest) {
            strBest = extra.key();
            fValue = float(extra.value());
        }
    }
    return fValue;
}

// Counts for each cluster the frames, both ends included, in which it contains the run, and
// returns the cluster with the highest count. With one frame in cluster 0 and two in cluster 2 the
// answer is 2. The strict comparison below gives a tie to the lower index, and a run found in no
// cluster yields -1.
int runClusterInFrames(const QList<quiravelDataCluster> &clusters, int iRun, int iFirstFrame, int iLastFrame)
{
    int iBest = -1;
    int iBestCount = 0;
    for (int c = 0; c < clusters.size(); ++c) {
        int iCount = 0;
        for (int f = iFirstFrame; f <= iLastFrame; ++f)
            if (clusters.at(c).sequencesOfFrame(f).contains(iRun))
                ++iCount;
        if (iCount > iBestCount) {
            iBest = c;
            iBestCount = iCount;
        }
    }
    return iBest;
}

// Returns positions in the points list, not run indices; the caller has to map them. Points with
// an unknown coordinate are never inside. Under the odd-even rule, an area that a self-crossing
// lasso encloses twice counts as outside.
QList<int> pointsInPolygon(const QList<QPointF> &points, const QPolygonF &polygon)
{
    QList<int> inside;
    if (polygon.size() < 3)
        return inside;
    for (int i = 0; i < points.size(); ++i) {
        const QPointF &p = points.at(i);
        if (isKnown(p.x()) && isKnown(p.y()) && polygon.containsPoint(p, Qt::OddEvenFill))
            inside.append(i);
    }
    return inside;
}

// Compares squared distances, which saves the root: a radius of 7 starts the limit at 49, and a
// point 3 and 4 pixels away scores 25. NaN positions fail the comparison and are never picked. On
// equal distance the later point wins, and a point exactly on the radius still counts.
int nearestPoint(const QList<QPointF> &points, const QPointF &pos, qreal fRadius)
{
    int iBest = -1;
    qreal fBest = fRadius * fRadius;
    for (int i = 0; i < points.size(); ++i) {
        const QPointF d = points.at(i) - pos;
        const qreal fDistance = d.x() * d.x() + d.y() * d.y();
        if (fDistance <= fBest) {
            fBest = fDistance;
            iBest = i;
        }
    }
    return iBest;
}

// Toggling off the only selected run gives an empty list, which selectRuns ignores, so a click
// cannot leave the selection empty.
QList<int> clickedSelection(const QList<int> &selection, int iRun, bool bToggle)
{
    if (!bToggle)
        return {iRun};
    QList<int> result = selection;
    if (result.contains(iRun))
        result.removeAll(iRun);
    else
        result.append(iRun);
    return result;
}

QPair<double, double> parameterAxisRange(double dMinimum, double dMaximum, const QList<float> &values)
{
    double dLow = std::numeric_limits<double>::infinity();
    double dHigh = -std::numeric_limits<double>::infinity();
    // Declared limits count only as a proper pair; with NaN, equal or reversed limits the range
    // comes from the values alone.
    if (isKnown(dMinimum) && isKnown(dMaximum) && dMaximum > dMinimum) {
        dLow = dMinimum;
        dHigh = dMaximum;
    }
    for (float f : values) {
        if (!isKnown(f))
            continue;
        // Values outside the declared limits widen the range instead of falling off the plot:
        // limits 0 to 1 with a value of 1.5 give 0 to 1.5.
        dLow = std::min(dLow, double(f));
        dHigh = std::max(dHigh, double(f));
    }
    if (!isKnown(dLow) || !isKnown(dHigh))
        return {0.0, 1.0};
    // Positions are computed by dividing by the width of the range, so it must not be zero. A
    // single value of 4 becomes 2 to 6, and a single 0 becomes -0.5 to 0.5, which puts the value
    // in the middle.
    if (dHigh <= dLow) {
        const double dPad = dLow == 0.0 ? 0.5 : std::fabs(dLow) * 0.5;
        return {dLow - dPad, dHigh + dPad};
    }
    return {dLow, dHigh};
}

quiravelParameterSpaceView::quiravelParameterSpaceView(quiravelEnvironment *pEnvironment, QWidget *pParent)
    : QWidget(pParent)
    , m_pEnvironment(pEnvironment)
{
    auto *pLayout = new QVBoxLayout(this);
    pLayout->setContentsMargins(4, 4, 4, 4);
    pLayout->setSpacing(3);
    auto *pAxes = new QHBoxLayout;
    m_pXCombo = new QComboBox(this);
    m_pYCombo = new QComboBox(this);
    m_pXCombo->setToolTip(tr("Parameter along the horizontal axis"));
    m_pYCombo->setToolTip(tr("Parameter along the vertical axis"));
    pAxes->addWidget(new QLabel(tr("X:"), this));
    pAxes->addWidget(m_pXCombo, 1);
    pAxes->addWidget(new QLabel(tr("Y:"), this));
    pAxes->addWidget(m_pYCombo, 1);
    pLayout->addLayout(pAxes);
    m_pScatter = new quiravelParameterScatter(this);
    pLayout->addWidget(m_pScatter, 1);
    m_pStrip = new quiravelParameterStrip(this);
    pLayout->addWidget(m_pStrip);
    m_pCaption = new QLabel(this);
    // One line that never widens the dock; the whole text is its tooltip.
    m_pCaption->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    pLayout->addWidget(m_pCaption);

    const auto redraw = [this] {
        m_pScatter->update();
        m_pStrip->update();
        updateCaption();
    };
    connect(m_pXCombo, &QComboBox::currentIndexChanged, this, redraw);
    connect(m_pYCombo, &QComboBox::currentIndexChanged, this, redraw);
    if (m_pEnvironment) {
        // A new time can only change the colours, so the rows and ranges are kept and just the
        // clusters are looked up again.
        connect(m_pEnvironment, &quiravelEnvironment::currentTimeChanged, this,
                &quiravelParameterSpaceView::updateClusters);
        connect(m_pEnvironment, &quiravelEnvironment::currentSequenceWeightsChanged, this, redraw);
        connect(m_pEnvironment, &quiravelEnvironment::directoryChanged, this,
                &quiravelParameterSpaceView::scheduleRebuild);
        connect(m_pEnvironment->dataModel(), &quiravelDataModel::cleared, this,
                &quiravelParameterSpaceView::scheduleRebuild);
        connect(m_pEnvironment->dataModel(), &quiravelDataModel::sequenceAdded, this,
                &quiravelParameterSpaceView::scheduleRebuild);
        // Queued, so the clusters are read from this widget's event loop and not in the middle of
        // the classifier's emission.
        connect(m_pEnvironment->classifier(), &quiravelDataClassifier::classificationFinished, this,
                &quiravelParameterSpaceView::updateClusters, Qt::QueuedConnection);
    }
    // Has to come last: it fills the combo boxes and touches both plots and the caption, which
    // must all exist by then.
    rebuild();
}

void quiravelParameterSpaceView::setWindowLengthSource(std::function<int()> source)
{
    // The function is kept and asked again in every updateClusters, so the view does not hold a
    // copy of the length that could go stale.
    m_windowLength = std::move(source);
    updateClusters();
}

void quiravelParameterSpaceView::scheduleRebuild()
{
    // A load announces every run on its own: one rebuild after the last of them.
    if (m_bRebuildPending)
        return;
    m_bRebuildPending = true;
    // A zero timer fires once control is back in the event loop. rebuild clears the flag first, so
    // a signal that arrives after that schedules a new pass.
    QTimer::singleShot(0, this, &quiravelParameterSpaceView::rebuild);
}

void quiravelParameterSpaceView::rebuild()
{
    m_bRebuildPending = false;
    m_keys.clear();
    m_titles.clear();
    m_ranges.clear();
    m_runs.clear();
    if (!m_pEnvironment) {
        fillCombos();
        return;
    }

    // The parameters in the project's order, not the hash's.
    const QHash<QString, int> &attributeIndex = m_pEnvironment->parameterAttributeIndex();
    const QHash<QString, QList<float>> &runValues = m_pEnvironment->parameterRunValues();
    QList<QPair<int, QString>> ordered;
    for (auto it = attributeIndex.cbegin(); it != attributeIndex.cend(); ++it)
        ordered.append({it.value(), it.key()});
    // Pairs sort by attribute index first and by key on a tie, which makes the order the same on
    // every rebuild.
    std::sort(ordered.begin(), ordered.end());
    for (const auto &entry : ordered) {
        m_keys.append(entry.second);
        m_titles.append(m_pEnvironment->parameterTitles().value(entry.second, entry.second));
    }

    const QList<quiravelCacheDescription> &sequences = m_pEnvironment->dataModel()->ensemble().sequences;
    for (int i = 0; i < sequences.size(); ++i) {
        Run run;
        // The two numbers serve different purposes: index is the position in the ensemble and is
        // used for clusters and weights, while number looks up parameter values and labels the
        // run. A negative number makes the display fall back to the index.
        run.index = i;
        run.number = m_pEnvironment->sequenceNumber(i);
        run.name = QFileInfo(sequences.at(i).xmlPath).completeBaseName();
        // Values are appended in the order of m_keys, so one parameter position p is valid in
        // run.values, m_keys, m_titles and m_ranges alike.
        for (const QString &strKey : m_keys)
            run.values.append(runParameterValue(runValues, strKey, run.number, sequences.at(i).extraValues));
        m_runs.append(run);
    }

    const QList<float> &minimums = m_pEnvironment->parameterMinimums();
    const QList<float> &maximums = m_pEnvironment->parameterMaximums();
    QList<float> numbers;
    for (int p = 0; p < m_keys.size(); ++p) {
        QList<float> values;
        for (const Run &run : m_runs)
            values.append(run.values.at(p));
        // The limits are listed by attribute index, not by position in the sorted list. With
        // attribute indices 0, 2 and 5, position 1 has to read limit 2.
        const int iIndex = ordered.at(p).first;
        const double dMinimum = iIndex < minimums.size() ? minimums.at(iIndex) : std::nan("");
        const double dMaximum = iIndex < maximums.size() ? maximums.at(iIndex) : std::nan("");
        m_ranges.append(parameterAxisRange(dMinimum, dMaximum, values));
    }
    // Uses the same fallback from number to index as axisValue, so the range covers exactly what
    // is plotted on that axis.
    for (const Run &run : m_runs)
        numbers.append(float(run.number >= 0 ? run.number : run.index));
    m_runNumberRange = parameterAxisRange(std::nan(""), std::nan(""), numbers);

    fillCombos();
    updateClusters();
}

void quiravelParameterSpaceView::fillCombos()
{
    // Keep the user's choice across a reload of the same project; a choice among no parameters
    // (before the first load) is none.
    const bool bHadParameters = m_pXCombo->count() > 1;
    const QVariant x = bHadParameters ? m_pXCombo->currentData() : QVariant();
    const QVariant y = bHadParameters ? m_pYCombo->currentData() : QVariant();
    // Clearing and refilling would emit index changes while the lists are half built. With the
    // signals blocked, the repaint and the caption are brought up to date by hand at the end.
    const QSignalBlocker blockX(m_pXCombo);
    const QSignalBlocker blockY(m_pYCombo);
    m_pXCombo->clear();
    m_pYCombo->clear();
    for (int p = 0; p < m_keys.size(); ++p) {
        m_pXCombo->addItem(m_titles.at(p), m_keys.at(p));
        m_pYCombo->addItem(m_titles.at(p), m_keys.at(p));
    }
    // The run number as a last choice: with one parameter it spreads the runs out.
    m_pXCombo->addItem(tr("Run number"), -1);
    m_pYCombo->addItem(tr("Run number"), -1);
    const int iX = x.isValid() ? m_pXCombo->findData(x) : -1;
    const int iY = y.isValid() ? m_pYCombo->findData(y) : -1;
    // Without an earlier choice the axes take the first two entries. With one parameter, Y lands
    // on the run number; with none, the count is 1 and min(1, 0) puts both axes on the run number.
    m_pXCombo->setCurrentIndex(iX >= 0 ? iX : 0);
    m_pYCombo->setCurrentIndex(iY >= 0 ? iY : std::min(1, m_pYCombo->count() - 1));
    m_pScatter->update();
    m_pStrip->update();
    m_pStrip->setVisible(!stripParameters().isEmpty());
    updateCaption();
}

int quiravelParameterSpaceView::xParameter() const
{
    // Parameters fill the combo box in the order of m_keys with the run number behind them, so the
    // item index doubles as the parameter position, and anything past the keys becomes -1.
    const int i = m_pXCombo->currentIndex();
    return i >= 0 && i < m_keys.size() ? i : -1;
}

int quiravelParameterSpaceView::yParameter() const
{
    const int i = m_pYCombo->currentIndex();
    return i >= 0 && i < m_keys.size() ? i : -1;
}

// With four parameters and the axes on 0 and 2 this gives 1 and 3. An axis on the run number is -1
// and takes no parameter away from the strip.
QList<int> quiravelParameterSpaceView::stripParameters() const
{
    QList<int> parameters;
    for (int p = 0; p < m_keys.size(); ++p)
        if (p != xParameter() && p != yParameter())
            parameters.append(p);
    return parameters;
}

double quiravelParameterSpaceView::axisValue(const Run &run, int iParameter) const
{
    if (iParameter < 0)
        return run.number >= 0 ? run.number : run.index;
    return iParameter < run.values.size() ? run.values.at(iParameter) : std::nan("");
}

QPair<double, double> quiravelParameterSpaceView::axisRange(int iParameter) const
{
    return iParameter >= 0 && iParameter < m_ranges.size() ? m_ranges.at(iParameter) : m_runNumberRange;
}

QString quiravelParameterSpaceView::axisTitle(int iParameter) const
{
    return iParameter >= 0 && iParameter < m_titles.size() ? m_titles.at(iParameter) : tr("Run number");
}

QList<int> quiravelParameterSpaceView::selectedRuns() const
{
    QList<int> runs;
    if (!m_pEnvironment)
        return runs;
    const quiravelWeights &weights = m_pEnvironment->getCurrentSequenceWeights();
    // A run counts as selected when its weight is above zero. The keys are sorted afterwards
    // because a hash has no fixed order.
    for (auto it = weights.hash().cbegin(); it != weights.hash().cend(); ++it)
        if (it.value() > 0.0)
            runs.append(it.key());
    std::sort(runs.begin(), runs.end());
    return runs;
}

void quiravelParameterSpaceView::updateClusters()
{
    // A last frame before the first stands for "no frames"; the loop below and the caption both
    // test for it.
    int iFirst = 0;
    int iLast = -1;
    if (m_pEnvironment) {
        const quiravelDataEnsemble &ensemble = m_pEnvironment->dataModel()->ensemble();
        const int iStep = ensembleTimeStep(ensemble);
        const int iUnit = std::max(1, m_windowLength ? m_windowLength() : 1);
        const int iTime = m_pEnvironment->getCurrentTime();
        // The cluster view's window of the current time: the same frames, the same clusters.
        if (iStep >= 1 && !ensemble.sequences.isEmpty() && iTime >= ensemble.startTime && iTime <= ensemble.endTime) {
            // Multiplied in 64 bits because the window length times the step can exceed an int;
            // the span is then capped at INT_MAX for the call.
            const qint64 iSpan = qint64(iUnit) * iStep;
            const int iWindow = clusterWindowStart(iTime, ensemble.startTime, int(std::min<qint64>(iSpan, INT_MAX)));
            // Converts the window's start time to a frame number. With a start time of 100, a step
            // of 10 and a length of 3, a window starting at 130 covers frames 3 to 5.
            iFirst = int((qint64(iWindow) - ensemble.startTime) / iStep);
            iLast = iFirst + iUnit - 1;
        }
    }
    const QList<quiravelDataCluster> empty;
    const QList<quiravelDataCluster> &clusters = m_pEnvironment ? m_pEnvironment->classifier()->clusters() : empty;
    m_iFirstFrame = iFirst;
    m_iLastFrame = iLast;
    for (Run &run : m_runs)
        run.cluster = iLast >= iFirst ? runClusterInFrames(clusters, run.index, iFirst, iLast) : -1;
    m_pScatter->update();
    m_pStrip->update();
    updateCaption();
}

void quiravelParameterSpaceView::updateCaption()
{
    if (m_keys.isEmpty()) {
        m_pCaption->setText(tr("The project samples no parameters: runs by run number"));
        m_pCaption->setToolTip(tr("The project samples no parameters (SampledValuesNameRange in project.xml); "
                                  "the runs are placed by run number."));
        return;
    }
    if (m_runs.isEmpty()) {
        m_pCaption->setText(tr("No runs loaded."));
        m_pCaption->setToolTip(QString());
        return;
    }
    // A run that lacks a value on either axis has no point in the scatter; the caption counts
    // these runs to explain why fewer points than runs appear.
    int iUnplaced = 0;
    for (const Run &run : m_runs)
        if (!isKnown(axisValue(run, xParameter())) || !isKnown(axisValue(run, yParameter())))
            ++iUnplaced;
    QString strText;
    // Frames counted from 1, as the 3D view, the timeline and the clusters' time axis count them.
    if (m_iLastFrame < m_iFirstFrame)
        strText = tr("Colour: cluster of each run, once the analysis has finished");
    else if (m_iLastFrame == m_iFirstFrame)
        strText = tr("Colour: cluster at frame %1 (grey: none)").arg(m_iFirstFrame + 1);
    else
        strText = tr("Colour: cluster in frames %1-%2 (grey: none)").arg(m_iFirstFrame + 1).arg(m_iLastFrame + 1);
    const int iSelected = int(selectedRuns().size());
    if (iSelected > 1)
        strText += QStringLiteral(" - ") + tr("%1 runs blended").arg(iSelected);
    if (iUnplaced > 0)
        strText += QStringLiteral(" - ") + tr("%n run(s) without values", nullptr, iUnplaced);
    m_pCaption->setText(strText);
    m_pCaption->setToolTip(strText);
}

// An empty list leaves the weights untouched. With bKeep the present weights go into the
// calculation; without it the given runs share the weight equally. Nothing is redrawn here, since
// the environment's currentSequenceWeightsChanged signal does that.
void quiravelParameterSpaceView::selectRuns(const QList<int> &runs, bool bKeep)
{
    if (runs.isEmpty() || !m_pEnvironment)
        return;
    m_pEnvironment->setCurrentSequenceWeights(bKeep ? weightsKeeping(m_pEnvironment->getCurrentSequenceWeights(), runs)
                                                    : equalWeights(runs));
}

void quiravelParameterSpaceView::clickRun(int iRun, Qt::KeyboardModifiers modifiers)
{
    // The scatter passes -1 for a click on empty ground, which leaves the selection as it is.
    if (iRun < 0)
        return;
    const bool bToggle = modifiers & (Qt::ControlModifier | Qt::ShiftModifier);
    selectRuns(clickedSelection(selectedRuns(), iRun, bToggle), bToggle);
}

void quiravelParameterSpaceView::lassoRuns(const QList<int> &runs, Qt::KeyboardModifiers modifiers)
{
    if (runs.isEmpty())
        return;
    QList<int> selection = runs;
    const bool bAdd = modifiers & (Qt::ControlModifier | Qt::ShiftModifier);
    // Unlike a click, a lasso with Ctrl or Shift only adds: a selected run caught in it stays
    // selected.
    if (bAdd)
        selection += selectedRuns();
    selectRuns(selection, bAdd);
}

quiravelParameterScatter::quiravelParameterScatter(quiravelParameterSpaceView *pView)
    : QWidget(pView)
    , m_pView(pView)
{
    // Without tracking, move events arrive only while a button is held, and the tooltips under a
    // hovering pointer would not appear.
    setMouseTracking(true);
    setMinimumSize(220, 140);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

QRectF quiravelParameterScatter::plotRect() const
{
    // The margins hold the tick labels and titles: a widget of 400 by 300 leaves a plot from (52,
    // 10) to (386, 260).
    return QRectF(rect()).adjusted(52, 10, -14, -40);
}

// Returns one entry per run, in the order of runs(), so position i means the same run in both
// lists. It is computed afresh on each call, so painting and picking agree on the current size and
// axes.
QList<QPointF> quiravelParameterScatter::runPositions() const
{
    const QRectF plot = plotRect();
    const int iX = m_pView->xParameter();
    const int iY = m_pView->yParameter();
    const QPair<double, double> xRange = m_pView->axisRange(iX);
    const QPair<double, double> yRange = m_pView->axisRange(iY);
    QList<QPointF> points;
    for (const quiravelParameterSpaceView::Run &run : m_pView->runs()) {
        const double dX = m_pView->axisValue(run, iX);
        const double dY = m_pView->axisValue(run, iY);
        if (!isKnown(dX) || !isKnown(dY)) {
            // A placeholder and not an omission: leaving the run out would shift the positions of
            // all later ones.
            points.append(QPointF(std::nan(""), std::nan("")));
            continue;
        }
        const double fx = (dX - xRange.first) / (xRange.second - xRange.first);
        const double fy = (dY - yRange.first) / (yRange.second - yRange.first);
        // Screen y grows downwards, so the fraction is taken off the bottom: with the bottom at
        // 260 and a height of 250, a value halfway up lies at 135.
        points.append(QPointF(plot.left() + fx * plot.width(), plot.bottom() - fy * plot.height()));
    }
    return points;
}

void quiravelParameterScatter::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), kBackground);
    const QRectF plot = plotRect();
    if (plot.width() < 10 || plot.height() < 10)
        return;
    const int iX = m_pView->xParameter();
    const int iY = m_pView->yParameter();

    // Axes with five ticks each, and their titles.
    QFont font = painter.font();
    font.setPointSizeF(8.0);
    painter.setFont(font);
    painter.setPen(QPen(kAxis, 1.0));
    painter.drawRect(plot);
    const QFontMetricsF metrics(font);
    const QList<double> xTicks = ticks(m_pView->axisRange(iX));
    const QList<double> yTicks = ticks(m_pView->axisRange(iY));
    for (int i = 0; i < xTicks.size(); ++i) {
        const qreal x = plot.left() + plot.width() * i / 4.0;
        painter.drawLine(QPointF(x, plot.bottom()), QPointF(x, plot.bottom() + 4));
        const QString strText = tickText(xTicks.at(i));
        painter.drawText(QPointF(x - metrics.horizontalAdvance(strText) / 2, plot.bottom() + 5 + metrics.ascent()), strText);
    }
    for (int i = 0; i < yTicks.size(); ++i) {
        const qreal y = plot.bottom() - plot.height() * i / 4.0;
        painter.drawLine(QPointF(plot.left() - 4, y), QPointF(plot.left(), y));
        const QString strText = tickText(yTicks.at(i));
        painter.drawText(QPointF(plot.left() - 6 - metrics.horizontalAdvance(strText), y + metrics.ascent() / 2 - 1), strText);
    }
    const QString strXTitle = metrics.elidedText(m_pView->axisTitle(iX), Qt::ElideRight, plot.width());
    painter.drawText(QPointF(plot.center().x() - metrics.horizontalAdvance(strXTitle) / 2, rect().bottom() - 4), strXTitle);
    painter.save();
    // After the move to the left edge and the quarter turn, x runs up the screen, so starting at
    // minus half the text width centres the title on the plot's height.
    painter.translate(11, plot.center().y());
    painter.rotate(-90);
    const QString strYTitle = metrics.elidedText(m_pView->axisTitle(iY), Qt::ElideRight, plot.height());
    painter.drawText(QPointF(-metrics.horizontalAdvance(strYTitle) / 2, 0), strYTitle);
    painter.restore();

    // Runs: unselected first, the selected ones larger and ringed on top.
    const QList<QPointF> points = runPositions();
    const QList<int> selected = m_pView->selectedRuns();
    const auto &runs = m_pView->runs();
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < runs.size(); ++i) {
            const QPointF &p = points.at(i);
            if (!isKnown(p.x()) || !isKnown(p.y()))
                continue;
            const bool bSelected = selected.contains(runs.at(i).index);
            if (bSelected != (pass == 1))
                continue;
            painter.setBrush(runColor(runs.at(i).cluster));
            painter.setPen(bSelected ? QPen(Qt::white, 2.0) : QPen(QColor(20, 20, 20), 1.0));
            const qreal r = bSelected ? kPointRadius + 2.0 : kPointRadius;
            painter.drawEllipse(p, r, r);
        }
    }

    // A single corner is just the press position; the outline appears once the drag has added
    // another.
    if (m_lasso.size() > 1) {
        painter.setBrush(QColor(255, 160, 47, 40));
        painter.setPen(QPen(kLasso, 1.5, Qt::DashLine));
        painter.drawPolygon(m_lasso);
    }
}

// iRun is a position in runs(), as nearestPoint returns it. A missing parameter value is listed as
// "nan".
QString quiravelParameterScatter::runToolTip(int iRun) const
{
    const quiravelParameterSpaceView::Run &run = m_pView->runs().at(iRun);
    QString strText = tr("Run %1").arg(run.number >= 0 ? run.number : run.index);
    if (!run.name.isEmpty())
        strText += QStringLiteral(" (%1)").arg(run.name);
    for (int p = 0; p < m_pView->parameterKeys().size(); ++p)
        strText += QStringLiteral("\n%1: %2").arg(m_pView->parameterTitles().at(p), tickText(run.values.at(p)));
    strText += QLatin1Char('\n') + (run.cluster >= 0 ? tr("cluster %1").arg(run.cluster) : tr("in no cluster"));
    return strText;
}

void quiravelParameterScatter::mousePressEvent(QMouseEvent *pEvent)
{
    // Like the other views: nothing to pick before the first analysis has finished.
    if (pEvent->button() != Qt::LeftButton || !m_pView->environment() || !m_pView->environment()->isReady())
        return;
    // The press only notes where it began; whether it was a click or a lasso is settled by the
    // moves before the release.
    m_bPressed = true;
    m_bDragging = false;
    m_pressPos = pEvent->position();
    m_lasso.clear();
    m_lasso.append(m_pressPos);
}

void quiravelParameterScatter::mouseMoveEvent(QMouseEvent *pEvent)
{
    const QPointF pos = pEvent->position();
    if (!m_bPressed) {
        const int iRun = nearestPoint(runPositions(), pos, kPickRadius);
        if (iRun >= 0)
            QToolTip::showText(pEvent->globalPosition().toPoint(), runToolTip(iRun), this);
        else
            QToolTip::hideText();
        return;
    }
    const QPointF d = pos - m_pressPos;
    // A move of (2, 3) is about 3.6 pixels and still a click, while (3, 3) is about 4.2 and starts
    // a lasso. Once dragging, returning to the start does not make it a click again.
    if (!m_bDragging && std::hypot(d.x(), d.y()) < kDragDistance)
        return;
    m_bDragging = true;
    m_lasso.append(pos);
    update();
}

void quiravelParameterScatter::mouseReleaseEvent(QMouseEvent *pEvent)
{
    // Skips a release whose press was not accepted, for instance one made before the environment
    // was ready.
    if (!m_bPressed || pEvent->button() != Qt::LeftButton)
        return;
    m_bPressed = false;
    const QList<QPointF> points = runPositions();
    const auto &runs = m_pView->runs();
    if (m_bDragging) {
        QList<int> inside;
        // Translates list positions into sequence indices, which the weights are keyed by.
        for (int i : pointsInPolygon(points, m_lasso))
            inside.append(runs.at(i).index);
        m_lasso.clear();
        update();
        m_pView->lassoRuns(inside, pEvent->modifiers());
        return;
    }
    m_lasso.clear();
    const int i = nearestPoint(points, pEvent->position(), kPickRadius);
    m_pView->clickRun(i >= 0 ? runs.at(i).index : -1, pEvent->modifiers());
}

quiravelParameterStrip::quiravelParameterStrip(quiravelParameterSpaceView *pView)
    : QWidget(pView)
    , m_pView(pView)
{
    setFixedHeight(72);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void quiravelParameterStrip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), kBackground);
    const QList<int> parameters = m_pView->stripParameters();
    if (parameters.isEmpty())
        return;
    QFont font = painter.font();
    font.setPointSizeF(7.5);
    painter.setFont(font);
    const QFontMetricsF metrics(font);
    // Leaves room above for the upper limit, below for the key, and at both sides for labels
    // centred on the outer axes. Of the fixed height of 72, 43 pixels remain for the lines.
    const QRectF area = QRectF(rect()).adjusted(24, 13, -24, -16);
    const int n = int(parameters.size());
    // Three parameters put axes at the left, the centre and the right. A single one is centred,
    // because dividing by n - 1 would then divide by zero.
    const auto axisX = [&](int i) { return n == 1 ? area.center().x() : area.left() + area.width() * i / (n - 1); };

    // One polyline per run, those of the selection on top.
    const QList<int> selected = m_pView->selectedRuns();
    const auto &runs = m_pView->runs();
    for (int pass = 0; pass < 2; ++pass) {
        for (const quiravelParameterSpaceView::Run &run : runs) {
            const bool bSelected = selected.contains(run.index);
            if (bSelected != (pass == 1))
                continue;
            QColor color = runColor(run.cluster);
            // The other runs fade only while something is selected; without a selection they are
            // all drawn at full strength.
            color.setAlpha(bSelected || selected.isEmpty() ? 230 : 90);
            painter.setPen(QPen(color, bSelected ? 2.0 : 1.0));
            QPainterPath path;
            bool bOpen = false;
            for (int i = 0; i < n; ++i) {
                const int p = parameters.at(i);
                const double dValue = m_pView->axisValue(run, p);
                // A missing value breaks the line instead of being bridged: with values on axes 0,
                // 1, 3 and 4, the path joins 0 to 1 and starts anew at 3.
                if (!isKnown(dValue)) {
                    bOpen = false;
                    continue;
                }
                const QPair<double, double> range = m_pView->axisRange(p);
                const QPointF point(axisX(i), area.bottom() - (dValue - range.first) / (range.second - range.first) * area.height());
                if (bOpen)
                    path.lineTo(point);
                else
                    path.moveTo(point);
                bOpen = true;
                // One axis gives no segment to draw, so a small circle marks the value.
                if (n == 1)
                    path.addEllipse(point, 2.0, 2.0);
            }
            painter.drawPath(path);
        }
    }

    // The axes come after the polylines so that they stay visible across them. Each carries its
    // key below and only the upper end of its range above.
    painter.setPen(QPen(kAxis, 1.0));
    for (int i = 0; i < n; ++i) {
        const qreal x = axisX(i);
        painter.drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
        const int p = parameters.at(i);
        const QPair<double, double> range = m_pView->axisRange(p);
        const QString strKey = m_pView->parameterKeys().at(p);
        painter.drawText(QPointF(x - metrics.horizontalAdvance(strKey) / 2, rect().bottom() - 4), strKey);
        const QString strHigh = tickText(range.second);
        painter.drawText(QPointF(x - metrics.horizontalAdvance(strHigh) / 2, area.top() - 3), strHigh);
    }
}
