// Where the shown volume's values fall in the transfer function: the counts, the worker that
// makes them from the current blend, and the editor that shows them behind its curve.

#include "app/quiravelSettingsWidget.h"
#include "data/quiravelDataModel.h"
#include "data/quiravelEnvironment.h"
#include "ensemble/quiravelEnsembleWriter.h"
#include "render/quiravelCudaRendererDevice.h"
#include "render/quiravelGradientWidget.h"
#include "render/quiravelRenderer.h"
#include "render/quiravelVolumeHistogram.h"
#include "support/quiravelClusterTestSupport.h"
#include "support/quiravelModelTestSupport.h"
#include "support/quiravelTestSupport.h"

#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

TEST(TableHistogram, CountsTheTablePositionsOfTheSamples)
{
    const float fNaN = std::numeric_limits<float>::quiet_NaN();
    const float fInf = std::numeric_limits<float>::infinity();
    // Scale 2, bias 0: the table reads sqrt(2 s), clamped to [0, 1].
    const std::vector<float> voxels = {0.0f, 0.125f, 0.5f, 2.0f, fNaN, -1.0f, fInf, 0.03125f};
    const quiravelTableHistogram h = tableHistogram(voxels.data(), qsizetype(voxels.size()), 2.0, 0.0, 4);
    // 0 and -1 in the first bin, 0.03125 at 0.25, 0.125 at 0.5, 0.5 and 2 at the end; NaN and
    // infinity are not counted.
    EXPECT_EQ(h.counts, QVector<double>({2, 1, 1, 2}));
    EXPECT_EQ(h.dMinimum, -1.0);
    EXPECT_EQ(h.dMaximum, 2.0);

    // The bias bends the curve as the ray caster does.
    const quiravelCudaRendererCurve curve = rayCastCurve(0.5f);
    const float s = 0.2f;
    const int iBin = int(rayCastValueCurve(s, 1.0f, curve) * 16.0f);
    const quiravelTableHistogram bent = tableHistogram(&s, 1, 1.0, 0.5, 16);
    EXPECT_EQ(bent.counts.value(iBin), 1.0);

    const quiravelTableHistogram empty = tableHistogram(nullptr, 10, 1.0, 0.0, 8);
    EXPECT_EQ(empty.counts, QVector<double>(8, 0.0));
    EXPECT_GT(empty.dMinimum, empty.dMaximum); // no data: no range

    // Log counts keep the few beside the many; the largest is 1.
    const QVector<float> heights = logHistogram({0, 9, 99});
    ASSERT_EQ(heights.size(), 3);
    EXPECT_FLOAT_EQ(heights[0], 0.0f);
    EXPECT_NEAR(heights[1], 0.5, 1e-6);
    EXPECT_FLOAT_EQ(heights[2], 1.0f);
    EXPECT_EQ(logHistogram({0, 0}), QVector<float>({0, 0}));
}

TEST(TableHistogram, OutlineStepsAlongTheBins)
{
    const QPolygonF outline = quiravelGradientWidget::histogramOutline({0.5f, 1.0f}, QRectF(10, 0, 100, 50));
    EXPECT_EQ(outline, QPolygonF({QPointF(10, 50), QPointF(10, 25), QPointF(60, 25), QPointF(60, 0), QPointF(110, 0),
                                  QPointF(110, 50)}));
    EXPECT_TRUE(quiravelGradientWidget::histogramOutline({}, QRectF(0, 0, 10, 10)).isEmpty());
}

class VolumeHistogramTest : public quiravelLoadingTest
{
protected:
    // Loads 3 runs of 4 frames of 8^3 and waits for the analysis.
    void load()
    {
        m_generated = smallEnsemble(m_data.path(), 3, 4, 8);
        QString strError;
        ASSERT_TRUE(writeEnsemble(m_generated, strError)) << strError.toStdString();
        m_env.setDirectory(m_data.path());
        ASSERT_TRUE(waitForAnalysis(m_env));
    }
    // The run's volume at a frame as the generator made it.
    std::vector<float> generated(int iSequence, int iFrame) const
    {
        const int iRun = m_env.sequenceNumber(iSequence);
        const double dProgress = m_generated.frames > 1 ? double(iFrame) / double(m_generated.frames - 1) : 0.0;
        std::vector<float> voxels(size_t(m_generated.width) * m_generated.height * m_generated.depth);
        synthesizeVolume(runBlobs(runParameters(m_generated.seed, iRun), dProgress), 0, m_generated.width, m_generated.height,
                         m_generated.depth, voxels.data());
        return voxels;
    }

    QTemporaryDir m_data;
    quiravelEnsembleSpec m_generated;
    quiravelEnvironment m_env;
};

TEST_F(VolumeHistogramTest, CountsTheBlendThatTheRendererShows)
{
    quiravelVolumeHistogram histogram(&m_env);
    QSignalSpy changed(&histogram, &quiravelVolumeHistogram::histogramChanged);
    load();
    quiravelWeights weights;
    weights.insert(0, 1.0);
    weights.insert(2, 3.0);
    m_env.setCurrentSequenceWeights(weights);
    // Between frames 1 and 2: four volumes, each with its share.
    const quiravelCacheDescription &run = m_env.dataModel()->ensemble().sequences.at(0);
    const int iTime = run.startTime + int(run.timePerFrame) + int(run.timePerFrame) / 4;
    m_env.setCurrentTime(iTime);
    ASSERT_TRUE(QTest::qWaitFor([&] { return histogram.passCount() > 0 && !histogram.isBusy(); }, 10000));
    const auto counted = [&] { return !changed.isEmpty() && !changed.last().at(0).value<QVector<float>>().isEmpty(); };
    ASSERT_TRUE(QTest::qWaitFor(counted, 5000));

    std::vector<float> sum(size_t(m_generated.width) * m_generated.height * m_generated.depth, 0.0f);
    const QMap<quiravelDataIndex, double> map =
        quiravelTimeWeights(*m_env.dataModel(), weights, 0, iTime);
    ASSERT_EQ(map.size(), 4);
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const std::vector<float> v = generated(it.key().getSequence(), it.key().getFrame());
        for (size_t i = 0; i < sum.size(); ++i)
            sum[i] += float(it.value()) * v[i];
    }
    const quiravelTableHistogram expected = tableHistogram(sum.data(), qsizetype(sum.size()), run.densityScale,
                                                           run.opacityInputBias, quiravelVolumeHistogram::Bins);
    double dMoved = 0.0; // summed in another order, a voxel on a bin's edge may fall either way
    for (int i = 0; i < expected.counts.size(); ++i)
        dMoved += std::fabs(expected.counts.at(i) - histogram.histogram().counts.value(i));
    EXPECT_LE(dMoved, 4.0);
    EXPECT_NEAR(histogram.histogram().dMaximum, expected.dMaximum, 1e-5);
    const QList<QVariant> &last = changed.last();
    EXPECT_DOUBLE_EQ(last.at(1).toDouble(), 0.0);
    EXPECT_NEAR(last.at(2).toDouble(), 1.0 / run.densityScale, 1e-12);
    EXPECT_NEAR(last.at(4).toDouble(), expected.dMaximum, 1e-5);

    // Every volume went back to the model: none is held by the histogram.
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        quiravelDataCacheEntry entry;
        if (m_env.dataModel()->residentEntry(it.key(), &entry))
            EXPECT_EQ(entry.refCount, 0) << it.key().getSequence() << " " << it.key().getFrame();
    }

    // On a frame exactly, one volume of one run: its own counts.
    m_env.setCurrentSequenceIndex(1);
    m_env.setCurrentTime(run.startTime + 2 * int(run.timePerFrame));
    const int iPasses = histogram.passCount();
    ASSERT_TRUE(QTest::qWaitFor([&] { return histogram.passCount() > iPasses && !histogram.isBusy(); }, 10000));
    QCoreApplication::processEvents();
    const std::vector<float> single = generated(1, 2);
    EXPECT_EQ(histogram.histogram().counts,
              tableHistogram(single.data(), qsizetype(single.size()), run.densityScale, run.opacityInputBias,
                             quiravelVolumeHistogram::Bins)
                  .counts);
}

TEST_F(VolumeHistogramTest, QuickChangesMakeOneHistogramAndANewLoadDropsIt)
{
    quiravelVolumeHistogram histogram(&m_env);
    QSignalSpy changed(&histogram, &quiravelVolumeHistogram::histogramChanged);
    load();
    ASSERT_TRUE(QTest::qWaitFor([&] { return histogram.passCount() > 0 && !histogram.isBusy(); }, 10000));
    const int iPasses = histogram.passCount();
    // A burst of time changes, as playback makes them: one histogram after the last.
    const quiravelCacheDescription &run = m_env.dataModel()->ensemble().sequences.at(0);
    for (int i = 0; i < 4; ++i) {
        m_env.setCurrentTime(run.startTime + i * int(run.timePerFrame));
        QTest::qWait(30);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return histogram.passCount() > iPasses && !histogram.isBusy(); }, 10000));
    QTest::qWait(300);
    EXPECT_EQ(histogram.passCount(), iPasses + 1);

    changed.clear();
    m_env.setDirectory(m_data.path());
    ASSERT_FALSE(changed.isEmpty());
    EXPECT_TRUE(changed.first().at(0).value<QVector<float>>().isEmpty()); // the old runs' counts go at once
    ASSERT_TRUE(waitForAnalysis(m_env));
}

TEST_F(VolumeHistogramTest, TheEditorShowsTheHistogramBehindItsCurve)
{
    quiravelSettingsWidget settings(&m_env, nullptr);
    quiravelGradientWidget *pEditor = settings.gradientWidget();
    settings.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&settings));
    const QImage before = pEditor->grab().toImage();
    load();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pEditor->histogram().isEmpty(); }, 10000));
    EXPECT_EQ(pEditor->histogram().size(), quiravelVolumeHistogram::Bins);
    const quiravelCacheDescription &run = m_env.dataModel()->ensemble().sequences.at(0);
    EXPECT_EQ(pEditor->lowValueText(), QStringLiteral("0"));
    EXPECT_EQ(pEditor->highValueText(), QString::number(1.0 / run.densityScale, 'g', 3));
    EXPECT_TRUE(pEditor->dataRangeText().startsWith(QStringLiteral("data "))) << pEditor->dataRangeText().toStdString();

    // Where the counts are high the bottom of the alpha area is lighter than before.
    QTest::qWait(50);
    const QImage after = pEditor->grab().toImage();
    const QRect area = pEditor->alphaArea()->geometry();
    int iBin = 0;
    for (int i = 1; i < pEditor->histogram().size(); ++i)
        if (pEditor->histogram().at(i) > pEditor->histogram().at(iBin))
            iBin = i;
    const int x = area.left() + int((iBin + 0.5) * area.width() / pEditor->histogram().size());
    const int y = area.bottom() - 20;
    EXPECT_GT(qGray(after.pixel(x, y)), qGray(before.pixel(x, y)) + 10) << x << "," << y;

    // Nothing shown, nothing behind the curve.
    pEditor->setHistogram({}, 0, 0, 0, 0);
    EXPECT_TRUE(pEditor->lowValueText().isEmpty());
    EXPECT_TRUE(pEditor->dataRangeText().isEmpty());
}

} // namespace
