#include "platform/eventapi.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Quarn::Platform {

namespace {

// More ready members than this in one wait are seen at the next wait.
int const MAXIMUM_READY = 128;

} // namespace

int createEvent(unsigned& error)
{
    int const event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event < 0)
        error = static_cast<unsigned>(errno);
    return event;
}

bool setEvent(int event)
{
    if (event < 0)
        return false;
    std::uint64_t const one = 1;
    ssize_t written;
    do {
        written = ::write(event, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
    // A counter at its maximum is still set.
    return written == static_cast<ssize_t>(sizeof one) || (written < 0 && errno == EAGAIN);
}

void resetEvent(int event)
{
    if (event < 0)
        return;
    std::uint64_t count = 0;
    ssize_t got;
    do {
        got = ::read(event, &count, sizeof count);
    } while (got < 0 && errno == EINTR);
}

bool isEventSet(int event)
{
    if (event < 0)
        return false;
    pollfd entry{event, POLLIN, 0};
    int result;
    do {
        result = ::poll(&entry, 1, 0);
    } while (result < 0 && errno == EINTR);
    return result > 0 && (entry.revents & POLLIN) != 0;
}

int createWaitSet(unsigned& error)
{
    int const waitSet = ::epoll_create1(EPOLL_CLOEXEC);
    if (waitSet < 0)
        error = static_cast<unsigned>(errno);
    return waitSet;
}

bool addToWaitSet(int waitSet, int descriptor, unsigned key, unsigned& error)
{
    return addSocketToWaitSet(waitSet, descriptor, key, false, error);
}

bool addSocketToWaitSet(int waitSet, int descriptor, unsigned key, bool writable, unsigned& error)
{
    epoll_event entry{};
    entry.events = EPOLLIN | (writable ? EPOLLOUT : 0u);
    entry.data.u64 = key;
    if (::epoll_ctl(waitSet, EPOLL_CTL_ADD, descriptor, &entry) != 0) {
        error = static_cast<unsigned>(errno);
        return false;
    }
    return true;
}

void removeFromWaitSet(int waitSet, int descriptor)
{
    if (waitSet >= 0 && descriptor >= 0)
        ::epoll_ctl(waitSet, EPOLL_CTL_DEL, descriptor, nullptr);
}

WaitResultE waitForAny(int waitSet, int timeoutMilliseconds, unsigned& key, unsigned& error)
{
    epoll_event ready[MAXIMUM_READY];
    int count;
    do {
        count = ::epoll_wait(waitSet, ready, MAXIMUM_READY, timeoutMilliseconds);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        error = static_cast<unsigned>(errno);
        return eWaitFailed;
    }
    if (count == 0)
        return eWaitTimeout;
    std::uint64_t smallest = ready[0].data.u64;
    for (int i = 1; i < count; ++i) {
        if (ready[i].data.u64 < smallest)
            smallest = ready[i].data.u64;
    }
    key = static_cast<unsigned>(smallest);
    return eWaitReady;
}

void closeEventDescriptor(int descriptor)
{
    if (descriptor >= 0)
        ::close(descriptor);
}

} // namespace Quarn::Platform
