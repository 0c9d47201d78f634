/*
 * Pins down how a data index packs sequence, channel and frame into one integer, and how weight
 * maps from an integer key to a double are searched, normalized, selected and blended. The index
 * tests go from packing through hashing to the streamed bytes. The weights tests build inputs and
 * expected results with one helper and mostly compare whole maps, so a stray or lost entry fails
 * too. The tests share no state and can run in any order.
 */
#include "data/quiravelDataIndex.h"
#include "data/quiravelWeights.h"

#include <QBuffer>
#include <QDataStream>
#include <QSet>
#include <gtest/gtest.h>

TEST(DataIndex, DefaultNamesNoVolume)
{
    const quiravelDataIndex index;
    EXPECT_EQ(index.value(), -1);
    EXPECT_EQ(index.getFrame(), -1);
    EXPECT_EQ(index.getChannel(), -1);
    EXPECT_EQ(index.getSequence(), -1);
}

TEST(DataIndex, FieldsPackAndSignExtend)
{
    struct Case {
        int sequence, channel, frame;
        int expectSequence, expectChannel, expectFrame;
    };
    // The sequence has 16 bits, the channel 4 and the frame 12, each signed. Channel 8 is binary
    // 1000, only the sign bit, and reads back as -8; channel 16 has no bit in the low four and
    // reads 0.
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0},
        {3, 2, 17, 3, 2, 17},
        {32767, 7, 2047, 32767, 7, 2047},
        {1, 1, 2048, 1, 1, -2048},     // frame overflows into its sign bit
        {1, 1, 4096, 1, 1, 0},         // and wraps without touching the others
        {5, 8, 3, 5, -8, 3},
        {5, 16, 3, 5, 0, 3},
        {32768, 0, 0, -32768, 0, 0},
        {65536, 0, 0, 0, 0, 0},
        {-1, -1, -1, -1, -1, -1},
        {-2, 3, -5, -2, 3, -5},
    };
    for (const Case &c : cases) {
        const quiravelDataIndex index(c.sequence, c.channel, c.frame);
        SCOPED_TRACE(testing::Message() << c.sequence << "/" << c.channel << "/" << c.frame);
        EXPECT_EQ(index.getSequence(), c.expectSequence);
        EXPECT_EQ(index.getChannel(), c.expectChannel);
        EXPECT_EQ(index.getFrame(), c.expectFrame);
    }
}

TEST(DataIndex, HashSpreadsTheRunsOfOneFrameOverTheBuckets)
{
    // QHash picks a bucket by the low bits of the hash; those of the packed value hold only the
    // frame, which would put the same frame of every run into one bucket.
    QSet<size_t> buckets;
    for (int s = 0; s < 1024; ++s)
        buckets.insert(qHash(quiravelDataIndex(s, 0, 7), 0) & 1023);
    // An even random spread of 1024 values over 1024 buckets fills about 647 of them, so 512
    // leaves room for chance.
    EXPECT_GT(buckets.size(), 512);
}

TEST(DataIndex, EqualityHashAndStream)
{
    const quiravelDataIndex a(4, 1, 99), b(4, 1, 99), c(4, 2, 99);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_EQ(qHash(a, 7), qHash(quint32(a.value()), 7)); // the hash of the packed integer
    // 262144 + 4096 + 99 = 266339, which is hex 00041063, the bytes expected in the stream below.
    EXPECT_EQ(a.value(), (4 << 16) | (1 << 12) | 99);

    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_4_6);
        out << a << quiravelDataIndex();
    }
    ASSERT_EQ(bytes.size(), 8);
    EXPECT_EQ(bytes.left(4), QByteArray::fromHex("00041063")); // big-endian packed value
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_4_6);
    // r2 starts as a valid index, so reading -1 back proves that the stream overwrote it; a
    // default one would hold -1 already.
    quiravelDataIndex r1, r2(1, 1, 1);
    in >> r1 >> r2;
    EXPECT_EQ(r1, a);
    EXPECT_EQ(r2.value(), -1);
}

static quiravelWeights weights(std::initializer_list<std::pair<int, double>> entries)
{
    quiravelWeights w;
    for (const auto &e : entries)
        w.insert(e.first, e.second);
    return w;
}

TEST(Weights, DominantIndex)
{
    EXPECT_EQ(quiravelWeights().dominantIndex(), -1);
    EXPECT_EQ(weights({{2, 0.25}, {5, 0.75}}).dominantIndex(), 5);
    // A search whose maximum started at 0 would find nothing among negative weights and give -1.
    EXPECT_EQ(weights({{2, -3.0}, {5, -1.0}}).dominantIndex(), 5);
    EXPECT_EQ(quiravelWeights(7, 1.0).dominantIndex(), 7);

    // On ties the first entry the hash visits wins, whatever that order is in this process.
    const quiravelWeights tie = weights({{1, 0.5}, {2, 0.5}});
    EXPECT_EQ(tie.dominantIndex(), tie.hash().cbegin().key());
    quiravelWeights lowFirst = weights({{1, 0.1}, {2, 0.5}, {3, 0.5}});
    // Repeats the visiting order on the same map; -1 means not found yet, which works because the
    // keys are positive.
    int firstMax = -1;
    for (auto it = lowFirst.hash().cbegin(); it != lowFirst.hash().cend(); ++it)
        if (firstMax < 0 && it.value() == 0.5)
            firstMax = it.key();
    EXPECT_EQ(lowFirst.dominantIndex(), firstMax);
}

TEST(Weights, SumAndNormalize)
{
    EXPECT_EQ(quiravelWeights().sum(), 0.0);
    struct Case {
        quiravelWeights in, out;
    };
    // Sums of 0.0 and -0.5 leave the weights unchanged; a sum of 4.0 divides 1.0 and 3.0 into 0.25
    // and 0.75.
    const Case cases[] = {
        {weights({{1, 0.0}, {2, 0.0}}), weights({{1, 0.0}, {2, 0.0}})},
        {weights({{1, -1.0}, {2, 0.5}}), weights({{1, -1.0}, {2, 0.5}})},
        {weights({{1, 1.0}, {2, 3.0}}), weights({{1, 0.25}, {2, 0.75}})},
        {quiravelWeights(), quiravelWeights()},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.in.normalized(), c.out);
        quiravelWeights copy = c.in;
        copy.normalize();
        EXPECT_EQ(copy, c.out);
    }
}

TEST(Weights, SelectionKeepsTheWeightsItHad)
{
    const quiravelWeights current = weights({{1, 0.3}, {2, 0.8}});
    // Key 1 keeps its 0.3, key 2 is not selected and goes, and the new key 3 starts at 1.0.
    EXPECT_EQ(weightsKeeping(current, {1, 3}), weights({{1, 0.3}, {3, 1.0}}));
    EXPECT_EQ(weightsKeeping(current, {2, 2}), weights({{2, 0.8}}));
    EXPECT_TRUE(weightsKeeping(current, {}).isEmpty());
    EXPECT_EQ(equalWeights({3, 1, 3}), weights({{1, 1.0}, {3, 1.0}}));
}

TEST(Weights, Blend)
{
    const quiravelWeights from = weights({{1, 1.0}, {2, 0.0}, {3, -2.0}});
    const quiravelWeights to = weights({{4, 2.0}, {5, -1.0}});
    // Entries that blend to zero or less are left out: here 2, 4 and 5 come to zero and 3 stays at
    // -2.0.
    EXPECT_EQ(blendWeights(from, to, 0.0), weights({{1, 1.0}}));
    EXPECT_EQ(blendWeights(from, to, 1.0), weights({{4, 2.0}}));
    EXPECT_EQ(blendWeights(weights({{1, 1.0}}), weights({{2, 1.0}}), 0.5), weights({{1, 0.5}, {2, 0.5}}));
    EXPECT_EQ(blendWeights(weights({{1, 1.0}}), weights({{1, 1.0}}), 0.3), weights({{1, 1.0}}));
    // NaN fails every ordered comparison, so an entry must be kept for being above zero, not
    // dropped for being at or below it.
    EXPECT_TRUE(blendWeights(weights({{1, std::nan("")}}), quiravelWeights(), 0.5).isEmpty());

    const QVariant v = blend(weights({{1, 1.0}}), weights({{2, 1.0}}), 0.25);
    ASSERT_TRUE(v.canConvert<quiravelWeights>());
    EXPECT_EQ(v.value<quiravelWeights>(), weights({{1, 0.75}, {2, 0.25}}));
}
