#pragma once

// What the benchmark programs share.

#include <algorithm>
#include <vector>

namespace tavrel::bench {

// The middle value (the mean of the two middle ones for an even count); a
// single slow or fast run moves it least.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n == 0) return 0;
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace tavrel::bench
