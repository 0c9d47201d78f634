/*
 * Turns the classifier's signals into a row that shows either a running step or a closing message.
 * The first progress signal switches to the step, bar and Cancel button; finishing, cancelling or
 * failing switches back through showMessage. No separate state is kept: the bar's hidden flag
 * tells whether an analysis is shown, and the disabled Cancel button tells that a cancel is
 * pending.
 */
#include "app/quiravelProgressDisplay.h"

#include "data/quiravelDataClassifier.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>

// The early returns leave 0 < iDone < iTotal for the division: 1 of 3 gives 33, and 999 of 1000
// gives 99.9, truncated to 99.
int progressPercent(qint64 iDone, qint64 iTotal)
{
    if (iTotal <= 0)
        return -1;
    if (iDone <= 0)
        return 0;
    if (iDone >= iTotal)
        return 100;
    // In double: a count near the top of qint64 times 100 would overflow. A step not done
    // never shows 100.
    return std::min(99, int(double(iDone) * 100.0 / double(iTotal)));
}

quiravelProgressDisplay::quiravelProgressDisplay(quiravelDataClassifier *pClassifier, QWidget *pParent)
    : QWidget(pParent)
    , m_pClassifier(pClassifier)
    , m_pMessage(new QLabel)
    , m_pStep(new QLabel)
    , m_pBar(new QProgressBar)
    , m_pCancel(new QPushButton(tr("Cancel")))
{
    auto *pLayout = new QHBoxLayout(this);
    pLayout->setContentsMargins(0, 0, 0, 0);
    pLayout->addWidget(m_pMessage);
    pLayout->addWidget(m_pStep);
    pLayout->addWidget(m_pBar);
    pLayout->addWidget(m_pCancel);
    m_pBar->setFixedWidth(200);
    m_pBar->setTextVisible(true);
    m_pCancel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_pStep->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_pCancel->setToolTip(tr("Stop the analysis; nothing of it is stored"));
    m_pMessage->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setProgressVisible(false);
    m_pMessage->hide();

    // Without a classifier the row stays hidden and Cancel is not connected, so the lambda below
    // can rely on the pointer.
    if (!m_pClassifier)
        return;
    connect(m_pClassifier, &quiravelDataClassifier::progressChanged, this, &quiravelProgressDisplay::showProgress);
    connect(m_pClassifier, &quiravelDataClassifier::clusteringFinished, this, &quiravelProgressDisplay::showFinished);
    connect(m_pClassifier, &quiravelDataClassifier::analysisCancelled, this, &quiravelProgressDisplay::showCancelled);
    connect(m_pClassifier, &quiravelDataClassifier::analysisFailed, this, &quiravelProgressDisplay::showFailure);
    connect(m_pCancel, &QPushButton::clicked, this, [this] {
        m_pCancel->setEnabled(false);
        m_pStep->setText(tr("Cancelling ..."));
        // The cancel may take effect within this call.
        m_pClassifier->cancel();
    });
}

QMessageBox *quiravelProgressDisplay::failureBox() const
{
    return m_pFailureBox.data();
}

// Asks isHidden, not isVisible: the latter is also false while a parent window is hidden, and
// showProgress would then take each signal for a new analysis and enable Cancel again.
bool quiravelProgressDisplay::isShowingProgress() const
{
    return !m_pBar->isHidden();
}

void quiravelProgressDisplay::setProgressVisible(bool bVisible)
{
    m_pStep->setVisible(bVisible);
    m_pBar->setVisible(bVisible);
    m_pCancel->setVisible(bVisible);
}

// An empty text hides the label too, which is how a successful finish leaves the row blank.
void quiravelProgressDisplay::showMessage(const QString &strText)
{
    setProgressVisible(false);
    m_pMessage->setText(strText);
    m_pMessage->setToolTip(strText);
    m_pMessage->setVisible(!strText.isEmpty());
}

void quiravelProgressDisplay::showProgress(const QString &strStep, qint64 iDone, qint64 iTotal)
{
    if (!isShowingProgress()) {
        // A new analysis: what the last one ended with is over.
        m_pMessage->hide();
        m_pCancel->setEnabled(true);
        setProgressVisible(true);
    }
    // After a click on Cancel, progress signals still arriving must not overwrite "Cancelling
    // ...".
    if (m_pCancel->isEnabled())
        m_pStep->setText(strStep);
    const int iPercent = progressPercent(iDone, iTotal);
    if (iPercent < 0) {
        // Busy, without a known end.
        m_pBar->setRange(0, 0);
    } else {
        // The range is restored first because the busy state leaves it at 0 to 0, which would not
        // admit the percentage.
        m_pBar->setRange(0, 100);
        m_pBar->setValue(iPercent);
    }
}

void quiravelProgressDisplay::showFinished()
{
    showMessage(QString());
}

void quiravelProgressDisplay::showCancelled()
{
    showMessage(tr("Analysis cancelled"));
}

void quiravelProgressDisplay::showFailure(const QString &strMessage)
{
    showMessage(tr("Analysis failed: %1").arg(strMessage));
    // The status bar may be too narrow for the reason: a box beside the window says it too, not
    // modal, so that the window stays usable.
    delete m_pFailureBox.data();
    m_pFailureBox = new QMessageBox(QMessageBox::Warning, tr("Analysis"), strMessage, QMessageBox::Ok, window());
    // The box deletes itself when closed, and the QPointer then becomes null, so failureBox
    // returns null and the next delete does nothing.
    m_pFailureBox->setAttribute(Qt::WA_DeleteOnClose);
    m_pFailureBox->setWindowModality(Qt::NonModal);
    m_pFailureBox->show();
}
