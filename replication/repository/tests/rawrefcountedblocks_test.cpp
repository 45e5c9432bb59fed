#include "replication/repository/rawrefcountedblocks.h"

#include <gtest/gtest.h>

TEST(RawRefCountedBlocks, Placeholder) {}
