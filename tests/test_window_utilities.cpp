/*
 * Runs the window helpers against real Qt widgets: the wait box, the composition calls with their
 * notifier, the dock widget and the main window pointer. The notifier behind instance() and the
 * main window pointer belong to the whole process, so what one test does to them can show in the
 * next. Tests that count registrations or send messages therefore build a notifier of their own,
 * and the dock test puts the pointer back to null.
 */
#include "app/quiravelDockWidget.h"
#include "app/quiravelMainWindowPointer.h"
#include "app/quiravelWaitWindow.h"
#include "app/quiravelWindowNotifier.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <array>
#include <memory>

namespace {

// Searches the box's children, so the box needs no accessor for its label. The result is null when
// there is no label, which the caller has to check.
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

    // The host is far larger than the box, so a layout able to stretch the box would show it here.
    host.resize(900, 700);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    EXPECT_EQ(box->size(), QSize(350, 100));

    // Asks for only 10 pixels more than the box in each direction; pending events are delivered
    // before the size is read.
    host.resize(360, 110);
    QApplication::processEvents();
    EXPECT_EQ(box->size(), QSize(350, 100));

    // The size also withstands a direct resize, so it does not rest on the layout alone.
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

    // A font set through a style sheet reaches font() only when the widget is polished, normally
    // at its first show. This host is never shown, so the polish is forced.
    label->ensurePolished();
    EXPECT_EQ(label->alignment(), Qt::AlignCenter);
    // family() gives the name that was asked for, not the font the system matched, so this holds
    // where no such font is installed.
    EXPECT_EQ(label->font().family(), QStringLiteral("MS Shell"));
    EXPECT_EQ(label->font().pointSize(), 11);
    EXPECT_TRUE(label->font().bold());
    EXPECT_FALSE(label->font().italic());

    // The empty text comes last to show that a label already filled can be cleared again.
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
    // QPointer turns null when its object is deleted, so a box destroyed by closing fails the
    // isNull() check below instead of being used afterwards.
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

// Looks through the top-level widgets, hidden ones included, because asking instance() would
// itself leave a notifier behind.
bool notifierExists()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (dynamic_cast<quiravelWindowNotifier *>(widget))
            return true;
    return false;
}

// Declared before any test that creates the process's notifier, so that its absence means
// something here.
TEST(Composition, WithoutDwmapiTheGlassCallsTouchNothing)
{
    if (resolveDwm())
        GTEST_SKIP() << "this system has dwmapi";
    EXPECT_FALSE(resolveDwm()); // the failed lookup is repeated, not remembered
    EXPECT_FALSE(isCompositionEnabled());

    struct Background
    {
        bool translucent;
        bool noSystemBackground;
    };
    // Both starting states are needed: from false alone, a call that clears the attributes would
    // go unnoticed, and from true alone, one that sets them.
    for (const Background before : {Background{false, false}, Background{true, true}}) {
        QWidget widget;
        // Turning WA_TranslucentBackground on also turns WA_NoSystemBackground on, so the second
        // attribute is set afterwards to have the last word.
        widget.setAttribute(Qt::WA_TranslucentBackground, before.translucent);
        widget.setAttribute(Qt::WA_NoSystemBackground, before.noSystemBackground);

        EXPECT_FALSE(extendFrameIntoClientArea(&widget));
        EXPECT_FALSE(enableBlurBehindWindow(&widget));

        EXPECT_EQ(widget.testAttribute(Qt::WA_TranslucentBackground), before.translucent);
        EXPECT_EQ(widget.testAttribute(Qt::WA_NoSystemBackground), before.noSystemBackground);
        // internalWinId() only reports the id; winId() would create the native window whose
        // absence is checked.
        EXPECT_EQ(widget.internalWinId(), WId(0)) << "no native window was asked for";
    }
    EXPECT_FALSE(notifierExists());
}

TEST(WindowNotifier, InstanceIsOneHiddenNativeWindow)
{
    quiravelWindowNotifier *first = instance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(instance(), first);
    EXPECT_TRUE(first->isWindow());
    EXPECT_EQ(first->parentWidget(), nullptr);
    EXPECT_FALSE(first->isVisible());
    // A widget that was never shown normally has no native window, so a non-zero id means one was
    // created on purpose.
    EXPECT_NE(first->internalWinId(), WId(0));
    EXPECT_TRUE(notifierExists());
}

// Counts the paint events of the object it is installed on. Returning false passes each event on,
// so the watched widget still paints.
class PaintCounter : public QObject
{
public:
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

TEST(WindowNotifier, CompositionChangeRefreshesEveryLivingRegistration)
{
    quiravelWindowNotifier notifier;
    QWidget twice;
    // Held on the heap so that it can be destroyed while it is still registered.
    auto gone = std::make_unique<QWidget>();
    QWidget once;
    notifier.addWidget(&twice);
    notifier.addWidget(gone.get());
    notifier.addWidget(&twice);
    notifier.addWidget(&once);
    gone.reset();

    // Four registrations less the destroyed widget leave 3: a widget added twice counts twice.
    EXPECT_EQ(notifier.compositionChanged(true), 3);
    EXPECT_TRUE(twice.testAttribute(Qt::WA_NoSystemBackground));
    EXPECT_TRUE(once.testAttribute(Qt::WA_NoSystemBackground));

    EXPECT_EQ(notifier.compositionChanged(false), 3);
    EXPECT_FALSE(twice.testAttribute(Qt::WA_NoSystemBackground));
    EXPECT_FALSE(once.testAttribute(Qt::WA_NoSystemBackground));

    // Switching on again still reaches 3, so a change to off drops no registration.
    EXPECT_EQ(notifier.compositionChanged(true), 3);
    EXPECT_TRUE(twice.testAttribute(Qt::WA_NoSystemBackground));
}

TEST(WindowNotifier, CompositionChangeRepaintsAShownWidget)
{
    quiravelWindowNotifier notifier;
    QWidget widget;
    widget.resize(120, 80);
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
    // Delivers the paints left over from showing the widget before the counter is installed, so
    // that they are not taken for the refresh.
    QApplication::processEvents();
    notifier.addWidget(&widget);

    PaintCounter counter;
    widget.installEventFilter(&counter);
    notifier.compositionChanged(false);
    // The repaint may arrive through the event loop, so the test waits up to two seconds and stops
    // at the first paint.
    EXPECT_TRUE(QTest::qWaitFor([&] { return counter.paints > 0; }, 2000));
    widget.removeEventFilter(&counter);
}

TEST(WindowNotifier, OtherNativeMessagesPassThroughUntouched)
{
    quiravelWindowNotifier notifier;
    QWidget widget;
    // Starts as true because a refresh with composition off clears this attribute, which makes a
    // wrongly handled message visible.
    widget.setAttribute(Qt::WA_NoSystemBackground, true);
    notifier.addWidget(&widget);

    std::array<unsigned char, 64> message{};
    message[0] = 0x1e; // nothing the notifier knows, read as any platform's message
    qintptr result = 0;
    EXPECT_FALSE(notifier.nativeEvent(QByteArrayLiteral("xcb_generic_event_t"), message.data(),
                                      &result));
    EXPECT_TRUE(widget.testAttribute(Qt::WA_NoSystemBackground));
}

TEST(DockWidget, BelongsToTheMainWindowWithAnElevenPointTitle)
{
    QMainWindow window;
    // The pointer is set only while the dock is constructed, so the parent found below must have
    // been taken in the constructor. That parent also deletes the dock.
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
    // Created with new so that it can be deleted while the pointer still refers to it; nobody
    // resets the pointer by hand.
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
