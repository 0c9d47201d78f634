#pragma once

#include "data/quiravelWeights.h"

#include <QHash>
#include <QList>
#include <QPointF>
#include <QPolygonF>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

class QComboBox;
class QLabel;
class quiravelDataCluster;
class quiravelEnvironment;
class quiravelParameterScatter;
class quiravelParameterStrip;

// A sampled parameter's value for a loaded run: the parameter containers' value of its run
// number, else the first (by name) of the run description's extra entries whose name contains
// the key, as the histograms match them; NaN when neither has one.
float runParameterValue(const QHash<QString, QList<float>> &runValues, const QString &strKey, int iRunNumber,
                        const QHash<QString, double> &extraValues);

// The cluster that holds the most frames of the run among the frames first .. last (the lower
// position on a tie); -1 when the run is in no cluster there.
int runClusterInFrames(const QList<quiravelDataCluster> &clusters, int iRun, int iFirstFrame, int iLastFrame);

// Positions (in points' order) of the points inside the polygon; NaN points are never inside.
QList<int> pointsInPolygon(const QList<QPointF> &points, const QPolygonF &polygon);
// Position of the point nearest to pos within fRadius; -1 when none is that near.
int nearestPoint(const QList<QPointF> &points, const QPointF &pos, qreal fRadius);
// The selection after a click on run: alone, or with Ctrl/Shift (bToggle) added or taken out.
QList<int> clickedSelection(const QList<int> &selection, int iRun, bool bToggle);
// The axis range of a parameter: the project's range widened to every value; a range without
// width gets one around its value. NaN values are ignored.
QPair<double, double> parameterAxisRange(double dMinimum, double dMaximum, const QList<float> &values);

// Every run as a point over two chosen sampled parameters, coloured by its cluster in the
// current time window, with the other parameters as a parallel-coordinates strip below.
// Clicking or lassoing points shows those runs as an equal blend.
class quiravelParameterSpaceView : public QWidget
{
    Q_OBJECT

public:
    // One loaded run: its values in parameter order (NaN where unknown) and its cluster now.
    struct Run
    {
        int index = -1;
        int number = -1;
        QString name;
        QList<float> values;
        int cluster = -1;
    };

    explicit quiravelParameterSpaceView(quiravelEnvironment *pEnvironment, QWidget *pParent = nullptr);

    quiravelEnvironment *environment() const { return m_pEnvironment; }
    QComboBox *xCombo() const { return m_pXCombo; }
    QComboBox *yCombo() const { return m_pYCombo; }
    QLabel *captionLabel() const { return m_pCaption; }
    quiravelParameterScatter *scatter() const { return m_pScatter; }
    quiravelParameterStrip *strip() const { return m_pStrip; }

    // The sampled parameters with values, in the project's order, and their titles.
    const QStringList &parameterKeys() const { return m_keys; }
    const QStringList &parameterTitles() const { return m_titles; }
    const QList<Run> &runs() const { return m_runs; }
    // Value of a run on an axis choice: a parameter position, or -1 for the run number.
    double axisValue(const Run &run, int iParameter) const;
    QPair<double, double> axisRange(int iParameter) const;
    QString axisTitle(int iParameter) const;
    // Parameter positions of the two axes (-1: run number) and of the strip's axes.
    int xParameter() const;
    int yParameter() const;
    QList<int> stripParameters() const;
    // The runs of the current weights.
    QList<int> selectedRuns() const;
    // Frames of the current time window, first and last.
    int windowFirstFrame() const { return m_iFirstFrame; }
    int windowLastFrame() const { return m_iLastFrame; }
    // Where the window length (frames per window) comes from; 1 when not set.
    void setWindowLengthSource(std::function<int()> source);

public Q_SLOTS:
    // Takes the parameters and runs again (after a load or a new project).
    void rebuild();
    // Colours the runs by their clusters in the window of the current time.
    void updateClusters();
    // A click on a run's point (or on none: -1) with the keyboard modifiers of the click.
    void clickRun(int iRun, Qt::KeyboardModifiers modifiers);
    // A lasso around the runs.
    void lassoRuns(const QList<int> &runs, Qt::KeyboardModifiers modifiers);

private:
    void scheduleRebuild();
    void fillCombos();
    void updateCaption();
    // A new selection gets equal weights; one that grows or shrinks (bKeep) keeps the weights
    // the runs had, wherever they were set.
    void selectRuns(const QList<int> &runs, bool bKeep);

    quiravelEnvironment *m_pEnvironment;
    QComboBox *m_pXCombo;
    QComboBox *m_pYCombo;
    QLabel *m_pCaption;
    quiravelParameterScatter *m_pScatter;
    quiravelParameterStrip *m_pStrip;
    QStringList m_keys;
    QStringList m_titles;
    QList<QPair<double, double>> m_ranges;
    QPair<double, double> m_runNumberRange{0.0, 1.0};
    QList<Run> m_runs;
    std::function<int()> m_windowLength;
    int m_iFirstFrame = 0;
    int m_iLastFrame = 0;
    bool m_bRebuildPending = false;
};

// The scatter plot of the parameter-space view.
class quiravelParameterScatter : public QWidget
{
    Q_OBJECT

public:
    explicit quiravelParameterScatter(quiravelParameterSpaceView *pView);

    // Where the plot's axes lie inside the widget.
    QRectF plotRect() const;
    // Widget position of each run of the view (NaN where an axis value is unknown).
    QList<QPointF> runPositions() const;
    const QPolygonF &lasso() const { return m_lasso; }

protected:
    void paintEvent(QPaintEvent *pEvent) override;
    void mousePressEvent(QMouseEvent *pEvent) override;
    void mouseMoveEvent(QMouseEvent *pEvent) override;
    void mouseReleaseEvent(QMouseEvent *pEvent) override;

private:
    QString runToolTip(int iRun) const;

    quiravelParameterSpaceView *m_pView;
    QPolygonF m_lasso;
    QPointF m_pressPos;
    bool m_bPressed = false;
    bool m_bDragging = false;
};

// The parallel-coordinates strip: one vertical axis per other parameter, one line per run.
class quiravelParameterStrip : public QWidget
{
    Q_OBJECT

public:
    explicit quiravelParameterStrip(quiravelParameterSpaceView *pView);

protected:
    void paintEvent(QPaintEvent *pEvent) override;

private:
    quiravelParameterSpaceView *m_pView;
};
