#include "quiravelParameterHistogram.h"
#include "quiravelCacheDescription.h"
#include "quiravelRunTable.h"
#include "quiravelSimulationSettingsReader.h"
#include "quiravelVdbEnsemble.h"

#include <QDir>
#include <QFile>
#include <QXmlStreamReader>
#include <QtDebug>
#include <cmath>

quiravelSampledValue parseSampledValue(const QString &sEntry)
{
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
        if (child.hasError())
            return true;
        if (sText.section(QLatin1Char('='), 0, 0).contains(sKey)) {
            fValue = sText.section(QLatin1Char('='), 1, 1).toFloat();
            bFound = true;
        }
        return bFound;
    });
    return bFound;
}

void binParameterValues(const QList<float> &values, float fMinimum, float fMaximum, int iBinCount,
                        QStringList &labels, QList<int> &counts)
{
    labels.clear();
    counts = QList<int>(std::max(iBinCount, 0), 0);
    if (iBinCount <= 0)
        return;
    const float fWidth = (std::fabs(fMinimum) + std::fabs(fMaximum)) / static_cast<float>(iBinCount);

    // Edges from the range start until one reaches the end; only the first iBinCount make bins.
    // A width that cannot move the edge (0, NaN, or too small for the magnitude) gives no edges.
    QList<float> edges;
    if (fMaximum > fMinimum) {
        float e = fMinimum;
        while (edges.size() < iBinCount) {
            const float fNext = e + fWidth;
            if (!(fNext > e))
                break;
            e = fNext;
            edges.append(e);
            if (e >= fMaximum)
                break;
        }
    }

    QList<float> lower;
    for (qsizetype k = 0; k < edges.size(); ++k)
        lower.append(k == 0 ? fMinimum : edges[k - 1]);
    for (qsizetype k = 0; k < edges.size(); ++k) {
        const QString sLabel = QString::number((lower[k] + edges[k]) / 2.0f, 'f', 1);
        if (!labels.contains(sLabel))
            labels.append(sLabel);
    }
    for (float v : values) {
        bool bCounted = false;
        for (qsizetype k = 0; k < edges.size(); ++k) {
            if (lower[k] <= v && v < edges[k]) {
                ++counts[k];
                bCounted = true;
                break;
            }
        }
        if (!bCounted && v == fMaximum && !edges.isEmpty())
            ++counts[edges.size() - 1];
    }
}

quiravelParameterHistogram::quiravelParameterHistogram(const QString &sProjectPath, int iSamples,
                                                       const QStringList &sampledValuesNameRange)
{
    for (const QString &sEntry : sampledValuesNameRange) {
        const quiravelSampledValue entry = parseSampledValue(sEntry);
        if (entry.name.isEmpty() || entry.key.isEmpty())
            continue;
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
    if (!bFiles && m_attributeKeys.isEmpty())
        return;
    quiravelRunTable table;
    if (!tableRuns.isEmpty()) {
        table = readRunTable(QDir(sProjectPath).filePath(QString::fromLatin1(quiravelRunTableFileName)));
        if (!table.exists) {
            qWarning().noquote() << QStringLiteral("RUN TABLE MISSING: %1: the runs written as OpenVDB frames have no "
                                                   "parameters")
                                        .arg(table.path);
        } else {
            for (const QString &sProblem : table.problems)
                qWarning().noquote() << sProblem;
            for (const QString &sKey : m_attributeKeys) {
                if (!table.hasKey(sKey))
                    qWarning().noquote()
                        << QStringLiteral("RUN TABLE: %1: no column \"%2\" for the sampled parameter").arg(table.path, sKey);
            }
            for (int n : tableRuns) {
                if (!table.hasRun(n))
                    qWarning().noquote() << QStringLiteral("RUN TABLE: %1: no row for run %2").arg(table.path).arg(n);
            }
        }
    }

    for (qsizetype i = 0; i < m_attributeKeys.size(); ++i) {
        const QString &sKey = m_attributeKeys[i];
        QList<float> values;
        for (const Source &source : sources) {
            if (source.table) {
                const auto row = table.rows.constFind(source.run);
                if (row != table.rows.cend() && row->contains(sKey))
                    values.append(float(row->value(sKey)));
                continue;
            }
            for (const QString &sFile : source.files) {
                float fValue = 0.0f;
                if (readExtraValue(sFile, sKey, fValue))
                    values.append(fValue);
            }
        }
        if (!values.isEmpty()) {
            m_runValues.insert(sKey, values);
            m_attributeIndex.insert(sKey, static_cast<int>(i));
        }
    }

    for (auto it = m_runValues.cbegin(); it != m_runValues.cend(); ++it) {
        const int i = m_attributeIndex.value(it.key());
        QStringList labels;
        QList<int> counts;
        binParameterValues(it.value(), m_minimums[i], m_maximums[i], m_iBinCount, labels, counts);
        m_binLabels.insert(it.key(), labels);
        m_binCounts.insert(it.key(), counts);
    }
}
