// adminsystem: compiles the console's saved work with the rules compiler and
// has the node manager distribute the result to every node, compiles and
// distributes an empty data flow to clear every node's rules, and lists the
// policies saved on this machine.

#include "cli/common/clitool.h"
#include "cli/common/servicerequest.h"
#include "ui/distributedcopies.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/processcreate.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

namespace po = boost::program_options;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;
using Quarn::Cli::printLine;

namespace {

QString const NODE_WARDEN = QStringLiteral("NodeWarden");
QString const ADDRESS = QStringLiteral("Address");
QString const EXITED_POST = QStringLiteral("HubRtrProcessExitedPost");
QString const UNDELIVERABLE_POST = QStringLiteral("HubRtrUndeliverableMessagePost");
QString const NOTIFY_EXIT_POST = QStringLiteral("HubRtrRegisterNotifyOnExitPost");
// Said when the distribution request reached no node manager, or the node
// manager ended before the distribution completed.
char const* const NODE_WARDEN_GONE = "The node manager is not running";
// The wait for the compile and the distribution, in seconds.
int const DISTRIBUTION_SECONDS = 60000;

// A live work file and the name a clear sets it aside under.
struct WorkFileS {
    char const* mpcLive;
    char const* mpcSetAside;
};

WorkFileS const WORK_FILES[] = {
    {"dataflow.dfl", "dataflow.bak"},
    {"policy-assignments.pla", "policy-assignments.bak"},
};

QString savesFolder()
{
    return Quarn::FixedPath::uiSaves();
}

QString savesFile(char const* name)
{
    return savesFolder() + QLatin1Char('/') + QLatin1String(name);
}

// Renames `from` over `to` in one step (an existing `to` is replaced).
bool replaceBy(QString const& from, QString const& to)
{
    std::error_code error;
    std::filesystem::rename(QFile::encodeName(from).toStdString(), QFile::encodeName(to).toStdString(), error);
    return !error;
}

// Puts back the work files a clear set aside; a clear that was interrupted
// leaves them set aside, and they are put back before anything else is done.
// `announce` says so on standard error. False when one could not be put back.
bool restoreSetAside(bool announce)
{
    bool restored = true;
    for (WorkFileS const& file : WORK_FILES) {
        QString const setAside = savesFile(file.mpcSetAside);
        if (!QFileInfo::exists(setAside))
            continue;
        QString const live = savesFile(file.mpcLive);
        if (!replaceBy(setAside, live)) {
            printLine(std::cerr, QStringLiteral("Unable to restore %1 from %2").arg(live, setAside));
            restored = false;
        } else if (announce) {
            printLine(std::cerr,
                      QStringLiteral("Restored %1 from %2, left by an interrupted clear").arg(live, setAside));
        }
    }
    return restored;
}

// Sets the work files aside and puts an empty data flow and policy
// assignment in their place. False when that could not be done (what was set
// aside is then put back).
bool setAsideForClear()
{
    for (WorkFileS const& file : WORK_FILES) {
        QString const live = savesFile(file.mpcLive);
        if (QFileInfo::exists(live) && !replaceBy(live, savesFile(file.mpcSetAside))) {
            printLine(std::cerr, QStringLiteral("Unable to set %1 aside").arg(live));
            restoreSetAside(false);
            return false;
        }
    }
    QFile flow(savesFile(WORK_FILES[0].mpcLive));
    QFile assignments(savesFile(WORK_FILES[1].mpcLive));
    if (flow.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
        assignments.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        flow.write("<root/>");
        assignments.write("<root/>");
    }
    return true;
}

// Removes the empty work files of a clear and puts the set-aside ones back.
bool putBackAfterClear()
{
    for (WorkFileS const& file : WORK_FILES) {
        if (!QFileInfo::exists(savesFile(file.mpcSetAside)))
            QFile::remove(savesFile(file.mpcLive));
    }
    return restoreSetAside(false);
}

// One compile and distribution: the rules compiler this run started and the
// node manager of this machine, heard through the handlers registered for the
// run. Messages of those names from any other context are traced and left
// alone. Met when the distribution has completed (success) or anything
// ended it: the compiler's failure or unexpected end, a refused or
// undeliverable distribution, the node manager's end.
//
// Used on the tool's main thread only; the handlers run inside Msg::wait.
class Distribution : public Quarn::MsgCondition {
public:
    explicit Distribution(bool verbose)
        : mbVerbose(verbose), moNodeWarden(Quarn::Context::machineName(), NODE_WARDEN, NODE_WARDEN),
          msCookie(QStringLiteral("%1-%2").arg(QCoreApplication::applicationPid()).arg(Quarn::Context::uniqueId()))
    {
        for (char const* name : {"RulesBuilderError", "RulesBuilderWarning", "RulesBuilderInformation"})
            add(QString::fromLatin1(name), &Distribution::handleRulesBuilderText);
        add(QStringLiteral("RCFinished"), &Distribution::handleRCFinished);
        for (char const* name : {"RulesManagerError", "RulesManagerWarning", "RulesManagerInfo"})
            add(QString::fromLatin1(name), &Distribution::handleRulesManagerText);
        add(QStringLiteral("DistributeRulesReply"), &Distribution::handleDistributeRulesReply);
        add(QStringLiteral("RDFinished"), &Distribution::handleRDFinished);
        add(EXITED_POST, &Distribution::handleExited);
        add(UNDELIVERABLE_POST, &Distribution::handleUndeliverable);
    }

    // Starts the compiler and waits until the run is over; true when the
    // distribution completed and its copies were saved.
    bool run()
    {
        Quarn::ProcessCreate const compiler(Quarn::Context::machineName(), QStringLiteral("rulesbuilder"));
        if (!compiler) {
            printLine(std::cerr, "Unable to start rules compiler");
            return false;
        }
        moRulesBuilder = compiler.address();
        watchExit(moRulesBuilder);
        if (mbVerbose)
            printLine(std::cout, "Started rules compiler");
        MsgResult const result = Msg::wait(*this, DISTRIBUTION_SECONDS);
        if (!mbDone) {
            printLine(std::cerr, result == Quarn::eMsgResultTimeout
                                     ? "Timed out waiting for the rules distribution"
                                     : "Lost the connection to the hub service");
            return false;
        }
        return mbSucceeded;
    }

private:
    using Handler = MsgResult (Distribution::*)(Msg const&);

    void add(QString const& name, Handler handler)
    {
        moHandlers.add(name, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                                 [this, handler](Msg const& msg) { return (this->*handler)(msg); })));
    }

    void finish(bool succeeded)
    {
        mbSucceeded = succeeded;
        mbDone = true;
        meResult = Quarn::eMsgResultOk;
    }

    MsgResult ignore(Msg const& msg) const
    {
        QTRACE(Quarn::eTraceMsg, TraceNormal, << "Ignored" << msg.name() << "from" << msg.source());
        return Quarn::eMsgResultNotHandled;
    }

    // Asks the router to say when the context at `address` ends.
    void watchExit(MsgAddress const& address) const
    {
        XmlList body;
        body.set(ADDRESS, address.toXml(), XmlList::eSetModify);
        Msg watch(MsgAddress(MsgAddress::Router), NOTIFY_EXIT_POST, body, Quarn::eMsgDoNotCompress);
        watch.setCookie(msCookie);
        watch.send(false);
    }

    bool fromCompiler(Msg const& msg) const { return msg.source() == moRulesBuilder; }

    // The node manager and its rules manager, on this machine.
    bool fromNodeWarden(Msg const& msg) const
    {
        MsgAddress const& source = msg.source();
        return source.group() == NODE_WARDEN &&
               (source.machine().fullName().isEmpty() || source.machine() == moNodeWarden.machine());
    }

    bool fromRouter(Msg const& msg) const { return msg.source().id() == MsgAddress::Router; }

    MsgResult handleRulesBuilderText(Msg const& msg)
    {
        if (!fromCompiler(msg))
            return ignore(msg);
        QString const text = msg.get(QStringLiteral("RulesBuilderText"), QString());
        if (mbVerbose)
            printLine(std::cout, text);
        else if (msg.name() == QLatin1String("RulesBuilderError"))
            mtErrors.append(text);
        return Quarn::eMsgResultHandled;
    }

    MsgResult handleRCFinished(Msg const& msg)
    {
        if (!fromCompiler(msg))
            return ignore(msg);
        if (!msg.get(QStringLiteral("RCFinishedStatus"), false)) {
            for (QString const& error : mtErrors)
                printLine(std::cerr, error);
            if (!mbVerbose && mtErrors.isEmpty())
                printLine(std::cerr, "Rules compilation failed");
            finish(false);
            return Quarn::eMsgResultHandled;
        }
        mbCompileSucceeded = true;
        watchExit(moNodeWarden);
        Msg request(moNodeWarden, QStringLiteral("DistributeRulesRequest"), XmlList(), Quarn::eMsgDoNotCompress);
        request.setCookie(msCookie);
        if (!request.send(false)) {
            printLine(std::cerr, "Failed to send request to Node Manager");
            finish(false);
        }
        return Quarn::eMsgResultHandled;
    }

    MsgResult handleRulesManagerText(Msg const& msg)
    {
        if (!fromNodeWarden(msg))
            return ignore(msg);
        if (mbVerbose)
            printLine(std::cout, msg.get(QStringLiteral("RulesManagerText"), QString()));
        return Quarn::eMsgResultHandled;
    }

    MsgResult handleDistributeRulesReply(Msg const& msg)
    {
        if (!fromNodeWarden(msg))
            return ignore(msg);
        if (!msg.get(QStringLiteral("Result"), false)) {
            printLine(std::cerr, msg.get(QStringLiteral("String"), QStringLiteral("Unknown")));
            finish(false);
        }
        return Quarn::eMsgResultHandled;
    }

    MsgResult handleRDFinished(Msg const& msg)
    {
        if (!fromNodeWarden(msg) || !mbCompileSucceeded)
            return ignore(msg);
        printLine(std::cout, "Distribution has completed");
        bool const saved = saveDistributedCopies();
        if (!saved)
            printLine(std::cerr, QStringLiteral("Unable to save the distributed copies of the work files in ") +
                                     distributedPath(savesFolder()));
        finish(saved);
        return Quarn::eMsgResultHandled;
    }

    MsgResult handleExited(Msg const& msg)
    {
        if (!fromRouter(msg))
            return ignore(msg);
        MsgAddress const ended(msg.get(ADDRESS, XmlList()));
        if (ended == moRulesBuilder) {
            // A compiler that reported success may end; the distribution goes on.
            if (!mbCompileSucceeded) {
                printLine(std::cerr, "Rules compiler exited unexpectedly");
                finish(false);
            }
            return Quarn::eMsgResultHandled;
        }
        if (mbCompileSucceeded && Quarn::Cli::ServiceRequest::sameContext(moNodeWarden, ended)) {
            printLine(std::cerr, NODE_WARDEN_GONE);
            finish(false);
            return Quarn::eMsgResultHandled;
        }
        return ignore(msg);
    }

    MsgResult handleUndeliverable(Msg const& msg)
    {
        if (!fromRouter(msg) || msg.get(QStringLiteral("Cookie"), QString()) != msCookie)
            return ignore(msg);
        printLine(std::cerr, NODE_WARDEN_GONE);
        finish(false);
        return Quarn::eMsgResultHandled;
    }

    bool const mbVerbose;
    MsgAddress const moNodeWarden;
    QString const msCookie;
    MsgAddress moRulesBuilder;
    bool mbCompileSucceeded = false;
    bool mbSucceeded = false;
    QStringList mtErrors;
    Quarn::ManageMsgHandlers moHandlers;
};

// Compiles and distributes the work files, or for a clear an empty data
// flow, with the work files set aside meanwhile and put back afterwards.
bool compileAndDistribute(bool clear, bool verbose)
{
    if (clear && !setAsideForClear())
        return false;
    bool const distributed = Distribution(verbose).run();
    bool const putBack = !clear || putBackAfterClear();
    return distributed && putBack;
}

// Lists the policies saved on this machine, each with its description; a
// file that cannot be read is reported on its own line (false).
bool listPolicies()
{
    QDir const folder(savesFolder());
    bool listed = true;
    for (QString const& name :
         folder.entryList({QStringLiteral("*.plc")}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::CaseSensitive,
                          QDir::Name | QDir::IgnoreCase)) {
        QFile file(folder.filePath(name));
        if (!QFileInfo(file.fileName()).isFile() || !file.open(QIODevice::ReadOnly)) {
            printLine(std::cerr, name + QStringLiteral(" Unable to open file for reading"));
            listed = false;
            continue;
        }
        QDomDocument document;
        QString error;
        int line = 0;
        int column = 0;
        if (!document.setContent(file.readAll(), &error, &line, &column)) {
            printLine(std::cerr, QStringLiteral("%1 %2 on line %3 and column  %4").arg(name, error).arg(line).arg(column));
            listed = false;
            continue;
        }
        QString description =
            document.documentElement().firstChildElement(QStringLiteral("Description")).attribute(QStringLiteral("value"));
        if (description.isEmpty())
            description = QCoreApplication::translate("adminsystem", "No description available");
        printLine(std::cout, name + QLatin1Char('\t') + description);
    }
    return listed;
}

int body(po::variables_map const& options)
{
    bool const distribute = options.count("distribute") > 0;
    bool const clear = options.count("clear") > 0;
    if (distribute && clear) {
        printLine(std::cerr, "Options not allowed to be used together");
        return 1;
    }
    // What an interrupted clear set aside comes back before anything else.
    if (!restoreSetAside(true))
        return 1;
    int result = 0;
    if ((distribute || clear) && !compileAndDistribute(clear, options.count("Verbose") > 0))
        result = 1;
    if (options.count("list-policies") && !listPolicies())
        result = 1;
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    po::options_description options("Manage System", 80);
    options.add_options()("distribute,d", "Compile and distribute current rules")(
        "clear,c", "Compile and distribute empty dataflow")("list-policies,l", "List all policies")(
        "Verbose,v", "Verbose")("help,h", "Display help");

    Quarn::Cli::ToolS tool;
    tool.msProgram = "adminsystem";
    tool.msFailureLine = "Unable to create context";
    tool.msPrefix = "Error ";
    tool.miStyle = Quarn::Cli::STYLE_UNIX_EXACT;
    tool.mtActions = {"distribute", "clear", "list-policies"};
    return Quarn::Cli::CliTool(tool, options).run(argc, argv, body);
}
