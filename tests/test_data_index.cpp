#include "data/quiravelDataIndex.h"
#include "data/quiravelWeights.h"

#include <gtest/gtest.h>

TEST(DataIndex, DefaultIsNone)
{
    quiravelDataIndex index;
    EXPECT_EQ(index.value(), -1);
    EXPECT_EQ(index.getFrame(), -1);
    EXPECT_EQ(index.getChannel(), -1);
    EXPECT_EQ(index.getSequence(), -1);
}
