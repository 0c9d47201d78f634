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

    // A command that writes files is taken from the local socket only, which only this user can
    // reach; over TCP every user of the machine could.
    void setLocalOnly(bool bLocalOnly) { m_bLocalOnly = bLocalOnly; }
    bool isLocalOnly() const { return m_bLocalOnly; }

private:
    QHash<QString, QVariant> m_hashOptions;
    bool m_bLocalOnly = false;
};

// Splits a token at its first "=": the whole token is the key when there is none.
void splitOptionToken(const QString &strToken, QString &strKey, QString &strValue);

// The path a command names, as "path=PATH" or as its first word without "=": empty for none.
QString commandPathArgument(const quiravelShellCommand *pCommand);
// Why a command's words name more than one path ("export /a b", "picture path=/a /b": a path
// cannot hold spaces, and taking one word would write elsewhere); empty when they name one or none.
QString commandPathProblem(const quiravelShellCommand *pCommand);
// A command's path as a file name: an absolute path as it is, a relative one against the data
// directory (the sender's own folder is unknown). Empty, with the reason in *pError, for no path
// or a relative one before any project is loaded.
QString resolveCommandPath(const QString &strPath, const QString &strDataDirectory, QString *pError);
