#pragma once
// The command line of each of our programs, read the same way: before any application object
// exists when the program needs one with a display, so that --help works without a display.
//   --help or -h: the usage on standard output, exit 0.
//   an unknown option, a missing value, too many arguments: the message and the usage on
//   standard error, exit 2.

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

class quiravelCommandLine
{
public:
    // Adds --help and -h to parser.
    explicit quiravelCommandLine(QCommandLineParser &parser);

    // Text after the parser's usage (another library's flags, say).
    void setHelpTail(const QString &strTail) { m_strTail = strTail; }
    // How many positional arguments the program takes; -1 for any number. None by default.
    void setMaxPositional(int iCount) { m_iMaxPositional = iCount; }
    // Lets Qt's own GUI options (-platform, -display, -style, ...) through, unlisted, for the
    // application object that is made afterwards; single-dash words are then long options.
    void passQtGuiOptions();

    void read(int argc, char **argv);
    void read(const QStringList &arguments);

    // Exits 0 with the usage when the arguments ask for help: for programs that hand the line to
    // another parser first (which would answer --help itself).
    void showHelpIfAsked(int argc, char **argv);

    [[noreturn]] void showHelp() const;
    // A bad option found while using the values: the message and the usage on standard error.
    [[noreturn]] void fail(const QString &strMessage) const;

private:
    QString usage() const;

    QCommandLineParser &m_parser;
    QCommandLineOption m_help;
    QString m_strTail;
    QString m_strProgram;
    int m_iMaxPositional = 0;
};
