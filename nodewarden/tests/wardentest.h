#ifndef NODEWARDEN_TESTS_WARDENTEST_H
#define NODEWARDEN_TESTS_WARDENTEST_H

// A home of its own and a scripted hub for each test of the node manager's
// parts: the test's thread is an attached context (the machine
// "testmachine"), messages that the parts send to the hub or to other
// contexts reach the scripted hub's inbox, and the test plays incoming
// messages from any sender into its own queue and dispatches them.

#include "nodewarden/wardenthread.h"

#include "baselibrary/authorization.h"
#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/tests/testhub.h"
#include "baselibrary/xmllist.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>

#include <gtest/gtest.h>

#include <memory>

inline Quarn::XmlList emptyList()
{
    Quarn::XmlList list;
    list.clear();
    return list;
}

// A list of "Address" (or other) string items.
inline Quarn::XmlList addressList(QStringList const& values, QString const& item = QStringLiteral("Address"))
{
    Quarn::XmlList list = emptyList();
    for (QString const& value : values)
        list.set(item, value, Quarn::XmlList::eSetCreate);
    return list;
}

// The string values of the items of that name, in order.
inline QStringList stringsOf(Quarn::XmlList const& list, QString const& item)
{
    QStringList values;
    for (Quarn::XmlListIterator it = list.first(item); !it.isNull(); it.next(item))
        values.append(it.getString());
    return values;
}

// A file's text without the version element a save stamps on it.
inline QByteArray contentOf(QString const& path)
{
    Quarn::Config file(path, QString());
    QDomDocument document = file.getXmlDoc();
    QDomElement version = document.documentElement().firstChildElement(Quarn::Config::VERSION_ELEMENT);
    if (!version.isNull())
        document.documentElement().removeChild(version);
    return file.toBinary();
}

inline QByteArray readFile(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class WardenHubTest : public ::testing::Test {
public:
    // The suite key of the test's home (every install and probe post is
    // signed with it).
    static inline QByteArray const SUITE_KEY =
        QByteArray::fromHex("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");

protected:
    static inline QString const LOCAL = QStringLiteral("testmachine");

    void SetUp() override
    {
        ASSERT_TRUE(mEnvironment.isValid());
        ASSERT_TRUE(mHub.isValid());
        mEnvironment.usePort(mHub.port());
        ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::config()));
        QFile key(configPath(QStringLiteral("suitekey")));
        ASSERT_TRUE(key.open(QIODevice::WriteOnly | QIODevice::Truncate));
        key.write(SUITE_KEY.toHex());
        key.close();
        key.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        setWorkerContextsStandalone(true);
    }

    void TearDown() override
    {
        mContext.reset();
        setWorkerContextsStandalone(false);
    }

    // Attaches the test's thread; call after writing the files the parts read.
    void attach()
    {
        mContext.reset(new Quarn::Context(Quarn::Context::eContextAttached, Quarn::Context::eAttachOnce,
                                          QStringLiteral("Node Manager"), QStringLiteral("NodeWarden"),
                                          QStringLiteral("NodeWarden")));
        ASSERT_TRUE(*mContext);
        ASSERT_EQ(Quarn::Context::machineName().fullName(), LOCAL);
    }

    static QString configPath(QString const& name) { return Quarn::FixedPath::config() + QLatin1Char('/') + name; }

    static void writeConfig(QString const& name, Quarn::XmlList const& list)
    {
        QFile file(configPath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(list.toBinary());
    }

    // This machine's profile: its name, its master (none when empty) and
    // whether it was admitted, the master's addresses, its own.
    static void writeProfile(QString const& master, bool authorized, QStringList const& masterAddresses = {},
                             QStringList const& ownAddresses = {})
    {
        Quarn::XmlList machine = emptyList();
        machine.set(QStringLiteral("Name"), LOCAL, Quarn::XmlList::eSetModify);
        if (!ownAddresses.isEmpty())
            machine.set(QStringLiteral("NetDetails"), addressList(ownAddresses), Quarn::XmlList::eSetModify);
        Quarn::XmlList stanza = emptyList();
        if (!master.isEmpty())
            stanza.set(QStringLiteral("Master"), master, Quarn::XmlList::eSetModify);
        stanza.set(QStringLiteral("Authorized"), authorized, Quarn::XmlList::eSetModify);
        if (!masterAddresses.isEmpty())
            stanza.set(QStringLiteral("MasterNetDetails"), addressList(masterAddresses), Quarn::XmlList::eSetModify);
        Quarn::XmlList profile = emptyList();
        profile.set(QStringLiteral("Machine"), machine, Quarn::XmlList::eSetModify);
        profile.set(QStringLiteral("Quarn"), stanza, Quarn::XmlList::eSetModify);
        writeConfig(QStringLiteral("profile.cfg"), profile);
    }

    // Puts a message from `from` into the thread's own queue and handles it.
    static void play(Quarn::MsgAddress const& from, QString const& name, Quarn::XmlList const& body,
                     QString const& cookie = QString())
    {
        Quarn::Msg message(Quarn::Authorization(), from, Quarn::Context::address(), name, body);
        message.setCookie(cookie);
        ASSERT_TRUE(Quarn::Msg::requeue(QList<Quarn::Msg>{message}));
        Quarn::Msg::wait(0);
    }

    static Quarn::MsgAddress multiplexer() { return Quarn::MsgAddress(Quarn::MsgAddress::Multiplexer); }
    static Quarn::MsgAddress router() { return Quarn::MsgAddress(Quarn::MsgAddress::Router); }
    // Another context of this machine, and one of another machine.
    static Quarn::MsgAddress localContext(unsigned id = 555)
    {
        return Quarn::MsgAddress(Quarn::MachineName(LOCAL), id);
    }
    static Quarn::MsgAddress remoteContext(QString const& machine = QStringLiteral("far@0009"))
    {
        return Quarn::MsgAddress(Quarn::MachineName(machine), 555u);
    }

    // Everything that reached the hub until `name` (inclusive); false when
    // it did not come.
    bool nextAtHub(QString const& name, QuarnTest::TestHub::Received& found, long long timeoutMs = 10000)
    {
        Quarn::Msg::flush();
        QuarnTest::TestHub::Received received;
        while (mHub.next(received, timeoutMs)) {
            mtSeen.append(received);
            if (received.name == name) {
                found = received;
                return true;
            }
        }
        return false;
    }

    bool nextAtHub(QString const& name)
    {
        QuarnTest::TestHub::Received ignored;
        return nextAtHub(name, ignored);
    }

    // The names of what reached the hub within a short while.
    QStringList atHub(long long timeoutMs = 300)
    {
        Quarn::Msg::flush();
        QStringList names;
        QuarnTest::TestHub::Received received;
        while (mHub.next(received, timeoutMs)) {
            mtSeen.append(received);
            names.append(received.name);
        }
        return names;
    }

    QuarnTest::HubEnvironment mEnvironment;
    QuarnTest::TestHub mHub{QuarnTest::HubEnvironment::SECRET};
    std::unique_ptr<Quarn::Context> mContext;
    QList<QuarnTest::TestHub::Received> mtSeen;
};

#endif
