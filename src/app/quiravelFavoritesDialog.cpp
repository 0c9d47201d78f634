/*
 * Shows the names of the favourite runs and passes clicks and removals on to the environment,
 * which holds the flags. Each refresh rebuilds m_listNames and the list model from the same names,
 * so a clicked row can be used directly as an index into m_listNames. The list is refreshed when
 * the dialog is shown and after a removal.
 */
#include "app/quiravelFavoritesDialog.h"

#include "data/quiravelEnvironment.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QStringListModel>
#include <QVBoxLayout>

// The position in listFavorites is the run number. A number missing from the hash gives an empty
// string instead of being skipped: flags true, false, true with only run 0 named "A" give "A" and
// "".
QStringList favoriteNames(const QList<bool> &listFavorites, const QHash<int, QString> &hashNameByNumber)
{
    QStringList listNames;
    for (int i = 0; i < listFavorites.size(); ++i) {
        if (listFavorites.at(i))
            listNames.append(hashNameByNumber.value(i));
    }
    return listNames;
}

quiravelFavoritesDialog::quiravelFavoritesDialog(quiravelEnvironment *pEnvironment, QWidget *pParent)
    : QDialog(pParent, Qt::Tool)
    , m_pEnvironment(pEnvironment)
    , m_pHeading(new QLabel(tr("Selected Favorites:")))
    , m_pListView(new QListView)
    , m_pCancelButton(new QPushButton(tr("Cancel")))
    , m_pRemoveButton(new QPushButton(tr("Remove All")))
    , m_pModel(new QStringListModel(this))
{
    setWindowTitle(tr("Favorites"));
    setFixedSize(250, 260);

    m_pHeading->setFont(QFont(QStringLiteral("MS Shell"), 11));
    m_pListView->setFont(QFont(QStringLiteral("MS Shell"), 10));
    m_pListView->setStyleSheet(QStringLiteral("QListView { border: 1px solid grey }"));
    // QStringListModel items are editable by default, so without this a double click would let the
    // user change a name in the list only.
    m_pListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_pListView->setModel(m_pModel);

    // The heading, list and buttons were created without a parent; this layout, installed on the
    // dialog, makes them its children.
    auto *pLayout = new QVBoxLayout(this);
    pLayout->addWidget(m_pHeading);
    pLayout->addWidget(m_pListView);
    auto *pButtons = new QHBoxLayout;
    pButtons->addWidget(m_pRemoveButton);
    pButtons->addWidget(m_pCancelButton);
    pLayout->addLayout(pButtons);

    connect(m_pCancelButton, &QPushButton::clicked, this, &QDialog::close);
    connect(m_pRemoveButton, &QPushButton::clicked, this, &quiravelFavoritesDialog::removeAllSlot);
    connect(m_pListView, &QListView::clicked, this, &quiravelFavoritesDialog::listIndexChanged);
}

quiravelFavoritesDialog::~quiravelFavoritesDialog() = default;

// Refreshing on show picks up marks that changed while the dialog was hidden.
void quiravelFavoritesDialog::showEvent(QShowEvent *pEvent)
{
    QDialog::showEvent(pEvent);
    updateFavoritesViewSlot();
}

void quiravelFavoritesDialog::updateFavoritesViewSlot()
{
    m_listNames = favoriteNames(m_pEnvironment->favorites(), m_pEnvironment->sequenceNameByNumber());
    m_pModel->setStringList(m_listNames);
    m_pListView->setModel(m_pModel);
    update();
}

void quiravelFavoritesDialog::removeAllSlot()
{
    // The flags change while we go: walk a copy.
    const QList<bool> listFavorites = m_pEnvironment->favorites();
    for (int i = 0; i < listFavorites.size(); ++i) {
        if (!listFavorites.at(i))
            continue;
        // The flag is updated before the signal is emitted, so directly connected receivers run
        // after the update. Runs that were not marked get neither call.
        m_pEnvironment->updateFavoritesListSlot(i, false);
        Q_EMIT m_pEnvironment->favoritesButtonChangeSignalFromChange(i);
    }
    // One refresh after the loop is enough, as the loop works on its own copy and not on the shown
    // list.
    updateFavoritesViewSlot();
}

void quiravelFavoritesDialog::listIndexChanged(const QModelIndex &index)
{
    // An invalid index has row -1, which the range check below turns away together with rows past
    // the end.
    const int iRow = index.row();
    if (iRow < 0 || iRow >= m_listNames.size())
        return;
    // A favourite without a name yet is no run to pick, even though nameless runs are mapped.
    const QString &strName = m_listNames.at(iRow);
    if (strName.isEmpty())
        return;
    const QHash<QString, int> &hashIndexByName = m_pEnvironment->sequenceIndexByName();
    const auto it = hashIndexByName.constFind(strName);
    // A name that is not in the map leaves the current run unchanged.
    if (it != hashIndexByName.constEnd())
        m_pEnvironment->setCurrentSequenceIndex(it.value());
}
