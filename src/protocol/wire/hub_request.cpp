#include "protocol/wire/hub_request.h"

namespace corvantine::protocol {

void HubRequest::encode(const HubRequest& request, Bytes& out) {
    struct Writer {
        Bytes& out;
        void operator()(const OnAir& on_air) const {
            put_u8(out, 0xC1);
            put_u8(out, on_air.on_air ? 1 : 0);
        }
        void operator()(const ClipReady& ready) const {
            put_u8(out, 0xC2);
            put_u32(out, ready.task_id);
        }
        void operator()(const ClipDone& done) const {
            put_u8(out, 0xC3);
            put_u32(out, done.task_id);
        }
    };
    std::visit(Writer{out}, request.value);
}

Bytes HubRequest::to_bytes(const HubRequest& request) {
    Bytes out;
    out.reserve(5);
    encode(request, out);
    return out;
}

}  // namespace corvantine::protocol
