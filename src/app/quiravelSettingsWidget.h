#pragma once

#include "data/quiravelFloat4.h"

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QPair>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QVector>
#include <QWidget>

class QEvent;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;
class quiravelCustomPlotView;
class quiravelEnvironment;
class quiravelFavoritesDialog;
class quiravelGradientWidget;
class quiravelPreferencesDialog;
struct quiravelOpacityRampPoint;

// The edited transfer function: colour stops (position, colour) and opacity points
// (position, opacity), as the gradient widget gives and takes them.
struct quiravelTransferFunctionSettings
{
    QList<QPair<qreal, QColor>> colorStops;
    QList<QPointF> alphaPoints;
};

// The settings file kept in the data directory.
inline constexpr char quiravelSettingsFileName[] = "quiravel.settings";
// Beside it: edits that were not saved when the program quit or another project was loaded, in
// the settings file's format, offered when the project is loaded next.
inline constexpr char quiravelSettingsRecoveryFileName[] = "quiravel.settings.recovery";

// The file's bytes: a count and the colour stops (position, serialised RGB colour), then a
// count and the opacity points (position, opacity); big-endian data stream, no header.
QByteArray serializeTransferFunctionSettings(const quiravelTransferFunctionSettings &settings);
// Reads what the bytes hold. A list ends early at the end of the data; a point whose position
// or value is not a number within 0 to 1, or whose colour is no colour, is dropped.
quiravelTransferFunctionSettings parseTransferFunctionSettings(const QByteArray &data);
// Replaces the file as a whole (never leaves half a file) where the directory takes a new file,
// else rewrites it in place; false when it could not be written.
bool writeTransferFunctionSettings(const QString &strFileName, const quiravelTransferFunctionSettings &settings);
// False when the file cannot be opened for reading.
bool readTransferFunctionSettings(const QString &strFileName, quiravelTransferFunctionSettings &settings);

// The built-in transfer function.
quiravelTransferFunctionSettings defaultTransferFunctionSettings();
// One opacity point per ramp point.
QList<QPointF> opacityPointsFromRamp(const QList<quiravelOpacityRampPoint> &ramp);
// The 512-entry lookup table of the edited points: colours smoothly, opacity by spline.
QVector<float4> transferFunctionLookupTable(const quiravelTransferFunctionSettings &settings);
// The first "cacheTimePerFrame" value of a cache description's root, in milliseconds; 250 when
// the file gives none.
int readTimePerFrame(const QString &strFileName);

// The settings dock's page: the transfer-function editor, its settings file and the way to the
// preferences, favourites, parameter plots and help.
class quiravelSettingsWidget : public QWidget
{
    Q_OBJECT

public:
    quiravelSettingsWidget(quiravelEnvironment *pEnvironment, QWidget *pParent = nullptr);
    ~quiravelSettingsWidget() override;

    quiravelGradientWidget *gradientWidget() const { return m_pGradientWidget; }
    QLabel *infoLabel() const { return m_pInfoLabel; }
    QTimer *interactionTimer() const { return m_pInteractionTimer; }
    quiravelPreferencesDialog *preferencesDialog() const { return m_pPreferencesDialog; }
    quiravelFavoritesDialog *favoritesDialog() const { return m_pFavoritesDialog; }
    quiravelFavoritesDialog *plotAnchor() const { return m_pPlotAnchor; }
    // The parameter-plot window made last, while it is open.
    quiravelCustomPlotView *lastPlotView() const;
    QPushButton *reloadButton() const { return m_pReloadButton; }
    QPushButton *saveButton() const { return m_pSaveButton; }
    QPushButton *defaultsButton() const { return m_pDefaultsButton; }
    QPushButton *helpButton() const { return m_pHelpButton; }
    // Whether the file was saved, failed to save, or the editor holds edits it lacks.
    QLabel *saveStateLabel() const { return m_pSaveStateLabel; }
    // Shown while kept edits are offered, with its "Restore" and "Discard" buttons.
    QWidget *recoveryRow() const { return m_pRecoveryRow; }
    QPushButton *restoreButton() const { return m_pRestoreButton; }
    QPushButton *discardButton() const { return m_pDiscardButton; }
    // The editor holds edits that the loaded project's settings file does not.
    bool hasUnsavedEdits();
    // The loaded project's files ("quiravel.settings" and the recovery file beside it).
    QString settingsFilePath() const;
    QString recoveryFilePath() const;

public slots:
    void saveSettings();
    void loadSettings();
    void resetSettings();
    void editPreferences();
    void editFavorites();
    void initCustomPlotViewAttributes();
    void setViewPolicyDefault();
    void helpClicked();
    void loadSettingsFromXMLFile();
    void setInfoLabelTextSlot(QString strText);
    void directoryChanged(QString strDirectory);
    // Writes unsaved edits to the recovery file beside the settings; false when they could not be
    // kept. Runs when the application quits and when another project is loaded.
    bool keepUnsavedEdits();
    void restoreKeptEdits();
    void discardKeptEdits();

protected slots:
    void updateLookupTable();

protected:
    void changeEvent(QEvent *pEvent) override;

private:
    quiravelTransferFunctionSettings editedSettings();
    void showSettings(const quiravelTransferFunctionSettings &settings);
    // What the settings file holds now: edits are measured against it.
    void markSaved();
    void updateSaveState();
    void offerKeptEdits();

    quiravelEnvironment *m_pEnvironment;
    QVBoxLayout *m_pMainLayout;
    QHBoxLayout *m_pInfoRow;
    QHBoxLayout *m_pButtonRow;
    QLabel *m_pInfoLabel;
    quiravelGradientWidget *m_pGradientWidget;
    QTimer *m_pInteractionTimer;
    quiravelPreferencesDialog *m_pPreferencesDialog;
    quiravelFavoritesDialog *m_pFavoritesDialog;
    quiravelFavoritesDialog *m_pPlotAnchor;
    QPointer<quiravelCustomPlotView> m_pLastPlotView;
    QPushButton *m_pReloadButton;
    QPushButton *m_pSaveButton;
    QPushButton *m_pDefaultsButton;
    QPushButton *m_pHelpButton;
    QLabel *m_pSaveStateLabel;
    QWidget *m_pRecoveryRow;
    QLabel *m_pRecoveryLabel;
    QPushButton *m_pRestoreButton;
    QPushButton *m_pDiscardButton;
    bool m_bWired = false;
    // The data directory whose settings the editor shows (empty before the first load), and the
    // editor's points as that directory's file holds them.
    QString m_strSettingsDirectory;
    QByteArray m_savedPoints;
    // Why the last save failed; empty after a successful one.
    QString m_strSaveError;
    quiravelTransferFunctionSettings m_keptSettings;
};
