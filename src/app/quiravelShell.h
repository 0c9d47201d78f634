#pragma once

#include "quiravelShellCommandOptions.h"

#include <QHash>
#include <QObject>

class quiravelShellCommand;

// The registry of commands; turns a received line into a command object.
class quiravelShell : public QObject
{
    Q_OBJECT

public:
    explicit quiravelShell(QObject *pParent = nullptr) : QObject(pParent) {}

    void registerCommand(const QString &strName, const quiravelShellCommandOptions &options);
    // A new command (child of the shell), or null when the line names no registered command.
    quiravelShellCommand *create(const QString &strLine);
    // Whether the command of that name is taken from the local socket only.
    bool isLocalOnly(const QString &strName) const { return m_hashCommands.value(strName).isLocalOnly(); }

private:
    QHash<QString, quiravelShellCommandOptions> m_hashCommands;
};
