/*
 * Edits the classifier's two clustering factors, each through a spin box and a slider showing the
 * same value. Whichever control of a pair changes moves its partner with the partner's signals
 * blocked, then the Apply button is re-evaluated. The classifier holds the factors in force: they
 * are read into the controls at show time and written back on OK or Apply. Applying may start a
 * clustering that outlasts the call, so the wait box is closed by finishApplying, either directly
 * or through connections kept in m_applying.
 */
#include "app/quiravelPreferencesDialog.h"

#include "app/quiravelWaitWindow.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelEnvironment.h"

#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFont>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>

double sliderToSpinValue(int iSlider, int iSliderMin, int iSliderMax, double fSpinMin, double fSpinMax)
{
    // Without this the division below would be by zero.
    if (iSliderMax == iSliderMin)
        return fSpinMin;
    // With a slider of 0 to 65535 and a spin range of 0.1 to 1.0, position 32768 gives 0.1 + 32768
    // * 0.9 / 65535, about 0.55001, which the spin box rounds to 0.55.
    return fSpinMin + double(iSlider - iSliderMin) * (fSpinMax - fSpinMin) / double(iSliderMax - iSliderMin);
}

int spinToSliderValue(double fValue, double fSpinMin, double fSpinMax, int iSliderMin, int iSliderMax)
{
    // A range of one value (a single run, or no known distance) has nothing to spread.
    if (!(fSpinMax > fSpinMin))
        return iSliderMin;
    // The quotient below can fall just short of the top, which truncation would keep.
    if (fValue >= fSpinMax)
        return iSliderMax;
    // For 0.55 in 0.1 to 1.0 on a slider of 0 to 65535 the quotient is about 32767.5, so the
    // slider goes to 32767. Mapped back, that is about 0.54999 and shows as 0.55 again.
    const double fSlider =
        std::trunc(double(iSliderMin) + (fValue - fSpinMin) * double(iSliderMax - iSliderMin) / (fSpinMax - fSpinMin));
    // Written as a negation so that NaN also ends here; converting NaN to int is undefined.
    if (!(fSlider >= double(iSliderMin)))
        return iSliderMin;
    // Both limits are checked while the number is still a double, so the cast below gets a value
    // that fits an int.
    if (fSlider > double(iSliderMax))
        return iSliderMax;
    return int(fSlider);
}

bool preferencesDiffer(double fMinimumSize, double fDistance, double fMinimumSizeFactor, double fDistanceFactor)
{
    // An exact comparison without tolerance: the smallest difference in either value counts.
    return fMinimumSize != fMinimumSizeFactor || fDistance != fDistanceFactor;
}

QPoint waitBoxPosition(const QSize &dialogSize, const QSize &boxSize)
{
    // Each half is an integer division. A 600 x 150 dialog and a 200 x 50 box give x = 300 - 100 =
    // 200 and y = 75 - 25 - 11 = 39.
    return QPoint(dialogSize.width() / 2 - boxSize.width() / 2, dialogSize.height() / 2 - boxSize.height() / 2 - 11);
}

namespace {

// Much finer than the spin boxes' step of 0.01, so over a range as wide as 1.0 neighbouring spin
// values still get slider positions of their own.
constexpr int kSliderMaximum = 65535;

// The range given here lasts until updatePreferences sets the classifier's limits. The widget has
// no parent yet; the dialog's layouts give it one.
QDoubleSpinBox *makeSpinBox(double fMinimum, double fMaximum)
{
    auto *pSpinBox = new QDoubleSpinBox;
    pSpinBox->setSingleStep(0.01);
    pSpinBox->setRange(fMinimum, fMaximum);
    pSpinBox->setFixedWidth(70);
    pSpinBox->setFont(QFont(QStringLiteral("MS Shell"), 10));
    pSpinBox->setStyleSheet(QStringLiteral("QDoubleSpinBox { border: 1px solid grey }"));
    return pSpinBox;
}

QSlider *makeSlider()
{
    auto *pSlider = new QSlider(Qt::Horizontal);
    pSlider->setRange(0, kSliderMaximum);
    return pSlider;
}

// The blocker stops the slider's valueChanged, which would otherwise run followSlider and write
// the truncated slider position back into the spin box being edited.
void followSpinBox(QSlider *pSlider, const QDoubleSpinBox *pSpinBox)
{
    const QSignalBlocker blocker(pSlider);
    pSlider->setValue(spinToSliderValue(pSpinBox->value(), pSpinBox->minimum(), pSpinBox->maximum(),
                                        pSlider->minimum(), pSlider->maximum()));
}

// The counterpart of followSpinBox. The spin box rounds to its decimals, and with its signal
// blocked the slider stays where the user dragged it instead of jumping to the rounded value.
void followSlider(QDoubleSpinBox *pSpinBox, const QSlider *pSlider)
{
    const QSignalBlocker blocker(pSpinBox);
    pSpinBox->setValue(sliderToSpinValue(pSlider->value(), pSlider->minimum(), pSlider->maximum(),
                                         pSpinBox->minimum(), pSpinBox->maximum()));
}

} // namespace

// Builds the controls without reading the classifier, whose values come with showEvent. The
// signals are connected last, so setting up the widgets triggers none of the slots.
quiravelPreferencesDialog::quiravelPreferencesDialog(quiravelEnvironment *pEnvironment, QWidget *pParent)
    : QDialog(pParent, Qt::Tool)
    , m_pEnvironment(pEnvironment)
    , m_pMinimumSizeSpinBox(makeSpinBox(0.0, 1.0))
    , m_pDistanceSpinBox(makeSpinBox(0.1, 1.0))
    , m_pMinimumSizeSlider(makeSlider())
    , m_pDistanceSlider(makeSlider())
    , m_pButtonBox(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply,
                                        Qt::Horizontal))
    , m_pDefaultButton(new QPushButton(tr("Default Values ...")))
{
    setWindowTitle(tr("Preferences"));
    const QFont font(QStringLiteral("MS Shell"), 11);
    setFont(font);
    setFixedSize(600, 150);

    auto *pGroupBox = new QGroupBox(tr("Clustering"));
    pGroupBox->setFont(QFont(QStringLiteral("MS Shell"), 11, QFont::Bold));
    pGroupBox->setStyleSheet(QStringLiteral("QGroupBox { border: 1px solid grey }"));
    auto *pForm = new QFormLayout(pGroupBox);

    auto *pMinimumSizeLabel = new QLabel(tr("Minimum Cluster Size Adjustment:"));
    pMinimumSizeLabel->setFont(font);
    auto *pMinimumSizeRow = new QHBoxLayout;
    pMinimumSizeRow->addWidget(m_pMinimumSizeSpinBox);
    pMinimumSizeRow->addWidget(m_pMinimumSizeSlider);
    pForm->addRow(pMinimumSizeLabel, pMinimumSizeRow);

    auto *pDistanceLabel = new QLabel(tr("Maximum Cluster Distance Adjustment:"));
    pDistanceLabel->setFont(font);
    auto *pDistanceRow = new QHBoxLayout;
    pDistanceRow->addWidget(m_pDistanceSpinBox);
    pDistanceRow->addWidget(m_pDistanceSlider);
    pForm->addRow(pDistanceLabel, pDistanceRow);

    m_pDefaultButton->setFixedWidth(200);
    m_pDefaultButton->setFont(font);
    pForm->addRow(m_pDefaultButton);

    for (QAbstractButton *pButton : m_pButtonBox->buttons())
        pButton->setFixedWidth(100);

    auto *pLayout = new QVBoxLayout(this);
    pLayout->addWidget(pGroupBox);
    pLayout->addWidget(m_pButtonBox);

    connect(m_pMinimumSizeSpinBox, &QDoubleSpinBox::valueChanged, this,
            &quiravelPreferencesDialog::minimumSizeSpinBoxValueChanged);
    connect(m_pMinimumSizeSlider, &QSlider::valueChanged, this,
            &quiravelPreferencesDialog::minimumSizeSliderValueChanged);
    connect(m_pDistanceSpinBox, &QDoubleSpinBox::valueChanged, this,
            &quiravelPreferencesDialog::maximumDistanceSpinBoxValueChanged);
    connect(m_pDistanceSlider, &QSlider::valueChanged, this,
            &quiravelPreferencesDialog::maximumDistanceSliderValueChanged);
    // Slots run in the order they were connected, so OK stores the factors before accept hides the
    // dialog. Apply does not emit accepted and needs its own connection below.
    connect(m_pButtonBox, &QDialogButtonBox::accepted, this, &quiravelPreferencesDialog::applyPreferences);
    connect(m_pButtonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_pButtonBox->button(QDialogButtonBox::Apply), &QPushButton::clicked, this,
            &quiravelPreferencesDialog::applyPreferences);
    connect(m_pButtonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_pDefaultButton, &QPushButton::clicked, this, &quiravelPreferencesDialog::setToDefaultValues);
}

quiravelPreferencesDialog::~quiravelPreferencesDialog() = default;

// Reloads at showing, so edits dropped with Cancel do not reappear and limits that moved since the
// last time are taken over.
void quiravelPreferencesDialog::showEvent(QShowEvent *pEvent)
{
    QDialog::showEvent(pEvent);
    updatePreferences();
}

// The argument is ignored because both controls are read directly. Blocking the partner also keeps
// its slot from running, so each of these four slots must update the Apply button itself.
void quiravelPreferencesDialog::minimumSizeSpinBoxValueChanged(double)
{
    followSpinBox(m_pMinimumSizeSlider, m_pMinimumSizeSpinBox);
    updateApplyButton();
}

void quiravelPreferencesDialog::minimumSizeSliderValueChanged(int)
{
    followSlider(m_pMinimumSizeSpinBox, m_pMinimumSizeSlider);
    updateApplyButton();
}

void quiravelPreferencesDialog::maximumDistanceSpinBoxValueChanged(double)
{
    followSpinBox(m_pDistanceSlider, m_pDistanceSpinBox);
    updateApplyButton();
}

void quiravelPreferencesDialog::maximumDistanceSliderValueChanged(int)
{
    followSlider(m_pDistanceSpinBox, m_pDistanceSlider);
    updateApplyButton();
}

void quiravelPreferencesDialog::updatePreferences()
{
    const quiravelDataClassifier *pClassifier = m_pEnvironment->classifier();
    {
        // Changing the range can clamp the old value and emit valueChanged; blocked, the slots do
        // not run while only half of the values are loaded.
        const QSignalBlocker blockMinimum(m_pMinimumSizeSpinBox);
        const QSignalBlocker blockDistance(m_pDistanceSpinBox);
        // The range has to come before the value, since setValue clamps to the range in force: a
        // factor of 1.5 set while the old range still ended at 1.0 would become 1.0.
        m_pMinimumSizeSpinBox->setRange(0.0, pClassifier->suggestedMinimumSize());
        m_pMinimumSizeSpinBox->setValue(pClassifier->minimumSizeFactor());
        m_pDistanceSpinBox->setRange(pClassifier->minimumDistanceRatio(), pClassifier->maximumDistanceRatio());
        m_pDistanceSpinBox->setValue(pClassifier->distanceFactor());
    }
    // The sliders follow even when a value stayed the same but its range moved.
    followSpinBox(m_pMinimumSizeSlider, m_pMinimumSizeSpinBox);
    followSpinBox(m_pDistanceSlider, m_pDistanceSpinBox);
    updateApplyButton();
}

// Compares with the classifier's present factors, so it has to run after a change on either side:
// an edited control or newly stored factors.
void quiravelPreferencesDialog::updateApplyButton()
{
    const quiravelDataClassifier *pClassifier = m_pEnvironment->classifier();
    m_pButtonBox->button(QDialogButtonBox::Apply)
        ->setEnabled(preferencesDiffer(m_pMinimumSizeSpinBox->value(), m_pDistanceSpinBox->value(),
                                       pClassifier->minimumSizeFactor(), pClassifier->distanceFactor()));
}

// Signals are left unblocked here, so the value slots move the sliders and update Apply. The
// classifier keeps its factors until OK or Apply, and the spin boxes clamp 1.0 to their ranges.
void quiravelPreferencesDialog::setToDefaultValues()
{
    m_pMinimumSizeSpinBox->setValue(1.0);
    m_pDistanceSpinBox->setValue(1.0);
}

// Shows the wait box first, stores changed factors, then either waits for the classifier or
// finishes at once. The box is created on first use and reused, owned by the dialog.
void quiravelPreferencesDialog::applyPreferences()
{
    if (!m_pWaitBox)
        m_pWaitBox = new quiravelWaitWindow(this);
    m_pWaitBox->setLabelTextEvent(tr("Processing Data. Please wait ..."));
    m_pWaitBox->show();
    m_pWaitBox->setStyleSheet(QStringLiteral("QLabel {border: 0px transparent}"));
    m_pWaitBox->setStyleSheet(QStringLiteral("QWidget {border: 1px solid grey}"));
    m_pWaitBox->move(waitBoxPosition(size(), m_pWaitBox->size()));
    // Paints now instead of at the next return to the event loop, before the work below begins.
    repaint();

    const double fMinimumSize = m_pMinimumSizeSpinBox->value();
    const double fDistance = m_pDistanceSpinBox->value();
    quiravelDataClassifier *pClassifier = m_pEnvironment->classifier();
    if (preferencesDiffer(fMinimumSize, fDistance, pClassifier->minimumSizeFactor(), pClassifier->distanceFactor())) {
        // Both factors are stored before isBusy is asked, so an analysis already running can find
        // them when it reaches its clustering.
        pClassifier->setMinimumSizeFactor(fMinimumSize);
        pClassifier->setDistanceFactor(fDistance);
        // Before any load there is nothing to cluster: classifying then would announce a finished
        // calculation and unlock the views. A running analysis clusters at its end with the
        // factors it finds then (again, when it was clustering with older ones), so a
        // classification queued behind it would only repeat its result.
        if (!m_pEnvironment->getDirectory().isEmpty() && !pClassifier->isBusy())
            pClassifier->classify();
    }
    // The clustering runs on the classifier's pool: the wait box stays until the one that
    // applies these factors is in, however many applies came meanwhile.
    if (pClassifier->isBusy()) {
        // A further Apply replaces the connections of the previous one; otherwise one signal would
        // call finishApplying several times.
        for (const QMetaObject::Connection &connection : std::as_const(m_applying))
            disconnect(connection);
        // If 0.5 is applied and then 0.7 while the first clustering runs, the result for 0.5 does
        // not match the stored 0.7 and the box stays; the result for 0.7 closes it. Cancelling or
        // failing closes it whatever the factors.
        m_applying = {
            connect(pClassifier, &quiravelDataClassifier::clusteringFinished, this,
                    [this, pClassifier] {
                        if (pClassifier->clusteredMinimumSizeFactor() == pClassifier->minimumSizeFactor() &&
                            pClassifier->clusteredDistanceFactor() == pClassifier->distanceFactor())
                            finishApplying();
                    }),
            connect(pClassifier, &quiravelDataClassifier::analysisCancelled, this,
                    &quiravelPreferencesDialog::finishApplying),
            connect(pClassifier, &quiravelDataClassifier::analysisFailed, this,
                    &quiravelPreferencesDialog::finishApplying),
        };
        return;
    }
    // Reached when the classifier is idle, for example with unchanged factors or no directory
    // loaded.
    finishApplying();
}

// Needs the wait box that applyPreferences created. It may run from within one of the connections
// it removes, which Qt allows; on the direct path there may be none to remove.
void quiravelPreferencesDialog::finishApplying()
{
    for (const QMetaObject::Connection &connection : std::as_const(m_applying))
        disconnect(connection);
    m_applying.clear();
    m_pWaitBox->closeWindowEvent();
    Q_EMIT m_pEnvironment->closeInfoBoxSignal();
    // The factors may have changed since the last comparison, so Apply is judged anew.
    updateApplyButton();
}
