#include "logkeeper/reader.h"

#include "baselibrary/xmllist.h"
#include "logkeeper/logkeepermessages.h"

Reader::Reader(QString const& name, Quarn::Msg const& request)
    : moRequestor(request.source()), msCookie(request.getCookie()), mbLive(false)
{
    this->name(name);
}

Reader::~Reader() = default;

Quarn::MsgAddress Reader::requestor() const
{
    boost::mutex::scoped_lock lock(moMutex);
    return moRequestor;
}

QString Reader::cookie() const
{
    boost::mutex::scoped_lock lock(moMutex);
    return msCookie;
}

void Reader::setCookie(QString const& cookie)
{
    boost::mutex::scoped_lock lock(moMutex);
    msCookie = cookie;
}

bool Reader::isLive() const
{
    boost::mutex::scoped_lock lock(moMutex);
    return mbLive;
}

void Reader::setLive(bool live)
{
    boost::mutex::scoped_lock lock(moMutex);
    mbLive = live;
}

bool Reader::send(QString const& name, Quarn::XmlList const& body, QString const& cookie) const
{
    Quarn::Msg message(requestor(), name, body, Quarn::eMsgDoNotCompress);
    message.setCookie(cookie.isEmpty() ? this->cookie() : cookie);
    return message.send();
}

bool Reader::postPage(boost::shared_ptr<Quarn::Buffer> const& page) const
{
    return sendRaw(LogKeeperMessages::LOG_POST, page);
}

bool Reader::postLive(Quarn::Results const& records) const
{
    return sendRaw(LogKeeperMessages::LIVE_LOG, Quarn::Results(records).pack());
}

bool Reader::sendRaw(QString const& name, boost::shared_ptr<Quarn::Buffer> const& data) const
{
    Quarn::Msg message(requestor(), name, Quarn::XmlList(), Quarn::eMsgDoNotCompress);
    message.setCookie(cookie());
    message.rawData(data);
    return message.send();
}
