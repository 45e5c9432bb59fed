// A stand-in catalogue store for tests (see freezablestandin.h): the context
// "CatalogStore" in group "CatalogStore", which the node manager freezes and
// thaws. It also answers a cloud log-in request ("MdsCloudAuthMsg") with
// "MdsCloudAuthReply", the "AgentlessDetails" as received and "success" true
// (false when CATALOGSTORE_HELPER_CLOUD_AUTH is 0), and records in
// "<home>/catalogstore_helper.log" the node's name and whether the request
// carried the account's password (never the password itself):
//   got MdsCloudAuthMsg <source machine> node=<name> password=<yes|no>

#include "test/support/freezablestandin.h"

namespace {

Quarn::XmlList listOf(Quarn::XmlList const& list, QString const& name)
{
    Quarn::XmlList out;
    out.clear();
    list.get(out, name);
    return out;
}

Quarn::MsgResult cloudAuth(Quarn::Msg const& message)
{
    Quarn::XmlList const details = listOf(message.body(), QStringLiteral("AgentlessDetails"));
    Quarn::XmlList const account =
        listOf(listOf(details, QStringLiteral("Configuration")), QStringLiteral("Authorization"));
    QString node;
    details.get(node, QStringLiteral("Name"));
    QString password;
    bool const hasPassword = account.get(password, QStringLiteral("Password")) && !password.isEmpty();
    standin::record(QStringLiteral("got %1 %2 node=%3 password=%4")
                        .arg(message.name(), message.source().machine().fullName(), node,
                             hasPassword ? QStringLiteral("yes") : QStringLiteral("no")));
    Quarn::XmlList body;
    body.set(QStringLiteral("AgentlessDetails"), details, Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("success"), qgetenv("CATALOGSTORE_HELPER_CLOUD_AUTH") != "0",
             Quarn::XmlList::eSetModify);
    message.reply(QStringLiteral("MdsCloudAuthReply"), body, Quarn::eMsgDoNotCompress, true);
    return Quarn::eMsgResultHandled;
}

Quarn::MsgHandlerPointer gCloudAuth;

} // namespace

int main(int argc, char** argv)
{
    return standin::run(argc, argv, QStringLiteral("CatalogStore"), QStringLiteral("Catalog Store Helper"),
                        "usage: catalogstore_helper [--help]\n"
                        "Attaches to the hub as the stand-in catalogue store \"CatalogStore\" until the hub stops.\n",
                        [] {
                            gCloudAuth.reset(new Quarn::MsgHandlerFunction(&cloudAuth));
                            Quarn::Msg::addHandler(QStringLiteral("MdsCloudAuthMsg"), gCloudAuth);
                        });
}
