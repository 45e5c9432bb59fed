// A stand-in catalogue search handler for tests (see freezablestandin.h):
// the context "MetadataSearchName" in group "CatalogStore", which registers
// with the catalogue proxy of its machine ("MetaDataRegisterReq", again each
// second until "MetaDataRegisterReply" comes; then it records "registered").
//
// Each forwarded search ("CatalogProxySearch") is answered from the script
// "<home>/searchstore_helper.script", read afresh for every search, one
// "CatalogProxyResult" per line:
//   <status> <hits> <records> [<dbstatus>]
// status and hits go into "status" and "MetadataSearchHits" (dbstatus into
// "dbstatus" when given), and the raw data holds <records> version records
// numbered on from the search's previous ones: FileName "report-<n>.txt" in
// "/docs", FamilyId "F<n>", StoreId "S1", EventSeqNum <n>, FileSize 1024,
// Machine this machine. A search whose last line has no "finished" bit
// (4) stays open until the proxy stops it ("CatalogProxyStopSearch"), which
// is answered with status 68 (cancelled and finished). It records
//   search <cookie> <lines>      for each search
//   stop <cookie>                for each stop

#include "test/support/freezablestandin.h"

#include "baselibrary/results.h"

#include <QTextStream>

namespace {

Quarn::MsgHandlerPointer gSearch;
Quarn::MsgHandlerPointer gStop;
Quarn::MsgHandlerPointer gRegistered;
bool gbRegistered = false;

Quarn::MsgAddress proxy()
{
    return Quarn::MsgAddress(Quarn::Context::machineName(), QStringLiteral("CatalogProxy"),
                             QStringLiteral("CatalogStore"));
}

void registerWithProxy()
{
    if (!gbRegistered)
        Quarn::Msg(proxy(), QStringLiteral("MetaDataRegisterReq"), Quarn::XmlList()).send(true);
}

Quarn::Results::Result record(unsigned n)
{
    Quarn::Results::Result result;
    QString const number = QString::number(n);
    result.add(QStringLiteral("RecordType"), QStringLiteral("1"));
    result.add(QStringLiteral("FamilyId"), QStringLiteral("F") + number);
    result.add(QStringLiteral("StoreId"), QStringLiteral("S1"));
    result.add(QStringLiteral("EventSeqNum"), number);
    result.add(QStringLiteral("FileName"), QStringLiteral("report-%1.txt").arg(n));
    result.add(QStringLiteral("FileLocation"), QStringLiteral("/docs"));
    result.add(QStringLiteral("FileSize"), QStringLiteral("1024"));
    result.add(QStringLiteral("FileModTime"), QStringLiteral("1700000000"));
    result.add(QStringLiteral("FileModTimeRepos"), QStringLiteral("1700000100"));
    result.add(QStringLiteral("Machine"), Quarn::Context::machineName().fullName());
    result.add(QStringLiteral("ObjId"), QStringLiteral("obj-") + number);
    return result;
}

void answer(Quarn::Msg const& message, int status, unsigned hits, bool withHits, int dbStatus, bool withDbStatus,
            Quarn::Results results)
{
    Quarn::XmlList body;
    body.set(QStringLiteral("RequestorId"), message.get(QStringLiteral("RequestorId"), 0u),
             Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("status"), status, Quarn::XmlList::eSetModify);
    if (withHits)
        body.set(QStringLiteral("MetadataSearchHits"), hits, Quarn::XmlList::eSetModify);
    if (withDbStatus)
        body.set(QStringLiteral("dbstatus"), dbStatus, Quarn::XmlList::eSetModify);
    Quarn::Msg reply(message.source(), QStringLiteral("CatalogProxyResult"), body);
    reply.setCookie(message.getCookie());
    reply.rawData(results.pack());
    reply.send(true);
}

Quarn::MsgResult search(Quarn::Msg const& message)
{
    QFile file(Quarn::FixedPath::home() + QStringLiteral("/searchstore_helper.script"));
    QStringList lines;
    if (file.open(QIODevice::ReadOnly))
        lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    standin::record(QStringLiteral("search %1 %2").arg(message.getCookie()).arg(lines.size()));
    unsigned next = 1;
    for (QString const& line : lines) {
        QStringList const words = line.simplified().split(QLatin1Char(' '));
        if (words.size() < 3)
            continue;
        Quarn::Results results;
        unsigned const count = words.at(2).toUInt();
        for (unsigned i = 0; i < count; ++i)
            results.add(record(next++));
        answer(message, words.at(0).toInt(nullptr, 0), words.at(1).toUInt(), true,
               words.size() > 3 ? words.at(3).toInt() : 0, words.size() > 3, results);
    }
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult stop(Quarn::Msg const& message)
{
    standin::record(QStringLiteral("stop %1").arg(message.getCookie()));
    answer(message, 68, 0, false, 0, false, Quarn::Results());
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult registered(Quarn::Msg const&)
{
    if (!gbRegistered)
        standin::record(QStringLiteral("registered"));
    gbRegistered = true;
    return Quarn::eMsgResultHandled;
}

} // namespace

int main(int argc, char** argv)
{
    standin::gIdle = [] { registerWithProxy(); };
    return standin::runAs(argc, argv, QStringLiteral("MetadataSearchName"), QStringLiteral("CatalogStore"),
                          QStringLiteral("Search Store Helper"),
                          "usage: searchstore_helper [--help]\n"
                          "Attaches to the hub as a stand-in catalogue search handler until the hub stops.\n",
                          [] {
                              gSearch.reset(new Quarn::MsgHandlerFunction(&search));
                              gStop.reset(new Quarn::MsgHandlerFunction(&stop));
                              gRegistered.reset(new Quarn::MsgHandlerFunction(&registered));
                              Quarn::Msg::addHandler(QStringLiteral("CatalogProxySearch"), gSearch);
                              Quarn::Msg::addHandler(QStringLiteral("CatalogProxyStopSearch"), gStop);
                              Quarn::Msg::addHandler(QStringLiteral("MetaDataRegisterReply"), gRegistered);
                              registerWithProxy();
                          });
}
