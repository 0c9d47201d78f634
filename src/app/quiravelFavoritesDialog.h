#pragma once

#include <QDialog>
#include <QHash>
#include <QList>
#include <QStringList>

class QLabel;
class QListView;
class QModelIndex;
class QPushButton;
class QShowEvent;
class QStringListModel;
class quiravelEnvironment;

// The names of the favourite runs in ascending run number; a run without a known name gives an
// empty text.
QStringList favoriteNames(const QList<bool> &listFavorites, const QHash<int, QString> &hashNameByNumber);

// Lists the favourite runs by name, makes a clicked one current and clears every mark at once.
class quiravelFavoritesDialog : public QDialog
{
    Q_OBJECT

public:
    quiravelFavoritesDialog(quiravelEnvironment *pEnvironment, QWidget *pParent = nullptr);
    ~quiravelFavoritesDialog() override;

    QListView *listView() const { return m_pListView; }
    QPushButton *cancelButton() const { return m_pCancelButton; }
    QPushButton *removeButton() const { return m_pRemoveButton; }
    const QStringList &names() const { return m_listNames; }

public slots:
    void updateFavoritesViewSlot();
    void removeAllSlot();
    void listIndexChanged(const QModelIndex &index);

protected:
    void showEvent(QShowEvent *pEvent) override;

private:
    quiravelEnvironment *m_pEnvironment;
    QLabel *m_pHeading;
    QListView *m_pListView;
    QPushButton *m_pCancelButton;
    QPushButton *m_pRemoveButton;
    QStringListModel *m_pModel;
    QStringList m_listNames;
};
