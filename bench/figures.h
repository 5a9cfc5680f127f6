#pragma once

// The arithmetic every benchmark prints its figures with.

#include <algorithm>
#include <chrono>
#include <vector>

namespace gd::bench {

// The middle of the values (of the two middle ones, their mean); 0 for none.
inline double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double ms(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace gd::bench
