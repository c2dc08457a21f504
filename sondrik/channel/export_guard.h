#pragma once
// Every export goes through Guarded(): a bad channel gives the failure value, and no
// exception ever crosses the library boundary.
#include "channel/channel_table.h"

#include "sondrik.h"

namespace sondrik {

template <typename R, typename F>
R Guarded(short channel, R failure, F &&body) noexcept
{
    // The library is being unloaded or the process ends: fail without touching a channel.
    CallsEntering.fetch_add(1);
    if (LibraryEnding.load()) {
        CallsEntering.fetch_sub(1);
        return failure;
    }
    TV5EV512 *ch = FindChannel(channel);
    if (!ch) {
        CallsEntering.fetch_sub(1);
        return failure;
    }
    TV5EV512::CallScope inside(*ch);
    CallsEntering.fetch_sub(1);
    if (!inside)
        return failure;
    try {
        return body(*ch);
    } catch (...) {
        return failure;
    }
}

template <typename R, typename F>
R GuardedNoChannel(R failure, F &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

} // namespace sondrik
