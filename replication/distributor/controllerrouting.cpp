#include "replication/distributor/controller.h"

Quarn::MsgResult Controller::processLogs(Quarn::Msg const&)
{
    return Quarn::eMsgResultHandled;
}

bool Controller::processJournalEntry()
{
    return false;
}

void Controller::processNetEntry(NetConnectionPtr const&) {}

void Controller::processLogEntry(DisLogEntryPtr const&) {}

void Controller::routeEntry(DisLogEntryPtr const&, RulesPtr const&, QList<unsigned> const&) {}

bool Controller::processSyncAcks()
{
    return false;
}

bool Controller::processAsyncAcks()
{
    return false;
}

bool Controller::processLogAcks()
{
    return false;
}

void Controller::resolveRecordSids(DisLogEntryPtr const&) {}

void Controller::spoofRulesLoaded(int) {}

void Controller::spoofLogMsg(int, int, QString const&) {}

void Controller::spoofPolicyEvent(QString const&, QString const&, int, int, QString const&, QString const&) {}

void Controller::processQueuedSnapshotRequests() {}

Quarn::MsgResult Controller::handleSnapshotBegin(Quarn::Msg const&)
{
    return Quarn::eMsgResultHandled;
}
