/*
 * Takes one rules set in over a data channel and reports how that went. serve() does the work in
 * one pass: it opens the channel, answers the offer and lets RulesStream::receiveSet() pull the
 * records through two lambdas, one reading bytes and one sending receipts. mbAbort ties a stop
 * request to that loop: checkState() sets it, and both lambdas return false once it is set, which
 * ends receiveSet().
 */
#include "nodewarden/rulesreceiver.h"

#include "nodewarden/rulesstream.h"
#include "nodewarden/wardenlog.h"

#include "baselibrary/authorization.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QCoreApplication>

using Quarn::Datachannel;
using Quarn::Msg;
using Quarn::XmlList;

namespace {

QString tr(char const* text)
{
    return QCoreApplication::translate("RulesReceiver", text);
}

} // namespace

QString const RulesReceiver::THREAD_NAME = QStringLiteral("Node Manager Rules Receiver");

RulesReceiver::RulesReceiver(QString const& threadName, Quarn::MsgAddress const& sender, unsigned rulesId)
    : WardenThread(threadName), moSender(sender), muiRulesId(rulesId), moRulesDir(Quarn::FixedPath::rules(rulesId)),
      mbAbort(false)
{
}

// The base class goes first, because state() and changed are only meaningful here once it has
// handled the message.
void RulesReceiver::checkState(bool& changed, Quarn::MsgResult& result, Msg const& msg)
{
    WardenThread::checkState(changed, result, msg);
    if (changed && state() == CMStopping && !mbAbort) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Closedown received - abort thread");
        mbAbort = true;
    }
}

void RulesReceiver::serve()
{
    bool received = false;
    mpoDone.reset(new ConditionDone(*this));
    moChannel = Datachannel(mpoDone, moSender, Quarn::Authorization());
    // An empty rules path counts as a failure too: a QDir with an empty path means the current
    // directory, and the files would land there.
    if (!moChannel.isValid() || Quarn::FixedPath::rules(muiRulesId).isEmpty()) {
        wardenLog(eLogLevelFailure, tr("Failed to receive rules: Failed to setup data channel"));
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to create datachannel to receive new rules");
        mbAbort = true;
    } else {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Rules Receiver thread is up");
        XmlList ready;
        ready.clear();
        ready.set(QStringLiteral("RulesId"), muiRulesId, XmlList::eSetModify);
        // The channel is already open at this point, since the sender opens its own end and starts
        // streaming as soon as it gets this reply.
        if (!Msg(moSender, QStringLiteral("RulesUpdateReply"), ready).send(true)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to send ready to receive messgae");
        } else {
            wardenLog(eLogLevelInformation, tr("Receiving new rules files"));
            RulesStream::ReadT const read = [this](char* data, unsigned count) {
                if (mbAbort)
                    return false;
                Datachannel::Result const result = moChannel.receivePolled(data, count);
                if (result != Datachannel::eOk) {
                    if (!mbAbort)
                        wardenLog(eLogLevelFailure, tr("Failed to receive rules: Error receiving rules file data"));
                    return false;
                }
                // A stop may have come in during the receive, so data that arrived in full is
                // still refused then.
                return !mbAbort;
            };
            RulesStream::ReceiptT const receipt = [this](QString const& name, bool stored) {
                if (mbAbort)
                    return false;
                if (!stored)
                    wardenLogWith(eLogLevelFailure, tr("Failed to receive rules: Failed to store '%1s'"), name);
                XmlList body;
                body.clear();
                body.set(QStringLiteral("RulesId"), muiRulesId, XmlList::eSetModify);
                body.set(QStringLiteral("RulesUpdateResult"), stored, XmlList::eSetModify);
                // The sender compares this name with the file it has just sent and treats any
                // difference as a failure, so it goes back unchanged even when the file was
                // refused.
                body.set(QStringLiteral("RulesFileName"), name, XmlList::eSetModify);
                return Msg(moSender, QStringLiteral("RulesFileReceived"), body).send(true);
            };
            received = RulesStream::receiveSet(read, receipt, moRulesDir, muiRulesId) && !mbAbort;
        }
    }
    moChannel.close();
    XmlList outcome;
    outcome.clear();
    outcome.set(QStringLiteral("RulesId"), muiRulesId, XmlList::eSetModify);
    outcome.set(QStringLiteral("RulesUpdateResult"), received, XmlList::eSetModify);
    // Sent on every path, with a false result if the channel or the reply failed. Unlike the
    // receipts it carries no RulesFileName and goes to comms().address(), not to moSender.
    Msg(comms().address(), QStringLiteral("RulesFileReceived"), outcome).send(true);
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Rules Receiver thread is done" << received);
}

void RulesReceiver::tearDown()
{
    moChannel.close();
    mpoDone.reset();
}
