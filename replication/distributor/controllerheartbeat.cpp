#include "replication/distributor/controller.h"

Quarn::MsgResult Controller::handleHeartbeat(Quarn::Msg const&)
{
    return Quarn::eMsgResultHandled;
}

void Controller::sendResyncBandwidth() {}

void Controller::networkInRate(quint64& minimum, quint64& maximum, quint64& current)
{
    minimum = 0;
    maximum = 0;
    current = 0;
}

Quarn::MsgResult Controller::handleResyncNetworkIn(Quarn::Msg const&)
{
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Controller::handleResyncNetworkOut(Quarn::Msg const&)
{
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Controller::handleResyncComplete(Quarn::Msg const&)
{
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Controller::handleProcessExited(Quarn::Msg const&)
{
    return Quarn::eMsgResultHandled;
}

void Controller::endResync() {}
