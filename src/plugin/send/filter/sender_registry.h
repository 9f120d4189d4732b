#pragma once
// The process-wide list of attached send filters: of the enabled filters on one
// parent, the earliest attached is active and holds one showing reference on it.

#include <memory>

// Windows' headers before libobs's, as mingw-w64 needs.
#include <windows.h>

#include <obs.h>

#include "plugin/send/filter/send_state.h"

namespace corvantine::send {

struct SendFilterData;

// Appends the filter in attach order, with its enabled state read under the
// registry's lock, and applies the rule to its parent.
void registry_add(SendFilterData* filter, obs_source_t* filter_source, obs_source_t* parent,
                  std::shared_ptr<SendState> state);
// Lets the filter's role pass to the next enabled filter of the parent, then forgets it.
void registry_remove(SendFilterData* filter);
// The filter's enabled state changed: it is read again, under the registry's lock.
void registry_refresh_enabled(SendFilterData* filter, obs_source_t* filter_source);

}  // namespace corvantine::send
