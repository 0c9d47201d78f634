// Draws the library's icons as PNG files: flat shapes in the colours of the dark style
// sheet, each at the size the widgets show it, so that nothing is scaled up.
//
//   quiravel-draw-icons <output folder>

#include "quiravelCommandLine.h"

#include <QColor>
#include <QCommandLineParser>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QTextStream>
#include <QtMath>

#include <cstdio>
#include <functional>

namespace {

// Draws a fixed table of icons in memory and saves them as PNG files in the folder named on the
// command line. main walks the table, writeIcon prepares a transparent image with a painter scaled
// to the unit canvas, and the entry's draw function paints on it. The small pen and brush helpers
// leave their settings on the painter, so a shape depends on the calls before it, and later shapes
// cover earlier ones. A failed icon does not stop the rest, but the exit code becomes 1.
const QColor kGrey(0xb1, 0xb1, 0xb1);
const QColor kDimGrey(0x6c, 0x6c, 0x6c);
const QColor kOrange(0xff, 0xa0, 0x2f);
const QColor kDarkOrange(0xd7, 0x80, 0x1a);
const QColor kDark(0x32, 0x32, 0x32);
const QColor kBlack(0x16, 0x16, 0x16);

// Every icon is drawn on a 24 x 24 unit canvas; the painter scales it to the file's size.
constexpr qreal kUnits = 24.0;

// Round caps reach half the pen width past the end points, so a line of width 2 comes out one unit
// longer at both ends. The icon coordinates count on this to close small gaps.
QPen strokePen(const QColor &colour, qreal width)
{
    return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// Clearing the brush matters for closed paths, which would otherwise be filled with the colour
// left by the previous shape.
void strokeOnly(QPainter &p, const QColor &colour, qreal width)
{
    p.setPen(strokePen(colour, width));
    p.setBrush(Qt::NoBrush);
}

// Without a pen a shape keeps its exact size; a leftover pen would add half its width on every
// side.
void fillOnly(QPainter &p, const QColor &colour)
{
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
}

// Takes its colour from the painter's current brush, so fillOnly has to come first. The pen set
// here stays on the painter and outlines later shapes until it is replaced.
void triangle(QPainter &p, QPointF a, QPointF b, QPointF c)
{
    // A thin pen with round joins softens the corners without changing the shape.
    p.setPen(strokePen(p.brush().color(), 0.8));
    p.drawPolygon(QPolygonF({a, b, c}));
}

// An arc of a circle ending in an arrow head that points along the direction of travel.
void circularArrow(QPainter &p, QPointF centre, qreal radius, qreal startDeg, qreal spanDeg,
                   const QColor &colour, qreal width, qreal head)
{
    QRectF box(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    strokeOnly(p, colour, width);
    // drawArc counts in sixteenths of a degree: a span of 250 degrees is passed as 4000.
    p.drawArc(box, qRound(startDeg * 16), qRound(spanDeg * 16));

    // Qt's angles run counter-clockwise with y pointing down.
    const qreal endRad = qDegreesToRadians(startDeg + spanDeg);
    // The sine is subtracted because y grows downwards: at 90 degrees the tip lies straight above
    // the centre.
    const QPointF tip(centre.x() + radius * qCos(endRad), centre.y() - radius * qSin(endRad));
    const qreal sign = spanDeg >= 0 ? 1.0 : -1.0;
    // Unit direction of travel at the end of the arc, reversed for a negative span. At 0 degrees
    // with a positive span it is (0, -1), upwards, which is counter-clockwise on the right side of
    // the circle.
    const QPointF tangent(-qSin(endRad) * sign, -qCos(endRad) * sign);
    const QPointF normal(-tangent.y(), tangent.x());
    fillOnly(p, colour);
    // The point lies one head length past the end of the arc and the base a quarter behind it, so
    // the base hides the line's round cap. A head of 3.4 reaches 3.4 ahead and 0.85 back, and is
    // 6.8 wide.
    triangle(p, tip + tangent * head, tip - tangent * head * 0.25 + normal * head,
             tip - tangent * head * 0.25 - normal * head);
}

void drawFill(QPainter &p)
{
    // Paint bucket, tipped over, with a drop of paint running off its lip.
    p.save();
    // The transforms apply to the bucket in reverse order: it is enlarged around its own origin,
    // turned 40 degrees counter-clockwise, then moved to (10, 12.5).
    p.translate(10, 12.5);
    p.rotate(-40);
    p.scale(1.12, 1.12);
    strokeOnly(p, kGrey, 2.0);
    QPainterPath bucket;
    bucket.moveTo(-6, -4);
    bucket.lineTo(6, -4);
    bucket.lineTo(5, 7);
    bucket.quadTo(0, 8.5, -5, 7);
    bucket.closeSubpath();
    p.drawPath(bucket);
    // The handle is a half circle ending at y -5.5, 1.5 units above the rim. The round caps and
    // the rim's own width bridge that gap.
    p.drawArc(QRectF(-4.5, -10, 9, 9), 0, 180 * 16);
    fillOnly(p, kOrange);
    p.drawRect(QRectF(-5.2, -3.2, 10.4, 2.4));
    // Back to plain canvas coordinates, so the drop hangs upright. This also restores the old pen
    // and brush, which is why fillOnly is called again below.
    p.restore();

    QPainterPath drop;
    drop.moveTo(19.5, 12);
    drop.cubicTo(21.8, 15.5, 22.5, 17.2, 22.5, 18.5);
    // The arc starts at (22.5, 18.5), exactly where the curve before it ends, and runs clockwise
    // through the bottom to (16.5, 18.5), so no joining line appears.
    drop.arcTo(QRectF(16.5, 15.5, 6, 6), 0, -180);
    drop.cubicTo(16.5, 17.2, 17.2, 15.5, 19.5, 12);
    fillOnly(p, kOrange);
    p.drawPath(drop);
}

void drawHome(QPainter &p)
{
    strokeOnly(p, kGrey, 2.0);
    p.drawPolyline(QPolygonF({{2.5, 11.5}, {12, 3}, {21.5, 11.5}}));
    // The roof line passes x = 5 at about y 9.26, so walls starting at 9.5 end hidden inside its
    // stroke.
    p.drawPolyline(QPolygonF({{5, 9.5}, {5, 21}, {19, 21}, {19, 9.5}}));
    fillOnly(p, kOrange);
    p.drawRoundedRect(QRectF(9.5, 13.5, 5, 7.5), 0.8, 0.8);
}

void drawMagnifier(QPainter &p, bool plus)
{
    strokeOnly(p, kGrey, 2.0);
    p.drawEllipse(QPointF(10, 10), 7, 7);
    p.setPen(strokePen(kGrey, 3.2));
    // The lens outline crosses the diagonal near 14.95; the handle's round cap, 1.6 in radius
    // around 15.5, overlaps it and leaves no gap.
    p.drawLine(QPointF(15.5, 15.5), QPointF(21, 21));
    strokeOnly(p, kOrange, 2.2);
    p.drawLine(QPointF(6.5, 10), QPointF(13.5, 10));
    if (plus)
        p.drawLine(QPointF(10, 6.5), QPointF(10, 13.5));
}

void drawCamera(QPainter &p)
{
    // A camera: the body with its viewfinder hump, the lens in the middle.
    strokeOnly(p, kGrey, 2.0);
    QPainterPath body;
    body.moveTo(3, 8);
    body.lineTo(7.5, 8);
    body.lineTo(9.5, 5);
    body.lineTo(14.5, 5);
    body.lineTo(16.5, 8);
    body.lineTo(21, 8);
    body.lineTo(21, 19.5);
    body.lineTo(3, 19.5);
    body.closeSubpath();
    p.drawPath(body);
    fillOnly(p, kOrange);
    p.drawEllipse(QPointF(12, 13.5), 3.6, 3.6);
}

void drawRotate(QPainter &p, bool left)
{
    // Most of a turn over the top, open below; the head shows the sense of rotation.
    const QPointF centre(12, 13);
    // The two arcs mirror each other, an angle a becoming 180 - a. Left runs counter-clockwise
    // from -30 to 220 and ends at the lower left; right runs clockwise from 210 to -40 and ends at
    // the lower right.
    if (left)
        circularArrow(p, centre, 7.5, -30, 250, kGrey, 2.2, 3.4);
    else
        circularArrow(p, centre, 7.5, 210, -250, kGrey, 2.2, 3.4);
    fillOnly(p, kOrange);
    p.drawEllipse(centre, 1.8, 1.8);
}

// One outline for both bookmark states, so switching between the two icons changes the colouring
// but not the shape.
QPainterPath bookmarkPath()
{
    QPainterPath path;
    path.moveTo(6, 4);
    path.quadTo(6, 2.5, 7.5, 2.5);
    path.lineTo(16.5, 2.5);
    path.quadTo(18, 2.5, 18, 4);
    path.lineTo(18, 21.5);
    path.lineTo(12, 16.5);
    path.lineTo(6, 21.5);
    path.closeSubpath();
    return path;
}

void drawFavoritesOn(QPainter &p)
{
    p.setPen(strokePen(kDarkOrange, 1.2));
    p.setBrush(kOrange);
    p.drawPath(bookmarkPath());
}

void drawFavoritesOff(QPainter &p)
{
    strokeOnly(p, kGrey, 1.8);
    p.drawPath(bookmarkPath());
}

void drawSpread(QPainter &p)
{
    // A bell curve over a base line with a double arrow across its width: how far the runs
    // spread about their mean.
    strokeOnly(p, kGrey, 1.8);
    QPainterPath bell;
    // 49 points from x 1.5 to 22.5 are close enough to look like a curve. The middle one, i = 24,
    // gives x = 12, u = 0 and the peak at y = 6.
    for (int i = 0; i <= 48; ++i) {
        const qreal x = 1.5 + 21.0 * i / 48.0;
        const qreal u = (x - 12.0) / 4.6;
        const QPointF point(x, 19.0 - 13.0 * qExp(-0.5 * u * u));
        if (i == 0)
            bell.moveTo(point);
        else
            bell.lineTo(point);
    }
    p.drawPath(bell);
    p.drawLine(QPointF(1.5, 21.5), QPointF(22.5, 21.5));
    strokeOnly(p, kOrange, 1.8);
    // The shaft ends lie slightly inside the heads, whose bases are at 8.6 and 15.4, so no seam
    // shows.
    p.drawLine(QPointF(8.2, 13.5), QPointF(15.8, 13.5));
    fillOnly(p, kOrange);
    triangle(p, QPointF(5.2, 13.5), QPointF(8.6, 11.0), QPointF(8.6, 16.0));
    triangle(p, QPointF(18.8, 13.5), QPointF(15.4, 11.0), QPointF(15.4, 16.0));
}

void drawFirst(QPainter &p)
{
    fillOnly(p, kGrey);
    // The bar comes before the triangle because triangle leaves a pen behind that would thicken
    // it.
    p.drawRoundedRect(QRectF(4.5, 5.5, 2.6, 13), 0.8, 0.8);
    triangle(p, {8.5, 12}, {19.5, 5.5}, {19.5, 18.5});
}

void drawLast(QPainter &p)
{
    // Mirror image of drawFirst, with x replaced by 24 - x; a change to one needs the same change
    // in the other.
    fillOnly(p, kGrey);
    p.drawRoundedRect(QRectF(16.9, 5.5, 2.6, 13), 0.8, 0.8);
    triangle(p, {15.5, 12}, {4.5, 5.5}, {4.5, 18.5});
}

void drawPrevious(QPainter &p)
{
    fillOnly(p, kGrey);
    // The second tip, at 11.5, reaches into the first triangle's base at 12, which joins the two
    // into one mark. drawNext is the mirror image.
    triangle(p, {2.5, 12}, {12, 6}, {12, 18});
    triangle(p, {11.5, 12}, {21, 6}, {21, 18});
}

void drawNext(QPainter &p)
{
    fillOnly(p, kGrey);
    triangle(p, {21.5, 12}, {12, 6}, {12, 18});
    triangle(p, {12.5, 12}, {3, 6}, {3, 18});
}

// The face with its outline reaches 11 units from the centre, leaving a margin of one unit. The
// brush stays on the face colour, so callers set a new one before drawing their symbol.
void roundButton(QPainter &p, const QColor &face)
{
    p.setPen(strokePen(face.darker(140), 0.8));
    p.setBrush(face);
    p.drawEllipse(QPointF(12, 12), 10.6, 10.6);
}

void drawPlay(QPainter &p)
{
    roundButton(p, kOrange);
    fillOnly(p, kDark);
    // Centred by its centroid, not by its bounding box: the corners' x values average about 12.07,
    // which looks balanced in the circle.
    triangle(p, {9.3, 6.8}, {17.6, 12}, {9.3, 17.2});
}

void drawPause(QPainter &p)
{
    roundButton(p, kOrange);
    fillOnly(p, kDark);
    p.drawRoundedRect(QRectF(8, 7, 3, 10), 0.7, 0.7);
    p.drawRoundedRect(QRectF(13, 7, 3, 10), 0.7, 0.7);
}

void drawStop(QPainter &p)
{
    roundButton(p, kGrey);
    fillOnly(p, kDark);
    p.drawRoundedRect(QRectF(7.8, 7.8, 8.4, 8.4), 1, 1);
}

// The three visible faces of a cube, lit from the upper left; the top carries the accent.
void shadedCube(QPainter &p, qreal lineWidth, const QPolygonF &topFace, const QPolygonF &leftFace,
                const QPolygonF &rightFace)
{
    p.setPen(strokePen(kBlack, lineWidth));
    p.setBrush(kOrange);
    p.drawPolygon(topFace);
    p.setBrush(kGrey);
    p.drawPolygon(leftFace);
    // darker(150) divides the brightness by 1.5, taking the grey from 177 to about 118.
    p.setBrush(kGrey.darker(150));
    p.drawPolygon(rightFace);
}

// A cube seen from above its front corner.
void isoCube(QPainter &p, QPointF centre, qreal size, qreal lineWidth)
{
    // The factors are the cosine and sine of 30 degrees, which makes this an isometric view: the
    // six outer corners lie at the distance size from the centre, where the three faces meet.
    const qreal w = size * 0.866, h = size * 0.5;
    const QPointF top(centre.x(), centre.y() - size);
    const QPointF left(centre.x() - w, centre.y() - h), right(centre.x() + w, centre.y() - h);
    const QPointF bottom(centre.x(), centre.y() + size);
    const QPointF bottomLeft(centre.x() - w, centre.y() + h);
    const QPointF bottomRight(centre.x() + w, centre.y() + h);

    shadedCube(p, lineWidth, {top, right, centre, left}, {left, centre, bottom, bottomLeft},
               {centre, right, bottomRight, bottom});
}

void drawImgPerspective(QPainter &p)
{
    // Three-point perspective from above: horizontal edges run to two vanishing points on
    // the (dashed) horizon, vertical edges towards a third one far below.
    const QPointF vl(-14, 1.5), vr(38, 1.5), below(12, 64);
    const QPointF nearTop(12, 11), nearBottom(12, 22.5);
    const auto towards = [](QPointF a, QPointF b, qreal t) { return a + (b - a) * t; };
    const auto meet = [](QPointF a1, QPointF a2, QPointF b1, QPointF b2) {
        QPointF hit;
        // The lines are taken as endless, so the crossing may lie beyond the given points. They
        // must not be parallel, since hit would then stay at (0, 0).
        QLineF(a1, a2).intersects(QLineF(b1, b2), &hit);
        return hit;
    };
    // The top edges stop 30 percent of the way to their vanishing points: lt is (4.2, 8.15) and rt
    // is (19.8, 8.15).
    const QPointF lt = towards(nearTop, vl, 0.3), rt = towards(nearTop, vr, 0.3);
    // A lower corner is where the bottom edge towards the side vanishing point meets the vertical
    // edge towards the one below; lb comes out near (5.5, 17.2).
    const QPointF lb = meet(nearBottom, vl, lt, below), rb = meet(nearBottom, vr, rt, below);
    const QPointF backTop = meet(lt, vr, rt, vl);

    p.setPen(QPen(kDimGrey, 0.6, Qt::DashLine, Qt::RoundCap));
    p.drawLine(QPointF(0.5, 1.5), QPointF(23.5, 1.5));

    shadedCube(p, 0.7, {nearTop, rt, backTop, lt}, {nearTop, lt, lb, nearBottom},
               {nearTop, rt, rb, nearBottom});
}

void drawImgCube(QPainter &p)
{
    isoCube(p, QPointF(12, 12.5), 9.5, 0.7);
}

void drawImgCustom(QPainter &p)
{
    // A camera: the view the user set up.
    p.setPen(strokePen(kBlack, 0.7));
    p.setBrush(kGrey);
    QPainterPath body;
    body.addRoundedRect(QRectF(2.5, 7, 19, 13), 2, 2);
    body.addRoundedRect(QRectF(8, 4.5, 8, 4), 1, 1);
    // The hump and the body overlap between y 7 and 8.5. simplified merges them into one outline;
    // with the default odd-even fill the overlap would otherwise stay empty.
    p.drawPath(body.simplified());
    fillOnly(p, kBlack);
    p.drawEllipse(QPointF(12, 13.5), 5, 5);
    fillOnly(p, kOrange);
    p.drawEllipse(QPointF(12, 13.5), 3.6, 3.6);
    fillOnly(p, QColor(255, 255, 255, 170));
    p.drawEllipse(QPointF(10.7, 12.2), 1.1, 1.1);
    fillOnly(p, kOrange);
    p.drawRoundedRect(QRectF(17, 8.8, 2.6, 1.6), 0.5, 0.5);
}

void drawImgRotation(QPainter &p)
{
    isoCube(p, QPointF(12, 12.5), 5.5, 0.6);
    // An orbit around the cube; the gap in front keeps the cube readable.
    p.save();
    p.translate(12, 13.5);
    p.scale(1.0, 0.42);
    // The arc runs from -70 to 250 degrees, leaving 40 degrees open around the bottom. The scale
    // flattens the pen too, so the line is 2 units thick at the sides but about 0.84 at front and
    // back.
    circularArrow(p, QPointF(0, 0), 10.5, -70, 320, kOrange, 2.0, 2.8);
    p.restore();
}

void drawHelp(QPainter &p)
{
    strokeOnly(p, kGrey, 1.8);
    p.drawEllipse(QPointF(12, 12), 10, 10);
    strokeOnly(p, kOrange, 2.6);
    QPainterPath hook;
    hook.moveTo(8.3, 9.2);
    // Runs clockwise from the left over the top and stops at the lower right, from where the curve
    // leads back to the middle above the dot.
    hook.arcTo(QRectF(8.3, 5.4, 7.4, 7.4), 180, -240);
    hook.quadTo(12, 12.7, 12, 14.6);
    p.drawPath(hook);
    fillOnly(p, kOrange);
    p.drawEllipse(QPointF(12, 18.3), 1.6, 1.6);
}

void drawApplication(QPainter &p)
{
    // Near-black tile with streamlines that part and meet again: runs of one ensemble.
    p.setPen(strokePen(QColor(0x5a, 0x5a, 0x5a), 0.6));
    p.setBrush(kBlack);
    p.drawRoundedRect(QRectF(0.8, 0.8, 22.4, 22.4), 4.5, 4.5);

    const auto stream = [&](qreal y0, qreal bend, const QColor &colour, qreal width) {
        QPainterPath path;
        path.moveTo(3.2, y0);
        // The control points lie on opposite sides of y0, giving an S that crosses y0 halfway. A
        // positive bend rises first, a negative one dips first.
        path.cubicTo(8, y0 - bend, 14, y0 + bend, 20.8, y0);
        strokeOnly(p, colour, width);
        p.drawPath(path);
    };
    stream(7.0, -4.0, kDimGrey, 1.4);
    stream(17.0, 4.0, kDimGrey, 1.4);
    stream(9.5, 5.0, kGrey, 1.6);
    stream(14.5, -5.0, kGrey, 1.6);
    stream(12.0, 6.5, kOrange, 2.6);
    fillOnly(p, kOrange);
    p.drawEllipse(QPointF(20.8, 12.0), 1.9, 1.9);
}

void drawDownArrow(QPainter &p)
{
    // The combo boxes' drop-down mark.
    fillOnly(p, kGrey);
    triangle(p, QPointF(4, 8), QPointF(20, 8), QPointF(12, 17));
}

void drawCheckbox(QPainter &p)
{
    // A checked box: the unchecked box's thin dark frame with a tick in the highlight colour.
    p.setPen(QPen(QColor(0x27, 0x27, 0x27), 1.9));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(0.95, 0.95, 22.1, 22.1), 3.5, 3.5);
    strokeOnly(p, kOrange, 3.4);
    QPainterPath tick;
    tick.moveTo(5, 12.5);
    tick.lineTo(10, 17.5);
    tick.lineTo(19.5, 6.5);
    p.drawPath(tick);
}

void drawHandle(QPainter &p)
{
    // Grip lines on the slider handle.
    strokeOnly(p, QColor(0x8a, 0x52, 0x10), 2.2);
    for (qreal x : {7.5, 12.0, 16.5})
        p.drawLine(QPointF(x, 6), QPointF(x, 18));
}

// The table in main fills the members by position, so their order matters. std::function takes
// plain functions as well as the lambdas that fix an extra argument.
struct Icon
{
    const char *fileName;
    int size;
    std::function<void(QPainter &)> draw;
};

bool writeIcon(const QDir &folder, const Icon &icon)
{
    QImage image(icon.size, icon.size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it has to be cleared before painting.
    image.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is converted and saved.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        // Maps the unit canvas to pixels: at size 12 one unit is half a pixel, at size 64 about
        // 2.67.
        p.scale(icon.size / kUnits, icon.size / kUnits);
        icon.draw(p);
    }
    const QString path = folder.filePath(QString::fromLatin1(icon.fileName));
    if (!image.convertToFormat(QImage::Format_ARGB32).save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s (%dx%d)\n", qPrintable(path), icon.size, icon.size);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Draws the library's icons as PNG files into a folder."));
    parser.addPositionalArgument(QStringLiteral("folder"), QStringLiteral("Output folder (made when missing)."));
    quiravelCommandLine commandLine(parser);
    commandLine.setMaxPositional(1);
    commandLine.read(argc, argv);
    // constFirst below needs a non-empty list, so this check has to come before it.
    if (parser.positionalArguments().isEmpty())
        commandLine.fail(QStringLiteral("No output folder."));
    const QString strFolder = parser.positionalArguments().constFirst();
    QDir folder(strFolder);
    // mkpath(".") creates the folder itself with its missing parents, and also succeeds when it
    // already exists.
    if (!folder.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(strFolder));
        return 1;
    }

    // Sizes: the largest size each icon is shown at.
    const Icon icons[] = {
        {"fill.png", 22, drawFill},
        {"home.png", 22, drawHome},
        {"zoom_in.png", 22, [](QPainter &p) { drawMagnifier(p, true); }},
        {"zoom_out.png", 22, [](QPainter &p) { drawMagnifier(p, false); }},
        {"rotate_left.png", 40, [](QPainter &p) { drawRotate(p, true); }},
        {"rotate_right.png", 40, [](QPainter &p) { drawRotate(p, false); }},
        {"favorites_on.png", 22, drawFavoritesOn},
        {"favorites_off.png", 22, drawFavoritesOff},
        {"spread.png", 22, drawSpread},
        {"first_1.png", 26, drawFirst},
        {"previous_1.png", 26, drawPrevious},
        {"next_1.png", 26, drawNext},
        {"last_1.png", 26, drawLast},
        {"play_1.png", 42, drawPlay},
        {"pause_1.png", 42, drawPause},
        {"stop_1.png", 36, drawStop},
        {"img_perspective.png", 64, drawImgPerspective},
        {"img_cube.png", 64, drawImgCube},
        {"img_custom.png", 64, drawImgCustom},
        {"img_rotation.png", 64, drawImgRotation},
        {"help_icon.png", 32, drawHelp},
        {"icon_quiravel_black.png", 64, drawApplication},
        {"down_arrow.png", 12, drawDownArrow},
        {"checkbox.png", 13, drawCheckbox},
        {"handle.png", 12, drawHandle},
        {"camera.png", 22, drawCamera},
    };
    bool ok = true;
    // writeIcon stands left of the && so that it still runs after an earlier failure.
    for (const Icon &icon : icons)
        ok = writeIcon(folder, icon) && ok;
    return ok ? 0 : 1;
}
