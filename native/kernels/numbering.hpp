// The integer fast paths of date_to_number / time_to_number: the number computed natively when
// every part is small enough that the result is exactly what the Python expression gives; false
// sends the caller to Python arithmetic. Pure C++: no Python.
#pragma once

namespace norvane::kernels {

// |v| < 2**40: the parts of a date (year * 10000 + month * 100 + day stays far inside int64).
inline bool small_part(long long v) { return v > -(1LL << 40) && v < (1LL << 40); }

// year * 10000 + month * 100 + day.
inline bool date_number(long long year, long long month, long long day, long long &out) {
    if (!small_part(year) || !small_part(month) || !small_part(day))
        return false;
    out = year * 10000 + month * 100 + day;
    return true;
}

// hour * 10000000 + minute * 100000 + second * 1000 + microsecond / 1000 (a float).
inline bool time_number(long long hour, long long minute, long long second, long long microsecond, double &out) {
    // Each part below 2**31 in size keeps hour * 10000000 and the sum far inside int64.
    auto part = [](long long v) { return v > -(1LL << 31) && v < (1LL << 31); };
    if (!part(hour) || !part(minute) || !part(second) || microsecond <= -(1LL << 52) || microsecond >= (1LL << 52))
        return false;
    const long long whole = hour * 10000000 + minute * 100000 + second * 1000;
    if (whole <= -(1LL << 53) || whole >= (1LL << 53))
        return false;
    // int + (int / 1000): both conversions to double are exact here and the division is
    // correctly rounded, exactly as Python computes it.
    out = static_cast<double>(whole) + static_cast<double>(microsecond) / 1000.0;
    return true;
}

}  // namespace norvane::kernels
