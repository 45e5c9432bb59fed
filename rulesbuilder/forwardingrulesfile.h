#ifndef RULESBUILDER_FORWARDINGRULESFILE_H
#define RULESBUILDER_FORWARDINGRULESFILE_H

#include "rulesbuilder/xmlrulesfile.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class NetworkParams;

// The writer of a relaying node's "forwardrules.cfg": for each next-hop
// target, the source machines whose data the node passes on along a
// continuous send, with the send's settings and the policies concerned.
// Each add call records one relayed policy; when the writer is destroyed,
// entries with the same target and send settings are merged into one
// stream, streams in the order of their first entries.
class ForwardingRulesFile : public XmlRulesFile {
public:
    static inline QString const FILE_NAME = QStringLiteral("forwardrules.cfg");

    ForwardingRulesFile(Quarn::MachineName const& node, Compiler* compiler);
    ~ForwardingRulesFile() override;

    void add(Quarn::MachineName const& source, std::shared_ptr<NetworkParams> const& send, QString const& policyName,
             Quarn::MachineName const& target);

private:
    struct Entry {
        QString msPolicyName;
        Quarn::MachineName moSource;
        Quarn::MachineName moTarget;
        std::shared_ptr<NetworkParams> mpoSend;
    };

    struct Stream {
        Quarn::MachineName moTarget;
        std::shared_ptr<NetworkParams> mpoSend;
        QList<Quarn::MachineName> mtSources;
        QStringList mtPolicies;
    };

    void buildStreams();
    void writeStreams();

    std::vector<Entry> mtEntries;
    std::vector<Stream> mtStreams;
};

#endif
