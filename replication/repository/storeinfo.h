#ifndef REPLICATION_REPOSITORY_STOREINFO_H
#define REPLICATION_REPOSITORY_STOREINFO_H

#include "baselibrary/hashedstring.h"

#include <QString>

#include <cstdint>

class Store;

// One store as the manager lists it: what identifies it, copied from the
// open store. A value; lists of it sort by machine, then name, then type,
// then replay id.
class StoreInfo {
public:
    StoreInfo();
    StoreInfo(std::uint64_t storeId, std::uint32_t replayId, QString const& machine, QString const& name,
              QString const& type);
    explicit StoreInfo(Store const& store);

    std::uint64_t storeId() const { return muiStoreId; }
    std::uint32_t replayId() const { return muiReplayId; }
    Quarn::HashedString const& machine() const { return moMachine; }
    QString const& name() const { return msName; }
    QString const& type() const { return msType; }

    // The machine as reports group it: the text before the first "@" of
    // the source machine's name, or the whole name without one.
    static QString machineKey(QString const& machine);

    bool operator<(StoreInfo const& other) const;

private:
    std::uint64_t muiStoreId;
    std::uint32_t muiReplayId;
    Quarn::HashedString moMachine;
    QString msName;
    QString msType;
};

#endif
