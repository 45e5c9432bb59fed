/*
 * Checks both ways of making a Writer::Request: one made from nothing is an empty record whose
 * command already has its field options, and one made from a Quarn::Msg keeps that message
 * readable by name and item.
 */
#include "logkeeper/writer.h"

#include "logkeeper/logkeepermessages.h"

#include <gtest/gtest.h>

namespace {

TEST(WriterRequest, NewRecordStartsEmptyWithTheLogOptions)
{
    Writer::Request const request;
    EXPECT_EQ(request.kind(), Writer::Request::eKindRecord);
    EXPECT_EQ(request.level(), 0u);
    EXPECT_EQ(request.source(), QString());
    EXPECT_EQ(request.command().clauseList(), QString());
    EXPECT_EQ(request.command().options(QStringLiteral("SequenceNumber")).options(), QStringLiteral("A1V2N"));
    EXPECT_EQ(request.command().options(QStringLiteral("LogTagGroupName")).options(), QStringLiteral("A2"));
    EXPECT_EQ(request.command().options(QStringLiteral("Other")).options(), QStringLiteral("A3"));
}

TEST(WriterRequest, MessageRequestCarriesTheMessage)
{
    Quarn::XmlList body;
    body.set(QStringLiteral("PurgeBeforeDate"), 100u, Quarn::XmlList::eSetCreate);
    Quarn::Msg const purge(Quarn::MsgAddress(), LogKeeperMessages::PURGE, body);
    Writer::Request const request(purge);
    // The kind matters to the write handler: a request of eKindRecord is written to the index,
    // while the others are told apart by their message's name.
    EXPECT_EQ(request.kind(), Writer::Request::eKindMessage);
    EXPECT_EQ(request.message().name(), QStringLiteral("Purge"));
    EXPECT_EQ(request.message().getUint32(nullptr, LogKeeperMessages::ITEM_PURGE_BEFORE_DATE), 100u);
}

} // namespace
