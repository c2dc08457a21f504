#include "channel/channel_table.h"

#include <array>
#include <memory>

namespace sondrik {

namespace {

// Created when the library is loaded, destroyed when it is unloaded; each channel's
// destructor stops its polling, closes its port and frees its items.
struct ChannelTable {
    std::array<TV5EV512, kChannelCount> channels;
};

const std::unique_ptr<ChannelTable> g_table = std::make_unique<ChannelTable>();

} // namespace

TV5EV512 *FindChannel(int channel)
{
    if (channel < 0 || channel >= kChannelCount || !g_table)
        return nullptr;
    return &g_table->channels[static_cast<size_t>(channel)];
}

} // namespace sondrik
