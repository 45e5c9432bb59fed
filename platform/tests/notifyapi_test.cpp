/*
 * Plays both sides of the supervisor notification protocol in one process: a listener provides an
 * address, messages are sent to it, and they are read back with the sender's pid. Address forms
 * that can't be used and an address without a listener are checked by their error numbers.
 */
#include "platform/notifyapi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

using namespace Quarn::Platform;

TEST(NotifyApi, ListenerHearsTheSenderAndItsProcess)
{
    NotifyListener listener;
    ASSERT_TRUE(listener.isValid());
    // The leading @ marks a name in Linux's abstract socket namespace, which has no file; a name
    // has to follow it.
    ASSERT_TRUE(listener.address().startsWith(QLatin1Char('@')));
    ASSERT_GT(listener.address().size(), 1);

    QByteArray text;
    unsigned pid = 0;
    // Nothing has been sent yet, so a wait of zero must come back as a timeout.
    EXPECT_EQ(listener.receive(0, text, pid), NotifyListener::eTimeout);
    unsigned error = 0;
    ASSERT_TRUE(notifySupervisor(listener.address(), "READY=1\nSTATUS=Running", error)) << error;
    // Both messages are queued before the first is received, which shows that they stay separate
    // and in order.
    ASSERT_TRUE(notifySupervisor(listener.address(), "STOPPING=1", error)) << error;
    ASSERT_EQ(listener.receive(10000, text, pid), NotifyListener::eReceived);
    EXPECT_EQ(text, QByteArray("READY=1\nSTATUS=Running"));
    EXPECT_EQ(pid, static_cast<unsigned>(::getpid()));
    ASSERT_EQ(listener.receive(10000, text, pid), NotifyListener::eReceived);
    EXPECT_EQ(text, QByteArray("STOPPING=1"));
}

TEST(NotifyApi, AddressesOfOtherFormsAreRefused)
{
    // The first four are neither an absolute path nor @ with a name. The last two have a valid
    // form, but their 201 characters exceed the 108 bytes a Unix socket address holds on Linux.
    struct Case {
        QString address;
        unsigned error;
    } const cases[] = {
        {QString(), EAFNOSUPPORT},
        {QStringLiteral("@"), EAFNOSUPPORT},
        {QStringLiteral("relative/socket"), EAFNOSUPPORT},
        {QStringLiteral("vsock:2:1234"), EAFNOSUPPORT},
        {QStringLiteral("/") + QString(200, QLatin1Char('x')), ENAMETOOLONG},
        {QStringLiteral("@") + QString(200, QLatin1Char('x')), ENAMETOOLONG},
    };
    for (Case const& c : cases) {
        unsigned error = 0;
        EXPECT_FALSE(notifySupervisor(c.address, "READY=1", error)) << c.address.toStdString();
        EXPECT_EQ(error, c.error) << c.address.toStdString();
    }
    // A well-formed address nobody listens at.
    unsigned error = 0;
    EXPECT_FALSE(notifySupervisor(QStringLiteral("@quarn-test-nobody-listens-here"), "READY=1", error));
    EXPECT_EQ(error, static_cast<unsigned>(ECONNREFUSED));
}
