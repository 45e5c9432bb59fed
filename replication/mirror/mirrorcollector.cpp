#include "replication/mirror/mirrorcollector.h"

#include "replication/mirror/mirror.h"
#include "replication/mirror/mirrortrace.h"

#include "replication/common/resynctree.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"

#include <boost/make_shared.hpp>

namespace {

unsigned const OS_WINDOWS = 1;
unsigned const OS_LINUX = 3;
QString const ENUMERATE_REQUEST = QStringLiteral("MirrorEnumerateMirrorPointsRequest");
QString const ENUMERATE_REPLY = QStringLiteral("ReplayEnumerateMirrorPointsReply");

} // namespace

MirrorCollector::MirrorCollector(Quarn::Msg const& sourceData) : Collector(sourceData) {}

MirrorCollector::~MirrorCollector() = default;

void MirrorCollector::run()
{
    Quarn::MsgHandlerPointer const enumerate(
        new Quarn::MsgHandlerFunction([this](Quarn::Msg const& msg) { return handleEnumerate(msg); }));
    Quarn::Msg::addHandler(ENUMERATE_REQUEST, enumerate);
    Collector::run();
    Quarn::Msg::removeHandler(ENUMERATE_REQUEST, enumerate);
}

Quarn::XmlList MirrorCollector::mirrorPoints() const
{
    Quarn::XmlList body;
    body.set(QStringLiteral("Source"), source().fullName(), Quarn::XmlList::eSetModify);
    for (SinkInfoPtr const& info : sinks()) {
        ReplayStreamPtr const stream = info->sink() ? info->sink()->stream() : ReplayStreamPtr();
        if (!stream || !info->address().isValid())
            continue;
        Quarn::XmlList point;
        point.set(QStringLiteral("Path"), stream->source(), Quarn::XmlList::eSetModify);
        point.set(QStringLiteral("Address"), info->address().toXml(), Quarn::XmlList::eSetModify);
        body.set(QStringLiteral("Point"), point, Quarn::XmlList::eSetCreate);
    }
    return body;
}

Quarn::MsgResult MirrorCollector::handleEnumerate(Quarn::Msg const& msg)
{
    msg.reply(ENUMERATE_REPLY, mirrorPoints());
    return Quarn::eMsgResultHandled;
}

QList<DisStreamPtr> MirrorCollector::streams()
{
    QList<DisStreamPtr> out;
    for (DisStreamPtr const& stream : rules().streamList(source())) {
        if (stream->type() == DisStream::eMirror && boost::dynamic_pointer_cast<ReplayStream>(stream))
            out.append(stream);
    }
    return out;
}

ResyncTreePtr MirrorCollector::resyncTreeFor(unsigned osType, QString const& source)
{
    switch (osType) {
    case OS_WINDOWS:
        return boost::make_shared<ResyncTree>(source, QLatin1Char('\\'), Qt::CaseInsensitive);
    case OS_LINUX:
        // A Linux tree is rooted at "/", case-sensitive.
        return boost::make_shared<ResyncTree>(QStringLiteral("/"), QLatin1Char('/'), Qt::CaseSensitive);
    default:
        return ResyncTreePtr();
    }
}

DataSinkPtr MirrorCollector::createDataSink(QString const& name, DisStreamPtr const& stream, LogListPtr const& logList)
{
    ReplayStreamPtr const replay = boost::dynamic_pointer_cast<ReplayStream>(stream);
    if (!replay || replay->type() != DisStream::eMirror)
        return DataSinkPtr();
    MIRROR_TRACE(TraceTesting, << "Create data sink thread for" << source().fullName() << replay->source() << "to"
                               << replay->target() << "for store" << replay->storeName());
    ResyncTreePtr const tree = resyncTreeFor(replay->sourceOsType(), replay->source());
    if (!tree) {
        MIRROR_TRACE(TraceAlways, << "No mirror for a source of OS type" << replay->sourceOsType());
        return DataSinkPtr();
    }
    // The port acts only beneath the volumes' backing directories.
    if (!Mirror::onMirrorVolume(replay->target())) {
        MIRROR_TRACE(TraceAlways, << "Mirror point is on no volume of this machine" << replay->target());
        Quarn::Log* const log = Quarn::Context::logging();
        if (log != nullptr) {
            log->initialiseMessage(QStringLiteral("Mirror"), eLogLevelFailure, Quarn::Log::Attributes())
                << QStringLiteral("The mirror point %1s is on no volume of this machine") << replay->target();
            log->sendMessage();
        }
        return DataSinkPtr();
    }
    return boost::make_shared<Mirror>(dispatcher(), name, replay, logList, tree);
}
