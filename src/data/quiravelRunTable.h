#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

// The run table "runs.csv" of a project: the parameters of runs that have no cache description
// to carry them. The first line names the columns, "run" first and then the parameter keys;
// every further line gives a run folder's number and its values:
//
//     run,viscosity,buoyancy
//     0,0.25,1.5
//
// Fields are separated by commas and trimmed; a field may be put in double quotes. Blank lines
// are skipped.
inline constexpr char quiravelRunTableFileName[] = "runs.csv";

struct quiravelRunTable
{
    QString path;
    // Whether the file could be read at all.
    bool exists = false;
    // The parameter keys, in column order.
    QStringList keys;
    // Run number -> key -> value; a value that did not read is missing.
    QHash<int, QHash<QString, double>> rows;
    // What could not be used, each naming the file and the line: lines to log.
    QStringList problems;

    bool hasRun(int iRun) const { return rows.contains(iRun); }
    bool hasKey(const QString &sKey) const { return keys.contains(sKey); }
};

// Reads the table from its text; sPath only names the file in the problems.
quiravelRunTable parseRunTable(const QByteArray &text, const QString &sPath);
// Reads the file; a missing or unreadable file gives a table that does not exist (and no problem:
// whether that matters is the caller's to say).
quiravelRunTable readRunTable(const QString &sPath);
