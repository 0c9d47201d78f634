#pragma once

#include <QLayout>
#include <QList>
#include <QRect>

// Rows, columns and cell size of a tabular grid.
struct QTabularGrid
{
    int rows = 0;
    int cols = 0;
    int cellWidth = 0;
    int cellHeight = 0;
};

// The grid for n placed items in an area of the given size: close to square in item count,
// with cells whose width over height lies between 0.75 and 1.3333334 where the count allows.
// An empty grid (all zero) for n <= 0.
QTabularGrid tabularGrid(int n, int iWidth, int iHeight, int iMargin, int iSpacing);

// Lays its items out in a near-square grid of cells of bounded aspect ratio; hidden widgets
// take no cell.
class QTabularLayout : public QLayout
{
public:
    explicit QTabularLayout(QWidget *pParent = nullptr);
    ~QTabularLayout() override;

    void addItem(QLayoutItem *pItem) override;
    int count() const override;
    QLayoutItem *itemAt(int i) const override;
    QLayoutItem *takeAt(int i) override;

    QSize sizeHint() const override;
    Qt::Orientations expandingDirections() const override;
    void setGeometry(const QRect &r) override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int w) const override;

private:
    QList<QLayoutItem *> m_listItems;
    // The area and the number of items placed by the last pass.
    QRect m_rectLaidOut;
    int m_iPlacedCount = -1;
};
