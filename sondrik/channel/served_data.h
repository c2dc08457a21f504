#pragma once
// The data blocks a channel serves to the PLC's own SEND and FETCH jobs, with their
// coordination flags and the record of the jobs served. One lock guards it all, so that
// each client call and each PLC job sees the data as one whole.
#include "port/byte_string.h"
#include "sondrik.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace sondrik {

// Codes of the client's access to served data (0: done).
constexpr int kServedBadBlock = 1;  // block not served (or its number outside 1..255)
constexpr int kServedBadRange = 2;  // start below 0, count not above 0, or past the block's end
constexpr int kServedBadBuffer = 3; // value pointer null or its size too small

// Error numbers of the reaction to a PLC job.
constexpr uint8_t kPlcNoBlock = 0x0A;
constexpr uint8_t kPlcRange = 0x0C;
constexpr uint8_t kPlcArea = 0x10;
constexpr uint8_t kPlcCommand = 0x16;
constexpr uint8_t kPlcCoordFlag = 0x2A;
constexpr uint8_t kPlcLength = 0x34;
constexpr uint8_t kPlcSequence = 0x36;

struct ServedBlockInfo {
    int NumDB;
    int Words;
    int Access;
};

class ServedData {
public:
    static constexpr size_t kQueueLimit = 1024;
    static constexpr int kMostWords = 2048;

    // Words 0 removes the block; false for a bad number, size or access.
    bool Define(int numDb, int words, int access);
    bool Any() const { return any_.load(std::memory_order_acquire); }
    std::vector<ServedBlockInfo> Blocks() const;
    void RemoveAll();

    int Read(int numDb, int start, int count, int *values, int sizeInBytes) const;
    int Write(int numDb, int start, int count, const int *values, int sizeInBytes);

    // For the PLC's jobs: 0 or the error number. Check tests that words start..start+count-1
    // of the block exist and allow `access`; Load reads them (high byte first); Store
    // writes `bytes` from word `start` on and sets the coordination flag, unless it is set.
    uint8_t Check(int numDb, int start, int count, int access) const;
    uint8_t Load(int numDb, int start, int count, Bytes &out) const;
    uint8_t Store(int numDb, int start, const Bytes &bytes, uint8_t coordByte, uint8_t coordBit);

    // Coordination flags: byte 0..254, bit 0..7; other values name no flag.
    static bool NamesFlag(int byte, int bit) { return byte >= 0 && byte <= 254 && bit >= 0 && bit <= 7; }
    bool FlagSet(int byte, int bit) const;
    bool ClearFlag(int byte, int bit);

    // Records a job served: numbers it, queues it (the oldest go when the queue is full)
    // and returns it with its number.
    RK512ServedJob Record(RK512ServedJob job);
    // The oldest job not taken yet; false when none came within `timeoutMs` or the channel
    // ends meanwhile.
    bool Take(RK512ServedJob &job, uint32_t timeoutMs);
    // Ends the waits in progress and lets no new one wait (the channel goes).
    void Shutdown();

    void SetProc(short channel, RK512ServeProc proc, void *user);
    // Calls the client's function, if any, without holding the lock.
    void Report(const RK512ServedJob &job);

private:
    struct Block {
        std::vector<uint16_t> words;
        int access = 0;
    };
    const Block *Find(int numDb) const;

    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::map<int, Block> blocks_;
    std::atomic<bool> any_{false};
    uint8_t flags_[256] = {};
    std::deque<RK512ServedJob> queue_;
    uint32_t sequence_ = 0;
    bool ending_ = false;

    std::mutex procLock_;
    short channel_ = 0;
    RK512ServeProc proc_ = nullptr;
    void *user_ = nullptr;
};

} // namespace sondrik
