#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

// Numbers that users and tests set in the environment (QUIRAVEL_PORT, QUIRAVEL_PINNED_MB, ...).
// Unset or empty: nullopt, and the caller takes its default without a word. A value that is not a
// number in the range also gives nullopt, and is named in the log once per name and value with
// what is used instead: '<NAME> is "<value>", not <sWanted>: <sTaken> is used instead'. The
// same sentence goes to pProblem whenever the value is refused (empty otherwise), for a caller
// that shows it elsewhere too.

// A whole number (decimal) from iMin to iMax.
std::optional<qint64> environmentInteger(const char *pName, qint64 iMin, qint64 iMax, const QString &sWanted,
                                         const QString &sTaken, QString *pProblem = nullptr);
// A finite number above fAbove, up to fMax.
std::optional<double> environmentReal(const char *pName, double fAbove, double fMax, const QString &sWanted,
                                      const QString &sTaken, QString *pProblem = nullptr);
