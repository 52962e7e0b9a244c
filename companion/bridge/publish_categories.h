// The parts of a character's report that may be published, each with its own consent: the
// addon's switch, the streamer's sharing setting and the channel policy. Always in this order.
#pragma once

#include <array>
#include <string_view>

namespace velbrook::bridge {

inline constexpr std::array<std::string_view, 7> PUBLISH_CATEGORIES = {
    "progression", "stats", "activity", "currencies", "equipped_gear", "build", "live_events"};

}  // namespace velbrook::bridge
