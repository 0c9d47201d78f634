// quiravel-bench-drag: a camera drag in the 3D viewer on the CUDA path, through the viewer's
// mouse events and its interactor: the frames per second while the mouse moves and the time
// from the release to the full picture. One run of a generated 256^3 volume at 1920 x 1080 by
// default, on all of the machine's compute threads.
// Needs an X display at least as large as the view:
//   xvfb-run -a -s "-screen 0 1920x1200x24" build/bin/quiravel-bench-drag [drags]
//
// Each drag holds the left button for --seconds and moves the mouse every 8 ms along a
// circle, as a hand does; it prints the frames per second during the drag (frames the viewer
// put on screen with a picture newer than the frame before), the image size they were cast at, and the milliseconds from the release until the picture of
// the view's full size is on screen; then the medians. --full-size keeps every cast at the
// view's size (the behaviour before the camera moved on smaller images), for comparison.
// --ramp through (the default) gives every entry of the table an opacity of at most 0.01, so
// that rays run through the whole box as in quiravel-bench-render, the costly case; --ramp
// opaque is the tests' ramp, whose rays end early.

#include "app/quiravelResources.h"
#include "data/quiravelCacheDescription.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelEnvironment.h"
#include "ensemble/quiravelEnsembleWriter.h"
#include "render/quiravelInteractor.h"
#include "render/quiravelRenderer.h"
#include "render/quiravelViewerWidget.h"
#include "quiravelCommandLine.h"
#include "support/quiravelSliceTestSupport.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

namespace {

void sendMouse(QWidget *pWidget, QEvent::Type type, Qt::MouseButton button, const QPointF &pos)
{
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Qt::LeftButton);
    QMouseEvent event(type, pos, pWidget->mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(pWidget, &event);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A camera drag in the 3D viewer (CUDA path): frames per second while the mouse moves and the time from "
        "the release to the full picture; needs an X display at least as large as the view."));
    parser.addPositionalArgument(QStringLiteral("drags"), QStringLiteral("Timed drags (default 5)."),
                                 QStringLiteral("[drags]"));
    const QCommandLineOption viewOption(QStringLiteral("view"), QStringLiteral("View size (default 1920x1080)."),
                                        QStringLiteral("WxH"), QStringLiteral("1920x1080"));
    const QCommandLineOption volumeOption(QStringLiteral("volume"),
                                          QStringLiteral("Voxels a side of the volume (default 256)."),
                                          QStringLiteral("N"), QStringLiteral("256"));
    const QCommandLineOption secondsOption(QStringLiteral("seconds"),
                                           QStringLiteral("Length of each drag (default 3)."),
                                           QStringLiteral("S"), QStringLiteral("3"));
    const QCommandLineOption fullOption(QStringLiteral("full-size"),
                                        QStringLiteral("Every cast at the view's size, also while the camera moves."));
    const QCommandLineOption rampOption(QStringLiteral("ramp"),
                                        QStringLiteral("Table: through (default) or opaque."), QStringLiteral("NAME"),
                                        QStringLiteral("through"));
    parser.addOptions({viewOption, volumeOption, secondsOption, fullOption, rampOption});
    quiravelCommandLine commandLine(parser);
    commandLine.setMaxPositional(1);
    commandLine.passQtGuiOptions();
    commandLine.read(argc, argv);

    const QStringList view = parser.value(viewOption).split(QLatin1Char('x'));
    const int iViewWidth = view.size() == 2 ? view[0].toInt() : 0, iViewHeight = view.size() == 2 ? view[1].toInt() : 0;
    if (iViewWidth <= 0 || iViewHeight <= 0)
        commandLine.fail(QStringLiteral("--view takes WxH"));
    const int iVolume = parser.value(volumeOption).toInt();
    if (iVolume < 2 || iVolume > 1024)
        commandLine.fail(QStringLiteral("--volume takes 2 to 1024"));
    bool bSeconds = false;
    const double dSeconds = parser.value(secondsOption).toDouble(&bSeconds);
    if (!bSeconds || dSeconds <= 0.0)
        commandLine.fail(QStringLiteral("--seconds takes a positive number"));
    const QString sRamp = parser.value(rampOption);
    if (sRamp != QLatin1String("through") && sRamp != QLatin1String("opaque"))
        commandLine.fail(QStringLiteral("--ramp knows through and opaque"));
    const QStringList positional = parser.positionalArguments();
    const int iDrags = positional.isEmpty() ? 5 : std::max(1, positional.constFirst().toInt());
    if (parser.isSet(fullOption))
        qputenv("QUIRAVEL_MOVING_FRAME_MS", "1e12");

    QApplication app(argc, argv);
    quiravelInitResources();
    QTemporaryDir dir;
    quiravelEnsembleSpec spec;
    spec.outDir = dir.filePath(QStringLiteral("ensemble"));
    spec.runs = 1;
    spec.frames = 2;
    spec.width = spec.height = spec.depth = iVolume;
    QString sError;
    if (!writeEnsemble(spec, sError)) {
        std::fprintf(stderr, "%s\n", qPrintable(sError));
        return 1;
    }
    quiravelEnvironment environment;
    quiravelCacheDescription run;
    quiravelCacheDescription::read(
        QDir(QDir(spec.outDir).filePath(QStringLiteral("0"))).filePath(runBaseName(0) + QStringLiteral(".xml")), run);
    environment.dataModel()->addSequence(run);
    QCoreApplication::processEvents();
    QVector<float> table = quiravelRampLookupTable();
    if (sRamp == QLatin1String("through"))
        for (int i = 0; i < 512; ++i)
            table[i * 4 + 3] = 0.01f * float(i) / 511.0f;
    environment.setLookupTable(0, QVector<float4>(reinterpret_cast<const float4 *>(table.constData()),
                                                  reinterpret_cast<const float4 *>(table.constData()) + 512));
    environment.setReady(true);
    quiravelViewerWidget viewer(&environment, nullptr);
    viewer.resize(iViewWidth, iViewHeight);
    auto *pInteractor = new quiravelInteractor;
    viewer.addInteractor(pInteractor);
    auto *pRenderer = new quiravelRenderer;
    viewer.addRenderer(pRenderer);
    viewer.show();
    environment.setCurrentSequenceIndex(0);
    environment.setCurrentTime(spec.startTime);

    const QSize full = viewer.size() * viewer.devicePixelRatio();
    const auto settled = [&] {
        return !pRenderer->isBuffering() && !pRenderer->isRendering() && !pRenderer->isRenderRequested();
    };
    const auto waitFor = [](const auto &condition, int iMs) {
        QElapsedTimer timer;
        timer.start();
        while (!condition() && timer.elapsed() < iMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return condition();
    };
    if (!waitFor([&] { return settled() && pRenderer->displayedImageSize() == full; }, 120000)) {
        std::fprintf(stderr, "no picture of %d x %d (is the display large enough?)\n", full.width(), full.height());
        return 1;
    }
    std::printf("view %d x %d, volume %d^3, table %s, %s\n", full.width(), full.height(), iVolume, qPrintable(sRamp),
                parser.isSet(fullOption) ? "every cast at full size" : "smaller casts while the camera moves");

    {
        // The paint alone: how many frames the viewer swaps per second with nothing new to cast.
        int iSwapped = 0;
        QObject::connect(&viewer, &QOpenGLWidget::frameSwapped, [&] {
            ++iSwapped;
            viewer.update();
        });
        QElapsedTimer clock;
        clock.start();
        viewer.update();
        while (clock.elapsed() < 2000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QObject::disconnect(&viewer, &QOpenGLWidget::frameSwapped, nullptr, nullptr);
        std::printf("paint alone: %.1f frames/s\n", iSwapped * 1000.0 / clock.elapsed());
    }
    std::vector<double> rates, releases;
    const QPointF centre(iViewWidth / 2.0, iViewHeight / 2.0);
    const double dRadius = std::min(iViewWidth, iViewHeight) / 4.0;
    for (int iDrag = 0; iDrag < iDrags; ++iDrag) {
        std::map<std::pair<int, int>, int> sizes; // pictures by size
        double dAngle = 0.0;
        sendMouse(&viewer, QEvent::MouseButtonPress, Qt::LeftButton, centre + QPointF(dRadius, 0.0));
        QTimer mover;
        mover.setInterval(8);
        QObject::connect(&mover, &QTimer::timeout, [&] {
            dAngle += 0.05;
            sendMouse(&viewer, QEvent::MouseMove, Qt::NoButton,
                      centre + QPointF(dRadius * std::cos(dAngle), dRadius * std::sin(dAngle)));
        });
        int iShown = pRenderer->shownCount();
        // Frames on screen with a newer picture than the one before.
        int iFrames = 0, iPainted = iShown;
        const QMetaObject::Connection swaps = QObject::connect(&viewer, &QOpenGLWidget::frameSwapped, [&] {
            if (pRenderer->shownCount() != iPainted) {
                iPainted = pRenderer->shownCount();
                ++iFrames;
            }
        });
        QElapsedTimer drag;
        drag.start();
        mover.start();
        while (drag.elapsed() < qint64(dSeconds * 1000.0)) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (pRenderer->shownCount() != iShown) {
                iShown = pRenderer->shownCount();
                const QSize size = pRenderer->displayedImageSize();
                ++sizes[{size.width(), size.height()}];
            }
        }
        mover.stop();
        const double dDragMs = drag.nsecsElapsed() / 1e6;
        QObject::disconnect(swaps);
        QElapsedTimer release;
        release.start();
        sendMouse(&viewer, QEvent::MouseButtonRelease, Qt::LeftButton,
                  centre + QPointF(dRadius * std::cos(dAngle), dRadius * std::sin(dAngle)));
        if (!waitFor([&] { return settled() && !pRenderer->isDisplayedCoarse() && pRenderer->displayedImageSize() == full; },
                     120000)) {
            std::fprintf(stderr, "no full picture after the release\n");
            return 1;
        }
        const double dReleaseMs = release.nsecsElapsed() / 1e6;
        std::pair<int, int> common(0, 0);
        int iCommon = 0;
        for (const auto &entry : sizes)
            if (entry.second > iCommon) {
                common = entry.first;
                iCommon = entry.second;
            }
        rates.push_back(1000.0 * iFrames / dDragMs);
        releases.push_back(dReleaseMs);
        std::printf("drag %d: %.1f frames/s (%d in %.0f ms), mostly %d x %d, full picture %.0f ms after the release "
                    "(cast %.1f ns per pixel + %.1f ms, %.1f ms besides)\n",
                    iDrag + 1, rates.back(), iFrames, dDragMs, common.first, common.second, dReleaseMs,
                    pRenderer->castCost().dNanosecondsPerPixel, pRenderer->castCost().dFixedMs,
                    pRenderer->castCost().dOverheadMs);
        waitFor([] { return false; }, 300); // the machine settles between drags
    }
    std::printf("median: %.1f frames/s during the drag, full picture %.0f ms after the release (%d drags)\n",
                median(rates), median(releases), iDrags);
    return 0;
}
