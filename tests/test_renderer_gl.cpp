// The OpenGL slice renderer: the slice plan, and on Mesa under Xvfb its shaders, buffers,
// table and picture.

#include "app/quiravelResources.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelEnvironment.h"
#include "render/quiravelCudaRendererContext.h"
#include "render/quiravelRenderer.h"
#include "render/quiravelRendererGL.h"
#include "render/quiravelViewerWidget.h"
#include "support/quiravelModelTestSupport.h"
#include "support/quiravelSliceTestSupport.h"
#include "support/quiravelTestSupport.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTest>
#include <QTemporaryDir>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLFunctions_2_0>
#include <cuda_gl_interop.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

namespace {

QMatrix4x4 faceOn(int iWidth, int iHeight, int iDepth, float fZoom = 1.0f)
{
    QMatrix4x4 m;
    m.translate(0.0f, 0.0f, -3.0f * float(iDepth));
    m.scale(fZoom);
    m.translate(-0.5f * iWidth, -0.5f * iHeight, -0.5f * iDepth);
    return m;
}

struct PlanCase
{
    const char *name;
    QMatrix4x4 modelView;
    int w, h, d;
    int count;
    double step;
    float sampleDistance;
};

TEST(SlicePlan, FollowsTheBoxDepthAtAnEighthVoxelUpToTheCap)
{
    QMatrix4x4 rotated = faceOn(16, 16, 16);
    rotated.rotate(90.0f, 0.0f, 1.0f, 0.0f); // the 32 voxels of x now run along the view
    QMatrix4x4 projective;
    projective.setRow(3, QVector4D(0.0f, 0.0f, -1.0f, 0.0f)); // w = -z: corners at infinity
    const PlanCase cases[] = {
        // Face-on at unit zoom: every 0.125 voxel from the front face to the back face.
        {"face-on", faceOn(16, 16, 16), 16, 16, 16, 128, 0.125, 0.125f},
        {"face-on, zoomed in", faceOn(16, 16, 16, 2.0f), 16, 16, 16, 128, 0.25, 0.125f},
        {"depth of x", rotated, 32, 16, 16, 256, 0.125, 0.125f},
        // 8192 slices would be needed: the cap spreads 4096 over the same depth, each twice
        // as thick and as opaque as two.
        {"capped", faceOn(8, 8, 1024), 8, 8, 1024, quiravelMaxSlices, 0.25, 0.25f},
        {"degenerate matrix", QMatrix4x4(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1), 16, 16, 16, 0, 0.0, 0.125f},
        {"zero zoom", faceOn(16, 16, 16, 0.0f), 16, 16, 16, 0, 0.0, 0.125f},
        {"projective", projective, 16, 16, 16, 0, -1.0, 0.125f},
        {"empty box", faceOn(16, 16, 16), 16, 0, 16, 0, 0.0, 0.125f},
    };
    for (const PlanCase &c : cases) {
        SCOPED_TRACE(c.name);
        const quiravelSlicePlan plan = quiravelPlanSlices(c.modelView.constData(), c.w, c.h, c.d);
        EXPECT_EQ(plan.iCount, c.count);
        if (c.step >= 0.0)
            EXPECT_NEAR(plan.dStep, c.step, 1e-9);
        EXPECT_FLOAT_EQ(plan.fSampleDistance, c.sampleDistance);
        if (c.count > 0) // the last slice still lies in front of the back face
            EXPECT_GT(plan.dMaximum[2] - (plan.iCount - 1) * plan.dStep, plan.dMinimum[2]);
    }
    const quiravelSlicePlan plan = quiravelPlanSlices(faceOn(16, 16, 16).constData(), 16, 16, 16);
    EXPECT_NEAR(plan.dMaximum[2], -3.0 * 16 + 8, 1e-9);
    EXPECT_NEAR(plan.dMinimum[2], -3.0 * 16 - 8, 1e-9);
    EXPECT_NEAR(plan.dMinimum[0], -8.0, 1e-9);
    EXPECT_NEAR(plan.dMaximum[1], 8.0, 1e-9);
}

class SliceRendererTest : public ::testing::Test
{
protected:
    static constexpr int kWidth = 80, kHeight = 60, kVoxels = 24;

    void SetUp() override
    {
        quiravelInitResources();
        if (!m_target.create(kWidth, kHeight))
            GTEST_SKIP() << "GL tests need the xcb platform (Xvfb)";
        ASSERT_TRUE(m_shaderDir.isValid());
        m_gl = std::make_unique<quiravelRendererGL>();
    }
    void TearDown() override
    {
        if (m_gl)
            m_gl->release();
    }

    void initializeWithBall()
    {
        m_gl->initialize(m_shaderDir.path());
        const QVector<float> voxels = quiravelBallVolume(kVoxels);
        m_gl->uploadVolume(kVoxels, kVoxels, kVoxels, voxels.constData());
        const QVector<float> table = quiravelRampLookupTable();
        m_gl->setLookupTable(table.constData(), 512);
    }

    // In perspective, a box of kVoxels x kVoxels x iDepth.
    bool render(const QMatrix4x4 &modelView, int iWidth = kWidth, int iHeight = kHeight, int iDepth = kVoxels)
    {
        return render(quiravelPerspective(iWidth, iHeight), modelView, iDepth);
    }
    bool render(const QMatrix4x4 &projection, const QMatrix4x4 &modelView, int iDepth, float fScale = 1.0f,
                float fBias = 0.0f)
    {
        quiravelSliceFrame frame;
        frame.pProjection = projection.constData();
        frame.pModelView = modelView.constData();
        frame.iWidth = frame.iHeight = kVoxels;
        frame.iDepth = iDepth;
        frame.fScale = fScale;
        frame.fBias = fBias;
        frame.uTargetFramebuffer = m_target.framebuffer();
        return m_gl->render(frame);
    }

    // The slices drawn over an opaque grey background.
    QImage picture(const QMatrix4x4 &modelView)
    {
        m_target.clear(0.5f, 0.5f, 0.5f, 1.0f);
        EXPECT_TRUE(render(modelView));
        quiravelRendererGL::drawTexture(m_gl->resultTexture(), true);
        return m_target.image().convertToFormat(QImage::Format_RGBA8888);
    }

    QSize textureSize(unsigned int uTexture)
    {
        QOpenGLFunctions_2_0 *f = m_target.functions();
        GLint iWidth = 0, iHeight = 0;
        f->glBindTexture(GL_TEXTURE_2D, uTexture);
        f->glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &iWidth);
        f->glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &iHeight);
        f->glBindTexture(GL_TEXTURE_2D, 0);
        return QSize(iWidth, iHeight);
    }

    // The texture's RGBA values, as floats.
    QVector<float> texels(unsigned int uTexture)
    {
        const QSize size = textureSize(uTexture);
        QVector<float> values(size.width() * size.height() * 4);
        QOpenGLFunctions_2_0 *f = m_target.functions();
        f->glBindTexture(GL_TEXTURE_2D, uTexture);
        f->glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, values.data());
        f->glBindTexture(GL_TEXTURE_2D, 0);
        return values;
    }

    void writeShader(const char *pName, const QByteArray &source)
    {
        // Written beside and renamed over the old one, as many editors save.
        const QString strPath = m_shaderDir.filePath(QLatin1String(pName));
        QFile file(strPath + QStringLiteral(".tmp"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(source);
        file.close();
        QFile::remove(strPath);
        ASSERT_TRUE(QFile::rename(file.fileName(), strPath));
    }

    static QByteArray resourceShader(const char *pName)
    {
        QFile file(QStringLiteral(":/quiravelLibrary/") + QLatin1String(pName));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    quiravelGLTarget m_target;
    QTemporaryDir m_shaderDir;
    std::unique_ptr<quiravelRendererGL> m_gl;
};

int sumOfDifferences(const QImage &a, const QImage &b, int *pLargest)
{
    int iSum = 0;
    *pLargest = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb pa = a.pixel(x, y), pb = b.pixel(x, y);
            for (int iShift : {0, 8, 16, 24}) {
                const int iDifference = std::abs(int((pa >> iShift) & 0xff) - int((pb >> iShift) & 0xff));
                iSum += iDifference;
                *pLargest = std::max(*pLargest, iDifference);
            }
        }
    return iSum;
}

TEST_F(SliceRendererTest, ShadersFromTheResourcesLinkAndNothingIsWatched)
{
    quiravelLogCapture log;
    initializeWithBall();
    EXPECT_EQ(m_gl->vertexShaderPath(), QStringLiteral(":/quiravelLibrary/quiravelRendererVertex.glsl"));
    EXPECT_EQ(m_gl->fragmentShaderPath(), QStringLiteral(":/quiravelLibrary/quiravelRendererFragment.glsl"));
    EXPECT_TRUE(m_gl->isLinked()) << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(m_gl->watchedFiles().isEmpty());
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(render(quiravelObliqueModelView(kVoxels)));
    EXPECT_GT(m_gl->lastSliceCount(), 8 * kVoxels);
}

TEST_F(SliceRendererTest, OverrideShadersAreWatchedAcrossSavesByRenaming)
{
    writeShader("quiravelRendererVertex.glsl", resourceShader("quiravelRendererVertex.glsl"));
    writeShader("quiravelRendererFragment.glsl", resourceShader("quiravelRendererFragment.glsl"));
    initializeWithBall();
    const QString strVertex = QDir::cleanPath(m_shaderDir.filePath(QStringLiteral("quiravelRendererVertex.glsl")));
    const QString strFragment = QDir::cleanPath(m_shaderDir.filePath(QStringLiteral("quiravelRendererFragment.glsl")));
    EXPECT_EQ(m_gl->vertexShaderPath(), strVertex);
    EXPECT_EQ(m_gl->fragmentShaderPath(), strFragment);
    ASSERT_TRUE(m_gl->isLinked());
    EXPECT_EQ(m_gl->watchedFiles().size(), 2);

    QSignalSpy changes(m_gl.get(), &quiravelRendererGL::shaderFileChanged);
    for (int iSave = 0; iSave < 2; ++iSave) {
        SCOPED_TRACE(iSave);
        writeShader("quiravelRendererFragment.glsl", resourceShader("quiravelRendererFragment.glsl") + "\n");
        ASSERT_TRUE(changes.wait(5000));
        EXPECT_EQ(changes.takeFirst().at(0).toString(), strFragment);
        EXPECT_TRUE(m_gl->updateShaders());
        EXPECT_TRUE(m_gl->watchedFiles().contains(strFragment));
        changes.clear();
    }
}

TEST_F(SliceRendererTest, ABrokenOverrideShaderKeepsTheLastGoodProgramAndLogs)
{
    writeShader("quiravelRendererVertex.glsl", resourceShader("quiravelRendererVertex.glsl"));
    writeShader("quiravelRendererFragment.glsl", resourceShader("quiravelRendererFragment.glsl"));
    initializeWithBall();
    ASSERT_TRUE(m_gl->isLinked());
    const QImage before = picture(quiravelObliqueModelView(kVoxels));

    writeShader("quiravelRendererFragment.glsl", "#version 130\nvoid main() { gl_FragData[0] = undeclared; }\n");
    {
        quiravelLogCapture log;
        EXPECT_FALSE(m_gl->updateShaders());
        EXPECT_TRUE(log.contains(QStringLiteral("quiravelRendererFragment.glsl does not compile")))
            << log.lines().join(QLatin1Char('\n')).toStdString();
    }
    EXPECT_TRUE(m_gl->isLinked());
    EXPECT_EQ(picture(quiravelObliqueModelView(kVoxels)), before);

    // A missing file reloads nothing.
    QFile::remove(m_shaderDir.filePath(QStringLiteral("quiravelRendererFragment.glsl")));
    EXPECT_FALSE(m_gl->updateShaders());
    EXPECT_TRUE(m_gl->isLinked());
}

TEST_F(SliceRendererTest, AResizedViewportRecreatesTheSliceTextures)
{
    quiravelLogCapture log;
    initializeWithBall();
    EXPECT_EQ(m_gl->framebufferWidth(), 0);
    ASSERT_TRUE(render(quiravelObliqueModelView(kVoxels)));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(textureSize(m_gl->sliceTexture(i)), QSize(kWidth, kHeight)) << i;

    m_target.resize(40, 100);
    ASSERT_TRUE(render(quiravelObliqueModelView(kVoxels), 40, 100));
    EXPECT_EQ(m_gl->framebufferWidth(), 40);
    EXPECT_EQ(m_gl->framebufferHeight(), 100);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(textureSize(m_gl->sliceTexture(i)), QSize(40, 100)) << i;
    EXPECT_FALSE(log.contains(QStringLiteral("Error initializing framebuffer!")));
    const QImage image = m_target.image();
    EXPECT_EQ(image.size(), QSize(40, 100));

    // A frame buffer that cannot be complete is reported and rendering goes on.
    m_gl->resize(0, 0);
    EXPECT_TRUE(log.contains(QStringLiteral("Error initializing framebuffer!")));
}

TEST_F(SliceRendererTest, TheLookupTableIsClampedAndReplacedInPlace)
{
    initializeWithBall();
    QVector<float> table = quiravelRampLookupTable();
    table[0] = 1.5f;   // red above 1
    table[3] = -0.25f; // opacity below 0
    table[7] = 1.75f;  // opacity above 1 (a spline ramp's overshoot)
    m_gl->setLookupTable(table.constData(), 512);
    ASSERT_TRUE(render(quiravelObliqueModelView(kVoxels)));
    const unsigned int uTexture = m_gl->lookupTableTexture();
    EXPECT_EQ(textureSize(uTexture), QSize(512, 1));

    QVector<float> uploaded(512 * 4);
    QOpenGLFunctions_2_0 *f = m_target.functions();
    f->glBindTexture(GL_TEXTURE_2D, uTexture);
    f->glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, uploaded.data());
    f->glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(uploaded[0], 1.0f);
    EXPECT_EQ(uploaded[3], 0.0f);
    EXPECT_EQ(uploaded[7], 1.0f);
    EXPECT_NEAR(uploaded[4 * 300 + 2], table[4 * 300 + 2], 1e-3f); // half floats

    // Another length redefines the texture.
    const QVector<float> shorter(256 * 4, 0.5f);
    m_gl->setLookupTable(shorter.constData(), 256);
    ASSERT_TRUE(render(quiravelObliqueModelView(kVoxels)));
    EXPECT_EQ(m_gl->lookupTableTexture(), uTexture);
    EXPECT_EQ(textureSize(uTexture), QSize(256, 1));
}

TEST_F(SliceRendererTest, TheSliceCapEndsADegenerateRender)
{
    initializeWithBall();
    // 4 x 4096 voxel-eighths deep: capped.
    QMatrix4x4 deep;
    deep.translate(0.0f, 0.0f, -3000.0f);
    deep.translate(-12.0f, -12.0f, -1024.0f);
    ASSERT_TRUE(render(deep, kWidth, kHeight, 2048));
    EXPECT_EQ(m_gl->lastSliceCount(), quiravelMaxSlices);
    const QMatrix4x4 zero(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
    EXPECT_TRUE(render(zero));
    EXPECT_EQ(m_gl->lastSliceCount(), 0);
    // Nothing drawn: the result is the cleared colour buffer.
    m_target.clear(0.5f, 0.5f, 0.5f, 1.0f);
    quiravelRendererGL::drawTexture(m_gl->resultTexture(), true);
    EXPECT_EQ(m_target.image().pixel(kWidth / 2, kHeight / 2), qRgba(128, 128, 128, 255));
}

// A render drawn a slice per call, with the caller's state changed and its target drawn into
// between the calls, gives the same picture bit for bit; until it is complete the presented
// picture stays the last complete one.
TEST_F(SliceRendererTest, ARenderInPiecesGivesTheSamePictureAndShowsItOnlyWhenComplete)
{
    initializeWithBall();
    QMatrix4x4 other = quiravelObliqueModelView(kVoxels);
    other.rotate(30.0f, 0.0f, 1.0f, 0.0f);
    const QMatrix4x4 projection = quiravelPerspective(kWidth, kHeight);
    ASSERT_TRUE(render(quiravelObliqueModelView(kVoxels)));
    const QVector<float> oblique = texels(m_gl->resultTexture());
    const int iSlices = m_gl->lastSliceCount();
    ASSERT_GT(iSlices, 10);
    ASSERT_TRUE(render(other));
    const QVector<float> turned = texels(m_gl->resultTexture());
    ASSERT_NE(oblique, turned);
    EXPECT_EQ(texels(m_gl->presentedTexture()), turned);

    const QMatrix4x4 modelView = quiravelObliqueModelView(kVoxels);
    quiravelSliceFrame frame;
    frame.pProjection = projection.constData();
    frame.pModelView = modelView.constData();
    frame.iWidth = frame.iHeight = frame.iDepth = kVoxels;
    frame.uTargetFramebuffer = m_target.framebuffer();
    ASSERT_TRUE(m_gl->beginRender(frame));
    EXPECT_TRUE(m_gl->isRenderUnderWay());
    EXPECT_EQ(m_gl->lastSliceCount(), 0);
    QOpenGLFunctions_2_0 *f = m_target.functions();
    int iPieces = 1;
    const auto bound = [f] {
        GLint iBound = -1;
        f->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &iBound);
        return iBound;
    };
    while (m_gl->continueRender(0.0) == quiravelRendererGL::RenderPending) {
        ++iPieces;
        // A resized widget draws into a new frame buffer: the one bound at the call stays bound.
        EXPECT_EQ(bound(), GLint(iPieces % 2 ? 0 : m_target.framebuffer())) << iPieces;
        QOpenGLContext::currentContext()->functions()->glBindFramebuffer(GL_FRAMEBUFFER,
                                                                         iPieces % 2 ? m_target.framebuffer() : 0);
        if (iPieces % 7 == 0)
            EXPECT_EQ(texels(m_gl->presentedTexture()), turned) << iPieces;
        // What the window does between two turns of its event loop, leaving its own state.
        quiravelRendererGL::drawTexture(m_gl->presentedTexture(), true);
        f->glViewport(3, 5, 20, 10);
        f->glEnable(GL_SCISSOR_TEST);
        f->glScissor(0, 0, 4, 4);
        f->glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
        f->glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
        f->glClear(GL_COLOR_BUFFER_BIT);
        f->glBindTexture(GL_TEXTURE_2D, m_gl->sliceTexture(2));
    }
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f->glDisable(GL_SCISSOR_TEST);
    f->glViewport(0, 0, kWidth, kHeight);
    EXPECT_EQ(iPieces, iSlices); // a budget of nothing: one slice per call
    EXPECT_FALSE(m_gl->isRenderUnderWay());
    EXPECT_EQ(m_gl->lastSliceCount(), iSlices);
    EXPECT_EQ(texels(m_gl->resultTexture()), oblique);
    EXPECT_EQ(texels(m_gl->presentedTexture()), oblique);
    EXPECT_EQ(m_gl->continueRender(0.0), quiravelRendererGL::RenderNothing);

    // A budget lets a call draw many slices and still gives the same picture.
    ASSERT_TRUE(render(other));
    ASSERT_TRUE(m_gl->beginRender(frame));
    int iCalls = 0;
    quiravelRendererGL::RenderProgress eProgress = quiravelRendererGL::RenderPending;
    while (eProgress == quiravelRendererGL::RenderPending && iCalls < iSlices + 1) {
        eProgress = m_gl->continueRender(1000.0);
        ++iCalls;
    }
    EXPECT_EQ(eProgress, quiravelRendererGL::RenderDone);
    EXPECT_LT(iCalls, iSlices);
    EXPECT_EQ(texels(m_gl->presentedTexture()), oblique);
}

// What makes the slices drawn so far wrong ends the render under way without a picture.
TEST_F(SliceRendererTest, NewShadersOrSizeEndARenderInPieces)
{
    initializeWithBall();
    ASSERT_TRUE(render(quiravelObliqueModelView(kVoxels)));
    const QVector<float> before = texels(m_gl->presentedTexture());
    const QVector<std::pair<const char *, std::function<void()>>> cases = {
        {"shaders", [&] { ASSERT_TRUE(m_gl->updateShaders()); }},
        {"size", [&] { m_gl->resize(kWidth / 2, kHeight); }},
        {"cancel", [&] { m_gl->cancelRender(); }},
    };
    const QMatrix4x4 projection = quiravelPerspective(kWidth, kHeight);
    const QMatrix4x4 modelView = quiravelObliqueModelView(kVoxels);
    for (const auto &c : cases) {
        quiravelSliceFrame frame;
        frame.pProjection = projection.constData();
        frame.pModelView = modelView.constData();
        frame.iWidth = frame.iHeight = frame.iDepth = kVoxels;
        frame.uTargetFramebuffer = m_target.framebuffer();
        ASSERT_TRUE(m_gl->beginRender(frame)) << c.first;
        ASSERT_EQ(m_gl->continueRender(0.0), quiravelRendererGL::RenderPending) << c.first;
        c.second();
        EXPECT_FALSE(m_gl->isRenderUnderWay()) << c.first;
        EXPECT_EQ(m_gl->continueRender(0.0), quiravelRendererGL::RenderNothing) << c.first;
        EXPECT_EQ(m_gl->lastSliceCount(), 0) << c.first;
        EXPECT_EQ(texels(m_gl->presentedTexture()), before) << c.first;
    }
}

// A playback in software hands over new volumes faster than the slices of one picture are
// drawn: the render under way ends with the volume it began with, and shows it; the next one
// draws the newest volume. Volumes in between are never drawn.
TEST_F(SliceRendererTest, NewVolumesDuringARenderInPiecesWaitForTheNextRender)
{
    initializeWithBall();
    const QMatrix4x4 modelView = quiravelObliqueModelView(kVoxels);
    QVector<float> dim = quiravelBallVolume(kVoxels), empty(kVoxels * kVoxels * kVoxels, 0.0f);
    for (float &fVoxel : dim)
        fVoxel *= 0.5f;
    const auto pictureOf = [&](const QVector<float> &voxels) {
        m_gl->uploadVolume(kVoxels, kVoxels, kVoxels, voxels.constData());
        EXPECT_TRUE(render(modelView));
        return texels(m_gl->presentedTexture());
    };
    const QVector<float> ballPicture = pictureOf(quiravelBallVolume(kVoxels));
    const QVector<float> dimPicture = pictureOf(dim);
    ASSERT_NE(ballPicture, dimPicture);
    const QVector<float> ball = quiravelBallVolume(kVoxels);
    m_gl->uploadVolume(kVoxels, kVoxels, kVoxels, ball.constData());

    const QMatrix4x4 projection = quiravelPerspective(kWidth, kHeight);
    quiravelSliceFrame frame;
    frame.pProjection = projection.constData();
    frame.pModelView = modelView.constData();
    frame.iWidth = frame.iHeight = frame.iDepth = kVoxels;
    frame.uTargetFramebuffer = m_target.framebuffer();
    for (int iRound = 0; iRound < 2; ++iRound) {
        SCOPED_TRACE(iRound);
        ASSERT_TRUE(m_gl->beginRender(frame));
        int iPieces = 0;
        quiravelRendererGL::RenderProgress eProgress = quiravelRendererGL::RenderPending;
        while (eProgress == quiravelRendererGL::RenderPending) {
            eProgress = m_gl->continueRender(0.0);
            // Every third slice a new volume, as a playback gives them: the empty one, and the
            // dim one last.
            if (++iPieces % 3 == 0)
                m_gl->uploadVolume(kVoxels, kVoxels, kVoxels, (iPieces % 2 ? empty : dim).constData());
        }
        ASSERT_EQ(eProgress, quiravelRendererGL::RenderDone);
        ASSERT_GT(iPieces, 6);
        EXPECT_EQ(m_gl->lastSliceCount(), iPieces);
        m_gl->uploadVolume(kVoxels, kVoxels, kVoxels, dim.constData());
        // The picture of the volume the render began with; the next render draws the last one.
        EXPECT_EQ(texels(m_gl->presentedTexture()), iRound == 0 ? ballPicture : dimPicture);
    }
    ASSERT_TRUE(render(modelView));
    EXPECT_EQ(texels(m_gl->presentedTexture()), dimPicture);
}

TEST_F(SliceRendererTest, NothingIsDrawnWithoutVolumeOrTable)
{
    m_gl->initialize(m_shaderDir.path());
    EXPECT_FALSE(render(quiravelObliqueModelView(kVoxels)));
    const QVector<float> voxels = quiravelBallVolume(kVoxels);
    m_gl->uploadVolume(kVoxels, kVoxels, kVoxels, voxels.constData());
    EXPECT_FALSE(render(quiravelObliqueModelView(kVoxels)));
    const QVector<float> table = quiravelRampLookupTable();
    m_gl->setLookupTable(table.constData(), 512);
    EXPECT_TRUE(render(quiravelObliqueModelView(kVoxels)));
}

// A slab of even density seen face-on with one colour and opacity everywhere: the centre pixel
// must be the front-to-back composite of its slices, premultiplied, over the background.
TEST_F(SliceRendererTest, TheResultIsPremultipliedAndDrawnAsSuch)
{
    m_gl->initialize(m_shaderDir.path());
    const QVector<float> voxels(kVoxels * kVoxels * 4, 1.0f);
    m_gl->uploadVolume(kVoxels, kVoxels, 4, voxels.constData());
    const float rgba[4] = {1.0f, 0.5f, 0.25f, 0.3f};
    QVector<float> table;
    for (int i = 0; i < 512; ++i)
        table << rgba[0] << rgba[1] << rgba[2] << rgba[3];
    m_gl->setLookupTable(table.constData(), 512);

    // Small in eye units, so that the light blur reaches less than a pixel, and larger than
    // the picture, so that no light from beside the buffer reaches the centre.
    QMatrix4x4 modelView, projection;
    modelView.translate(0.0f, 0.0f, -1.0f);
    modelView.scale(0.02f);
    modelView.translate(-12.0f, -12.0f, -2.0f);
    projection.ortho(-0.1f, 0.1f, -0.075f, 0.075f, 0.1f, 10.0f);
    m_target.clear(0.5f, 0.5f, 0.5f, 1.0f);
    ASSERT_TRUE(render(projection, modelView, 4));
    ASSERT_EQ(m_gl->lastSliceCount(), 32);
    quiravelRendererGL::drawTexture(m_gl->resultTexture(), true);
    // The shader's compositing for one pixel deep inside the slab, where the blur sees
    // nothing but its own light.
    const double a = 1.0 - std::pow(1.0 - rgba[3], 0.125);
    double color[4] = {0, 0, 0, 0}, light[4] = {1, 1, 1, 0};
    for (int k = 0; k < 32; ++k) {
        const double dShade = 1.0 - light[3];
        for (int c = 0; c < 3; ++c)
            color[c] += (1.0 - color[3]) * rgba[c] * light[c] * dShade * a;
        color[3] += (1.0 - color[3]) * a;
        for (int c = 0; c < 3; ++c)
            light[c] += (1.0 - light[3]) * rgba[c] * a;
        light[3] += (1.0 - light[3]) * a;
    }
    EXPECT_NEAR(color[3], 1.0 - std::pow(1.0 - rgba[3], 4.0), 1e-9); // 0.3 per voxel
    const QRgb pixel = m_target.image().pixel(kWidth / 2, kHeight / 2);
    const int expected[3] = {int(std::lround(255.0 * (color[0] + (1.0 - color[3]) * 0.5))),
                             int(std::lround(255.0 * (color[1] + (1.0 - color[3]) * 0.5))),
                             int(std::lround(255.0 * (color[2] + (1.0 - color[3]) * 0.5)))};
    EXPECT_NEAR(qRed(pixel), expected[0], 2);
    EXPECT_NEAR(qGreen(pixel), expected[1], 2);
    EXPECT_NEAR(qBlue(pixel), expected[2], 2);
}

TEST_F(SliceRendererTest, ABallLooksAsReviewed)
{
    initializeWithBall();
    const QImage image = picture(quiravelObliqueModelView(kVoxels));
    const QString strReference =
        QDir(qEnvironmentVariable("QUIRAVEL_SOURCE_DIR")).filePath(QStringLiteral("tests/data/slices_ball.png"));
    const QString strWrite = qEnvironmentVariable("QUIRAVEL_WRITE_REFERENCE");
    if (!strWrite.isEmpty())
        image.save(strWrite);
    const QImage reference = QImage(strReference).convertToFormat(QImage::Format_RGBA8888);
    ASSERT_FALSE(reference.isNull()) << strReference.toStdString();
    ASSERT_EQ(image.size(), reference.size());
    int iLargest = 0;
    const int iSum = sumOfDifferences(image, reference, &iLargest);
    EXPECT_LE(iSum, image.width() * image.height()); // below 1/4 step per channel on average
    EXPECT_LE(iLargest, 8);
}

// The ray caster's picture of a volume, written into a pixel buffer shared with CUDA and
// drawn over the target's background as the renderer draws it.
QImage rayCasterPicture(quiravelGLTarget &target, const QVector<float> &voxels, int n, const QVector<float> &table,
                        const QMatrix4x4 &viewProjection, int iWidth, int iHeight, double dScale = 1.0,
                        double dBias = 0.0)
{
    QImage result;
    cudaArray_t volume = nullptr;
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
    if (cudaMalloc3DArray(&volume, &desc, make_cudaExtent(n, n, n)) != cudaSuccess)
        return result;
    cudaMemcpy3DParms copy = {};
    copy.srcPtr = make_cudaPitchedPtr(const_cast<float *>(voxels.constData()), n * sizeof(float), n, n);
    copy.dstArray = volume;
    copy.extent = make_cudaExtent(n, n, n);
    copy.kind = cudaMemcpyHostToDevice;
    quiravelCudaRendererContext *pContext = rendererCreate();
    rendererSetInverseMatrix(pContext, viewProjection.inverted());
    rendererSetBoundingBox(pContext, QVector3D(0, 0, 0), QVector3D(n, n, n));
    rendererSetScaleBias(pContext, dScale, dBias);
    const unsigned int uBuffer = quiravelRendererGL::createPixelBuffer(size_t(iWidth) * iHeight * 4);
    void *pPixels = nullptr;
    if (cudaMemcpy3D(&copy) == cudaSuccess &&
        rendererSetTransferFunction(pContext, reinterpret_cast<const float4 *>(table.constData()),
                                    int(table.size() / 4), 1) == cudaSuccess &&
        cudaGLRegisterBufferObject(uBuffer) == cudaSuccess && cudaGLMapBufferObject(&pPixels, uBuffer) == cudaSuccess) {
        const cudaError_t eRender =
            rendererRenderBuffer(pContext, volume, static_cast<unsigned int *>(pPixels), iWidth, iHeight, nullptr);
        if (cudaGLUnmapBufferObject(uBuffer) == cudaSuccess && eRender == cudaSuccess) {
            const unsigned int uTexture = quiravelRendererGL::createTexture();
            quiravelRendererGL::copyImage(uTexture, uBuffer, iWidth, iHeight, true);
            target.clear(0.5f, 0.5f, 0.5f, 1.0f);
            quiravelRendererGL::drawTexture(uTexture, false);
            result = target.image().convertToFormat(QImage::Format_RGBA8888);
            quiravelRendererGL::deleteTexture(uTexture);
        }
        cudaGLUnregisterBufferObject(uBuffer);
    }
    quiravelRendererGL::deletePixelBuffer(uBuffer);
    rendererDestroy(pContext);
    cudaFreeArray(volume);
    return result;
}

// One volume and camera drawn by the ray caster and by the slices through the display path
// over one background must look alike. The paths differ on purpose in one way: the ray caster
// brightens colour by 1 + 4 x opacity before it clamps (the slices' light term costs little
// beside it). So one table is faint, where that stays small, and one is denser with colour
// channels of only 0 or 1, where the clamp takes it away. Either bound lies far below what a
// wrong blend, swapped channels or a shifted box give. The value curve's edges, a bias of 1 or
// -1 (exponents of 0) and scaled values above 1, are held to the same bounds.
TEST_F(SliceRendererTest, BothPathsDrawTheSameVolumeAlike)
{
    struct Case
    {
        const char *name;
        float red, green, blue; // < 0: the ramp's colour
        float opacity;          // times the ramp's opacity
        float scale, bias;      // the run's density scale and opacity input bias
        double mean;
        int largest;
    };
    const Case cases[] = {
        // Here 0.9 and 14: straight instead of premultiplied blending gives 8.4, swapped red and
        // blue 3.1 and 65.
        {"faint ramp", -1.0f, -1.0f, -1.0f, 0.04f, 1.0f, 0.0f, 1.3, 18},
        // Here 1.75 and 19: the ray caster's picture half a voxel aside gives 2.7 and 29.
        {"dense magenta", 1.0f, 0.0f, 1.0f, 0.25f, 1.0f, 0.0f, 2.2, 24},
        // Every sample, empty ones too, looks up the middle of the table: a uniform box. Here
        // 1.95 and 20; pow on the raw values gave 4.7 and 60 (bias 1), 13.8 and 58 (bias -1).
        {"bias 1, scaled above 1", 1.0f, 0.0f, 1.0f, 0.2f, 2.5f, 1.0f, 2.2, 24},
        {"bias -1, scaled above 1", 1.0f, 0.0f, 1.0f, 0.2f, 2.5f, -1.0f, 2.2, 24},
        // Beyond the range: clamped to 1.
        {"bias 3", 1.0f, 0.0f, 1.0f, 0.2f, 1.0f, 3.0f, 2.2, 24},
        // A density scale of "1e39": every value inside the ball scales to infinity (1), the
        // empty space around it to NaN (0 x inf, taken as 0).
        // The ball becomes a solid with a hard edge, which the slices and the rays sample at
        // different places: here 2.33 and 56 (NaN taken as 1 instead of 0 gives 4.9 and 99).
        {"infinite scale", 1.0f, 0.0f, 1.0f, 0.2f, std::numeric_limits<float>::infinity(), 0.0f, 2.6, 64},
    };
    m_gl->initialize(m_shaderDir.path());
    const QVector<float> voxels = quiravelBallVolume(kVoxels);
    m_gl->uploadVolume(kVoxels, kVoxels, kVoxels, voxels.constData());
    const QMatrix4x4 projection = quiravelPerspective(kWidth, kHeight);
    const QMatrix4x4 modelView = quiravelObliqueModelView(kVoxels);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QVector<float> table = quiravelRampLookupTable();
        for (int i = 0; i < 512; ++i) {
            if (c.red >= 0.0f) {
                table[i * 4 + 0] = c.red;
                table[i * 4 + 1] = c.green;
                table[i * 4 + 2] = c.blue;
            }
            table[i * 4 + 3] *= c.opacity;
        }
        m_gl->setLookupTable(table.constData(), 512);
        m_target.clear(0.5f, 0.5f, 0.5f, 1.0f);
        ASSERT_TRUE(render(projection, modelView, kVoxels, c.scale, c.bias));
        quiravelRendererGL::drawTexture(m_gl->resultTexture(), true);
        const QImage slices = m_target.image().convertToFormat(QImage::Format_RGBA8888);
        const QImage rays = rayCasterPicture(m_target, voxels, kVoxels, table, projection * modelView, kWidth, kHeight,
                                             c.scale, c.bias);
        ASSERT_EQ(rays.size(), slices.size());

        const QString strWrite = qEnvironmentVariable("QUIRAVEL_WRITE_REFERENCE");
        if (!strWrite.isEmpty()) {
            slices.save(strWrite + QLatin1Char('.') + QLatin1String(c.name) + QStringLiteral(".slices.png"));
            rays.save(strWrite + QLatin1Char('.') + QLatin1String(c.name) + QStringLiteral(".rays.png"));
        }
        // Both show the ball: its centre differs from the background, a corner does not.
        const QRgb background = qRgba(128, 128, 128, 255);
        for (const QImage *pImage : {&slices, &rays}) {
            const QRgb centre = pImage->pixel(kWidth / 2, kHeight / 2);
            EXPECT_GT(std::abs(qRed(centre) - 128) + std::abs(qGreen(centre) - 128) + std::abs(qBlue(centre) - 128), 30)
                << std::hex << centre;
            EXPECT_EQ(pImage->pixel(0, 0), background);
        }
        int iLargest = 0;
        const double dMean = double(sumOfDifferences(slices, rays, &iLargest)) / (kWidth * kHeight * 3);
        EXPECT_LT(dMean, c.mean) << "of 255 per channel";
        EXPECT_LE(iLargest, c.largest);
    }
}

// The renderer in the viewer: in OpenGL mode the result of a pass is drawn as slices, and only
// that; a volume texture without a result behind it is not drawn.
TEST(RendererOpenGLMode, DrawsTheResultAsSlicesOnlyInOpenGLMode)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "GL tests need the xcb platform (Xvfb)";
    quiravelInitResources();
    useTestCommandChannel();
    QTemporaryDir dir;
    const quiravelEnsembleSpec spec = smallEnsemble(dir.filePath(QStringLiteral("ensemble")), 1, 2, 24);
    QString sError;
    ASSERT_TRUE(writeEnsemble(spec, sError)) << sError.toStdString();
    const QString sCurrent = QDir::currentPath(); // a load makes the project the current folder
    quiravelEnvironment environment;
    quiravelViewerWidget viewer(&environment, nullptr);
    viewer.resize(160, 120);
    auto *pRenderer = new quiravelRenderer;
    ASSERT_EQ(viewer.addRenderer(pRenderer), 0);
    viewer.setProjectionMatrix(quiravelPerspective(160, 120));
    viewer.setModelViewMatrix(quiravelObliqueModelView(24));
    const QVector<float> voxels = quiravelBallVolume(24);
    EXPECT_FALSE(pRenderer->setOpenGLVolume(24, 24, 24, voxels.constData())); // no OpenGL yet

    viewer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pRenderer->openGL()->isInitialized(); }, 5000));
    EXPECT_TRUE(pRenderer->openGL()->isLinked());
    const QVector<float> table = quiravelRampLookupTable();
    pRenderer->setOpenGLLookupTable(QVector<float4>(reinterpret_cast<const float4 *>(table.constData()),
                                                    reinterpret_cast<const float4 *>(table.constData()) + 512));
    const auto centre = [&] { return viewer.grabFramebuffer().pixel(80, 60); };
    const auto settled = [&] {
        return !pRenderer->isBuffering() && !pRenderer->isRendering() && !pRenderer->isRenderRequested();
    };

    pRenderer->setRenderModeToOpenGL();
    EXPECT_EQ(pRenderer->activeRenderMode(), quiravelRenderer::RenderModeOpenGL);
    ASSERT_TRUE(pRenderer->setOpenGLVolume(24, 24, 24, voxels.constData()));
    QTest::qWait(50);
    EXPECT_EQ(pRenderer->openGL()->lastSliceCount(), 0); // no result: nothing the model knows
    EXPECT_EQ(centre(), qRgba(0, 0, 0, 255));

    environment.setDirectory(spec.outDir); // the first run becomes the current one
    ASSERT_TRUE(QTest::qWaitFor([&] { return settled() && pRenderer->openGL()->lastSliceCount() > 0; }, 10000));
    EXPECT_EQ(pRenderer->resultMap().size(), 2);
    const QRgb lit = centre();
    EXPECT_GT(qRed(lit) + qGreen(lit) + qBlue(lit), 60) << std::hex << lit;

    // Back in CUDA mode the ray caster draws the next pass's result; the slices stay as they were.
    const int iSlices = pRenderer->openGL()->lastSliceCount();
    const int iRenders = pRenderer->renderCount();
    pRenderer->setRenderModeToCuda();
    EXPECT_EQ(pRenderer->activeRenderMode(), quiravelRenderer::RenderModeCuda);
    ASSERT_TRUE(QTest::qWaitFor([&] { return settled() && pRenderer->renderCount() > iRenders; }, 10000));
    EXPECT_EQ(pRenderer->openGL()->lastSliceCount(), iSlices);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !environment.classifier()->isBusy(); }, 30000));
    QDir::setCurrent(sCurrent);
}

} // namespace
