#pragma once

#include <QDialog>
#include <QList>
#include <QPoint>
#include <QSize>

class QDialogButtonBox;
class QDoubleSpinBox;
class QPushButton;
class QShowEvent;
class QSlider;
class quiravelEnvironment;
class quiravelWaitWindow;

// Slider position s in [sliderMin, sliderMax] mapped linearly onto [spinMin, spinMax]; an empty
// slider range gives spinMin.
double sliderToSpinValue(int iSlider, int iSliderMin, int iSliderMax, double fSpinMin, double fSpinMax);
// Spin value v mapped linearly onto the slider range, truncated toward zero; an empty spin
// range gives sliderMin, and the result never leaves the slider range.
int spinToSliderValue(double fValue, double fSpinMin, double fSpinMax, int iSliderMin, int iSliderMax);
// Whether the values shown differ from the classifier's factors (Apply has something to do).
bool preferencesDiffer(double fMinimumSize, double fDistance, double fMinimumSizeFactor, double fDistanceFactor);
// Top-left corner that centres the wait box on the dialog, 11 pixels above the middle.
QPoint waitBoxPosition(const QSize &dialogSize, const QSize &boxSize);

// Tunes the two factors of the density clustering and re-runs the clustering with them.
class quiravelPreferencesDialog : public QDialog
{
    Q_OBJECT

public:
    quiravelPreferencesDialog(quiravelEnvironment *pEnvironment, QWidget *pParent = nullptr);
    ~quiravelPreferencesDialog() override;

    QDoubleSpinBox *minimumSizeSpinBox() const { return m_pMinimumSizeSpinBox; }
    QDoubleSpinBox *distanceSpinBox() const { return m_pDistanceSpinBox; }
    QSlider *minimumSizeSlider() const { return m_pMinimumSizeSlider; }
    QSlider *distanceSlider() const { return m_pDistanceSlider; }
    QDialogButtonBox *buttonBox() const { return m_pButtonBox; }
    QPushButton *defaultValuesButton() const { return m_pDefaultButton; }
    quiravelWaitWindow *waitBox() const { return m_pWaitBox; }

public slots:
    void minimumSizeSpinBoxValueChanged(double fValue);
    void minimumSizeSliderValueChanged(int iValue);
    void maximumDistanceSpinBoxValueChanged(double fValue);
    void maximumDistanceSliderValueChanged(int iValue);
    void updatePreferences();
    void applyPreferences();
    void setToDefaultValues();

protected:
    void showEvent(QShowEvent *pEvent) override;

private:
    // Closes the wait box once the clustering with the applied factors is in (or the analysis
    // was cancelled or failed).
    void finishApplying();
    QList<QMetaObject::Connection> m_applying;

    void updateApplyButton();

    quiravelWaitWindow *m_pWaitBox = nullptr;
    quiravelEnvironment *m_pEnvironment;
    QDoubleSpinBox *m_pMinimumSizeSpinBox;
    QDoubleSpinBox *m_pDistanceSpinBox;
    QSlider *m_pMinimumSizeSlider;
    QSlider *m_pDistanceSlider;
    QDialogButtonBox *m_pButtonBox;
    QPushButton *m_pDefaultButton;
};
