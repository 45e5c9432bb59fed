#ifndef RULESBUILDER_FOREIGNNODE_H
#define RULESBUILDER_FOREIGNNODE_H

#include "rulesbuilder/uiworkfile.h"

#include "baselibrary/machinename.h"
#include "baselibrary/xmllist.h"

#include <QString>

// A machine that runs none of the suite's software (a remote file system, a
// storage service), as the console's foreign-node dialog saved it ("*.for"):
// its name, its type, the node of the system that acts for it (its proxy)
// and its settings, split into address settings, credentials ("auth..."
// keys) and the rest.
//
// Two foreign nodes are the same when their names are. One made from a name
// alone is a look-up key. Credentials are kept for the rules of the proxy
// and never traced. valid() is set only once a type and a name were read
// (a plain name: it names a file of the proxy's rules);
// the proxy is empty when none was named or none of that name is an
// authorized node.
class ForeignNode : public UiWorkFile {
public:
    ForeignNode(QString const& path, Compiler* compiler);
    explicit ForeignNode(QString const& name);
    ~ForeignNode() override;

    // The node acting for proxyName: this machine when its node name is
    // meant, else the first authorized node of the master's profile copies
    // (in name order) of that node name; compared without regard to case.
    // An empty name when none.
    static Quarn::MachineName resolveProxy(QString const& proxyName);
    void addSetting(QString const& key, QString const& value);

    bool operator==(ForeignNode const& other) const { return msName == other.msName; }

    QString const& name() const { return msName; }
    QString const& type() const { return msType; }
    Quarn::MachineName const& proxy() const { return moProxy; }
    Quarn::XmlList const& addressSettings() const { return moAddressSettings; }
    Quarn::XmlList const& authSettings() const { return moAuthSettings; }
    Quarn::XmlList const& settings() const { return moSettings; }
    bool valid() const { return mbValid; }

private:
    void readDefinition();

    QString msName;
    QString msType;
    Quarn::MachineName moProxy;
    Quarn::XmlList moAddressSettings;
    Quarn::XmlList moAuthSettings;
    Quarn::XmlList moSettings;
    bool mbValid;
};

#endif
