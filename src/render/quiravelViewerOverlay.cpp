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

QString overlayBlendText(const quiravelWeights &weights, const QList<quiravelCacheDescription> &runs, int iMaxNames)
{
    // Only runs that are loaded count; the shares are of those.
    QList<QPair<double, int>> listShown;
    double dSum = 0.0;
    for (auto it = weights.hash().cbegin(); it != weights.hash().cend(); ++it) {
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
    const int iNamed = int(std::min<qsizetype>(listShown.size(), std::max(iMaxNames, 1)));
    for (int i = 0; i < iNamed; ++i) {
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

double transferFunctionValue(double u, double dScale, double dBias)
{
    u = std::clamp(u, 0.0, 1.0);
    const double b = std::clamp(dBias, -1.0, 1.0);
    const double e = 0.5 + 0.5 * b;
    const double g = 1.0 - std::fabs(b);
    // The gain about 1/2 backwards; without gain every value reads the middle of the table.
    double v;
    if (g <= 0.0)
        v = u < 0.5 ? 0.0 : (u > 0.5 ? 1.0 : 0.5);
    else if (u < 0.5)
        v = 0.5 * std::pow(2.0 * u, 1.0 / g);
    else
        v = 1.0 - 0.5 * std::pow(2.0 * (1.0 - u), 1.0 / g);
    // Then the power; with an exponent of 0 every value above 0 reads the table's end.
    const double dScaled = e <= 0.0 ? (v >= 1.0 ? 1.0 : 0.0) : std::pow(v, 1.0 / e);
    if (dScaled <= 0.0)
        return 0.0;
    if (!(dScale > 0.0))
        return std::numeric_limits<double>::infinity();
    return dScaled / dScale;
}

QString overlayValueText(double dValue)
{
    if (std::isinf(dValue))
        return QStringLiteral("\u221e");
    if (std::isnan(dValue))
        return QStringLiteral("-");
    return QString::number(dValue, 'g', 3);
}

QImage transferFunctionColorBar(const QVector<float4> &table)
{
    if (table.isEmpty())
        return QImage();
    QImage image(1, int(table.size()), QImage::Format_RGB32);
    const auto level = [](float f) { return int(std::lround(std::clamp(f, 0.0f, 1.0f) * 255.0f)); };
    for (int i = 0; i < table.size(); ++i) {
        const float4 &entry = table.at(i);
        image.setPixel(0, int(table.size()) - 1 - i, qRgb(level(entry.x), level(entry.y), level(entry.z)));
    }
    return image;
}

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
        axis.direction = QPointF(eye.x(), -eye.y());
        axis.fDepth = eye.z();
        list.append(axis);
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const quiravelOverlayAxis &a, const quiravelOverlayAxis &b) { return a.fDepth < b.fDepth; });
    return list;
}

bool overlayFits(const QSize &size)
{
    return size.width() >= 320 && size.height() >= 240;
}

namespace {

constexpr int kMargin = 10;
constexpr int kBarWidth = 14;
constexpr int kAxesRadius = 36;

// Made once: looking a font up costs more than painting a line of it.
const QFont &overlayFont()
{
    static const QFont font = [] {
        QFont f;
        f.setPixelSize(12);
        return f;
    }();
    return font;
}

const QFontMetrics &overlayMetrics()
{
    static const QFontMetrics metrics(overlayFont());
    return metrics;
}

QImage transparentImage(const QSize &size)
{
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
    const int iBarHeight = std::min(240, size.height() / 2);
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
            const qreal y = bar.bottom() + 1 - (i + 0.5) * bar.height() / qreal(n);
            const qreal x = bar.left() + 1 + (bar.width() - 2) * qreal(overlay.vecOpacity.at(i) / fMaximum);
            if (i == 0)
                path.moveTo(x, y);
            else
                path.lineTo(x, y);
        }
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor(0, 0, 0, 160), 3.0));
        painter.drawPath(path);
        painter.setPen(QPen(QColor(255, 255, 255, 230), 1.5));
        painter.drawPath(path);
    }
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QColor(200, 200, 200, 200));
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

QImage paintAxesImage(const QMatrix4x4 &matModelView)
{
    const int iSide = 2 * kAxesRadius + 2;
    QImage image = transparentImage(QSize(iSide, iSide));
    QPainter painter;
    beginOverlayPainter(painter, image);
    const QPointF centre(iSide / 2.0, iSide / 2.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 90));
    painter.drawEllipse(centre, kAxesRadius, kAxesRadius);
    const qreal fLength = 20.0;
    const QFontMetrics &metrics = overlayMetrics();
    for (const quiravelOverlayAxis &axis : overlayAxes(matModelView)) {
        const QPointF tip = centre + axis.direction * fLength;
        // Axes pointing away from the eye are drawn fainter.
        const QColor color = axis.fDepth < 0.0f ? axis.color.darker(150) : axis.color;
        painter.setPen(QPen(color, 2.5, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(centre, tip);
        const QPointF at = centre + axis.direction * (fLength + 8.0);
        painter.setPen(color);
        painter.drawText(QRectF(at.x() - 8, at.y() - metrics.height() / 2.0, 16, metrics.height()), Qt::AlignCenter,
                         axis.strName);
    }
    return image;
}

} // namespace

void quiravelViewerOverlayImages::update(const quiravelViewerOverlay &overlay, const QSize &size)
{
    const bool bSize = !m_bValid || size != m_size;
    const bool bBar = bSize || overlay.imageColorBar.cacheKey() != m_overlay.imageColorBar.cacheKey() ||
                      overlay.vecOpacity != m_overlay.vecOpacity || overlay.strValueLow != m_overlay.strValueLow ||
                      overlay.strValueMiddle != m_overlay.strValueMiddle ||
                      overlay.strValueHigh != m_overlay.strValueHigh ||
                      overlay.strValueTitle != m_overlay.strValueTitle;
    if (bBar)
        m_imageColorBar = paintColorBarImage(overlay, size, &m_posColorBar);
    const int iCaptionWidth = (m_imageColorBar.isNull() ? size.width() : m_posColorBar.x()) - 2 * kMargin;
    if (bBar || overlay.strBlend != m_overlay.strBlend)
        m_imageCaption = paintCaptionLine(overlay.strBlend, iCaptionWidth);
    if (bBar || overlay.strFrame != m_overlay.strFrame)
        m_imageFrame = paintCaptionLine(overlay.strFrame, iCaptionWidth);
    m_posCaption = QPoint(kMargin, kMargin);
    m_posFrame = QPoint(kMargin, kMargin + (m_imageCaption.isNull() ? 0 : m_imageCaption.height() + 2));
    if (bSize || overlay.bAxes != m_overlay.bAxes || overlay.matModelView != m_overlay.matModelView) {
        m_imageAxes = overlay.bAxes ? paintAxesImage(overlay.matModelView) : QImage();
        m_posAxes = QPoint(kMargin, size.height() - kMargin - m_imageAxes.height());
    }
    m_overlay = overlay;
    m_size = size;
    m_bValid = true;
}

void quiravelViewerOverlayImages::paint(QPainter *pPainter) const
{
    for (const auto &[image, pos] :
         {std::pair(&m_imageCaption, m_posCaption), std::pair(&m_imageFrame, m_posFrame),
          std::pair(&m_imageColorBar, m_posColorBar), std::pair(&m_imageAxes, m_posAxes)})
        if (!image->isNull())
            pPainter->drawImage(pos, *image);
}

void paintViewerOverlay(QPainter *pPainter, const QRect &rect, const quiravelViewerOverlay &overlay)
{
    quiravelViewerOverlayImages images;
    images.update(overlay, rect.size());
    pPainter->save();
    pPainter->translate(rect.topLeft());
    images.paint(pPainter);
    pPainter->restore();
}

void quiravelViewerOverlayImages::paintGL(QOpenGLFunctions_2_0 *pGL, const QSize &size)
{
    const std::pair<const QImage *, QPoint> images[4] = {{&m_imageCaption, m_posCaption},
                                                         {&m_imageFrame, m_posFrame},
                                                         {&m_imageColorBar, m_posColorBar},
                                                         {&m_imageAxes, m_posAxes}};
    pGL->glPushAttrib(GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT | GL_TEXTURE_BIT | GL_CURRENT_BIT | GL_DEPTH_BUFFER_BIT);
    pGL->glMatrixMode(GL_PROJECTION);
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
    // The images are premultiplied.
    pGL->glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    pGL->glActiveTexture(GL_TEXTURE0);
    pGL->glEnable(GL_TEXTURE_2D);
    pGL->glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    pGL->glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    for (int i = 0; i < 4; ++i) {
        const QImage &image = *images[i].first;
        if (image.isNull())
            continue;
        Texture &texture = m_textures[i];
        if (!texture.uTexture) {
            pGL->glGenTextures(1, &texture.uTexture);
            texture.iCacheKey = 0;
        }
        pGL->glBindTexture(GL_TEXTURE_2D, texture.uTexture);
        if (texture.iCacheKey != image.cacheKey()) {
            texture.iCacheKey = image.cacheKey();
            pGL->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            pGL->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            pGL->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            pGL->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            pGL->glPixelStorei(GL_UNPACK_ROW_LENGTH, int(image.bytesPerLine() / 4));
            pGL->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
            // ARGB32 lies in memory as B, G, R, A on this (little-endian) machine.
            pGL->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width(), image.height(), 0, GL_BGRA,
                              GL_UNSIGNED_BYTE, image.constBits());
            pGL->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        }
        const float x0 = float(images[i].second.x()), y0 = float(images[i].second.y());
        const float x1 = x0 + float(image.width()), y1 = y0 + float(image.height());
        pGL->glBegin(GL_QUADS);
        pGL->glTexCoord2f(0.0f, 0.0f);
        pGL->glVertex2f(x0, y0);
        pGL->glTexCoord2f(1.0f, 0.0f);
        pGL->glVertex2f(x1, y0);
        pGL->glTexCoord2f(1.0f, 1.0f);
        pGL->glVertex2f(x1, y1);
        pGL->glTexCoord2f(0.0f, 1.0f);
        pGL->glVertex2f(x0, y1);
        pGL->glEnd();
    }
    pGL->glBindTexture(GL_TEXTURE_2D, 0);
    pGL->glMatrixMode(GL_PROJECTION);
    pGL->glPopMatrix();
    pGL->glMatrixMode(GL_MODELVIEW);
    pGL->glPopMatrix();
    pGL->glPopAttrib();
}

void quiravelViewerOverlayImages::releaseGL(QOpenGLFunctions_2_0 *pGL)
{
    for (Texture &texture : m_textures) {
        if (texture.uTexture && pGL)
            pGL->glDeleteTextures(1, &texture.uTexture);
        texture = Texture();
    }
}
