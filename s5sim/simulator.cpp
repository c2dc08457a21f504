// The simulator's line set-up (a pseudo-terminal or a serial device), its serving thread,
// and the public calls on memory and log.
#include "s5sim/simulator_impl.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace s5sim {

using namespace detail;

Simulator::Impl::Impl(Options o) : opt(std::move(o))
{
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Simulator::Impl::~Impl()
{
    stop();
    if (wakeFd >= 0)
        close(wakeFd);
}

void Simulator::Impl::wake()
{
    uint64_t one = 1;
    if (wakeFd >= 0)
        (void)!::write(wakeFd, &one, sizeof one);
}

void Simulator::Impl::start(int lineFd)
{
    fd = lineFd;
    stopping = false;
    line = std::make_unique<detail::Line>(fd, wakeFd, opt.paceBaud, stopping,
                                          [this](const uint8_t *p, size_t n) {
                                              if (!opt.keepLog)
                                                  return;
                                              std::lock_guard lk(mu);
                                              raw.insert(raw.end(), p, p + n);
                                          });
    lastWasDle = false;
    scheduleOwnJobs();
    thread = std::thread([this] { serve(); });
}

void Simulator::Impl::stop()
{
    if (thread.joinable()) {
        stopping = true;
        wake();
        thread.join();
    }
    line.reset();
    if (fd >= 0)
        close(fd);
    if (keepSlave >= 0)
        close(keepSlave);
    fd = keepSlave = -1;
    // A wake-up left over from before the stop must not end the next session's first wait.
    uint64_t v;
    if (wakeFd >= 0)
        (void)!::read(wakeFd, &v, sizeof v);
}

Simulator::Simulator(Options o) : d(std::make_unique<Impl>(o)) {}

Simulator::~Simulator()
{
    stopCp();
}

std::string Simulator::openPty()
{
    d->stop();
    if (d->wakeFd < 0)
        return {};
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return {};
    char name[128] = {};
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        close(master);
        return {};
    }
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        close(master);
        return {};
    }
    termios tio{};
    if (tcgetattr(slave, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    d->keepSlave = slave;
    d->start(master);
    return name;
}

bool Simulator::openDevice(const std::string &path, uint32_t baud, char parity)
{
    d->stop();
    if (d->wakeFd < 0)
        return false;
    static const std::pair<uint32_t, speed_t> kRates[] = {
        {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
        {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
        {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
        {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
        {576000, B576000}, {921600, B921600}, {1000000, B1000000}};
    speed_t speed = 0;
    for (const auto &[rate, constant] : kRates)
        if (rate == baud)
            speed = constant;
    if (speed == 0)
        return false;
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        close(fd);
        return false;
    }
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    switch (parity) {
    case 'E': case 'e': tio.c_cflag |= PARENB; break;
    case 'O': case 'o': tio.c_cflag |= PARENB | PARODD; break;
    case 'N': case 'n': break;
    default: close(fd); return false;
    }
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        close(fd);
        return false;
    }
    tcflush(fd, TCIOFLUSH);
    d->start(fd);
    return true;
}

void Simulator::stop()
{
    d->stop();
}

uint16_t Simulator::word(Area area, int db, int index) const
{
    std::lock_guard lk(d->mu);
    if (const uint16_t *w = d->mem.wordPtr(area, db, index))
        return *w;
    const uint8_t *hi = d->mem.bytePtr(area, index);
    const uint8_t *lo = d->mem.bytePtr(area, index + 1);
    if (hi && lo)
        return static_cast<uint16_t>((*hi << 8) | *lo);
    return 0;
}

void Simulator::setWords(int db, int start, const std::vector<uint16_t> &values)
{
    std::lock_guard lk(d->mu);
    for (size_t i = 0; i < values.size(); ++i)
        if (uint16_t *w = d->mem.wordPtr(Area::DB, db, start + static_cast<int>(i)))
            *w = values[i];
}

void Simulator::setWord(Area area, int db, int index, uint16_t value)
{
    std::lock_guard lk(d->mu);
    if (uint16_t *w = d->mem.wordPtr(area, db, index)) {
        *w = value;
        return;
    }
    uint8_t *hi = d->mem.bytePtr(area, index);
    uint8_t *lo = d->mem.bytePtr(area, index + 1);
    if (hi && lo) {
        *hi = static_cast<uint8_t>(value >> 8);
        *lo = static_cast<uint8_t>(value & 0xFF);
    }
}

uint8_t Simulator::byte(Area area, int address) const
{
    std::lock_guard lk(d->mu);
    const uint8_t *b = d->mem.bytePtr(area, address);
    return b ? *b : 0;
}

void Simulator::setByte(Area area, int address, uint8_t value)
{
    std::lock_guard lk(d->mu);
    if (uint8_t *b = d->mem.bytePtr(area, address))
        *b = value;
}

void Simulator::setBlockExists(int db, bool exists)
{
    std::lock_guard lk(d->mu);
    if (Memory::Valid(db))
        d->mem.dbExists[db] = exists;
}

bool Simulator::blockExists(int db) const
{
    std::lock_guard lk(d->mu);
    return Memory::Valid(db) && d->mem.dbExists[db];
}

std::vector<LoggedJob> Simulator::jobs() const
{
    std::lock_guard lk(d->mu);
    return d->log;
}

void Simulator::clearJobs()
{
    std::lock_guard lk(d->mu);
    d->log.clear();
}

std::vector<uint8_t> Simulator::rawReceived() const
{
    std::lock_guard lk(d->mu);
    return d->raw;
}

void Simulator::clearRaw()
{
    std::lock_guard lk(d->mu);
    d->raw.clear();
}

size_t Simulator::nakCount() const
{
    std::lock_guard lk(d->mu);
    return d->naks;
}

size_t Simulator::collisions() const
{
    std::lock_guard lk(d->mu);
    return d->collisions;
}

bool Simulator::waitForJobs(size_t n, uint32_t timeoutMs) const
{
    std::unique_lock lk(d->mu);
    return d->jobsChanged.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return d->log.size() >= n; });
}

void Simulator::onJob(std::function<void(const LoggedJob &)> callback)
{
    std::lock_guard lk(d->mu);
    d->callback = std::move(callback);
}

} // namespace s5sim
