// Feeds arbitrary bytes to the event factory and reads every accessor of the
// event it makes, then of a copy of it.
#include "replication/catalogstore/mdevent.h"

#include <cstddef>
#include <cstdint>

namespace {

// Exactly 1048576 bytes still pass; one more is refused. The bound also keeps the narrowing of
// size to unsigned lossless.
constexpr std::size_t FUZZ_INPUT_CAP = 1024 * 1024;

void use(MdEvent const& event)
{
    // Unsigned sums: the values are read, never judged.
    auto size = [](auto const& value) { return static_cast<std::uint64_t>(value.size()); };
    // Volatile makes each store observable, so the compiler cannot drop the sums.
    volatile std::uint64_t sink = size(event.details()) + size(event.typeName()) + size(event.rules());
    sink = sink + event.sequence() + event.storeId() + event.ruleSet() + static_cast<std::uint32_t>(event.eventType());
    event.display();
    // Separate ifs, not an else chain: an event that matches several of these types has the
    // accessors of each one read.
    if (auto const* object = dynamic_cast<ObjectEvent const*>(&event))
        sink = sink + size(object->fullPath()) + size(object->objId()) + size(object->secondId());
    if (auto const* version = dynamic_cast<VersionEvent const*>(&event))
        sink = sink + size(version->prevObjId()) + size(version->user()) + version->metadata().dataSize();
    if (auto const* file = dynamic_cast<FileEvent const*>(&event))
        sink = sink + size(file->directoryHandle());
    if (auto const* snapshot = dynamic_cast<SnapshotEvent const*>(&event))
        sink = sink + size(snapshot->label()) + snapshot->instance();
    (void)sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size > FUZZ_INPUT_CAP)
        return 0;
    MdEventPtr const event = makeEvent(reinterpret_cast<char const*>(data), static_cast<unsigned>(size));
    if (!event)
        return 0;
    use(*event);
    // The copy's dynamic type is exactly VersionEvent, whatever the event's own is, so casts in
    // use() to types derived from VersionEvent fail for it. It is read while the original is still
    // alive.
    if (auto const* version = dynamic_cast<VersionEvent const*>(event.get())) {
        VersionEvent copy(*version);
        use(copy);
    }
    return 0;
}
