#ifndef REPLICATION_DISTRIBUTOR_TESTS_TESTENTRIES_H
#define REPLICATION_DISTRIBUTOR_TESTS_TESTENTRIES_H

#include "replication/distributor/dislogentry.h"

#include "filtertools/tests/logrecordsamples.h"

#include "baselibrary/extent.h"

#include <QByteArray>

#include <boost/make_shared.hpp>

// A distributor entry holding a write record with the given sequence number;
// every entry made with one data length and seed has the same size. The seed
// also gives the capture mode (seed % 3: 0 journaled, 1 synchronous, 2
// asynchronous).
inline DisLogEntryPtr testEntry(std::uint64_t sequence, QString const& source = QStringLiteral("node1@m1"),
                                unsigned dataLength = 16, unsigned seed = 1)
{
    LogRecordSamples::Sample sample(ePacketWritePathWin, sequence, seed, dataLength);
    std::vector<unsigned char> const bytes = LogRecordSamples::pack(sample.record());
    DisLogEntryPtr entry = boost::make_shared<DisLogEntry>(Quarn::MachineName(source));
    Quarn::Extent cursor(reinterpret_cast<char const*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    if (!entry->logEntry().receive(cursor))
        return DisLogEntryPtr();
    return entry;
}

#endif
