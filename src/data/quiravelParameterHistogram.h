#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// One entry of the project's sampled-parameter list: name, range start, range end, key.
struct quiravelSampledValue
{
    QString name;
    QString minimum;
    QString maximum;
    QString key;
};

// Splits "name,start,end,key" at every comma; anything but four parts gives four empty parts.
quiravelSampledValue parseSampledValue(const QString &sEntry);

// The "*.xml" files of the run folders 0 .. samples - 1 of the project, folder by folder.
QStringList listRunDescriptionFiles(const QString &sProjectPath, int iSamples);

// The first "extra" value of a description file whose entry key contains sKey; false when the
// file cannot be read or has no such entry. A value that is not a number reads as 0.
bool readExtraValue(const QString &sPath, const QString &sKey, float &fValue);

// The bins of a parameter's range [min, max] (ends taken in order whichever comes first):
// iBinCount bins of width (max - min) / iBinCount, or one bin when the range is a single value
// or not finite.
int parameterBinCount(float fMinimum, float fMaximum, int iBinCount);
// Lower bound of bin k of iBins over the range; k = iBins gives the range's end.
double parameterBinLower(float fMinimum, float fMaximum, int iBins, int k);
// The bin a value is counted in: lower <= v < upper, the range's end in the last bin, values
// outside the range in the bin at that end; -1 for NaN or no bins.
int parameterBinOf(float fValue, float fMinimum, float fMaximum, int iBins);
// Sorts the values into parameterBinCount bins; labels are the bins' middles, one per bin, with
// one decimal or as many more as it takes to tell them apart; counts has one entry per bin and
// holds every value but NaN exactly once.
void binParameterValues(const QList<float> &values, float fMinimum, float fMaximum, int iBinCount,
                        QStringList &labels, QList<int> &counts);

// Every run's value of every sampled parameter of a project, sorted into bins.
class quiravelParameterHistogram
{
public:
    quiravelParameterHistogram() = default;
    // What is wrong with the run table goes to pProblems, or to the log without one.
    quiravelParameterHistogram(const QString &sProjectPath, int iSamples, const QStringList &sampledValuesNameRange,
                               QStringList *pProblems = nullptr);

    int binCount() const { return m_iBinCount; }
    const QStringList &attributeKeys() const { return m_attributeKeys; }
    // Per key, the runs' values by run number (NaN for a run that gives none), up to the last run
    // that gives one; a key no run gives has no entry.
    const QHash<QString, QList<float>> &runValues() const { return m_runValues; }
    const QHash<QString, QList<int>> &binCounts() const { return m_binCounts; }
    const QHash<QString, QStringList> &binLabels() const { return m_binLabels; }
    const QList<float> &minimums() const { return m_minimums; }
    const QList<float> &maximums() const { return m_maximums; }
    const QHash<QString, int> &attributeIndex() const { return m_attributeIndex; }
    const QHash<QString, QString> &titles() const { return m_titles; }

private:
    int m_iBinCount = 10;
    QStringList m_attributeKeys;
    QHash<QString, QList<float>> m_runValues;
    QHash<QString, QList<int>> m_binCounts;
    QHash<QString, QStringList> m_binLabels;
    QList<float> m_minimums;
    QList<float> m_maximums;
    QHash<QString, int> m_attributeIndex;
    QHash<QString, QString> m_titles;
};
