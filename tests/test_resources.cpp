/*
 * Tests the icons, the style sheet and the font substitutions that the program reaches through
 * Qt's resource and font systems. The fixture initialises the resources before each test and
 * supplies the sheet either as raw bytes or as text without comments. Some tests inspect that data
 * directly, while others apply the sheet to real widgets and collect Qt's warnings through a
 * temporary message handler. The widget tests need a QApplication to exist before they run.
 */
#include "app/quiravelResources.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

class Resources : public ::testing::Test
{
protected:
    // Called before every test: a repeated initialisation must stay harmless.
    void SetUp() override { quiravelInitResources(); }

    // Returns an empty array when the resource cannot be opened, so a caller that would pass on
    // empty input has to check for it first.
    static QByteArray styleSheetBytes()
    {
        QFile file(QStringLiteral(":/quiravelLibrary/stylesheet.qss"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return file.readAll();
    }

    static QString styleSheetWithoutComments()
    {
        // Latin-1 maps each byte to exactly one character, so this conversion cannot fail on odd
        // bytes.
        QString text = QString::fromLatin1(styleSheetBytes());
        // The lazy match ends at the first closing mark, so rules between two comments survive.
        // The option lets a comment span several lines.
        text.remove(QRegularExpression(QStringLiteral("/\\*.*?\\*/"),
                                       QRegularExpression::DotMatchesEverythingOption));
        return text;
    }
};

struct IconCase
{
    const char *path;
    int shownAt; // largest size a widget asks for; the file must not be smaller
};

const IconCase kIcons[] = {
    {":/quiravelLibrary/fill.png", 22},
    {":/quiravelLibrary/home.png", 22},
    {":/quiravelLibrary/zoom_in.png", 22},
    {":/quiravelLibrary/zoom_out.png", 22},
    {":/quiravelLibrary/rotate_left.png", 40},
    {":/quiravelLibrary/rotate_right.png", 40},
    {":/quiravelLibrary/favorites_on.png", 22},
    {":/quiravelLibrary/favorites_off.png", 22},
    {":/quiravelLibrary/spread.png", 22},
    {":/quiravelLibrary/first_1.png", 26},
    {":/quiravelLibrary/previous_1.png", 26},
    {":/quiravelLibrary/next_1.png", 26},
    {":/quiravelLibrary/last_1.png", 26},
    {":/quiravelLibrary/play_1.png", 42},
    {":/quiravelLibrary/pause_1.png", 42},
    {":/quiravelLibrary/stop_1.png", 36},
    {":/quiravelLibrary/img_perspective.png", 64},
    {":/quiravelLibrary/img_cube.png", 64},
    {":/quiravelLibrary/img_custom.png", 64},
    {":/quiravelLibrary/img_rotation.png", 64},
    {":/quiravelLibrary/help_icon.png", 32},
    {":/quiravelLibrary/icon_quiravel_black.png", 32},
    {":/quiravelLibrary/down_arrow.png", 12},
    {":/quiravelLibrary/checkbox.png", 13},
    {":/quiravelLibrary/handle.png", 12},
    {":/quiravelLibrary/camera.png", 22},
};

// Counts pixels that are more than half opaque; an alpha of exactly 128 is not counted.
int visiblePixels(const QImage &image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += qAlpha(image.pixel(x, y)) > 128 ? 1 : 0;
    return count;
}

TEST_F(Resources, EveryIconOpensIsSquareLargeEnoughAndNotBlank)
{
    for (const IconCase &icon : kIcons) {
        // Adds the icon's path to a failure message, since the checks are the same for the whole
        // table.
        SCOPED_TRACE(icon.path);
        QFile file(QString::fromLatin1(icon.path));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QImage image;
        // ASSERT leaves the test here, because the pixel checks below need a decoded image. The
        // EXPECT lines let the remaining icons be checked as well.
        ASSERT_TRUE(image.loadFromData(file.readAll(), "PNG"));
        EXPECT_EQ(image.width(), image.height());
        EXPECT_GE(image.width(), icon.shownAt);
        EXPECT_TRUE(image.hasAlphaChannel());
        // Something must be drawn, and the corners left clear for the dark background.
        EXPECT_GT(visiblePixels(image), image.width() * image.height() / 20);
        // Row height - 1 is the last one, so this samples the bottom left pixel. The check above
        // wants over a twentieth of the area drawn: for 22 x 22 that is 484 / 20 = 24, so at least
        // 25 visible pixels.
        EXPECT_LT(qAlpha(image.pixel(0, image.height() - 1)), 128);
    }
}

TEST_F(Resources, StyleSheetIsPrintableLatin1)
{
    const QByteArray bytes = styleSheetBytes();
    ASSERT_FALSE(bytes.isEmpty());
    for (int i = 0; i < bytes.size(); ++i) {
        // Plain char may be signed, which would turn a byte such as 0xe9 negative and fail the
        // range test below.
        const auto c = static_cast<unsigned char>(bytes.at(i));
        const bool whitespace = c == '\n' || c == '\r' || c == '\t';
        const bool printable = (c >= 0x20 && c < 0x7f) || c >= 0xa0;
        ASSERT_TRUE(whitespace || printable) << "byte " << int(c) << " at offset " << i;
    }
    EXPECT_EQ(QString::fromLatin1(bytes).toLatin1(), bytes);
}

TEST_F(Resources, StyleSheetHas85FlatRules)
{
    // Braces inside comments would upset the count, so the stripped text is used.
    const QString text = styleSheetWithoutComments();
    int rules = 0;
    int depth = 0;
    for (const QChar c : text) {
        if (c == QLatin1Char('{')) {
            // Depth can only be 0 or 1: a second opening brace before the first closes stops the
            // test. Each opening brace counts as one rule, however many selectors it lists.
            ASSERT_EQ(depth, 0) << "nested block";
            ++depth;
            ++rules;
        } else if (c == QLatin1Char('}')) {
            ASSERT_EQ(depth, 1) << "unbalanced closing brace";
            --depth;
        }
    }
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(rules, 85);
}

TEST_F(Resources, StyleSheetStylesTheWidgetClasses)
{
    const QString text = styleSheetWithoutComments();
    const char *classes[] = {"QWidget",        "QMainWindow",    "QDockWidget", "QToolBar",
                             "QToolButton",    "QPushButton",    "QCheckBox",   "QRadioButton",
                             "QComboBox",      "QLineEdit",      "QDoubleSpinBox", "QTextEdit",
                             "QPlainTextEdit", "QSlider",        "QScrollBar",  "QProgressBar",
                             "QTabWidget",     "QTabBar",        "QGroupBox",   "QHeaderView",
                             "QAbstractItemView", "QMenu",       "QMenuBar",    "QToolTip"};
    // The character after the name decides the match: "QTabBar::tab" counts for QTabBar, but
    // "QMenuBar {" does not count for QMenu, as a "B" follows.
    for (const char *name : classes) {
        // As a selector: the class name followed by a pseudo-state, a sub-control, a list
        // separator or the block itself.
        const QRegularExpression selector(QStringLiteral("(^|[\\s,])%1\\s*([:,{]|\\s+Q)")
                                              .arg(QLatin1String(name)));
        EXPECT_TRUE(selector.match(text).hasMatch()) << name;
    }
}

TEST_F(Resources, StyleSheetImagesAreResources)
{
    // A name that is no resource draws nothing and warns when the widget is painted.
    const QString text = styleSheetWithoutComments();
    QStringList seen;
    // The quotes are optional and stay outside the capture, so url(x) and url("x") both yield x.
    auto it = QRegularExpression(QStringLiteral("url\\(\\s*\"?([^)\"]+)\"?\\s*\\)")).globalMatch(text);
    while (it.hasNext()) {
        const QString url = it.next().captured(1).trimmed();
        seen << url;
        EXPECT_TRUE(QFile::exists(url)) << qPrintable(url);
    }
    // List equality also fixes order and number: using an image twice, or moving its rule ahead of
    // another, fails here.
    EXPECT_EQ(seen, QStringList({":/quiravelLibrary/checkbox.png", ":/quiravelLibrary/down_arrow.png",
                                 ":/quiravelLibrary/handle.png"}));
}

// Global because Qt's message handler is a plain function pointer and cannot carry state of its
// own.
QStringList gParseWarnings;

// Messages that do not match are dropped, not passed on, while this handler is installed.
void collectParseWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg && message.contains(QLatin1String("parse"), Qt::CaseInsensitive))
        gParseWarnings << message;
}

TEST_F(Resources, StyleSheetParsesAndColoursWidgets)
{
    const QString sheet = QString::fromLatin1(styleSheetBytes());
    ASSERT_FALSE(sheet.isEmpty());

    gParseWarnings.clear();
    // No ASSERT may stand between this line and the restore below, since an early return would
    // leave the collector installed for later tests.
    const QtMessageHandler previous = qInstallMessageHandler(collectParseWarnings);
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *button = new QPushButton(QStringLiteral("OK"));
    auto *box = new QCheckBox(QStringLiteral("check"));
    auto *slider = new QSlider(Qt::Horizontal);
    // The layout belongs to the window, so adding a widget makes it the window's child, and it is
    // deleted with the window.
    layout->addWidget(button);
    layout->addWidget(box);
    layout->addWidget(slider);
    window.setStyleSheet(sheet);
    // The widgets are never shown, so polishing is forced; otherwise the palette and font read
    // below might not yet reflect the sheet.
    window.ensurePolished();
    button->ensurePolished();
    box->ensurePolished();
    slider->ensurePolished();
    qInstallMessageHandler(previous);

    EXPECT_TRUE(gParseWarnings.isEmpty()) << qPrintable(gParseWarnings.join(QLatin1Char('\n')));
    EXPECT_EQ(window.palette().color(QPalette::WindowText), QColor(0xb1, 0xb1, 0xb1));
    EXPECT_EQ(window.palette().color(QPalette::Window), QColor(0x32, 0x32, 0x32));
    EXPECT_EQ(window.palette().color(QPalette::Highlight), QColor(0xff, 0xa0, 0x2f));
    // family() gives the requested name, not the font found for it, so a substitution does not
    // change this result.
    EXPECT_EQ(box->font().family(), QStringLiteral("MS Shell"));
}

QStringList gPixmapWarnings;

void collectPixmapWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg && message.contains(QLatin1String("pixmap"), Qt::CaseInsensitive))
        gPixmapWarnings << message;
}

TEST_F(Resources, StyledWidgetsFindEveryImageTheyDraw)
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *combo = new QComboBox;
    combo->addItem(QStringLiteral("Select Attributes ..."));
    auto *box = new QCheckBox(QStringLiteral("check"));
    // Checked, so that the indicator is painted in its checked state.
    box->setChecked(true);
    layout->addWidget(combo);
    layout->addWidget(box);
    layout->addWidget(new QSlider(Qt::Horizontal));
    window.setStyleSheet(QString::fromLatin1(styleSheetBytes()));
    gPixmapWarnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectPixmapWarnings);
    window.resize(240, 120);
    // Renders the window and its children without showing it. The picture is discarded; only
    // warnings raised while painting matter.
    window.grab();
    qInstallMessageHandler(previous);
    EXPECT_TRUE(gPixmapWarnings.isEmpty()) << qPrintable(gPixmapWarnings.join(QLatin1Char('\n')));
}

TEST_F(Resources, WindowsFontNamesResolveToDejaVuSans)
{
    quiravelInstallFontSubstitutions();
    // The second call must not add a duplicate: the list size is expected to stay 1.
    quiravelInstallFontSubstitutions();
    for (const QString &name : {QStringLiteral("MS Shell"), QStringLiteral("MS Shell Dlg 2")}) {
        SCOPED_TRACE(name.toStdString());
        const QStringList substitutes = QFont::substitutes(name);
        EXPECT_EQ(substitutes.size(), 1);
        EXPECT_TRUE(substitutes.contains(QStringLiteral("DejaVu Sans"), Qt::CaseInsensitive));
        // The resolved font is compared only where DejaVu Sans is installed. QFontInfo reports the
        // font actually matched, unlike QFont::family().
        if (QFontDatabase::families().contains(QStringLiteral("DejaVu Sans")))
            EXPECT_EQ(QFontInfo(QFont(name)).family(), QStringLiteral("DejaVu Sans"));
    }
}

} // namespace
