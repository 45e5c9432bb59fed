#include "nodewarden/nodeaddresser.h"

#include "nodewarden/listtext.h"
#include "cli/configset/networkaddress.h"
#include "nodewarden/wardenthread.h"

#include "baselibrary/trace.h"

#include <QHostAddress>
#include <QHostInfo>

#include <atomic>

using Quarn::MachineName;
using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

QString const ADDRESS = QStringLiteral("Address");

std::atomic<NodeAddresser::LinkHookT> gLinkHook{nullptr};

void addOnce(QStringList& found, QString const& address)
{
    if (!found.contains(address))
        found.append(address);
}

// One candidate: an address as it stands, or the addresses of a host name.
void resolveCandidate(MachineName const& machine, QString const& candidate, QStringList& found)
{
    QString host;
    QString suffix;
    if (!NetworkAddress::splitSuffix(candidate, host, suffix)) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to find machine" << machine.fullName()
                                                        << "address, bad port in" << candidate);
        return;
    }
    if (host.isEmpty()) {
        host = machine.nodeName();
    } else {
        QHostAddress address;
        if (address.setAddress(host) && address.protocol() == QAbstractSocket::IPv4Protocol &&
            address.toString() == host) {
            QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Address given for machine" << machine.fullName()
                                                            << "is valid IP address" << host);
            addOnce(found, host + suffix);
            return;
        }
        qsizetype const at = host.indexOf(QLatin1Char('@'));
        if (at >= 0)
            host = host.left(at);
    }
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Resolve machine" << machine.fullName() << "address" << host);
    QHostInfo const info = host.isEmpty() ? QHostInfo() : QHostInfo::fromName(host);
    bool any = false;
    for (QHostAddress const& address : info.addresses()) {
        // Node details hold IPv4 addresses only.
        if (address.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        addOnce(found, address.toString() + suffix);
        any = true;
    }
    if (!any)
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to find machine" << machine.fullName() << "address"
                                                        << host);
}

} // namespace

NodeAddresser::NodeAddresser(QString const& threadName, MachineName const& machine, XmlList const& details,
                             QString const& replyName)
    : msThreadName(threadName), moComms(threadName), moMachine(machine), moDetails(details.clone()),
      msReplyName(replyName), meType(workerContextType(Quarn::Context::type())), mbDone(false), mbAnswered(false)
{
}

void NodeAddresser::setLinkHook(LinkHookT hook)
{
    gLinkHook = hook;
}

XmlList NodeAddresser::answerWithoutData(MachineName const& machine)
{
    XmlList answer;
    answer.clear();
    answer.set(QStringLiteral("Discover"), machine.fullName(), XmlList::eSetModify);
    return answer;
}

boost::shared_ptr<boost::thread> NodeAddresser::start(boost::shared_ptr<NodeAddresser> const& worker)
{
    try {
        return boost::shared_ptr<boost::thread>(new boost::thread([worker] { worker->body(); }));
    } catch (boost::thread_resource_error const&) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to start thread" << worker->msThreadName);
        return boost::shared_ptr<boost::thread>();
    }
}

QStringList NodeAddresser::resolve(MachineName const& machine, XmlList const& details)
{
    QStringList tried;
    QStringList found;
    if (details.first(ADDRESS).isNull()) {
        resolveCandidate(machine, QString(), found);
        return found;
    }
    for (XmlListIterator it = details.first(ADDRESS); !it.isNull(); it.next(ADDRESS)) {
        QString const candidate = it.getString();
        if (tried.contains(candidate))
            continue;
        tried.append(candidate);
        resolveCandidate(machine, candidate, found);
    }
    return found;
}

void NodeAddresser::body()
{
    bool linked = false;
    bool const ran = runInThreadContext(meType, msThreadName, [this, &linked] {
        LinkHookT const hook = gLinkHook.load();
        if ((hook != nullptr && !hook(msThreadName)) || !moComms.connect(Quarn::Log::eProxyThroughParent)) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "Thread" << msThreadName << "failed to connect");
            return;
        }
        linked = true;
        initialize(CMRunning, eDoNotHonorHubShutdown);
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Got find node" << moMachine.fullName() << "Net details"
                                                        << listText(moDetails) << "Reply with" << msReplyName);
        QStringList const found = resolve(moMachine, moDetails);
        XmlList answer;
        answer.set(QStringLiteral("Discover"), moMachine.fullName(), XmlList::eSetModify);
        if (!found.isEmpty()) {
            XmlList data;
            for (QString const& address : found)
                data.set(ADDRESS, address, XmlList::eSetCreate);
            answer.set(QStringLiteral("Data"), data, XmlList::eSetModify);
        }
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Send found node reply" << listText(answer));
        moComms.send(msReplyName, answer);
        Quarn::Msg::flush();
        mbAnswered = true;
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Sent" << msReplyName);
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "NodeAddresser thread is done");
        release();
        moComms.disconnect();
    });
    if (!ran || !linked)
        moComms.failed();
    mbDone = true;
}
