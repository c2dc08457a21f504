#pragma once
// Human-readable meaning of the library's error codes.
#include <string>

namespace rk512cli {

std::string DescribeError(int code);

} // namespace rk512cli
