#include "logkeeper/writer.h"

#include "baselibrary/xmllist.h"
#include "logkeeper/logfields.h"
#include "logkeeper/logkeepermessages.h"

Writer::Request::Request() : meKind(eKindRecord), muiLevel(0), moCommand(LogFields::options())
{
}

Writer::Request::Request(Quarn::Msg const& message)
    : meKind(eKindMessage), muiLevel(0), moCommand(LogFields::options()), moMessage(message)
{
}

Writer::Writer() = default;

Writer::Writer(boost::shared_ptr<boost::thread> const& thread, QString const& name)
    : Child(thread, name, eDoNotFreeze, eShutdownOnExit)
{
}

Writer::~Writer() = default;

void Writer::state(Quarn::ChildManager::State next)
{
    if (next == state())
        return;
    Child::state(next);
    if (next == Quarn::ChildManager::CMRunning)
        notify();
}

void Writer::addRequest(RequestPointer const& request)
{
    bool first = false;
    {
        boost::mutex::scoped_lock lock(moMutex);
        mtQueue.append(request);
        first = mtQueue.size() == 1;
    }
    if (first && state() == Quarn::ChildManager::CMRunning)
        notify();
}

void Writer::addRequests(QList<RequestPointer> const& requests)
{
    if (requests.isEmpty())
        return;
    bool first = false;
    {
        boost::mutex::scoped_lock lock(moMutex);
        first = mtQueue.isEmpty();
        mtQueue.append(requests);
    }
    if (first && state() == Quarn::ChildManager::CMRunning)
        notify();
}

Writer::RequestPointer Writer::takeRequest()
{
    boost::mutex::scoped_lock lock(moMutex);
    if (mtQueue.isEmpty())
        return RequestPointer();
    return mtQueue.takeFirst();
}

unsigned int Writer::queued() const
{
    boost::mutex::scoped_lock lock(moMutex);
    return static_cast<unsigned int>(mtQueue.size());
}

void Writer::notify() const
{
    if (!address().isValid())
        return;
    Quarn::Msg(address(), LogKeeperMessages::INTERNAL_REQUEST_POST, Quarn::XmlList(), Quarn::eMsgDoNotCompress)
        .sendOnce();
}
