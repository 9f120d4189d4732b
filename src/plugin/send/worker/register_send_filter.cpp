#include "plugin/send/worker/register_send_filter.h"

#include "plugin/send/filter/send_filter.h"
#include "plugin/send/worker/send_sound.h"
#include "plugin/send/worker/send_worker.h"

#include <obs-module.h>

namespace corvantine::send {

namespace {
const SendFilterType kSendFilterType{send_worker_main, send_capture_sound};
}  // namespace

const SendFilterType& send_filter_type() { return kSendFilterType; }

void register_send_filter() {
    // With the size of obs_source_info in the headers built against: libobs
    // refuses a record larger than its own.
    const obs_source_info info = send_filter_info(&kSendFilterType);
    obs_register_source_s(&info, sizeof(obs_source_info));
}

}  // namespace corvantine::send
