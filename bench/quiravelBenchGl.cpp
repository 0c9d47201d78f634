// quiravel-bench-gl: the OpenGL slice renderer on the machine's OpenGL (Mesa llvmpipe here).
// Needs an X display: xvfb-run -a -s "-screen 0 1280x1024x24" build/bin/quiravel-bench-gl
//
// - Frame/<view>: one OpenGL-mode frame of a 128^3 ball at 800 x 600: the slices into the
//   off-screen buffers, then the result drawn into the target, to completion (glFinish).
//   Views: 0 oblique (about 1700 slices), 1 face-on (1024 slices). Counters: slices and
//   slices per second. Frame/<view>/64 draws into a 64 x 48 viewport instead: nearly no
//   fragments, so it shows the fixed cost per slice (state changes, draw calls, flushes).
//   Where the time goes on llvmpipe (perf): about nine tenths in the fragment shader (eight
//   filtered light taps, two exact fetches, a 3D and a table sample per fragment); the rest is
//   the flush llvmpipe makes before each slice, which reads what the one before wrote.
// - VolumeUpload: a changed 128^3 volume into the 3D texture (done once per new blend).
// - UnchangedLookupTable: handing over the same table again; it must cost no upload.

#include "app/quiravelResources.h"
#include "render/quiravelRendererGL.h"
#include "quiravelBenchmarkMain.h"
#include "support/quiravelSliceTestSupport.h"

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QOpenGLFunctions_2_0>

#include <cstdio>

namespace {

constexpr int kWidth = 800, kHeight = 600, kVoxels = 128;

struct Scene
{
    quiravelGLTarget target;
    quiravelRendererGL renderer;
    QVector<float> voxels;
    QVector<float> table;
    bool bReady = false;
};

Scene *scene()
{
    static Scene *s_pScene = nullptr;
    if (s_pScene)
        return s_pScene;
    s_pScene = new Scene;
    if (!s_pScene->target.create(kWidth, kHeight))
        return s_pScene;
    s_pScene->renderer.initialize(QString());
    s_pScene->voxels = quiravelBallVolume(kVoxels);
    s_pScene->table = quiravelRampLookupTable();
    s_pScene->renderer.uploadVolume(kVoxels, kVoxels, kVoxels, s_pScene->voxels.constData());
    s_pScene->renderer.setLookupTable(s_pScene->table.constData(), 512);
    s_pScene->bReady = s_pScene->renderer.isLinked();
    return s_pScene;
}

QMatrix4x4 view(int iView)
{
    if (iView == 0)
        return quiravelObliqueModelView(kVoxels);
    QMatrix4x4 m;
    m.translate(0.0f, 0.0f, -2.2f * kVoxels);
    m.translate(-0.5f * kVoxels, -0.5f * kVoxels, -0.5f * kVoxels);
    return m;
}

void renderFrame(Scene *pScene, const QMatrix4x4 &projection, const QMatrix4x4 &modelView)
{
    quiravelSliceFrame frame;
    frame.pProjection = projection.constData();
    frame.pModelView = modelView.constData();
    frame.iWidth = frame.iHeight = frame.iDepth = kVoxels;
    frame.uTargetFramebuffer = pScene->target.framebuffer();
    pScene->renderer.render(frame);
    quiravelRendererGL::drawTexture(pScene->renderer.resultTexture(), true);
}

void Frame(benchmark::State &state)
{
    Scene *pScene = scene();
    if (!pScene->bReady) {
        state.SkipWithError("no OpenGL context or shaders");
        return;
    }
    const int iWidth = state.range(1) ? int(state.range(1)) : kWidth;
    const int iHeight = iWidth * kHeight / kWidth;
    pScene->target.functions()->glViewport(0, 0, iWidth, iHeight);
    const QMatrix4x4 projection = quiravelPerspective(iWidth, iHeight);
    const QMatrix4x4 modelView = view(int(state.range(0)));
    renderFrame(pScene, projection, modelView); // slice buffers sized outside the timing
    pScene->target.functions()->glFinish();
    for (auto _ : state) {
        renderFrame(pScene, projection, modelView);
        pScene->target.functions()->glFinish();
    }
    const int iSlices = pScene->renderer.lastSliceCount();
    state.counters["slices"] = iSlices;
    state.counters["slices_per_s"] = benchmark::Counter(iSlices, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(Frame)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 64})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

void VolumeUpload(benchmark::State &state)
{
    Scene *pScene = scene();
    if (!pScene->bReady) {
        state.SkipWithError("no OpenGL context or shaders");
        return;
    }
    for (auto _ : state) {
        pScene->renderer.uploadVolume(kVoxels, kVoxels, kVoxels, pScene->voxels.constData());
        pScene->target.functions()->glFinish();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(pScene->voxels.size()) * 4);
}
BENCHMARK(VolumeUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

void UnchangedLookupTable(benchmark::State &state)
{
    Scene *pScene = scene();
    for (auto _ : state)
        pScene->renderer.setLookupTable(pScene->table.constData(), 512);
}
BENCHMARK(UnchangedLookupTable);

} // namespace

int main(int argc, char **argv)
{
    quiravelBenchmarkInitialize(&argc, argv,
                                QStringLiteral("The OpenGL slice renderer on the machine's OpenGL; needs an X display."),
                                true);
    QGuiApplication app(argc, argv);
    quiravelInitResources();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
