// A stand-in catalogue proxy for tests (see freezablestandin.h): the context
// "CatalogProxy" in group "CatalogStore". It answers every catalogue search
// ("MetadataSearchReq") with one "MetadataSearchReply" carrying the
// request's cookie, the "status" of CATALOGPROXY_HELPER_STATUS (0 when unset)
// and, as the message's raw data, the packed results of one result per
// machine of CATALOGPROXY_HELPER_MACHINES (comma-separated), each with the
// single field "Machine". It records each request as
//   got MetadataSearchReq <cookie> distinct=<0|1> return=<return fields>

#include "test/support/freezablestandin.h"

#include "baselibrary/lucenecomm.h"
#include "baselibrary/results.h"

namespace {

Quarn::MsgHandlerPointer gSearch;

Quarn::MsgResult search(Quarn::Msg const& message)
{
    Quarn::XmlList list;
    list.clear();
    message.body().get(list, QStringLiteral("command"));
    Quarn::LuceneComm::Command command;
    bool const read = command.fromXml(list);
    standin::record(QStringLiteral("got %1 %2 distinct=%3 return=%4")
                        .arg(message.name(), message.getCookie(),
                             read && command.isDistinct() ? QStringLiteral("1") : QStringLiteral("0"),
                             command.returnFields().join(QLatin1Char(','))));
    Quarn::Results results;
    QString const machines = QString::fromUtf8(qgetenv("CATALOGPROXY_HELPER_MACHINES"));
    for (QString const& machine : machines.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        Quarn::Results::Result result;
        result.add(QStringLiteral("Machine"), machine);
        results.add(result);
    }
    bool ok = false;
    int status = qEnvironmentVariableIntValue("CATALOGPROXY_HELPER_STATUS", &ok);
    if (!ok)
        status = 0;
    Quarn::XmlList body;
    body.set(QStringLiteral("status"), status, Quarn::XmlList::eSetModify);
    message.reply(QStringLiteral("MetadataSearchReply"), results.pack(), body, Quarn::eMsgDoNotCompress, true);
    return Quarn::eMsgResultHandled;
}

} // namespace

int main(int argc, char** argv)
{
    return standin::runAs(argc, argv, QStringLiteral("CatalogProxy"), QStringLiteral("CatalogStore"),
                          QStringLiteral("Catalog Proxy Helper"),
                          "usage: catalogproxy_helper [--help]\n"
                          "Attaches to the hub as the stand-in catalogue proxy \"CatalogProxy\" until the hub stops.\n",
                          [] {
                              gSearch.reset(new Quarn::MsgHandlerFunction(&search));
                              Quarn::Msg::addHandler(QStringLiteral("MetadataSearchReq"), gSearch);
                          });
}
