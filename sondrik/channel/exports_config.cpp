// Configuration file.
#include "channel/export_guard.h"
#include "config/channel_file.h"

using namespace sondrik;

RK512_API(bool) RK512_Save(short Channel, const char *FileName)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) { return SaveChannel(c, FileName); });
}

RK512_API(bool) RK512_Load(short Channel, const char *FileName)
{
    return Guarded(Channel, false, [&](TV5EV512 &c) { return LoadChannel(c, FileName); });
}
