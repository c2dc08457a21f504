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

// Without memory for the table the library still loads, and every channel call reports
// its failure value, rather than ending the host process at load.
std::unique_ptr<ChannelTable> MakeTable() noexcept
{
    try {
        return std::make_unique<ChannelTable>();
    } catch (...) {
        return nullptr;
    }
}

const std::unique_ptr<ChannelTable> g_table = MakeTable();

} // namespace

TV5EV512 *FindChannel(int channel)
{
    if (channel < 0 || channel >= kChannelCount || !g_table)
        return nullptr;
    return &g_table->channels[static_cast<size_t>(channel)];
}

} // namespace sondrik
