// Writes a sample ensemble project for tests and demos.
#include "ensemble/quiravelEnsembleWriter.h"

#include <QCoreApplication>
#include <cstdio>

namespace {

// The writer reads the options itself (--size takes three values, which QCommandLineParser
// cannot express).
const char kUsage[] =
    "Usage: quiravel-make-ensemble --out DIR [options]\n"
    "Writes a sample ensemble project (run folders, cache files, project.xml) for tests and demos.\n"
    "\n"
    "Options:\n"
    "  --out DIR                  Project folder to write (required).\n"
    "  --runs N                   Runs (default 4).\n"
    "  --frames F                 Frames per run (default 10).\n"
    "  --size W H D               Volume size in voxels (default 32 32 32).\n"
    "  --layout onefile|perframe  One cache file per run or one per frame (default onefile).\n"
    "  --format cache|vdb         Cache descriptions and cache files, or OpenVDB frames\n"
    "                             (\"density.0001.vdb\" ...) with runs.csv (default cache).\n"
    "  --channels K               Channels per volume (default 1).\n"
    "  --images                   Also an \"animation.gif\" per run and camera.\n"
    "  --transfer-function        Also \"quiravel.settings\" with a ready transfer function.\n"
    "  --seed S                   Seed of the generated values (default 1).\n"
    "  --start-time T             Time of every run's first frame, from 0 (default 250).\n"
    "  --time-per-frame P         Time between two frames (default 250).\n"
    "  --missing-frame F          Leaves frame F (from 0) out of every run's cache; may repeat.\n"
    "  --described-size RUN W H D Run RUN's description claims W x H x D; its data keeps --size.\n"
    "  -h, --help                 Displays this help.\n";

} // namespace

// Runs the tool in three steps: answer a help request, parse the options into a spec, write the
// project from it. Usage errors return 2 and failed writes return 1, both with a message on
// stderr, so a script can tell them apart; help and success return 0.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Help is searched for before parsing, so it wins over bad options: "--runs x --help" prints
    // the usage and returns 0. mid(1) skips the program name.
    for (const QString &strArgument : app.arguments().mid(1)) {
        if (strArgument == QLatin1String("--help") || strArgument == QLatin1String("-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    quiravelEnsembleSpec spec;
    QString sError;
    // The full list goes in, program name included, because the parser counts argument 0 as the
    // program.
    if (!parseEnsembleArguments(app.arguments(), spec, sError)) {
        std::fprintf(stderr, "%s\n\n%s", qPrintable(sError), kUsage);
        return 2;
    }
    if (!writeEnsemble(spec, sError)) {
        std::fprintf(stderr, "quiravel-make-ensemble: %s\n", qPrintable(sError));
        return 1;
    }
    // The format is tested first because spec.layout has a value in Vdb mode too: with --format
    // vdb and the default layout, the summary would otherwise say onefile.
    const char *pLayout = spec.format == quiravelEnsembleFormat::Vdb       ? "vdb"
                          : spec.layout == quiravelCacheLayout::OneFile ? "onefile"
                                                                        : "perframe";
    // Printed after writeEnsemble has succeeded, so this line on stdout means that the project was
    // written.
    std::printf("wrote %d runs x %d frames of %dx%dx%d, %d channel(s), %s%s to %s\n", spec.runs, spec.frames,
                spec.width, spec.height, spec.depth, spec.channels, pLayout, spec.images ? ", images" : "",
                qPrintable(spec.outDir));
    return 0;
}
