/*
 * Shows one bar chart per sampled parameter in a tool window and marks in orange the bin that
 * holds the current run's value. The free functions do the arithmetic without any widgets:
 * plotChartData turns a histogram and a run number into positions, heights, ticks and axis limits.
 * CustomPlotWidget draws that result once and afterwards changes just the orange bars and the
 * value text. The dialog takes pointers to the environment's parameter tables in build, makes the
 * charts or a plain notice from them, and builds again when the directory changes. Run changes
 * take the lighter path through showCurrentRun, which passes the new run number to the charts
 * already there.
 */
#include "app/quiravelCustomPlotView.h"

#include "data/quiravelCacheDescription.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelEnvironment.h"
#include "data/quiravelParameterHistogram.h"

#include <QComboBox>
#include <QFileInfo>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <qcustomplot.h>

#include <algorithm>
#include <cmath>

namespace {

// The plot is fixed at this size because plotBarWidth divides the same width among the bins. The
// height reaches the dialog as the height of the first chart, from which the scrolled column is
// sized.
constexpr int kPlotWidth = 300;
constexpr int kPlotHeight = 200;
constexpr int kChartSpacing = 35;
// Stored as the value when the run number has no entry. It does not reach the window as a number,
// since plotValueText prints "?" when the value is not known.
constexpr float kUnknownValue = 99999.0f;
// A chart of one bin would otherwise be one bar as wide as the plot.
constexpr double kMaxBarWidth = 40.0;
const QColor kGrey(204, 204, 204);
const QColor kOrange(255, 170, 47);
const QColor kBackground(50, 50, 50);
const QColor kGrid(130, 130, 130);

QFont shellFont(int iSize, bool bBold = false)
{
    return QFont(QStringLiteral("MS Shell"), iSize, bBold ? QFont::Bold : QFont::Normal);
}

} // namespace

// Takes both edges of a bin from parameterBinLower and averages them. If five bins split [0, 10]
// evenly, the result is 1, 3, 5, 7, 9.
QVector<double> plotBarPositions(float fMinimum, float fMaximum, int iBins)
{
    QVector<double> positions;
    for (int k = 0; k < iBins; ++k) {
        const double fMiddle = (parameterBinLower(fMinimum, fMaximum, iBins, k) +
                                parameterBinLower(fMinimum, fMaximum, iBins, k + 1)) / 2.0;
        // A middle that is not finite becomes 0 instead of being dropped, so that position k still
        // belongs to count k.
        positions.append(std::isfinite(fMiddle) ? fMiddle : 0.0);
    }
    return positions;
}

double plotBarWidth(int iBins)
{
    if (iBins <= 0)
        return 0.0;
    // Leaves 15 pixels of each bin's share as a gap: ten bins give 300 / 10 - 15 = 15, and 18 bins
    // give 16 - 15 = 1. From 19 bins on the difference is zero or less and the result is 0.
    return std::max(0.0, std::floor(double(kPlotWidth) / double(iBins)) - 15.0);
}

QVector<QString> plotTickLabels(const QStringList &listLabels, int iTicks)
{
    QVector<QString> labels;
    const int n = std::min(int(listLabels.size()), iTicks);
    // Many bins leave no room for every label under its bar.
    const bool bEveryOther = n > 5;
    // Hidden labels are appended as empty strings, not skipped, so that label i stays paired with
    // position i. With six labels, those at 0, 2 and 4 are blank and those at 1, 3 and 5 are
    // shown; with five, all are shown.
    for (int i = 0; i < n; ++i)
        labels.append(bEveryOther && i % 2 == 0 ? QString() : listLabels.at(i));
    return labels;
}

// The note about the range needs a known value, so an unknown one reads "Value: ?" whatever
// bOutside says.
QString plotValueText(bool bKnown, float fValue, bool bOutside)
{
    QString strText =
        QStringLiteral("Value: ") + (bKnown ? QString::number(double(fValue), 'f', 2) : QStringLiteral("?"));
    if (bKnown && bOutside)
        strText += CustomPlotWidget::tr(" (outside the range)");
    return strText;
}

QString plotRangeText(float fMinimum, float fMaximum)
{
    return CustomPlotWidget::tr("Attribute Range") + CustomPlotWidget::tr("  [") +
           QString::number(double(fMinimum), 'f', 1) + QStringLiteral(", ") +
           QString::number(double(fMaximum), 'f', 1) + CustomPlotWidget::tr("]");
}

// Gives "Sequence: abc (run 3)" for the name abc, "Sequence: run 3" when the name is empty, and
// the word for none when the number is negative, even if a name is passed.
QString plotRunText(const QString &strName, int iRunNumber)
{
    const QString strPrefix = quiravelCustomPlotView::tr("Sequence: ");
    if (iRunNumber < 0)
        return strPrefix + quiravelCustomPlotView::tr("none");
    const QString strRun = quiravelCustomPlotView::tr("run %1").arg(iRunNumber);
    return strPrefix + (strName.isEmpty() ? strRun : strName + QStringLiteral(" (") + strRun + QLatin1Char(')'));
}

// Has no side effects, so it can be called again for each new run. The run number is used as an
// index into listValues, and listCounts alone decides the number of bins.
quiravelPlotChartData plotChartData(const QStringList &listLabels, const QList<int> &listCounts,
                                    const QList<float> &listValues, int iRunNumber, float fMinimum, float fMaximum)
{
    quiravelPlotChartData data;
    const int m = int(listCounts.size());
    // Must come before the rest: max_element on an empty list would give an end iterator that may
    // not be dereferenced, and positions.first() below needs at least one bin. The caller gets the
    // defaults, with no bars and no marked bin.
    if (m == 0)
        return data;
    data.top = double(*std::max_element(listCounts.begin(), listCounts.end()));
    if (iRunNumber >= 0 && iRunNumber < listValues.size()) {
        data.value = listValues.at(iRunNumber);
        // A NaN entry means the run exists but its value is not known. It is still passed to
        // parameterBinOf, so which bar is marked then depends on the index that function returns.
        data.valueKnown = !std::isnan(data.value);
        // The bar marked is the one the run is counted in, by the histograms' own rule.
        data.markedBin = parameterBinOf(data.value, fMinimum, fMaximum, m);
        // Sorting the two limits lets a reversed range work too. The limits themselves count as
        // inside: for [0, 10], 10 is inside and 12 is outside.
        data.outside = data.valueKnown && (data.value < std::min(fMinimum, fMaximum) ||
                                           data.value > std::max(fMinimum, fMaximum));
    } else {
        data.value = kUnknownValue;
    }
    // The cap takes effect for five bins or fewer: five would give 45 pixels and are cut to 40,
    // while six give 35.
    data.barWidth = std::min(plotBarWidth(m), kMaxBarWidth);
    data.positions = plotBarPositions(fMinimum, fMaximum, m);
    for (int i = 0; i < m; ++i) {
        data.counts.append(double(listCounts.at(i)));
        // One entry per bin, so the orange series lines up with the grey one. Counts 4, 7, 2 with
        // bin 1 marked give 0, 7, 0.
        data.marked.append(i == data.markedBin ? double(listCounts.at(i)) : 0.0);
    }
    data.tickLabels = plotTickLabels(listLabels, m);
    // The ticker pairs positions and labels by index, so the positions are cut to the number of
    // labels when there are fewer labels than bins.
    data.tickPositions = data.positions.mid(0, data.tickLabels.size());

    const double lo = std::min(double(fMinimum), double(fMaximum));
    const double hi = std::max(double(fMinimum), double(fMaximum));
    if (m > 1) {
        data.xLower = lo;
        data.xUpper = hi;
    } else {
        // A range of one value: room on both sides of its one bar.
        const double fMiddle = data.positions.first();
        // The axis needs a span above zero. A middle of 20 gives 18 to 22; a middle of 0 has no
        // tenth to use and gives -0.5 to 0.5.
        const double fHalf = fMiddle != 0.0 ? std::fabs(fMiddle) * 0.1 : 0.5;
        data.xLower = fMiddle - fHalf;
        data.xUpper = fMiddle + fHalf;
    }
    return data;
}

QStringList plotAttributeOrder(const QHash<QString, int> &hashAttributeIndex)
{
    QStringList keys = hashAttributeIndex.keys();
    // QHash returns its keys in no dependable order. Sorting by index, then by name where two
    // indexes are equal, gives the same order each time.
    std::sort(keys.begin(), keys.end(), [&](const QString &a, const QString &b) {
        const int ia = hashAttributeIndex.value(a);
        const int ib = hashAttributeIndex.value(b);
        return ia != ib ? ia < ib : a < b;
    });
    return keys;
}

int plotWindowHeight(int iShown)
{
    return iShown <= 1 ? 350 : iShown == 2 ? 590 : 700;
}

int plotContainerHeight(int iChartHeight, int iCharts)
{
    // Each chart counts with one gap, and 10 pixels come off the total. Three charts of 200 need
    // (200 + 35) * 3 - 10 = 695.
    return (iChartHeight + kChartSpacing) * iCharts - 10;
}

// Keeps the pointers to the three tables, not copies, because setRunNumber reads them again. The
// tables must therefore stay alive as long as the widget is used.
CustomPlotWidget::CustomPlotWidget(const QString &strKey, const QString &strTitle, int iRunNumber,
                                   const QHash<QString, QStringList> *pBinLabels,
                                   const QHash<QString, QList<int>> *pBinCounts,
                                   const QHash<QString, QList<float>> *pRunValues, float fMinimum, float fMaximum,
                                   QWidget *pParent)
    : QWidget(pParent)
    , m_pPlot(new QCustomPlot(this))
    , m_strKey(strKey)
    , m_pBinLabels(pBinLabels)
    , m_pBinCounts(pBinCounts)
    , m_pRunValues(pRunValues)
    , m_fMinimum(fMinimum)
    , m_fMaximum(fMaximum)
{
    m_pPlot->setFixedSize(kPlotWidth, kPlotHeight);
    m_pPlot->move(0, 0);
    // Without counts the plot stays bare and m_pMarkedBars stays null, which is how setRunNumber
    // knows that there is nothing to update. Missing labels or run values are tolerated and merely
    // leave out ticks or the value.
    if (strKey.isEmpty() || !pBinCounts || pBinCounts->value(strKey).isEmpty())
        return;

    m_data = plotChartData(pBinLabels ? pBinLabels->value(strKey) : QStringList(), pBinCounts->value(strKey),
                           pRunValues ? pRunValues->value(strKey) : QList<float>(), iRunNumber, fMinimum, fMaximum);

    // A new QCustomPlot has its axis rect in the cell at 0, 0. Inserting a row moves it down and
    // frees that cell; done twice, this gives title, value text and axes from top to bottom.
    m_pPlot->plotLayout()->insertRow(0);
    auto *pTitle = new QCPTextElement(m_pPlot, strTitle, shellFont(10, true));
    pTitle->setTextColor(Qt::white);
    m_pPlot->plotLayout()->addElement(0, 0, pTitle);
    m_pPlot->plotLayout()->insertRow(1);
    m_pValueText = new QCPTextElement(m_pPlot, plotValueText(m_data.valueKnown, m_data.value, m_data.outside),
                                      shellFont(8, true));
    m_pValueText->setTextColor(kOrange);
    m_pPlot->plotLayout()->addElement(1, 0, m_pValueText);

    for (QCPAxis *pAxis : {m_pPlot->xAxis, m_pPlot->yAxis}) {
        pAxis->setLabelFont(shellFont(8));
        pAxis->setTickLabelFont(shellFont(8));
    }

    QLinearGradient gradient(0, 0, 0, 400);
    gradient.setColorAt(0, kBackground);
    gradient.setColorAt(0.38, kBackground);
    gradient.setColorAt(1, kBackground);
    m_pPlot->setBackground(QBrush(gradient));

    // Both series use the same axes and positions and are not stacked. The grey one is created
    // first, so the orange bar is painted over the grey bar of the same height.
    auto *pAll = new QCPBars(m_pPlot->xAxis, m_pPlot->yAxis);
    m_pMarkedBars = new QCPBars(m_pPlot->xAxis, m_pPlot->yAxis);
    for (QCPBars *pBars : {pAll, m_pMarkedBars}) {
        pBars->setAntialiased(false);
        pBars->setStackingGap(0);
        // The width is in pixels, as plotBarWidth computes it, and not in units of the x axis.
        pBars->setWidthType(QCPBars::wtAbsolute);
        pBars->setWidth(m_data.barWidth);
    }
    pAll->setPen(QPen(kGrey));
    pAll->setBrush(QBrush(kGrey, Qt::SolidPattern));
    m_pMarkedBars->setPen(QPen(kOrange));
    m_pMarkedBars->setBrush(QBrush(kOrange, Qt::SolidPattern));

    QSharedPointer<QCPAxisTickerText> ticker(new QCPAxisTickerText);
    ticker->addTicks(m_data.tickPositions, m_data.tickLabels);
    QCPAxis *pX = m_pPlot->xAxis;
    pX->setTicker(ticker);
    pX->setTickLabelRotation(0);
    pX->setSubTicks(false);
    pX->setTickLength(0, 4);
    pX->setLabel(plotRangeText(fMinimum, fMaximum));
    pX->setRange(m_data.xLower, m_data.xUpper);
    pX->setBasePen(QPen(Qt::white));
    pX->setTickPen(QPen(Qt::white));
    pX->grid()->setVisible(false);
    pX->setTickLabelColor(Qt::white);
    pX->setLabelColor(Qt::white);

    // Counts of runs: whole numbers only on the axis.
    QSharedPointer<QCPAxisTickerFixed> countTicker(new QCPAxisTickerFixed);
    countTicker->setTickStep(1.0);
    // Lets the ticker use multiples of the step of 1, so high counts do not put a tick at every
    // whole number, while the ticks remain whole.
    countTicker->setScaleStrategy(QCPAxisTickerFixed::ssMultiples);
    QCPAxis *pY = m_pPlot->yAxis;
    pY->setTicker(countTicker);
    // If no run is counted, top is 0, and the lower bound of 1 keeps the axis from having an empty
    // range.
    pY->setRange(0, std::max(m_data.top, 1.0));
    pY->setPadding(5);
    pY->setLabel(tr("# of Sequences"));
    pY->setBasePen(QPen(Qt::white));
    pY->setTickPen(QPen(Qt::white));
    pY->setSubTickPen(QPen(Qt::transparent));
    pY->grid()->setSubGridVisible(false);
    pY->setTickLabelColor(Qt::white);
    pY->setLabelColor(Qt::white);
    pY->grid()->setPen(QPen(kGrid, 0, Qt::SolidLine));
    pY->grid()->setSubGridPen(QPen(kGrid, 0, Qt::SolidLine));

    pAll->setData(m_data.positions, m_data.counts);
    m_pMarkedBars->setData(m_data.positions, m_data.marked);
}

CustomPlotWidget::~CustomPlotWidget() = default;

// Works out the chart data afresh but hands over only what depends on the run. Axis limits, ticks
// and grey bars stay as the constructor set them, so a changed histogram needs a new widget.
void CustomPlotWidget::setRunNumber(int iRunNumber)
{
    // This also covers the counts pointer used below without a test: the marked bars exist only if
    // the constructor found that pointer set.
    if (!m_pMarkedBars)
        return;
    m_data = plotChartData(m_pBinLabels ? m_pBinLabels->value(m_strKey) : QStringList(), m_pBinCounts->value(m_strKey),
                           m_pRunValues ? m_pRunValues->value(m_strKey) : QList<float>(), iRunNumber, m_fMinimum,
                           m_fMaximum);
    m_pMarkedBars->setData(m_data.positions, m_data.marked);
    m_pValueText->setText(plotValueText(m_data.valueKnown, m_data.value, m_data.outside));
    // The queued replot waits for the event loop, so several changes of run in a row are drawn
    // once.
    m_pPlot->replot(QCustomPlot::rpQueuedReplot);
}

quiravelCustomPlotView::quiravelCustomPlotView(quiravelEnvironment *pEnvironment, QWidget *pParent)
    : QDialog(pParent, Qt::Tool)
    , m_pEnvironment(pEnvironment)
{
    build();
    // The marks follow the current run, also when a load puts another run at its index.
    connect(pEnvironment, &quiravelEnvironment::currentSequenceIndexChanged, this,
            &quiravelCustomPlotView::showCurrentRun);
    // Queued, so the slot runs from the event loop after the code that emitted the signal has
    // returned.
    connect(pEnvironment->dataModel(), &quiravelDataModel::sequenceAdded, this, &quiravelCustomPlotView::showCurrentRun,
            Qt::QueuedConnection);
    connect(pEnvironment->dataModel(), &quiravelDataModel::cleared, this, &quiravelCustomPlotView::showCurrentRun,
            Qt::QueuedConnection);
    // A load reads the runs' parameters again (another project's, or edited ones): the charts
    // are made anew once it has ended and the parameters have been read.
    connect(pEnvironment, &quiravelEnvironment::directoryChanged, this, &quiravelCustomPlotView::rebuild,
            Qt::QueuedConnection);
}

// Expects no layout to be present, as in the constructor or after rebuild has cleared the members.
// Both branches then create a close button, which the last connect needs.
void quiravelCustomPlotView::build()
{
    m_pRunValues = &m_pEnvironment->parameterRunValues();
    m_pBinCounts = &m_pEnvironment->parameterBinCounts();
    m_pBinLabels = &m_pEnvironment->parameterBinLabels();
    m_pMinimums = &m_pEnvironment->parameterMinimums();
    m_pMaximums = &m_pEnvironment->parameterMaximums();
    m_pTitles = &m_pEnvironment->parameterTitles();
    if (!m_pRunValues->isEmpty()) {
        initWindow();
        // Connected after initWindow has filled the model, so that slot_changed answers to later
        // ticks and not to the filling.
        connect(m_pItemModel, &QStandardItemModel::dataChanged, this, &quiravelCustomPlotView::slot_changed);
    } else {
        initWindowNoAttributesSampled();
    }
    connect(m_pCloseButton, &QPushButton::clicked, this, &quiravelCustomPlotView::closeWindowSlot);
}

void quiravelCustomPlotView::rebuild()
{
    // Only direct children are collected, since deleting them takes their own children along: the
    // scroll area owns the container, and the container owns the charts. A recursive list would
    // delete those twice.
    const QList<QWidget *> children = findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    delete m_pMainLayout;
    qDeleteAll(children);
    // The model is a child of the dialog but not a widget, so the list above does not hold it. It
    // goes after the combo box that displays it.
    delete m_pItemModel;
    // These resets are needed, not just tidy: both init methods return early while m_pMainLayout
    // is set, and showCurrentRun and slot_changed test their pointers for null.
    m_pMainLayout = nullptr;
    m_pContainer = nullptr;
    m_pContainerLayout = nullptr;
    m_listCharts.clear();
    m_pCloseButton = nullptr;
    m_pRunLabel = nullptr;
    m_pAttributeLabel = nullptr;
    m_pScrollArea = nullptr;
    m_pItemModel = nullptr;
    m_pAttributeSelector = nullptr;
    // Releases the fixed height left by initWindow or slot_changed. The notice shown when nothing
    // was sampled sets no height of its own and would otherwise keep the old one.
    setMinimumHeight(0);
    setMaximumHeight(QWIDGETSIZE_MAX);
    build();
}

quiravelCustomPlotView::~quiravelCustomPlotView() = default;

void quiravelCustomPlotView::showEvent(QShowEvent *pEvent)
{
    // Not the dialog's own centring: the creator places the window.
    QWidget::showEvent(pEvent);
    repaint();
}

void quiravelCustomPlotView::initWindow()
{
    const int n = int(m_pRunValues->size());
    if (n == 0 || m_pMainLayout)
        return;
    setMinimumWidth(m_iWidth);
    setMaximumWidth(m_iWidth);
    setWindowTitle(tr("Fluid Container Attributes"));
    const QFont font11 = shellFont(11);
    const QFont font10 = shellFont(10);

    // Two numberings meet here: dominantIndex is a position among the loaded sequences, and
    // sequenceNumber turns it into the run number by which the charts look up values.
    m_iRunNumber = m_pEnvironment->sequenceNumber(m_pEnvironment->getCurrentSequenceWeights().dominantIndex());
    const int iRunNumber = m_iRunNumber;
    // The charts and the list rows share one order; only attributes that have values are listed.
    QStringList keys = plotAttributeOrder(m_pEnvironment->parameterAttributeIndex());
    keys.erase(std::remove_if(keys.begin(), keys.end(), [&](const QString &k) { return !m_pRunValues->contains(k); }),
               keys.end());

    for (const QString &strKey : std::as_const(keys)) {
        if (strKey.isEmpty())
            continue;
        // The attribute's index, not its place in the sorted keys, selects its minimum and
        // maximum. QList::value yields 0 for an index out of range.
        const int i = m_pEnvironment->parameterAttributeIndex().value(strKey);
        auto *pChart = new CustomPlotWidget(strKey, m_pTitles->value(strKey), iRunNumber, m_pBinLabels, m_pBinCounts,
                                            m_pRunValues, m_pMinimums->value(i), m_pMaximums->value(i));
        pChart->setFixedHeight(pChart->plot()->height());
        m_listCharts.append(pChart);
    }

    m_pContainer = new QWidget;
    m_pContainer->setFixedWidth(m_iWidth);
    m_pContainerLayout = new QVBoxLayout(m_pContainer);
    m_pContainerLayout->setSpacing(kChartSpacing);
    for (CustomPlotWidget *pChart : std::as_const(m_listCharts))
        m_pContainerLayout->addWidget(pChart, 2);
    m_pContainerLayout->addStretch();

    m_pScrollArea = new QScrollArea;
    m_pScrollArea->setStyleSheet(QStringLiteral("QScrollArea { border: 1px solid grey }"));
    m_pScrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_pScrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The container keeps the size it is given, so its height must be set by hand whenever the
    // number of visible charts changes.
    m_pScrollArea->setWidgetResizable(false);
    m_pScrollArea->setWidget(m_pContainer);

    m_pItemModel = new QStandardItemModel(int(keys.size()) + 1, 1, this);
    m_pItemModel->setItem(0, 0, new QStandardItem(tr("Select Attributes ...")));
    for (int r = 0; r < keys.size(); ++r) {
        auto *pItem = new QStandardItem(m_pTitles->value(keys.at(r)));
        // The rows can be ticked but not selected, as the selectable flag is absent.
        pItem->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        pItem->setData(Qt::Checked, Qt::CheckStateRole);
        m_pItemModel->setItem(r + 1, 0, pItem);
    }
    auto *pCombo = new QComboBox;
    pCombo->setFont(font10);
    pCombo->setModel(m_pItemModel);
    m_pAttributeSelector = new QWidget;
    m_pAttributeSelector->setFont(font11);
    auto *pSelectorLayout = new QVBoxLayout(m_pAttributeSelector);
    pSelectorLayout->setContentsMargins(0, 0, 0, 0);
    pSelectorLayout->addWidget(pCombo);

    m_pAttributeLabel = new QLabel(tr("Fluid Attributes: "));
    m_pAttributeLabel->setFont(font11);
    m_pRunLabel = new QLabel(currentRunText());
    m_pRunLabel->setFont(font11);
    m_pCloseButton = new QPushButton(tr("Close"));

    // Installing the layout on the dialog makes the widgets added to it children of the dialog,
    // including those in the nested rows. Rebuild relies on this to find and delete them.
    m_pMainLayout = new QVBoxLayout(this);
    auto *pAttributeRow = new QHBoxLayout;
    pAttributeRow->addWidget(m_pAttributeLabel, 0);
    pAttributeRow->addWidget(m_pAttributeSelector, 2);
    m_pMainLayout->addLayout(pAttributeRow);
    auto *pRunRow = new QHBoxLayout;
    pRunRow->addWidget(m_pRunLabel);
    m_pMainLayout->addLayout(pRunRow);
    auto *pGap = new QLabel;
    pGap->setFixedHeight(3);
    m_pMainLayout->addWidget(pGap);
    m_pMainLayout->addWidget(m_pScrollArea);
    m_pMainLayout->addWidget(m_pCloseButton);

    const int iCharts = int(m_listCharts.size());
    setFixedHeight(plotWindowHeight(iCharts));
    // One or two charts fit into the window heights of 350 and 590, so the scroll bar is needed
    // only from three on.
    if (iCharts <= 2)
        m_pScrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    if (iCharts > 0 && m_listCharts.first()->height() != 0)
        m_pContainer->setFixedHeight(plotContainerHeight(m_listCharts.first()->height(), iCharts));
}

// Leaves m_pRunLabel, m_pItemModel and the chart list empty, so showCurrentRun does nothing while
// this notice is shown.
void quiravelCustomPlotView::initWindowNoAttributesSampled()
{
    if (m_pMainLayout)
        return;
    setMinimumWidth(m_iWidth);
    setMaximumWidth(m_iWidth);
    setWindowTitle(tr("Fluid Container Attributes"));
    m_pAttributeLabel = new QLabel(tr("No Fluid Attributes were sampled."));
    m_pAttributeLabel->setFont(shellFont(11));
    m_pAttributeLabel->setAlignment(Qt::AlignCenter);
    m_pCloseButton = new QPushButton(tr("Cancel"));
    m_pMainLayout = new QVBoxLayout(this);
    m_pMainLayout->addWidget(m_pAttributeLabel, 132);
    m_pMainLayout->addWidget(m_pCloseButton, 0);
}

void quiravelCustomPlotView::slot_changed(const QModelIndex &topLeft, const QModelIndex &bottomRight)
{
    Q_UNUSED(bottomRight);
    if (!m_pItemModel)
        return;
    const int iRow = topLeft.row();
    const int n = int(m_listCharts.size());
    // Row 0 holds the prompt, so row r is read as chart r - 1. Rows outside the charts are ignored
    // here, but the sizes below are still worked out.
    if (iRow >= 1 && iRow <= n)
        m_listCharts.at(iRow - 1)->setVisible(m_pItemModel->item(iRow)->checkState() == Qt::Checked);

    int k = 0;
    // Counts the ticked rows afresh from the model instead of adjusting a stored number, so the
    // result cannot drift from what is ticked.
    for (int r = 1; r <= n && r < m_pItemModel->rowCount(); ++r) {
        if (m_pItemModel->item(r)->checkState() == Qt::Checked)
            ++k;
    }
    if (k <= 2) {
        // Scrolls to the top before the bar disappears; otherwise the visible charts could stay
        // out of view with no bar to bring them back. Disabling the area also keeps the wheel from
        // scrolling the container, whose height is not reduced in this branch.
        m_pScrollArea->verticalScrollBar()->setValue(0);
        m_pScrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_pScrollArea->setEnabled(false);
        setFixedHeight(plotWindowHeight(k));
    } else {
        m_pScrollArea->setEnabled(true);
        // Hidden charts take no room in the layout, so the column is sized for the k ticked ones:
        // five need 235 * 5 - 10 = 1165 pixels inside a window of 700.
        setFixedHeight(plotWindowHeight(k));
        m_pScrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        if (n > 0)
            m_pContainer->setFixedHeight(plotContainerHeight(m_listCharts.first()->height(), k));
    }
    update();
}

void quiravelCustomPlotView::closeWindowSlot()
{
    close();
}

// Reads m_iRunNumber, so callers must set that first. The name is looked up by run number, while
// the fallback uses the index into the loaded sequences.
QString quiravelCustomPlotView::currentRunText() const
{
    const int iIndex = m_pEnvironment->getCurrentSequenceWeights().dominantIndex();
    QString strName = m_pEnvironment->sequenceNameByNumber().value(m_iRunNumber);
    // The names are listed once an analysis has run; the description names the run before that.
    const QList<quiravelCacheDescription> &sequences = m_pEnvironment->dataModel()->ensemble().sequences;
    // The bounds test covers an empty ensemble and a negative index. completeBaseName drops the
    // folder and the last suffix only, so "runs/a.b.xml" gives "a.b".
    if (strName.isEmpty() && m_iRunNumber >= 0 && iIndex >= 0 && iIndex < sequences.size())
        strName = QFileInfo(sequences.at(iIndex).xmlPath).completeBaseName();
    return plotRunText(strName, m_iRunNumber);
}

void quiravelCustomPlotView::showCurrentRun()
{
    // The label exists only in the window with charts, so a null pointer means there is nothing to
    // mark.
    if (!m_pRunLabel)
        return;
    // Updated before currentRunText is called, because the text is made from this member.
    m_iRunNumber = m_pEnvironment->sequenceNumber(m_pEnvironment->getCurrentSequenceWeights().dominantIndex());
    m_pRunLabel->setText(currentRunText());
    for (CustomPlotWidget *pChart : std::as_const(m_listCharts))
        pChart->setRunNumber(m_iRunNumber);
}
