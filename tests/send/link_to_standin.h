#pragma once
// A sending run's link whose camera sender has said hello to the Tessary
// stand-in and waits for its stream configuration.

#include <gtest/gtest.h>

#include <memory>

#include "plugin/send/timeline/sender_link.h"
#include "sender/sender_peer.h"

namespace corvantine::test {

inline std::shared_ptr<send::SenderLink> link_to_standin(StandinProcess& standin, IngestLog& log) {
    auto link = std::make_shared<send::SenderLink>(spawn_sender());
    link->sender.set_video_format({1920, 1080, false});
    link->sender.set_hub_pairing(pairing_to(standin.port()));
    EXPECT_TRUE(read_until(standin, log, [](const nlohmann::json& r) { return message_type(r) == "hello"; }));
    EXPECT_TRUE(await_status(link->sender, [](const protocol::SenderStatus& s) { return s.waiting_for_config; }));
    return link;
}

}  // namespace corvantine::test
