#include "replication/distributor/controller.h"

Quarn::MsgResult Controller::handleStopReplication(Quarn::Msg const&)
{
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Controller::handleStartReplication(Quarn::Msg const&)
{
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Controller::handlePauseReplication(Quarn::Msg const&)
{
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Controller::handleResumeReplication(Quarn::Msg const&)
{
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Controller::handleDiskSpaceCritical(Quarn::Msg const&)
{
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Controller::handleFilterState(Quarn::Msg const&)
{
    return Quarn::eMsgResultHandled;
}

bool Controller::stopFilter()
{
    return false;
}

bool Controller::installFilterRules(int)
{
    return true;
}

void Controller::causeResync(bool, QString const&) {}
