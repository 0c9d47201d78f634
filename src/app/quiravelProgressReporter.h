#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <cstdio>

class quiravelAnalysisClock;

// How a program without a window shows the progress of its analysis on standard error: one
// progress bar line rewritten in place on a terminal, one line per finished step otherwise, or
// nothing but errors.
enum class quiravelProgressMode { Bar, Lines, Quiet };

// "m:ss", or "h:mm:ss" from an hour on.
QString durationText(qint64 iMilliseconds);
// What is left of a step at the pace so far; -1 while that cannot be told.
qint64 remainingMs(qint64 iDone, qint64 iTotal, qint64 iStepElapsedMs);
// One bar line, at most iWidth characters: the step, a bar and the percent when the total is
// known, the time since the start and an estimate of the step's time left.
QString progressBarLine(const QString &strStep, qint64 iDone, qint64 iTotal, qint64 iElapsedMs,
                        qint64 iStepElapsedMs, int iWidth);
// The line of a finished step: "partition 1.234 s".
QString stepTimeLine(const QString &strStep, qint64 iMilliseconds);

class quiravelProgressReporter : public QObject
{
    Q_OBJECT

public:
    quiravelProgressReporter(FILE *pOut, quiravelProgressMode mode, const quiravelAnalysisClock *pClock,
                             int iWidth = 80, QObject *pParent = nullptr);

    quiravelProgressMode mode() const { return m_mode; }

public Q_SLOTS:
    void progress(const QString &strStep, qint64 iDone, qint64 iTotal);
    void stepFinished(const QString &strStep, qint64 iMilliseconds);
    // An error: always shown, on a line of its own, the bar drawn again below it.
    void message(const QString &strLine);
    // Ends the bar's line.
    void finish();

private:
    void draw();
    void clearBar();

    FILE *m_pOut;
    quiravelProgressMode m_mode;
    const quiravelAnalysisClock *m_pClock;
    int m_iWidth;
    QString m_strStep;
    qint64 m_iDone = 0;
    qint64 m_iTotal = 0;
    bool m_bBarShown = false;
    QElapsedTimer m_lastDraw;
};
