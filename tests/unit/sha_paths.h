// A test fixture that runs each of its tests twice: with the processor's SHA and AVX2
// instructions (where it has them) and on the portable path.
#pragma once
#include "crypto/sha.h"

#include <gtest/gtest.h>

using namespace kvx;

class ShaPaths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { sha_set_acceleration(GetParam()); }
    void TearDown() override { sha_set_acceleration(true); }
};

inline std::string sha_path_name(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Accelerated" : "Portable";
}
