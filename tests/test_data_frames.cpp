// Generated projects loaded through the environment: a start off the step grid, a missing
// first frame, the longest run a data index can address, a relative load path.

#include "app/quiravelShell.h"
#include "app/quiravelShellCommand.h"
#include "data/quiravelDataClassifier.h"
#include "data/quiravelDataCluster.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelEnvironment.h"
#include "support/quiravelModelTestSupport.h"
#include "support/quiravelTestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

class DataFramesTest : public quiravelLoadingTest
{
};

// The frames of each run that the analysis partitioned (every frame has a parent).
QHash<int, QSet<int>> partitionedFrames(const quiravelDataClassifier &classifier)
{
    QHash<int, QSet<int>> frames;
    for (auto it = classifier.parents().cbegin(); it != classifier.parents().cend(); ++it)
        frames[it.key().getSequence()].insert(it.key().getFrame());
    return frames;
}

QSet<int> range(int iFirst, int iLast)
{
    QSet<int> set;
    for (int f = iFirst; f <= iLast; ++f)
        set.insert(f);
    return set;
}

// Runs the function, which starts a load, and waits until its analysis has clustered.
bool analysed(quiravelEnvironment &env, const std::function<bool()> &load)
{
    QSignalSpy clustered(env.classifier(), &quiravelDataClassifier::clusteringFinished);
    return load() && clustered.wait(60000) && !env.classifier()->isBusy();
}

bool loadFolder(quiravelEnvironment &env, const QString &strPath)
{
    return analysed(env, [&] {
        env.setDirectory(strPath);
        return true;
    });
}

bool runLoadCommand(quiravelEnvironment &env)
{
    return analysed(env, [&] {
        std::unique_ptr<quiravelShellCommand> command(env.shell()->create(QStringLiteral("load")));
        if (!command)
            return false;
        env.executeShellCommand(command.get());
        return command->result() == QVariant(true);
    });
}

} // namespace

TEST_F(DataFramesTest, EveryFrameOfARunOffTheStepGridIsAnalysed)
{
    for (const quiravelCacheLayout layout : {quiravelCacheLayout::OneFile, quiravelCacheLayout::OneFilePerFrame}) {
        SCOPED_TRACE(layout == quiravelCacheLayout::OneFile ? "onefile" : "perframe");
        QTemporaryDir project;
        quiravelEnsembleSpec spec = smallEnsemble(project.path(), 2, 6, 4);
        spec.layout = layout;
        spec.startTime = 100;
        spec.timePerFrame = 250;
        QString strError;
        ASSERT_TRUE(writeEnsemble(spec, strError)) << strError.toStdString();

        quiravelEnvironment env;
        ASSERT_TRUE(loadFolder(env, project.path()));
        const quiravelDataModel &model = *env.dataModel();
        ASSERT_EQ(model.ensemble().sequences.size(), 2);
        const quiravelCacheDescription &run = model.ensemble().sequences.at(0);
        const QString strChannel = run.channels.at(0).ChannelName;
        for (int f = 0; f < 6; ++f) {
            const quiravelDataIndex index = model.indexOf(run, strChannel, 100 + f * 250);
            EXPECT_EQ(index.getFrame(), f);
            EXPECT_TRUE(model.isValid(index)) << f;
            EXPECT_EQ(model.timeOf(index), 100 + f * 250);
        }
        const QHash<int, QSet<int>> frames = partitionedFrames(*env.classifier());
        EXPECT_EQ(frames.value(0), range(0, 5));
        EXPECT_EQ(frames.value(1), range(0, 5));
    }
}

// A run whose first frame file is missing: its segments stand on frames that were read, so every
// readable frame takes part in the analysis and none is measured against a volume never read.
TEST_F(DataFramesTest, AMissingFirstFrameRepresentsNoSegment)
{
    QTemporaryDir project;
    quiravelEnsembleSpec spec = smallEnsemble(project.path(), 4, 8, 4);
    spec.layout = quiravelCacheLayout::OneFilePerFrame;
    spec.missingFrames = {0};
    QString strError;
    ASSERT_TRUE(writeEnsemble(spec, strError)) << strError.toStdString();

    quiravelEnvironment env;
    ASSERT_TRUE(loadFolder(env, project.path()));
    ASSERT_EQ(env.dataModel()->ensemble().sequences.size(), 4);
    const quiravelDataClassifier &classifier = *env.classifier();
    const QHash<int, QSet<int>> frames = partitionedFrames(classifier);
    for (int r = 0; r < 4; ++r)
        EXPECT_EQ(frames.value(r), range(1, 7)) << "run " << r;
    ASSERT_FALSE(classifier.indices().isEmpty());
    for (const quiravelDataIndex &representative : classifier.indices()) {
        EXPECT_NE(representative.getFrame(), 0) << "run " << representative.getSequence();
        // Measured against every other representative: none of them lacks a volume.
        EXPECT_EQ(classifier.item(representative).neighbourDistance.size(), classifier.indices().size() - 1)
            << "run " << representative.getSequence() << " frame " << representative.getFrame();
    }
    QSet<quiravelDataIndex> clustered;
    for (const quiravelDataCluster &cluster : classifier.clusters())
        for (const quiravelDataIndex &index : cluster.indices())
            clustered.insert(index);
    for (int r = 0; r < 4; ++r)
        EXPECT_TRUE(clustered.contains(quiravelDataIndex(r, 0, 1))) << "run " << r;
}

// The 12-bit frame field holds frames 0 to 2047: a run of 2048 frames is the longest accepted.
TEST_F(DataFramesTest, TheLongestRunADataIndexAddresses)
{
    const struct {
        int frames;
        bool accepted;
    } cases[] = {{2047, true}, {2048, true}, {2049, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frames);
        QTemporaryDir project;
        const quiravelEnsembleSpec spec = smallEnsemble(project.path(), 1, c.frames, 1);
        QString strError;
        ASSERT_TRUE(writeEnsemble(spec, strError)) << strError.toStdString();
        quiravelLogCapture log;
        quiravelEnvironment env;
        ASSERT_TRUE(loadFolder(env, project.path()));
        const quiravelDataModel &model = *env.dataModel();
        ASSERT_EQ(model.ensemble().sequences.size(), c.accepted ? 1 : 0);
        EXPECT_EQ(log.contains("SEQUENCE REFUSED"), !c.accepted);
        if (!c.accepted)
            continue;
        const quiravelCacheDescription &run = model.ensemble().sequences.at(0);
        const quiravelDataIndex last = model.indexOf(run, run.channels.at(0).ChannelName, run.endTime);
        EXPECT_EQ(last.getFrame(), c.frames - 1);
        EXPECT_TRUE(model.isValid(last));
        EXPECT_EQ(model.timeOf(last), run.endTime);
        EXPECT_EQ(partitionedFrames(*env.classifier()).value(0), range(0, c.frames - 1));
    }
}

// The load path as a user types it, relative to where the program started: every load finds the
// same folder and the analysis is stored in it.
TEST_F(DataFramesTest, ARelativeLoadPathServesEveryLoad)
{
    QTemporaryDir start;
    QString strError;
    ASSERT_TRUE(writeEnsemble(smallEnsemble(QDir(start.path()).filePath("project"), 2, 6, 4), strError))
        << strError.toStdString();
    QDir::setCurrent(start.path());
    quiravelEnvironment env;
    env.setLoadPath(QStringLiteral("project"));
    const QString strProject = QDir(start.path()).absoluteFilePath("project");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(runLoadCommand(env));
        EXPECT_EQ(env.getDirectory(), strProject);
        EXPECT_EQ(QDir::currentPath(), QDir(strProject).canonicalPath());
        EXPECT_EQ(env.dataModel()->ensemble().sequences.size(), 2);
        for (const char *name : {"cluster.items", "cluster.parents", "cluster.indices", "cluster.distances"})
            EXPECT_TRUE(QFileInfo::exists(QDir(strProject).filePath(name))) << name;
    }
    EXPECT_FALSE(QFileInfo::exists(QDir(strProject).filePath("project")));
}
