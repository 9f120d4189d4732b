#include "plugin/send/worker/register_send_filter.h"

#include "plugin/send/filter/send_filter.h"
#include "plugin/lib/register_source.h"
#include "plugin/send/worker/send_sound.h"
#include "plugin/send/worker/send_worker.h"

#include <obs-module.h>

namespace corvantine::send {

namespace {
const SendFilterType kSendFilterType{send_worker_main, send_capture_sound};
}  // namespace

const SendFilterType& send_filter_type() { return kSendFilterType; }

void register_send_filter() { plugin::register_source(send_filter_info(&kSendFilterType)); }

}  // namespace corvantine::send
