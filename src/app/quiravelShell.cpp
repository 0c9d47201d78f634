/*
 * Looks up a line's first word among the registered options and, on a match, builds a command
 * whose options are parsed from the remaining words.
 */
#include "quiravelShell.h"
#include "quiravelShellCommand.h"

void quiravelShell::registerCommand(const QString &strName, const quiravelShellCommandOptions &options)
{
    // Registering a name again replaces its earlier options.
    m_hashCommands[strName] = options;
}

quiravelShellCommand *quiravelShell::create(const QString &strLine)
{
    const QStringList words = strLine.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString strName = words.isEmpty() ? QString() : words.first();
    const auto it = m_hashCommands.constFind(strName);
    if (it == m_hashCommands.constEnd())
        return nullptr;

    QStringList arguments = strLine.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // The name may be preceded by tabs, which the space split keeps in the first word.
    if (!arguments.isEmpty())
        arguments.removeFirst();

    auto *pCommand = new quiravelShellCommand(this);
    pCommand->setName(strName);
    // The raw words stay on the command because parse skips unregistered keys, which would
    // otherwise lose a bare path.
    pCommand->setArguments(arguments);
    if (!it.value().parse(pCommand, arguments)) {
        delete pCommand;
        return nullptr;
    }
    return pCommand;
}
