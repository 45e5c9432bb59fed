// The repository message channel of the real store: msg_helper contexts
// stand in for the repository (its set-up of the channel) and for a
// catalogue component (its requests), and the test reads what reaches the
// receiving end of the file channel.
#include "replication/catalogstore/store/repositorymessages.h"
#include "replication/catalogstore/store/tests/catalogstoretest.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msghandlerattached.h"

#include <QtEndian>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

using namespace CatalogStoreTest;

namespace {

QString const REFUSED = QStringLiteral("Refused a repository request that is not one");

QByteArray request(quint32 operation, int size)
{
    QByteArray bytes(size, 'h');
    qToLittleEndian<quint32>(operation, bytes.data());
    return bytes;
}

// The store's answer to a request of those bytes: -1 without an answer, else
// whether it was handed on.
int handOn(HubLineProgram& component, QByteArray const& bytes)
{
    Quarn::XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("msg_data"), bytes, Quarn::XmlList::eSetModify);
    Quarn::XmlList const reply = ask(component, QStringLiteral("MdsReposMsgMsg"), body, QStringLiteral("MdsReposMsgReply"));
    bool success = false;
    if (!reply.isValid() || !reply.get(success, QStringLiteral("msg_success")))
        return -1;
    return success ? 1 : 0;
}

} // namespace

TEST(RepositoryMessages, RequestsTheRepositoryCarriesOut)
{
    struct {
        quint32 operation;
        int size;
        bool request;
    } const cases[] = {{1, 36, true},   {3, 36, true},   {4, 60, true},   {2, 36, false}, {0, 36, false},
                       {5, 36, false},  {1, 35, false},  {1, 20, false},  {1, 32768, true}, {1, 32769, false}};
    for (auto const& c : cases)
        EXPECT_EQ(RepositoryMessages::isRequest(request(c.operation, c.size)), c.request) << c.operation << " " << c.size;
    EXPECT_FALSE(RepositoryMessages::isRequest(QByteArray()));
}

TEST(RepositoryMessages, RequestsReachTheRepositorysChannel)
{
    if (!javaAvailable())
        GTEST_SKIP() << "No Java or no search server in this build";
    StoreNode store;
    ASSERT_TRUE(store.startWithoutRepository());
    HubLineProgram repository;
    HubLineProgram component;
    ASSERT_TRUE(attachRepository(store, repository));
    ASSERT_TRUE(attachHelper(store, component));

    // Before the channel exists nothing is handed on, and only the
    // repository's own context may set it up.
    EXPECT_EQ(handOn(component, request(1, 36)), 0);
    send(component, QStringLiteral("CatalogStoreRequestChannelReq"), HubNode::emptyList(), QStringLiteral("x1"));
    EXPECT_TRUE(waitForTrace(store, QStringLiteral("Refused 'CatalogStoreRequestChannelReq'")));

    Quarn::XmlList const offered = ask(repository, QStringLiteral("CatalogStoreRequestChannelReq"),
                                       HubNode::emptyList(), QStringLiteral("CatalogStoreRequestChannelReply"));
    Quarn::XmlList details = HubNode::emptyList();
    ASSERT_TRUE(offered.isValid() && offered.get(details, QStringLiteral("Details")));
    NodeContext context(store.node());
    ASSERT_TRUE(context.isValid());
    Quarn::Datachannel receiver(boost::make_shared<Quarn::MsgCondition>(), details, Quarn::Authorization());
    ASSERT_TRUE(receiver.isValid());
    Quarn::XmlList complete = HubNode::emptyList();
    complete.set(QStringLiteral("Details"), receiver.receiveDetails(), Quarn::XmlList::eSetModify);
    send(repository, QStringLiteral("CatalogStoreRequestChannelComplete"), complete, QStringLiteral("x2"));
    ASSERT_TRUE(waitForTrace(store, QStringLiteral("Repository message channel connected")));

    // Each request is one buffer holding exactly its bytes.
    QByteArray const release = request(1, 36);
    QByteArray const update = request(4, 60);
    EXPECT_EQ(handOn(component, release), 1);
    EXPECT_EQ(handOn(component, update), 1);
    for (QByteArray const& expected : {release, update}) {
        quint64 waiting = 0;
        ASSERT_EQ(receiver.availableBufferCount(waiting), Quarn::Datachannel::eOk);
        ASSERT_GT(waiting, 0u);
        void const* data = nullptr;
        unsigned size = 0;
        ASSERT_EQ(receiver.getReceiveBuffer(data, size), Quarn::Datachannel::eOk);
        EXPECT_EQ(QByteArray(static_cast<char const*>(data), static_cast<qsizetype>(size)), expected);
        receiver.releaseBuffer();
    }

    // Operation 2, a short request and one past a buffer are refused and
    // logged; nothing reaches the channel.
    EXPECT_EQ(handOn(component, request(2, 36)), 0);
    EXPECT_EQ(handOn(component, request(1, 20)), 0);
    EXPECT_EQ(handOn(component, request(3, 32769)), 0);
    ASSERT_TRUE(store.waitForEntry(REFUSED, 3));
    EXPECT_EQ(store.entry(REFUSED).muiLevel, 4u);
    quint64 waiting = 1;
    ASSERT_EQ(receiver.availableBufferCount(waiting), Quarn::Datachannel::eOk);
    EXPECT_EQ(waiting, 0u);

    // A completion without details is logged; the store goes on.
    send(repository, QStringLiteral("CatalogStoreRequestChannelComplete"), HubNode::emptyList(), QStringLiteral("x3"));
    ASSERT_TRUE(store.waitForEntry(QStringLiteral("Failed to get repository message channel details")));
    EXPECT_EQ(handOn(component, request(3, 36)), 1);
    EXPECT_NE(store.storePid(), 0);
    receiver.close();
    EXPECT_TRUE(store.stop());
}
