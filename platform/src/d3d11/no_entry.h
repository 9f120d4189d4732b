#pragma once
// The index or picture entry of a DXVA list that names no picture.

#include <windows.h>

namespace corvantine_platform::d3d11 {

constexpr UCHAR kNoEntry = 0xFF;

}  // namespace corvantine_platform::d3d11
