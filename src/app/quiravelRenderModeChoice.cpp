/*
 * Tells CPU-drawn OpenGL from its renderer text and picks the starting 3D mode. The text comes
 * from an environment variable or a short-lived offscreen context, and the software flag decides
 * only when neither known mode was remembered.
 */
#include "app/quiravelRenderModeChoice.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

bool isSoftwareOpenGLRenderer(const QString &strRenderer)
{
    static const char *const kNames[] = {"llvmpipe", "softpipe", "swrast", "software rasterizer",
                                         "gdi generic", "microsoft basic render", "swiftshader"};
    for (const char *pName : kNames)
        if (strRenderer.contains(QLatin1String(pName), Qt::CaseInsensitive))
            return true;
    return false;
}

QString openGLRendererName()
{
    if (qEnvironmentVariableIsSet("QUIRAVEL_GL_RENDERER"))
        return qEnvironmentVariable("QUIRAVEL_GL_RENDERER");
    QOpenGLContext context;
    context.setFormat(QSurfaceFormat::defaultFormat());
    if (!context.create())
        return QString();
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    // glGetString needs a current context, which in turn needs a valid surface. Either failure
    // gives the empty name, which matches no entry of kNames and so counts as hardware drawing.
    if (!surface.isValid() || !context.makeCurrent(&surface))
        return QString();
    const auto *pText = reinterpret_cast<const char *>(context.functions()->glGetString(GL_RENDERER));
    const QString strRenderer = pText ? QString::fromLatin1(pText) : QString();
    context.doneCurrent();
    return strRenderer;
}

bool startsInCudaMode(const QString &strRememberedMode, bool bSoftwareOpenGL)
{
    if (strRememberedMode == QLatin1String("cuda"))
        return true;
    if (strRememberedMode == QLatin1String("opengl"))
        return false;
    return bSoftwareOpenGL;
}
