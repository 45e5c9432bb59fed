// sampleclient: adds an invented demonstration node to the node records of
// this machine - a profile for it in the master's profile folder, made from
// this machine's own, and an admitted entry in the node list. It works only
// while the hub is stopped: the node manager owns the node list while it
// runs. A name that could leave the profile folder is refused, every write
// is checked, and a second run with the same name updates its entry.

#include "cli/common/clitool.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/xmllist.h"
#include "baselibrary/xmllistnested.h"

#include <QDir>
#include <QFile>

#include <iostream>
#include <string>

namespace po = boost::program_options;
using Quarn::Cli::CliTool;
using Quarn::Cli::printLine;
using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QString const MACHINE = QStringLiteral("Machine");
QString const NAME = QStringLiteral("Name");
QString const NET_DETAILS = QStringLiteral("NetDetails");
QString const OS_DETAILS = QStringLiteral("OsDetails");
QString const ALLOWED = QStringLiteral("Allowed");
char const* const NOTE = "Note: source or destination or both must be set";

// The settings of one run.
struct ClientS {
    QString msName;
    bool mbSource = false;
    bool mbMirror = false;
    bool mbRepository = false;
    bool mbServer = false;
    bool mbLaptop = false;
    bool mbVirtual = false;
};

// A name that stays one file in the profile folder.
bool plainName(QString const& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

int fail(QString const& line)
{
    printLine(std::cerr, line);
    return 1;
}

int addSampleClient(ClientS const& client)
{
    if (CliTool::hubRunning())
        return fail(QStringLiteral("The hub is running: stop it before adding a demo client, its node manager owns "
                                   "the node list"));
    if (!plainName(client.msName))
        return fail(QStringLiteral("Invalid client name '%1': it must be a file name").arg(client.msName));
    QString const folder = Quarn::FixedPath::db() + QStringLiteral("/master/profiles");
    if (!QDir().mkpath(folder))
        return fail(QStringLiteral("Failed to create ") + folder);
    QString const path = folder + QLatin1Char('/') + client.msName + QStringLiteral(".cfg");
    if (!QFile::exists(path) && !QFile::copy(Quarn::FixedPath::config() + QStringLiteral("/profile.cfg"), path))
        return fail(QStringLiteral("Failed to copy profile.cfg to ") + path);

    Quarn::Config profile(path, QString());
    if (!profile.isValid())
        return fail(QStringLiteral("Failed to read ") + path);
    XmlList machine = Quarn::nestedXmlList(profile, MACHINE);
    machine.set(NAME, client.msName, XmlList::eSetModify);
    XmlList netDetails = Quarn::nestedXmlList(machine, NET_DETAILS);
    netDetails.set(QStringLiteral("Address"), QStringLiteral("1.2.3.4"), XmlList::eSetModify);
    XmlList osDetails = Quarn::nestedXmlList(machine, OS_DETAILS);
    osDetails.set(QStringLiteral("Chassis"), client.mbVirtual ? 6u : client.mbLaptop ? 3u : 1u, XmlList::eSetModify);
    osDetails.set(QStringLiteral("Level"), client.mbServer ? 2u : 1u, XmlList::eSetModify);
    machine.set(NET_DETAILS, netDetails, XmlList::eSetModify);
    machine.set(OS_DETAILS, osDetails, XmlList::eSetModify);
    profile.set(MACHINE, machine, XmlList::eSetModify);
    XmlList quarn = Quarn::nestedXmlList(profile, QStringLiteral("Quarn"));
    std::pair<char const*, bool> const capabilities[] = {
        {"Filter", client.mbSource}, {"Mirror", client.mbMirror},
        {"Repository", client.mbRepository}, {"Backup", client.mbRepository}};
    for (auto const& [name, allowed] : capabilities) {
        XmlList entry = Quarn::nestedXmlList(quarn, QString::fromLatin1(name));
        entry.set(ALLOWED, allowed, XmlList::eSetModify);
        quarn.set(QString::fromLatin1(name), entry, XmlList::eSetModify);
    }
    profile.set(QStringLiteral("Quarn"), quarn, XmlList::eSetModify);
    if (!profile.save())
        return fail(QStringLiteral("Failed to save ") + path);

    // The client's entry: its own again on a second run, else a copy of the
    // first entry (the template) under the client's name.
    Quarn::ConfigLocal nodeList(QStringLiteral("nodewarden.cfg"));
    if (!nodeList.isValid() || nodeList.fileName().isEmpty())
        return fail(QStringLiteral("Failed to read nodewarden.cfg"));
    XmlList entry = Quarn::emptyXmlList();
    XmlListIterator own;
    for (XmlListIterator it = nodeList.first(MACHINE); !it.isNull(); it.next(MACHINE)) {
        if (it.type() == XmlList::eTypeList && it.getString(NAME) == client.msName) {
            own = it;
            break;
        }
    }
    if (!own.isNull())
        entry = own.getXmlList().clone();
    else
        entry = Quarn::nestedXmlList(nodeList, MACHINE).clone();
    entry.set(NAME, client.msName, XmlList::eSetModify);
    entry.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
    entry.set(NET_DETAILS, netDetails, XmlList::eSetModify);
    if (!own.isNull())
        nodeList.modify(own, entry);
    else
        nodeList.set(MACHINE, entry, XmlList::eSetCreate);
    if (!nodeList.save())
        return fail(QStringLiteral("Failed to save nodewarden.cfg"));

    auto flag = [](bool value) { return value ? "1" : "0"; };
    std::cout << "Node '" << client.msName.toStdString() << "' added" << " Source = " << flag(client.mbSource)
              << " Mirror = " << flag(client.mbMirror) << " Repository = " << flag(client.mbRepository)
              << " Server = " << flag(client.mbServer) << " Laptop = " << flag(client.mbLaptop)
              << " virtual = " << flag(client.mbVirtual) << "\n";
    std::cout.flush();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    po::options_description name("Demo client name)", 80);
    name.add_options()("name,n", po::value<std::string>(), "Name of client - required");
    po::options_description laptop("Laptop - desktop by default", 80);
    laptop.add_options()("laptop,l", "Laptop - desktop by default");
    po::options_description server("ServerOS - desktop os by default", 80);
    server.add_options()("serverOS,o", "ServerOS - desktopOS by default");
    po::options_description source("Source Machine", 80);
    source.add_options()("source,s", "Source Machine");
    po::options_description mirror("Mirror Destination", 80);
    mirror.add_options()("mirror,m", "Mirror Destination");
    po::options_description repository("Repository Destination", 80);
    repository.add_options()("repository,r", "Repository Destination");
    po::options_description virtualMachine("Virtual machine", 80);
    virtualMachine.add_options()("virtual,v", "Virtual machine");
    po::options_description options("Add a demo client", 80);
    options.add(name).add(laptop).add(server).add(source).add(mirror).add(repository).add(virtualMachine);
    options.add_options()("help,h", "Display help");

    Quarn::Cli::ToolS tool;
    tool.msProgram = "sampleclient";
    tool.msFailureLine = "Failed to communicate with hub service";
    tool.msPrefix = "error: ";
    tool.miStyle = 0;
    tool.mtActions = {"name", "laptop", "serverOS", "source", "mirror", "repository", "virtual"};
    tool.mbStandaloneWithoutHub = true;
    CliTool const frame(tool, options);
    // Help, and a run without a name or a role, show the note too; the
    // latter is a failure, on standard error, and exits 1.
    if (argc < 2) {
        frame.printHelp(options, std::cerr);
        printLine(std::cerr, NOTE);
        return 1;
    }
    po::variables_map early;
    bool help = false;
    try {
        po::store(po::parse_command_line(argc, argv, options, 0), early);
        help = early.count("help") > 0;
    } catch (...) {
        // The frame reports option errors.
    }
    if (help) {
        int const code = frame.run(argc, argv, [](po::variables_map const&) { return 0; });
        printLine(std::cout, NOTE);
        return code;
    }
    return frame.run(argc, argv, [&frame, &options](po::variables_map const& values) {
        ClientS client;
        if (values.count("name"))
            client.msName = QString::fromStdString(values["name"].as<std::string>());
        client.mbSource = values.count("source") > 0;
        client.mbMirror = values.count("mirror") > 0;
        client.mbRepository = values.count("repository") > 0;
        client.mbServer = values.count("serverOS") > 0;
        client.mbLaptop = values.count("laptop") > 0;
        client.mbVirtual = values.count("virtual") > 0;
        if (client.msName.isEmpty() || !(client.mbSource || client.mbMirror || client.mbRepository)) {
            frame.printHelp(options, std::cerr);
            printLine(std::cerr, NOTE);
            return 1;
        }
        return addSampleClient(client);
    });
}
