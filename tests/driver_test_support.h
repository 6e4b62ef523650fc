// The driver-layer steps (support/driver_steps.h) for the tests written with
// Qt's test module: byte vectors print as hex when a QCOMPARE fails.
#pragma once

#include <QTest>

#include <cstdint>
#include <vector>

#include "driver_steps.h"

Q_DECLARE_METATYPE(std::vector<std::uint8_t>)

namespace QTest {
template <>
inline char* toString(const std::vector<std::uint8_t>& bytes)
{
    return qstrdup(drivertest::hex(bytes).c_str());
}
}  // namespace QTest
