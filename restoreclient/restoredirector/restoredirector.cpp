/*
 * Runs the job inside the settings handler: the identity check, the search for the master, the
 * launch of the acceptor and the restore follow one another there, and the final status goes out
 * at its end. A step that cannot go on leaves its outcome in miStatus, and control falls through
 * to that common end instead of returning early. The remaining overrides are called by the base
 * class while the restore waits, and add forwarding and log entries to what the base does. Because
 * a cancel can change miStatus during a wait, the code reads it again afterwards.
 */
#include "restoreclient/restoredirector/restoredirector.h"

#include "baselibrary/context.h"
#include "baselibrary/privilegechecker.h"
#include "baselibrary/processcreate.h"
#include "baselibrary/trace.h"

#include <QDeadlineTimer>

#include <boost/make_shared.hpp>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

QString const RestoreDirector::TITLE = QStringLiteral("restoredirector");

namespace {

QString const CATEGORY = QStringLiteral("Restore");
QString const ACCEPTOR = QStringLiteral("restoreacceptor");
QString const USER_ID = QStringLiteral("rrUserId");

} // namespace

// The parent's address is taken once, here; progress and the final status both go to it.
RestoreDirector::RestoreDirector() : moListenerAddress(Quarn::Context::parentAddress()) {}

RestoreDirector::~RestoreDirector() = default;

void RestoreDirector::operator()()
{
    // The tags must be complete before the base call, because the whole job, with its log entries,
    // runs inside that call.
    mtLogProperties.clear();
    Quarn::Log::addTagToList(mtLogProperties, QStringLiteral("RestoreInstigator"),
                             Quarn::Context::machineName().fullName());
    Controller::operator()();
}

void RestoreDirector::log(LogLevelE level, char const* text)
{
    // Without a logger the entry is dropped and the job goes on.
    if (Quarn::Log* const logging = Quarn::Context::logging()) {
        logging->initialiseMessage(CATEGORY, level, mtLogProperties) << text;
        logging->sendMessage();
    }
}

MsgResult RestoreDirector::processSettings(Msg const& msg)
{
    takeSettings(msg);
    // The acceptor restores for the identity the requester's hub stamped on
    // the settings; an administrator may name another.
    QString named;
    // The result is not tested: settings without a user are no error here, and the check below
    // decides with the name as it stands.
    moSettings.get(named, USER_ID);
    QString identity;
    if (!Quarn::PrivilegeChecker::actingIdentity(msg.senderIdentity(), named, QString(), identity)) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "The settings of" << msg.senderIdentity()
                                                       << "may not restore for" << named);
        miStatus = STATUS_RECEIVER_FAILED;
        log(eLogLevelFailure, "Could not restore data as the requester may not restore for another user");
    } else {
        // The granted identity replaces what the requester wrote, and must be in moSettings before
        // the receiver is handed them.
        if (!identity.isEmpty())
            moSettings.set(USER_ID, identity, XmlList::eSetModify);
        if (!obtainProxyAddress()) {
            // No master: the console still hears how the job ended.
            miStatus = STATUS_NO_RECEIVER;
            log(eLogLevelFailure, "Could not restore data as the master could not be found");
        } else if (createReceiver()) {
            // No else branch is needed: createReceiver() leaves the status and, for a failed
            // launch, the log entry behind itself.
            doRestore();
        }
    }
    if (miStatus == STATUS_CANCELLED && moReceiverAddress.isValid()) {
        // The console hears of the cancel once the acceptor has gone (and
        // with it the file it was writing), or the time-out has passed.
        shutdown();
        // The factor is widened to 64 bits before the multiplication, so a long time-out cannot
        // overflow an int; 2 seconds give 2000 ms.
        QDeadlineTimer const deadline(static_cast<qint64>(miTimeout) * 1000);
        for (;;) {
            // Looked up afresh on each pass, since handlers run during the wait below and the
            // child may be gone by then; a null pointer counts as gone.
            ChildPointer const receiver = child(moReceiverAddress);
            if (!receiver || receiver->state() == CMStopped || deadline.hasExpired())
                break;
            Msg::wait(1);
        }
    }
    // On the ordinary path this precedes shutdown(); after a cancel the shutdown has already been
    // started above.
    sendStatusUpdate();
    shutdown();
    return Quarn::eMsgResultHandled;
}

bool RestoreDirector::createReceiver()
{
    QString machine;
    if (!moSettings.get(machine, QStringLiteral("rrMachine")))
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Invalid settings");
    Quarn::ProcessCreate const started(Quarn::MachineName(machine), ACCEPTOR);
    // Tested before the launch result, so that a cancel arriving during the launch keeps status 2
    // and is not turned into 20 with a failure entry.
    if (miStatus == STATUS_CANCELLED)
        return false;
    if (!started) {
        miStatus = STATUS_NO_RECEIVER;
        if (Quarn::Log* const logging = Quarn::Context::logging()) {
            logging->initialiseMessage(CATEGORY, eLogLevelFailure, mtLogProperties)
                << "Could not restore data to %1m as a receiver process could not be launched"
                << Quarn::MachineName(machine);
            logging->sendMessage();
        }
        return false;
    }
    // This address is what the receiver's messages are checked against and what the wait after a
    // cancel looks up, so it is set together with the child entry.
    moReceiverAddress = started.address();
    addChild(boost::make_shared<Child>(ACCEPTOR, moReceiverAddress, Child::eWaitForExit, Child::eDoNotFreeze,
                                       Child::eShutdownOnExit));
    return true;
}

void RestoreDirector::doRestore()
{
    Controller::doRestore();
}

void RestoreDirector::sendStatusUpdate()
{
    if (mbStatusSent)
        return;
    // Set before the send, so that any later call returns at once and the listener gets one final
    // status per director.
    mbStatusSent = true;
    XmlList body;
    body.set(QStringLiteral("rrStatus"), miStatus, XmlList::eSetModify);
    Msg update(moListenerAddress, QStringLiteral("rrStatusUpdate"), body);
    update.setCookie(msJobCookie);
    update.send(true);
}

void RestoreDirector::restoreProgress(Msg const& msg)
{
    Controller::restoreProgress(msg);
    // A new message is built around the same body, because the listener knows the job by the
    // cookie it gave with the settings.
    Msg forward(moListenerAddress, QStringLiteral("rrProgress"), msg.body());
    forward.setCookie(msJobCookie);
    forward.send(true);
}

// Tells the restore whether to go on after a wait. The status is tested before the message,
// because a wait cut short by a cancel or the receiver's exit may also leave no valid message,
// which would then be reported as a time-out.
bool RestoreDirector::checkMessage(Msg const& msg)
{
    if (miStatus == STATUS_CANCELLED) {
        log(eLogLevelInformation, "Restore cancelled by user");
        return false;
    }
    if (miStatus == STATUS_RECEIVER_FAILED) {
        if (Quarn::Log* const logging = Quarn::Context::logging()) {
            logging->initialiseMessage(CATEGORY, eLogLevelFailure, mtLogProperties)
                << "Restore receiver on %1m exited unexpectedly" << moReceiverAddress.machine();
            logging->sendMessage();
        }
        return false;
    }
    if (!msg.isValid()) {
        log(eLogLevelFailure, "A timeout occurred as no progress updates were received.");
        miStatus = STATUS_NO_RECEIVER;
        return false;
    }
    return true;
}

MsgResult RestoreDirector::processUndeliverable(Msg const& msg)
{
    // "Name" holds the name of the message that could not be delivered; other names get no entry
    // here but still reach the base class.
    if (msg.get(QStringLiteral("Name"), QString()) == QLatin1String("MetaDataRestoreReq")) {
        if (Quarn::Log* const logging = Quarn::Context::logging()) {
            logging->initialiseMessage(CATEGORY, eLogLevelFailure, mtLogProperties)
                << "Could not contact the store on %1m. Skipping it..." << Quarn::MachineName(msStoreName);
            logging->sendMessage();
        }
    }
    return Controller::processUndeliverable(msg);
}
