#pragma once
// HEVC NAL unit types: the random access pictures, and the IDR pictures among them.

namespace corvantine_platform::d3d11 {

inline bool is_irap(unsigned type) { return type >= 16 && type <= 23; }
inline bool is_idr(unsigned type) { return type == 19 || type == 20; }

}  // namespace corvantine_platform::d3d11
