#pragma once

#include "data/quiravelDataIndex.h"
#include "data/quiravelDataTask.h"

#include <QMap>
#include <QObject>
#include <QVector>

#include <limits>
#include <vector>

class QThreadPool;
class QTimer;
class quiravelEnvironment;

// What the histogram of a volume says about it, over the transfer function's positions.
struct quiravelTableHistogram
{
    // Voxels per bin; bin i holds the table positions [i / bins, (i + 1) / bins).
    QVector<double> counts;
    // The smallest and largest finite sample, before scaling.
    double dMinimum = std::numeric_limits<double>::infinity();
    double dMaximum = -std::numeric_limits<double>::infinity();
};

// Counts where the voxels fall in the transfer function: every sample goes through the ray
// caster's value curve (scale, then the bias's power and gain, transferFunctionPosition) to its
// table position. Samples that are not finite are left out.
quiravelTableHistogram tableHistogram(const float *pVoxels, qsizetype iVoxels, double dScale, double dBias,
                                      int iBins);
// log(1 + count) per bin, the largest 1 (all 0 for an empty histogram): the few voxels of the
// interesting values stay visible beside the mass of empty space.
QVector<float> logHistogram(const QVector<double> &counts);

// Reads the volumes of one blend, sums them with their weights as the renderer does, and counts
// the sum's table positions; volumes are given back as soon as they are added. Auto-deleted.
class quiravelHistogramTask : public quiravelDataAcquireTask
{
    Q_OBJECT

public:
    quiravelHistogramTask(quiravelDataModel *pDataModel, const QMap<quiravelDataIndex, double> &mapWeights,
                          double dScale, double dBias, int iBins, quint64 uGeneration);

    void run() override;
    void acquired(quiravelDataIndex index, const void *pData) override;

Q_SIGNALS:
    void histogramReady(quiravelTableHistogram histogram, quint64 uGeneration);

private:
    QMap<quiravelDataIndex, double> m_mapWeights;
    double m_dScale;
    double m_dBias;
    int m_iBins;
    quint64 m_uGeneration;
    qsizetype m_iVoxels = 0;
    // The weighted sum; empty while only one volume counts, which is then counted directly.
    std::vector<float> m_vecSum;
    quiravelTableHistogram m_histogram;
};

// The histogram of what the 3D view shows: the current blend at the current time and channel,
// made on its own worker thread a short pause after the last change (so not during playback),
// and handed out by histogramChanged.
class quiravelVolumeHistogram : public QObject
{
    Q_OBJECT

public:
    static constexpr int Bins = 128;

    quiravelVolumeHistogram(quiravelEnvironment *pEnvironment, QObject *pParent = nullptr);
    ~quiravelVolumeHistogram() override;

    const quiravelTableHistogram &histogram() const { return m_histogram; }
    bool isBusy() const { return m_bBusy; }
    int passCount() const { return m_iPasses; }

Q_SIGNALS:
    // The log counts (empty for no volume) and the values of the table's ends and of the data.
    void histogramChanged(QVector<float> logCounts, double dTableLow, double dTableHigh, double dDataLow,
                          double dDataHigh);

public Q_SLOTS:
    // Makes the histogram again after the pause.
    void schedule();

private Q_SLOTS:
    void start();
    void taskReady(const quiravelTableHistogram &histogram, quint64 uGeneration);
    void dataModelCleared();

private:
    quiravelEnvironment *m_pEnvironment;
    QThreadPool *m_pPool;
    QTimer *m_pTimer;
    bool m_bBusy = false;
    bool m_bPending = false;
    int m_iPasses = 0;
    // Bumped by every load: a histogram of the runs before it is dropped.
    quint64 m_uGeneration = 0;
    double m_dTableLow = 0.0;
    double m_dTableHigh = 0.0;
    quiravelTableHistogram m_histogram;
};

Q_DECLARE_METATYPE(quiravelTableHistogram)
