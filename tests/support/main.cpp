#include <QApplication>
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    // The user's settings of this process and of the hosts it starts stay out of the real ones.
    QString strUserSettings;
    if (!qEnvironmentVariableIsSet("QUIRAVEL_SETTINGS")) {
        strUserSettings = QDir::temp().filePath(
            QStringLiteral("quiravel-test-user-%1.ini").arg(QString::number(qint64(QCoreApplication::applicationPid()))));
        qputenv("QUIRAVEL_SETTINGS", QFile::encodeName(strUserSettings));
    }
    int iResult = 0;
    {
        // Widgets and GL need the application object before any test runs.
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        iResult = RUN_ALL_TESTS();
    }
    if (!strUserSettings.isEmpty())
        QFile::remove(strUserSettings);
    return iResult;
}
