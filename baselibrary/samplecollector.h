#ifndef QUARN_SAMPLECOLLECTOR_H
#define QUARN_SAMPLECOLLECTOR_H

#include "baselibrary/xmllist.h"

#include <QtGlobal>

#include <deque>
#include <functional>
#include <mutex>

namespace Quarn {

// A sliding window of recent measurements grouped into fixed wall-clock time
// slots. Each sample is added to the slot of the current time (seconds since
// 1970-01-01 UTC divided by the slot length); a slot is dropped once the
// window (slot length × slot count seconds) has passed its start. Feeders and
// readers may be on different threads: moMutex guards mtSlots, and every public
// operation first drops the expired slots under it. mtSlots is newest first.
class SampleCollector {
public:
    // Answers the current wall-clock time in whole seconds since 1970-01-01 UTC.
    using ClockFunction = std::function<qint64()>;

    // A slot length below one second is taken as one second. The clock defaults
    // to the system clock.
    SampleCollector(int slotLength, int slotCount, ClockFunction clock = ClockFunction());
    ~SampleCollector();

    SampleCollector(SampleCollector const&) = delete;
    SampleCollector& operator=(SampleCollector const&) = delete;

    // Records amount in the current slot.
    void addSample(qint64 amount);

    // The sum of the totals of all live slots; 0 when none.
    qint64 sumSamples();

    // The sum of the totals of all live slots divided by the number of live
    // slots (not of samples), truncated toward zero; 0 when none.
    qint64 averageSamples();

    // Whether any live slot remains.
    bool isActive();

    // The window as a list: "Time", "Current Slot", "Slot Count", then one
    // "Sample" list ("Number", "Total", "Count") per live slot, oldest first.
    XmlList getSamples();

    int slotLength() const { return miSlotLength; }
    int slotCount() const { return miSlotCount; }

private:
    struct Slot {
        qint32 miNumber;
        qint64 miTotal;
        qint64 miCount;
    };

    qint64 currentTime() const;
    qint32 slotNumber(qint64 time) const;
    // Drops the slots whose window has passed at time. Caller holds moMutex.
    void deleteExpiredSlots(qint64 time);

    int const miSlotLength;
    int const miSlotCount;
    qint64 const miWindow;
    ClockFunction const moClock;

    std::mutex moMutex;
    std::deque<Slot> mtSlots;
};

} // namespace Quarn

#endif
