#pragma once

#include "data/quiravelFloat4.h"
#include "data/quiravelWeights.h"

#include <QColor>
#include <QHash>
#include <QImage>
#include <QList>
#include <QMatrix4x4>
#include <QPointF>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QVector>

class QOpenGLFunctions_2_0;
class QPainter;
struct quiravelCacheDescription;
struct quiravelDataEnsemble;

// What the 3D view writes over its picture: which runs are blended and how strongly, the frame
// and time, the transfer function's colours with the values its ends stand for, and the
// volume's axes. Plain values, so that the painting needs no access to the rest of the program.
struct quiravelViewerOverlay
{
    QString strBlend;
    QString strFrame;
    // The table's colours, one row per entry, the last entry in row 0 (drawn upright).
    QImage imageColorBar;
    // The table's opacities, entry by entry.
    QVector<float> vecOpacity;
    QString strValueTitle;
    QString strValueLow;
    QString strValueMiddle;
    QString strValueHigh;
    QMatrix4x4 matModelView;
    bool bAxes = false;
};

// One axis of the volume as the small orientation cross shows it.
struct quiravelOverlayAxis
{
    QString strName;
    QColor color;
    // Direction on the screen (x right, y down), 1 long for an axis across the view, shorter
    // the more it points towards or away from the eye.
    QPointF direction;
    // Towards the eye is positive: the nearer axes are drawn last.
    float fDepth = 0.0f;
};

// "<name> 50 % + <name> 50 %": the runs in order of weight (equal weights by run position) with
// their share of the blend; beyond iMaxNames runs the rest are counted, not named. Empty weights
// or weights of no loaded run give an empty text.
QString overlayBlendText(const quiravelWeights &weights, const QList<quiravelCacheDescription> &runs,
                         int iMaxNames = 4);
// "Frame 12 / 60   Time 3000"; empty while no run has frames.
QString frameAndTimeText(const quiravelDataEnsemble &ensemble, int iTime);
// The sample value that the transfer function's position u (0 at its left end, 1 at its right
// end) stands for, undoing the ray caster's value curve: the value is scaled, raised to a power
// and bent about 1/2 by the bias before the table is read. Infinite for a scale of 0.
double transferFunctionValue(double u, double dScale, double dBias);
// The other way: the table position of a sample, the ray caster's value curve on the host (its
// device functions are for the kernels' builds only).
float transferFunctionPosition(float fSample, float fScale, float fBias);
// A value for the ends of a scale: three significant digits.
QString overlayValueText(double dValue);
// The table's colours, opaque, as an image one pixel wide with the last entry at the top.
QImage transferFunctionColorBar(const QVector<float4> &table);
// The volume's x, y and z axes seen through the model-view matrix, farthest first.
QList<quiravelOverlayAxis> overlayAxes(const QMatrix4x4 &matModelView);
// Whether a view of this size has room for the overlay.
bool overlayFits(const QSize &size);

// Draws the overlay into the rectangle: the caption at the top left, the colour bar with its
// values at the right, the axes at the bottom left. Only what is set is drawn.
void paintViewerOverlay(QPainter *pPainter, const QRect &rect, const quiravelViewerOverlay &overlay);

// The overlay as it is drawn each frame: the blend's caption and the colour bar as images,
// painted again only when they change; the frame line and the axes from a glyph atlas and lines,
// which change with every time step or camera step and so cost no painting and no upload.
class quiravelViewerOverlayImages
{
public:
    // Brings the images up to date for a view of the given size.
    void update(const quiravelViewerOverlay &overlay, const QSize &size);
    void paint(QPainter *pPainter) const;
    // The same with the current GL context's fixed-function pipeline into a view of the size,
    // each image a texture uploaded only after it has changed. Leaves the GL state as it found
    // it. Textures belong to the context: releaseGL before it goes.
    void paintGL(QOpenGLFunctions_2_0 *pGL, const QSize &size);
    void releaseGL(QOpenGLFunctions_2_0 *pGL);

    const QImage &captionImage() const { return m_imageCaption; }
    const QImage &colorBarImage() const { return m_imageColorBar; }
    QPoint captionPos() const { return m_posCaption; }
    QPoint colorBarPos() const { return m_posColorBar; }
    // Where the frame line's box and the axes' disc go.
    QRect frameRect() const;
    QRect axesRect() const;
    // Textures uploaded since the last call.
    int takeUploads();

private:
    struct Texture
    {
        unsigned int uTexture = 0;
        qint64 iCacheKey = 0;
    };
    struct Glyph
    {
        int x = 0;
        int advance = 0;
    };
    int textAdvance(const QString &strText) const;
    void bindImage(QOpenGLFunctions_2_0 *pGL, Texture &texture, const QImage &image);
    void drawGlyphs(QOpenGLFunctions_2_0 *pGL, const QString &strText, QPointF at, const QColor &color);

    quiravelViewerOverlay m_overlay;
    QSize m_size;
    bool m_bValid = false;
    QImage m_imageCaption;
    QImage m_imageColorBar;
    QPoint m_posCaption;
    QPoint m_posFrame;
    QPoint m_posColorBar;
    QPoint m_posAxes;
    // Every character the frame line and the axes have needed, each in a cell of the atlas.
    QString m_strAtlasChars;
    QHash<QChar, Glyph> m_hashGlyphs;
    QImage m_imageAtlas;
    bool m_bAtlasStale = false;
    Texture m_textures[3]; // caption, colour bar, atlas
    int m_iUploads = 0;
};
