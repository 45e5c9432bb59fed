// Feeds arbitrary bytes to the log-entry readers as a cache file in memory:
// headers and entries in turn, as the collector and the cache reader take
// them, and uses every entry it accepts: accessors, rule ids, a new rule
// set, added rules, and the entry framed into a buffer and read back.
#include "replication/common/logentry.h"
#include "replication/common/logheader.h"

#include <QList>

#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t FUZZ_INPUT_CAP = 1024 * 1024;

void use(LogEntry& entry)
{
    volatile unsigned sink = entry.packetType() + entry.fileId() + entry.createAccess();
    sink = sink + static_cast<unsigned>(entry.path().size() + entry.renameTarget().size());
    sink = sink + (entry.createFoundExisting() ? 1 : 0) + (entry.isDataFlagged() ? 1 : 0);
    QList<unsigned> const rules = entry.rules();
    sink = sink + static_cast<unsigned>(rules.size());
    if (!entry.setRuleSet(7))
        return;
    if (!entry.addRules({1, 2}))
        return;
    LogHeader header;
    header.setPolicyIds(rules);
    Quarn::Buffer framed;
    if (!entry.toBuffer(framed, header))
        return;
    Quarn::Extent cursor(framed.data(), framed.size());
    LogHeader again;
    LogEntry copy;
    if (again.receive(logIoRead(cursor)) && copy.receive(cursor))
        sink = sink + copy.bodySize();
    (void)sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size > FUZZ_INPUT_CAP)
        return 0;
    Quarn::Extent cursor(data, static_cast<unsigned>(size));
    LogHeader header;
    char text[LOG_ITEM_TEXT_SIZE];
    char details[LOG_HEADER_TEXT_SIZE];
    while (header.receive(logIoRead(cursor))) {
        if (header.type() != LogHeader::eLogTypeEntry || header.bodySize() == 0)
            continue;
        LogEntry entry;
        if (!entry.receive(cursor, text, details))
            break;
        entry.reindex(nullptr, nullptr);
        use(entry);
    }
    return 0;
}
