#pragma once
// A line in memory with a scripted partner: a seam for tests and fuzz targets, not a device
// for users. A test registers a MemoryLine under a name and opens the device "mem:NAME";
// the port then talks to the script instead of a device. The library itself registers no
// line, so no device name a user types reaches this backend ("mem:NAME" of a name nobody
// registered is opened as an ordinary device path, and fails).
//
// The partner's script is a queue of steps: bytes it sends, silences of a given length,
// and waits for our next write. The line keeps its own clock: a wait for input that the
// script leaves unanswered returns at once as a time-out with the clock moved on by the
// whole wait, a silence shorter than the wait moves it on by the silence, and the link
// procedure's own pauses move it on too (TCommPort::Now, TCommPort::PassVirtually). No
// real time passes, so time-outs are exercised at memory speed. Our writes are collected.
//
// Meant for one thread driving the link procedure (a direct job, or the serving steps called
// by the test itself): a thread that only waits on the line, as the listener of a channel
// with served blocks does, would find every wait over at once and spin.
#include "port/byte_string.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace sondrik {

class MemoryLine {
public:
    // The script, appended to at the end; steps are used up in order.
    void Send(const Bytes &bytes);   // the partner sends these bytes (all at once)
    void Silence(uint32_t ms);       // the partner is quiet this long
    // The partner waits for our next write: a write answers the first such step that only
    // silences precede (a partner busy sending does not wait for us).
    void AwaitOurs();

    Bytes Sent() const;              // all we wrote since the line was made or TakeSent
    Bytes TakeSent();
    size_t Writes() const;           // count of writes so far
    bool ScriptDone() const;         // no step left: from now on the partner is silent
    uint32_t NowMs() const;          // the line's clock
    uint64_t NowMicros() const;

    // For the port backend.
    size_t Available();                                // bytes ready now (no time passes)
    size_t Take(Bytes &acc, size_t limit);             // takes up to `limit` ready bytes
    bool AwaitInput(uint64_t timeoutUs);               // false: time-out, the clock moved on
    void Pass(uint64_t us);                            // time passes for both sides
    void Write(const Bytes &data);

private:
    struct Step {
        enum class Kind { Bytes, Silence, AwaitOurs } kind;
        Bytes bytes;
        uint64_t us = 0;
    };
    void DropUsed(); // steps used up at the front

    mutable std::mutex lock_;
    std::deque<Step> script_;
    size_t head_ = 0;          // bytes of the front step taken already
    size_t writes_ = 0;
    uint64_t clockUs_ = 0;
    Bytes sent_;
};

// Registers `line` for the device name "mem:NAME" (false when the name is taken or empty);
// the port that opens it shares the line with the test. Unregister before the line goes.
bool RegisterMemoryLine(const std::string &name, std::shared_ptr<MemoryLine> line);
void UnregisterMemoryLine(const std::string &name);
// The line registered for a device name, or null (not "mem:", or not registered).
std::shared_ptr<MemoryLine> FindMemoryLine(const std::string &device);

} // namespace sondrik
