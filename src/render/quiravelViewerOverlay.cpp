/*
 * Turns the viewer's state into a heads-up display of caption, frame line, colour bar and axes,
 * drawn either by QPainter or by fixed-function OpenGL. Free functions build the texts, the colour
 * bar image and the axis directions. The overlay images object caches the painted pieces: update()
 * compares new input with the last, repaints what differs and fixes the positions, and paint() or
 * paintGL() then draws from that cache. So update() has to run first, with the size that is drawn.
 * Textures follow the images through their cache keys, so an unchanged image is not uploaded
 * again, and releaseGL() gives the textures up.
 */
#include "render/quiravelViewerOverlay.h"

#include "data/quiravelCacheDescription.h"
#include "data/quiravelDataEnsemble.h"

#include <QFontMetrics>
#include <QOpenGLFunctions_2_0>
#include <QPainter>
#include <QPainterPath>
#include <QVector3D>

#include <algorithm>
#include <cmath>
#include <limits>

// Names the runs in a blend with their shares: weights 3 and 1 give "A 75 % + B 25 %". A single
// run is named without a share, and no usable weight at all gives an empty string.
QString overlayBlendText(const quiravelWeights &weights, const QList<quiravelCacheDescription> &runs, int iMaxNames)
{
    // Only runs that are loaded count; the shares are of those.
    QList<QPair<double, int>> listShown;
    double dSum = 0.0;
    for (auto it = weights.hash().cbegin(); it != weights.hash().cend(); ++it) {
        // The keys are indices into runs, so the range check guards the at() calls below. Writing
        // the weight test as !(x > 0) drops NaN along with zero and negative weights, which keeps
        // dSum above 0 for the division.
        if (it.key() < 0 || it.key() >= runs.size() || !(it.value() > 0.0))
            continue;
        listShown.append({it.value(), it.key()});
        dSum += it.value();
    }
    if (listShown.isEmpty())
        return QString();
    // Heaviest first; equal weights in run order, whatever order the hash gives.
    std::sort(listShown.begin(), listShown.end(), [](const QPair<double, int> &a, const QPair<double, int> &b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    if (listShown.size() == 1)
        return runs.at(listShown.first().second).baseName;
    QStringList listParts;
    // At least one run is named, even if iMaxNames is 0 or negative.
    const int iNamed = int(std::min<qsizetype>(listShown.size(), std::max(iMaxNames, 1)));
    for (int i = 0; i < iNamed; ++i) {
        // The share is of all loaded runs, also those left to the "more" part. Each is rounded by
        // itself, so the figures need not add up to 100: three equal weights read 33 % each.
        const int iPercent = int(std::lround(100.0 * listShown.at(i).first / dSum));
        listParts.append(QStringLiteral("%1 %2 %").arg(runs.at(listShown.at(i).second).baseName).arg(iPercent));
    }
    QString strText = listParts.join(QStringLiteral(" + "));
    if (listShown.size() > iNamed)
        strText += QObject::tr(" + %n more", nullptr, int(listShown.size() - iNamed));
    return strText;
}

QString frameAndTimeText(const quiravelDataEnsemble &ensemble, int iTime)
{
    const int iTotal = ensembleFrameTotal(ensemble);
    if (iTotal == 0)
        return QString();
    return QObject::tr("Frame %1 / %2   Time %3").arg(ensembleFrameNumber(ensemble, iTime)).arg(iTotal).arg(iTime);
}

// Inverse of transferFunctionPosition(): finds the sample that reads the table at position u,
// undoing gain, power and scale in the reverse of the order applied there. With scale 2 and bias
// 0, u = 0.5 passes the gain as 0.5, is squared to 0.25 and divided to 0.125; forwards, 0.125 * 2
// = 0.25 and its root is 0.5 again.
double transferFunctionValue(double u, double dScale, double dBias)
{
    u = std::clamp(u, 0.0, 1.0);
    const double b = std::clamp(dBias, -1.0, 1.0);
    // The exponents must stay the same as in transferFunctionPosition(), or the labelled values no
    // longer match the colours. Bias 0 gives e = 0.5 and g = 1, a plain square root forwards; bias
    // 0.5 gives e = 0.75 and g = 0.5.
    const double e = 0.5 + 0.5 * b;
    const double g = 1.0 - std::fabs(b);
    // The gain about 1/2 backwards; without gain every value reads the middle of the table.
    double v;
    // At a bias of 1 or -1 the gain exponent is 0 and 1 / g does not exist, so the limit is used:
    // below the middle goes to 0, above it to 1.
    if (g <= 0.0)
        v = u < 0.5 ? 0.0 : (u > 0.5 ? 1.0 : 0.5);
    else if (u < 0.5)
        v = 0.5 * std::pow(2.0 * u, 1.0 / g);
    else
        v = 1.0 - 0.5 * std::pow(2.0 * (1.0 - u), 1.0 / g);
    // Then the power; with an exponent of 0 every value above 0 reads the table's end.
    const double dScaled = e <= 0.0 ? (v >= 1.0 ? 1.0 : 0.0) : std::pow(v, 1.0 / e);
    // Position 0 belongs to sample 0 whatever the scale, so this test comes before the one on the
    // scale.
    if (dScaled <= 0.0)
        return 0.0;
    // With a scale of 0, negative or NaN no finite sample reaches a position above 0. The infinity
    // is shown as a sign by overlayValueText().
    if (!(dScale > 0.0))
        return std::numeric_limits<double>::infinity();
    return dScaled / dScale;
}

namespace {

// The ray caster's powers: exact forms for the exponents it meets at bias 0.
float curvePower(float b, float y)
{
    if (y == 0.0f)
        return 1.0f;
    if (y == 1.0f)
        return b;
    if (y == 0.5f)
        return std::sqrt(b);
    if (y == 0.75f) {
        // The root times the root of the root is b^0.5 * b^0.25 = b^0.75.
        const float r = std::sqrt(b);
        return r * std::sqrt(r);
    }
    return std::pow(b, y);
}

} // namespace

// Maps a sample to its place in the table, 0 to 1: scale and clamp, then the power e, then a gain
// g that bends both halves symmetrically about 1/2. At bias 0.5 a scaled sample of 1 stays 1, as
// the upper branch computes 1 - 0.5 * 0^0.5.
float transferFunctionPosition(float fSample, float fScale, float fBias)
{
    const float b = std::clamp(fBias, -1.0f, 1.0f);
    const float e = 0.5f + 0.5f * b;
    const float g = 1.0f - std::fabs(b);
    // NaN compares false and so clamps to 0, as the ray caster's clamp does.
    const float fScaled = fSample * fScale;
    const float v = curvePower(fScaled > 0.0f ? std::min(fScaled, 1.0f) : 0.0f, e);
    const bool bLower = v < 0.5f;
    // Each half is stretched to 0 to 1 before the power and folded back after it, so the halves
    // meet at 0.5: there 2 * (1 - 0.5) = 1, and any power of 1 is 1.
    const float p = curvePower(bLower ? 2.0f * v : 2.0f * (1.0f - v), g);
    return bLower ? 0.5f * p : 1.0f - 0.5f * p;
}

QString overlayValueText(double dValue)
{
    if (std::isinf(dValue))
        return QStringLiteral("\u221e");
    if (std::isnan(dValue))
        return QStringLiteral("-");
    // Three significant digits keep the labels narrow: 0.12345 becomes 0.123 and 1234567 becomes
    // 1.23e+06.
    return QString::number(dValue, 'g', 3);
}

// Makes an image one pixel wide with a row per table entry; the painter stretches it to the width
// of the bar. The fourth component of the entries is not used here.
QImage transferFunctionColorBar(const QVector<float4> &table)
{
    if (table.isEmpty())
        return QImage();
    QImage image(1, int(table.size()), QImage::Format_RGB32);
    const auto level = [](float f) { return int(std::lround(std::clamp(f, 0.0f, 1.0f) * 255.0f)); };
    for (int i = 0; i < table.size(); ++i) {
        const float4 &entry = table.at(i);
        // Image rows run downwards, so entry 0 goes to the bottom row and the last entry to the
        // top. Of 256 entries, entry 0 lands in row 255.
        image.setPixel(0, int(table.size()) - 1 - i, qRgb(level(entry.x), level(entry.y), level(entry.z)));
    }
    return image;
}

// Projects the three volume axes to screen directions, sorted farthest first so that drawing them
// in list order puts nearer ones on top. With an identity matrix X points right, Y points up, and
// Z has length 0 on screen and depth 1, so it comes last.
QList<quiravelOverlayAxis> overlayAxes(const QMatrix4x4 &matModelView)
{
    const struct {
        const char *pName;
        QColor color;
        QVector3D axis;
    } axes[] = {
        {"X", QColor(235, 80, 70), QVector3D(1, 0, 0)},
        {"Y", QColor(90, 205, 90), QVector3D(0, 1, 0)},
        {"Z", QColor(90, 140, 255), QVector3D(0, 0, 1)},
    };
    QList<quiravelOverlayAxis> list;
    for (const auto &entry : axes) {
        // The matrix scales the volume uniformly; only the direction matters here.
        const QVector3D eye = matModelView.mapVector(entry.axis).normalized();
        quiravelOverlayAxis axis;
        axis.strName = QString::fromLatin1(entry.pName);
        axis.color = entry.color;
        // Eye space has y upwards and the overlay has it downwards, hence the sign.
        axis.direction = QPointF(eye.x(), -eye.y());
        axis.fDepth = eye.z();
        list.append(axis);
    }
    // Eye space z grows towards the viewer, so ascending order is back to front. The stable sort
    // keeps X, Y, Z order at equal depths.
    std::stable_sort(list.begin(), list.end(),
                     [](const quiravelOverlayAxis &a, const quiravelOverlayAxis &b) { return a.fDepth < b.fDepth; });
    return list;
}

// Smallest view the overlay is meant for; a view of exactly 320 x 240 still passes.
bool overlayFits(const QSize &size)
{
    return size.width() >= 320 && size.height() >= 240;
}

namespace {

constexpr int kMargin = 10;
constexpr int kBarWidth = 14;
// The letters are centred 20 + 8 = 28 pixels from the middle at most, in boxes reaching 8 pixels
// further sideways, which adds up to this radius. Change the axis length and the radius together.
constexpr int kAxesRadius = 36;
constexpr qreal kAxisLength = 20.0;

// Qt's font cache makes these cheap after the first; nothing of them outlives the overlay.
QFont overlayFont()
{
    QFont font;
    // A size in pixels, not points, because margins, paddings and boxes here are pixel counts too.
    font.setPixelSize(12);
    return font;
}

QFontMetrics overlayMetrics()
{
    return QFontMetrics(overlayFont());
}

QImage transparentImage(const QSize &size)
{
    // At least 1 x 1, as an empty size would give a null image that no painter can begin on. The
    // premultiplied format is what the blend function in paintGL() relies on.
    QImage image(size.expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// Light text with a dark shadow reads on any background colour.
void drawShadowedText(QPainter *pPainter, const QRectF &rect, int iFlags, const QString &strText)
{
    pPainter->setPen(QColor(0, 0, 0, 200));
    pPainter->drawText(rect.translated(1, 1), iFlags, strText);
    pPainter->setPen(QColor(235, 235, 235));
    pPainter->drawText(rect, iFlags, strText);
}

void beginOverlayPainter(QPainter &painter, QImage &image)
{
    // begin() resets the painter's state, so hints and font have to be set after it.
    painter.begin(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setFont(overlayFont());
}

// The colour bar with its values and title, and where it goes in a view of the size.
QImage paintColorBarImage(const quiravelViewerOverlay &overlay, const QSize &size, QPoint *pPos)
{
    if (overlay.imageColorBar.isNull())
        return QImage();
    const QFontMetrics &metrics = overlayMetrics();
    const int iLine = metrics.height();
    int iLabelWidth = 0;
    for (const QString &strText : {overlay.strValueHigh, overlay.strValueMiddle, overlay.strValueLow})
        iLabelWidth = std::max(iLabelWidth, metrics.horizontalAdvance(strText));
    const int iTitleWidth = metrics.horizontalAdvance(overlay.strValueTitle);
    // Half the view's height, at most 240 pixels: a view 360 high gets a bar of 180.
    const int iBarHeight = std::min(240, size.height() / 2);
    // Wide enough for the bar, a gap of 4 and the widest label, or for the title if that is wider,
    // plus a pixel at either side.
    const int iWidth = std::max(kBarWidth + 4 + iLabelWidth, iTitleWidth) + 2;
    const int iTop = iLine + 6; // room for the title above the bar
    const int iHeight = iTop + iBarHeight + iLine / 2 + 2;
    *pPos = QPoint(size.width() - kMargin - iWidth, (size.height() - iBarHeight) / 2 - iTop);

    QImage image = transparentImage(QSize(iWidth, iHeight));
    QPainter painter;
    beginOverlayPainter(painter, image);
    const QRect bar(iWidth - kBarWidth - 1, iTop, kBarWidth, iBarHeight);
    painter.drawImage(bar, overlay.imageColorBar);
    // The opacity across the bar, scaled to its largest value so that faint tables show too.
    const float fMaximum =
        overlay.vecOpacity.isEmpty() ? 0.0f : *std::max_element(overlay.vecOpacity.cbegin(), overlay.vecOpacity.cend());
    if (fMaximum > 0.0f) {
        QPainterPath path;
        const int n = int(overlay.vecOpacity.size());
        for (int i = 0; i < n; ++i) {
            // An entry is drawn at the middle of its share of the bar, counted from the bottom as
            // in the colour image. With 2 entries on 240 pixels they sit 60 and 180 above the
            // lower edge; bottom() + 1 is that edge, since QRect::bottom() is the last row inside.
            const qreal y = bar.bottom() + 1 - (i + 0.5) * bar.height() / qreal(n);
            const qreal x = bar.left() + 1 + (bar.width() - 2) * qreal(overlay.vecOpacity.at(i) / fMaximum);
            if (i == 0)
                path.moveTo(x, y);
            else
                path.lineTo(x, y);
        }
        painter.setBrush(Qt::NoBrush);
        // The wide dark stroke goes first and the thin light one over it, so the curve shows on
        // bright and dark colours alike.
        painter.setPen(QPen(QColor(0, 0, 0, 160), 3.0));
        painter.drawPath(path);
        painter.setPen(QPen(QColor(255, 255, 255, 230), 1.5));
        painter.drawPath(path);
    }
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QColor(200, 200, 200, 200));
    // An outline one pixel wide covers a pixel more than its rectangle in each direction, so the
    // rectangle shrinks by one to stay on the bar.
    painter.drawRect(bar.adjusted(0, 0, -1, -1));

    const int iRight = bar.left() - 4;
    const auto label = [&](int iCentreY, const QString &strText) {
        if (!strText.isEmpty())
            drawShadowedText(&painter, QRectF(iRight - iLabelWidth, iCentreY - iLine / 2.0, iLabelWidth, iLine),
                             Qt::AlignRight | Qt::AlignVCenter, strText);
    };
    label(bar.top(), overlay.strValueHigh);
    label(bar.center().y(), overlay.strValueMiddle);
    label(bar.bottom(), overlay.strValueLow);
    if (!overlay.strValueTitle.isEmpty())
        drawShadowedText(&painter, QRectF(bar.right() + 1 - iTitleWidth, 0, iTitleWidth, iLine),
                         Qt::AlignRight | Qt::AlignVCenter, overlay.strValueTitle);
    return image;
}

// One line of the caption on its own dark box; the lines change at different times.
QImage paintCaptionLine(const QString &strText, int iMaxWidth)
{
    if (strText.isEmpty())
        return QImage();
    const QFontMetrics &metrics = overlayMetrics();
    // At least 40 pixels of text remain, even where iMaxWidth is smaller or negative.
    const int iWidth = std::max(40, iMaxWidth - 12);
    const QString strLine = metrics.horizontalAdvance(strText) <= iWidth
                                ? strText
                                : metrics.elidedText(strText, Qt::ElideRight, iWidth);
    const int iLine = metrics.height();
    QImage image = transparentImage(QSize(metrics.horizontalAdvance(strLine) + 12, iLine + 6));
    QPainter painter;
    beginOverlayPainter(painter, image);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 120));
    painter.drawRoundedRect(QRectF(image.rect()), 4, 4);
    drawShadowedText(&painter, QRectF(6, 3, image.width() - 12, iLine), Qt::AlignLeft | Qt::AlignVCenter, strLine);
    return image;
}

// The axes cross about a centre, for painters (the GL path draws the same with lines).
void paintAxes(QPainter *pPainter, const QPointF &centre, const QMatrix4x4 &matModelView)
{
    pPainter->setPen(Qt::NoPen);
    pPainter->setBrush(QColor(0, 0, 0, 90));
    pPainter->drawEllipse(centre, kAxesRadius, kAxesRadius);
    const QFontMetrics &metrics = overlayMetrics();
    for (const quiravelOverlayAxis &axis : overlayAxes(matModelView)) {
        const QColor color = axis.fDepth < 0.0f ? axis.color.darker(150) : axis.color;
        pPainter->setPen(QPen(color, 2.5, Qt::SolidLine, Qt::RoundCap));
        pPainter->drawLine(centre, centre + axis.direction * kAxisLength);
        const QPointF at = centre + axis.direction * (kAxisLength + 8.0);
        pPainter->setPen(color);
        pPainter->drawText(QRectF(at.x() - 8, at.y() - metrics.height() / 2.0, 16, metrics.height()),
                           Qt::AlignCenter, axis.strName);
    }
}

} // namespace

// Box of the frame line, empty without one. The position comes from the last update(), and both
// drawing paths take their box from here.
QRect quiravelViewerOverlayImages::frameRect() const
{
    if (m_overlay.strFrame.isEmpty())
        return QRect();
    return QRect(m_posFrame, QSize(textAdvance(m_overlay.strFrame) + 12, overlayMetrics().height() + 6));
}

QRect quiravelViewerOverlayImages::axesRect() const
{
    if (!m_overlay.bAxes)
        return QRect();
    // The disc's diameter plus a pixel on each side, 74 in all; update() uses the same sum to
    // place it above the bottom margin.
    const int iSide = 2 * kAxesRadius + 2;
    return QRect(m_posAxes, QSize(iSide, iSide));
}

int quiravelViewerOverlayImages::textAdvance(const QString &strText) const
{
    return overlayMetrics().horizontalAdvance(strText);
}

// Brings the cached images up to date, in an order that matters: the bar's position limits the
// caption's width, and the caption's height places the frame line. Passing the same overlay and
// size again repaints nothing.
void quiravelViewerOverlayImages::update(const quiravelViewerOverlay &overlay, const QSize &size)
{
    const bool bSize = !m_bValid || size != m_size;
    // Images are compared by cache key, which is cheap but tells identity, not content: a newly
    // built bar with the same pixels is painted again.
    const bool bBar = bSize || overlay.imageColorBar.cacheKey() != m_overlay.imageColorBar.cacheKey() ||
                      overlay.vecOpacity != m_overlay.vecOpacity || overlay.strValueLow != m_overlay.strValueLow ||
                      overlay.strValueMiddle != m_overlay.strValueMiddle ||
                      overlay.strValueHigh != m_overlay.strValueHigh ||
                      overlay.strValueTitle != m_overlay.strValueTitle;
    if (bBar)
        m_imageColorBar = paintColorBarImage(overlay, size, &m_posColorBar);
    // Leaves one margin at the left of the view and one before the bar. With the bar at x = 700
    // the caption gets 680 pixels and ends at 690 at the latest.
    const int iCaptionWidth = (m_imageColorBar.isNull() ? size.width() : m_posColorBar.x()) - 2 * kMargin;
    // A repainted bar may have moved, so the caption is fitted again along with it.
    if (bBar || overlay.strBlend != m_overlay.strBlend)
        m_imageCaption = paintCaptionLine(overlay.strBlend, iCaptionWidth);
    m_posCaption = QPoint(kMargin, kMargin);
    m_posFrame = QPoint(kMargin, kMargin + (m_imageCaption.isNull() ? 0 : m_imageCaption.height() + 2));
    m_posAxes = QPoint(kMargin, size.height() - kMargin - (2 * kAxesRadius + 2));
    // The frame line changes with every time step and the axes with every camera step: they are
    // drawn from glyphs and lines each frame, so only a character never seen before is painted.
    for (const QString &strText : {overlay.strFrame, QStringLiteral("XYZ0123456789")}) {
        for (const QChar c : strText) {
            if (m_hashGlyphs.contains(c))
                continue;
            m_strAtlasChars += c;
            m_bAtlasStale = true;
            // The empty entry marks the character as known, so a repeat in the same text is not
            // added twice. Its real cell is filled in below.
            m_hashGlyphs.insert(c, Glyph());
        }
    }
    if (m_bAtlasStale) {
        // One row of cells, each glyph white with a dark shadow, tinted when drawn.
        const QFontMetrics &metrics = overlayMetrics();
        int iWidth = 0;
        // A cell is the advance plus 2 pixels, which leaves room for the shadow and keeps
        // neighbours from touching; the extra row of height is for the shadow as well.
        for (const QChar c : std::as_const(m_strAtlasChars))
            iWidth += metrics.horizontalAdvance(c) + 2;
        // The atlas is rebuilt whole, with all characters met so far. As a new image it has a new
        // cache key, which makes bindImage() upload it.
        m_imageAtlas = transparentImage(QSize(iWidth, metrics.height() + 1));
        QPainter painter;
        beginOverlayPainter(painter, m_imageAtlas);
        int x = 0;
        for (const QChar c : std::as_const(m_strAtlasChars)) {
            const int iAdvance = metrics.horizontalAdvance(c);
            drawShadowedText(&painter, QRectF(x, 0, iAdvance + 2, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                             QString(c));
            m_hashGlyphs.insert(c, Glyph{x, iAdvance});
            x += iAdvance + 2;
        }
        painter.end();
        m_bAtlasStale = false;
    }
    // Stored last, because the comparisons above need the previous overlay.
    m_overlay = overlay;
    m_size = size;
    m_bValid = true;
}

// Draws the cached images, then the frame line and axes directly with the painter; the glyph atlas
// serves the GL path alone. Coordinates start at the view's top left corner.
void quiravelViewerOverlayImages::paint(QPainter *pPainter) const
{
    for (const auto &[image, pos] : {std::pair(&m_imageCaption, m_posCaption), std::pair(&m_imageColorBar, m_posColorBar)})
        if (!image->isNull())
            pPainter->drawImage(pos, *image);
    pPainter->save();
    pPainter->setRenderHint(QPainter::Antialiasing, true);
    pPainter->setFont(overlayFont());
    const QRect rectFrame = frameRect();
    if (!rectFrame.isEmpty()) {
        pPainter->setPen(Qt::NoPen);
        pPainter->setBrush(QColor(0, 0, 0, 120));
        pPainter->drawRoundedRect(QRectF(rectFrame), 4, 4);
        drawShadowedText(pPainter, QRectF(rectFrame.adjusted(6, 3, -6, -3)), Qt::AlignLeft | Qt::AlignVCenter,
                         m_overlay.strFrame);
    }
    if (m_overlay.bAxes)
        paintAxes(pPainter, QRectF(axesRect()).center(), m_overlay.matModelView);
    pPainter->restore();
}

// One-off painting without a kept cache: the temporary object lays everything out from (0, 0), and
// the translation moves it into rect. It does not touch OpenGL, so there are no textures to
// release.
void paintViewerOverlay(QPainter *pPainter, const QRect &rect, const quiravelViewerOverlay &overlay)
{
    quiravelViewerOverlayImages images;
    images.update(overlay, rect.size());
    pPainter->save();
    pPainter->translate(rect.topLeft());
    images.paint(pPainter);
    pPainter->restore();
}

// Returns the number of texture uploads since the last call and starts counting anew.
int quiravelViewerOverlayImages::takeUploads()
{
    const int iUploads = m_iUploads;
    m_iUploads = 0;
    return iUploads;
}

// Leaves the texture bound in either case and uploads the image just when its cache key differs
// from the one stored. Needs the context current in which the texture was made.
void quiravelViewerOverlayImages::bindImage(QOpenGLFunctions_2_0 *pGL, Texture &texture, const QImage &image)
{
    if (!texture.uTexture) {
        pGL->glGenTextures(1, &texture.uTexture);
        texture.iCacheKey = 0;
    }
    pGL->glBindTexture(GL_TEXTURE_2D, texture.uTexture);
    if (texture.iCacheKey == image.cacheKey())
        return;
    texture.iCacheKey = image.cacheKey();
    ++m_iUploads;
    // Without this filter the default would ask for mipmaps, and a texture lacking them is
    // incomplete. Nearest suits images drawn one texel to a pixel.
    pGL->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    pGL->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    pGL->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    pGL->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // The row length counts pixels, and these images have 4 bytes in each.
    pGL->glPixelStorei(GL_UNPACK_ROW_LENGTH, int(image.bytesPerLine() / 4));
    pGL->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // ARGB32 lies in memory as B, G, R, A on this (little-endian) machine.
    pGL->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width(), image.height(), 0, GL_BGRA, GL_UNSIGNED_BYTE,
                      image.constBits());
    // Pixel storage is client state that glPushAttrib() does not save, so the row length is put
    // back by hand, or later uploads elsewhere would read skewed rows.
    pGL->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

namespace {

// Emits four corners and so belongs between glBegin(GL_QUADS) and glEnd(). The image's top row is
// uploaded first and lies at t = 0, which matches y running downwards, so nothing is flipped.
void texturedQuad(QOpenGLFunctions_2_0 *pGL, const QRectF &target, const QRectF &source)
{
    pGL->glTexCoord2f(float(source.left()), float(source.top()));
    pGL->glVertex2f(float(target.left()), float(target.top()));
    pGL->glTexCoord2f(float(source.right()), float(source.top()));
    pGL->glVertex2f(float(target.right()), float(target.top()));
    pGL->glTexCoord2f(float(source.right()), float(source.bottom()));
    pGL->glVertex2f(float(target.right()), float(target.bottom()));
    pGL->glTexCoord2f(float(source.left()), float(source.bottom()));
    pGL->glVertex2f(float(target.left()), float(target.bottom()));
}

} // namespace

// Draws the text from atlas cells, starting at the top left point given. The caller has texturing
// enabled and the atlas bound, and update() has put the characters into the atlas.
void quiravelViewerOverlayImages::drawGlyphs(QOpenGLFunctions_2_0 *pGL, const QString &strText, QPointF at,
                                             const QColor &color)
{
    const float fWidth = float(m_imageAtlas.width()), fHeight = float(m_imageAtlas.height());
    // Premultiplied: the tint scales the glyph's light and keeps its shadow dark.
    pGL->glColor4f(float(color.redF()), float(color.greenF()), float(color.blueF()), 1.0f);
    pGL->glBegin(GL_QUADS);
    for (const QChar c : strText) {
        const Glyph glyph = m_hashGlyphs.value(c);
        const QRectF source(glyph.x / fWidth, 0.0, (glyph.advance + 2) / fWidth, 1.0);
        texturedQuad(pGL, QRectF(at.x(), at.y(), glyph.advance + 2, fHeight), source);
        // Steps by the advance, not the cell's width: with an advance of 7 the next quad starts at
        // 7 while this one reaches to 9, so the padding overlaps and the letters keep their
        // spacing.
        at.rx() += glyph.advance;
    }
    pGL->glEnd();
}

// Draws the state of the last update() over the current scene, which should have been given the
// same size. It saves the attributes and matrices it changes and restores them at the end.
void quiravelViewerOverlayImages::paintGL(QOpenGLFunctions_2_0 *pGL, const QSize &size)
{
    pGL->glPushAttrib(GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT | GL_TEXTURE_BIT | GL_CURRENT_BIT | GL_DEPTH_BUFFER_BIT |
                      GL_LINE_BIT);
    pGL->glMatrixMode(GL_PROJECTION);
    // The attribute stack does not hold the matrices, so both are pushed separately and popped in
    // the same way below.
    pGL->glPushMatrix();
    pGL->glLoadIdentity();
    // Widget pixels, y downwards, as the images were laid out.
    pGL->glOrtho(0.0, size.width(), size.height(), 0.0, -1.0, 1.0);
    pGL->glMatrixMode(GL_MODELVIEW);
    pGL->glPushMatrix();
    pGL->glLoadIdentity();
    pGL->glDisable(GL_DEPTH_TEST);
    pGL->glDisable(GL_CULL_FACE);
    pGL->glEnable(GL_BLEND);
    // Images and colours are premultiplied.
    pGL->glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    pGL->glActiveTexture(GL_TEXTURE0);
    pGL->glEnable(GL_TEXTURE_2D);
    pGL->glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    // Modulating by white leaves the images' own colours unchanged.
    pGL->glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    // The order fixes the texture slots: 0 for the caption, 1 for the bar, while slot 2 belongs to
    // the atlas.
    const std::pair<const QImage *, QPoint> images[2] = {{&m_imageCaption, m_posCaption},
                                                         {&m_imageColorBar, m_posColorBar}};
    for (int i = 0; i < 2; ++i) {
        const QImage &image = *images[i].first;
        if (image.isNull())
            continue;
        bindImage(pGL, m_textures[i], image);
        pGL->glBegin(GL_QUADS);
        texturedQuad(pGL, QRectF(images[i].second, image.size()), QRectF(0, 0, 1, 1));
        pGL->glEnd();
    }

    // The frame line on its box, from the glyphs.
    const QRect rectFrame = frameRect();
    if (!rectFrame.isEmpty()) {
        // Texturing is off for the plain box, as its colour would otherwise be multiplied by
        // whichever texture is bound.
        pGL->glDisable(GL_TEXTURE_2D);
        pGL->glColor4f(0.0f, 0.0f, 0.0f, 120.0f / 255.0f);
        pGL->glRectf(float(rectFrame.left()), float(rectFrame.top()), float(rectFrame.right() + 1),
                     float(rectFrame.bottom() + 1));
        pGL->glEnable(GL_TEXTURE_2D);
        bindImage(pGL, m_textures[2], m_imageAtlas);
        drawGlyphs(pGL, m_overlay.strFrame, QPointF(rectFrame.left() + 6, rectFrame.top() + 3), QColor(235, 235, 235));
    }

    // The axes: a dark disc, a line per axis (farthest first) and its letter.
    if (m_overlay.bAxes) {
        const QPointF centre = QRectF(axesRect()).center();
        pGL->glDisable(GL_TEXTURE_2D);
        pGL->glColor4f(0.0f, 0.0f, 0.0f, 90.0f / 255.0f);
        pGL->glBegin(GL_TRIANGLE_FAN);
        pGL->glVertex2f(float(centre.x()), float(centre.y()));
        // Runs to 32 inclusive, so the last point repeats the first and closes the disc.
        for (int i = 0; i <= 32; ++i) {
            const double a = 2.0 * M_PI * i / 32.0;
            pGL->glVertex2f(float(centre.x() + kAxesRadius * std::cos(a)), float(centre.y() + kAxesRadius * std::sin(a)));
        }
        pGL->glEnd();
        const QList<quiravelOverlayAxis> axes = overlayAxes(m_overlay.matModelView);
        pGL->glEnable(GL_LINE_SMOOTH);
        pGL->glLineWidth(2.0f);
        pGL->glBegin(GL_LINES);
        for (const quiravelOverlayAxis &axis : axes) {
            const QColor color = axis.fDepth < 0.0f ? axis.color.darker(150) : axis.color;
            pGL->glColor4f(float(color.redF()), float(color.greenF()), float(color.blueF()), 1.0f);
            const QPointF tip = centre + axis.direction * kAxisLength;
            pGL->glVertex2f(float(centre.x()), float(centre.y()));
            pGL->glVertex2f(float(tip.x()), float(tip.y()));
        }
        pGL->glEnd();
        pGL->glEnable(GL_TEXTURE_2D);
        // Bound again because the frame line, which also binds the atlas, is skipped when empty.
        // The letters need a loop of their own, since textures cannot be switched between
        // glBegin() and glEnd().
        bindImage(pGL, m_textures[2], m_imageAtlas);
        const qreal fHalfHeight = m_imageAtlas.height() / 2.0;
        for (const quiravelOverlayAxis &axis : axes) {
            const QColor color = axis.fDepth < 0.0f ? axis.color.darker(150) : axis.color;
            const QPointF at = centre + axis.direction * (kAxisLength + 8.0);
            const Glyph glyph = m_hashGlyphs.value(axis.strName.at(0));
            drawGlyphs(pGL, axis.strName, QPointF(at.x() - glyph.advance / 2.0, at.y() - fHalfHeight), color);
        }
    }
    pGL->glBindTexture(GL_TEXTURE_2D, 0);
    pGL->glMatrixMode(GL_PROJECTION);
    pGL->glPopMatrix();
    pGL->glMatrixMode(GL_MODELVIEW);
    pGL->glPopMatrix();
    pGL->glPopAttrib();
}

// Call with the owning context current. With a null pGL nothing is deleted, but the records are
// still reset.
void quiravelViewerOverlayImages::releaseGL(QOpenGLFunctions_2_0 *pGL)
{
    for (Texture &texture : m_textures) {
        if (texture.uTexture && pGL)
            pGL->glDeleteTextures(1, &texture.uTexture);
        texture = Texture();
    }
}
