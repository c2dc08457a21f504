#pragma once
// s5sim: an S5 PLC on a serial line, as the responding station of 3964(R) with RK 512.
//
// The requester (the Sondrik library, or a test acting as one) sends STX, the simulator
// answers DLE, the requester sends the RK 512 request telegram (10-byte header DLE-doubled,
// payload, DLE ETX and, with the block check, the XOR of everything before it) and the
// simulator acknowledges it with DLE. The simulator then sends STX, waits for DLE, sends the
// reaction telegram (4-byte reaction header whose 4th byte is the RK 512 error number, then
// the data of a FETCH) and waits for the final DLE.
//
// Acting as the PLC, the simulator also starts jobs of its own (Options::push and pull): it
// sends STX while the line is idle, waits for DLE, sends a SEND or FETCH request of RK 512,
// and takes the requester's reaction telegram, whose 4th byte is the error number. It is
// the station of high priority: an STX of the requester crossing its own is a collision,
// after which it keeps waiting for the requester's DLE.
//
// The simulator serves one line (the master side of a pseudo-terminal or a serial device) on
// a thread of its own. Memory, fault queue and log are guarded by one lock, so tests may read
// and change them while the line is served.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace s5sim {

// Memory areas. DB: data blocks 0..255 of 2048 words. E, A, M: input, output and flag bytes.
// T, Z: timer and counter words. PE, PA: periphery bytes (FETCH 'P' reads PE, SEND 'P'
// writes PA).
enum class Area { DB, E, A, M, T, Z, PE, PA };

// A job the simulator starts every periodMs milliseconds on data block `db`, words
// start..start+words-1: a push SENDs them from its own memory to the requester's block of
// the same number, a pull FETCHes them from there into its own memory.
struct PeriodicJob {
    int db = 0;
    int start = 0;
    int words = 0;
    uint32_t periodMs = 1000;
    // Coordination flag (byte.bit) carried in the request header, as an S5 program sets it
    // in its SEND or FETCH; -1: none (FF FF). Refused with 0x2A (the requester has not yet
    // cleared the flag), the job is sent again after a short wait (kFlagRetryMs, at most
    // its period), as the PLC program does, instead of waiting for the next period.
    int flagByte = -1;
    int flagBit = 0;
};

// How long a job of its own refused with 0x2A waits before it is sent again.
constexpr uint32_t kFlagRetryMs = 100;

struct Options {
    bool blockCheck = true;        // 3964R with block check character; false = 3964 without
    uint32_t paceBaud = 0;         // 0 = no pacing; else each character takes 11 bit times
                                   // of this baud rate, in both directions
    uint32_t charTimeoutMs = 1000; // acknowledgement time-outs (and the character delay time
                                   // when shorter than charDelayMs)
    bool keepLog = true;           // false: keep neither jobs(), ownJobs() nor rawReceived()
                                   // (a long-running simulator); onJob and onOwnJob still
                                   // see every job
    // A real communications processor: at most this many data bytes per telegram (0 = any
    // length in one telegram). A longer FETCH is answered piece by piece: the first
    // reaction (00 00 00 err) brings the first maxData bytes, each continuation command
    // (FF 00 'E' area) the next ones in a continuation reaction (FF 00 00 err). A longer
    // SEND must come as a first telegram with exactly maxData data bytes (answered
    // 00 00 00 00), then continuation telegrams (FF 00 'A' area + data, answered
    // FF 00 00 err); the memory is written when the last piece is in. A telegram carrying
    // more than maxData data bytes, or a piece of the wrong size, is refused with error
    // number 0x34 (wrong length); a continuation without its command gets 0x36 (sequence
    // error).
    uint32_t maxData = 0;
    // High priority with a job of its own: every collideEvery-th request of the requester
    // is met by the simulator's own STX (a collision); the requester, being the station of
    // low priority, answers DLE, takes the telegram and then starts its job again. The
    // telegram is the next job of its own (push, pull) when there are any, with its
    // reaction, else a SEND of one word into DB1. 0 = never.
    uint32_t collideEvery = 0;
    // Jobs of its own, started while the line is idle (between the requester's jobs), the
    // first a period after the line opens. A transfer longer than maxData (when set) goes in
    // continuation telegrams. A job that breaks off on the line is not repeated before its
    // next period.
    std::vector<PeriodicJob> push{};
    std::vector<PeriodicJob> pull{};
    // Character delay time inside a request telegram: after this long without a character
    // the reception ends with NAK, as on a real CP (220 ms for 3964R). It must stay shorter
    // than the pauses a requester leaves between its attempts: a requester that missed our
    // DLE keeps sending STX, and each one received inside the telegram would only extend it.
    uint32_t charDelayMs = 220;
    // Time a real CP takes to work on a request: after the DLE that accepts it, the
    // reaction's STX follows this many ms later (0: at once).
    uint32_t reactionDelayMs = 0;
};

enum class FaultKind {
    NakStx,           // answer the requester's STX with NAK instead of DLE
    SilentStx,        // ignore the STX (no DLE)
    NakRequest,       // answer the request telegram with NAK instead of DLE
    SilentRequest,    // no acknowledgement after the request telegram
    NakReaction,      // send NAK instead of the reaction's STX
    SilentReaction,   // acknowledge the request, then never send the reaction
    WrongBcc,         // reaction telegram with a wrong block check character (no effect
                      // without the block check)
    PlcError,         // reaction with error number `errorNumber` (FETCH: no data; SEND: the
                      // memory is not written)
    PlcErrorWithData, // FETCH reaction with `errorNumber` and the data anyway
    RawReaction,      // after the STX/DLE of the reaction, send `bytes` verbatim as the
                      // reaction telegram (no doubling, no DLE ETX, no BCC added)
    ExtraData,        // FETCH reaction with `count` extra data bytes (zeros) appended
    ShortData,        // FETCH reaction with `count` data bytes removed from the end
    Garbage,          // send `bytes` instead of the DLE that answers STX
    SendFirst,        // while idle, the simulator sends a telegram of its own first: STX,
                      // waits for DLE, sends a SEND request (or `bytes` if given, sent as
                      // they are, i.e. already doubled) with DLE ETX BCC, waits for DLE;
                      // then it serves the requester's next job normally. An STX of the
                      // requester crossing ours is a collision: as the station of high
                      // priority the simulator keeps waiting for the DLE
    Delay,            // wait `delayMs` before sending the reaction's STX; a requester that
                      // has sent anything in the meantime (DLE NAK: it gave up) gets none
    Collide,          // answer the requester's STX with an STX of its own (a collision),
                      // then send a telegram of its own (as SendFirst) once the requester
                      // has answered DLE
    LateDle,          // answer the requester's STX with DLE only after `delayMs`, as a busy
                      // CP may; then receive the telegram as always (whatever comes)
    LostDle,          // in the next job of its own (the fault waits at the head of the queue
                      // for it, as SendFirst does), the requester's DLE to telegram `count`
                      // (0: the first) is lost on the line: the simulator does not answer the
                      // reaction's STX (nor anything else) and, after `delayMs` (0: its
                      // acknowledgement time, 2 s), sends that telegram again, as a PLC
                      // repeats a piece whose acknowledgement it never saw
};

struct Fault {
    FaultKind kind = FaultKind::NakStx;
    uint8_t errorNumber = 0;
    std::vector<uint8_t> bytes{};
    uint32_t delayMs = 0;
    uint32_t count = 0;
};

// One request telegram the simulator received completely (up to DLE ETX and, with the block
// check, its block check character).
struct LoggedJob {
    char command = 0;             // header byte 3: 'E' or 'A' (or whatever came)
    char area = 0;                // header byte 4: area letter
    uint8_t db = 0;               // header byte 5
    uint8_t start = 0;            // header byte 6
    uint8_t length = 0;           // header byte 8
    std::vector<uint8_t> header;  // the (up to) 10 header bytes, un-doubled
    std::vector<uint8_t> payload; // SEND data, un-doubled
    std::vector<uint8_t> raw;     // the telegram exactly as received (doubled, DLE ETX, BCC)
    bool continuation = false;    // a continuation telegram (header FF 00 command area):
                                  // `header` holds those 4 bytes, db/start/length are 0
    uint8_t errorNumber = 0;      // the error number of the reaction (0 when none was sent)
    bool accepted = false;        // acknowledged with DLE (false: broken telegram, or a fault
                                  // that refused or ignored it)
    bool reactionAcknowledged = false; // the requester answered the reaction telegram with DLE
};

// One job the simulator started itself, and how it ended.
struct OwnJob {
    char command = 0;        // 'A' (SEND, a push) or 'E' (FETCH, a pull)
    uint8_t db = 0;
    uint16_t start = 0;
    uint16_t words = 0;
    bool completed = false;  // a reaction telegram came: errorNumber is its error number
    uint8_t errorNumber = 0;
    std::string failure{};   // when not completed: what went wrong on the line
};

// The Ethernet CP: FETCH/WRITE on TCP (one port for both jobs, or a FETCH port and a WRITE
// port) or on ISO-on-TCP (RFC 1006 with TSAPs), a passive CP on the same memory as the
// serial side. Data blocks answer both DB and DX requests (DX blocks are a memory of their
// own); BS, AS, DE and QB are refused with error number 0x01.
struct CpOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;      // 0: a free port
    uint16_t writePort = 0; // 0 with writeOwnPort false: both jobs on `port`
    bool writeOwnPort = false; // a second port for WRITE (writePort, 0: a free one)
    bool iso = false;       // ISO-on-TCP on `port` (TPKT + COTP)
    // The CP's own TSAP (the called one a requester must name); empty: any is taken.
    std::vector<uint8_t> ownTsap{};
    uint32_t reactionDelayMs = 0; // time the CP takes for each request
};

enum class CpFaultKind {
    RefuseConnection, // the next connection is closed at once after it is accepted
    DropMidAnswer,    // the next answer breaks off after `count` bytes (0: 8) and the
                      // connection is closed
    Late,             // the next answer comes `delayMs` late
    ErrorNumber,      // the next request is acknowledged with `errorNumber` (no data, no write)
    Silent,           // the next request is never answered (the connection stays up)
    Garbage,          // the next answer is `bytes` instead of the acknowledgement
    RefuseIso,        // the next ISO connection request is answered with a disconnect request
};

struct CpFault {
    CpFaultKind kind = CpFaultKind::RefuseConnection;
    uint8_t errorNumber = 0;
    uint32_t delayMs = 0;
    uint32_t count = 0;
    std::vector<uint8_t> bytes{};
};

// One FETCH or WRITE request the CP received completely.
struct CpLoggedJob {
    uint8_t op = 0;     // 0x05 FETCH, 0x03 WRITE
    uint8_t org = 0;
    uint8_t block = 0;
    uint16_t start = 0;
    uint16_t length = 0;
    uint16_t port = 0;  // the CP's port it came on
    uint8_t error = 0;  // the acknowledgement's error number (0 also when none went out)
    bool answered = false;
};

// The meaning of an RK 512 error number, in a few words.
const char *ErrorNumberText(uint8_t errorNumber);

struct CpServer;

class Simulator {
public:
    explicit Simulator(Options = {});
    ~Simulator(); // stops serving
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Creates a pseudo-terminal, serves its master side and returns the slave path ("" on
    // failure). A slave descriptor stays open so that the line never hangs up while the
    // requester closes and reopens it. Starts the serving thread.
    std::string openPty();
    // Opens a serial device (8 data bits, parity 'N', 'E' or 'O', 1 stop bit) and serves it.
    bool openDevice(const std::string &path, uint32_t baud, char parity);
    // Ends the serving thread promptly and closes the line. Memory and log are kept.
    void stop();

    // Memory. Out-of-range arguments read as 0 and are ignored on writes.
    uint16_t word(Area, int db, int index) const; // DB (db used), T, Z; for the byte areas
                                                  // the two bytes at `index`, high first
    void setWord(Area, int db, int index, uint16_t value);
    // Words of a data block from `start` on, all at once: a job sees all of them or none.
    void setWords(int db, int start, const std::vector<uint16_t> &values);
    uint8_t byte(Area, int address) const; // E, A, M, PE, PA
    void setByte(Area, int address, uint8_t value);
    void setBlockExists(int db, bool exists); // blocks 1..255 exist at the start, block 0 not
    bool blockExists(int db) const;

    // Faults: each job (each STX of the requester) consumes the next queued fault, if any.
    void injectFault(Fault);
    void clearFaults();
    size_t pendingFaults() const;

    // Log.
    std::vector<LoggedJob> jobs() const;
    void clearJobs();
    std::vector<uint8_t> rawReceived() const; // every byte received, in order
    void clearRaw();
    size_t nakCount() const; // DLE NAK sequences received from the requester
    size_t collisions() const; // own telegrams sent by collision and acknowledged (a job of
                               // its own: answered with a reaction)
    bool waitForJobs(size_t n, uint32_t timeoutMs) const;
    // Called on the serving thread for every logged job, after it is logged and before the
    // reaction goes out. Must not block for long.
    void onJob(std::function<void(const LoggedJob &)> callback);

    // Jobs of its own (Options::push and pull), in the order they ended.
    std::vector<OwnJob> ownJobs() const;
    void clearOwnJobs();
    bool waitForOwnJobs(size_t n, uint32_t timeoutMs) const;
    // Called on the serving thread for every job of its own when it has ended.
    void onOwnJob(std::function<void(const OwnJob &)> callback);

    // The Ethernet CP (ethernet_cp.cpp). startCp listens and serves on threads of its own
    // until stopCp (or the simulator's end); stop() of the serial side leaves it running.
    bool startCp(const CpOptions &);
    uint16_t cpPort() const;      // the FETCH (or only) port, 0 when not listening
    uint16_t cpWritePort() const; // the WRITE port (the same as cpPort when shared)
    void stopCp();
    void injectCpFault(CpFault);
    std::vector<CpLoggedJob> cpJobs() const;
    void clearCpJobs();
    size_t cpConnections() const; // connections accepted so far
    // Extended data blocks (DX), 0..255 of 2048 words; 1..255 exist at the start.
    uint16_t dxWord(int dx, int index) const;
    void setDxWord(int dx, int index, uint16_t value);
    void setDxExists(int dx, bool exists);

private:
    friend struct CpServer;
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace s5sim
