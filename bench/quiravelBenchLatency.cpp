// quiravel-bench-latency: from setCurrentTime to the picture in the 3D viewer, with every
// volume already resident: 4 weighted runs of 128^3, the CUDA path at 800 x 600.
// Needs an X display: xvfb-run -a -s "-screen 0 1280x1024x24" build/bin/quiravel-bench-latency [repeats]
//
// Prints the median and p90 in ms and the medians of the stages. A pass here fetches 8 resident volumes, finds them on the
// GPU, blends them, copies the result, and the ray caster draws it. With --busy MS, a job of MS
// milliseconds is queued on another stream before each pass (as thumbnail blends are), and the
// longest the GUI thread stayed in one turn of its event loop is printed too: the window must
// not wait for it. With --camera, each measurement is a camera change instead (the viewer's
// model-view matrix, between two views, as a preset button gives it): from the new matrix to
// the ray caster's picture of it, the blend staying as it is.

#include "app/quiravelResources.h"
#include "data/quiravelCacheDescription.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelEnvironment.h"
#include "ensemble/quiravelEnsembleWriter.h"
#include "render/quiravelRenderer.h"
#include "render/quiravelViewerWidget.h"
#include "quiravelCommandLine.h"
#include "support/quiravelSliceTestSupport.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <cuda_runtime.h>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "From setCurrentTime to the picture in the 3D viewer, every volume resident; needs an X display."));
    parser.addPositionalArgument(QStringLiteral("repeats"), QStringLiteral("Timed passes (default 20, at least 2)."),
                                 QStringLiteral("[repeats]"));
    const QCommandLineOption busyOption(QStringLiteral("busy"),
                                        QStringLiteral("A job of MS milliseconds on another stream before each pass."),
                                        QStringLiteral("MS"), QStringLiteral("0"));
    parser.addOption(busyOption);
    const QCommandLineOption cameraOption(QStringLiteral("camera"),
                                          QStringLiteral("Camera changes instead of time changes."));
    parser.addOption(cameraOption);
    quiravelCommandLine commandLine(parser);
    commandLine.setMaxPositional(1);
    commandLine.passQtGuiOptions();
    commandLine.read(argc, argv);
    const QStringList positional = parser.positionalArguments();

    bool bBusyValid = false;
    int iBusyMs = parser.value(busyOption).toInt(&bBusyValid);
    if (!bBusyValid || iBusyMs < 0)
        commandLine.fail(QStringLiteral("--busy takes milliseconds, 0 or more"));

    QApplication app(argc, argv);
    quiravelInitResources();
    cudaStream_t busy = nullptr;
    if (iBusyMs > 0)
        cudaStreamCreate(&busy);
    const int iRepeats = positional.isEmpty() ? 20 : std::max(2, atoi(positional.constFirst().toLocal8Bit().constData()));
    QTemporaryDir dir;
    quiravelEnsembleSpec spec;
    spec.outDir = dir.filePath(QStringLiteral("ensemble"));
    spec.runs = 4;
    spec.frames = 3;
    spec.width = spec.height = spec.depth = 128;
    QString sError;
    if (!writeEnsemble(spec, sError)) {
        std::fprintf(stderr, "%s\n", qPrintable(sError));
        return 1;
    }
    quiravelEnvironment environment;
    for (int iRun = 0; iRun < spec.runs; ++iRun) {
        quiravelCacheDescription run;
        const QString sRunDir = QDir(spec.outDir).filePath(QString::number(iRun));
        quiravelCacheDescription::read(QDir(sRunDir).filePath(runBaseName(iRun) + QStringLiteral(".xml")), run);
        environment.dataModel()->addSequence(run);
    }
    QCoreApplication::processEvents();
    const QVector<float> table = quiravelRampLookupTable();
    environment.setLookupTable(0, QVector<float4>(reinterpret_cast<const float4 *>(table.constData()),
                                                  reinterpret_cast<const float4 *>(table.constData()) + 512));
    quiravelViewerWidget viewer(&environment, nullptr);
    viewer.resize(800, 600);
    auto *pRenderer = new quiravelRenderer;
    viewer.addRenderer(pRenderer);
    viewer.show();
    viewer.setProjectionMatrix(quiravelPerspective(800, 600));
    viewer.setModelViewMatrix(quiravelObliqueModelView(128));
    quiravelWeights weights;
    for (int iRun = 0; iRun < spec.runs; ++iRun)
        weights.insert(iRun, 1.0 + iRun);
    environment.setCurrentSequenceWeights(weights);

    // One measurement: until the pass has started, until it has ended, until the picture is drawn.
    struct Stages
    {
        double dStarted = 0, dBlended = 0, dShown = 0, dLongestTurn = 0;
    };
    const auto waitForPicture = [&](int iTime) {
        Stages stages;
        if (busy)
            cudaLaunchHostFunc(
                busy, [](void *pMs) { QThread::msleep(static_cast<unsigned long>(*static_cast<int *>(pMs))); }, &iBusyMs);
        QElapsedTimer timer;
        timer.start();
        const int iPasses = pRenderer->passCount();
        environment.setCurrentTime(iTime);
        bool bStarted = false, bBlended = false;
        double dLast = timer.nsecsElapsed() / 1e6;
        while (pRenderer->passCount() == iPasses || pRenderer->isBuffering() || pRenderer->isRendering() ||
               pRenderer->isRenderRequested() || pRenderer->displayedTexture() == 0) {
            QCoreApplication::processEvents();
            const double dNow = timer.nsecsElapsed() / 1e6;
            stages.dLongestTurn = std::max(stages.dLongestTurn, dNow - dLast);
            dLast = dNow;
            if (!bStarted && pRenderer->isBuffering()) {
                bStarted = true;
                stages.dStarted = dNow;
            }
            if (bStarted && !bBlended && !pRenderer->isBuffering()) {
                bBlended = true;
                stages.dBlended = dNow;
            }
        }
        stages.dShown = timer.nsecsElapsed() / 1e6;
        if (busy)
            cudaStreamSynchronize(busy); // no job is left for the next pass
        return stages;
    };
    const bool bCamera = parser.isSet(cameraOption);
    // One camera change: until its picture has been cast and copied.
    const auto waitForCameraPicture = [&](const QMatrix4x4 &matModelView) {
        Stages stages;
        QElapsedTimer timer;
        timer.start();
        const int iRenders = pRenderer->renderCount();
        viewer.setModelViewMatrix(matModelView);
        double dLast = 0.0;
        while (pRenderer->renderCount() == iRenders || pRenderer->isBuffering() || pRenderer->isRendering() ||
               pRenderer->isRenderRequested()) {
            QCoreApplication::processEvents();
            const double dNow = timer.nsecsElapsed() / 1e6;
            stages.dLongestTurn = std::max(stages.dLongestTurn, dNow - dLast);
            dLast = dNow;
        }
        stages.dShown = timer.nsecsElapsed() / 1e6;
        return stages;
    };
    QMatrix4x4 views[2] = {quiravelObliqueModelView(128), quiravelObliqueModelView(128)};
    views[1].rotate(45.0f, 0.0f, 1.0f, 0.0f);
    const int iTimes[2] = {spec.startTime + spec.timePerFrame / 4, spec.startTime + 3 * spec.timePerFrame / 4};
    // Both times once, so that their 8 volumes are resident on the host and the GPU.
    waitForPicture(iTimes[0]);
    waitForPicture(iTimes[1]);
    std::vector<double> started, blended, shown, turns;
    if (bCamera) {
        waitForCameraPicture(views[1]);
        waitForCameraPicture(views[0]);
    }
    for (int i = 0; i < iRepeats; ++i) {
        const Stages stages = bCamera ? waitForCameraPicture(views[(i + 1) % 2]) : waitForPicture(iTimes[i % 2]);
        started.push_back(stages.dStarted);
        blended.push_back(stages.dBlended);
        shown.push_back(stages.dShown);
        turns.push_back(stages.dLongestTurn);
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::vector<double> sorted = shown;
    std::sort(sorted.begin(), sorted.end());
    std::printf("%s to picture, %d runs of %d^3 at 800 x 600: median %.1f ms, p90 %.1f ms (%d repeats)\n",
                bCamera ? "camera change" : "setCurrentTime", spec.runs, spec.width, sorted[sorted.size() / 2],
                sorted[sorted.size() * 9 / 10], iRepeats);
    std::printf("medians: pass started %.1f ms, blend ended %.1f ms, picture %.1f ms\n", median(started),
                median(blended), median(shown));
    std::printf("longest turn of the event loop: median %.1f ms, largest %.1f ms (a %d ms job on another stream)\n",
                median(turns), *std::max_element(turns.begin(), turns.end()), iBusyMs);
    if (busy)
        cudaStreamDestroy(busy);
    return 0;
}
