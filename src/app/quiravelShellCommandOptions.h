#pragma once

#include <QHash>
#include <QString>
#include <QVariant>

class quiravelShellCommand;

// The options a command accepts, each with its default value (invalid: no default).
class quiravelShellCommandOptions
{
public:
    virtual ~quiravelShellCommandOptions() = default;

    void setOption(const QString &strKey, const QVariant &defaultValue) { m_hashOptions[strKey] = defaultValue; }
    const QHash<QString, QVariant> &options() const { return m_hashOptions; }

    // Fills the command's options from "key=value" tokens; unknown keys are ignored.
    bool parse(quiravelShellCommand *pCommand, const QStringList &listArguments) const;

private:
    QHash<QString, QVariant> m_hashOptions;
};

// Splits a token at its first "=": the whole token is the key when there is none.
void splitOptionToken(const QString &strToken, QString &strKey, QString &strValue);
