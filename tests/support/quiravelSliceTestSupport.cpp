/*
 * Gives slice rendering tests an offscreen OpenGL target and fixed inputs: a volume, a colour
 * table and two matrices. The target's create must succeed before its other drawing methods are
 * used, since they rely on the functions and frame buffer it sets up.
 */
#include "support/quiravelSliceTestSupport.h"

#include "render/quiravelGlew.h"

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions_2_0>
#include <QOpenGLVersionFunctionsFactory>

#include <algorithm>
#include <cmath>

quiravelGLTarget::quiravelGLTarget() = default;

quiravelGLTarget::~quiravelGLTarget()
{
    // The context is stored only when create succeeds, so without one there is no frame buffer to
    // free.
    if (!m_context)
        return;
    // Deleting the frame buffer object needs its context current, so it goes before the context
    // and surface members do.
    m_context->makeCurrent(m_surface.get());
    m_framebuffer.reset();
    m_context->doneCurrent();
}

bool quiravelGLTarget::create(int iWidth, int iHeight)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return false;
    auto context = std::make_unique<QOpenGLContext>();
    QSurfaceFormat format;
    format.setProfile(QSurfaceFormat::CompatibilityProfile);
    context->setFormat(format);
    auto surface = std::make_unique<QOffscreenSurface>();
    surface->setFormat(context->format());
    surface->create();
    if (!context->create() || !context->makeCurrent(surface.get()))
        return false;
    m_pFunctions = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_2_0>(context.get());
    if (!m_pFunctions)
        return false;
    m_context = std::move(context);
    m_surface = std::move(surface);
    // GLEW looks up its entry points in the current context, which makeCurrent above has provided.
    quiravelInitializeGlew();
    resize(iWidth, iHeight);
    return true;
}

void quiravelGLTarget::resize(int iWidth, int iHeight)
{
    m_framebuffer = std::make_unique<QOpenGLFramebufferObject>(iWidth, iHeight, QOpenGLFramebufferObject::NoAttachment,
                                                               GL_TEXTURE_2D, GL_RGBA8);
    m_framebuffer->bind();
    // Binding a frame buffer object does not change the viewport, so it is set with every new
    // size.
    m_pFunctions->glViewport(0, 0, iWidth, iHeight);
}

void quiravelGLTarget::clear(float fRed, float fGreen, float fBlue, float fAlpha)
{
    m_framebuffer->bind();
    m_pFunctions->glClearColor(fRed, fGreen, fBlue, fAlpha);
    m_pFunctions->glClear(GL_COLOR_BUFFER_BIT);
}

QImage quiravelGLTarget::image() const
{
    // Without flipping, row 0 of the image is the bottom row of the OpenGL picture.
    return m_framebuffer->toImage(false);
}

unsigned int quiravelGLTarget::framebuffer() const
{
    return m_framebuffer->handle();
}

QVector<float> quiravelBallVolume(int n)
{
    QVector<float> voxels(n * n * n);
    // For n = 8 the radius 5.2 exceeds the half side 4, so the faces cut the ball, while the
    // corner voxels, 6.06 from the centre, are clamped to 0.
    const float fCentre = 0.5f * float(n - 1), fRadius = 0.65f * float(n);
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const float fDistance = std::sqrt((x - fCentre) * (x - fCentre) + (y - fCentre) * (y - fCentre) +
                                                  (z - fCentre) * (z - fCentre));
                voxels[(z * n + y) * n + x] = std::max(0.0f, 1.0f - fDistance / fRadius);
            }
    return voxels;
}

QVector<float> quiravelRampLookupTable()
{
    QVector<float> table(512 * 4);
    for (int i = 0; i < 512; ++i) {
        const float t = float(i) / 511.0f;
        table[i * 4 + 0] = 0.2f + 0.8f * t;
        table[i * 4 + 1] = 0.3f + 0.3f * t;
        table[i * 4 + 2] = 1.0f - 0.8f * t;
        // Opacity is 0 up to entry 102, then rises linearly: 0.45 at t = 0.6 and 0.9 at the end.
        table[i * 4 + 3] = t < 0.2f ? 0.0f : 0.9f * (t - 0.2f) / 0.8f;
    }
    return table;
}

QMatrix4x4 quiravelObliqueModelView(int n)
{
    // Each call multiplies on the right, so a vertex meets them in reverse: the box is centred on
    // the origin, turned about y, then x, and pushed back last.
    QMatrix4x4 m;
    m.translate(0.0f, 0.0f, -2.2f * float(n));
    m.rotate(25.0f, 1.0f, 0.0f, 0.0f);
    m.rotate(-35.0f, 0.0f, 1.0f, 0.0f);
    m.translate(-0.5f * float(n), -0.5f * float(n), -0.5f * float(n));
    return m;
}

QMatrix4x4 quiravelPerspective(int iWidth, int iHeight)
{
    QMatrix4x4 m;
    // The oblique view's box reaches at most about 3.07 n deep, so it stays before the far plane
    // up to n of about 320.
    m.perspective(40.0f, float(iWidth) / float(iHeight), 1.0f, 1000.0f);
    return m;
}
