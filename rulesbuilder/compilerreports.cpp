// The two descriptions of a compiled model: the node table in the trace for
// those who support the system, and in plain sentences what each node
// implements, sends and receives for the administrator.

#include "rulesbuilder/compiler.h"

#include "rulesbuilder/networkparams.h"
#include "rulesbuilder/nodeentry.h"
#include "rulesbuilder/policy.h"
#include "rulesbuilder/resources.h"

#include "baselibrary/trace.h"

using Quarn::eTraceApplication;

namespace {

QString const QUOTE = QStringLiteral("'");

} // namespace

void Compiler::traceSummary() const
{
    if (Quarn::Trace::trace(eTraceApplication, TraceTesting) == nullptr)
        return;
    auto fullName = [this](int index) {
        return index >= 0 && index < mtNodes.size() ? mtNodes.at(index)->moName.fullName() : QString();
    };
    QTRACE(eTraceApplication, TraceTesting, << "Nodes defined" << static_cast<int>(mtNodes.size()));
    QTRACE(eTraceApplication, TraceTesting, << "Machine List:");
    for (NodeEntry const* node : mtNodes) {
        QTRACE(eTraceApplication, TraceTesting, << "  " << node->moName.fullName());
        if (!node->mtResourceGroups.isEmpty()) {
            QTRACE(eTraceApplication, TraceTesting, << "      Resource groups:");
            for (int group : node->mtResourceGroups)
                QTRACE(eTraceApplication, TraceTesting, << "       " << mtResourceGroups.at(group)->baseName());
        }
        if (!node->mtPolicies.isEmpty()) {
            QTRACE(eTraceApplication, TraceTesting, << "      Implements Policies:");
            for (int policy : node->mtPolicies)
                QTRACE(eTraceApplication, TraceTesting, << "       " << policyName(policy));
        }
        if (!node->mtSends.empty()) {
            QTRACE(eTraceApplication, TraceTesting, << "      Sends Policies:");
            for (auto const& send : node->mtSends) {
                QTRACE(eTraceApplication, TraceTesting, << "       From" << fullName(send->miSource));
                for (int policy : send->mtPolicies)
                    QTRACE(eTraceApplication, TraceTesting, << "         " << policyName(policy));
                QTRACE(eTraceApplication, TraceTesting, << "       Sends data to");
                QTRACE(eTraceApplication, TraceTesting, << "         " << send->mpoSend->destination().fullName());
            }
        }
        if (node->mbMirrorTarget)
            QTRACE(eTraceApplication, TraceTesting, << "      Mirror Destination");
        if (node->mbRepositoryTarget)
            QTRACE(eTraceApplication, TraceTesting, << "      Repository Store");
        if (!node->mtTargets.empty()) {
            QTRACE(eTraceApplication, TraceTesting, << "      Processes Policies:");
            for (auto const& receive : node->mtTargets) {
                QTRACE(eTraceApplication, TraceTesting, << "        From" << fullName(receive->miSource));
                QTRACE(eTraceApplication, TraceTesting,
                       << "        " << policyName(receive->miPolicy) << "on" << fullName(receive->miSource));
                for (auto const& processing : receive->mtProcessing) {
                    QTRACE(eTraceApplication, TraceTesting, << "           Operation" << processing->msOperation + QUOTE);
                    QTRACE(eTraceApplication, TraceTesting, << "             Store:" << processing->msStore);
                }
            }
        }
    }
}

void Compiler::describeRoutes()
{
    for (qsizetype n = 0; n < mtNodes.size(); ++n) {
        NodeEntry const* node = mtNodes.at(n);
        QString const name = node->moName.nodeName();
        if (!node->mtPolicies.isEmpty()) {
            info(QUOTE + name + QStringLiteral("' implements:"));
            for (int policy : node->mtPolicies)
                info(QStringLiteral("    '") + policyName(policy) + QUOTE);
        }
        if (!node->mtSends.empty()) {
            info(QUOTE + name + QStringLiteral("' sends:"));
            for (auto const& send : node->mtSends) {
                QString const to = QStringLiteral(" to '") + send->mpoSend->destination().nodeName() + QUOTE;
                for (int policy : send->mtPolicies) {
                    if (send->miSource == n)
                        info(QStringLiteral("    '") + policyName(policy) +
                             QStringLiteral("' from the local filesystem") + to);
                    else
                        info(QStringLiteral("    '") + policyName(policy) + QStringLiteral("' from '") +
                             nodeName(send->miSource) + QUOTE + to);
                }
            }
        }
        if (!node->mtTargets.empty()) {
            info(QUOTE + name + QStringLiteral("' receives:"));
            for (auto const& receive : node->mtTargets) {
                int mirrors = 0;
                int repositories = 0;
                int storage = 0;
                for (auto const& processing : receive->mtProcessing) {
                    if (processing->miType == eProcessingMirror || processing->miType == eProcessingSymmetric)
                        ++mirrors;
                    else if (processing->miType == eProcessingRepository)
                        ++repositories;
                    else if (processing->miType == eProcessingForeign)
                        ++storage;
                }
                if (mirrors == 0 && repositories == 0 && storage == 0)
                    continue;
                QStringList parts;
                if (mirrors > 0)
                    parts.append(mirrors == 1 ? QStringLiteral(" for a mirror destination")
                                              : QStringLiteral(" for mirror destinations"));
                if (repositories > 0)
                    parts.append(repositories == 1 ? QStringLiteral(" for a repository store")
                                                   : QStringLiteral(" for repository stores"));
                if (storage > 0)
                    parts.append(QStringLiteral(" for storage"));
                info(QStringLiteral("    '") + policyName(receive->miPolicy) + QStringLiteral("' from '") +
                     nodeName(receive->miSource) + QUOTE + parts.join(QStringLiteral(" and")));
            }
        }
    }
}
