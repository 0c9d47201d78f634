#pragma once

#include <QImage>
#include <QMatrix4x4>
#include <QVector>

#include <memory>

class QOffscreenSurface;
class QOpenGLContext;
class QOpenGLFramebufferObject;
class QOpenGLFunctions_2_0;

// A current OpenGL context of its own (xcb only) with a colour frame buffer object bound as
// the target of the slice renderer; GLEW is initialised for it.
class quiravelGLTarget
{
public:
    quiravelGLTarget();
    ~quiravelGLTarget();
    // False when the platform or the driver give no context: the caller skips.
    bool create(int iWidth, int iHeight);
    // A new target size; the viewport follows.
    void resize(int iWidth, int iHeight);
    // Clears the target to the colour.
    void clear(float fRed, float fGreen, float fBlue, float fAlpha);
    QImage image() const;
    unsigned int framebuffer() const;
    QOpenGLFunctions_2_0 *functions() const { return m_pFunctions; }

private:
    std::unique_ptr<QOpenGLContext> m_context;
    std::unique_ptr<QOffscreenSurface> m_surface;
    std::unique_ptr<QOpenGLFramebufferObject> m_framebuffer;
    QOpenGLFunctions_2_0 *m_pFunctions = nullptr;
};

// A ball of density 1 at its centre falling to 0 at its rim, larger than the cube of n voxels
// a side that cuts it,
// x fastest.
QVector<float> quiravelBallVolume(int n);
// Colour from blue to orange with opacity rising with the density, 512 entries.
QVector<float> quiravelRampLookupTable();
// Seen slightly from above and the side, the box filling about half of a 4:3 picture.
QMatrix4x4 quiravelObliqueModelView(int n);
QMatrix4x4 quiravelPerspective(int iWidth, int iHeight);
