#include "replication/repository/storeinfo.h"

#include "replication/repository/store.h"

#include <tuple>

StoreInfo::StoreInfo() : muiStoreId(0), muiReplayId(0) {}

StoreInfo::StoreInfo(std::uint64_t storeId, std::uint32_t replayId, QString const& machine, QString const& name,
                     QString const& type)
    : muiStoreId(storeId), muiReplayId(replayId), moMachine(machine), msName(name), msType(type)
{
}

StoreInfo::StoreInfo(Store const& store)
    : StoreInfo(store.storeId(), store.replayId(), store.sourceMachine().fullName(), store.name(), store.filterName())
{
}

QString StoreInfo::machineKey(QString const& machine)
{
    int const at = machine.indexOf(QLatin1Char('@'));
    return at < 0 ? machine : machine.left(at);
}

bool StoreInfo::operator<(StoreInfo const& other) const
{
    return std::tie(moMachine.string(), msName, msType, muiReplayId) <
           std::tie(other.moMachine.string(), other.msName, other.msType, other.muiReplayId);
}
