// Feeds arbitrary bytes to both metadata-record readers (the aligned form
// and the PackBuffer form), walks the streams of every record they accept
// and writes it back in both forms.
#include "replication/common/alignedpackbuffer.h"
#include "replication/common/repmetadata.h"

#include "baselibrary/packbuffer.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t FUZZ_INPUT_CAP = 1024 * 1024;

void use(RepMetadata& record)
{
    volatile std::uint64_t sink = record.dataSize() + record.streamCount() + record.owner().size();
    RepMetadata::StreamHeader header;
    for (bool more = record.firstStream(); more && record.nextStream(header);)
        sink = sink + header.mulSize + header.muiId;
    AlignedPackBuffer aligned;
    record.serialize(aligned);
    Quarn::PackBuffer packed;
    record.serialize(packed);
    sink = sink + aligned.extent().size() + packed.size();
    (void)sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size > FUZZ_INPUT_CAP)
        return 0;
    QByteArray const bytes = QByteArray::fromRawData(reinterpret_cast<char const*>(data), static_cast<qsizetype>(size));
    AlignedUnpackBuffer aligned;
    aligned.fromRawData(bytes);
    RepMetadata record;
    while (aligned.available() > 0 && record.deserialize(aligned))
        use(record);
    Quarn::UnpackBuffer packed;
    packed.fromRawData(bytes);
    while (packed.available() > 0 && record.deserialize(packed))
        use(record);
    return 0;
}
