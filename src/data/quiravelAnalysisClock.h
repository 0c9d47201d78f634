#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

// Times the steps of an analysis as they follow one another: a step runs from the first time its
// name is heard until another step starts or the clock is finished.
class quiravelAnalysisClock : public QObject
{
    Q_OBJECT

public:
    explicit quiravelAnalysisClock(QObject *pParent = nullptr);

    // Forgets every step.
    void clear();
    // Ends the running step, if any, and starts strStep.
    void start(const QString &strStep);
    // Ends the running step.
    void finish();
    // Drops the running step without counting it: it did not end.
    void abandon();

    bool isRunning() const { return !m_strStep.isEmpty(); }
    const QString &currentStep() const { return m_strStep; }
    // Milliseconds since the first step started, and since the running one did.
    qint64 elapsedMs() const;
    qint64 stepElapsedMs() const;
    // The finished steps in order, with their milliseconds.
    const QList<QPair<QString, qint64>> &steps() const { return m_listSteps; }

public Q_SLOTS:
    // A progress report: a step name not yet running starts that step.
    void progress(const QString &strStep, qint64 iDone, qint64 iTotal);

Q_SIGNALS:
    void stepFinished(const QString &strStep, qint64 iMilliseconds);

private:
    QElapsedTimer m_total;
    QElapsedTimer m_step;
    QString m_strStep;
    QList<QPair<QString, qint64>> m_listSteps;
};
