// mirrorverify: lists the mirror points the replay contexts of this machine
// serve, by source machine, and validates one of them, waiting until the
// context that performs the validation has ended.

#include "cli/common/clitool.h"

#include "baselibrary/context.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

#include <QList>

#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace po = boost::program_options;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;
using Quarn::Cli::printLine;

namespace {

QString const PROCESS_LIST_REQUEST = QStringLiteral("HubMgrNamedProcessListRequest");
QString const PROCESS_LIST_REPLY = QStringLiteral("HubMgrNamedProcessListReply");
QString const ENUMERATE_REQUEST = QStringLiteral("MirrorEnumerateMirrorPointsRequest");
QString const ENUMERATE_REPLY = QStringLiteral("ReplayEnumerateMirrorPointsReply");
QString const VALIDATE_REQUEST = QStringLiteral("ReplayValidateRequest");
QString const VALIDATE_REPLY = QStringLiteral("ReplayValidateReply");
QString const NOTIFY_ON_EXIT = QStringLiteral("HubRtrRegisterNotifyOnExitPost");
QString const PROCESS_EXITED = QStringLiteral("HubRtrProcessExitedPost");
QString const VALIDATE_RESULT = QStringLiteral("ResyncValidateResultPost");
QString const REPLAY_GROUP = QStringLiteral("Replay");
// How long each replay context has to answer the inventory.
int const INVENTORY_SECONDS = 30;
// How long the result of a validation may trail the end of its context.
int const RESULT_SECONDS = 10;

struct MirrorPointS {
    QString msPath;
    MsgAddress moAddress;
};

// Source machine -> its mirror points in the order received; std::map keeps
// the sources in ordinal order of their names.
using MirrorMap = std::map<QString, std::vector<MirrorPointS>>;

// The first message of one name from one context, known by its id or by
// its name (any sender for id 0); the others of that name are left alone,
// so that a late answer of a context given up on is not taken for the next
// one's.
class ReplyFrom : public Quarn::MsgCondition {
public:
    ReplyFrom(QString const& name, unsigned contextId, QString const& contextName = QString())
        : msName(name), muiContextId(contextId), msContextName(contextName)
    {
        mpoHandler.reset(new Quarn::MsgHandlerFunction([this](Msg const& msg) { return take(msg); }));
        Msg::addHandler(msName, mpoHandler);
    }
    ~ReplyFrom() override { Msg::removeHandler(msName, mpoHandler); }
    ReplyFrom(ReplyFrom const&) = delete;
    ReplyFrom& operator=(ReplyFrom const&) = delete;

    Msg wait(int seconds)
    {
        Msg::wait(*this, seconds);
        return moReply;
    }

    bool done() override
    {
        if (!mbDone && moReply.isValid()) {
            mbDone = true;
            meResult = Quarn::eMsgResultOk;
        }
        return mbDone;
    }

private:
    Quarn::MsgResult take(Msg const& msg)
    {
        bool const sender = muiContextId == 0 || msg.source().id() == muiContextId ||
                            (!msContextName.isEmpty() && msg.source().name() == msContextName);
        if (moReply.isValid() || !sender) {
            QTRACE(Quarn::eTraceMsg, TraceNormal, << "Ignored" << msg.name() << "from" << msg.source());
            return Quarn::eMsgResultNotHandled;
        }
        moReply = msg;
        return Quarn::eMsgResultHandled;
    }

    QString msName;
    unsigned muiContextId;
    QString msContextName;
    Quarn::MsgHandlerPointer mpoHandler;
    Msg moReply;
};

// Met once the validation's result from the validating context is among
// those received.
class ResultFrom : public Quarn::MsgCondition {
public:
    ResultFrom(QList<Msg> const& results, MsgAddress const& validator) : mtResults(results), moValidator(validator) {}

    bool done() override
    {
        if (!mbDone && message().isValid()) {
            mbDone = true;
            meResult = Quarn::eMsgResultOk;
        }
        return mbDone;
    }

    Msg message() const
    {
        for (Msg const& result : mtResults) {
            if (result.source() == moValidator)
                return result;
        }
        return Msg();
    }

private:
    QList<Msg> const& mtResults;
    MsgAddress moValidator;
};

void notifyOnExit(MsgAddress const& address)
{
    XmlList body;
    body.set(QStringLiteral("Address"), address.toXml(), XmlList::eSetModify);
    Msg(MsgAddress(MsgAddress::Router), NOTIFY_ON_EXIT, body).send(false);
}

void enterPoints(MirrorMap& map, XmlList const& reply)
{
    QString source;
    reply.get(source, QStringLiteral("Source"));
    std::vector<MirrorPointS>& points = map[source];
    for (Quarn::XmlListIterator item = reply.first(QStringLiteral("Point")); !item.isNull();
         item.next(QStringLiteral("Point"))) {
        if (item.type() != XmlList::eTypeList)
            continue;
        XmlList const point = item.getXmlList();
        QString path;
        XmlList address;
        if (!point.get(path, QStringLiteral("Path")) || !point.get(address, QStringLiteral("Address")))
            continue;
        MsgAddress const where(address);
        if (where.isValid())
            points.push_back({path, where});
    }
}

// Every replay context's mirror points; empty (the reason on standard
// error) when the hub or the contexts did not tell.
MirrorMap inventory()
{
    MirrorMap map;
    ReplyFrom processes(PROCESS_LIST_REPLY, 0);
    Msg const reply = Msg(MsgAddress(MsgAddress::Manager), PROCESS_LIST_REQUEST, XmlList()).send(false)
                          ? processes.wait(INVENTORY_SECONDS)
                          : Msg();
    if (!reply.isValid()) {
        printLine(std::cerr, "Failed to communicate to the quarn hub");
        return map;
    }
    XmlList const list = reply.body();
    for (Quarn::XmlListIterator item = list.first(QStringLiteral("Entry")); !item.isNull();
         item.next(QStringLiteral("Entry"))) {
        if (item.type() != XmlList::eTypeList)
            continue;
        XmlList const entry = item.getXmlList();
        unsigned processId = 0;
        QString group;
        QString name;
        entry.get(group, QStringLiteral("Group"));
        entry.get(name, QStringLiteral("Name"));
        if (group != REPLAY_GROUP ||
            !entry.get(processId, QStringLiteral("ProcessId")) || processId == 0)
            continue;
        ReplyFrom points(ENUMERATE_REPLY, processId, name);
        Msg const answer = Msg(MsgAddress(Quarn::Context::machineName(), processId), ENUMERATE_REQUEST, XmlList()).send(false)
                               ? points.wait(INVENTORY_SECONDS)
                               : Msg();
        if (!answer.isValid()) {
            printLine(std::cerr, QStringLiteral("Failed to get list for mirror points from ") + name);
            continue;
        }
        enterPoints(map, answer.body());
    }
    return map;
}

void list(MirrorMap const& map)
{
    for (auto const& [source, points] : map) {
        printLine(std::cout, QStringLiteral("Machine: ") + source);
        for (MirrorPointS const& point : points)
            printLine(std::cout, QStringLiteral("\tPath: ") + (point.msPath.isEmpty() ? QStringLiteral("(empty)")
                                                                                       : point.msPath));
    }
}

// Ends the wait it interrupts when the hub router reports a watched context
// gone (the mirror point's, or the validating one).
Quarn::MsgResult processExited(Msg const& msg)
{
    if (msg.source().id() != MsgAddress::Router) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "ProcessExited message from invalid source" << msg.source());
        return Quarn::eMsgResultNotHandled;
    }
    MsgAddress const address(msg.get(QStringLiteral("Address"), XmlList()));
    QTRACE(Quarn::eTraceHub, TraceVerbose, << "Process" << address << "has exited");
    return Quarn::eMsgResultExit;
}

QString withoutTrailingSlash(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// The mirror point a command line names: the source by its full name, or by
// its node name alone (letter case aside) when one source has it; the path
// as listed, a trailing "/" aside. Null, with the line on standard error,
// when there is none.
MirrorPointS const* findPoint(MirrorMap const& map, QString const& source, QString const& path)
{
    std::vector<MirrorPointS> const* points = nullptr;
    MirrorMap::const_iterator const exact = map.find(source);
    if (exact != map.end()) {
        points = &exact->second;
    } else if (!source.contains(QLatin1Char('@'))) {
        int named = 0;
        for (auto const& [name, listed] : map) {
            if (Quarn::MachineName(name).nodeName().compare(source, Qt::CaseInsensitive) == 0) {
                points = &listed;
                ++named;
            }
        }
        if (named > 1) {
            printLine(std::cerr, QStringLiteral("More than one source is named %1: give its full name (mirrorverify -l)")
                                     .arg(source));
            return nullptr;
        }
    }
    if (points != nullptr) {
        QString const wanted = withoutTrailingSlash(path);
        for (MirrorPointS const& point : *points) {
            if (withoutTrailingSlash(point.msPath) == wanted)
                return &point;
        }
    }
    printLine(std::cerr, "Failed to find requested mirror point");
    return nullptr;
}

// Prints what a validation found: each entry of each kind, then the count
// of those that make the copy differ; nothing when it found nothing. True
// when the copy equals its source.
bool reportResult(Msg const& result, QString const& source, QString const& path)
{
    unsigned long long differences = 0;
    bool printed = false;
    XmlList const body = result.body();
    for (Quarn::XmlListIterator item = body.first(QStringLiteral("Difference")); !item.isNull();
         item.next(QStringLiteral("Difference"))) {
        if (item.type() != XmlList::eTypeList)
            continue;
        XmlList const difference = item.getXmlList();
        QString entry;
        bool differs = false;
        unsigned long long count = 0;
        difference.get(entry, QStringLiteral("Entry"));
        if (difference.get(differs, QStringLiteral("Differs")) && differs &&
            difference.get(count, QStringLiteral("Count")))
            differences += count;
        for (Quarn::XmlListIterator line = difference.first(QStringLiteral("Line")); !line.isNull();
             line.next(QStringLiteral("Line"))) {
            QString const text = line.getString();
            // A name's details are indented below it.
            printLine(std::cout, text.startsWith(QLatin1Char(' ')) ? text : entry + QStringLiteral(": ") + text);
            printed = true;
        }
    }
    bool const equal = result.get(QStringLiteral("Success"), false);
    if (printed || !equal || differences != 0)
        printLine(std::cout, QStringLiteral("%1 difference(s) between %2 on %3 and its mirror point")
                                 .arg(differences)
                                 .arg(path, source));
    return equal && differences == 0;
}

bool validate(MirrorMap const& map, QString const& source, QString const& path)
{
    MirrorPointS const* const found = findPoint(map, source, path);
    if (found == nullptr)
        return false;
    Quarn::MsgHandlerPointer const exited(new Quarn::MsgHandlerFunction(&processExited));
    Msg::addHandler(PROCESS_EXITED, exited);
    // The validation's result comes from the context that validates, which
    // is known only from the reply; what comes before is kept.
    QList<Msg> results;
    Quarn::MsgHandlerPointer const resulted(new Quarn::MsgHandlerFunction([&results](Msg const& msg) {
        results.append(msg);
        return Quarn::eMsgResultHandled;
    }));
    Msg::addHandler(VALIDATE_RESULT, resulted);
    struct Registration {
        Quarn::MsgHandlerPointer const& mpoExited;
        Quarn::MsgHandlerPointer const& mpoResulted;
        ~Registration()
        {
            Msg::removeHandler(PROCESS_EXITED, mpoExited);
            Msg::removeHandler(VALIDATE_RESULT, mpoResulted);
        }
    } const registration{exited, resulted};

    notifyOnExit(found->moAddress);
    XmlList body;
    body.set(QStringLiteral("Path"), found->msPath, XmlList::eSetModify);
    ReplyFrom answer(VALIDATE_REPLY, 0);
    Msg const reply =
        Msg(found->moAddress, VALIDATE_REQUEST, body).send(false) ? answer.wait(-1) : Msg();
    if (!reply.isValid()) {
        printLine(std::cerr, "Problem communicating with mirror");
        return false;
    }
    if (!reply.get(QStringLiteral("Result"), false)) {
        printLine(std::cerr, "Unable to perform validate at this time, please try later");
        return false;
    }
    XmlList validatorList;
    MsgAddress validator;
    if (reply.body().get(validatorList, QStringLiteral("ValidatorAddress")))
        validator = MsgAddress(validatorList);
    if (!validator.isValid()) {
        printLine(std::cout, "Failed to get address of validating process");
        return true;
    }
    notifyOnExit(validator);
    // Ends when the router reports the validator (or the mirror point's
    // context) gone, or the hub goes.
    Msg::wait(-1);
    // The result is sent before the validator ends; it may still be on its
    // way behind the router's report.
    ResultFrom result(results, validator);
    Msg::wait(result, RESULT_SECONDS);
    if (!result.message().isValid()) {
        printLine(std::cerr, "The validation did not complete: the system log on this node tells why");
        return false;
    }
    return reportResult(result.message(), source, found->msPath);
}

int body(po::variables_map const& options)
{
    MirrorMap const map = inventory();
    if (map.empty()) {
        printLine(std::cerr, "No mirrors or repositories with active mirror points");
        return 1;
    }
    if (options.count("list")) {
        list(map);
        return 0;
    }
    if (!options.count("path") || !options.count("source")) {
        printLine(std::cerr, "Invalid arguments for validate");
        return 1;
    }
    return validate(map, QString::fromStdString(options["source"].as<std::string>()),
                    QString::fromStdString(options["path"].as<std::string>()))
               ? 0
               : 1;
}

} // namespace

int main(int argc, char** argv)
{
    po::options_description options("Validate options", 80);
    po::options_description listing("List mirror points", 80);
    listing.add_options()("list,l", "List mirror points");
    po::options_description validating("Validate mirror point", 80);
    validating.add_options()("validate,v", "Validate a mirror point")("source,s", po::value<std::string>(),
                                                                       "Source machine")(
        "path,p", po::value<std::string>(), "Path to validate");
    options.add(listing).add(validating);
    options.add_options()("help,h", "Display help");

    Quarn::Cli::ToolS tool;
    tool.msProgram = "mirrorverify";
    tool.msFailureLine = "Failed to connect to the quarn hub";
    tool.msPrefix = "error: ";
    tool.mtActions = {"list", "validate"};
    return Quarn::Cli::CliTool(tool, options).run(argc, argv, body);
}
