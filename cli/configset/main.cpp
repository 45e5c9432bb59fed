// configset: the settings that make this machine a node - its master, node
// name, version name, capabilities and address lists - and a listing of them.
// While the hub runs, the master and the address lists are changed by the
// node manager, which owns the profile then, and the other settings are
// refused; while the hub is stopped (nothing listens on its port) the tool
// edits "profile.cfg" itself. Every failed change exits 1.

#include "cli/common/clitool.h"
#include "cli/common/servicerequest.h"
#include "cli/configset/networkaddress.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/machinename.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"
#include "baselibrary/xmllistnested.h"
#include "baselibrary/xmllisttrace.h"

#include <QFile>
#include <QStringList>

#include <iostream>
#include <string>

namespace po = boost::program_options;
using Quarn::Cli::CliTool;
using Quarn::Cli::printLine;
using Quarn::Cli::ServiceRequest;
using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QString const NODE_WARDEN = QStringLiteral("NodeWarden");
QString const CONFIG_SET_REQUEST = QStringLiteral("NodeMgrConfigSetRequest");
QString const CONFIG_SET_REPLY = QStringLiteral("NodeMgrConfigSetReply");
QString const PROFILE = QStringLiteral("profile.cfg");
QString const ADDRESS = QStringLiteral("Address");
QString const MACHINE = QStringLiteral("Machine");
QString const QUARN = QStringLiteral("Quarn");
QString const ALLOWED = QStringLiteral("Allowed");
QString const FIXED = QStringLiteral("FixedAddresses");
QString const PREFERRED = QStringLiteral("PreferredAddresses");
QString const BARRED = QStringLiteral("BarredAddresses");
int const REPLY_SECONDS = 30;
// Labels are padded to this width so that the values line up.
int const LABEL_WIDTH = 21;

char const* const READ_FAILED = "Failed to read profile.cfg";
char const* const SAVE_FAILED = "Failed to save profile.cfg";
char const* const NO_QUARN = "profile.cfg does not contain a 'Quarn' stanza";
char const* const NO_MACHINE = "profile.cfg does not contain a 'Machine' stanza";
char const* const NO_REPLY = "Failed to receive reply from nodewarden";

// This machine's profile; null-valued (invalid) when it cannot be read.
struct ProfileS {
    Quarn::ConfigLocal moConfig{PROFILE};

    bool readable() const { return moConfig.isValid() && !moConfig.fileName().isEmpty(); }

    // Whether the profile was read; says so on standard error when not.
    bool readOrSay() const
    {
        if (readable())
            return true;
        printLine(std::cerr, READ_FAILED);
        return false;
    }

    // The profile's stanza `name` into `out`; says `missing` on standard
    // error when the profile was not read or has no such stanza.
    bool stanza(QString const& name, char const* missing, XmlList& out) const
    {
        if (!readOrSay())
            return false;
        if (!Quarn::hasNestedXmlList(moConfig, name)) {
            printLine(std::cerr, missing);
            return false;
        }
        out = Quarn::nestedXmlList(moConfig, name);
        return true;
    }
};

// ---- Address lists --------------------------------------------------------

// "a;b;c" into its entries: a trailing semicolon adds one empty entry, and a
// semicolon at the start of the rest adds one and ends the list.
QStringList splitEntries(QString const& value)
{
    QStringList entries;
    QString rest = value;
    for (;;) {
        qsizetype const semicolon = rest.indexOf(QLatin1Char(';'));
        entries.append(semicolon < 0 ? rest : rest.left(semicolon));
        if (semicolon <= 0)
            return entries;
        rest = rest.mid(semicolon + 1);
    }
}

// The entries that parse, as "Address" items holding the text as typed.
XmlList addressItems(QStringList const& entries)
{
    XmlList list = Quarn::emptyXmlList();
    for (QString const& entry : entries) {
        if (NetworkAddress(entry).isValid())
            list.set(ADDRESS, entry, XmlList::eSetCreate);
    }
    return list;
}

// Takes out of `list` every address that matches one of `removals`; true
// when something was taken out. Items other than "Address" do not survive a
// removal.
bool removeAddresses(XmlList& list, QStringList const& removals)
{
    if (list.isEmpty())
        return false;
    QList<NetworkAddress> matches;
    for (QString const& entry : removals) {
        NetworkAddress const parsed(entry);
        if (parsed.isValid())
            matches.append(parsed);
    }
    XmlList kept = Quarn::emptyXmlList();
    bool removed = false;
    for (XmlListIterator it = list.first(ADDRESS); !it.isNull(); it.next(ADDRESS)) {
        if (it.type() != XmlList::eTypeString)
            continue;
        QString const text = it.getString();
        NetworkAddress const address(text);
        bool match = false;
        for (NetworkAddress const& removal : matches)
            match = match || (address.isValid() && removal.overlaps(address));
        if (match)
            removed = true;
        else
            kept.set(ADDRESS, text, XmlList::eSetCreate);
    }
    if (!removed)
        return false;
    QTRACE(Quarn::eTraceApplication, TraceTesting, << "Removed addresses. Before:\n" << list);
    QTRACE(Quarn::eTraceApplication, TraceTesting, << "Removed addresses. During:\n" << kept);
    list = kept;
    QTRACE(Quarn::eTraceApplication, TraceTesting, << "Removed addresses. After:\n" << list);
    return true;
}

// One line per "Address" item: the parsed value in address form (with the
// port a test hub's address carries) or in network form; the lines after
// the first are indented under the label.
void printEntries(XmlList const& list, bool network)
{
    QString const indent(LABEL_WIDTH, QLatin1Char(' '));
    bool first = true;
    for (XmlListIterator it = list.first(ADDRESS); !it.isNull(); it.next(ADDRESS)) {
        if (it.type() != XmlList::eTypeString)
            continue;
        NetworkAddress const address(it.getString());
        QString line = first ? QString() : indent;
        line += network ? address.toNetString() : address.toAddressText();
        printLine(std::cout, line);
        first = false;
    }
}

bool requestAddressLists(QStringList const& fixed, QStringList const& preferred, QStringList const& barred,
                         QStringList const& removals)
{
    XmlList lists = Quarn::emptyXmlList();
    lists.set(FIXED, addressItems(fixed), XmlList::eSetModify);
    lists.set(PREFERRED, addressItems(preferred), XmlList::eSetModify);
    lists.set(BARRED, addressItems(barred), XmlList::eSetModify);
    lists.set(QStringLiteral("RemoveAddresses"), addressItems(removals), XmlList::eSetModify);
    XmlList body = Quarn::emptyXmlList();
    body.set(QStringLiteral("AddressLists"), lists, XmlList::eSetModify);
    QTRACE(Quarn::eTraceApplication, TraceTesting, << "ConfigSet:\n" << body);
    ServiceRequest request(NODE_WARDEN, NODE_WARDEN);
    Quarn::Msg reply;
    if (request.send(CONFIG_SET_REQUEST, body))
        reply = request.wait(CONFIG_SET_REPLY, REPLY_SECONDS);
    QString const prefix = QStringLiteral("Failed to set the addressing details - ");
    if (!reply.isValid()) {
        printLine(std::cerr, prefix + QLatin1String(NO_REPLY));
        return false;
    }
    if (reply.get(QStringLiteral("Result"), false))
        return true;
    printLine(std::cerr, prefix + reply.get(QStringLiteral("String"), QString()));
    return false;
}

// The direct edit: a list given replaces the stored one; otherwise the
// removals (and, for the preferred and barred lists, the other of the two
// given in this run) are taken out of it.
bool editAddressLists(QStringList const& fixed, QStringList const& preferred, QStringList const& barred,
                      QStringList const& removals)
{
    ProfileS profile;
    XmlList machine;
    if (!profile.stanza(MACHINE, NO_MACHINE, machine))
        return false;
    bool changed = false;
    auto edit = [&machine, &changed](QString const& name, QStringList const& given, QStringList const& taken) {
        if (!given.isEmpty()) {
            machine.set(name, addressItems(given), XmlList::eSetModify);
            changed = true;
            return;
        }
        if (!Quarn::hasNestedXmlList(machine, name))
            return;
        XmlList stored = Quarn::nestedXmlList(machine, name);
        if (removeAddresses(stored, taken)) {
            machine.set(name, stored, XmlList::eSetModify);
            changed = true;
        }
    };
    edit(FIXED, fixed, removals);
    edit(PREFERRED, preferred, barred + removals);
    edit(BARRED, barred, preferred + removals);
    if (!changed)
        return true;
    profile.moConfig.set(MACHINE, machine, XmlList::eSetModify);
    if (!profile.moConfig.save()) {
        printLine(std::cerr, SAVE_FAILED);
        return false;
    }
    return true;
}

// ---- Master, name, version, capabilities ----------------------------------

bool changeMaster(QString const& name, bool force)
{
    QString const verb = name.isEmpty() ? QStringLiteral("clear") : QStringLiteral("set");
    if (CliTool::hubRunning()) {
        XmlList details = Quarn::emptyXmlList();
        if (!name.isEmpty())
            details.set(ADDRESS, name, XmlList::eSetCreate);
        XmlList body = Quarn::emptyXmlList();
        body.set(QStringLiteral("Details"), details, XmlList::eSetModify);
        body.set(QStringLiteral("Force"), force, XmlList::eSetModify);
        ServiceRequest request(NODE_WARDEN, NODE_WARDEN);
        Quarn::Msg reply;
        if (request.send(CONFIG_SET_REQUEST, body))
            reply = request.wait(CONFIG_SET_REPLY, REPLY_SECONDS);
        QString const prefix = QStringLiteral("Failed to %1 the master - ").arg(verb);
        if (!reply.isValid()) {
            printLine(std::cerr, prefix + QLatin1String(NO_REPLY));
            return false;
        }
        if (reply.get(QStringLiteral("Result"), false))
            return true;
        printLine(std::cerr, prefix + reply.get(QStringLiteral("String"), QString()));
        return false;
    }

    ProfileS profile;
    XmlList quarn;
    if (!profile.stanza(QUARN, NO_QUARN, quarn))
        return false;
    QString const master = QStringLiteral("Master");
    while (!quarn.first(master).isNull())
        quarn.remove(master);
    XmlList details = Quarn::emptyXmlList();
    if (!name.isEmpty())
        details.set(ADDRESS, name, XmlList::eSetCreate);
    quarn.set(QStringLiteral("MasterNetDetails"), details, XmlList::eSetModify);
    quarn.set(QStringLiteral("Authorized"), false, XmlList::eSetModify);
    profile.moConfig.set(QUARN, quarn, XmlList::eSetModify);
    // The node list belongs to the old master: it goes only once the new
    // master is saved, so a failed save (or an end between the two) never
    // leaves the node without either.
    if (!profile.moConfig.save()) {
        printLine(std::cerr, SAVE_FAILED);
        return false;
    }
    QString const nodeList = Quarn::FixedPath::config() + QStringLiteral("/nodewarden.cfg");
    if (QFile::exists(nodeList) && !QFile::remove(nodeList)) {
        printLine(std::cerr, QStringLiteral("Failed to delete ") + nodeList);
        return false;
    }
    return true;
}

bool changeNodeName(QString const& name, bool full)
{
    if (CliTool::hubRunning()) {
        printLine(std::cerr, "not changing name while node is up");
        return false;
    }
    ProfileS profile;
    XmlList machine;
    if (!profile.stanza(MACHINE, NO_MACHINE, machine))
        return false;
    bool kept = true;
    if (full) {
        machine.set(QStringLiteral("Name"), name, XmlList::eSetModify);
    } else {
        QString current;
        machine.get(current, QStringLiteral("Name"));
        QStringList const parts = current.split(QLatin1Char('@'), Qt::SkipEmptyParts);
        if (parts.size() < 2) {
            printLine(std::cerr, "current name does not have an ID part");
            kept = false;
        } else {
            machine.set(QStringLiteral("Name"), name + QLatin1Char('@') + parts.last(), XmlList::eSetModify);
        }
    }
    profile.moConfig.set(MACHINE, machine, XmlList::eSetModify);
    if (!profile.moConfig.save()) {
        printLine(std::cerr, SAVE_FAILED);
        return false;
    }
    return kept;
}

// The node name the profile now holds; empty when it cannot be read.
QString profileNodeName()
{
    ProfileS profile;
    XmlList machine;
    if (!profile.readable() || !profile.moConfig.get(machine, MACHINE))
        return QString();
    QString name;
    machine.get(name, QStringLiteral("Name"));
    return name;
}

bool changeVersion(QString const& version)
{
    if (CliTool::hubRunning()) {
        printLine(std::cerr, "not changing version while node is up");
        return false;
    }
    ProfileS profile;
    if (!profile.readOrSay())
        return false;
    QString old;
    if (profile.moConfig.get(old, QStringLiteral("Version")))
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Changing version from" << old << "to" << version);
    else
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Setting version to" << version);
    profile.moConfig.set(QStringLiteral("Version"), version, XmlList::eSetModify);
    if (!profile.moConfig.save()) {
        printLine(std::cerr, SAVE_FAILED);
        return false;
    }
    return true;
}

// One capability as the options left it.
struct CapabilityS {
    char mcLetter;
    QString msList;
    // The name the listing and the help give it.
    QString msShown;
    bool mbChanged = false;
    bool mbAllowed = false;
};

bool changeCapabilities(std::vector<CapabilityS> const& capabilities)
{
    if (CliTool::hubRunning()) {
        printLine(std::cerr, "Failed to change node capabilities - ");
        printLine(std::cerr, "    The 'QuarnHub' service must be stopped before changing capabilities");
        return false;
    }
    ProfileS profile;
    XmlList quarn;
    if (!profile.stanza(QUARN, NO_QUARN, quarn))
        return false;
    for (CapabilityS const& capability : capabilities) {
        if (!capability.mbChanged)
            continue;
        XmlList entry = Quarn::nestedXmlList(quarn, capability.msList);
        entry.set(ALLOWED, capability.mbAllowed, XmlList::eSetModify);
        quarn.set(capability.msList, entry, XmlList::eSetModify);
    }
    profile.moConfig.set(QUARN, quarn, XmlList::eSetModify);
    if (!profile.moConfig.save()) {
        printLine(std::cerr, SAVE_FAILED);
        return false;
    }
    return true;
}

// ---- Listing --------------------------------------------------------------

QString label(char const* text)
{
    return QString::fromLatin1(text).leftJustified(LABEL_WIDTH, QLatin1Char(' '));
}

// The label, then the list's entries (the first on the label's line).
void printLabelled(char const* text, XmlList const& list, bool network)
{
    std::cout << label(text).toStdString();
    printEntries(list, network);
}

bool listSettings()
{
    ProfileS profile;
    if (!profile.readOrSay())
        return false;
    XmlList const& config = profile.moConfig;
    if (Quarn::hasNestedXmlList(config, MACHINE)) {
        XmlList const machine = Quarn::nestedXmlList(config, MACHINE);
        QString name;
        machine.get(name, QStringLiteral("Name"));
        printLine(std::cout, label("Node name:") +
                                 (name.isEmpty() ? QStringLiteral("None") : Quarn::MachineName(name).nodeName()));
        XmlList const addresses = Quarn::nestedXmlList(machine, QStringLiteral("NetDetails"));
        if (addresses.first(ADDRESS).isNull())
            printLine(std::cout, label("Node addresses:") + QStringLiteral("None"));
        else
            printLabelled("Node addresses:", addresses, false);
        if (!Quarn::nestedXmlList(machine, FIXED).first(ADDRESS).isNull())
            printLabelled("Fixed addresses:", Quarn::nestedXmlList(machine, FIXED), false);
        if (!Quarn::nestedXmlList(machine, PREFERRED).first(ADDRESS).isNull())
            printLabelled("Preferred addresses:", Quarn::nestedXmlList(machine, PREFERRED), true);
        if (!Quarn::nestedXmlList(machine, BARRED).first(ADDRESS).isNull())
            printLabelled("Barred addresses:", Quarn::nestedXmlList(machine, BARRED), true);
    }
    if (!Quarn::hasNestedXmlList(config, QUARN)) {
        printLine(std::cerr, NO_QUARN);
        return false;
    }
    XmlList const quarn = Quarn::nestedXmlList(config, QUARN);
    QString master;
    bool const named = quarn.get(master, QStringLiteral("Master"));
    if (named)
        printLine(std::cout, label("Master name:") + Quarn::MachineName(master).nodeName());
    XmlList const masterAddresses = Quarn::nestedXmlList(quarn, QStringLiteral("MasterNetDetails"));
    if (!masterAddresses.first(ADDRESS).isNull())
        printLabelled("Master addresseses:", masterAddresses, false);
    else if (!named || master.isEmpty())
        printLine(std::cout, label("Master addresseses:") + QStringLiteral("None"));
    else
        printLine(std::cout, label("Master addresseses:"));
    QString capabilities;
    struct {
        char const* mpcList;
        char const* mpcShown;
    } const shown[] = {{"Filter", "TAP  "}, {"Mirror", "Mirror  "}, {"Repository", "Repository  "}};
    for (auto const& capability : shown) {
        QString const name = QString::fromLatin1(capability.mpcList);
        bool allowed = false;
        if (Quarn::hasNestedXmlList(quarn, name) && Quarn::nestedXmlList(quarn, name).get(allowed, ALLOWED) && allowed)
            capabilities += QString::fromLatin1(capability.mpcShown);
    }
    printLine(std::cout, label("Capabilities:") + (capabilities.isEmpty() ? QStringLiteral("None") : capabilities));
    return true;
}

// ---- Dispatch -------------------------------------------------------------

QString value(po::variables_map const& options, char const* name)
{
    return QString::fromStdString(options[name].as<std::string>());
}

QStringList entries(po::variables_map const& options, char const* name)
{
    return options.count(name) ? splitEntries(value(options, name)) : QStringList();
}

int applySettings(po::variables_map const& options, std::function<void()> const& printFull)
{
    bool ok = true;
    bool done = false;
    bool const force = options.count("force") > 0;
    if (options.count("clear")) {
        if (changeMaster(QString(), force))
            printLine(std::cout, "Master cleared");
        else
            ok = false;
        done = true;
    } else if (options.count("master")) {
        QString const master = value(options, "master");
        if (changeMaster(master, force)) {
            printLine(std::cout, QStringLiteral("Master set to '") + master);
        } else {
            ok = false;
        }
        done = true;
    }
    if (options.count("name")) {
        if (changeNodeName(value(options, "name"), options.count("full") > 0))
            printLine(std::cout, QStringLiteral("Node name set to '%1'").arg(profileNodeName()));
        else
            ok = false;
        done = true;
    }
    if (options.count("version")) {
        if (changeVersion(value(options, "version")))
            printLine(std::cout, QStringLiteral("Version set to '%1'").arg(value(options, "version")));
        else
            ok = false;
        done = true;
    }
    QStringList const fixed = entries(options, "fixed");
    QStringList const preferred = entries(options, "prefer");
    QStringList const barred = entries(options, "bar");
    QStringList const removals = entries(options, "remove");
    if (!fixed.isEmpty() || !preferred.isEmpty() || !barred.isEmpty() || !removals.isEmpty()) {
        bool const changed = CliTool::hubRunning() ? requestAddressLists(fixed, preferred, barred, removals)
                                                   : editAddressLists(fixed, preferred, barred, removals);
        ok = changed && ok;
        done = true;
    }
    std::vector<CapabilityS> capabilities = {{'T', QStringLiteral("Filter"), QStringLiteral("TAP")},
                                             {'M', QStringLiteral("Mirror"), QStringLiteral("Mirror")},
                                             {'R', QStringLiteral("Repository"), QStringLiteral("Repository")}};
    for (auto const& [option, allowed] : {std::pair{"add_capabilities", true}, std::pair{"delete_capabilities", false}}) {
        if (!options.count(option))
            continue;
        std::string const letters = options[option].as<std::string>();
        for (CapabilityS& capability : capabilities) {
            if (letters.find(capability.mcLetter) != std::string::npos) {
                capability.mbChanged = true;
                capability.mbAllowed = allowed;
            }
        }
    }
    bool anyCapability = false;
    for (CapabilityS const& capability : capabilities)
        anyCapability = anyCapability || capability.mbChanged;
    if (anyCapability) {
        if (changeCapabilities(capabilities)) {
            QStringList changes;
            for (CapabilityS const& capability : capabilities) {
                if (capability.mbChanged)
                    changes << capability.msShown + (capability.mbAllowed ? QStringLiteral(" allowed")
                                                                          : QStringLiteral(" not allowed"));
            }
            printLine(std::cout, QStringLiteral("Capabilities changed: ") + changes.join(QStringLiteral(", ")));
        } else {
            ok = false;
        }
        done = true;
    }
    if (options.count("list"))
        ok = listSettings() && ok;
    else if (!done)
        printFull();
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    po::options_description listing("List configurable settings", 80);
    listing.add_options()("list,l", "List settings");
    po::options_description clearing("Clear Node's Master", 80);
    clearing.add_options()("clear,c", "Clear node's master")("force,f", "Forcibly clear or set the master");
    po::options_description master("Set Node's Master", 80);
    master.add_options()("master,m", po::value<std::string>(), "Set address of node's master");
    po::options_description name("Set Node's Name", 80);
    name.add_options()("name,n", po::value<std::string>(), "Set name of node (excluding ID part)")(
        "full", "The name given is the full node name including ID");
    po::options_description addresses("Node Addresses", 80);
    addresses.add_options()("prefer,p", po::value<std::string>(), "Add preferred network(s)")(
        "bar,b", po::value<std::string>(), "Bar network(s)")("fixed,x", po::value<std::string>(),
                                                             "Add fixed address(s)")(
        "remove,r", po::value<std::string>(), "Remove addresses from fixed/preferred/barred list(s)");
    po::options_description version("Set Node's Version", 80);
    version.add_options()("version,v", po::value<std::string>(), "Set name of version");
    po::options_description capabilities("Capabilities", 80);
    capabilities.add_options()("add_capabilities,a", po::value<std::string>(),
                               "Add capabilities. [T][M][R] for TAP, Mirror, Repository")(
        "delete_capabilities,d", po::value<std::string>(),
        "Delete capabilities. [T][M][R] for TAP, Mirror, Repository");

    // Help shows every option but the version, which only the suite's
    // installers set.
    po::options_description visible("configset options", 80);
    visible.add(listing).add(clearing).add(master).add(name).add(addresses).add(capabilities);
    visible.add_options()("help,h", "Display help");
    po::options_description full("configset options", 80);
    full.add(listing).add(clearing).add(master).add(name).add(addresses).add(version).add(capabilities);
    full.add_options()("help,h", "Display help")(",?", "Display help");

    Quarn::Cli::ToolS tool;
    tool.msProgram = "configset";
    tool.msFailureLine = "Unable to create context";
    tool.msPrefix = "error: ";
    tool.miStyle = 0;
    tool.mtActions = {"clear",  "master", "name",   "version",          "fixed",
                      "prefer", "bar",    "remove", "add_capabilities", "delete_capabilities",
                      "list"};
    tool.mtHelp = {"help", "-?"};
    tool.mpoHelp = &visible;
    tool.mpoNoAction = &full;
    tool.mbStandaloneWithoutHub = true;
    tool.mfCheck = [](po::variables_map const& values) -> std::string {
        for (char const* option : {"add_capabilities", "delete_capabilities"}) {
            if (!values.count(option))
                continue;
            std::string const letters = values[option].as<std::string>();
            if (letters.empty() || letters.find_first_not_of("TMR") != std::string::npos)
                return "Invalid capabilities '" + letters + "' for --" + option +
                       ": give one or more of T (TAP), M (Mirror) and R (Repository)";
        }
        return std::string();
    };
    CliTool const frame(tool, full);
    return frame.run(argc, argv, [&frame, &full](po::variables_map const& options) {
        return applySettings(options, [&frame, &full] { frame.printHelp(full); });
    });
}
