#include "app/QTabularLayout.h"

#include <QWidget>
#include <algorithm>
#include <cmath>

namespace {

// Rounded up in single precision, as the grid has always been computed.
int ceilDiv(int a, int b)
{
    return int(std::ceil(float(a) / float(b)));
}

int clampCount(int v, int n)
{
    return std::max(1, std::min(v, n));
}

void cellSize(QTabularGrid &grid, int iWidth, int iHeight, int iMargin, int iSpacing)
{
    grid.cellWidth = (iWidth - 2 * iMargin - iSpacing * std::max(grid.cols - 1, 0)) / grid.cols;
    grid.cellHeight = (iHeight - 2 * iMargin - iSpacing * std::max(grid.rows - 1, 0)) / grid.rows;
}

// A widget takes a cell when it is shown, or would be once its owner is: the first pass runs
// before the owner shows its children, and no later pass would come for them.
bool placed(QLayoutItem *pItem, const QWidget *pOwner)
{
    QWidget *pWidget = pItem->widget();
    if (!pWidget)
        return true;
    return pOwner ? pWidget->isVisibleTo(pOwner) : pWidget->isVisible();
}

} // namespace

QTabularGrid tabularGrid(int n, int iWidth, int iHeight, int iMargin, int iSpacing)
{
    QTabularGrid grid;
    if (n <= 0)
        return grid;

    int rows = int(float(std::sqrt(float(n))) + 0.5f);
    rows = std::max(rows, 1);
    int cols = ceilDiv(n, rows);
    while (rows * cols < n) {
        rows += 1;
        cols = ceilDiv(n, rows);
    }
    while (rows * cols > n) {
        rows -= 1;
        cols = ceilDiv(n, rows);
    }
    rows = clampCount(rows, n);
    cols = ceilDiv(n, rows);

    grid.rows = rows;
    grid.cols = cols;
    cellSize(grid, iWidth, iHeight, iMargin, iSpacing);
    for (int iPass = 0; iPass < 32; ++iPass) {
        const float fAspect = float(grid.cellWidth) / float(grid.cellHeight);
        if (fAspect < 0.75f) {
            grid.rows = clampCount(grid.rows + 1, n);
            grid.cols = ceilDiv(n, grid.rows);
        } else if (fAspect > 1.3333334f) {
            grid.cols = clampCount(grid.cols + 1, n);
            grid.rows = ceilDiv(n, grid.cols);
        } else {
            break; // within bounds, or not a number when both sizes are 0
        }
        cellSize(grid, iWidth, iHeight, iMargin, iSpacing);
    }
    while ((grid.rows - 1) * grid.cols >= n) {
        grid.rows = clampCount(grid.rows - 1, n);
        grid.cols = ceilDiv(n, grid.rows);
    }
    cellSize(grid, iWidth, iHeight, iMargin, iSpacing);
    return grid;
}

QTabularLayout::QTabularLayout(QWidget *pParent) : QLayout(pParent) {}

QTabularLayout::~QTabularLayout()
{
    while (!m_listItems.isEmpty())
        delete m_listItems.takeFirst();
}

void QTabularLayout::addItem(QLayoutItem *pItem)
{
    m_listItems.append(pItem);
}

int QTabularLayout::count() const
{
    return int(m_listItems.size());
}

QLayoutItem *QTabularLayout::itemAt(int i) const
{
    return (i >= 0 && i < m_listItems.size()) ? m_listItems.at(i) : nullptr;
}

QLayoutItem *QTabularLayout::takeAt(int i)
{
    return (i >= 0 && i < m_listItems.size()) ? m_listItems.takeAt(i) : nullptr;
}

QSize QTabularLayout::sizeHint() const
{
    int iWidth = 0;
    int iHeight = 0;
    for (QLayoutItem *pItem : m_listItems) {
        const QSize size = pItem->sizeHint();
        iWidth = std::max(iWidth, size.width());
        iHeight = std::max(iHeight, size.height());
    }
    int iLeft = 0, iTop = 0, iRight = 0, iBottom = 0;
    getContentsMargins(&iLeft, &iTop, &iRight, &iBottom);
    const int iMargin = iLeft;
    return QSize(iWidth + 2 * iMargin, iHeight + 2 * iMargin);
}

Qt::Orientations QTabularLayout::expandingDirections() const
{
    return Qt::Horizontal | Qt::Vertical;
}

void QTabularLayout::setGeometry(const QRect &r)
{
    int n = 0;
    for (QLayoutItem *pItem : m_listItems)
        if (placed(pItem, parentWidget()))
            ++n;
    // Invalidating asks a shown owner for another pass; only a new area or a new set of shown
    // items needs one, else the owner would be laid out without end.
    if (r != m_rectLaidOut || n != m_iPlacedCount) {
        m_rectLaidOut = r;
        m_iPlacedCount = n;
        invalidate();
    }
    if (n == 0)
        return;

    int iLeft = 0, iTop = 0, iRight = 0, iBottom = 0;
    getContentsMargins(&iLeft, &iTop, &iRight, &iBottom);
    const int iMargin = iLeft;
    // An unset spacing reads -1 (follow the style); the grid takes it as none.
    const int iSpacing = std::max(spacing(), 0);
    const QTabularGrid grid = tabularGrid(n, r.width(), r.height(), iMargin, iSpacing);

    int x = r.left() + iMargin;
    int y = r.top() + iMargin;
    int iColumn = 0;
    for (QLayoutItem *pItem : m_listItems) {
        if (!placed(pItem, parentWidget()))
            continue;
        pItem->setGeometry(QRect(x, y, grid.cellWidth, grid.cellHeight));
        x += grid.cellWidth + iSpacing;
        if (++iColumn == grid.cols) {
            x = r.left() + iMargin;
            y += grid.cellHeight + iSpacing;
            iColumn = 0;
        }
    }
}

bool QTabularLayout::hasHeightForWidth() const
{
    return false;
}

int QTabularLayout::heightForWidth(int w) const
{
    return w;
}
