// Byte-vector comparison for the GoogleTest tests: on a mismatch both
// vectors print as hex (drivertest::hex), with the first byte that differs.
//   EXPECT_PRED_FORMAT2(drivertest::sameBytes, got.bytes, expected);
// Header-only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "driver_steps.h"

namespace drivertest {

inline ::testing::AssertionResult sameBytes(const char* gotText, const char* expectedText,
                                            const std::vector<std::uint8_t>& got,
                                            const std::vector<std::uint8_t>& expected)
{
    if (got == expected) return ::testing::AssertionSuccess();
    const auto firstDifference = static_cast<std::size_t>(
        std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin());
    return ::testing::AssertionFailure() << gotText << " and " << expectedText << " first differ at byte "
                                         << firstDifference << "\n  " << gotText << ": " << hex(got) << "\n  "
                                         << expectedText << ": " << hex(expected);
}

}  // namespace drivertest
