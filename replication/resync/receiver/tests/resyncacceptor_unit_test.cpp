// The receiver's own rules on what the sender may send, the sender's
// context name and the result lists of a validation.

#include "replication/resync/receiver/resyncacceptor.h"

#include <gtest/gtest.h>

TEST(ResyncAcceptorNames, OnlyPlainComponentsAreTaken)
{
    struct CaseS {
        char const* mpcName;
        bool mbName;
        bool mbPath;
    } const cases[] = {
        {"file", true, true},      {"", false, true},        {".", false, false},  {"..", false, false},
        {"../x", false, false},    {"a/b", false, true},     {"/src/a/", false, true},
        {"/src/../etc", false, false}, {"/src/./a", false, false}, {"..a", true, true}, {"a..", true, true},
    };
    for (CaseS const& c : cases) {
        QString const text = QString::fromUtf8(c.mpcName);
        EXPECT_EQ(ResyncAcceptor::plainName(text), c.mbName) << c.mpcName;
        EXPECT_EQ(ResyncAcceptor::plainPath(text), c.mbPath) << c.mpcName;
    }
    QString const withNul = QStringLiteral("a") + QChar(0) + QStringLiteral("b");
    EXPECT_FALSE(ResyncAcceptor::plainName(withNul));
    EXPECT_FALSE(ResyncAcceptor::plainPath(withNul));
}

TEST(ResyncAcceptorNames, TheSendersInstanceName)
{
    QString const program = QStringLiteral("resyncemitter");
    EXPECT_EQ(ResyncAcceptor::instanceName(program, QString()), QString());
    EXPECT_EQ(ResyncAcceptor::instanceName(program, QStringLiteral("repository-7")), QStringLiteral("resyncemitter-7"));
    EXPECT_EQ(ResyncAcceptor::instanceName(program, QStringLiteral("mirror-3")), QStringLiteral("resyncemitter-3"));
    EXPECT_EQ(ResyncAcceptor::instanceName(program, QStringLiteral("mirror-12")), QStringLiteral("resyncemitter-12"));
    EXPECT_EQ(ResyncAcceptor::instanceName(program, QStringLiteral("Store 4")), QStringLiteral("resyncemitter-Store 4"));
    EXPECT_EQ(ResyncAcceptor::instanceName(program, QStringLiteral("Repository-4")),
              QStringLiteral("resyncemitter-Repository-4"));
}

TEST(ResyncAcceptorLists, TwoHundredNamesThenOneMarker)
{
    QStringList list;
    for (int i = 1; i <= 200; ++i)
        EXPECT_EQ(ResyncAcceptor::addToFileList(list, QString::number(i), {}), i);
    EXPECT_EQ(list.last(), QStringLiteral("200"));
    EXPECT_EQ(ResyncAcceptor::addToFileList(list, QStringLiteral("201"), {}), 201);
    EXPECT_EQ(list.last(), QStringLiteral("File list has reached maximum size"));
    EXPECT_EQ(ResyncAcceptor::addToFileList(list, QStringLiteral("202"), {}), 201);

    QStringList details;
    ResyncAcceptor::addToFileList(details, QStringLiteral("a"), {QStringLiteral("size"), QStringLiteral("time")});
    EXPECT_EQ(details, (QStringList{QStringLiteral("a"), QStringLiteral("    size"), QStringLiteral("    time")}));
    EXPECT_EQ(ResyncAcceptor::fileListText({QStringLiteral("x"), QStringLiteral("y")}), QStringLiteral("x\ny\n"));
    EXPECT_EQ(ResyncAcceptor::fileListText({}), QString());
}
