/*
 * Keeps a node's profile as an XML document, which is the object itself, beside members parsed
 * from it such as names, flags and address lists. Setters edit the document through saveChange,
 * which writes the file and, if that fails, rereads it and applies the change again. moLock guards
 * document and members and is not recursive, so code holding it must use parse, saveChange and
 * restoreFromFile, not the public methods that lock. Address look-ups run in worker threads and
 * are awaited without the lock.
 */
#include "nodewarden/profile.h"

#include "nodewarden/listtext.h"
#include "nodewarden/nodeaddresser.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/trace.h"
#include "platform/atomicfile.h"

#include <QDomDocument>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <chrono>

using Quarn::MachineName;
using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QString const VERSION = QStringLiteral("Version");
QString const MACHINE = QStringLiteral("Machine");
QString const NAME = QStringLiteral("Name");
QString const STANZA = QStringLiteral("Quarn");
QString const MASTER = QStringLiteral("Master");
QString const AUTHORIZED = QStringLiteral("Authorized");
QString const MASTER_NET_DETAILS = QStringLiteral("MasterNetDetails");
QString const NET_DETAILS = QStringLiteral("NetDetails");
QString const OS_DETAILS = QStringLiteral("OsDetails");
QString const FIXED = QStringLiteral("FixedAddresses");
QString const PREFERRED = QStringLiteral("PreferredAddresses");
QString const BARRED = QStringLiteral("BarredAddresses");
QString const ADDRESS = QStringLiteral("Address");
QString const PREFERRED_ITEM = QStringLiteral("Preferred");
QString const CONNECT_ALLOWED = QStringLiteral("ConnectAllowed");
// Shared by all look-ups, which is why findAddresses must sort out replies that belong to an
// earlier one.
QString const REPLY_NAME = QStringLiteral("NodeAddressPost");
// The capability switches of the "Quarn" stanza, each a list holding
// "Allowed".
char const* const CAPABILITIES[] = {"Filter", "Mirror", "Repository", "Backup", "DisasterRecovery"};
// Comes back as the cookie of a reply, by which findAddresses knows it.
QString const ADDRESSER_NAME = QStringLiteral("nodemgr-addresser");
unsigned const DEFAULT_LINK_PORT = 30304;

// Name resolution can hang on an unreachable name server: the node manager
// waits this long for an answer and carries on without one.
int const DEFAULT_ADDRESS_WAIT_SECONDS = 10;

XmlList emptyList()
{
    XmlList list;
    list.clear();
    return list;
}

// The nested list of that name, as a copy; empty when absent.
XmlList listOf(XmlList const& list, QString const& name)
{
    XmlList out = emptyList();
    list.get(out, name);
    return out;
}

// Tells a list that is present but empty from one that is absent or of another type; listOf gives
// an empty list for each of these.
bool hasList(XmlList const& list, QString const& name)
{
    XmlListIterator const it = list.first(name);
    return !it.isNull() && it.type() == XmlList::eTypeList;
}

// Replaces the first item of that name (whatever its type) or adds one.
template <typename T> void replaceItem(XmlList& list, QString const& name, T const& value)
{
    // Setting in place is tried first; when that is refused, the old item goes and a new one is
    // created.
    if (!list.set(name, value, XmlList::eSetModify)) {
        list.remove(name);
        list.set(name, value, XmlList::eSetCreate);
    }
}

// Every item of target gives way to copies of the items of source; whatever
// else the document holds (its version) stays.
void replaceItems(XmlList& target, XmlList const& source)
{
    // Relies on QDom handles sharing one tree: removing and appending through this handle edits
    // target itself, and nothing is written back afterwards.
    QDomDocument document = target.getXmlDoc();
    QDomElement root = document.documentElement();
    for (QDomElement item = root.firstChildElement(XmlList::KEYWORD_ITEM); !item.isNull();) {
        // Fetched before the removal, because a removed element no longer has siblings to step to.
        QDomElement const next = item.nextSiblingElement(XmlList::KEYWORD_ITEM);
        root.removeChild(item);
        item = next;
    }
    // source must not share target's tree, since its items would be gone by now; replaceWith
    // passes a clone.
    QDomElement const from = source.getXmlDoc().documentElement();
    // importNode with true copies an item with its whole subtree, so source keeps its own nodes.
    for (QDomElement item = from.firstChildElement(XmlList::KEYWORD_ITEM); !item.isNull();
         item = item.nextSiblingElement(XmlList::KEYWORD_ITEM))
        root.appendChild(document.importNode(item, true));
}

// A profile is a few kilobytes; anything far larger is not one.
qint64 const MAXIMUM_FILE_BYTES = 16 * 1024 * 1024;

// These are the two names sortAddresses writes; other items in an address list are passed over.
bool isAddressItem(XmlListIterator const& it)
{
    return it.name() == ADDRESS || it.name() == PREFERRED_ITEM;
}

bool readsAsHost(QString const& text)
{
    QString host;
    QString suffix;
    if (!NetworkAddress::splitSuffix(text, host, suffix) || host.isEmpty())
        return false;
    // setAddress parses numeric addresses and looks nothing up, so a host name fails here even if
    // it could be resolved.
    QHostAddress address;
    return address.setAddress(host);
}

} // namespace

QString const Profile::FILE_NAME = QStringLiteral("profile.cfg");
QString const Profile::BACKUP_NAME = QStringLiteral("profile.bak");
QString const Profile::UNNAMED_MASTER = QStringLiteral("NodeMgrUnnamedMaster");

// Opens this node's own profile. mbOwn allows parse to write a master's authorization back to the
// file, and the port suffix is needed for the addresses this node announces.
Profile::Profile()
    : mbOwn(true), mbLoaded(false), mbIsMaster(false), mbAuthorized(false), miAddressWait(DEFAULT_ADDRESS_WAIT_SECONDS)
{
    QString const config = Quarn::FixedPath::config();
    msAddressSuffix = hubPortSuffix();
    // Without a configuration directory the path stays empty, which open takes as not loaded,
    // instead of pointing at the root directory.
    open(config.isEmpty() ? QString() : QFileInfo(config + QLatin1Char('/') + FILE_NAME).absoluteFilePath());
}

// For a profile at a given path: with mbOwn false, opening it does not by itself change the file.
Profile::Profile(QString const& path)
    : mbOwn(false), mbLoaded(false), mbIsMaster(false), mbAuthorized(false), miAddressWait(DEFAULT_ADDRESS_WAIT_SECONDS)
{
    open(QFileInfo(path).absoluteFilePath());
}

Profile::~Profile()
{
    // Blocks until the workers have ended, even one whose look-up was given up, so none outlives
    // the profile.
    joinAddressers(true);
}

void Profile::open(QString const& path)
{
    msPath = path;
    // Defaults come first, so a profile that cannot be loaded still has the placeholder master and
    // empty lists.
    moMasterName = MachineName(UNNAMED_MASTER);
    moOsDetails = emptyList();
    moNetDetails = emptyList();
    moMasterNetDetails = emptyList();
    // The isFile test stands before load so that a missing file counts as not loaded, whatever
    // load makes of it.
    mbLoaded = !path.isEmpty() && QFileInfo(path).isFile() && Config::load(path, QString()) && isValid();
    load();
}

QString Profile::hubPortSuffix()
{
    Quarn::ConfigLocal const hub(QStringLiteral("hub.cfg"));
    unsigned port = DEFAULT_LINK_PORT;
    if (!hub.get(port, QStringLiteral("Port Id")) || port == 0 || port == DEFAULT_LINK_PORT)
        return QString();
    return QLatin1Char(' ') + QString::number(port);
}

bool Profile::isLoaded() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return mbLoaded;
}

// Parses the document already in memory; reading the file is left to open and reload.
bool Profile::load()
{
    std::lock_guard<std::mutex> lock(moLock);
    return parse(mbOwn);
}

// Copies parts of the document into the members; the caller holds moLock. An absent part leaves
// its member as it was, so a caller that wants old details gone must clear them first.
// authorizeSelf must be false when called from saveChange, or the two could call each other again.
bool Profile::parse(bool authorizeSelf)
{
    if (!mbLoaded) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to open the profile.cfg file" << msPath);
        return false;
    }
    QString version;
    if (get(version, VERSION))
        msVersion = version;
    if (hasList(*this, MACHINE)) {
        XmlList const machine = listOf(*this, MACHINE);
        QString name;
        machine.get(name, NAME);
        moLocalName = MachineName(name);
        if (hasList(machine, OS_DETAILS))
            moOsDetails = listOf(machine, OS_DETAILS);
        if (hasList(machine, NET_DETAILS))
            moNetDetails = listOf(machine, NET_DETAILS);
        if (hasList(machine, FIXED))
            mtFixed = NetworkAddress::addressListFromXml(listOf(machine, FIXED));
        if (hasList(machine, PREFERRED))
            mtPreferred = NetworkAddress::addressListFromXml(listOf(machine, PREFERRED));
        if (hasList(machine, BARRED))
            mtBarred = NetworkAddress::addressListFromXml(listOf(machine, BARRED));
    }
    // The machine's own fields have been taken over by now, even though the result is false.
    if (!hasList(*this, STANZA))
        return false;
    XmlList stanza = listOf(*this, STANZA);
    QString master;
    if (stanza.get(master, MASTER)) {
        moMasterName = MachineName(master);
        bool authorized = false;
        if (stanza.get(authorized, AUTHORIZED))
            mbAuthorized = authorized;
        if (moMasterName == moLocalName) {
            // A master admits itself.
            mbIsMaster = true;
            // Writes the flag once: when the file already says authorized, opening the profile
            // causes no save.
            if (!mbAuthorized && authorizeSelf) {
                saveChange([this](XmlList& list) {
                    XmlList own = listOf(list, STANZA);
                    replaceItem(own, AUTHORIZED, true);
                    replaceItem(list, STANZA, own);
                    mbAuthorized = true;
                    return true;
                });
                // The result of the save is not looked at: a master counts as authorized in this
                // run even if its file cannot be written.
                mbAuthorized = true;
            }
            return true;
        }
    } else {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "No master name specified in profile");
        // Having no master is not an error; parsing goes on and still returns true.
        moMasterName = MachineName(UNNAMED_MASTER);
    }
    if (hasList(stanza, MASTER_NET_DETAILS))
        moMasterNetDetails = listOf(stanza, MASTER_NET_DETAILS);
    return true;
}

// The caller holds moLock. change edits the list it is given and returns false when there is
// nothing to write, which counts as success. It can run twice, the second time on a freshly read
// document, so it must work from that list and not from what the first run saw.
bool Profile::saveChange(Change const& change)
{
    if (!change(*this))
        return true;
    if (save())
        return true;
    // Another writer may have saved the file since it was read: take its
    // content and put the change on top of it, once.
    QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to save" << msPath << ", reading it again");
    // Taken after the first run, so this copy already contains the change.
    XmlList const mine = clone();
    if (!QFileInfo(msPath).isFile() || !Config::load(msPath, QString()) || !isValid()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to read" << msPath);
        // load may have replaced the document before failing. What is put back still holds the
        // unsaved change; a setter that wants the old state has to restore it itself.
        static_cast<XmlList&>(*this) = mine;
        return false;
    }
    // Brings the members in line with what the other writer saved, before the change sets its own
    // on top.
    parse(false);
    // The second run may find nothing left to do, for instance when the other writer made the same
    // change.
    if (!change(*this))
        return true;
    bool const saved = save();
    if (!saved)
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to save" << msPath);
    return saved;
}

bool Profile::reload()
{
    std::lock_guard<std::mutex> lock(moLock);
    // Kept aside because parse may overwrite some of these before it fails.
    MachineName const localName = moLocalName;
    bool const isMaster = mbIsMaster;
    XmlList const osDetails = moOsDetails;
    XmlList const netDetails = moNetDetails;
    XmlList const masterNetDetails = moMasterNetDetails;
    // Cleared because parse leaves a member alone when its part is absent, and details dropped
    // from the file would otherwise live on.
    moOsDetails = emptyList();
    moNetDetails = emptyList();
    moMasterNetDetails = emptyList();
    bool result = false;
    // With the file missing, neither the document nor mbLoaded is touched; the result stays false
    // and the old values return below.
    if (QFileInfo(msPath).isFile()) {
        mbLoaded = Config::load(msPath, QString()) && isValid();
        result = parse(mbOwn);
    }
    if (!result) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "reload failed to find" << msPath);
        moLocalName = localName;
        mbIsMaster = isMaster;
        moOsDetails = osDetails;
        moNetDetails = netDetails;
        moMasterNetDetails = masterNetDetails;
        // Name and details come back, but the admission does not: a master remains its own
        // authorized master, while any other node becomes unauthorized with no master.
        if (mbIsMaster) {
            mbAuthorized = true;
            moMasterName = moLocalName;
        } else {
            mbAuthorized = false;
            moMasterName = MachineName(UNNAMED_MASTER);
        }
    }
    return result;
}

bool Profile::setVersion(QString const& version)
{
    std::lock_guard<std::mutex> lock(moLock);
    if (!mbLoaded)
        return false;
    if (version == msVersion)
        return true;
    return saveChange([this, version](XmlList& list) {
        // Set inside the change, not before it, because the parse in a retry would put the file's
        // version back.
        msVersion = version;
        replaceItem(list, VERSION, version);
        return true;
    });
}

bool Profile::setAuthorized(bool authorized)
{
    std::lock_guard<std::mutex> lock(moLock);
    if (!mbLoaded)
        return false;
    if (authorized == mbAuthorized)
        return true;
    bool const saved = saveChange([this, authorized](XmlList& list) {
        mbAuthorized = authorized;
        // listOf gives a copy, so the edited stanza has to be put back into the list with the
        // second replaceItem.
        XmlList stanza = listOf(list, STANZA);
        replaceItem(stanza, AUTHORIZED, authorized);
        replaceItem(list, STANZA, stanza);
        return true;
    });
    if (!saved) {
        // The early return above means the old value was the opposite one. restoreFromFile then
        // takes the flag from the file if it can be read.
        mbAuthorized = !authorized;
        restoreFromFile();
    }
    return saved;
}

bool Profile::setMaster(MachineName const& name, XmlList const& details)
{
    return changeMaster(name, details, eKeepAuthorization);
}

// False leaves the authorization as it is; it does not grant it.
bool Profile::setMaster(MachineName const& name, XmlList const& details, bool dropAuthorization)
{
    return changeMaster(name, details, dropAuthorization ? eSetUnauthorized : eKeepAuthorization);
}

// Master and flag go into one save, so the file does not pass through a state with the new master
// and the old admission.
bool Profile::setAdmission(MachineName const& master, XmlList const& details, bool authorized)
{
    return changeMaster(master, details, authorized ? eSetAuthorized : eSetUnauthorized);
}

bool Profile::changeMaster(MachineName const& name, XmlList const& details, AuthorizationChangeE authorization)
{
    std::lock_guard<std::mutex> lock(moLock);
    if (!mbLoaded)
        return false;
    // An empty name and the placeholder both mean no master. The item is then removed from the
    // stanza, so the placeholder itself is not written.
    bool const unnamed = name.fullName().isEmpty() || isUnnamedMaster(name);
    XmlList const given = details.clone();
    MachineName const oldMaster = moMasterName;
    XmlList const oldDetails = moMasterNetDetails.clone();
    bool const oldAuthorized = mbAuthorized;
    bool const saved = saveChange([this, name, unnamed, given, authorization](XmlList& list) {
        moMasterName = unnamed ? MachineName(UNNAMED_MASTER) : name;
        XmlList stanza = listOf(list, STANZA);
        if (authorization != eKeepAuthorization) {
            mbAuthorized = authorization == eSetAuthorized;
            replaceItem(stanza, AUTHORIZED, mbAuthorized);
        }
        XmlList withoutFlag = given.clone();
        // This item is stripped from the details and reaches neither memory nor the file.
        withoutFlag.remove(CONNECT_ALLOWED);
        if (unnamed) {
            stanza.remove(MASTER);
            moMasterNetDetails = withoutFlag;
            replaceItem(stanza, MASTER_NET_DETAILS, withoutFlag);
        } else {
            replaceItem(stanza, MASTER, name.fullName());
            // Empty details with a named master keep the stored ones, so a change of name alone
            // loses no addresses. Without a master, the branch above stores them even when empty.
            if (!given.isEmpty()) {
                moMasterNetDetails = withoutFlag;
                replaceItem(stanza, MASTER_NET_DETAILS, withoutFlag);
            }
        }
        replaceItem(list, STANZA, stanza);
        return true;
    });
    if (!saved) {
        // The file keeps the old master: so does memory.
        moMasterName = oldMaster;
        moMasterNetDetails = oldDetails;
        mbAuthorized = oldAuthorized;
        // Takes the failed change out of the document as well; the three members above are put
        // back by hand in case the file cannot be read.
        restoreFromFile();
    }
    return saved;
}

// Swaps the items of the document for those of content, after keeping the old file as a backup.
// The members are not parsed again here; that is left to load or reload.
bool Profile::replaceWith(XmlList const& content)
{
    std::lock_guard<std::mutex> lock(moLock);
    if (msPath.isEmpty() || !content.isValid())
        return false;
    if (!mbLoaded) {
        // A node without a profile takes the one it is given.
        if (!Config::load(msPath, QString()) || !isValid())
            return false;
    }
    QByteArray current;
    unsigned error = 0;
    // The backup is made before anything is changed, and a failure to make it ends the call with
    // the profile untouched. A missing file is fine: there is nothing to keep yet.
    Quarn::Platform::ReadFileResultE const read = Quarn::Platform::readFile(msPath, MAXIMUM_FILE_BYTES, current, error);
    if (read == Quarn::Platform::eReadFileOk) {
        QString const backup = QFileInfo(msPath).absolutePath() + QLatin1Char('/') + BACKUP_NAME;
        if (!Quarn::Platform::replaceFile(backup, current, 0640, error)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to keep the previous profile as" << backup
                                                           << Quarn::TraceErrorCode(error));
            return false;
        }
    } else if (read != Quarn::Platform::eReadFileMissing) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to read" << msPath << Quarn::TraceErrorCode(error));
        return false;
    }
    XmlList const before = clone();
    // Remembered because the load above may have given this object a document although no profile
    // was loaded; a failed save returns to that state.
    bool const wasLoaded = mbLoaded;
    XmlList const given = content.clone();
    bool const saved = saveChange([given](XmlList& list) {
        replaceItems(list, given);
        return true;
    });
    if (!saved) {
        static_cast<XmlList&>(*this) = before;
        mbLoaded = wasLoaded;
        return false;
    }
    mbLoaded = true;
    return true;
}

// Called with moLock held after a failed save. If the file cannot be read, the members stay as the
// caller left them; parse(false) keeps this from starting another save.
void Profile::restoreFromFile()
{
    if (QFileInfo(msPath).isFile() && Config::load(msPath, QString()) && isValid())
        parse(false);
}

bool Profile::setOsDetails(XmlList const& details)
{
    std::lock_guard<std::mutex> lock(moLock);
    // A profile without a machine list is refused, not given a new one.
    if (!mbLoaded || !hasList(*this, MACHINE))
        return false;
    XmlList const given = details.clone();
    return saveChange([this, given](XmlList& list) {
        moOsDetails = given.clone();
        XmlList machine = listOf(list, MACHINE);
        replaceItem(machine, OS_DETAILS, given);
        replaceItem(list, MACHINE, machine);
        return true;
    });
}

bool Profile::setNetDetails(XmlList const& details)
{
    std::lock_guard<std::mutex> lock(moLock);
    if (!mbLoaded || !hasList(*this, MACHINE))
        return false;
    XmlList const given = details.clone();
    return saveChange([this, given](XmlList& list) {
        moNetDetails = given.clone();
        XmlList machine = listOf(list, MACHINE);
        replaceItem(machine, NET_DETAILS, given);
        replaceItem(list, MACHINE, machine);
        // On a master its own details are also the master's, so both copies change in the same
        // save. The names are compared inside the change, so a retry goes by the master just read
        // from the file.
        if (moLocalName == moMasterName) {
            moMasterNetDetails = given.clone();
            XmlList stanza = listOf(list, STANZA);
            replaceItem(stanza, MASTER_NET_DETAILS, given);
            replaceItem(list, STANZA, stanza);
        }
        return true;
    });
}

// Takes out of list the addresses that overlap one in removed and tells whether any went. Without
// a match list is left exactly as it was.
bool Profile::removeAddresses(XmlList& list, XmlList const& removed)
{
    QTRACE(Quarn::eTraceApplication, TraceTesting, << "removeAddresses before" << listText(list) << "removed"
                                                    << listText(removed));
    QList<NetworkAddress> gone;
    for (XmlListIterator it = removed.first(); !it.isNull(); it.next()) {
        if (isAddressItem(it) && it.type() == XmlList::eTypeString)
            gone.append(NetworkAddress(it.getString()));
    }
    XmlList kept = emptyList();
    bool dropped = false;
    for (XmlListIterator it = list.first(); !it.isNull(); it.next()) {
        // Items that are not address strings are not copied to kept, so they disappear too once an
        // address is dropped.
        if (!isAddressItem(it) || it.type() != XmlList::eTypeString)
            continue;
        NetworkAddress const value(it.getString());
        // Overlap is asked both ways round, so the result does not hang on which of the two is the
        // wider network. An address that is not valid matches nothing and is kept.
        bool const matches = value.isValid() && std::any_of(gone.begin(), gone.end(), [&value](NetworkAddress const& g) {
                                 return g.isValid() && (g.overlaps(value) || value.overlaps(g));
                             });
        if (matches)
            dropped = true;
        else
            kept.set(it.name(), it.getString(), XmlList::eSetCreate);
    }
    if (dropped)
        list = kept;
    QTRACE(Quarn::eTraceApplication, TraceTesting, << "removeAddresses after" << listText(list));
    return dropped;
}

bool Profile::setAddressLists(XmlList const& fixed, XmlList const& preferred, XmlList const& barred,
                              XmlList const& removed)
{
    std::lock_guard<std::mutex> lock(moLock);
    if (!hasList(*this, MACHINE))
        return true;
    XmlList const givenFixed = fixed.clone();
    XmlList const givenPreferred = preferred.clone();
    XmlList const givenBarred = barred.clone();
    XmlList const givenRemoved = removed.clone();
    auto const change = [&](XmlList& list) {
        XmlList machine = listOf(list, MACHINE);
        bool changed = false;
        if (!givenFixed.isEmpty()) {
            replaceItem(machine, FIXED, givenFixed);
            changed = true;
        } else if (!givenRemoved.isEmpty() && hasList(machine, FIXED)) {
            XmlList current = listOf(machine, FIXED);
            if (removeAddresses(current, givenRemoved)) {
                replaceItem(machine, FIXED, current);
                changed = true;
            }
        }
        if (!givenPreferred.isEmpty()) {
            replaceItem(machine, PREFERRED, givenPreferred);
            changed = true;
        } else if (!givenRemoved.isEmpty() && hasList(machine, PREFERRED)) {
            XmlList current = listOf(machine, PREFERRED);
            // Both calls get their own variable so that both run; joined directly with ||, the
            // second would be skipped once the first had dropped something.
            bool const lessBarred = removeAddresses(current, givenBarred);
            bool const lessRemoved = removeAddresses(current, givenRemoved);
            if (lessBarred || lessRemoved) {
                replaceItem(machine, PREFERRED, current);
                changed = true;
            }
        }
        if (!givenBarred.isEmpty()) {
            replaceItem(machine, BARRED, givenBarred);
            changed = true;
        } else if (!givenRemoved.isEmpty() && hasList(machine, BARRED)) {
            XmlList current = listOf(machine, BARRED);
            bool const lessPreferred = removeAddresses(current, givenPreferred);
            bool const lessRemoved = removeAddresses(current, givenRemoved);
            if (lessPreferred || lessRemoved) {
                replaceItem(machine, BARRED, current);
                changed = true;
            }
        }
        if (changed)
            replaceItem(list, MACHINE, machine);
        return changed;
    };
    XmlList const before = clone();
    bool wrote = false;
    bool const saved = saveChange([&](XmlList& list) {
        // Holds the outcome of the latest run: if a retry finds nothing to change, the call
        // succeeds below, with the members already refreshed by the parse in saveChange.
        wrote = change(list);
        return wrote;
    });
    if (!wrote)
        return true;
    if (!saved) {
        static_cast<XmlList&>(*this) = before;
        return false;
    }
    if (!hasList(*this, MACHINE))
        return true;
    XmlList const machine = listOf(*this, MACHINE);
    // Read back from the document, so the members match what was saved, even after a retry on
    // another writer's content.
    mtFixed = NetworkAddress::addressListFromXml(listOf(machine, FIXED));
    mtPreferred = NetworkAddress::addressListFromXml(listOf(machine, PREFERRED));
    mtBarred = NetworkAddress::addressListFromXml(listOf(machine, BARRED));
    return true;
}

// Unlike parse, this replaces all three lists: one that is absent from the document is read as an
// empty list and its old entries go.
bool Profile::loadAddressLists()
{
    std::lock_guard<std::mutex> lock(moLock);
    if (!mbLoaded) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to open the profile.cfg file" << msPath);
        return false;
    }
    if (!hasList(*this, MACHINE))
        return false;
    XmlList const machine = listOf(*this, MACHINE);
    mtFixed = NetworkAddress::addressListFromXml(listOf(machine, FIXED));
    mtPreferred = NetworkAddress::addressListFromXml(listOf(machine, PREFERRED));
    mtBarred = NetworkAddress::addressListFromXml(listOf(machine, BARRED));
    return true;
}

// Takes moLock, so it must not be called with the lock held; sortAddresses works without the lock
// for this reason.
bool Profile::isBarred(QHostAddress const& address) const
{
    std::lock_guard<std::mutex> lock(moLock);
    for (NetworkAddress const& network : mtBarred) {
        if (network.contains(address)) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Address" << address.toString() << "Barred by"
                                                            << network.toNetString());
            return true;
        }
    }
    return false;
}

XmlList Profile::sortAddresses(QList<QHostAddress> const& addresses) const
{
    QStringList normal;
    for (QHostAddress const& address : addresses) {
        if (address.protocol() != QAbstractSocket::IPv4Protocol || address == QHostAddress(QHostAddress::LocalHost) ||
            isBarred(address)) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Reject address" << address.toString());
            continue;
        }
        normal.append(NetworkAddress::dotted(address.toIPv4Address()));
    }
    QList<NetworkAddress> const fixed = fixedAddresses();
    for (NetworkAddress const& entry : fixed) {
        QString const text = entry.toString();
        // Fixed addresses are announced even if no interface reported them, but barring still wins
        // and duplicates are left out.
        if (!isBarred(QHostAddress(text)) && !normal.contains(text))
            normal.append(text);
    }
    QStringList preferred;
    for (NetworkAddress const& network : preferredAddresses()) {
        // takeAt moves the next address into slot i, so i advances only when nothing was taken.
        // Removal also means that an address within two preferred networks is listed once, under
        // the first.
        for (qsizetype i = 0; i < normal.size();) {
            if (network.contains(normal[i]))
                preferred.append(normal.takeAt(i));
            else
                ++i;
        }
    }
    std::sort(normal.begin(), normal.end());
    // The loopback address stands in so that the result is not empty.
    if (normal.isEmpty() && preferred.isEmpty())
        normal.append(QStringLiteral("127.0.0.1"));
    XmlList result = emptyList();
    // The port suffix goes on last, since the comparisons above need bare addresses.
    for (QString const& address : preferred)
        result.set(PREFERRED_ITEM, address + msAddressSuffix, XmlList::eSetCreate);
    for (QString const& address : normal)
        result.set(ADDRESS, address + msAddressSuffix, XmlList::eSetCreate);
    return result;
}

// One numeric address is enough for false; entries with host names do not count. Without a loaded
// profile the address is missing as well.
bool Profile::masterAddressMissing() const
{
    std::lock_guard<std::mutex> lock(moLock);
    if (!mbLoaded)
        return true;
    for (XmlListIterator it = moMasterNetDetails.first(); !it.isNull(); it.next()) {
        if (!isAddressItem(it) || it.type() != XmlList::eTypeString)
            continue;
        QString const text = it.getString();
        if (!text.isEmpty() && readsAsHost(text)) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Non-empty master address:" << text);
            return false;
        }
    }
    return true;
}

// With all false, joins just the workers that are done, so it hardly waits. mtAddressers is used
// without moLock, so calls that lead here must not overlap.
void Profile::joinAddressers(bool all)
{
    for (auto it = mtAddressers.begin(); it != mtAddressers.end();) {
        if (all || it->first->isDone()) {
            it->second->join();
            it = mtAddressers.erase(it);
        } else {
            ++it;
        }
    }
}

// Starts a worker and waits for its message, at most miAddressWait seconds; an empty list stands
// for failure or no answer in time.
XmlList Profile::findAddresses(MachineName const& machine, XmlList const& details)
{
    joinAddressers(false);
    boost::shared_ptr<NodeAddresser> const worker(new NodeAddresser(ADDRESSER_NAME, machine, details, REPLY_NAME));
    boost::shared_ptr<boost::thread> const thread = NodeAddresser::start(worker);
    if (!thread)
        return emptyList();
    // Recorded before the wait, so a worker that outlasts it still has an owner and is joined by a
    // later call or the destructor.
    mtAddressers.emplace_back(worker, thread);
    // One fixed deadline on a clock that does not jump: replies that are passed over do not extend
    // the wait.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(miAddressWait);
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        // A worker that could not link ends without an answer: stop waiting
        // for it then.
        Quarn::Msg const reply = Quarn::Msg::wait(REPLY_NAME, 1);
        if (!reply.isValid()) {
            // Without the hub no answer can come, and each wait fails at once.
            if ((worker->isDone() && !worker->answered()) || reply.lastError() == Quarn::eMsgResultIpcError)
                break;
            continue;
        }
        // A late answer to an earlier look-up is not this one's.
        if (reply.getCookie() != ADDRESSER_NAME || reply.get(QStringLiteral("Discover"), QString()) != machine.fullName())
            continue;
        return reply.get(QStringLiteral("Data"), emptyList());
    }
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to resolve address - bad reply");
    return emptyList();
}

XmlList Profile::findNodeAddresses()
{
    // Each accessor takes and releases moLock before the wait starts, so a slow name server does
    // not hold up other threads that read the profile.
    return findAddresses(localName(), netDetails());
}

XmlList Profile::findMasterAddresses()
{
    return findAddresses(masterName(), masterNetDetails());
}

bool Profile::isMasterAddress(XmlList const& addresses)
{
    if (!isLoaded())
        return false;
    XmlList const master = findMasterAddresses();
    for (XmlListIterator mine = master.first(); !mine.isNull(); mine.next()) {
        if (!isAddressItem(mine))
            continue;
        for (XmlListIterator given = addresses.first(); !given.isNull(); given.next()) {
            if (isAddressItem(given) && given.getString() == mine.getString())
                return true;
        }
    }
    return false;
}

QString Profile::path() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return msPath;
}

XmlList Profile::content() const
{
    std::lock_guard<std::mutex> lock(moLock);
    // A clone made under the lock, so the caller can read it while setters go on changing the
    // document.
    return clone();
}

// Switches absent from the stanza are left out, not reported as off; handing the result to
// setCapabilities therefore leaves those alone.
XmlList Profile::capabilities() const
{
    std::lock_guard<std::mutex> lock(moLock);
    XmlList const stanza = listOf(*this, STANZA);
    XmlList out = emptyList();
    for (char const* name : CAPABILITIES) {
        QString const item = QString::fromLatin1(name);
        if (hasList(stanza, item))
            out.set(item, listOf(stanza, item), XmlList::eSetCreate);
    }
    return out;
}

bool Profile::setCapabilities(XmlList const& capabilities)
{
    std::lock_guard<std::mutex> lock(moLock);
    if (!mbLoaded)
        return false;
    XmlList const given = capabilities.clone();
    return saveChange([given](XmlList& list) {
        XmlList stanza = listOf(list, STANZA);
        bool changed = false;
        // Goes by the fixed names, so other items in the given list are ignored, and switches it
        // does not mention keep their value.
        for (char const* name : CAPABILITIES) {
            QString const item = QString::fromLatin1(name);
            if (!hasList(given, item))
                continue;
            XmlList const wanted = listOf(given, item);
            // Compared in binary form to spare the write: if all given switches are already
            // stored, the change returns false and the file is not touched.
            if (hasList(stanza, item) && listOf(stanza, item).toBinary() == wanted.toBinary())
                continue;
            replaceItem(stanza, item, wanted);
            changed = true;
        }
        if (changed)
            replaceItem(list, STANZA, stanza);
        return changed;
    });
}

MachineName Profile::localName() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return moLocalName;
}

bool Profile::isMaster() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return mbIsMaster;
}

bool Profile::authorized() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return mbAuthorized;
}

// Gives the placeholder UNNAMED_MASTER, not an empty name, when there is no master.
MachineName Profile::masterName() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return moMasterName;
}

XmlList Profile::osDetails() const
{
    std::lock_guard<std::mutex> lock(moLock);
    // Cloned while the lock is held, so the caller's list stays independent of later changes to
    // the member.
    return moOsDetails.clone();
}

XmlList Profile::netDetails() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return moNetDetails.clone();
}

XmlList Profile::masterNetDetails() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return moMasterNetDetails.clone();
}

QString Profile::version() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return msVersion;
}

// Returns a copy, which lets sortAddresses walk the entries while isBarred takes the lock for each
// of them.
QList<NetworkAddress> Profile::fixedAddresses() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return mtFixed;
}

QList<NetworkAddress> Profile::preferredAddresses() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return mtPreferred;
}

QList<NetworkAddress> Profile::barredAddresses() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return mtBarred;
}
