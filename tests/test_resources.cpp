#include "app/quiravelResources.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>

#include <gtest/gtest.h>

namespace {

class Resources : public ::testing::Test
{
protected:
    // Called before every test: a repeated initialisation must stay harmless.
    void SetUp() override { quiravelInitResources(); }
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
};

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
        SCOPED_TRACE(icon.path);
        QFile file(QString::fromLatin1(icon.path));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QImage image;
        ASSERT_TRUE(image.loadFromData(file.readAll(), "PNG"));
        EXPECT_EQ(image.width(), image.height());
        EXPECT_GE(image.width(), icon.shownAt);
        EXPECT_TRUE(image.hasAlphaChannel());
        // Something must be drawn, and the corners left clear for the dark background.
        EXPECT_GT(visiblePixels(image), image.width() * image.height() / 20);
        EXPECT_LT(qAlpha(image.pixel(0, image.height() - 1)), 128);
    }
}

TEST_F(Resources, WindowsFontNamesResolveToDejaVuSans)
{
    quiravelInstallFontSubstitutions();
    quiravelInstallFontSubstitutions();
    for (const QString &name : {QStringLiteral("MS Shell"), QStringLiteral("MS Shell Dlg 2")}) {
        SCOPED_TRACE(name.toStdString());
        const QStringList substitutes = QFont::substitutes(name);
        EXPECT_EQ(substitutes.size(), 1);
        EXPECT_TRUE(substitutes.contains(QStringLiteral("DejaVu Sans"), Qt::CaseInsensitive));
        if (QFontDatabase::families().contains(QStringLiteral("DejaVu Sans")))
            EXPECT_EQ(QFontInfo(QFont(name)).family(), QStringLiteral("DejaVu Sans"));
    }
}

} // namespace
