#pragma once
// Plain decimal text of integers: digits only, no leading zeros, a minus
// sign for negative signed values.
#include <cstdint>
#include <string>

namespace tarnwick {

void AppendUnsignedDecimal(std::u16string& out, uint64_t value);
std::u16string UnsignedDecimal(uint64_t value);
std::u16string SignedDecimal(int64_t value);

}  // namespace tarnwick
