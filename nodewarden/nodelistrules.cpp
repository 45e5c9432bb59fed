#include "nodewarden/nodelist.h"

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QDir>
#include <QFile>

using Quarn::MachineName;
using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QString const CONTACTS_FILE = QStringLiteral("contacts.cfg");

QString contactsPath(unsigned rulesId)
{
    QString const directory = Quarn::FixedPath::rules(rulesId);
    return directory.isEmpty() ? QString() : directory + QLatin1Char('/') + CONTACTS_FILE;
}

} // namespace

void NodeList::setActiveRulesRef(MachineName const& name, unsigned id)
{
    std::lock_guard<std::mutex> lock(moMutex);
    Machines::iterator const it = mtMachines.find(name.fullName());
    if (it == mtMachines.end() || it->activeRules() == id)
        return;
    unsigned const latest = it->latestRules();
    it->setActiveRules(id);
    if (latest < id || id == 0)
        it->setLatestRules(id);
    if (mbIsMaster) {
        if (id == muiNetworkRules || id == 0)
            it->checkRules();
    } else if (id == 0) {
        removeRemoteMachinesLocked();
    }
    saveNodeList();
    if (name == moLocalName)
        notifyRulesId(id);
    notifyNodeInfo(name.fullName());
}

void NodeList::setLatestRulesRef(MachineName const& name, unsigned id)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "setLatestRulesRef for" << name.fullName() << "to" << id);
    std::lock_guard<std::mutex> lock(moMutex);
    Machines::iterator const it = mtMachines.find(name.fullName());
    if (it == mtMachines.end())
        return;
    it->setLatestRules(id);
    saveNodeList();
}

void NodeList::setReqdByRulesRef(MachineName const& name, unsigned id)
{
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "setReqdByRulesRef for" << name.fullName() << "to" << id);
    std::lock_guard<std::mutex> lock(moMutex);
    if (mbIsMaster || (name == moMasterName && mbLocalAuthorized) || name == moLocalName) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Ignore attempt to set ReqbBy ref");
        return;
    }
    Machines::iterator const it = mtMachines.find(name.fullName());
    if (it == mtMachines.end())
        return;
    it->setReqdByRules(id);
    saveNodeList();
}

unsigned NodeList::reqdByRulesRef(MachineName const& name)
{
    std::lock_guard<std::mutex> lock(moMutex);
    if (mbIsMaster || (name == moMasterName && mbLocalAuthorized) || name == moLocalName)
        return muiNetworkRules;
    Machines::const_iterator const it = mtMachines.constFind(name.fullName());
    return it == mtMachines.constEnd() ? 0 : it->reqdByRules();
}

void NodeList::setNetworkRulesRef(unsigned id)
{
    std::lock_guard<std::mutex> lock(moMutex);
    if (id == muiNetworkRules)
        return;
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "setNetworkRulesRef" << id);
    muiNetworkRules = id;
    saveNodeList();
    notifyNetworkRulesId(id);
}

void NodeList::setNetworkLatestRef(unsigned id)
{
    std::lock_guard<std::mutex> lock(moMutex);
    if (id == muiNetworkLatest)
        return;
    muiNetworkLatest = id;
    saveNodeList();
    if (msLatestRulesDir.isEmpty())
        return;
    QStringList const waiting = QDir(msLatestRulesDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (QString const& node : waiting) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Mark ood rules on:" << node);
        notifyNodeInfo(node);
    }
}

void NodeList::loadContacts(unsigned rulesId)
{
    QString const path = contactsPath(rulesId);
    if (mbIsMaster || path.isEmpty() || !QFile::exists(path)) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "No changes to contacts required");
        return;
    }
    Quarn::Config file;
    if (!file.load(path, QString())) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to load contacts of rules" << rulesId);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(moMutex);
        deleteTempContacts();
    }
    static QString const MACHINE = QStringLiteral("Machine");
    for (XmlListIterator it = file.first(MACHINE); !it.isNull(); it.next(MACHINE)) {
        if (it.type() != XmlList::eTypeList)
            continue;
        XmlList const entry = it.getXmlList();
        QString name;
        if (!entry.get(name, QStringLiteral("Name")) || name.isEmpty()) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to read machine name from contacts entry");
            continue;
        }
        XmlList details;
        if (!entry.get(details, QStringLiteral("NetDetails"))) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to read machine network details for" << name);
            continue;
        }
        MachineName const machine(name);
        XmlList const current = netDetails(machine);
        if (current.isEmpty())
            addMachine(machine, details, rulesId, false, Quarn::Msg());
        else if (sameNetDetails(current, details))
            setReqdByRulesRef(machine, rulesId);
        else
            updateNetDetails(machine, details, rulesId);
    }
}

void NodeList::deleteOldContacts(unsigned rulesId)
{
    if (mbIsMaster) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Not deleteing contacts - This is the master");
        return;
    }
    if (rulesId == 0) {
        removeRemoteMachines();
        return;
    }
    QString const path = contactsPath(rulesId);
    if (path.isEmpty() || !QFile::exists(path)) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Not deleteing contacts - Contacts for rules" << rulesId << "not found");
        return;
    }
    std::lock_guard<std::mutex> lock(moMutex);
    int removed = 0;
    for (Machines::iterator it = mtMachines.begin(); it != mtMachines.end();) {
        if (it->isLocal() || it->name() == moMasterName
            || (it->kind() != MachineState::eKindAgentless && it->reqdByRules() >= rulesId)) {
            ++it;
            continue;
        }
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Delete" << it->name().fullName() << "Last used" << it->reqdByRules());
        removeMachine(it->name(), it->kind() == MachineState::eKindAgentless);
        it = mtMachines.erase(it);
        ++removed;
    }
    if (removed > 0) {
        saveNodeList();
        notifyNodeInfo(QString());
    }
}
