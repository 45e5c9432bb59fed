// adminstores: lists the stores of this node's repository, takes a user
// snapshot of one and deletes one. Every action is one request to the
// repository and its answer.

#include "cli/common/clitool.h"
#include "cli/common/servicerequest.h"

#include "baselibrary/xmllist.h"

#include <iostream>
#include <string>

namespace po = boost::program_options;
using Quarn::Cli::printLine;
using Quarn::Cli::ServiceRequest;
using Quarn::XmlList;

namespace {

QString const REPOSITORY = QStringLiteral("Repository");
// The waits have no time limit: they end with the answer, or at once when the
// repository is not attached, ends or the hub goes.
int const REPLY_SECONDS = -1;

// A store identifier as the command line gives it: unsigned decimal digits
// only, in 32 bits.
bool storeId(std::string const& text, unsigned& id)
{
    if (text.empty() || text.size() > 10)
        return false;
    unsigned long long value = 0;
    for (char const c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xFFFFFFFFull)
        return false;
    id = static_cast<unsigned>(value);
    return true;
}

int list(po::variables_map const& options)
{
    bool const all = options.count("list-all") > 0;
    bool const active = options.count("list-active") > 0;
    bool const inactive = options.count("list-inactive") > 0;
    ServiceRequest request(REPOSITORY, REPOSITORY);
    Quarn::Msg reply;
    if (request.send(QStringLiteral("RepositoryStoreListRequest"), XmlList()))
        reply = request.wait(QStringLiteral("RepositoryStoreListReply"), REPLY_SECONDS);
    if (!reply.isValid()) {
        printLine(std::cerr, "Failed to get reply from repository");
        return 1;
    }
    for (Quarn::XmlListIterator item = reply.body().first(QStringLiteral("Entry")); !item.isNull();
         item.next(QStringLiteral("Entry"))) {
        if (item.type() != XmlList::eTypeList)
            continue;
        XmlList const entry = item.getXmlList();
        QString machine;
        QString name;
        QString type;
        bool isActive = false;
        unsigned replayId = 0;
        bool marked = false;
        entry.get(machine, QStringLiteral("Machine"));
        entry.get(name, QStringLiteral("Name"));
        entry.get(type, QStringLiteral("Type"));
        entry.get(isActive, QStringLiteral("Active"));
        entry.get(replayId, QStringLiteral("ReplayId"));
        entry.get(marked, QStringLiteral("MarkedForDeletion"));
        if (!all && !(isActive ? active : inactive))
            continue;
        QString line = QStringLiteral("%1 %2 %3 %4").arg(replayId).arg(machine, name, type);
        if (isActive && all)
            line += QStringLiteral(" Active");
        if (marked)
            line += QStringLiteral(" Marked For Deletion");
        printLine(std::cout, line);
    }
    return 0;
}

// The exit code of a user snapshot taken while its store needed a
// resynchronisation: the snapshot is there, but may lack changes.
int const MAY_LACK_CHANGES = 3;

// What the repository's reason means for the store named, in the words of
// the tool's page; empty for a reason that says it itself.
QString reasonMeaning(QString const& reason, unsigned id)
{
    if (reason == QLatin1String("Invalid ReplayId"))
        return QStringLiteral("No active store of this repository has the replay id %1 (adminstores --list-active "
                              "lists them)")
            .arg(id);
    if (reason == QLatin1String("The store is unavailable"))
        return QStringLiteral("No store of this repository has the replay id %1 (adminstores --list-all lists them)")
            .arg(id);
    if (reason == QLatin1String("The store is currently in use"))
        return QStringLiteral("Store %1 is active: only an inactive store can be deleted (adminstores "
                              "--list-inactive lists them)")
            .arg(id);
    return QString();
}

// One request naming a store by its replay id; the failure lines begin with
// `requestFailed` (no answer) or `refused` (the repository said no), the
// line of success with `done`, followed by `marked` when the reply says the
// store needs a resynchronisation.
int storeRequest(std::string const& value, QString const& name, XmlList body, QString const& replyName,
                 char const* requestFailed, char const* refused, char const* done, char const* marked = nullptr)
{
    unsigned id = 0;
    if (!storeId(value, id)) {
        printLine(std::cerr, "Invalid store id " + value);
        return 1;
    }
    body.set(QStringLiteral("ReplayId"), id, XmlList::eSetModify);
    ServiceRequest request(REPOSITORY, REPOSITORY);
    Quarn::Msg reply;
    if (request.send(name, body))
        reply = request.wait(replyName, REPLY_SECONDS);
    if (!reply.isValid()) {
        printLine(std::cerr, QString::fromLatin1(requestFailed) + QString::number(id));
        return 1;
    }
    if (reply.get(QStringLiteral("Success"), false)) {
        bool const needsResync = marked != nullptr && reply.get(QStringLiteral("NeedResync"), false);
        printLine(std::cout, QString::fromLatin1(done) + QString::number(id) +
                                 (needsResync ? QString::fromLatin1(marked) : QString()));
        return needsResync ? MAY_LACK_CHANGES : 0;
    }
    QString const reason = reply.get(QStringLiteral("Reason"), QString());
    QString line = QString::fromLatin1(refused) + QString::number(id);
    if (!reason.isEmpty())
        line += QStringLiteral(" :") + reason;
    printLine(std::cerr, line);
    QString const meaning = reasonMeaning(reason, id);
    if (!meaning.isEmpty())
        printLine(std::cerr, meaning);
    return 1;
}

int body(po::variables_map const& options)
{
    if (options.count("list-all") || options.count("list-active") || options.count("list-inactive"))
        return list(options);
    if (options.count("snapshot")) {
        XmlList request;
        QString const label = options.count("label")
                                  ? QString::fromStdString(options["label"].as<std::string>())
                                  : QStringLiteral("User Snapshot");
        request.set(QStringLiteral("Label"), label, XmlList::eSetModify);
        return storeRequest(options["snapshot"].as<std::string>(), QStringLiteral("RepositoryUserSnapshotRequest"),
                            request, QStringLiteral("RepositoryUserSnapshotReply"),
                            "Failed to request snapshot of store ", "Failed to snapshot store ",
                            "Took a user snapshot of store ",
                            ", but the store needs a resynchronization: the snapshot may lack changes");
    }
    return storeRequest(options["delete"].as<std::string>(), QStringLiteral("RepositoryDeleteStoreRequest"), XmlList(),
                        QStringLiteral("RepositoryDeleteStoreReply"), "Failed to request delete of store ",
                        "Failed to delete store ", "Deleted store ");
}

} // namespace

int main(int argc, char** argv)
{
    po::options_description options("Manage Stores", 80);
    po::options_description listing("List", 80);
    listing.add_options()("list-all,l", "List all stores")("list-active,a", "List all active store")(
        "list-inactive,i", "List all inactive stores");
    po::options_description snapshot("Snapshot", 80);
    snapshot.add_options()("snapshot,s", po::value<std::string>(), "Snapshot a store")(
        "label", po::value<std::string>(), "Snapshot label");
    po::options_description deletion("Delete", 80);
    deletion.add_options()("delete,d", po::value<std::string>(), "Delete a store");
    po::options_description other("Other", 80);
    other.add_options()("help,h", "Display help");
    options.add(listing).add(snapshot).add(deletion).add(other);

    Quarn::Cli::ToolS tool;
    tool.msProgram = "adminstores";
    tool.msFailureLine = "Unable to create context";
    tool.msPrefix = "error: ";
    tool.miStyle = Quarn::Cli::STYLE_UNIX_EXACT;
    tool.mtActions = {"list-all", "list-active", "list-inactive", "snapshot", "delete"};
    return Quarn::Cli::CliTool(tool, options).run(argc, argv, body);
}
