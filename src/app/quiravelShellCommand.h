#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

// One command received on the command channel, alive until its reply is written.
class quiravelShellCommand : public QObject
{
    Q_OBJECT

public:
    explicit quiravelShellCommand(QObject *pParent = nullptr) : QObject(pParent) {}

    const QString &name() const { return m_strName; }
    void setName(const QString &strName) { m_strName = strName; }
    const QVariant &result() const { return m_result; }
    void setResult(const QVariant &result) { m_result = result; }
    QVariant option(const QString &strKey) const { return m_hashOptions.value(strKey); }
    void setOption(const QString &strKey, const QVariant &value) { m_hashOptions[strKey] = value; }
    const QHash<QString, QVariant> &options() const { return m_hashOptions; }
    // Every word after the name as the line gave it, registered key or not.
    const QStringList &arguments() const { return m_listArguments; }
    void setArguments(const QStringList &listArguments) { m_listArguments = listArguments; }

Q_SIGNALS:
    void finished(bool bSuccess);

private:
    QString m_strName;
    QVariant m_result;
    QHash<QString, QVariant> m_hashOptions;
    QStringList m_listArguments;
};
