/*
 * Writes an analysis's progress to a C stream, either as one bar redrawn in place or as a line per
 * finished step, depending on the mode. The free functions only format text; the reporter
 * remembers the latest step and counts and decides when to draw. Messages take the bar off the
 * line and put it back below, and finish ends the bar's line.
 */
#include "quiravelProgressReporter.h"

#include "data/quiravelAnalysisClock.h"

#include <algorithm>

namespace {

// A terminal is not redrawn more often than this, except when the step changes.
constexpr qint64 kRedrawMs = 100;

} // namespace

// Truncates to whole seconds and counts negative times as zero: 65000 gives 1:05 and 3725000 gives
// 1:02:05.
QString durationText(qint64 iMilliseconds)
{
    const qint64 iSeconds = std::max<qint64>(iMilliseconds, 0) / 1000;
    const qint64 iHours = iSeconds / 3600;
    const qint64 iMinutes = (iSeconds / 60) % 60;
    const qint64 iRest = iSeconds % 60;
    if (iHours > 0)
        return QStringLiteral("%1:%2:%3").arg(iHours).arg(iMinutes, 2, 10, QLatin1Char('0')).arg(iRest, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(iMinutes).arg(iRest, 2, 10, QLatin1Char('0'));
}

// Assumes the rest goes at the step's average pace so far: 25 of 100 in 5000 ms leaves 5000 * 75 /
// 25 = 15000 ms. With nothing done there is no pace, hence -1.
qint64 remainingMs(qint64 iDone, qint64 iTotal, qint64 iStepElapsedMs)
{
    if (iTotal <= 0 || iDone <= 0 || iStepElapsedMs < 0)
        return -1;
    if (iDone >= iTotal)
        return 0;
    return qint64(double(iStepElapsedMs) * double(iTotal - iDone) / double(iDone));
}

QString progressBarLine(const QString &strStep, qint64 iDone, qint64 iTotal, qint64 iElapsedMs,
                        qint64 iStepElapsedMs, int iWidth)
{
    QString strTail = QStringLiteral("  %1 elapsed").arg(durationText(iElapsedMs));
    QString strPercent;
    if (iTotal > 0) {
        const qint64 iClamped = std::clamp<qint64>(iDone, 0, iTotal);
        strPercent = QStringLiteral(" %1%").arg(int(iClamped * 100 / iTotal), 3);
        const qint64 iLeft = remainingMs(iClamped, iTotal, iStepElapsedMs);
        if (iLeft >= 0)
            strTail += QStringLiteral(", about %1 left").arg(durationText(iLeft));
    }
    QString strLine = strStep;
    if (iTotal > 0) {
        // The bar takes what the words leave, between 10 and 40 cells.
        const int iCells = std::clamp(iWidth - int(strStep.size() + strPercent.size() + strTail.size()) - 4, 10, 40);
        // At width 79, a four-letter step at 50% with 0:10 elapsed and 0:10 left gets 79 - 4 - 5 -
        // 31 - 4 = 35 cells, 17 of them full. Clamping the count keeps both cell numbers from
        // going negative.
        const int iFull = int(std::clamp<qint64>(iDone, 0, iTotal) * iCells / iTotal);
        strLine += QStringLiteral(" [") + QString(iFull, QLatin1Char('#')) + QString(iCells - iFull, QLatin1Char('.')) +
                   QLatin1Char(']') + strPercent;
    }
    strLine += strTail;
    // The ten-cell minimum can overrun a narrow terminal; a wrapped line could not be redrawn, as
    // a carriage return only reaches the start of the last row.
    if (iWidth > 0 && strLine.size() > iWidth)
        strLine.truncate(iWidth);
    return strLine;
}

QString stepTimeLine(const QString &strStep, qint64 iMilliseconds)
{
    return QStringLiteral("%1 %2 s").arg(strStep, QString::number(double(iMilliseconds) / 1000.0, 'f', 3));
}

quiravelProgressReporter::quiravelProgressReporter(FILE *pOut, quiravelProgressMode mode,
                                                   const quiravelAnalysisClock *pClock, int iWidth, QObject *pParent)
    : QObject(pParent), m_pOut(pOut), m_mode(mode), m_pClock(pClock), m_iWidth(std::max(iWidth, 20))
{
}

void quiravelProgressReporter::progress(const QString &strStep, qint64 iDone, qint64 iTotal)
{
    if (m_mode != quiravelProgressMode::Bar)
        return;
    const bool bNewStep = strStep != m_strStep;
    // Stored even when the redraw is skipped, so that message can later redraw the newest state.
    m_strStep = strStep;
    m_iDone = iDone;
    m_iTotal = iTotal;
    if (bNewStep || !m_lastDraw.isValid() || m_lastDraw.elapsed() >= kRedrawMs || (iTotal > 0 && iDone >= iTotal))
        draw();
}

void quiravelProgressReporter::stepFinished(const QString &strStep, qint64 iMilliseconds)
{
    if (m_mode == quiravelProgressMode::Lines) {
        std::fprintf(m_pOut, "%s\n", qPrintable(stepTimeLine(strStep, iMilliseconds)));
        std::fflush(m_pOut);
    }
}

void quiravelProgressReporter::message(const QString &strLine)
{
    // The order matters: clear the bar, print the line in its place, then draw the bar on the next
    // row.
    clearBar();
    std::fprintf(m_pOut, "%s\n", qPrintable(strLine));
    if (m_mode == quiravelProgressMode::Bar && !m_strStep.isEmpty())
        draw();
    std::fflush(m_pOut);
}

void quiravelProgressReporter::finish()
{
    if (m_bBarShown) {
        std::fputc('\n', m_pOut);
        std::fflush(m_pOut);
    }
    m_bBarShown = false;
    // With no step remembered, later messages draw no bar, and the next named step counts as new
    // and is drawn at once.
    m_strStep.clear();
}

void quiravelProgressReporter::draw()
{
    const qint64 iElapsed = m_pClock ? m_pClock->elapsedMs() : 0;
    const qint64 iStep = m_pClock ? m_pClock->stepElapsedMs() : 0;
    // One column stays free so that a full line does not wrap. Without a clock both times are
    // zero.
    const QString strLine = progressBarLine(m_strStep, m_iDone, m_iTotal, iElapsed, iStep, m_iWidth - 1);
    // Back to the line's start, the line, and the rest of the old one cleared.
    std::fprintf(m_pOut, "\r%s\x1b[K", qPrintable(strLine));
    std::fflush(m_pOut);
    m_bBarShown = true;
    m_lastDraw.start();
}

void quiravelProgressReporter::clearBar()
{
    if (!m_bBarShown)
        return;
    std::fputs("\r\x1b[K", m_pOut);
    m_bBarShown = false;
}
