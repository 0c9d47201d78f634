#pragma once

#include <QHBoxLayout>
#include <QPointer>
#include <QString>
#include <QToolButton>
#include <QWidget>

class QSignalMapper;
class quiravelEnvironment;
class quiravelViewerWidget;

// The row of tool buttons under the 3D viewer: background colour, zoom, the bookmark of the
// shown run, rotation and the home view. The camera buttons reach the interactor as preset
// numbers through the signal mapper. The widget itself is never shown: its button row is put
// under the viewer, and the buttons belong to whatever widget the row joins.
class quiravelRenderViewControls : public QWidget
{
    Q_OBJECT

public:
    quiravelRenderViewControls(quiravelEnvironment *pEnvironment, quiravelViewerWidget *pViewer,
                               QString strButtonStyle);
    ~quiravelRenderViewControls() override;

    QHBoxLayout *buttonRow() const { return m_pButtonRow; }
    // Maps home, zoom in, zoom out, rotate left and rotate right to the presets 1 to 5.
    QSignalMapper *signalMapper() const { return m_pSignalMapper; }
    QToolButton *bookmarkButton() const { return m_pBookmark; }
    // Checked: the 3D view shows the spread of the blended runs instead of their mean.
    QToolButton *spreadButton() const { return m_pSpread; }
    QToolButton *savePictureButton() const { return m_pSavePicture; }

signals:
    void updateFavoritesListSignal(int iRunNumber, bool bFavorite);
    // The user switched between mean (false) and spread (true).
    void spreadShownChanged(bool bSpread);

public slots:
    // Toggles the favourite of the shown run (the dominant one).
    void favoritesButtonChangeSlot();
    // Shows whether run number n is a favourite.
    void favoritesButtonStateSlot(int n);
    void setButtonsEnabled(bool bEnabled);
    // Follows the renderer: the button shows what is asked for, without a signal.
    void setSpreadShown(bool bSpread);

private:
    QToolButton *createButton(const QString &strIcon, const QString &strToolTip);
    void setUpButton(QToolButton *pButton, const QString &strIcon);
    QList<QPointer<QToolButton>> buttons() const;

    QSignalMapper *m_pSignalMapper;
    quiravelEnvironment *m_pEnvironment;
    QPointer<QHBoxLayout> m_pButtonRow;
    QPointer<QToolButton> m_pFill;
    QPointer<QToolButton> m_pHome;
    QPointer<QToolButton> m_pZoomIn;
    QPointer<QToolButton> m_pZoomOut;
    QPointer<QToolButton> m_pRotateLeft;
    QPointer<QToolButton> m_pRotateRight;
    QPointer<QToolButton> m_pBookmark;
    QPointer<QToolButton> m_pSpread;
    QPointer<QToolButton> m_pSavePicture;
    QString m_strButtonStyle;
};
