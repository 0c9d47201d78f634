/*
 * Turns the XML description of a run's cache into a quiravelCacheDescription. read() opens the
 * file and fills a fresh record through parseCacheDescription, which finds the root element and
 * lets readRoot handle its children one by one. The "extra" texts go to applyExtraEntry, which
 * sorts them into named fields, ramp points or extraValues. Ramp points are gathered in a RampMaps
 * because their fields come as separate entries, and they become sorted lists only at the end. A
 * number that cannot be read leaves its field unchanged, so a damaged description still yields a
 * record.
 */
#include "quiravelCacheDescription.h"

#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QXmlStreamReader>
#include <QtDebug>
#include <algorithm>
#include <cmath>

namespace {

// Points under construction, keyed by the index in their entry's brackets. A QMap lists its values
// by ascending key, which later settles the order of points with equal positions.
struct RampMaps
{
    QMap<uint32_t, quiravelOpacityRampPoint> opacity;
    QMap<uint32_t, quiravelColorRampPoint> color;
    QMap<uint32_t, quiravelColorRampPoint> incandescence;
};

void setUInt(const QString &sText, uint32_t &iField)
{
    bool bOk = false;
    const uint iValue = sText.toUInt(&bOk, 10);
    if (bOk)
        iField = iValue;
}

void setInt(const QString &sText, int32_t &iField)
{
    bool bOk = false;
    const int iValue = sText.toInt(&bOk, 10);
    if (bOk)
        iField = iValue;
}

void setDouble(const QString &sText, double &dField)
{
    bool bOk = false;
    const double dValue = sText.toDouble(&bOk);
    if (bOk)
        dField = dValue;
}

// Interpolation codes other than 1, 2 and 3 mean constant.
void setInterpolation(const QString &sText, int32_t &iField)
{
    // Text that is no unsigned number leaves the code as it was, whereas a readable 7 becomes 0.
    bool bOk = false;
    const uint iValue = sText.toUInt(&bOk, 10);
    if (bOk)
        iField = (iValue >= 1 && iValue <= 3) ? static_cast<int32_t>(iValue) : 0;
}

void setColorField(quiravelColorRampPoint &point, const QString &sPrefix, const QString &sSub, const QString &sValue)
{
    if (sSub.contains(sPrefix + QLatin1String("_Position")))
        setDouble(sValue, point.position);
    else if (sSub.contains(sPrefix + QLatin1String("_ColorR")))
        setDouble(sValue, point.r);
    else if (sSub.contains(sPrefix + QLatin1String("_ColorG")))
        setDouble(sValue, point.g);
    else if (sSub.contains(sPrefix + QLatin1String("_ColorB")))
        setDouble(sValue, point.b);
    else if (sSub.contains(sPrefix + QLatin1String("_Interp")))
        setInterpolation(sValue, point.interpolation);
}

void applyRampEntry(RampMaps &ramps, const QString &sAttribute, const QString &sSub, const QString &sValue)
{
    const qsizetype iOpen = sAttribute.lastIndexOf(QLatin1Char('['));
    if (iOpen < 0)
        return;
    const qsizetype iClose = sAttribute.indexOf(QLatin1Char(']'), iOpen + 1);
    if (iClose < 0)
        return;
    bool bOk = false;
    const uint32_t iIndex = sAttribute.mid(iOpen + 1, iClose - iOpen - 1).toUInt(&bOk, 10);
    if (!bOk)
        return;

    if (sAttribute.contains(QLatin1String("color"))) {
        // operator[] creates the point with zeros at its first entry, so its fields may come in
        // any order and missing ones stay 0.
        setColorField(ramps.color[iIndex], QStringLiteral("color"), sSub, sValue);
    } else if (sAttribute.contains(QLatin1String("opacity"))) {
        quiravelOpacityRampPoint &point = ramps.opacity[iIndex];
        if (sSub.contains(QLatin1String("opacity_Position")))
            setDouble(sValue, point.position);
        else if (sSub.contains(QLatin1String("opacity_FloatValue")))
            setDouble(sValue, point.value);
        else if (sSub.contains(QLatin1String("opacity_Interp")))
            setInterpolation(sValue, point.interpolation);
    } else if (sAttribute.contains(QLatin1String("incandescence"))) {
        setColorField(ramps.incandescence[iIndex], QStringLiteral("incandescence"), sSub, sValue);
    }
}

// One "extra" entry: node.attribute[.sub-attribute]=value.
void applyExtraEntry(quiravelCacheDescription &record, RampMaps &ramps, const QString &sText)
{
    // For "fluid.color[2].color_Position=0.5" the attribute is "color[2]", the sub-attribute
    // "color_Position" and the value "0.5". The key is cut off at "=" first, so the dot in the
    // value takes no part in the split.
    const QString sKey = sText.section(QLatin1Char('='), 0, 0);
    const QString sValue = sText.section(QLatin1Char('='), 1, 1);
    const QString sAttribute = sKey.section(QLatin1Char('.'), 1, 1);
    const QString sSub = sKey.section(QLatin1Char('.'), 2, 2);

    struct UIntField { const char *word; uint32_t quiravelCacheDescription::*field; };
    static const UIntField uintFields[] = {
        {"resolutionW", &quiravelCacheDescription::resolutionW},
        {"resolutionH", &quiravelCacheDescription::resolutionH},
        {"resolutionD", &quiravelCacheDescription::resolutionD},
    };
    // Matching is by containment and the first hit ends the entry, even when its value does not
    // parse; such an entry never reaches extraValues.
    for (const UIntField &f : uintFields) {
        if (sAttribute.contains(QLatin1String(f.word))) {
            setUInt(sValue, record.*f.field);
            return;
        }
    }
    struct DoubleField { const char *word; double quiravelCacheDescription::*field; };
    static const DoubleField doubleFields[] = {
        {"colorInputBias", &quiravelCacheDescription::colorInputBias},
        {"opacityInputBias", &quiravelCacheDescription::opacityInputBias},
        {"incandescenceInputBias", &quiravelCacheDescription::incandescenceInputBias},
        {"densityScale", &quiravelCacheDescription::densityScale},
        {"temperatureScale", &quiravelCacheDescription::temperatureScale},
        {"fuelScale", &quiravelCacheDescription::fuelScale},
        {"transparencyR", &quiravelCacheDescription::transparencyR},
        {"transparencyG", &quiravelCacheDescription::transparencyG},
        {"transparencyB", &quiravelCacheDescription::transparencyB},
    };
    for (const DoubleField &f : doubleFields) {
        if (sAttribute.contains(QLatin1String(f.word))) {
            setDouble(sValue, record.*f.field);
            return;
        }
    }

    if (!sSub.isEmpty()) {
        applyRampEntry(ramps, sAttribute, sSub, sValue);
        return;
    }
    bool bOk = false;
    const double dValue = sValue.toDouble(&bOk);
    if (bOk && sAttribute != QLatin1String("textureTime"))
        record.extraValues.insert(sAttribute, dValue);
}

void readChannels(QXmlStreamReader &xml, quiravelCacheDescription &record)
{
    QList<quiravelCacheChannel> channels;
    while (xml.readNextStartElement()) {
        const QXmlStreamAttributes attributes = xml.attributes();
        quiravelCacheChannel channel;
        channel.ChannelName = attributes.value(QLatin1String("ChannelName")).toString();
        channel.ChannelType = attributes.value(QLatin1String("ChannelType")).toString();
        channel.ChannelInterpretation = attributes.value(QLatin1String("ChannelInterpretation")).toString();
        channel.SamplingType = attributes.value(QLatin1String("SamplingType")).toString();
        setInt(attributes.value(QLatin1String("SamplingRate")).toString(), channel.SamplingRate);
        setInt(attributes.value(QLatin1String("StartTime")).toString(), channel.StartTime);
        setInt(attributes.value(QLatin1String("EndTime")).toString(), channel.EndTime);
        channels.append(channel);
        // Moves to the channel's end tag. Without it the next readNextStartElement() would look
        // inside this channel and, on finding its end, stop the loop before the other channels.
        xml.skipCurrentElement();
    }
    record.channels = channels;
}

void readRoot(QXmlStreamReader &xml, quiravelCacheDescription &record, RampMaps &ramps)
{
    while (xml.readNextStartElement()) {
        // A view into the reader, good only until the reader advances, so the comparisons are done
        // before any branch reads on.
        const QStringView name = xml.name();
        const QXmlStreamAttributes attributes = xml.attributes();
        if (name == QLatin1String("cacheType")) {
            record.cacheType = attributes.value(QLatin1String("Type")).toString();
            record.cacheFormat = attributes.value(QLatin1String("Format")).toString();
            xml.skipCurrentElement();
        } else if (name == QLatin1String("time")) {
            const QString sRange = attributes.value(QLatin1String("Range")).toString();
            // A Range of "1-120" gives 1 and 120; a part that is missing or no number leaves its
            // field alone.
            setInt(sRange.section(QLatin1Char('-'), 0, 0), record.startTime);
            setInt(sRange.section(QLatin1Char('-'), 1, 1), record.endTime);
            // The range is split at every "-": one that starts below 0 loses its frames silently
            // otherwise.
            if (sRange.trimmed().startsWith(QLatin1Char('-'))) {
                // The device need not be a file: for a buffer the cast gives null and the warning
                // says "description" instead.
                const auto *pFile = qobject_cast<const QFile *>(xml.device());
                qWarning().noquote() << QStringLiteral("CACHE TIME RANGE: %1: \"%2\" starts below 0, which is read as "
                                                       "%3 to %4: the run's other frames are not read")
                                            .arg(pFile ? pFile->fileName() : QStringLiteral("description"), sRange)
                                            .arg(record.startTime)
                                            .arg(record.endTime);
            }
            xml.skipCurrentElement();
        } else if (name == QLatin1String("cacheTimePerFrame")) {
            setUInt(attributes.value(QLatin1String("TimePerFrame")).toString(), record.timePerFrame);
            xml.skipCurrentElement();
        } else if (name == QLatin1String("cacheVersion")) {
            record.cacheVersion = attributes.value(QLatin1String("Version")).toString();
            xml.skipCurrentElement();
        } else if (name == QLatin1String("extra")) {
            // readElementText() already moves to the end tag, so this branch skips nothing. A
            // child element inside the text is an error and ends the reading, with the earlier
            // fields kept.
            const QString sText = xml.readElementText();
            if (xml.hasError())
                return;
            applyExtraEntry(record, ramps, sText);
        } else if (name == QLatin1String("Channels")) {
            readChannels(xml, record);
            return; // whatever follows the channels is not read
        } else {
            xml.skipCurrentElement();
        }
    }
}

// Sorted by position; NaN positions go last so the order stays well defined.
template<typename Point>
QList<Point> sortedRamp(const QMap<uint32_t, Point> &map)
{
    QList<Point> ramp = map.values();
    std::stable_sort(ramp.begin(), ramp.end(), [](const Point &a, const Point &b) {
        if (std::isnan(a.position))
            return false;
        if (std::isnan(b.position))
            return true;
        return a.position < b.position;
    });
    return ramp;
}

} // namespace

void parseCacheDescription(QIODevice &device, quiravelCacheDescription &record)
{
    RampMaps ramps;
    QXmlStreamReader xml(&device);
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("Autodesk_Cache_File")) {
            readRoot(xml, record, ramps);
            break;
        }
        xml.skipCurrentElement();
    }
    // Reached after an XML error or without a matching root as well: the record gets the points
    // gathered so far, and any ramps it held are replaced.
    record.opacityRamp = sortedRamp(ramps.opacity);
    record.colorRamp = sortedRamp(ramps.color);
    record.incandescenceRamp = sortedRamp(ramps.incandescence);
}

bool quiravelCacheDescription::read(const QString &sPath, quiravelCacheDescription &out)
{
    const QFileInfo info(sPath);
    if (!info.exists() || !info.isFile())
        return false;
    QFile file(sPath);
    if (!file.open(QIODevice::ReadOnly))
        return false;

    // out is replaced as a whole at the end, so nothing it held before survives, and the early
    // returns above leave it untouched.
    quiravelCacheDescription record;
    record.xmlPath = info.absoluteFilePath();
    // Cut at the first dot: "smoke.v2.xml" gives "smoke". Descriptions compare by this name, so
    // "smoke.v3.xml" counts as the same run.
    record.baseName = info.fileName().section(QLatin1Char('.'), 0, 0);
    parseCacheDescription(file, record);
    out = record;
    return true;
}

void visitCacheDescriptionRoot(QXmlStreamReader &xml, const std::function<bool(QXmlStreamReader &)> &visit)
{
    while (xml.readNextStartElement()) {
        if (xml.name() != QLatin1String("Autodesk_Cache_File")) {
            xml.skipCurrentElement();
            continue;
        }
        while (xml.readNextStartElement()) {
            // Copied, because the visitor may advance the reader and a view would not survive
            // that.
            const QString strName = xml.name().toString();
            if (visit(xml))
                return;
            // A visitor that read its element leaves the reader on the end tag, where skipping
            // would run to the end of the root and lose the remaining children. An untouched
            // element is still at its start tag and is skipped here.
            if (xml.isStartElement() && xml.name() == strName)
                xml.skipCurrentElement();
        }
        return;
    }
}
