#include "filterdriver/fuse/qfquiesce.h"

#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qfvolume.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

// The volumes held, by upper-case letter, with the end of each hold.
// moLock guards mtHolds; moChanged wakes the writers that wait.
struct Holds {
    std::mutex moLock;
    std::condition_variable moChanged;
    std::map<char, Clock::time_point> mtHolds;
};

Holds gHolds;

char letterOf(QfVolumeContext const& volume)
{
    return volume.msDosName.empty() ? '\0' : static_cast<char>(std::toupper(static_cast<unsigned char>(volume.msDosName[0])));
}

bool attached(char letter)
{
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moVolumesLock);
    for (auto const& volume : gQfDriverGlobals.mtVolumes) {
        if (volume != nullptr && letterOf(*volume) == letter)
            return true;
    }
    return false;
}

} // namespace

QfStatus QfQuiesceVolume(char letter, std::uint32_t milliseconds)
{
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    if (letter < 'A' || letter > 'Z' || milliseconds == 0 || milliseconds > QF_MAXIMUM_QUIESCE_MILLISECONDS)
        return STATUS_INVALID_PARAMETER;
    if (!attached(letter)) {
        QF_TRACE(QF_NORMAL, "Quiesce: no volume %c is attached", letter);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    {
        std::lock_guard<std::mutex> lock(gHolds.moLock);
        gHolds.mtHolds[letter] = Clock::now() + std::chrono::milliseconds(milliseconds);
    }
    QF_TRACE(QF_INFORM, "Volume %c quiesced for at most %u ms", letter, static_cast<unsigned>(milliseconds));
    gHolds.moChanged.notify_all();
    return STATUS_SUCCESS;
}

QfStatus QfReleaseVolume(char letter)
{
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    bool held = false;
    {
        std::lock_guard<std::mutex> lock(gHolds.moLock);
        auto const found = gHolds.mtHolds.find(letter);
        if (found != gHolds.mtHolds.end()) {
            held = found->second > Clock::now();
            gHolds.mtHolds.erase(found);
        }
    }
    gHolds.moChanged.notify_all();
    if (!held) {
        QF_TRACE(QF_NORMAL, "Release: volume %c was not quiesced", letter);
        return STATUS_INVALID_PARAMETER;
    }
    QF_TRACE(QF_INFORM, "Volume %c released", letter);
    return STATUS_SUCCESS;
}

void QfQuiesceWait(QfVolumeContext const& volume)
{
    char const letter = letterOf(volume);
    std::unique_lock<std::mutex> lock(gHolds.moLock);
    for (;;) {
        auto const found = gHolds.mtHolds.find(letter);
        if (found == gHolds.mtHolds.end())
            return;
        Clock::time_point const until = found->second;
        if (Clock::now() >= until) {
            QF_TRACE(QF_NORMAL, "Quiesce of volume %c ran out: writes go on", letter);
            gHolds.mtHolds.erase(found);
            return;
        }
        lock.unlock();
        QfServingThreadBlocks();
        lock.lock();
        if (gHolds.mtHolds.find(letter) == gHolds.mtHolds.end())
            return;
        gHolds.moChanged.wait_until(lock, until);
    }
}

void QfReleaseAllVolumes()
{
    {
        std::lock_guard<std::mutex> lock(gHolds.moLock);
        gHolds.mtHolds.clear();
    }
    gHolds.moChanged.notify_all();
}
