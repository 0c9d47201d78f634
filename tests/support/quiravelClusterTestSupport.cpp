#include "support/quiravelClusterTestSupport.h"

#include "data/quiravelDataClassifier.h"
#include "data/quiravelEnvironment.h"
#include "support/quiravelModelTestSupport.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

bool loadClusteredRuns(quiravelEnvironment &environment, const QString &sDir, int iRuns, int iFrames)
{
    // Two groups of runs far apart in value, so that the clustering has something to find.
    for (int s = 0; s < iRuns; ++s)
        writeTestRun(sDir, {.folder = QString::number(s), .baseName = QStringLiteral("run%1").arg(s),
                            .frames = iFrames, .tag = float(s % 2) * 0.5f + float(s) * 0.001f});
    // Half the pairs lie across the groups, so the median distance is one across them; a
    // smaller radius keeps the groups apart.
    environment.classifier()->setDistanceFactor(0.25);
    QSignalSpy finished(environment.classifier(), &quiravelDataClassifier::classificationFinished);
    environment.setDirectory(sDir);
    if (!finished.wait(60000))
        return false;
    // Queued reactions to the end of the classification.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    return environment.isReady();
}

bool waitForAnalysis(quiravelEnvironment &environment)
{
    return QTest::qWaitFor([&] { return !environment.classifier()->isBusy(); }, 60000);
}
