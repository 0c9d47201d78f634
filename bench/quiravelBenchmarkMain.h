#pragma once
// The command line of a Google Benchmark program, read before any Qt application exists (some
// need a display; --help does not): --help and -h print our usage with Google Benchmark's flags
// and exit 0; what neither Google Benchmark nor the program knows prints the usage on standard
// error and exits 2. The --benchmark_* flags are taken out of argv.

#include "quiravelCommandLine.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QCommandLineParser>

inline void quiravelBenchmarkInitialize(int *pArgc, char **argv, const QString &strDescription, bool bGui = false)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(strDescription);
    quiravelCommandLine commandLine(parser);
    commandLine.setHelpTail(QStringLiteral(
        "Google Benchmark options:\n"
        "  --benchmark_list_tests={true|false}\n"
        "  --benchmark_filter=<regex>\n"
        "  --benchmark_min_time=<min_time>\n"
        "  --benchmark_min_warmup_time=<min_warmup_time>\n"
        "  --benchmark_repetitions=<num_repetitions>\n"
        "  --benchmark_enable_random_interleaving={true|false}\n"
        "  --benchmark_report_aggregates_only={true|false}\n"
        "  --benchmark_display_aggregates_only={true|false}\n"
        "  --benchmark_format=<console|json|csv>\n"
        "  --benchmark_out=<filename>\n"
        "  --benchmark_out_format=<json|console|csv>\n"
        "  --benchmark_color={auto|true|false}\n"
        "  --benchmark_counters_tabular={true|false}\n"
        "  --benchmark_context=<key>=<value>,...\n"
        "  --benchmark_time_unit={ns|us|ms|s}\n"
        "  --v=<verbosity>\n"));
    if (bGui)
        commandLine.passQtGuiOptions();
    // Google Benchmark would answer --help with its own flags alone.
    commandLine.showHelpIfAsked(*pArgc, argv);
    benchmark::Initialize(pArgc, argv);
    // Google Benchmark leaves in argv what it does not know and its flags with a bad value.
    for (int i = 1; i < *pArgc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument.startsWith("--benchmark_") || argument.startsWith("--v="))
            commandLine.fail(QStringLiteral("Unknown flag or bad value: '%1'.").arg(QString::fromLocal8Bit(argument)));
    }
    commandLine.read(*pArgc, argv);
}
