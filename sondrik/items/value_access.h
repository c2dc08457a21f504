#pragma once
// Per-item values, states, bits and masks. Setters hand the polling thread a value to
// write (State 3); getters read what it fetched.
#include "channel/channel.h"

#include <optional>

namespace sondrik {

bool SetValue(TV5EV512 &ch, int32_t index, int32_t value);
// Values for the items first..first+count-1 at once: no write pass sees some of them
// queued and others not, so neighbouring items go out in one telegram.
bool SetValues(TV5EV512 &ch, int32_t first, int32_t count, const int32_t *values);
// The current values (as GetField's Value) of the items first..first+count-1, read at once:
// the values one polling telegram brought are seen all or none, never half of them.
bool GetValues(TV5EV512 &ch, int32_t first, int32_t count, int32_t *values);
bool SetState(TV5EV512 &ch, int32_t index, int32_t state);
// SetState for the count items from first on under one lock (all or none).
bool SetStates(TV5EV512 &ch, int32_t first, int32_t count, int32_t state);
bool SetReadMode(TV5EV512 &ch, int32_t index, int32_t mode);
bool SetBit(TV5EV512 &ch, int32_t index, int32_t bit, bool on);
bool SetOrMask(TV5EV512 &ch, int32_t index, int32_t mask);
bool SetAndMask(TV5EV512 &ch, int32_t index, int32_t mask);

enum class ItemField { Value, ValueReadable, ReadValue, WriteValue, State, ReadMode, Error, Type, NumDB, NumDW, Page };
// The field, or nothing for a bad index (ValueReadable: nothing unless State is 1).
std::optional<int32_t> GetField(TV5EV512 &ch, int32_t index, ItemField field);
// The bit of the current value (readable: of Value, only when State is 1).
std::optional<bool> GetBit(TV5EV512 &ch, int32_t index, int32_t bit, bool readable);

// Current value as the value and bit operations see it.
int32_t CurrentValue(const RK512Item &item);

} // namespace sondrik
