#pragma once

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QWidget>

// Keeps glass widgets right when the user switches desktop composition on or off. There is
// one per process (see instance()): a native window that is never shown, so that it
// receives the system's broadcast messages.
class quiravelWindowNotifier : public QWidget
{
public:
    quiravelWindowNotifier();
    ~quiravelWindowNotifier() override;

    // A widget registered twice is refreshed twice; registrations are never removed.
    void addWidget(QWidget *widget);

    // What a composition change does: every registered widget that still exists gets
    // Qt::WA_NoSystemBackground set to `enabled` and is repainted. Returns how many were.
    int compositionChanged(bool enabled);

    // Reacts to the composition-changed message; never consumes a message.
    bool nativeEvent(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    QList<QPointer<QWidget>> m_widgets;
};

// The desktop-composition calls of the system library "dwmapi", looked up at run time.
// Without that library (anywhere but Windows) they report false and leave widgets alone.

// Looks the entry points up; true when the composition query is available.
bool resolveDwm();
bool isCompositionEnabled();
// Glass over the whole client area of the widget's window.
bool extendFrameIntoClientArea(QWidget *widget);
// The background behind the widget's window blurred.
bool enableBlurBehindWindow(QWidget *widget);
// The process's notifier, created on first use and never destroyed.
quiravelWindowNotifier *instance();
