#ifndef FILTERDRIVER_FUSE_QFEVENT_H
#define FILTERDRIVER_FUSE_QFEVENT_H

#include <chrono>
#include <condition_variable>
#include <mutex>

// A notification event: once set it stays set, releasing every waiter, until
// it is cleared. The driver's threads sleep on such events and the routines
// that hand them work set them. All members are safe to call from any thread;
// the internal mutex guards the state only.
class QfEvent {
public:
    enum WaitE { eSignalled = 0, eTimedOut = 1 };

    void set()
    {
        {
            std::lock_guard<std::mutex> lock(moLock);
            mbSet = true;
        }
        moCondition.notify_all();
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(moLock);
        mbSet = false;
    }

    bool isSet() const
    {
        std::lock_guard<std::mutex> lock(moLock);
        return mbSet;
    }

    // Waits without limit for the event.
    void wait()
    {
        std::unique_lock<std::mutex> lock(moLock);
        moCondition.wait(lock, [this] { return mbSet; });
    }

    // Waits at most milliseconds for the event.
    WaitE wait(unsigned milliseconds)
    {
        std::unique_lock<std::mutex> lock(moLock);
        return moCondition.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return mbSet; })
                   ? eSignalled
                   : eTimedOut;
    }

private:
    mutable std::mutex moLock;
    std::condition_variable moCondition;
    bool mbSet = false;
};

#endif
