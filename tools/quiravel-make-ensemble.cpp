// Writes a sample ensemble project for tests and demos.
#include "ensemble/quiravelEnsembleWriter.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    quiravelEnsembleSpec spec;
    QString sError;
    if (!parseEnsembleArguments(app.arguments(), spec, sError)) {
        std::fprintf(stderr,
                     "%s\nusage: quiravel-make-ensemble --out DIR --runs N --frames F --size W H D\n"
                     "       [--layout onefile|perframe] [--channels K] [--images] [--transfer-function] [--seed S]\n"
                     "       [--described-size RUN W H D]   (run RUN's description claims W x H x D)\n",
                     qPrintable(sError));
        return 2;
    }
    if (!writeEnsemble(spec, sError)) {
        std::fprintf(stderr, "quiravel-make-ensemble: %s\n", qPrintable(sError));
        return 1;
    }
    std::printf("wrote %d runs x %d frames of %dx%dx%d, %d channel(s), %s%s to %s\n", spec.runs, spec.frames,
                spec.width, spec.height, spec.depth, spec.channels,
                spec.layout == quiravelCacheLayout::OneFile ? "onefile" : "perframe", spec.images ? ", images" : "",
                qPrintable(spec.outDir));
    return 0;
}
