/*
 * Parses a program's arguments and ends the process when they ask for help or are wrong. read()
 * checks help first, then parse errors, then the number of positional arguments; showHelp() and
 * fail() both print usage(). Options have to be in the parser before read(), which knows only
 * those added by then.
 */
#include "quiravelCommandLine.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>

// Keeps a reference, so the caller's parser has to outlive this object.
quiravelCommandLine::quiravelCommandLine(QCommandLineParser &parser)
    : m_parser(parser), m_help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                               QStringLiteral("Displays this help."))
{
    m_parser.addOption(m_help);
}

void quiravelCommandLine::passQtGuiOptions()
{
    // What QGuiApplication, its xcb platform and QApplication take out of argv.
    static const char *const kValued[] = {"platform", "platformpluginpath", "platformtheme", "qwindowgeometry",
                                          "geometry", "qwindowtitle", "title", "qwindowicon", "icon", "session",
                                          "display", "name", "style", "stylesheet", "qmljsdebugger"};
    // These take no value; in the list above, a flag such as -sync would swallow the argument
    // after it.
    static const char *const kFlags[] = {"reverse", "widgetcount", "sync", "nograb", "dograb", "testability"};
    // By default -style would be read as the short options s, t, y, l and e.
    m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const char *pName : kValued) {
        QCommandLineOption option(QString::fromLatin1(pName), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        // The parser refuses a name it already has, so an option the program added earlier under
        // the same name stays in force.
        m_parser.addOption(option);
    }
    for (const char *pName : kFlags) {
        QCommandLineOption option(QString::fromLatin1(pName));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        m_parser.addOption(option);
    }
}

void quiravelCommandLine::read(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    read(arguments);
}

void quiravelCommandLine::read(const QStringList &arguments)
{
    // Stored before parsing because usage() may need it for any exit below; value(0) gives an
    // empty string for an empty list.
    m_strProgram = arguments.value(0);
    const bool bParsed = m_parser.parse(arguments);
    // Help wins over any other fault of the line.
    if (m_parser.isSet(m_help))
        showHelp();
    if (!bParsed)
        fail(m_parser.errorText());
    // With a limit of 1 and the arguments a b c, value(1) names b, the first one too many. A
    // negative limit skips the check.
    if (m_iMaxPositional >= 0 && m_parser.positionalArguments().size() > m_iMaxPositional)
        fail(QStringLiteral("Unexpected argument '%1'.").arg(m_parser.positionalArguments().value(m_iMaxPositional)));
}

// Compares whole arguments without the parser, so options meant for the other parser raise no
// error here.
void quiravelCommandLine::showHelpIfAsked(int argc, char **argv)
{
    m_strProgram = QString::fromLocal8Bit(argc > 0 ? argv[0] : "");
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument == "-h" || argument == "--help")
            showHelp();
    }
}

QString quiravelCommandLine::usage() const
{
    // The parser names the program after the application's first argument, so it needs one.
    std::unique_ptr<QCoreApplication> pApplication;
    // QCoreApplication keeps referring to argc and argv instead of copying them, so they are
    // static and outlive the temporary object.
    static int s_iArgc = 1;
    static QByteArray s_program;
    static char *s_argv[2] = {nullptr, nullptr};
    if (!QCoreApplication::instance()) {
        s_program = m_strProgram.toLocal8Bit();
        s_argv[0] = s_program.data();
        s_iArgc = 1;
        pApplication = std::make_unique<QCoreApplication>(s_iArgc, s_argv);
    }
    QString strUsage = m_parser.helpText();
    if (!m_strTail.isEmpty())
        strUsage += QLatin1Char('\n') + m_strTail;
    return strUsage;
}

void quiravelCommandLine::showHelp() const
{
    std::fputs(qPrintable(usage()), stdout);
    std::fflush(stdout);
    // std::exit() does not destroy the callers' local objects.
    std::exit(0);
}

void quiravelCommandLine::fail(const QString &strMessage) const
{
    std::fprintf(stderr, "%s\n\n%s", qPrintable(strMessage), qPrintable(usage()));
    std::fflush(stderr);
    std::exit(2);
}
