/*
 * Turns a command's words into option values and derives a single file path from them. The path
 * helpers read both the parsed options and the raw words, so parse must have filled the command
 * first.
 */
#include "quiravelShellCommandOptions.h"
#include "quiravelShellCommand.h"

#include <QDir>

void splitOptionToken(const QString &strToken, QString &strKey, QString &strValue)
{
    // Later "=" signs stay in the value: "a=b=c" gives key "a" and value "b=c".
    const int iEquals = strToken.indexOf(QLatin1Char('='));
    if (iEquals < 0) {
        strKey = strToken;
        strValue.clear();
    } else {
        strKey = strToken.left(iEquals);
        strValue = strToken.mid(iEquals + 1);
    }
}

bool quiravelShellCommandOptions::parse(quiravelShellCommand *pCommand, const QStringList &listArguments) const
{
    for (const QString &strToken : listArguments) {
        if (strToken.isEmpty())
            continue;
        QString strKey, strValue;
        splitOptionToken(strToken, strKey, strValue);
        const auto it = m_hashOptions.constFind(strKey);
        if (it == m_hashOptions.constEnd())
            continue;
        // The default serves a key written without a value, as "key" or "key="; a registered key
        // missing from the line is not set at all. For a repeated key the last token wins.
        QVariant value = it.value();
        if (!strValue.isEmpty())
            value = QVariant(strValue);
        pCommand->setOption(strKey, value);
    }
    return true;
}

QString commandPathArgument(const quiravelShellCommand *pCommand)
{
    if (!pCommand)
        return QString();
    const QString strOption = pCommand->option(QStringLiteral("path")).toString();
    if (!strOption.isEmpty())
        return strOption;
    for (const QString &strToken : pCommand->arguments()) {
        if (!strToken.contains(QLatin1Char('=')))
            return strToken;
    }
    return QString();
}

QString commandPathProblem(const quiravelShellCommand *pCommand)
{
    if (!pCommand)
        return QString();
    // A nonempty path option counts as one and each word without "=" adds another, so "path=/a /b"
    // reaches 2.
    qsizetype iPaths = pCommand->option(QStringLiteral("path")).toString().isEmpty() ? 0 : 1;
    for (const QString &strToken : pCommand->arguments()) {
        if (!strToken.contains(QLatin1Char('=')))
            ++iPaths;
    }
    if (iPaths <= 1)
        return QString();
    return QStringLiteral("\"%1\" names more than one path; a path cannot hold spaces")
        .arg(pCommand->arguments().join(QLatin1Char(' ')));
}

QString resolveCommandPath(const QString &strPath, const QString &strDataDirectory, QString *pError)
{
    if (strPath.isEmpty()) {
        if (pError)
            *pError = QStringLiteral("no path given");
        return QString();
    }
    if (QDir::isAbsolutePath(strPath))
        return QDir::cleanPath(strPath);
    if (strDataDirectory.isEmpty()) {
        if (pError)
            *pError = QStringLiteral("%1 is relative to the data directory, and no project is loaded").arg(strPath);
        return QString();
    }
    // With the data directory "/data", "out/../a" becomes "/data/a". *pError is written only on
    // failure.
    return QDir::cleanPath(QDir(strDataDirectory).absoluteFilePath(strPath));
}
