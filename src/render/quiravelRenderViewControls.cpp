/*
 * Builds the tool buttons of a render view and a row layout that holds them, all without a parent,
 * so that a host can place them in its own widget. Background and picture clicks go straight to
 * the viewer, the preset views pass through a signal mapper as numbers, and bookmark and spread
 * end in signals of this class. The bookmark icon mirrors the environment's favourites, which are
 * read here but not written. Buttons and row are held by guarded pointers, because the host's
 * widget may delete them first.
 */
#include "render/quiravelRenderViewControls.h"

#include "data/quiravelEnvironment.h"
#include "render/quiravelViewerWidget.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QSignalMapper>
#include <QToolButton>

namespace {

const char *const kFavoriteOnIcon = ":/quiravelLibrary/favorites_on.png";
const char *const kFavoriteOffIcon = ":/quiravelLibrary/favorites_off.png";

} // namespace

quiravelRenderViewControls::quiravelRenderViewControls(quiravelEnvironment *pEnvironment,
                                                       quiravelViewerWidget *pViewer, QString strButtonStyle)
    : QWidget(nullptr)
    , m_pSignalMapper(new QSignalMapper(nullptr))
    , m_pEnvironment(pEnvironment)
    , m_strButtonStyle(strButtonStyle)
{
    // m_strButtonStyle must be set before the first createButton call, because setUpButton reads
    // it.
    m_pFill = createButton(QStringLiteral(":/quiravelLibrary/fill.png"), tr("Change Background: CRTL + B "));
    m_pHome = createButton(QStringLiteral(":/quiravelLibrary/home.png"), tr("Home View: CRTL + H "));
    m_pZoomIn = createButton(QStringLiteral(":/quiravelLibrary/zoom_in.png"), tr("Zoom In: PLUS Key "));
    m_pZoomOut = createButton(QStringLiteral(":/quiravelLibrary/zoom_out.png"), tr("Zoom Out: MINUS Key "));
    m_pRotateLeft =
        createButton(QStringLiteral(":/quiravelLibrary/rotate_left.png"), tr("Rotate Left: Left Arrow "));
    m_pRotateRight =
        createButton(QStringLiteral(":/quiravelLibrary/rotate_right.png"), tr("Rotate Right: Right Arrow "));
    // Starts with the off icon; favoritesButtonStateSlot sets it to match a given run.
    m_pBookmark = createButton(QString::fromLatin1(kFavoriteOffIcon), tr("Add / Remove Bookmark: CRTL + D "));
    m_pSpread = createButton(QStringLiteral(":/quiravelLibrary/spread.png"),
                             tr("Mean / Spread: shows where the blended runs disagree, their weighted standard "
                                "deviation voxel by voxel, instead of their weighted mean. The transfer function "
                                "then spans the spread's own range, from 0 to the largest spread of the blend, "
                                "as it spans the run's values for the mean "));
    m_pSpread->setCheckable(true);
    connect(m_pSpread, &QToolButton::toggled, this, &quiravelRenderViewControls::spreadShownChanged);
    // With words: it is the one button of the row that opens a file dialog.
    m_pSavePicture = createButton(QStringLiteral(":/quiravelLibrary/camera.png"),
                                  tr("Save Picture: CTRL + G saves it in the data folder "));
    m_pSavePicture->setText(tr("Save picture..."));
    m_pSavePicture->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);

    // Without a viewer, this button and the picture button exist but trigger nothing.
    if (pViewer)
        connect(m_pFill, &QToolButton::clicked, pViewer, &quiravelViewerWidget::chooseBackgroundColor);
    const struct {
        QToolButton *pButton;
        int iPreset;
    } presets[] = {{m_pHome, 1}, {m_pZoomIn, 2}, {m_pZoomOut, 3}, {m_pRotateLeft, 4}, {m_pRotateRight, 5}};
    // The numbers are those that quiravelCamera::presetChange takes, so the two lists must change
    // together. The map() without arguments looks up the number by the sending button, so each
    // button needs its own mapping.
    for (const auto &preset : presets) {
        connect(preset.pButton, &QToolButton::clicked, m_pSignalMapper, qOverload<>(&QSignalMapper::map));
        m_pSignalMapper->setMapping(preset.pButton, preset.iPreset);
    }
    connect(m_pBookmark, &QToolButton::clicked, this, &quiravelRenderViewControls::favoritesButtonChangeSlot);
    if (pViewer)
        connect(m_pSavePicture, &QToolButton::clicked, pViewer, &quiravelViewerWidget::savePictureAs);

    // No parent: the row's buttons join the widget that the row is put into.
    m_pButtonRow = new QHBoxLayout;
    m_pButtonRow->addWidget(m_pFill);
    m_pButtonRow->addWidget(m_pZoomIn);
    m_pButtonRow->addWidget(m_pZoomOut);
    m_pButtonRow->addWidget(m_pSavePicture);
    // The two stretches split the row into three groups: background, zoom and picture at the left,
    // bookmark and spread in the middle, rotation and home at the right.
    m_pButtonRow->addStretch();
    m_pButtonRow->addWidget(m_pBookmark);
    m_pButtonRow->addWidget(m_pSpread);
    m_pButtonRow->addStretch();
    m_pButtonRow->addWidget(m_pRotateLeft);
    m_pButtonRow->addWidget(m_pRotateRight);
    m_pButtonRow->addWidget(m_pHome);
}

quiravelRenderViewControls::~quiravelRenderViewControls()
{
    // Whatever never joined a widget is still ours.
    if (m_pButtonRow && !m_pButtonRow->parent())
        delete m_pButtonRow.data();
    // A button already deleted with its host reads as null, and one with a parent is left to that
    // parent, so neither is deleted twice. Deleting the row does not delete its buttons, since a
    // layout does not own the widgets in it.
    for (const QPointer<QToolButton> &pButton : buttons())
        if (pButton && !pButton->parent())
            delete pButton.data();
    // Created without a parent, so nothing else would free it.
    delete m_pSignalMapper;
}

QList<QPointer<QToolButton>> quiravelRenderViewControls::buttons() const
{
    // The destructor and setButtonsEnabled both work from this list. A new button left out of it
    // would not be disabled with the others, and would leak if it never joined a widget.
    return {m_pFill, m_pHome, m_pZoomIn, m_pZoomOut, m_pRotateLeft, m_pRotateRight, m_pBookmark, m_pSpread,
            m_pSavePicture};
}

QToolButton *quiravelRenderViewControls::createButton(const QString &strIcon, const QString &strToolTip)
{
    auto *pButton = new QToolButton(nullptr);
    setUpButton(pButton, strIcon);
    pButton->setToolTip(strToolTip);
    return pButton;
}

void quiravelRenderViewControls::setUpButton(QToolButton *pButton, const QString &strIcon)
{
    // Also called to swap the icon of the existing bookmark button, so the tooltip, which must
    // survive that, is set in createButton.
    pButton->setStyleSheet(m_strButtonStyle);
    pButton->setIconSize(QSize(22, 22));
    pButton->setIcon(QIcon(strIcon));
    pButton->setMinimumSize(38, 38);
}

void quiravelRenderViewControls::setButtonsEnabled(bool bEnabled)
{
    for (const QPointer<QToolButton> &pButton : buttons())
        if (pButton)
            pButton->setEnabled(bEnabled);
}

void quiravelRenderViewControls::setSpreadShown(bool bSpread)
{
    if (!m_pSpread)
        return;
    // setChecked emits toggled just as a click does. Without the blocker, showing a state set
    // elsewhere would send spreadShownChanged back as if the user had asked for it.
    const QSignalBlocker blocker(m_pSpread.data());
    m_pSpread->setChecked(bSpread);
}

void quiravelRenderViewControls::favoritesButtonChangeSlot()
{
    if (!m_pEnvironment || !m_pBookmark)
        return;
    // The dominant run counts as the one shown. Its index is translated below into a run number,
    // because the favourites are indexed by number and not by position among the loaded runs.
    const int iShown = m_pEnvironment->getCurrentSequenceWeights().dominantIndex();
    if (iShown < 0)
        return;
    // -1 for a folder that is not named by a number: no run's favourite is touched.
    const int iRunNumber = m_pEnvironment->sequenceNumber(iShown);
    const QList<bool> &listFavorites = m_pEnvironment->favorites();
    if (iRunNumber < 0 || iRunNumber >= listFavorites.size())
        return;
    // If run 7 is no favourite yet, the icon turns on and the signal carries (7, true). The list
    // is not changed here: until a receiver has stored the value, another click would announce the
    // same one again.
    const bool bFavorite = !listFavorites.at(iRunNumber);
    setUpButton(m_pBookmark, QString::fromLatin1(bFavorite ? kFavoriteOnIcon : kFavoriteOffIcon));
    emit updateFavoritesListSignal(iRunNumber, bFavorite);
}

// Here n is a run number, as in favoritesButtonChangeSlot. Only the icon changes and
// updateFavoritesListSignal is not sent, so a call in answer to that signal cannot loop. A number
// outside the list leaves the icon as it was.
void quiravelRenderViewControls::favoritesButtonStateSlot(int n)
{
    if (!m_pEnvironment || !m_pBookmark)
        return;
    const QList<bool> &listFavorites = m_pEnvironment->favorites();
    if (n < 0 || n >= listFavorites.size())
        return;
    setUpButton(m_pBookmark, QString::fromLatin1(listFavorites.at(n) ? kFavoriteOnIcon : kFavoriteOffIcon));
}
