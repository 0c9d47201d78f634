#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class quiravelDataClassifier;

// Percent of iDone in iTotal, 0 to 100, truncated; -1 when the total is not known (0 or less).
int progressPercent(qint64 iDone, qint64 iTotal);

// The analysis in the main window's status bar: while it runs, the step's name, a bar with the
// step's percent and a button that cancels it; the window stays usable meanwhile. A cancel or a
// failure is said in its place until the next analysis starts, a failure also in a box beside
// the window. Hidden before any analysis.
class quiravelProgressDisplay : public QWidget
{
    Q_OBJECT

public:
    explicit quiravelProgressDisplay(quiravelDataClassifier *pClassifier, QWidget *pParent = nullptr);

    QLabel *stepLabel() const { return m_pStep; }
    QProgressBar *progressBar() const { return m_pBar; }
    QPushButton *cancelButton() const { return m_pCancel; }
    // The box that says why the last analysis failed, while it is open.
    QMessageBox *failureBox() const;
    // What the last analysis ended with, when it did not end with clusters.
    QLabel *messageLabel() const { return m_pMessage; }
    // Whether the step, bar and button are shown.
    bool isShowingProgress() const;

public Q_SLOTS:
    void showProgress(const QString &strStep, qint64 iDone, qint64 iTotal);
    void showFinished();
    void showCancelled();
    void showFailure(const QString &strMessage);

private:
    void setProgressVisible(bool bVisible);
    void showMessage(const QString &strText);

    quiravelDataClassifier *m_pClassifier;
    QLabel *m_pMessage;
    QLabel *m_pStep;
    QProgressBar *m_pBar;
    QPushButton *m_pCancel;
    QPointer<QMessageBox> m_pFailureBox;
};
