#include "quiravelShellCommandOptions.h"
#include "quiravelShellCommand.h"

void splitOptionToken(const QString &strToken, QString &strKey, QString &strValue)
{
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
        QVariant value = it.value();
        if (!strValue.isEmpty())
            value = QVariant(strValue);
        pCommand->setOption(strKey, value);
    }
    return true;
}
