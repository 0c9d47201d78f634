/*
 * Looks up three functions of the Windows dwmapi library at run time and uses them to extend a
 * widget's frame or blur what lies behind it. A widget for which the call succeeds is registered
 * with the one notifier that instance() returns. That notifier owns a native window, receives the
 * message about a composition change there and repaints the registered widgets. Where the library
 * cannot be loaded, the calls return false.
 */
#include "app/quiravelWindowNotifier.h"

#include <QLibrary>

#include <utility>

#ifdef Q_OS_WIN
#include <windows.h>
// Has to match the library's calling convention; on 32-bit Windows a mismatch would corrupt the
// stack.
#define QUIRAVEL_DWM_CALL __stdcall
#else
#define QUIRAVEL_DWM_CALL
#endif

namespace {

// The dwmapi types, spelled out so that no Windows header is needed for the calls.
using DwmResult = qint32; // HRESULT: negative on failure
using DwmBool = int;      // BOOL

// Passed to the library by pointer, so the order and size of the fields are fixed: right comes
// before top.
struct DwmMargins
{
    int left;
    int right;
    int top;
    int bottom;
};

struct DwmBlurBehind
{
    quint32 flags;
    DwmBool enable;
    void *blurRegion;
    DwmBool transitionOnMaximized;
};

constexpr quint32 kBlurBehindEnable = 0x1;       // DWM_BB_ENABLE
constexpr unsigned kCompositionChanged = 0x031E; // WM_DWMCOMPOSITIONCHANGED

using IsCompositionEnabledCall = DwmResult(QUIRAVEL_DWM_CALL *)(DwmBool *);
using ExtendFrameIntoClientAreaCall = DwmResult(QUIRAVEL_DWM_CALL *)(void *, const DwmMargins *);
using EnableBlurBehindWindowCall = DwmResult(QUIRAVEL_DWM_CALL *)(void *, const DwmBlurBehind *);

// Null until resolveDwm finds them. The other two can stay null when this one is found, so their
// callers test them separately.
IsCompositionEnabledCall gIsCompositionEnabled = nullptr;
ExtendFrameIntoClientAreaCall gExtendFrameIntoClientArea = nullptr;
EnableBlurBehindWindowCall gEnableBlurBehindWindow = nullptr;

void *nativeHandle(QWidget *widget)
{
    // Asking for the id creates the native window when there is none yet.
    return reinterpret_cast<void *>(widget->winId());
}

} // namespace

quiravelWindowNotifier::quiravelWindowNotifier()
    : QWidget(nullptr, Qt::WindowFlags())
{
    // Creates the native window now. This widget is not shown here, and without a window it would
    // receive no system messages.
    winId();
}

quiravelWindowNotifier::~quiravelWindowNotifier() = default;

void quiravelWindowNotifier::addWidget(QWidget *widget)
{
    m_widgets.append(widget);
}

int quiravelWindowNotifier::compositionChanged(bool enabled)
{
    int refreshed = 0;
    for (const QPointer<QWidget> &widget : std::as_const(m_widgets)) {
        // The pointer turns null when its widget is deleted elsewhere. Such entries are skipped
        // and not counted: three entries with one deleted return 2.
        if (!widget)
            continue;
        // With composition on, Qt must not fill the background, or it would cover the effect; with
        // it off, the normal background returns.
        widget->setAttribute(Qt::WA_NoSystemBackground, enabled);
        widget->update();
        ++refreshed;
    }
    return refreshed;
}

bool quiravelWindowNotifier::nativeEvent(const QByteArray &eventType, void *message,
                                         qintptr *result)
{
#ifdef Q_OS_WIN
    // The type is tested first because message points to a MSG only for that type. The event still
    // goes on to QWidget below.
    if (eventType == "windows_generic_MSG"
        && static_cast<const MSG *>(message)->message == kCompositionChanged)
        compositionChanged(isCompositionEnabled());
#else
    Q_UNUSED(kCompositionChanged);
#endif
    return QWidget::nativeEvent(eventType, message, result);
}

bool resolveDwm()
{
    // This pointer doubles as the mark that the lookup has succeeded, so later calls skip it.
    if (!gIsCompositionEnabled) {
        // The library stays loaded: QLibrary does not unload on destruction. Where it does
        // not exist the lookup is simply tried again on the next call.
        QLibrary library(QStringLiteral("dwmapi"));
        gIsCompositionEnabled =
            reinterpret_cast<IsCompositionEnabledCall>(library.resolve("DwmIsCompositionEnabled"));
        gExtendFrameIntoClientArea = reinterpret_cast<ExtendFrameIntoClientAreaCall>(
            library.resolve("DwmExtendFrameIntoClientArea"));
        gEnableBlurBehindWindow = reinterpret_cast<EnableBlurBehindWindowCall>(
            library.resolve("DwmEnableBlurBehindWindow"));
    }
    return gIsCompositionEnabled != nullptr;
}

bool isCompositionEnabled()
{
    if (!resolveDwm())
        return false;
    DwmBool enabled = 0;
    // The result code is tested before the flag, which means something only when the call
    // succeeded.
    return gIsCompositionEnabled(&enabled) >= 0 && enabled != 0;
}

bool extendFrameIntoClientArea(QWidget *widget)
{
    if (!resolveDwm())
        return false;
    // Negative margins ask for the frame to cover the whole window.
    const DwmMargins wholeClientArea = {-1, -1, -1, -1};
    const bool extended = gExtendFrameIntoClientArea
        && gExtendFrameIntoClientArea(nativeHandle(widget), &wholeClientArea) >= 0;
    if (extended)
        instance()->addWidget(widget);
    // A failed call also clears the attribute, so the widget is painted opaque. The early return
    // above leaves it untouched.
    widget->setAttribute(Qt::WA_TranslucentBackground, extended);
    return extended;
}

bool enableBlurBehindWindow(QWidget *widget)
{
    if (!resolveDwm())
        return false;
    widget->setAttribute(Qt::WA_TranslucentBackground, true);
    widget->setAttribute(Qt::WA_NoSystemBackground, true);
    // The flags mark only the enable field as valid, so the null region and the last 0 are not
    // read.
    const DwmBlurBehind blur = {kBlurBehindEnable, 1, nullptr, 0};
    if (!gEnableBlurBehindWindow || gEnableBlurBehindWindow(nativeHandle(widget), &blur) < 0)
        return false;
    instance()->addWidget(widget);
    return true;
}

quiravelWindowNotifier *instance()
{
    // Created on first use, which needs an existing QApplication, and never deleted. A static
    // widget object would be destroyed only after main returns, when the application object is
    // usually gone.
    static quiravelWindowNotifier *const notifier = new quiravelWindowNotifier;
    return notifier;
}
