/*
 * Turns a project settings XML file into a settings record, together with the helpers that parse
 * single values. read loads the XML into the member document, and value then looks up one entry at
 * a time in it, so the document has to be loaded before the first lookup. The texts go through the
 * small parsers into the record, which is complete when read returns it. Bad entries do not make
 * read fail: plain values fall back to zero, false or empty, and refused VDB entries keep their
 * defaults and are logged as warnings.
 */
#include "quiravelSimulationSettingsReader.h"
#include "quiravelSimulationSettings.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>

int settingsInteger(const QString &strText)
{
    // Text that is not a whole decimal number gives 0, the same as a missing entry, so callers
    // cannot tell the two apart.
    return strText.toInt(nullptr, 10);
}

bool settingsFlag(const QString &strText)
{
    // The comparison is exact: "true" or "1" with a space beside it reads as false.
    return strText == QLatin1String("1");
}

QStringList settingsList(const QString &strText)
{
    // Empty parts stay so that positions in the list are kept: "a;;b" gives three entries, and an
    // empty text gives one empty entry, not an empty list.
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
    // The result is never empty, even without the folder or a match, so a non-empty path does not
    // prove that a file exists.
    return strDir + strFile;
}

QList<int> runFolderNumbers(const QString &strProjectPath, int iSamples)
{
    QList<int> numbers;
    // Without samples no number could pass the range test below, so the folder is not listed at
    // all.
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
    // The listing comes unsorted, and the sort is by number, so run 2 comes before run 10.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

QStringList vdbSettingsKeys()
{
    // read fetches just these entries, so a key that parseVdbSettings looks up must also stand
    // here; otherwise its text is always empty and the default stays.
    return {QStringLiteral("VdbGrid"), QStringLiteral("VdbTimePerFrame"), QStringLiteral("VdbBox"),
            QStringLiteral("VdbDensityScale"), QStringLiteral("VdbOpacityInputBias")};
}

quiravelVdbSettings parseVdbSettings(const QHash<QString, QString> &texts, QStringList &problems)
{
    quiravelVdbSettings settings;
    // A key missing from the hash gives an empty text, so missing and blank entries take the same
    // path and are not reported.
    auto text = [&](const char *pKey) { return texts.value(QLatin1String(pKey)).trimmed(); };
    auto refuse = [&](const char *pKey, const QString &sText, const QString &sWhat) {
        problems.append(QStringLiteral("SETTINGS: %1 \"%2\" is not %3; the default is used")
                            .arg(QLatin1String(pKey), sText, sWhat));
    };
    if (!text("VdbGrid").isEmpty())
        settings.gridName = text("VdbGrid");
    if (const QString s = text("VdbTimePerFrame"); !s.isEmpty()) {
        bool bOk = false;
        const int iValue = s.toInt(&bOk, 10);
        if (bOk && iValue > 0)
            settings.timePerFrame = iValue;
        else
            refuse("VdbTimePerFrame", s, QStringLiteral("a whole number above 0"));
    }
    if (const QString s = text("VdbBox"); !s.isEmpty()) {
        const QStringList parts = s.split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts);
        quiravelVdbBox box;
        bool bOk = parts.size() == 6;
        // toInt writes bOk on each pass, so the first part that is no number ends the loop and
        // refuses the box. The first three numbers fill min and the last three max: i = 4 sets
        // max[1].
        for (int i = 0; bOk && i < 6; ++i) {
            const int iValue = parts.at(i).toInt(&bOk, 10);
            (i < 3 ? box.min : box.max)[i % 3] = iValue;
        }
        // The box is stored only as a whole; a partly read or empty one leaves the settings' box
        // empty, which means the union of the frames' voxels.
        if (bOk && !box.isEmpty())
            settings.box = box;
        else
            refuse("VdbBox", s, QStringLiteral("six whole numbers \"x0 y0 z0 x1 y1 z1\" with each first one at most its second"));
    }
    // Each key is paired with the member it fills, so a further real-valued entry needs only a row
    // here, its key in vdbSettingsKeys and its field.
    const struct {
        const char *key;
        double quiravelVdbSettings::*field;
    } reals[] = {{"VdbDensityScale", &quiravelVdbSettings::densityScale},
                 {"VdbOpacityInputBias", &quiravelVdbSettings::opacityInputBias}};
    for (const auto &r : reals) {
        const QString s = text(r.key);
        if (s.isEmpty())
            continue;
        bool bOk = false;
        const double dValue = s.toDouble(&bOk);
        if (bOk && std::isfinite(dValue))
            settings.*r.field = dValue;
        else
            refuse(r.key, s, QStringLiteral("a finite number"));
    }
    return settings;
}

QString quiravelSimulationSettingsReader::value(const QString &strName) const
{
    const QDomNodeList blocks = m_document.elementsByTagName(QStringLiteral("GlobalSettings"));
    if (blocks.isEmpty())
        return QString();
    // Only direct children of the last block count, and the first of several with one name is
    // taken. A missing child is a null element whose text is empty, so an absent entry looks like
    // an empty one.
    const QDomElement block = blocks.at(blocks.size() - 1).toElement();
    return block.firstChildElement(strName).text();
}

quiravelSimulationSettings *quiravelSimulationSettingsReader::read(const QString &strPath)
{
    auto *pSettings = new quiravelSimulationSettings;
    QFile file(strPath);
    // The document is still untouched here, so a failed open leaves the content of an earlier read
    // in the member.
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
    // The path is made absolute here because the search for the cache description further down
    // builds on it.
    pSettings->setProjectPath(info.absoluteDir().absolutePath());
    pSettings->setProjectName(info.fileName());

    pSettings->setSamples(settingsInteger(value(QStringLiteral("Samples"))));
    pSettings->setNumberOfFrames(settingsInteger(value(QStringLiteral("NumberOfFrames"))));
    pSettings->setImageView(settingsFlag(value(QStringLiteral("ImageView"))));
    pSettings->setPerspectiveCamera(settingsFlag(value(QStringLiteral("PerspectiveCamera"))));
    pSettings->setViewCubeCamera(settingsFlag(value(QStringLiteral("ViewCubeCamera"))));
    pSettings->setCustomCamera(value(QStringLiteral("CustomCamera")));
    // Only the angle is stored; the rotation steps stay at 0 until computeRotationSteps or
    // setRotationSteps is called.
    pSettings->setRotationCamera(settingsInteger(value(QStringLiteral("RotationCamera"))));
    pSettings->setSampledValuesNameRange(settingsList(value(QStringLiteral("SampledValuesNameRange"))));
    pSettings->setDataFolder(value(QStringLiteral("DataFolder")));

    pSettings->setCacheDescriptionPath(findCacheDescriptionPath(pSettings->projectPath()));
    QHash<QString, QString> vdbTexts;
    for (const QString &strKey : vdbSettingsKeys())
        vdbTexts.insert(strKey, value(strKey));
    QStringList problems;
    pSettings->setVdbSettings(parseVdbSettings(vdbTexts, problems));
    // The parser only collects its complaints, which lets it be used without logging; they are
    // written out here.
    for (const QString &strProblem : problems)
        qWarning().noquote() << strProblem;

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
    const quiravelVdbSettings &vdb = pSettings->vdbSettings();
    qDebug().noquote() << "VDB runs: grid" << vdb.gridName << "time per frame" << vdb.timePerFrame << "box"
                       << (vdb.box.isEmpty() ? QStringLiteral("of the frames") : vdb.box.text()) << "density scale"
                       << vdb.densityScale << "opacity bias" << vdb.opacityInputBias;
    return pSettings;
}
