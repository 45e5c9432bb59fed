#ifndef REPLICATION_REPOSITORY_TESTS_STORELISTINGTEST_H
#define REPLICATION_REPOSITORY_TESTS_STORELISTINGTEST_H

#include "replication/repository/store.h"

#include "replication/common/alignedpackbuffer.h"
#include "replication/common/filehandle.h"
#include "replication/common/repmetadata.h"

#include "baselibrary/buffer.h"
#include "baselibrary/xmllist.h"

#include <QList>
#include <QString>

#include <cstdint>

// One listing record as a reader client reads it.
struct ListingEntryS {
    std::uint64_t mulCookie = 0;
    std::uint32_t muiType = 0;
    QString msName;
    FileHandle moHandle;
    RepMetadata moMetadata;
};

// The records of one listing; ok (when given) says whether every byte was a
// whole record.
inline QList<ListingEntryS> parseListing(Quarn::Buffer const& buffer, bool handles, bool metadata,
                                         bool* ok = nullptr)
{
    QList<ListingEntryS> entries;
    AlignedUnpackBuffer unpack;
    unpack.fromRawData(Quarn::Extent(buffer.data(), buffer.size()));
    bool good = true;
    while (unpack.available() != 0) {
        ListingEntryS entry;
        unsigned long long cookie = 0;
        good = unpack.take(cookie) && unpack.take(entry.muiType) && unpack.take(entry.msName);
        entry.mulCookie = cookie;
        if (good && handles) {
            QByteArray bytes;
            good = unpack.take(bytes) && bytes.size() == FileHandle::SIZE;
            entry.moHandle = FileHandle::fromBytes(bytes);
        }
        if (good && metadata)
            good = entry.moMetadata.deserialize(unpack);
        if (good && unpack.available() != 0)
            good = unpack.align8();
        if (!good)
            break;
        entries.append(entry);
    }
    if (ok != nullptr)
        *ok = good;
    return entries;
}

// Every entry of a directory handle, one record per request, each request
// going on from the cookie of the record before, as a browser pages through
// a directory. False, with the reason, when a request fails, a record is
// torn, a request that is not the last says it reached the end or the
// listing does not end.
inline bool listByCookies(Store& store, FileHandle const& directory, QList<ListingEntryS>& entries,
                          QString& reason, bool withMetadata = false)
{
    entries.clear();
    std::uint64_t cookie = 0;
    for (int request = 0; request < 100000; ++request) {
        Quarn::Buffer buffer;
        buffer.size(65536);
        buffer.offset(0);
        Quarn::XmlList reply;
        std::uint32_t const result = store.readDir(reply, buffer, directory, cookie, 1, withMetadata, true);
        if (result != Store::eNfsOk) {
            reason = QStringLiteral("readDir answered %1 at cookie %2").arg(result).arg(cookie);
            return false;
        }
        bool end = false;
        if (!reply.get(end, QStringLiteral("DirEOF"))) {
            reason = QStringLiteral("no DirEOF at cookie %1").arg(cookie);
            return false;
        }
        bool ok = false;
        QList<ListingEntryS> const page = parseListing(buffer, true, withMetadata, &ok);
        if (!ok || page.size() > 1) {
            reason = QStringLiteral("torn or extra records at cookie %1").arg(cookie);
            return false;
        }
        if (page.isEmpty()) {
            if (!end)
                reason = QStringLiteral("an empty page that is not the end at cookie %1").arg(cookie);
            return end;
        }
        if (end) {
            reason = QStringLiteral("the end reported with a record still listed at cookie %1").arg(cookie);
            return false;
        }
        if (page[0].mulCookie <= cookie) {
            reason = QStringLiteral("the cookie went back from %1").arg(cookie);
            return false;
        }
        entries.append(page[0]);
        cookie = page[0].mulCookie;
    }
    reason = QStringLiteral("the listing never ends");
    return false;
}

#endif
