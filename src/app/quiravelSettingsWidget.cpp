/*
 * Turns the points edited in the gradient widget into a lookup table for the environment, and
 * keeps them in a settings file in the data directory. The free functions convert between points,
 * file bytes and table; the widget calls them as the user edits, saves and loads. Edits reach the
 * environment only after the first directoryChanged(), which connects the signals and queues
 * loadSettings(). Most methods turn on one comparison: the editor's points, serialised, against
 * m_savedPoints, where a difference means unsaved edits. Such edits go to a recovery file when
 * another project is loaded or the widget goes away, and loadSettings() offers them back.
 */
#include "app/quiravelSettingsWidget.h"

#include "app/quiravelCustomPlotView.h"
#include "app/quiravelFavoritesDialog.h"
#include "app/quiravelHelpDialog.h"
#include "app/quiravelPreferencesDialog.h"
#include "data/quiravelCacheDescription.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelEnvironment.h"
#include "data/quiravelLookupTable.h"
#include "render/quiravelGradientWidget.h"
#include "render/quiravelVolumeHistogram.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDebug>
#include <QDateTime>
#include <QDockWidget>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>
#include <QXmlStreamReader>

#include <climits>
#include <cmath>

namespace {

constexpr int kDefaultTimePerFrame = 250;

// The folder as the file system names it, so that a load of the same project through another
// path is still the same project.
QString settingsDirectoryOf(const QString &strDirectory)
{
    // canonicalFilePath() resolves links and dots but gives an empty string for a path that does
    // not exist, hence the absolute path as fallback.
    const QFileInfo info(strDirectory);
    const QString strCanonical = info.canonicalFilePath();
    return strCanonical.isEmpty() ? info.absoluteFilePath() : strCanonical;
}

// Both ends belong to the range: 0.0 and 1.0 pass, while 1.0001, infinity and NaN do not.
bool isUnitValue(double f)
{
    return std::isfinite(f) && f >= 0.0 && f <= 1.0;
}

// A serialised colour: spec, then alpha, the three components and a pad, 16 bits each. Only the
// toolkit's four plain specs make a colour; anything else reads as invalid.
QColor readColor(QDataStream &stream)
{
    // All 11 bytes (1 + 5 * 2) are read before the spec is looked at, so that even a colour that
    // is refused leaves the stream at the start of the next field.
    qint8 iSpec = 0;
    quint16 a = 0, c1 = 0, c2 = 0, c3 = 0, pad = 0;
    stream >> iSpec >> a >> c1 >> c2 >> c3 >> pad;
    if (stream.status() != QDataStream::Ok)
        return QColor();
    switch (iSpec) {
    case QColor::Rgb:
        // Alpha comes first in the stream but last in this call.
        return QColor(QRgba64::fromRgba64(c1, c2, c3, a));
    case QColor::Hsv:
    case QColor::Hsl:
    case QColor::Cmyk: {
        // Let the toolkit interpret the other specs from the same bytes.
        QByteArray bytes;
        // Writer and reader must be set to the same stream version as the file, since the version
        // decides the layout in which QColor reads itself. For Cmyk the last number is no padding
        // but the black component.
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_4_6);
        out << iSpec << a << c1 << c2 << c3 << pad;
        QDataStream in(bytes);
        in.setVersion(QDataStream::Qt_4_6);
        QColor color;
        in >> color;
        return color.isValid() ? color.toRgb() : QColor();
    }
    default:
        return QColor();
    }
}

} // namespace

// A stop takes 19 bytes (8 for the position, 11 for the colour) and an opacity point 16. The
// built-in function with 4 stops and 3 points thus gives 4 + 76 + 4 + 48 = 132 bytes. The result
// is also what hasUnsavedEdits() compares, so equal points must give equal bytes: nothing that
// varies from call to call, such as a time, may be added.
QByteArray serializeTransferFunctionSettings(const quiravelTransferFunctionSettings &settings)
{
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_4_6);
    // The cast fixes the count at 32 bits in the file, whatever integer type size() returns.
    stream << quint32(settings.colorStops.size());
    for (const auto &stop : settings.colorStops) {
        // Always the RGB form, whatever spec the colour was made in.
        const QRgba64 rgba = stop.second.toRgb().rgba64();
        stream << double(stop.first) << qint8(QColor::Rgb) << quint16(rgba.alpha()) << quint16(rgba.red())
               << quint16(rgba.green()) << quint16(rgba.blue()) << quint16(0);
    }
    stream << quint32(settings.alphaPoints.size());
    for (const QPointF &point : settings.alphaPoints)
        stream << double(point.x()) << double(point.y());
    return data;
}

// Never reports failure: damaged or empty data gives the points read up to the damage, down to two
// empty lists. Fields must be read in exactly the order and widths that
// serializeTransferFunctionSettings() writes.
quiravelTransferFunctionSettings parseTransferFunctionSettings(const QByteArray &data)
{
    quiravelTransferFunctionSettings settings;
    QDataStream stream(data);
    stream.setVersion(QDataStream::Qt_4_6);

    // The counts are not trusted: every list ends where the data ends.
    quint32 iStops = 0;
    stream >> iStops;
    // A count of 4 over data that ends after 3 stops gives 3 stops, and a huge count costs no more
    // than the data present, as nothing is reserved from it.
    for (quint32 i = 0; i < iStops && stream.status() == QDataStream::Ok && !stream.atEnd(); ++i) {
        double fPosition = 0.0;
        stream >> fPosition;
        const QColor color = readColor(stream);
        // Leaves before the append, so a stop cut off in the middle is not added with zeros for
        // its missing part.
        if (stream.status() != QDataStream::Ok)
            break;
        // A bad value costs just this stop; its bytes are already consumed, so the loop goes on
        // with the next one.
        if (isUnitValue(fPosition) && color.isValid())
            settings.colorStops.append({fPosition, color.toRgb()});
    }
    // A failed read stays in the stream's status, and the place of the opacity count is then
    // unknown. The stops read so far are still returned.
    if (stream.status() != QDataStream::Ok)
        return settings;

    quint32 iPoints = 0;
    stream >> iPoints;
    for (quint32 i = 0; i < iPoints && stream.status() == QDataStream::Ok && !stream.atEnd(); ++i) {
        double fPosition = 0.0;
        double fOpacity = 0.0;
        stream >> fPosition >> fOpacity;
        if (stream.status() != QDataStream::Ok)
            break;
        if (isUnitValue(fPosition) && isUnitValue(fOpacity))
            settings.alphaPoints.append(QPointF(fPosition, fOpacity));
    }
    return settings;
}

// Drops the reason for a failure; saveSettings() calls writeWholeFile() itself because it shows
// that reason.
bool writeTransferFunctionSettings(const QString &strFileName, const quiravelTransferFunctionSettings &settings)
{
    return writeWholeFile(strFileName, serializeTransferFunctionSettings(settings));
}

// The caller's settings are replaced only when the file opens. From then on the result is true
// whatever the file holds, so an empty file yields empty lists.
bool readTransferFunctionSettings(const QString &strFileName, quiravelTransferFunctionSettings &settings)
{
    QFile file(strFileName);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    settings = parseTransferFunctionSettings(file.readAll());
    return true;
}

quiravelTransferFunctionSettings defaultTransferFunctionSettings()
{
    quiravelTransferFunctionSettings settings;
    settings.colorStops = {{0.05, QColor(85, 0, 0, 255)},
                           {0.17, QColor(254, 99, 47, 255)},
                           {0.43, QColor(255, 255, 123, 255)},
                           {1.0, QColor(255, 255, 255, 255)}};
    settings.alphaPoints = {QPointF(0.04, 0.0), QPointF(0.18, 0.38), QPointF(0.35, 0.17)};
    return settings;
}

// Takes over position and value alone. The third member of a ramp point is not carried along;
// transferFunctionLookupTable() sets it to 3 for each point.
QList<QPointF> opacityPointsFromRamp(const QList<quiravelOpacityRampPoint> &ramp)
{
    QList<QPointF> points;
    points.reserve(ramp.size());
    for (const quiravelOpacityRampPoint &point : ramp)
        points.append(QPointF(point.position, point.value));
    return points;
}

QVector<float4> transferFunctionLookupTable(const quiravelTransferFunctionSettings &settings)
{
    QList<quiravelColorRampPoint> colorRamp;
    // The alpha of a colour stop is left out here: the table's opacity comes from alphaPoints
    // alone.
    for (const auto &stop : settings.colorStops)
        colorRamp.append({stop.first, stop.second.redF(), stop.second.greenF(), stop.second.blueF(), 2});
    QList<quiravelOpacityRampPoint> opacityRamp;
    for (const QPointF &point : settings.alphaPoints)
        opacityRamp.append({point.x(), point.y(), 3});

    // Both tables get their full size before sampling and start at zero, so an entry the samplers
    // do not write stays black and transparent.
    QVector<float3> colors(quiravelLookupTableSize, make_float3(0.0f, 0.0f, 0.0f));
    QVector<float> opacities(quiravelLookupTableSize, 0.0f);
    sampleColorRamp(colors, colorRamp);
    sampleOpacityRamp(opacities, opacityRamp);

    QVector<float4> table(quiravelLookupTableSize);
    for (int i = 0; i < quiravelLookupTableSize; ++i)
        table[i] = make_float4(colors.at(i).x, colors.at(i).y, colors.at(i).z, opacities.at(i));
    return table;
}

int readTimePerFrame(const QString &strFileName)
{
    QFile file(strFileName);
    // The empty name is tested first, so that QFile is not asked to open a file without a name.
    if (strFileName.isEmpty() || !file.open(QIODevice::ReadOnly))
        return kDefaultTimePerFrame;
    QXmlStreamReader xml(&file);
    int iInterval = kDefaultTimePerFrame;
    // The callback returns true only when it has taken a value; a child of another name, or one
    // whose attribute is missing or no number, returns false and leaves the interval as it was.
    visitCacheDescriptionRoot(xml, [&](QXmlStreamReader &child) {
        if (child.name() != QLatin1String("cacheTimePerFrame"))
            return false;
        bool bOk = false;
        const qulonglong iValue = child.attributes().value(QLatin1String("TimePerFrame")).toULongLong(&bOk);
        // The timer takes an int, so larger values are capped: 3000000000 becomes 2147483647
        // instead of turning negative in the conversion.
        if (bOk)
            iInterval = iValue > qulonglong(INT_MAX) ? INT_MAX : int(iValue);
        return bOk;
    });
    return iInterval;
}

quiravelSettingsWidget::quiravelSettingsWidget(quiravelEnvironment *pEnvironment, QWidget *pParent)
    : QWidget(pParent)
    , m_pEnvironment(pEnvironment)
{
    m_pMainLayout = new QVBoxLayout(this);
    m_pGradientWidget = new quiravelGradientWidget(this);
    m_pGradientWidget->setStyleSheet(QStringLiteral("background-color: none;"));
    m_pMainLayout->addWidget(m_pGradientWidget);
    // The editor shows where the shown volume's values lie in the table.
    connect(new quiravelVolumeHistogram(pEnvironment, this), &quiravelVolumeHistogram::histogramChanged,
            m_pGradientWidget, &quiravelGradientWidget::setHistogram);

    m_pInteractionTimer = new QTimer(this);
    // Read once, here. directoryChanged() does not read it again, so the interval stays the same
    // when another project is loaded.
    m_pInteractionTimer->setInterval(readTimePerFrame(pEnvironment->getCacheDescriptionPath()));
    m_pInteractionTimer->setSingleShot(true);

    m_pPreferencesDialog = new quiravelPreferencesDialog(pEnvironment, this);
    m_pFavoritesDialog = new quiravelFavoritesDialog(pEnvironment, this);
    // A second favourites dialog that serves as a place holder: initCustomPlotViewAttributes()
    // lines up the plot windows with its position and relies on the height of 768 set here.
    m_pPlotAnchor = new quiravelFavoritesDialog(pEnvironment, this);
    m_pPlotAnchor->setFixedSize(350, 768);
    m_pPlotAnchor->hide();

    // The buttons belong to the widget from the start but show only once the first load has
    // put their row into the layout.
    m_pReloadButton = new QPushButton(tr("Reload Settings"), this);
    m_pSaveButton = new QPushButton(tr("Save Settings"), this);
    m_pDefaultsButton = new QPushButton(tr("Load Default Values"), this);
    m_pHelpButton = new QPushButton(this);
    m_pHelpButton->setIcon(QIcon(QStringLiteral(":/quiravelLibrary/help_icon.png")));
    m_pHelpButton->setFixedWidth(50);
    // Has no parent until directoryChanged() adds it to the main layout; up to then the destructor
    // has to delete it.
    m_pButtonRow = new QHBoxLayout;
    for (QPushButton *pButton : {m_pReloadButton, m_pSaveButton, m_pDefaultsButton, m_pHelpButton}) {
        pButton->hide();
        m_pButtonRow->addWidget(pButton, 2);
    }

    QFont bold = font();
    bold.setBold(true);
    // The labels are made without a parent and get this widget as theirs when the row joins the
    // main layout below.
    auto *pCaption = new QLabel(tr("Color / Opacity: "));
    pCaption->setFont(bold);
    m_pInfoLabel = new QLabel;
    m_pInfoLabel->setFont(bold);
    m_pSaveStateLabel = new QLabel;
    m_pInfoRow = new QHBoxLayout;
    m_pInfoRow->addWidget(pCaption, 0);
    m_pInfoRow->addWidget(m_pInfoLabel, 1);
    m_pInfoRow->addWidget(m_pSaveStateLabel, 0);
    m_pMainLayout->addLayout(m_pInfoRow);

    // Edits kept from an earlier session are offered here until the user decides.
    m_pRecoveryRow = new QWidget;
    auto *pRecoveryLayout = new QHBoxLayout(m_pRecoveryRow);
    pRecoveryLayout->setContentsMargins(0, 0, 0, 0);
    m_pRecoveryLabel = new QLabel;
    m_pRecoveryLabel->setWordWrap(true);
    m_pRestoreButton = new QPushButton(tr("Restore"));
    m_pDiscardButton = new QPushButton(tr("Discard"));
    pRecoveryLayout->addWidget(m_pRecoveryLabel, 1);
    pRecoveryLayout->addWidget(m_pRestoreButton, 0);
    pRecoveryLayout->addWidget(m_pDiscardButton, 0);
    m_pRecoveryRow->hide();
    m_pMainLayout->addWidget(m_pRecoveryRow);
    connect(m_pRestoreButton, &QPushButton::clicked, this, &quiravelSettingsWidget::restoreKeptEdits);
    connect(m_pDiscardButton, &QPushButton::clicked, this, &quiravelSettingsWidget::discardKeptEdits);
    if (QCoreApplication::instance())
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
                &quiravelSettingsWidget::keepUnsavedEdits);

    connect(pEnvironment, &quiravelEnvironment::updateFavoritesView, m_pFavoritesDialog,
            &quiravelFavoritesDialog::updateFavoritesViewSlot);
    connect(pEnvironment, &quiravelEnvironment::directoryChanged, this, &quiravelSettingsWidget::directoryChanged);
    connect(m_pHelpButton, &QPushButton::clicked, this, &quiravelSettingsWidget::helpClicked);
}

// The gradient widget is a child and is deleted by the base class after this body, so its points
// can still be read here.
quiravelSettingsWidget::~quiravelSettingsWidget()
{
    // Torn down without a quit: the edits are kept all the same.
    keepUnsavedEdits();
    // Until the first load the button row is in no layout.
    if (!m_bWired)
        delete m_pButtonRow;
}

// The gradient widget holds the working copy of the points; saving, comparing and building the
// table each read it afresh through here.
quiravelTransferFunctionSettings quiravelSettingsWidget::editedSettings()
{
    return {m_pGradientWidget->colorPoints(), m_pGradientWidget->alphaPoints()};
}

// Leaves m_savedPoints alone. loadSettings() calls markSaved() afterwards because the points came
// from the settings file; restoreKeptEdits() does not, so that restored points count as unsaved.
void quiravelSettingsWidget::showSettings(const quiravelTransferFunctionSettings &settings)
{
    m_pGradientWidget->setAlphaPoints(settings.alphaPoints);
    m_pGradientWidget->setColorPoints(settings.colorStops);
}

// On the first call no directory is set, hasUnsavedEdits() is false and the settings are loaded.
// Later, with edits pending in project A, loading A again leaves the editor as it is, while
// loading B first writes the edits to A's recovery file and then loads B's settings.
void quiravelSettingsWidget::directoryChanged(QString strDirectory)
{
    const QString strNew = settingsDirectoryOf(strDirectory);
    bool bReload = true;
    if (hasUnsavedEdits()) {
        // A load of the same project keeps what has not been saved; another project's load
        // keeps it in the recovery file beside this project's settings.
        if (strNew == m_strSettingsDirectory)
            bReload = false;
        else
            keepUnsavedEdits();
    }
    // Must follow keepUnsavedEdits(), which builds its path from this member: set earlier, A's
    // edits would land beside B's settings.
    m_strSettingsDirectory = strNew;
    // Runs from the event loop, after this method has returned. On the first load the connections
    // below are therefore in place before the editor receives its points.
    if (bReload)
        QTimer::singleShot(0, this, &quiravelSettingsWidget::loadSettings);
    else
        updateSaveState();
    // The rest happens once. Connecting again on each load would make every edit and click run its
    // slot several times.
    if (m_bWired)
        return;
    m_bWired = true;
    m_pMainLayout->addLayout(m_pButtonRow);
    for (QPushButton *pButton : {m_pReloadButton, m_pSaveButton, m_pDefaultsButton, m_pHelpButton})
        pButton->show();
    connect(m_pGradientWidget, &quiravelGradientWidget::gradientChanged, this,
            &quiravelSettingsWidget::updateLookupTable);
    connect(m_pInteractionTimer, &QTimer::timeout, m_pEnvironment, &quiravelEnvironment::interactionFinished);
    connect(m_pGradientWidget, &quiravelGradientWidget::setInfoLabelText, this,
            &quiravelSettingsWidget::setInfoLabelTextSlot);
    connect(m_pReloadButton, &QPushButton::clicked, this, &quiravelSettingsWidget::loadSettings);
    connect(m_pSaveButton, &QPushButton::clicked, this, &quiravelSettingsWidget::saveSettings);
    connect(m_pDefaultsButton, &QPushButton::clicked, this, &quiravelSettingsWidget::resetSettings);
    connect(m_pGradientWidget, &quiravelGradientWidget::gradientChanged, this,
            &quiravelSettingsWidget::updateSaveState);
}

// Before the first load this is the bare file name, which is relative to the working directory.
QString quiravelSettingsWidget::settingsFilePath() const
{
    const QString strName = QString::fromLatin1(quiravelSettingsFileName);
    return m_strSettingsDirectory.isEmpty() ? strName : m_strSettingsDirectory + QLatin1Char('/') + strName;
}

QString quiravelSettingsWidget::recoveryFilePath() const
{
    const QString strName = QString::fromLatin1(quiravelSettingsRecoveryFileName);
    return m_strSettingsDirectory.isEmpty() ? strName : m_strSettingsDirectory + QLatin1Char('/') + strName;
}

// Compares bytes, not a flag set on editing, so a point moved away and back to the same values is
// no edit. Before the first load there is no file to measure against and the answer is false.
bool quiravelSettingsWidget::hasUnsavedEdits()
{
    return !m_strSettingsDirectory.isEmpty() && serializeTransferFunctionSettings(editedSettings()) != m_savedPoints;
}

// Takes the points back from the editor instead of the bytes of the file. Points dropped by the
// parser, or adjusted by the gradient widget on taking them, then do not show up as edits the user
// made.
void quiravelSettingsWidget::markSaved()
{
    m_savedPoints = serializeTransferFunctionSettings(editedSettings());
}

// The label's text doubles as its state. After a failed save it reads "Not saved: disk full", say,
// and the next edit turns it into "Unsaved changes (not saved: disk full)". Without edits, only a
// text starting with "Unsaved changes" is cleared, so "Saved at ..." stays. A translation of the
// longer text must therefore begin with the translation of the short one.
void quiravelSettingsWidget::updateSaveState()
{
    if (hasUnsavedEdits()) {
        m_pSaveStateLabel->setText(m_strSaveError.isEmpty() ? tr("Unsaved changes")
                                                            : tr("Unsaved changes (not saved: %1)").arg(m_strSaveError));
        m_pSaveStateLabel->setToolTip(tr("Not in %1").arg(settingsFilePath()));
    } else if (m_pSaveStateLabel->text().startsWith(tr("Unsaved changes"))) {
        // Edited back to what the file holds.
        m_pSaveStateLabel->clear();
    }
}

// True also when there was nothing to keep. After a successful write m_savedPoints matches the
// recovery file, not the settings file, until the next load or save; after a failed one it is
// unchanged and the edits still count as unsaved.
bool quiravelSettingsWidget::keepUnsavedEdits()
{
    if (!hasUnsavedEdits())
        return true;
    const QByteArray data = serializeTransferFunctionSettings(editedSettings());
    const QString strPath = QFileInfo(recoveryFilePath()).absoluteFilePath();
    QString strError;
    if (!writeWholeFile(strPath, data, &strError)) {
        qWarning().noquote() << "FILE NOT WRITTEN:" << strPath << strError;
        return false;
    }
    qWarning().noquote() << "UNSAVED TRANSFER FUNCTION KEPT:" << strPath;
    // They are safe now: a later call (the quit after a load) has nothing more to keep.
    m_savedPoints = data;
    return true;
}

// Needs m_savedPoints to be up to date for the project just loaded, so loadSettings() calls it
// after the settings have been shown and marked or saved.
void quiravelSettingsWidget::offerKeptEdits()
{
    // An offer left over from the previous project must go even when this one has no recovery
    // file.
    m_pRecoveryRow->hide();
    const QString strPath = recoveryFilePath();
    QFile file(strPath);
    if (!file.open(QIODevice::ReadOnly))
        return;
    m_keptSettings = parseTransferFunctionSettings(file.readAll());
    // Closed before the removal below, since Windows does not delete a file that is still open.
    file.close();
    // Nothing beyond what the settings file holds: nothing to ask.
    if (serializeTransferFunctionSettings(m_keptSettings) == m_savedPoints) {
        QFile::remove(strPath);
        return;
    }
    // The time shown is when the recovery file was written, such as at the quit, not when the
    // edits were made.
    const QString strWhen = QFileInfo(strPath).lastModified().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    m_pRecoveryLabel->setText(tr("Unsaved transfer-function edits of %1 were kept.").arg(strWhen));
    m_pRecoveryRow->show();
    // Brings the dock to the front when it is tabbed behind others, so that the offer is seen;
    // with another kind of parent, or none, this is skipped.
    if (auto *pDock = qobject_cast<QDockWidget *>(parentWidget()))
        pDock->raise();
    qWarning().noquote() << "UNSAVED TRANSFER FUNCTION FOUND:" << QFileInfo(strPath).absoluteFilePath();
}

void quiravelSettingsWidget::restoreKeptEdits()
{
    m_pRecoveryRow->hide();
    // The editor holds them now, unsaved, and keeps them as it keeps any edit.
    showSettings(m_keptSettings);
    QFile::remove(recoveryFilePath());
    updateSaveState();
}

// m_keptSettings keeps its points, but with the row hidden its Restore button cannot be clicked,
// and the next offer overwrites them.
void quiravelSettingsWidget::discardKeptEdits()
{
    m_pRecoveryRow->hide();
    QFile::remove(recoveryFilePath());
}

// Replaces what the editor shows without keeping it, so a caller that must not lose edits keeps
// them first, as directoryChanged() does. A project without a settings file gets its points from
// the data model, and the file is created on the way. The old messages are cleared first because
// that path sets its own. updateSaveState() comes last, as the label may have changed while the
// new points were still being compared with the old m_savedPoints.
void quiravelSettingsWidget::loadSettings()
{
    m_strSaveError.clear();
    m_pSaveStateLabel->clear();
    quiravelTransferFunctionSettings settings;
    if (readTransferFunctionSettings(settingsFilePath(), settings)) {
        showSettings(settings);
        markSaved();
    } else {
        loadSettingsFromXMLFile();
    }
    m_pInfoLabel->setText(QString());
    offerKeptEdits();
    updateSaveState();
}

// The points are serialised once, so m_savedPoints is exactly what was written. On failure it
// keeps its old value, and the edits go on counting as unsaved.
void quiravelSettingsWidget::saveSettings()
{
    const QByteArray data = serializeTransferFunctionSettings(editedSettings());
    const QString strPath = settingsFilePath();
    QString strError;
    if (writeWholeFile(strPath, data, &strError)) {
        m_savedPoints = data;
        m_strSaveError.clear();
        m_pSaveStateLabel->setText(tr("Saved at %1").arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))));
        m_pSaveStateLabel->setToolTip(QFileInfo(strPath).absoluteFilePath());
        return;
    }
    // The editor keeps what it shows; the user is told, and the log says why.
    m_strSaveError = strError.isEmpty() ? tr("the file could not be written") : strError;
    qWarning().noquote() << "FILE NOT WRITTEN:" << QFileInfo(strPath).absoluteFilePath() << strError;
    m_pSaveStateLabel->setText(tr("Not saved: %1").arg(m_strSaveError));
    m_pSaveStateLabel->setToolTip(QFileInfo(strPath).absoluteFilePath());
}

// Reads no file itself: the opacity ramp comes from the first sequence of the data model already
// in memory. The colour stops stay as the editor shows them, as do the opacity points when there
// is no sequence. Saving then writes both lists, so the next load finds a settings file.
void quiravelSettingsWidget::loadSettingsFromXMLFile()
{
    const QList<quiravelCacheDescription> &sequences = m_pEnvironment->dataModel()->ensemble().sequences;
    if (!sequences.isEmpty())
        m_pGradientWidget->setAlphaPoints(opacityPointsFromRamp(sequences.first().opacityRamp));
    saveSettings();
}

// Changes the editor alone. The settings file keeps its points until the user saves, so a reload
// brings them back.
void quiravelSettingsWidget::resetSettings()
{
    const quiravelTransferFunctionSettings settings = defaultTransferFunctionSettings();
    m_pGradientWidget->setColorPoints(settings.colorStops);
    m_pGradientWidget->setAlphaPoints(settings.alphaPoints);
    m_pInfoLabel->setText(QString());
}

// Each edit restarts the single-shot timer, so a drag ends in one interactionFinished(). At 250
// ms, edits at 0, 100 and 200 ms emit interactionStarted() three times and interactionFinished()
// once, at about 450 ms.
void quiravelSettingsWidget::updateLookupTable()
{
    m_pInteractionTimer->stop();
    Q_EMIT m_pEnvironment->interactionStarted();
    m_pEnvironment->setLookupTable(0, transferFunctionLookupTable(editedSettings()));
    m_pInteractionTimer->start();
}

void quiravelSettingsWidget::changeEvent(QEvent *pEvent)
{
    QWidget::changeEvent(pEvent);
    // The dialogs and plot windows are windows of their own, opened from the tool bar also while
    // the editor is locked (before the first analysis has ended): they must not be locked with it.
    if (pEvent->type() == QEvent::EnabledChange && !isEnabled()) {
        // Disabling a widget disables its children too, these windows included. Qt lets a window
        // be enabled again under a disabled parent, which it does not for an embedded child, so
        // this works for separate windows only.
        const QList<QWidget *> windows = {m_pPreferencesDialog, m_pFavoritesDialog, m_pPlotAnchor};
        for (QWidget *pWindow : windows)
            pWindow->setEnabled(true);
    }
}

void quiravelSettingsWidget::setInfoLabelTextSlot(QString strText)
{
    m_pInfoLabel->setText(strText);
}

void quiravelSettingsWidget::editPreferences()
{
    m_pPreferencesDialog->show();
}

void quiravelSettingsWidget::editFavorites()
{
    m_pFavoritesDialog->show();
}

void quiravelSettingsWidget::setViewPolicyDefault()
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// Null before the first plot and again once that window is closed and deleted, since QPointer
// clears itself; plot windows opened earlier may still be there.
quiravelCustomPlotView *quiravelSettingsWidget::lastPlotView() const
{
    return m_pLastPlotView.data();
}

void quiravelSettingsWidget::initCustomPlotViewAttributes()
{
    // Showing the anchor once gives it its place beside the window; the plots are centred on it.
    m_pPlotAnchor->show();
    m_pPlotAnchor->close();
    m_pLastPlotView = new quiravelCustomPlotView(m_pEnvironment, m_pPlotAnchor);
    // Every click makes a new window; a closed one is gone for good, so they cannot pile up.
    m_pLastPlotView->setAttribute(Qt::WA_DeleteOnClose);
    m_pLastPlotView->show();
    // 384 is half the anchor's fixed height of 768. With the anchor at y = 100 and a plot 500
    // high, the plot goes to 100 + 384 - 250 = 234, and both have their middle at 484. The left
    // edges line up. The move follows show() so that the height is the one the window really has.
    const QPoint anchor = m_pPlotAnchor->pos();
    m_pLastPlotView->move(anchor.x(), anchor.y() + 384 - m_pLastPlotView->height() / 2);
}

void quiravelSettingsWidget::helpClicked()
{
    // The help lives in the program: a web page would open nothing on most machines.
    quiravelHelpDialog::showHelp(this);
}
