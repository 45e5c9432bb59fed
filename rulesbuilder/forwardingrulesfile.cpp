#include "rulesbuilder/forwardingrulesfile.h"

#include "rulesbuilder/dispatcherrulesfile.h"
#include "rulesbuilder/networkparams.h"

#include "baselibrary/trace.h"

using Quarn::eTraceApplication;

ForwardingRulesFile::ForwardingRulesFile(Quarn::MachineName const& node, Compiler* compiler)
    : XmlRulesFile(FILE_NAME, QStringLiteral("1.0"), node, compiler,
                   QStringLiteral("Error 10070: Failed to open forwarding rules file for '"))
{
    if (!fileOk())
        reportFailure();
}

ForwardingRulesFile::~ForwardingRulesFile()
{
    if (mtEntries.empty())
        return;
    if (!fileOk()) {
        QTRACE(eTraceApplication, TraceAlways, << "Forwarding rules of" << node().fullName() << "not written");
        return;
    }
    buildStreams();
    writeStreams();
}

void ForwardingRulesFile::add(Quarn::MachineName const& source, std::shared_ptr<NetworkParams> const& send,
                              QString const& policyName, Quarn::MachineName const& target)
{
    QTRACE(eTraceApplication, TraceTesting,
           << "Forward" << policyName << "of" << source.fullName() << "from" << node().fullName() << "to"
           << target.fullName());
    mtEntries.push_back(Entry{policyName, source, target, send});
}

void ForwardingRulesFile::buildStreams()
{
    while (!mtEntries.empty()) {
        Entry const first = mtEntries.front();
        mtEntries.erase(mtEntries.begin());
        Stream stream{first.moTarget, first.mpoSend, {first.moSource}, {first.msPolicyName}};
        for (auto it = mtEntries.begin(); it != mtEntries.end();) {
            bool const merge = it->moTarget == stream.moTarget && it->mpoSend != nullptr &&
                               stream.mpoSend != nullptr &&
                               scheduleText(*it->mpoSend) == scheduleText(*stream.mpoSend) &&
                               it->mpoSend->netCompression() == stream.mpoSend->netCompression();
            if (!merge) {
                ++it;
                continue;
            }
            if (!stream.mtSources.contains(it->moSource))
                stream.mtSources.append(it->moSource);
            if (!stream.mtPolicies.contains(it->msPolicyName))
                stream.mtPolicies.append(it->msPolicyName);
            it = mtEntries.erase(it);
        }
        mtStreams.push_back(std::move(stream));
    }
}

void ForwardingRulesFile::writeStreams()
{
    for (Stream const& stream : mtStreams) {
        beginList(QStringLiteral("ForwardStream"));
        beginList(QStringLiteral("SourceMachines"));
        for (Quarn::MachineName const& source : stream.mtSources)
            writeMachine(QStringLiteral("Machine"), source.fullName(), QStringList());
        endList();
        beginList(QStringLiteral("TargetMachines"));
        writeMachine(QStringLiteral("Machine"), stream.moTarget.fullName(), QStringList());
        endList();
        if (stream.mpoSend != nullptr) {
            writeBool(QStringLiteral("NetworkCompression"), stream.mpoSend->netCompression());
            writeScheduleFile(*this, *stream.mpoSend);
        }
        beginList(QStringLiteral("Policies"));
        for (QString const& name : stream.mtPolicies)
            writeValue(QStringLiteral("Policy"), name, Quarn::XmlList::TYPE_STRING);
        endList();
        endList();
    }
}
