// Direct data transfer.
#include "channel/export_guard.h"
#include "protocol/direct_data.h"

using namespace sondrik;

RK512_API(int) RK512_DirectReadData(short Channel, short Type, short NumDB, short Address, int *Value)
{
    return Guarded(Channel, -1, [&](TV5EV512 &c) { return DirectReadData(c, Type, NumDB, Address, Value); });
}

RK512_API(int) RK512_DirectWriteData(short Channel, short Type, short NumDB, short Address, int Value)
{
    return Guarded(Channel, -1, [&](TV5EV512 &c) { return DirectWriteData(c, Type, NumDB, Address, Value); });
}

RK512_API(int) RK512_DirectMultiReadData(short Channel, short Type, short NumDB, short Start, short Count, int *Values,
                                         int SizeInBytes)
{
    return Guarded(Channel, -1, [&](TV5EV512 &c) {
        return DirectMultiReadData(c, Type, NumDB, Start, Count, Values, SizeInBytes);
    });
}

RK512_API(int) RK512_DirectMultiWriteData(short Channel, short Type, short NumDB, short Start, short Count,
                                          const int *Values, int SizeInBytes)
{
    return Guarded(Channel, -1, [&](TV5EV512 &c) {
        return DirectMultiWriteData(c, Type, NumDB, Start, Count, Values, SizeInBytes);
    });
}

RK512_API(int) RK512_DirectWriteWords(short Channel, short Type, short NumDB, short Start, short Count,
                                      const int *Values, int SizeInBytes)
{
    return Guarded(Channel, -1, [&](TV5EV512 &c) {
        return DirectMultiWriteData(c, Type, NumDB, Start, Count, Values, SizeInBytes, true);
    });
}
