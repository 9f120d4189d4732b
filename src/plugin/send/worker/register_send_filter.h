#pragma once

#include "plugin/send/filter/send_filter.h"

namespace corvantine::send {

// The filter type's worker and sound callback, as registered.
const SendFilterType& send_filter_type();

// Registers "corvantine_send" with its worker and sound callback.
void register_send_filter();

}  // namespace corvantine::send
