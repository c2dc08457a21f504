// The fault queue: each job of the requester (each STX) takes the next fault, if any; a
// SendFirst waits at the head of the queue for the next idle moment.
#include "s5sim/simulator_impl.h"

namespace s5sim {

bool Simulator::Impl::takeFault(Fault &f)
{
    std::lock_guard lk(mu);
    if (nextJobWithoutFault) {
        nextJobWithoutFault = false;
        return false;
    }
    // A SendFirst that the requester overtook stays queued for the next idle moment; a
    // LostDle waits for the next job of its own.
    if (faults.empty() || faults.front().kind == FaultKind::SendFirst || faults.front().kind == FaultKind::LostDle)
        return false;
    f = std::move(faults.front());
    faults.pop_front();
    return true;
}

bool Simulator::Impl::takeOwnJobFault(Fault &f)
{
    std::lock_guard lk(mu);
    if (faults.empty() || faults.front().kind != FaultKind::LostDle)
        return false;
    f = std::move(faults.front());
    faults.pop_front();
    return true;
}

void Simulator::injectFault(Fault f)
{
    {
        std::lock_guard lk(d->mu);
        d->faults.push_back(std::move(f));
    }
    d->wake(); // an idle simulator may have a telegram of its own to send now
}

void Simulator::clearFaults()
{
    std::lock_guard lk(d->mu);
    d->faults.clear();
    d->nextJobWithoutFault = false;
}

size_t Simulator::pendingFaults() const
{
    std::lock_guard lk(d->mu);
    return d->faults.size();
}

} // namespace s5sim
