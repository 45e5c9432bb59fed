// Feeds arbitrary bytes to the node-info reader under both case rules, and to
// the pending-version reader of every state version. Every node info it
// accepts must pack back to a record that reads the same.
#include "replication/repository/event.h"
#include "replication/repository/nodeinfo.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr std::size_t FUZZ_INPUT_CAP = 1024 * 1024;

void roundTrip(NodeInfo const& info)
{
    if (info.type() == NodeInfo::eNodeInfoInvalid)
        return;
    AlignedPackBuffer buffer;
    Quarn::Extent const packed = info.pack(buffer);
    QByteArray const first(packed.data(), static_cast<qsizetype>(packed.size()));
    NodeInfo const again(info.caseSensitivity(), Quarn::Extent(first.constData(), static_cast<unsigned>(first.size())));
    AlignedPackBuffer second;
    Quarn::Extent const repacked = again.pack(second);
    if (again.type() != info.type() || again.streamCount() != info.streamCount() ||
        QByteArray(repacked.data(), static_cast<qsizetype>(repacked.size())) != first)
        std::abort();
    volatile bool found = false;
    for (NodeInfo::StreamEntry const& entry : info.streams())
        found = found || info.hasStream(entry.msName) || info.streamDirty(entry.muiId);
    (void)found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size > FUZZ_INPUT_CAP)
        return 0;
    Quarn::Extent const bytes(data, static_cast<unsigned>(size));
    roundTrip(NodeInfo(NodeInfo::eCaseInsensitive, bytes));
    roundTrip(NodeInfo(NodeInfo::eCaseSensitive, bytes));
    QByteArray const copy = QByteArray::fromRawData(reinterpret_cast<char const*>(data), static_cast<qsizetype>(size));
    for (unsigned version = 1; version <= 3; ++version) {
        AlignedUnpackBuffer in;
        in.fromRawData(copy);
        Event::Version pending;
        if (pending.restore(version, in)) {
            AlignedPackBuffer out;
            pending.save(out);
        }
    }
    return 0;
}
