#include "replication/repository/repositorywindowsea.h"

#include "replication/repository/repositorytrace.h"

#include <QtEndian>

namespace {

constexpr unsigned ENTRY_HEAD = 8;
// A name the client-side cache of the source keeps for itself.
char const CACHE_FLAGS[] = "$RXCSCFLAGS$";

unsigned entrySize(EaEntry const& entry)
{
    return ENTRY_HEAD + static_cast<unsigned>(entry.mqName.size()) + 1 + static_cast<unsigned>(entry.mqValue.size());
}

unsigned aligned(unsigned size)
{
    return (size + 3u) & ~3u;
}

} // namespace

QList<EaEntry> EaList::parseEaList(char const* data, unsigned length, bool keepCase)
{
    QList<EaEntry> entries;
    unsigned remaining = data == nullptr ? 0 : length;
    for (;;) {
        REPOSITORY_TRACE(TraceDebug, << "Left" << remaining);
        if (remaining < ENTRY_HEAD)
            break;
        char const* const at = data + (length - remaining);
        std::uint32_t const next = qFromLittleEndian<quint32>(at);
        std::uint8_t const flags = static_cast<std::uint8_t>(at[4]);
        unsigned const nameLength = static_cast<unsigned char>(at[5]);
        unsigned const valueLength = qFromLittleEndian<quint16>(at + 6);
        REPOSITORY_TRACE(TraceDebug, << "NameLength" << nameLength << "ValueLength" << valueLength);
        unsigned const needed = nameLength + valueLength + ENTRY_HEAD + 1;
        if (next != 0 && (next < needed || next > remaining))
            break;
        if (next == 0 && needed > remaining)
            break;
        remaining = next == 0 ? 0 : remaining - next;
        QByteArray name(at + ENTRY_HEAD, static_cast<qsizetype>(nameLength));
        if (!keepCase)
            name = name.toUpper();
        if (name.compare(CACHE_FLAGS, Qt::CaseInsensitive) != 0) {
            EaEntry entry;
            entry.muiFlags = flags;
            entry.mqName = name;
            entry.mqValue = QByteArray(at + ENTRY_HEAD + nameLength + 1, static_cast<qsizetype>(valueLength));
            REPOSITORY_TRACE(TraceVerbose, << "Name" << QString::fromLatin1(entry.mqName) << "Flags" << entry.muiFlags);
            REPOSITORY_TRACE(TraceDebug, << "Value" << entry.mqValue.toHex());
            entries.append(entry);
        }
        if (remaining == 0)
            break;
    }
    return entries;
}

void EaList::mergeEaList(QList<EaEntry>& existing, QList<EaEntry> const& added)
{
    for (EaEntry const& entry : added) {
        for (auto it = existing.begin(); it != existing.end(); ++it) {
            if (it->mqName == entry.mqName) {
                existing.erase(it);
                break;
            }
        }
        if (!entry.mqValue.isEmpty())
            existing.append(entry);
    }
    if (existing.isEmpty()) {
        REPOSITORY_TRACE(TraceVerbose, << "Set no Eas");
        return;
    }
    REPOSITORY_TRACE(TraceVerbose, << "Set" << static_cast<int>(existing.size()) << "Eas");
    for (EaEntry const& entry : existing) {
        REPOSITORY_TRACE(TraceVerbose, << QString::fromLatin1(entry.mqName) << entry.muiFlags);
        REPOSITORY_TRACE(TraceDebug, << QString::fromLatin1(entry.mqName) << entry.mqValue.toHex());
    }
}

QByteArray EaList::packEaList(QList<EaEntry> const& entries)
{
    unsigned size = 0;
    for (EaEntry const& entry : entries)
        size = aligned(size) + entrySize(entry);
    QByteArray packed(static_cast<qsizetype>(size), '\0');
    unsigned at = 0;
    for (int i = 0; i < entries.size(); ++i) {
        EaEntry const& entry = entries[i];
        bool const last = i + 1 == entries.size();
        char* const head = packed.data() + at;
        qToLittleEndian<quint32>(last ? 0u : aligned(entrySize(entry)), head);
        head[4] = static_cast<char>(entry.muiFlags);
        head[5] = static_cast<char>(entry.mqName.size());
        qToLittleEndian<quint16>(static_cast<quint16>(entry.mqValue.size()), head + 6);
        std::copy(entry.mqName.begin(), entry.mqName.end(), head + ENTRY_HEAD);
        std::copy(entry.mqValue.begin(), entry.mqValue.end(), head + ENTRY_HEAD + entry.mqName.size() + 1);
        at += last ? entrySize(entry) : aligned(entrySize(entry));
    }
    return packed;
}
