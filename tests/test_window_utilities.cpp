#include "app/quiravelDockWidget.h"
#include "app/quiravelMainWindowPointer.h"
#include "app/quiravelWaitWindow.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <array>

namespace {

QLabel *labelOf(quiravelWaitWindow &box)
{
    return box.findChild<QLabel *>();
}

TEST(WaitWindow, StaysA350By100ChildWhateverItsLayoutAsks)
{
    QWidget host;
    auto *layout = new QVBoxLayout(&host);
    auto *box = new quiravelWaitWindow(&host);
    layout->addWidget(box);
    EXPECT_FALSE(box->isWindow());
    EXPECT_EQ(box->parentWidget(), &host);

    host.resize(900, 700);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    EXPECT_EQ(box->size(), QSize(350, 100));

    host.resize(360, 110);
    QApplication::processEvents();
    EXPECT_EQ(box->size(), QSize(350, 100));

    box->resize(500, 300);
    EXPECT_EQ(box->size(), QSize(350, 100));
}

TEST(WaitWindow, LabelStartsEmptyThenShowsWhatIsSet)
{
    QWidget host;
    quiravelWaitWindow box(&host);
    QLabel *label = labelOf(box);
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->text().isEmpty());

    label->ensurePolished();
    EXPECT_EQ(label->alignment(), Qt::AlignCenter);
    EXPECT_EQ(label->font().family(), QStringLiteral("MS Shell"));
    EXPECT_EQ(label->font().pointSize(), 11);
    EXPECT_TRUE(label->font().bold());
    EXPECT_FALSE(label->font().italic());

    const std::array<QString, 3> texts = {QStringLiteral("Loading Data. Please wait ..."),
                                          QStringLiteral("Processing Data. Please wait ..."),
                                          QString()};
    for (const QString &text : texts) {
        box.setLabelTextEvent(text);
        EXPECT_EQ(label->text(), text);
    }
}

TEST(WaitWindow, ClosingHidesButKeepsTheBox)
{
    QWidget host;
    QPointer<quiravelWaitWindow> box = new quiravelWaitWindow(&host);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    ASSERT_TRUE(box->isVisible());

    box->closeWindowEvent();
    QApplication::processEvents();
    ASSERT_FALSE(box.isNull());
    EXPECT_FALSE(box->isVisible());

    box->show();
    EXPECT_TRUE(box->isVisible());
}

TEST(DockWidget, BelongsToTheMainWindowWithAnElevenPointTitle)
{
    QMainWindow window;
    setQuiravelMainWindowPointer(&window);
    auto *dock = new quiravelDockWidget(QStringLiteral("  Timeline  "), Qt::WindowFlags());
    setQuiravelMainWindowPointer(nullptr);

    EXPECT_EQ(dock->parentWidget(), &window);
    EXPECT_FALSE(dock->isWindow());
    EXPECT_EQ(dock->windowTitle(), QStringLiteral("  Timeline  "));
    EXPECT_EQ(dock->styleSheet(), QStringLiteral("QDockWidget::title { font: 11pt;}"));
}

TEST(MainWindowPointer, ForgetsAWindowThatIsGone)
{
    auto *window = new QMainWindow;
    setQuiravelMainWindowPointer(window);
    EXPECT_EQ(quiravelMainWindowPointer(), window);
    delete window;
    EXPECT_EQ(quiravelMainWindowPointer(), nullptr);

    // Without a main window a dock is made without a parent.
    quiravelDockWidget dock(QStringLiteral("  Clusters  "), Qt::WindowFlags());
    EXPECT_EQ(dock.parentWidget(), nullptr);
}

} // namespace
