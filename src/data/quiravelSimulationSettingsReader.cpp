#include "quiravelSimulationSettingsReader.h"
#include "quiravelSimulationSettings.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>

int settingsInteger(const QString &strText)
{
    return strText.toInt(nullptr, 10);
}

bool settingsFlag(const QString &strText)
{
    return strText == QLatin1String("1");
}

QStringList settingsList(const QString &strText)
{
    static const QRegularExpression separator(QStringLiteral("(\\;)"));
    return strText.split(separator, Qt::KeepEmptyParts);
}

QString findCacheDescriptionPath(const QString &strProjectPath)
{
    const QString strDir = strProjectPath + QLatin1Char('/') + QLatin1Char('0') + QLatin1Char('/');
    QString strFile;
    QDir dir(strDir);
    if (dir.exists()) {
        const QStringList files = dir.entryList(QStringList() << QStringLiteral("*.xml"), QDir::Files, QDir::Unsorted);
        for (const QString &str : files)
            strFile = str;
    }
    return strDir + strFile;
}

QList<int> runFolderNumbers(const QString &strProjectPath, int iSamples)
{
    QList<int> numbers;
    if (iSamples <= 0)
        return numbers;
    // Dirs takes links to folders as well and leaves out dangling links, as QDir::exists does.
    const QStringList names = QDir(strProjectPath).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString &strName : names) {
        bool bOk = false;
        const int n = strName.toInt(&bOk, 10);
        // Only the name a run number is written as: "7", not "07" or "+7".
        if (bOk && n >= 0 && n < iSamples && QString::number(n) == strName)
            numbers.append(n);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

QString quiravelSimulationSettingsReader::value(const QString &strName) const
{
    const QDomNodeList blocks = m_document.elementsByTagName(QStringLiteral("GlobalSettings"));
    if (blocks.isEmpty())
        return QString();
    const QDomElement block = blocks.at(blocks.size() - 1).toElement();
    return block.firstChildElement(strName).text();
}

quiravelSimulationSettings *quiravelSimulationSettingsReader::read(const QString &strPath)
{
    auto *pSettings = new quiravelSimulationSettings;
    QFile file(strPath);
    if (!file.open(QIODevice::ReadOnly)) {
        delete pSettings;
        return nullptr;
    }
    // XML that is not well-formed gives all defaults: the parser keeps what it read before
    // the error, so nothing of it may be used.
    if (!m_document.setContent(&file))
        m_document.clear();
    file.close();

    const QFileInfo info(strPath);
    pSettings->setProjectPath(info.absoluteDir().absolutePath());
    pSettings->setProjectName(info.fileName());

    pSettings->setSamples(settingsInteger(value(QStringLiteral("Samples"))));
    pSettings->setNumberOfFrames(settingsInteger(value(QStringLiteral("NumberOfFrames"))));
    pSettings->setImageView(settingsFlag(value(QStringLiteral("ImageView"))));
    pSettings->setPerspectiveCamera(settingsFlag(value(QStringLiteral("PerspectiveCamera"))));
    pSettings->setViewCubeCamera(settingsFlag(value(QStringLiteral("ViewCubeCamera"))));
    pSettings->setCustomCamera(value(QStringLiteral("CustomCamera")));
    pSettings->setRotationCamera(settingsInteger(value(QStringLiteral("RotationCamera"))));
    pSettings->setSampledValuesNameRange(settingsList(value(QStringLiteral("SampledValuesNameRange"))));
    pSettings->setDataFolder(value(QStringLiteral("DataFolder")));

    pSettings->setCacheDescriptionPath(findCacheDescriptionPath(pSettings->projectPath()));

    qDebug() << "SIMULATION SETTINGS";
    qDebug() << "Project name:" << pSettings->projectName();
    qDebug() << "Project path:" << pSettings->projectPath();
    qDebug() << "Num. of samples:" << pSettings->samples();
    qDebug() << "Num. of frames" << pSettings->numberOfFrames();
    qDebug() << "Attributes:" << pSettings->sampledValuesNameRange();
    qDebug() << "Cam (perspective):" << pSettings->perspectiveCamera();
    qDebug() << "Cam (viewcube):" << pSettings->viewCubeCamera();
    qDebug() << "Cam (custom):" << pSettings->customCamera();
    qDebug() << "Cam (rotation):" << pSettings->rotationCamera();
    return pSettings;
}
