#ifndef NODEWARDEN_PROFILE_H
#define NODEWARDEN_PROFILE_H

#include "cli/configset/networkaddress.h"

#include "baselibrary/config.h"
#include "baselibrary/machinename.h"
#include "baselibrary/xmllist.h"

#include <QHostAddress>
#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>

class NodeAddresser;
#include <boost/thread/thread.hpp>

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

// The node profile, "profile.cfg": the node's name, operating system and
// network details, the address lists the administrator set, its master and
// whether that master admitted it, its capability switches and the trace
// settings every process reads at start. The node manager holds its own
// profile for its lifetime; the master also opens its copies of the nodes'
// profiles with this class (a copy is never changed by being read).
//
// The members mirror the file's items. moLock guards every member and every
// change and save of the list; the getters hand out copies taken under it,
// so the node manager's threads can share one profile. A save that the file
// refuses because another writer changed it is retried once on top of the
// other writer's content, so memory and file do not drift apart.
class Profile : public Quarn::Config {
public:
    static QString const FILE_NAME;
    static QString const BACKUP_NAME;
    static QString const UNNAMED_MASTER;

    // This node's profile in the configuration directory.
    Profile();
    // A profile file at path (a master's copy of a node's profile).
    explicit Profile(QString const& path);
    ~Profile();

    // The file was there and could be read.
    bool isLoaded() const;
    explicit operator bool() const { return isLoaded(); }

    bool load();
    bool reload();
    bool setVersion(QString const& version);
    bool setAuthorized(bool authorized);
    bool setMaster(Quarn::MachineName const& name, Quarn::XmlList const& details);
    // The same, and in the same save, "Authorized" false when dropAuthorization
    // is set: a new master never inherits the old one's admission.
    bool setMaster(Quarn::MachineName const& name, Quarn::XmlList const& details, bool dropAuthorization);
    // Master, its details and "Authorized" in one save (a master's copy of
    // a node's profile when it admits or withdraws the node).
    bool setAdmission(Quarn::MachineName const& master, Quarn::XmlList const& details, bool authorized);
    // Replaces the whole profile by content: the file as it was is copied to
    // "profile.bak" beside it first, then the new one is saved whole. The
    // values are not parsed again (reload does). On failure the file and the
    // list in memory stay as they were.
    bool replaceWith(Quarn::XmlList const& content);
    bool setOsDetails(Quarn::XmlList const& details);
    // Takes the capability switches that capabilities holds ("Filter",
    // "Mirror", "Repository", "Backup", "DisasterRecovery", each a list with
    // "Allowed") into the "Quarn" stanza; the others stay.
    bool setCapabilities(Quarn::XmlList const& capabilities);
    bool setNetDetails(Quarn::XmlList const& details);
    bool setAddressLists(Quarn::XmlList const& fixed, Quarn::XmlList const& preferred, Quarn::XmlList const& barred,
                         Quarn::XmlList const& removed);
    bool loadAddressLists();

    // The address list this node advertises, from its interface addresses.
    Quarn::XmlList sortAddresses(QList<QHostAddress> const& addresses) const;
    bool isBarred(QHostAddress const& address) const;
    bool masterAddressMissing() const;
    // The addresses of this node or of its master, found by a node addresser
    // thread; empty when none came within the time limit.
    Quarn::XmlList findNodeAddresses();
    Quarn::XmlList findMasterAddresses();
    bool isMasterAddress(Quarn::XmlList const& addresses);

    // Removes from list the "Address" and "Preferred" entries that overlap an
    // "Address" or "Preferred" entry of removed; true when any went.
    static bool removeAddresses(Quarn::XmlList& list, Quarn::XmlList const& removed);

    static QString const& unnamedMaster() { return UNNAMED_MASTER; }
    static bool isUnnamedMaster(QString const& name) { return name == UNNAMED_MASTER; }
    static bool isUnnamedMaster(Quarn::MachineName const& name) { return isUnnamedMaster(name.fullName()); }

    QString path() const;
    // A copy of the whole file's list.
    Quarn::XmlList content() const;
    // The capability switches of the "Quarn" stanza, as setCapabilities
    // takes them.
    Quarn::XmlList capabilities() const;
    Quarn::MachineName localName() const;
    bool isMaster() const;
    bool authorized() const;
    Quarn::MachineName masterName() const;
    Quarn::XmlList osDetails() const;
    Quarn::XmlList netDetails() const;
    Quarn::XmlList masterNetDetails() const;
    QString version() const;
    QList<NetworkAddress> fixedAddresses() const;
    QList<NetworkAddress> preferredAddresses() const;
    QList<NetworkAddress> barredAddresses() const;
    // " <port>" after each advertised address when this node's hubs link on
    // another port than the default; empty otherwise.
    QString const& addressSuffix() const { return msAddressSuffix; }
    void setAddressSuffix(QString const& suffix) { msAddressSuffix = suffix; }

    // How long the address look-ups wait for their thread, in seconds.
    void setAddressWait(int seconds) { miAddressWait = seconds; }

    // The suffix the local hub's "Port Id" asks for.
    static QString hubPortSuffix();

private:
    using Change = std::function<bool(Quarn::XmlList&)>;
    enum AuthorizationChangeE { eKeepAuthorization = 0, eSetAuthorized = 1, eSetUnauthorized = 2 };

    bool changeMaster(Quarn::MachineName const& name, Quarn::XmlList const& details,
                      AuthorizationChangeE authorization);

    void open(QString const& path);
    // load with moLock held; the members are parsed, and a master that is not
    // yet authorized is authorized and saved when `authorizeSelf` is set.
    bool parse(bool authorizeSelf);
    // Applies change (which edits the list and the members and answers false
    // when nothing needs writing) and saves; a save refused by the file is
    // tried once more on the file's current content. moLock held.
    bool saveChange(Change const& change);
    // Takes the file's content and values again after a failed save. moLock held.
    void restoreFromFile();
    Quarn::XmlList findAddresses(Quarn::MachineName const& machine, Quarn::XmlList const& details);
    void joinAddressers(bool all);

    mutable std::mutex moLock;
    // This node's own profile (a master admits itself only in its own).
    bool const mbOwn;
    QString msPath;
    bool mbLoaded;
    Quarn::MachineName moLocalName;
    bool mbIsMaster;
    bool mbAuthorized;
    Quarn::XmlList moOsDetails;
    Quarn::XmlList moNetDetails;
    Quarn::MachineName moMasterName;
    Quarn::XmlList moMasterNetDetails;
    QString msVersion;
    QList<NetworkAddress> mtFixed;
    QList<NetworkAddress> mtPreferred;
    QList<NetworkAddress> mtBarred;
    QString msAddressSuffix;
    int miAddressWait;
    // Address look-up threads still to be joined (one may outlive its wait).
    std::vector<std::pair<boost::shared_ptr<NodeAddresser>, boost::shared_ptr<boost::thread>>> mtAddressers;
};

#endif
