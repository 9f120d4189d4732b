#pragma once
// Media Foundation pipeline interfaces; the system uses the transform's.

#include "mfobjects.h"
#include "mftransform.h"
