/*
 * Reads a run table from CSV text into keys and values per run number. A header that does not
 * start with "run" ends the reading; after that, a bad column, line or value is dropped alone, and
 * a problem is noted with its line number. readRunTable only adds the file access, and splitFields
 * cuts both header and data lines, so the two follow the same rules.
 */
#include "quiravelRunTable.h"

#include <QFile>
#include <QList>
#include <cmath>

namespace {

QStringList splitFields(const QString &sLine)
{
    QStringList fields;
    for (QString sField : sLine.split(QLatin1Char(','), Qt::KeepEmptyParts)) {
        sField = sField.trimmed();
        // A lone quote is both first and last character; the size check keeps it from passing as a
        // pair. The second trim turns " 5 " inside quotes into 5.
        if (sField.size() >= 2 && sField.front() == QLatin1Char('"') && sField.back() == QLatin1Char('"'))
            sField = sField.mid(1, sField.size() - 2).trimmed();
        fields.append(sField);
    }
    return fields;
}

} // namespace

quiravelRunTable parseRunTable(const QByteArray &text, const QString &sPath)
{
    quiravelRunTable table;
    table.path = sPath;
    table.exists = true;
    QString sText = QString::fromUtf8(text);
    if (sText.startsWith(QChar(0xFEFF)))
        sText.remove(0, 1);
    const QStringList lines = sText.split(QLatin1Char('\n'));
    auto problem = [&](int iLine, const QString &sWhat) {
        table.problems.append(QStringLiteral("RUN TABLE: %1 line %2: %3").arg(sPath).arg(iLine).arg(sWhat));
    };

    // Column of each key; -1 for a column that is not used.
    QList<int> columns;
    // Counts every header field, used or not, since data lines must match the full width.
    int iColumns = 0;
    bool bHeader = false;
    QHash<int, int> firstLine;
    for (qsizetype n = 0; n < lines.size(); ++n) {
        const int iLine = int(n) + 1;
        QString sLine = lines.at(n);
        // Only the line feed was split off, so files with CR LF endings still carry the CR.
        if (sLine.endsWith(QLatin1Char('\r')))
            sLine.chop(1);
        if (sLine.trimmed().isEmpty())
            continue;
        const QStringList fields = splitFields(sLine);
        if (!bHeader) {
            bHeader = true;
            iColumns = int(fields.size());
            if (fields.first().compare(QLatin1String("run"), Qt::CaseInsensitive) != 0) {
                problem(iLine, QStringLiteral("the first column must be \"run\", not \"%1\"; the table is not used")
                                   .arg(fields.first()));
                return table;
            }
            for (int c = 1; c < iColumns; ++c) {
                const QString &sKey = fields.at(c);
                // Skipping adds to neither list, so columns.at(k) stays the field position of
                // keys.at(k): "run,a,,b" gives keys a, b and columns 1, 3.
                if (sKey.isEmpty() || table.keys.contains(sKey)) {
                    problem(iLine, sKey.isEmpty() ? QStringLiteral("column %1 has no name; it is not used").arg(c + 1)
                                                  : QStringLiteral("column \"%1\" comes twice; the second is not used")
                                                        .arg(sKey));
                    continue;
                }
                table.keys.append(sKey);
                columns.append(c);
            }
            continue;
        }
        if (fields.size() != iColumns) {
            problem(iLine, QStringLiteral("%1 fields where the header has %2; the line is not used")
                               .arg(fields.size())
                               .arg(iColumns));
            continue;
        }
        bool bOk = false;
        const int iRun = fields.first().toInt(&bOk, 10);
        if (!bOk || iRun < 0) {
            problem(iLine, QStringLiteral("\"%1\" is no run number; the line is not used").arg(fields.first()));
            continue;
        }
        // The first line of a run wins. Numbers are compared, not text, so "07" repeats "7".
        if (firstLine.contains(iRun)) {
            problem(iLine, QStringLiteral("run %1 comes again (first on line %2); the line is not used")
                               .arg(iRun)
                               .arg(firstLine.value(iRun)));
            continue;
        }
        firstLine.insert(iRun, iLine);
        // This creates the row even if no value reads, so hasRun is true for a run with no usable
        // values.
        QHash<QString, double> &values = table.rows[iRun];
        for (qsizetype k = 0; k < table.keys.size(); ++k) {
            const QString &sField = fields.at(columns.at(k));
            const double dValue = sField.toDouble(&bOk);
            if (bOk && std::isfinite(dValue))
                values.insert(table.keys.at(k), dValue);
            else
                problem(iLine, QStringLiteral("%1 of run %2 is \"%3\", not a finite number; run %2 has no %1")
                                   .arg(table.keys.at(k))
                                   .arg(iRun)
                                   .arg(sField));
        }
    }
    // Reached with blank lines only as well as with no text.
    if (!bHeader)
        problem(1, QStringLiteral("the file is empty"));
    return table;
}

quiravelRunTable readRunTable(const QString &sPath)
{
    QFile file(sPath);
    // exists keeps its default of false here, while an empty but readable file gives true and a
    // problem.
    if (!file.open(QIODevice::ReadOnly)) {
        quiravelRunTable table;
        table.path = sPath;
        return table;
    }
    return parseRunTable(file.readAll(), sPath);
}
