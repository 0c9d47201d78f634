/*
 * Reads a number from an environment variable and turns text that does not parse or lies out of
 * range into one explanatory sentence. The two public functions supply only a parser with its
 * range check; environmentNumber handles unset values, trimming and refusal, and refuse does the
 * reporting. The set of sentences already logged is shared by the whole process under a mutex.
 */
#include "quiravelEnvironmentNumber.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QtDebug>
#include <cmath>

namespace {

// The refusal of a value; said in the log the first time.
void refuse(const char *pName, const QString &sValue, const QString &sWanted, const QString &sTaken,
            QString *pProblem)
{
    // The arguments are substituted in one pass, so a value that itself contains "%3" is shown
    // unchanged.
    const QString sProblem = QStringLiteral("%1 is \"%2\", not %3: %4 is used instead")
                                 .arg(QString::fromLatin1(pName), sValue, sWanted, sTaken);
    // Filled before the check for repeats, so a caller gets the sentence even when the log stays
    // silent.
    if (pProblem)
        *pProblem = sProblem;
    static QMutex s_mutex;
    static QSet<QString> s_said;
    QMutexLocker locker(&s_mutex);
    if (s_said.contains(sProblem))
        return;
    s_said.insert(sProblem);
    // Logging happens outside the lock, so an installed message handler may itself come back here
    // without deadlock.
    locker.unlock();
    qWarning().noquote() << sProblem;
}

// The variable pName read by parse, which gives no value for text out of its range: nothing
// when the variable is unset or empty, refused when parse gives nothing.
template <typename T, typename Parse>
std::optional<T> environmentNumber(const char *pName, const QString &sWanted, const QString &sTaken,
                                   QString *pProblem, Parse parse)
{
    // Cleared first, so a string reused across calls does not keep an earlier refusal.
    if (pProblem)
        pProblem->clear();
    const QString sValue = qEnvironmentVariable(pName);
    if (sValue.isEmpty())
        return std::nullopt;
    // Tests whether a value is present, not whether it is non-zero, so 0 is accepted. Text of
    // blanks only is not empty above, becomes empty by trimming and is refused.
    if (const std::optional<T> value = parse(sValue.trimmed()))
        return value;
    refuse(pName, sValue, sWanted, sTaken, pProblem);
    return std::nullopt;
}

} // namespace

std::optional<qint64> environmentInteger(const char *pName, qint64 iMin, qint64 iMax, const QString &sWanted,
                                         const QString &sTaken, QString *pProblem)
{
    return environmentNumber<qint64>(pName, sWanted, sTaken, pProblem,
                                     [&](const QString &sText) -> std::optional<qint64> {
                                         bool bOk = false;
                                         // Base 10 is fixed: "010" is 10 and "0x10" fails. Text
                                         // beyond 64 bits clears bOk, so it never reaches the
                                         // range test as a wrapped number.
                                         const qint64 iValue = sText.toLongLong(&bOk, 10);
                                         if (bOk && iValue >= iMin && iValue <= iMax)
                                             return iValue;
                                         return std::nullopt;
                                     });
}

std::optional<double> environmentReal(const char *pName, double fAbove, double fMax, const QString &sWanted,
                                      const QString &sTaken, QString *pProblem)
{
    return environmentNumber<double>(pName, sWanted, sTaken, pProblem,
                                     [&](const QString &sText) -> std::optional<double> {
                                         bool bOk = false;
                                         const double fValue = sText.toDouble(&bOk);
                                         if (bOk && std::isfinite(fValue) && fValue > fAbove && fValue <= fMax)
                                             return fValue;
                                         return std::nullopt;
                                     });
}
