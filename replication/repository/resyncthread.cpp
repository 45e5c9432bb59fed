#include "replication/repository/resyncthread.h"

#include "replication/repository/repositorytrace.h"

#include "replication/resync/receiver/resyncacceptor.h"

#include "baselibrary/context.h"

#include <QRegularExpression>

ResyncThread::ResyncThread(boost::shared_ptr<Manager> const& manager, QString const& name,
                           Quarn::Msg const& message, boost::shared_ptr<FileIO> const& fileIO)
    : Manager::Thread(manager, name, Quarn::Context::eContextAttached, CONTEXT_FLAGS, QString(), QString()),
      moMessage(message), mpoFileIO(fileIO)
{
}

bool ResyncThread::hasReceiver()
{
    return true;
}

void ResyncThread::threadMain()
{
    unsigned status = 0;
    {
        // The session holds the file I/O only while it lives; this thread's
        // reference goes with it, so the store's validation instance and
        // open file are released when the session ends, however it ended.
        ResyncAcceptor acceptor(moMessage, mpoFileIO);
        mpoFileIO.reset();
        acceptor.run();
        status = acceptor.status();
    }
    REPOSITORY_TRACE(TraceNormal, << "Resynchronisation receiver" << moMessage.name() << "ended with" << status);
}

QString ResyncThread::threadName(QString const& streamName, bool exchange)
{
    static QRegularExpression const PREFIX(QStringLiteral("^repository"));
    QString name = streamName;
    return name.replace(PREFIX, exchange ? QStringLiteral("resyncacceptorexchange") : QStringLiteral("resyncacceptor"));
}

Quarn::Msg ResyncThread::request(Quarn::XmlList const& body, bool exchange)
{
    Quarn::XmlList parameters = body;
    if (exchange)
        parameters.set(QStringLiteral("Sender"), EXCHANGE_SENDER, Quarn::XmlList::eSetModify);
    return Quarn::Msg(Quarn::Context::address(), REQUEST, parameters);
}
