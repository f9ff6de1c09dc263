#include <gtest/gtest.h>

#include "ReconstructionImpl.h"

TEST(ReconstructionInstance, CreateInstanceReturnsTheSameObject) {
  auto* a = kvapi::Reconstruction::CreateInstance();
  auto* b = kvapi::Reconstruction::CreateInstance();
  EXPECT_EQ(a, b);
  int lo = -1, hi = -1;
  a->GetDistanceRange(&lo, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 7500);
}
