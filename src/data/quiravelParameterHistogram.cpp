/*
 * Collects the value of each sampled parameter over a project's runs and counts these values into
 * bins with labels. The constructor parses the parameter list, notes for each run folder whether
 * its values come from description files or from the run table, fills one list per key indexed by
 * run number, and bins those lists last. The bin functions all put the range's ends in order first
 * and take their edges from one place, so labels and counts agree. Problems with the run table are
 * reported but do not stop the construction.
 */
#include "quiravelParameterHistogram.h"
#include "quiravelCacheDescription.h"
#include "quiravelRunTable.h"
#include "quiravelSimulationSettingsReader.h"
#include "quiravelVdbEnsemble.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QXmlStreamReader>
#include <QtDebug>
#include <algorithm>
#include <cmath>
#include <limits>

quiravelSampledValue parseSampledValue(const QString &sEntry)
{
    // Empty parts are kept so that "a,,5,k" still has four parts, with an empty start. A comma
    // inside the name makes five parts, and the entry is refused as a whole.
    const QStringList parts = sEntry.split(QLatin1Char(','), Qt::KeepEmptyParts);
    if (parts.size() != 4)
        return {};
    return {parts[0], parts[1], parts[2], parts[3]};
}

QStringList listRunDescriptionFiles(const QString &sProjectPath, int iSamples)
{
    QStringList files;
    for (int n : runFolderNumbers(sProjectPath, iSamples)) {
        const QDir dir(sProjectPath + QLatin1Char('/') + QString::number(n));
        // Unsorted leaves the order inside a folder to the file system, so callers cannot rely on
        // it.
        const QStringList names =
            dir.entryList({QStringLiteral("*.xml")}, QDir::Files, QDir::Unsorted);
        for (const QString &sName : names)
            files.append(dir.filePath(sName));
    }
    return files;
}

bool readExtraValue(const QString &sPath, const QString &sKey, float &fValue)
{
    QFile file(sPath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QXmlStreamReader xml(&file);
    bool bFound = false;
    visitCacheDescriptionRoot(xml, [&](QXmlStreamReader &child) {
        if (child.name() != QLatin1String("extra"))
            return false;
        const QString sText = child.readElementText();
        // Text cut short by a parse error is not used as a value.
        if (child.hasError())
            return true;
        // The key is the text before the first '=', the value what follows up to a second one:
        // "speed=2.5" gives 2.5 for the key "speed". The comparison is case-sensitive, and a
        // matching entry without '=' counts as found with 0.
        if (sText.section(QLatin1Char('='), 0, 0).contains(sKey)) {
            fValue = sText.section(QLatin1Char('='), 1, 1).toFloat();
            bFound = true;
        }
        return bFound;
    });
    return bFound;
}

namespace {

// The range's ends in order, as doubles: a width near the float limit stays finite.
void orderedRange(float fMinimum, float fMaximum, double &lo, double &hi)
{
    lo = std::min(double(fMinimum), double(fMaximum));
    hi = std::max(double(fMinimum), double(fMaximum));
}

} // namespace

int parameterBinCount(float fMinimum, float fMaximum, int iBinCount)
{
    if (iBinCount <= 0)
        return 0;
    double lo = 0.0, hi = 0.0;
    orderedRange(fMinimum, fMaximum, lo, hi);
    const double fWidth = hi - lo;
    // parameterBinOf() divides by the width when there are several bins. A width of zero, infinity
    // or NaN therefore falls back to one bin, which needs no division.
    return std::isfinite(fWidth) && fWidth > 0.0 ? iBinCount : 1;
}

double parameterBinLower(float fMinimum, float fMaximum, int iBins, int k)
{
    double lo = 0.0, hi = 0.0;
    orderedRange(fMinimum, fMaximum, lo, hi);
    if (iBins <= 0 || k <= 0)
        return lo;
    // The end is returned as given, not computed, so that rounding cannot move the edge of the
    // last bin.
    if (k >= iBins)
        return hi;
    // For 0 to 10 in 4 bins, k = 3 gives 0 + 10 * 3 / 4 = 7.5.
    return lo + (hi - lo) * double(k) / double(iBins);
}

int parameterBinOf(float fValue, float fMinimum, float fMaximum, int iBins)
{
    if (iBins <= 0 || std::isnan(fValue))
        return -1;
    // A single bin takes every number, infinities too, without looking at the range.
    if (iBins == 1)
        return 0;
    double lo = 0.0, hi = 0.0;
    orderedRange(fMinimum, fMaximum, lo, hi);
    const double v = fValue;
    // For 0 to 10 in 4 bins, the value 6 gives t = 2.4 and so bin 2, which spans 5 to 7.5. The
    // value 10 gives t = 4 and is held in bin 3; -1 gives a negative t and stays in bin 0.
    const double t = (v - lo) / (hi - lo) * double(iBins);
    int k = 0;
    // The comparison is made on doubles before the conversion, because a value far above the range
    // could give a t that does not fit an int.
    if (t >= double(iBins))
        k = iBins - 1;
    else if (t > 0.0)
        k = int(std::floor(t));
    // The division may round across an edge: the edges themselves decide.
    while (k > 0 && v < parameterBinLower(fMinimum, fMaximum, iBins, k))
        --k;
    // The bound iBins - 1 keeps the range's end, and anything above it, in the last bin.
    while (k < iBins - 1 && v >= parameterBinLower(fMinimum, fMaximum, iBins, k + 1))
        ++k;
    return k;
}

void binParameterValues(const QList<float> &values, float fMinimum, float fMaximum, int iBinCount,
                        QStringList &labels, QList<int> &counts)
{
    const int iBins = parameterBinCount(fMinimum, fMaximum, iBinCount);
    labels.clear();
    counts = QList<int>(iBins, 0);
    if (iBins == 0)
        return;

    QList<double> middles;
    for (int k = 0; k < iBins; ++k)
        middles.append((parameterBinLower(fMinimum, fMaximum, iBins, k) +
                        parameterBinLower(fMinimum, fMaximum, iBins, k + 1)) / 2.0);
    // One decimal where that tells the bins apart, more for narrow ranges.
    for (int iDecimals = 1; iDecimals <= 6; ++iDecimals) {
        labels.clear();
        for (double fMiddle : std::as_const(middles))
            labels.append(QString::number(fMiddle, 'f', iDecimals));
        // The set is smaller than the list when two labels coincide. For 0 to 0.25 in 4 bins, one
        // decimal gives 0.2 twice, and two decimals give 0.03, 0.09, 0.16 and 0.22. If six
        // decimals still do not separate them, the last labels stay.
        if (QSet<QString>(labels.cbegin(), labels.cend()).size() == labels.size())
            break;
    }

    for (float v : values) {
        const int k = parameterBinOf(v, fMinimum, fMaximum, iBins);
        if (k >= 0)
            ++counts[k];
    }
}

quiravelParameterHistogram::quiravelParameterHistogram(const QString &sProjectPath, int iSamples,
                                                       const QStringList &sampledValuesNameRange, QStringList *pProblems)
{
    const auto say = [pProblems](const QString &sProblem) {
        if (pProblems)
            pProblems->append(sProblem);
        else
            qWarning().noquote() << sProblem;
    };
    for (const QString &sEntry : sampledValuesNameRange) {
        const quiravelSampledValue entry = parseSampledValue(sEntry);
        if (entry.name.isEmpty() || entry.key.isEmpty())
            continue;
        // Keys, minimums and maximums grow together, so one index finds a parameter in all three.
        // That is why an incomplete entry is skipped before the first append.
        m_attributeKeys.append(entry.key);
        m_titles.insert(entry.key, entry.name + QStringLiteral(" (") + entry.key + QLatin1Char(')'));
        m_minimums.append(entry.minimum.toFloat());
        m_maximums.append(entry.maximum.toFloat());
    }

    // Each run folder's description files; a folder of OpenVDB frames has none and takes its
    // values from the project's run table.
    struct Source
    {
        int run = -1;
        QStringList files;
        bool table = false;
    };
    QList<Source> sources;
    bool bFiles = false;
    QList<int> tableRuns;
    for (int n : runFolderNumbers(sProjectPath, iSamples)) {
        const quiravelRunFolder folder = listRunFolder(sProjectPath + QLatin1Char('/') + QString::number(n));
        Source source;
        source.run = n;
        source.table = folder.isVdbRun();
        for (const QString &sName : folder.cacheDescriptions)
            source.files.append(QDir(folder.path).filePath(sName));
        bFiles = bFiles || !source.files.isEmpty() || source.table;
        if (source.table)
            tableRuns.append(n);
        sources.append(source);
    }
    // With keys but no sources the code goes on, and each key simply ends up without values.
    if (!bFiles && m_attributeKeys.isEmpty())
        return;
    quiravelRunTable table;
    if (!tableRuns.isEmpty()) {
        table = readRunTable(QDir(sProjectPath).filePath(QString::fromLatin1(quiravelRunTableFileName)));
        if (!table.exists) {
            say(QStringLiteral("RUN TABLE MISSING: %1: the runs written as OpenVDB frames have no parameters")
                    .arg(table.path));
        } else {
            for (const QString &sProblem : table.problems)
                say(sProblem);
            for (const QString &sKey : m_attributeKeys) {
                if (!table.hasKey(sKey))
                    say(QStringLiteral("RUN TABLE: %1: no column \"%2\" for the sampled parameter").arg(table.path, sKey));
            }
            for (int n : tableRuns) {
                if (!table.hasRun(n))
                    say(QStringLiteral("RUN TABLE: %1: no row for run %2").arg(table.path).arg(n));
            }
        }
    }

    // A run's value sits at its run number, as the plots and the parameter space look it up; a
    // run without one holds NaN there (no bin counts it), so that the runs after it keep theirs.
    for (qsizetype i = 0; i < m_attributeKeys.size(); ++i) {
        const QString &sKey = m_attributeKeys[i];
        QList<float> values;
        for (const Source &source : sources) {
            float fValue = 0.0f;
            bool bFound = false;
            if (source.table) {
                const auto row = table.rows.constFind(source.run);
                // The row is tested against the end before it is read. A run without a row, or
                // whose row lacks the key, counts as having no value.
                bFound = row != table.rows.cend() && row->contains(sKey);
                if (bFound)
                    fValue = float(row->value(sKey));
            } else {
                for (const QString &sFile : source.files) {
                    // The first file with a matching entry decides; later files of the run are not
                    // opened for this key.
                    if ((bFound = readExtraValue(sFile, sKey, fValue)))
                        break;
                }
            }
            if (!bFound)
                continue;
            // If only runs 0 and 3 give a value, the list has one element when run 3 comes, gets
            // NaN for runs 1 and 2, and the value lands at index 3. This needs the sources in
            // ascending run order.
            while (values.size() < source.run)
                values.append(std::numeric_limits<float>::quiet_NaN());
            values.append(fValue);
        }
        if (!values.isEmpty()) {
            m_runValues.insert(sKey, values);
            // For a key listed twice the later position replaces the earlier one, so the later
            // entry's range is used for the bins.
            m_attributeIndex.insert(sKey, static_cast<int>(i));
        }
    }

    // Keys without values are not visited here and so get neither labels nor counts.
    for (auto it = m_runValues.cbegin(); it != m_runValues.cend(); ++it) {
        const int i = m_attributeIndex.value(it.key());
        QStringList labels;
        QList<int> counts;
        binParameterValues(it.value(), m_minimums[i], m_maximums[i], m_iBinCount, labels, counts);
        m_binLabels.insert(it.key(), labels);
        m_binCounts.insert(it.key(), counts);
    }
}
