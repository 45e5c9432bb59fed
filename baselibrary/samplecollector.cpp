#include "baselibrary/samplecollector.h"

#include <QDateTime>

namespace Quarn {

SampleCollector::SampleCollector(int slotLength, int slotCount, ClockFunction clock)
    : miSlotLength(slotLength < 1 ? 1 : slotLength)
    , miSlotCount(slotCount)
    , miWindow(static_cast<qint64>(miSlotLength) * slotCount)
    , moClock(std::move(clock))
{
}

SampleCollector::~SampleCollector() = default;

qint64 SampleCollector::currentTime() const
{
    if (moClock)
        return moClock();
    return QDateTime::currentSecsSinceEpoch();
}

qint32 SampleCollector::slotNumber(qint64 time) const
{
    return static_cast<qint32>(time / miSlotLength);
}

void SampleCollector::deleteExpiredSlots(qint64 time)
{
    while (!mtSlots.empty()) {
        Slot const& oldest = mtSlots.back();
        if (static_cast<qint64>(oldest.miNumber) * miSlotLength + miWindow >= time)
            break;
        mtSlots.pop_back();
    }
}

void SampleCollector::addSample(qint64 amount)
{
    std::lock_guard<std::mutex> lock(moMutex);
    qint64 const time = currentTime();
    qint32 const current = slotNumber(time);
    deleteExpiredSlots(time);
    if (!mtSlots.empty() && mtSlots.front().miNumber == current) {
        mtSlots.front().miTotal += amount;
        ++mtSlots.front().miCount;
    } else {
        mtSlots.push_front(Slot{current, amount, 1});
    }
}

qint64 SampleCollector::sumSamples()
{
    std::lock_guard<std::mutex> lock(moMutex);
    deleteExpiredSlots(currentTime());
    qint64 sum = 0;
    for (Slot const& slot : mtSlots)
        sum += slot.miTotal;
    return sum;
}

qint64 SampleCollector::averageSamples()
{
    std::lock_guard<std::mutex> lock(moMutex);
    deleteExpiredSlots(currentTime());
    if (mtSlots.empty())
        return 0;
    qint64 sum = 0;
    for (Slot const& slot : mtSlots)
        sum += slot.miTotal;
    return sum / static_cast<qint64>(mtSlots.size());
}

bool SampleCollector::isActive()
{
    std::lock_guard<std::mutex> lock(moMutex);
    deleteExpiredSlots(currentTime());
    return !mtSlots.empty();
}

XmlList SampleCollector::getSamples()
{
    std::lock_guard<std::mutex> lock(moMutex);
    qint64 const time = currentTime();
    deleteExpiredSlots(time);
    XmlList samples;
    samples.set(QStringLiteral("Time"), static_cast<int>(time), XmlList::eSetModify);
    samples.set(QStringLiteral("Current Slot"), static_cast<int>(slotNumber(time)), XmlList::eSetModify);
    samples.set(QStringLiteral("Slot Count"), miSlotCount, XmlList::eSetModify);
    for (auto it = mtSlots.crbegin(); it != mtSlots.crend(); ++it) {
        XmlList sample;
        sample.set(QStringLiteral("Number"), static_cast<int>(it->miNumber), XmlList::eSetModify);
        sample.set(QStringLiteral("Total"), static_cast<long long>(it->miTotal), XmlList::eSetModify);
        sample.set(QStringLiteral("Count"), static_cast<long long>(it->miCount), XmlList::eSetModify);
        samples.set(QStringLiteral("Sample"), sample, XmlList::eSetCreate);
    }
    return samples;
}

} // namespace Quarn
