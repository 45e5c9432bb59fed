/*
 * Offers one node its rules set and streams the files when the node answers. setUp() chooses the
 * source directory and lists it, and serve() waits for the manager, registers the handlers, makes
 * the offer and then only waits. The transfer itself runs inside that wait:
 * rulesUpdateReplyHandler() sends every file through sendRulesFile() and sendData() before it
 * returns. The handlers and sendData() end the thread through shutdown(), and the CMStopping state
 * is what the loops and the send steps test to give up early.
 */
#include "nodewarden/rulessender.h"

#include "nodewarden/rulesstream.h"
#include "nodewarden/wardenlog.h"

#include "baselibrary/authorization.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QCoreApplication>
#include <QFile>

using Quarn::Datachannel;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

namespace {

QString tr(char const* text)
{
    return QCoreApplication::translate("RulesSender", text);
}

XmlList idBody(unsigned id)
{
    XmlList body;
    body.clear();
    body.set(QStringLiteral("RulesId"), id, XmlList::eSetModify);
    return body;
}

} // namespace

RulesSender::RulesSender(QString const& threadName, Quarn::MachineName const& node, unsigned rulesId, bool active)
    : WardenThread(threadName), moNode(node), muiRulesId(rulesId), mbActive(active)
{
}

// The function-local static is created on the first call, which C++ makes thread-safe, and is then
// shared by the whole process. std::mutex is not recursive, so a thread that holds it must not
// call sendRulesFile(), which takes it again.
std::mutex& RulesSender::distributionLock()
{
    static std::mutex lock;
    return lock;
}

// A re-send reads the node's active directory and leaves msRefFile empty, as the checks on it are
// skipped when mbActive is set. A normal send reads the node's distribution directory and takes
// the set's log as its reference: for id 1700 that is 1700.log in the distribution directory.
// sendRulesFile() treats the set as current only as long as that file exists.
bool RulesSender::setUp()
{
    if (mbActive) {
        moSourceDir.setPath(Quarn::FixedPath::masterRulesActive(moNode.fullName()));
    } else {
        moSourceDir.setPath(Quarn::FixedPath::masterRulesDist(moNode.fullName()));
        msRefFile = Quarn::FixedPath::masterRulesDist() + QLatin1Char('/') + QString::number(muiRulesId) +
                    QStringLiteral(".log");
    }
    QTRACE(Quarn::eTraceApplication, TraceNormal,
           << (mbActive ? "Rules Resender thread for" : "Rules Sender thread for") << moNode.fullName() << "is up");
    mtFiles = moSourceDir.entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted);
    return true;
}

void RulesSender::serve()
{
    {
        ConditionMsg ready(*this, QStringLiteral("NodeMgrRulesManagerReadyPost"));
        Msg::wait(ready, -1);
        // Without the manager's ready message, or with a stop request, the thread ends before
        // anything has been offered to the node.
        if (!ready.message().isValid() || state() == CMStopping) {
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Rules Manger did not go ready");
            return;
        }
    }
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Rules Manger is ready for sender for" << moNode.fullName()
                                                    << "Rules ref" << muiRulesId << "RefFile:" << msRefFile);
    // With nothing to send there is no offer and no NodeMgrSenderSuccess; the thread simply ends.
    if (mtFiles.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Dir" << moSourceDir.absolutePath()
                                                      << "contains no files for distribution");
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Rules Sender thread for" << moNode.fullName() << "is done");
        return;
    }
    // The condition and the handlers must be in place before the offer goes out. The reply handler
    // passes mpoDone to the data channel, and a quick reply or an undeliverable notice would
    // otherwise find no handler.
    mpoDone.reset(new ConditionDone(*this));
    moOwnHandlers.add(QStringLiteral("HubRtrUndeliverableMessagePost"),
                      Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                          [this](Msg const& message) { return undeliverableMessageHandler(message); })));
    moOwnHandlers.add(QStringLiteral("HubRtrUndeliverableDataPost"),
                      Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                          [this](Msg const& message) { return undeliverableDataHandler(message); })));
    moOwnHandlers.add(QStringLiteral("RulesUpdateReply"),
                      Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                          [this](Msg const& message) { return rulesUpdateReplyHandler(message); })));
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Dir" << moSourceDir.absolutePath() << "contains" << mtFiles.size()
                                                    << "files for distribution");
    Msg(MsgAddress(moNode, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")), QStringLiteral("RulesUpdate"),
        idBody(muiRulesId))
        .send(false);
    // Counts only the waits that pass without an open channel. A silent node gets 5 waits of 60
    // seconds, so the sender gives up after 300 seconds.
    int timeouts = 0;
    while (state() != CMStopping) {
        MsgResult const result = Msg::wait(*mpoDone, OFFER_WAIT_SECONDS);
        // Anything but a timeout means the wait was ended: normally by a stop, which the state
        // shows, and otherwise by something unexpected, which also ends the sender.
        if (result != Quarn::eMsgResultTimeout) {
            if (state() == CMStopping)
                break;
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Rules sender received unexpected msg status" << result);
            shutdownNow();
            break;
        }
        // Once the channel is open the offer has been answered, so later timeouts no longer count
        // against the node.
        if (moChannel.isValid())
            continue;
        if (++timeouts >= OFFER_WAITS) {
            wardenLog(eLogLevelInformation, tr("Rules sender timed out while sending rules to %1m"), moNode);
            shutdownNow();
            break;
        }
    }
    mpoDone.reset();
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Rules Sender thread for" << moNode.fullName() << "is done");
}

// The handlers go first, so that no late message can start work on a channel that is being closed.
// They also hold this object's pointer and must not outlive it.
void RulesSender::tearDown()
{
    moOwnHandlers.removeAll();
    moChannel.close();
}

// Runs inside the wait of serve() and returns only when the whole transfer is over, with further
// waits for the receipts nested in it. A reply from another machine or a second reply is ignored;
// whatever else happens, the sender shuts down at the end, so one accepted reply is all it ever
// serves.
MsgResult RulesSender::rulesUpdateReplyHandler(Msg const& message)
{
    // Only the node offered the set may take it (a message of this machine
    // may carry no machine name).
    Quarn::MachineName const from = message.source().machine().fullName().isEmpty() ? Quarn::Context::machineName()
                                                                                   : message.source().machine();
    if (!(from == moNode)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Ignore 'rules update ready' from"
                                                       << message.source().machine().fullName());
        return Quarn::eMsgResultHandled;
    }
    // moReceiver is tested as well as the channel, because it stays set when opening the channel
    // failed; a repeated reply then does not start a second attempt.
    if (moChannel.isValid() || moReceiver.isValid()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Ignore second 'rules update ready' from" << moNode.fullName());
        return Quarn::eMsgResultHandled;
    }
    bool success = false;
    unsigned const id = message.get(QStringLiteral("RulesId"), 0u);
    // A reply for another set id gets no files. It falls through to the failure log and the
    // shutdown below.
    if (id != muiRulesId) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Received out of date 'rules update ready' from"
                                                      << moNode.fullName());
    } else if (state() != CMStopping) {
        // Kept before the first file goes, as sendRulesFile() accepts receipts from this address
        // only.
        moReceiver = message.source();
        moChannel = Datachannel(mpoDone, moReceiver, RulesStream::BLOCK_SIZE, Datachannel::eCompressionDefault,
                                Quarn::Authorization());
        if (!moChannel.isValid()) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to establish datachannel to send  rules");
        } else {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Ready to send rules files");
            bool all = true;
            for (QString const& name : std::as_const(mtFiles)) {
                if (!sendRulesFile(name)) {
                    QTRACE(Quarn::eTraceApplication, TraceNormal, << "sendRulesFile failed to send" << name);
                    all = false;
                    break;
                }
            }
            if (state() != CMStopping && !sendRulesFile(QString()))
                all = false;
            if (all && state() != CMStopping) {
                // The manager holds the same lock while it stages a set and while it checks its
                // senders, so the success message cannot be sent in the middle of either. The lock
                // can be taken here because each sendRulesFile() call has released it on return.
                std::lock_guard<std::mutex> const lock(distributionLock());
                QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Send completed=true to:" << comms().address());
                // The result of this send decides the outcome: if the manager could not be told,
                // the distribution is logged as failed although every file was acknowledged.
                success = Msg(comms().address(), QStringLiteral("NodeMgrSenderSuccess"), XmlList()).send(true);
            }
        }
    }
    if (success)
        wardenLog(eLogLevelInformation, tr("Completed distribution of rules files to %1m"), moNode);
    else
        wardenLog(eLogLevelFailure, tr("Failed to send rules files to %1m"), moNode);
    shutdown();
    return Quarn::eMsgResultHandled;
}

// Sends one record under the distribution lock, then waits for its receipt without the lock. It
// returns true only if the receipt comes from the right receiver, names this file, reports it
// stored and, for a normal send, carries this set's id while the set is still current. The end
// marker has no receipt, so it returns directly after the write.
bool RulesSender::sendRulesFile(QString const& name)
{
    RulesStream::WriteT const write = [this](char const* data, unsigned count) { return sendData(data, count); };
    if (name.isEmpty()) {
        if (RulesStream::sendEnd(write)) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Sent empty header");
            return true;
        }
        wardenLog(eLogLevelFailure, tr("Failed to send rules file to %1m. Failed to send empty header"), moNode);
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Failed to send empty header");
        return false;
    }
    QString const path = moSourceDir.absolutePath() + QLatin1Char('/') + name;
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Send rules file" << path);
    // Registered before the file goes, so that an early receipt is kept.
    ConditionMsg receipt(*this, QStringLiteral("RulesFileReceived"));
    bool ok = true;
    {
        // The scope ends before the receipt wait; otherwise a slow node could keep the manager
        // from staging a new set for up to 120 seconds. The reference file is checked under the
        // same lock as the read, so the set cannot be replaced between the two.
        std::lock_guard<std::mutex> const lock(distributionLock());
        if (!mbActive && !QFile::exists(msRefFile)) {
            wardenLogWith(eLogLevelFailure, tr("Aborted sending rules to %1m. Distribution is now out of date"), moNode);
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Distribution is now out-of-date");
            return false;
        }
        // The cases that return leave either no record or a broken one on the channel, so no
        // receipt is waited for.
        switch (RulesStream::sendFile(write, path, name)) {
        case RulesStream::eSendOk:
            break;
        case RulesStream::eSendMissing:
            wardenLogWith(eLogLevelFailure, tr("Failed to send rules file %1s to %2m. File no longer exists"), name, moNode);
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Rules file no longer exists");
            return false;
        case RulesStream::eSendOpenFailed:
            wardenLogWith(eLogLevelFailure, tr("Failed to send rules file %1s to %2m. Failed to open file"), name, moNode);
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Failed to open rules file");
            return false;
        case RulesStream::eSendDetailsFailed:
            wardenLogWith(eLogLevelFailure, tr("Failed to send rules file %1s to %2m. Failed to send file details"), name,
                          moNode);
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Failed to send file details");
            return false;
        case RulesStream::eSendDataFailed:
            wardenLogWith(eLogLevelFailure, tr("Failed to send rules file %1s to %2m. Failed to send file data"), name,
                          moNode);
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Failed to send file data");
            return false;
        case RulesStream::eSendReadFailed:
            wardenLogWith(eLogLevelFailure, tr("Failed to send rules file %1s to %2m. Error reading file"), name, moNode);
            QTRACE(Quarn::eTraceApplication, TraceNormal, << "Read short buffer");
            // RulesStream::sendFile() has filled the record up to its announced length, so the
            // receiver sees a complete file and still answers. The receipt is collected as usual,
            // and ok makes the file count as failed afterwards.
            ok = false;
            break;
        }
        // A stop request during the send makes the receipt pointless, and waiting for it would
        // only delay the end of the thread.
        if (state() == CMStopping)
            return false;
    }
    MsgResult const waited = Msg::wait(receipt, RECEIPT_SECONDS);
    Msg const& got = receipt.message();
    // A timeout leaves no valid message. A receipt from any address other than the one that
    // answered the offer is treated in the same way.
    if (!got.isValid() || !(got.source() == moReceiver)) {
        wardenLogWith(eLogLevelFailure, tr("Failed to send rules file %1s to %2m. Receipt not acknowledged"), name, moNode);
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Failed to get 'rules file received' from" << moNode.fullName()
                                                      << "MsgResult:" << waited);
        return false;
    }
    if (got.get(QStringLiteral("RulesFileName"), QString()) != name) {
        wardenLogWith(eLogLevelFailure, tr("Failed to send rules file %1s to %2m. Incorrect receipt received"), name,
                      moNode);
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Received 'rules update' for incorrect file from"
                                                      << moNode.fullName());
        return false;
    }
    // The default is false, so a receipt without a result counts as a refusal.
    if (!got.get(QStringLiteral("RulesUpdateResult"), false)) {
        wardenLogWith(eLogLevelFailure, tr("Failed to send rules file %1s to %2m. Receipt failed"), name, moNode);
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Received 'rules update' failed from" << moNode.fullName());
        return false;
    }
    // A missing id reads as 0 and so does not match a set with a non-zero id. A re-send skips this
    // comparison.
    if (!mbActive && got.get(QStringLiteral("RulesId"), 0u) != muiRulesId) {
        wardenLogWith(eLogLevelFailure, tr("Failed to send rules file %1s to %2m. Out of date receipt received"), name,
                      moNode);
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Received out of date 'rules file received' from"
                                                      << moNode.fullName());
        return false;
    }
    if (!ok) {
        wardenLogWith(eLogLevelFailure, tr("Failed to send rules file %1s to %2m. Rules update failed"), name, moNode);
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "'rules update' transmission failed to" << moNode.fullName());
        return false;
    }
    if (mbActive) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Successfully resent" << path);
        return true;
    }
    // Checked a second time because the lock was free during the wait: the manager may have staged
    // a newer set meanwhile, and then even a stored file no longer counts.
    if (QFile::exists(msRefFile)) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Successfully sent" << path);
        return true;
    }
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Distribution is now out-of-date");
    return false;
}

// The write function behind every record. A stop request is noticed between blocks, and a channel
// error shuts down the whole sender, not just the current file.
bool RulesSender::sendData(char const* data, unsigned count)
{
    if (state() == CMStopping)
        return false;
    Datachannel::Result result = moChannel.sendPolled(data, count);
    if (result != Datachannel::eOk) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Failed to send data" << result);
        shutdown();
        return false;
    }
    // Flushed after every write, so that a header, a name or a short last block does not stay in
    // the channel's buffer while the sender waits for the receipt.
    result = moChannel.flushPolled();
    if (result != Datachannel::eOk) {
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "Failed to flush data" << result);
        shutdown();
        return false;
    }
    return true;
}

// The notice carries the lost message's address as a nested list, from which the MsgAddress is
// rebuilt. A lost message to LogKeeperLocal is no part of the transfer and is ignored; any other
// loss, such as that of the offer, ends the sender.
MsgResult RulesSender::undeliverableMessageHandler(Msg const& message)
{
    XmlList destination;
    message.body().get(destination, QStringLiteral("Destination"));
    MsgAddress const lost(destination);
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Undeliverable message:" << message.get(QStringLiteral("Name"), QString())
                                                  << lost);
    if (lost.name() == QLatin1String("LogKeeperLocal"))
        return Quarn::eMsgResultHandled;
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Abort rules sender");
    wardenLog(eLogLevelFailure, tr("Failed to send rules files to %1m"), moNode);
    shutdown();
    return Quarn::eMsgResultHandled;
}

// Lost data leaves a gap in the stream that cannot be filled, so the sender stops whatever the
// destination was.
MsgResult RulesSender::undeliverableDataHandler(Msg const& message)
{
    XmlList destination;
    message.body().get(destination, QStringLiteral("Destination"));
    QTRACE(Quarn::eTraceApplication, TraceNormal, << "Undeliverable Data" << MsgAddress(destination)
                                                  << "notification received - abort thread");
    wardenLog(eLogLevelFailure, tr("Failed to send rules files to %1m"), moNode);
    shutdown();
    return Quarn::eMsgResultHandled;
}
