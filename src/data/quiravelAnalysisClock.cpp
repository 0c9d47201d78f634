/*
 * Times steps that follow one another with two timers: start() closes the running step through
 * finish(), which records and signals it, while the total timer runs on until clear(), and an
 * empty step name marks the clock as idle.
 */
#include "quiravelAnalysisClock.h"

quiravelAnalysisClock::quiravelAnalysisClock(QObject *pParent) : QObject(pParent) {}

void quiravelAnalysisClock::clear()
{
    m_listSteps.clear();
    m_strStep.clear();
    m_total.invalidate();
    m_step.invalidate();
}

void quiravelAnalysisClock::start(const QString &strStep)
{
    finish();
    if (!m_total.isValid())
        m_total.start();
    m_strStep = strStep;
    m_step.start();
}

void quiravelAnalysisClock::finish()
{
    if (m_strStep.isEmpty())
        return;
    // The name is copied and cleared before the signal, so a slot that calls start() does not
    // record this step twice.
    const QString strStep = m_strStep;
    const qint64 iMs = m_step.elapsed();
    m_strStep.clear();
    m_listSteps.append({strStep, iMs});
    Q_EMIT stepFinished(strStep, iMs);
}

void quiravelAnalysisClock::abandon()
{
    m_strStep.clear();
}

qint64 quiravelAnalysisClock::elapsedMs() const
{
    return m_total.isValid() ? m_total.elapsed() : 0;
}

qint64 quiravelAnalysisClock::stepElapsedMs() const
{
    return !m_strStep.isEmpty() && m_step.isValid() ? m_step.elapsed() : 0;
}

void quiravelAnalysisClock::progress(const QString &strStep, qint64 iDone, qint64 iTotal)
{
    Q_UNUSED(iDone);
    Q_UNUSED(iTotal);
    if (strStep != m_strStep)
        start(strStep);
}
