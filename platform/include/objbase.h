#pragma once
// COM base services.

#include "combaseapi.h"
