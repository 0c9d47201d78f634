#pragma once

#include <QDialog>
#include <QHash>
#include <QList>
#include <QModelIndex>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QWidget>

class QCPBars;
class QCPTextElement;
class QCustomPlot;
class QLabel;
class QPushButton;
class QScrollArea;
class QShowEvent;
class QStandardItemModel;
class QVBoxLayout;
class quiravelEnvironment;

// What one attribute's bar chart shows, worked out from the histogram alone.
struct quiravelPlotChartData
{
    // Bar positions: the middles of the bins over [lo, hi], one per count.
    QVector<double> positions;
    // Grey bars: every bin's count; orange bars: the marked bin's count, 0 elsewhere.
    QVector<double> counts;
    QVector<double> marked;
    // Text ticks: the positions paired with the bin labels, every other label left blank when
    // there are many.
    QVector<double> tickPositions;
    QVector<QString> tickLabels;
    // The bin the run's value is counted in; -1 when the value is unknown.
    int markedBin = -1;
    bool valueKnown = false;
    // The value lies outside [lo, hi] and is counted in the bin at that end.
    bool outside = false;
    float value = 99999.0f;
    double top = 0.0;
    double barWidth = 0.0;
    double xLower = 0.0;
    double xUpper = 0.0;
};

// The middles of iBins bins over [lo, hi], as the histograms bin them.
QVector<double> plotBarPositions(float fMinimum, float fMaximum, int iBins);
// Bar width in pixels for m bins on a 300-pixel plot; never negative.
double plotBarWidth(int iBins);
QVector<QString> plotTickLabels(const QStringList &listLabels, int iTicks);
QString plotValueText(bool bKnown, float fValue, bool bOutside = false);
QString plotRangeText(float fMinimum, float fMaximum);
// "Sequence: " and the run whose bins are marked: its name and number, or none.
QString plotRunText(const QString &strName, int iRunNumber);
quiravelPlotChartData plotChartData(const QStringList &listLabels, const QList<int> &listCounts,
                                    const QList<float> &listValues, int iRunNumber, float fMinimum, float fMaximum);
// The attributes in the order of their position in the project settings, so that the charts and
// the list rows agree from one run of the program to the next.
QStringList plotAttributeOrder(const QHash<QString, int> &hashAttributeIndex);
// Window height for this many charts shown: 350 for at most one, 590 for two, 700 for more.
int plotWindowHeight(int iShown);
// Height of the chart column that holds k charts of height h.
int plotContainerHeight(int iChartHeight, int iCharts);

// Holds one attribute's bar chart: a 300 x 200 plot at its origin.
class CustomPlotWidget : public QWidget
{
    Q_OBJECT

public:
    CustomPlotWidget(const QString &strKey, const QString &strTitle, int iRunNumber,
                     const QHash<QString, QStringList> *pBinLabels, const QHash<QString, QList<int>> *pBinCounts,
                     const QHash<QString, QList<float>> *pRunValues, float fMinimum, float fMaximum,
                     QWidget *pParent = nullptr);
    ~CustomPlotWidget() override;

    QCustomPlot *plot() const { return m_pPlot; }
    const quiravelPlotChartData &data() const { return m_data; }
    // Marks the bin of another run's value.
    void setRunNumber(int iRunNumber);

private:
    QCustomPlot *m_pPlot;
    quiravelPlotChartData m_data;
    QString m_strKey;
    const QHash<QString, QStringList> *m_pBinLabels = nullptr;
    const QHash<QString, QList<int>> *m_pBinCounts = nullptr;
    const QHash<QString, QList<float>> *m_pRunValues = nullptr;
    float m_fMinimum = 0.0f;
    float m_fMaximum = 0.0f;
    QCPBars *m_pMarkedBars = nullptr;
    QCPTextElement *m_pValueText = nullptr;
};

// A tool window with one bar chart per sampled parameter, the current run's bin in orange.
class quiravelCustomPlotView : public QDialog
{
    Q_OBJECT

public:
    quiravelCustomPlotView(quiravelEnvironment *pEnvironment, QWidget *pParent = nullptr);
    ~quiravelCustomPlotView() override;

    const QList<CustomPlotWidget *> &charts() const { return m_listCharts; }
    // The run whose bins are marked; -1 for none.
    int runNumber() const { return m_iRunNumber; }
    QStandardItemModel *attributeModel() const { return m_pItemModel; }
    QScrollArea *scrollArea() const { return m_pScrollArea; }
    QPushButton *closeButton() const { return m_pCloseButton; }
    QLabel *runLabel() const { return m_pRunLabel; }
    QLabel *attributeLabel() const { return m_pAttributeLabel; }
    QWidget *chartContainer() const { return m_pContainer; }

public slots:
    void initWindow();
    void initWindowNoAttributesSampled();
    void slot_changed(const QModelIndex &topLeft, const QModelIndex &bottomRight);
    void closeWindowSlot();
    // Marks the current run's bins and names the run.
    void showCurrentRun();
    // Makes the charts anew from the environment's parameters.
    void rebuild();

protected:
    void showEvent(QShowEvent *pEvent) override;

private:
    void build();
    QString currentRunText() const;

    quiravelEnvironment *m_pEnvironment;
    const int m_iWidth = 350;
    const int m_iHeightOne = 350;
    const int m_iHeightTwo = 590;
    const int m_iHeightMore = 700;
    QVBoxLayout *m_pMainLayout = nullptr;
    QWidget *m_pContainer = nullptr;
    QVBoxLayout *m_pContainerLayout = nullptr;
    QList<CustomPlotWidget *> m_listCharts;
    QPushButton *m_pCloseButton = nullptr;
    QLabel *m_pRunLabel = nullptr;
    QLabel *m_pAttributeLabel = nullptr;
    QScrollArea *m_pScrollArea = nullptr;
    QStandardItemModel *m_pItemModel = nullptr;
    QWidget *m_pAttributeSelector = nullptr;
    int m_iRunNumber = -1;
    // The environment's parameters, taken again at every build: another project may have none.
    const QHash<QString, QList<float>> *m_pRunValues = nullptr;
    const QHash<QString, QList<int>> *m_pBinCounts = nullptr;
    const QHash<QString, QStringList> *m_pBinLabels = nullptr;
    const QList<float> *m_pMinimums = nullptr;
    const QList<float> *m_pMaximums = nullptr;
    const QHash<QString, QString> *m_pTitles = nullptr;
};
