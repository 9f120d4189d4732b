#pragma once
// DirectShow's interface header, which also carries ICodecAPI.

#include "icodecapi.h"
