#pragma once
// ID3D10Multithread, which a Direct3D 11 device answers as ID3D11Multithread:
// the two share their identifier and their calls, so here they are one type and
// a pointer answered for either is used as either.

#include "d3d11_4.h"

using ID3D10Multithread = ID3D11Multithread;
