// The near-square grid layout of the cluster view's item popup.

#include "app/QTabularLayout.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSpacerItem>
#include <QWidget>
#include <QWidgetItem>
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace {

struct GridCase
{
    int n, width, height;
    int rows, cols, cellWidth, cellHeight;
};

TEST(TabularGrid, ComesOutNearSquareWithBoundedCells)
{
    const std::vector<GridCase> cases = {
        {1, 300, 600, 1, 1, 300, 600},  // raising rows is clamped to one item
        {6, 300, 600, 3, 2, 150, 200},
        {7, 300, 600, 4, 2, 150, 150},
        {8, 300, 600, 4, 2, 150, 150},
        {12, 300, 600, 4, 3, 100, 150},
        {6, 600, 400, 2, 3, 200, 200},  // the first guess already fits
        {5, 500, 100, 1, 5, 100, 100},  // a prime count stays in one row
        {4, 0, 0, 2, 2, 0, 0},          // no area: both sizes 0, no pass changes anything
    };
    for (const GridCase &c : cases) {
        const QTabularGrid grid = tabularGrid(c.n, c.width, c.height, 0, 0);
        EXPECT_EQ(std::make_tuple(grid.rows, grid.cols, grid.cellWidth, grid.cellHeight),
                  std::make_tuple(c.rows, c.cols, c.cellWidth, c.cellHeight))
            << c.n << " items in " << c.width << " x " << c.height;
    }
}

TEST(TabularGrid, MarginAndSpacingComeOffTheCells)
{
    // 4 items, 2 x 2: (220 - 2 * 10 - 4) / 2 = 98 wide, (120 - 20 - 4) / 2 = 48 high, too wide a
    // cell, so a third column: (200 - 8) / 3 = 64 by 48, exactly the upper aspect bound.
    const QTabularGrid grid = tabularGrid(4, 220, 120, 10, 4);
    EXPECT_EQ(std::make_tuple(grid.rows, grid.cols, grid.cellWidth, grid.cellHeight),
              std::make_tuple(2, 3, 64, 48));
    const QTabularGrid none = tabularGrid(0, 300, 300, 0, 0);
    EXPECT_EQ(none.rows, 0);
    EXPECT_EQ(none.cols, 0);
}

// A widget owning a layout, counting the layout passes it is asked for.
class CountingWidget : public QWidget
{
public:
    int layoutRequests = 0;

protected:
    bool event(QEvent *pEvent) override
    {
        if (pEvent->type() == QEvent::LayoutRequest)
            ++layoutRequests;
        return QWidget::event(pEvent);
    }
};

class TabularLayoutTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        layout = new QTabularLayout(&owner);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }
    QWidget *addWidget(bool bVisible = true)
    {
        auto *pWidget = new QWidget(&owner);
        pWidget->setVisible(bVisible);
        layout->addWidget(pWidget);
        return pWidget;
    }

    CountingWidget owner;
    QTabularLayout *layout = nullptr;
};

TEST_F(TabularLayoutTest, HiddenWidgetsTakeNoCellAndItemsWithoutWidgetAlwaysDo)
{
    owner.setAttribute(Qt::WA_DontShowOnScreen);
    owner.show();
    QWidget *pFirst = addWidget();
    QWidget *pHidden = addWidget(false);
    pHidden->setGeometry(1, 2, 3, 4);
    auto *pSpacer = new QSpacerItem(5, 5);
    layout->addItem(pSpacer);
    QWidget *pLast = addWidget();

    // Three placed items in 300 x 600 swing between 2 x 2 and 3 x 1 until the passes run out,
    // ending as 3 rows x 1 column of 300 x 200.
    layout->setGeometry(QRect(10, 20, 300, 600));
    EXPECT_EQ(pFirst->geometry(), QRect(10, 20, 300, 200));
    EXPECT_EQ(pSpacer->geometry(), QRect(10, 220, 300, 200));
    EXPECT_EQ(pLast->geometry(), QRect(10, 420, 300, 200));
    EXPECT_EQ(pHidden->geometry(), QRect(1, 2, 3, 4));
}

TEST_F(TabularLayoutTest, OutOfRangeAccessChangesNothing)
{
    addWidget();
    addWidget();
    EXPECT_EQ(layout->itemAt(-1), nullptr);
    EXPECT_EQ(layout->itemAt(layout->count()), nullptr);
    EXPECT_EQ(layout->takeAt(layout->count()), nullptr);
    EXPECT_EQ(layout->takeAt(-1), nullptr);
    EXPECT_EQ(layout->count(), 2);

    QLayoutItem *pTaken = layout->takeAt(0);
    ASSERT_NE(pTaken, nullptr);
    EXPECT_EQ(layout->count(), 1);
    delete pTaken; // handed back to the caller
}

TEST_F(TabularLayoutTest, SizeHintIsTheLargestItemPlusMargins)
{
    layout->setContentsMargins(7, 7, 7, 7);
    EXPECT_EQ(layout->sizeHint(), QSize(14, 14));
    layout->addItem(new QSpacerItem(30, 10));
    layout->addItem(new QSpacerItem(10, 40));
    EXPECT_EQ(layout->sizeHint(), QSize(44, 54));
    EXPECT_EQ(layout->expandingDirections(), Qt::Horizontal | Qt::Vertical);
    EXPECT_FALSE(layout->hasHeightForWidth());
    EXPECT_EQ(layout->heightForWidth(123), 123);
}

TEST_F(TabularLayoutTest, AShownOwnerSettlesAfterOnePass)
{
    owner.setAttribute(Qt::WA_DontShowOnScreen);
    for (int i = 0; i < 6; ++i)
        addWidget();
    owner.resize(300, 600);
    owner.show();
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    const int iRequests = owner.layoutRequests;
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(owner.layoutRequests, iRequests);
    EXPECT_LT(iRequests, 5);
    EXPECT_EQ(layout->itemAt(5)->geometry(), QRect(150, 400, 150, 200));
}

TEST(TabularLayout, EmptyLayoutPlacesNothing)
{
    QTabularLayout layout;
    layout.setGeometry(QRect(0, 0, 100, 100));
    EXPECT_EQ(layout.count(), 0);
}

} // namespace
