#include "logkeeper/logcomposer.h"

#include "baselibrary/buffer.h"
#include "baselibrary/context.h"
#include "baselibrary/machinename.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using Quarn::XmlList;

// The master date is the one value of a composed record that comes from the
// clock; the golden forms stand "DDDDDDDDDD" in its place.
QByteArray const DATE_MARK("DDDDDDDDDD");

// One fixed record as a hub's logger forwards it: a quote, a backslash and a
// two-byte character in its text, a level of 4.
class GoldenRecordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        XmlList body;
        body.set(QStringLiteral("Category"), QStringLiteral("Disk"), XmlList::eSetCreate);
        body.set(QStringLiteral("Level"), 4u, XmlList::eSetCreate);
        body.set(QStringLiteral("Arg"), QStringLiteral("Say \"hi\" \\ %1m"), XmlList::eSetCreate);
        body.set(QStringLiteral("%1m"), QString::fromUtf8("\xc3\xa9"), XmlList::eSetCreate);
        body.set(QStringLiteral("Source"), QStringLiteral("node1@m1"), XmlList::eSetCreate);
        body.set(QStringLiteral("LocalDate"), 1700000000u, XmlList::eSetCreate);
        composer.sequence(6);
        record = composer.writeLog(body, Quarn::MsgAddress(Quarn::MachineName(QStringLiteral("node1@m1")),
                                                           QStringLiteral("HubLogger"), QString()));
        date = record.row.value(nullptr, QStringLiteral("MasterDate")).toUtf8();
        ASSERT_EQ(date.size(), DATE_MARK.size());
    }

    // bytes with the record's master date, found exactly once, marked.
    QByteArray marked(QByteArray bytes) const
    {
        EXPECT_EQ(bytes.count(date), 1) << bytes.toStdString();
        return bytes.replace(date, DATE_MARK);
    }

    QTemporaryDir dir;
    LogComposer composer{dir.path()};
    LogComposer::Record record;
    QByteArray date;
};

// The clauses of the add command handed to the search server, as UTF-8.
TEST_F(GoldenRecordTest, AddCommandBytes)
{
    QByteArray const golden(",Fd(\"SequenceNumber\",\"7\"),Fd(\"MasterDate\",\"DDDDDDDDDD\"),"
                            "Fd(\"Category\",\"Disk\"),Fd(\"Level\",\"04\"),Fd(\"Source\",\"node1@m1\"),"
                            "Fd(\"LocalDate\",\"1700000000\"),Fd(\"Immutable\",\"0\"),Fd(\"Acked\",\"0\"),"
                            "Fd(\"Log\",\"Say \\\"hi\\\" \\\\ '\xc3\xa9'\"),Fd(\"Attachments\",\"0\"),"
                            "Fd(\"TokenInfo\",\"%1m:11:3\")");
    Quarn::LuceneComm::Command const& command = record.request.command();
    EXPECT_EQ(command.returnClause(), QString());
    EXPECT_EQ(marked((command.clauseList() + command.returnClause()).toUtf8()), golden);
}

// The live row as readers and the notification handler receive it: one
// result, its field count, then each name and value with a little-endian
// length word before its UTF-8 bytes.
TEST_F(GoldenRecordTest, PackedLiveRowBytes)
{
    static char const bytes[] = "\x01\x00\x00\x00"
                                "\x0b\x00\x00\x00"
                                "\x0e\x00\x00\x00SequenceNumber\x01\x00\x00\x00"
                                "7"
                                "\x0a\x00\x00\x00MasterDate\x0a\x00\x00\x00"
                                "DDDDDDDDDD"
                                "\x08\x00\x00\x00"
                                "Category\x04\x00\x00\x00"
                                "Disk"
                                "\x05\x00\x00\x00Level\x01\x00\x00\x00"
                                "4"
                                "\x06\x00\x00\x00Source\x08\x00\x00\x00node1@m1"
                                "\x09\x00\x00\x00LocalDate\x0a\x00\x00\x00"
                                "1700000000"
                                "\x09\x00\x00\x00Immutable\x01\x00\x00\x00"
                                "0"
                                "\x05\x00\x00\x00"
                                "Acked\x01\x00\x00\x00"
                                "0"
                                "\x03\x00\x00\x00Log\x0f\x00\x00\x00Say \"hi\" \\ '\xc3\xa9'"
                                "\x0b\x00\x00\x00"
                                "Attachments\x01\x00\x00\x00"
                                "0"
                                "\x09\x00\x00\x00TokenInfo\x08\x00\x00\x00%1m:11:3";
    QByteArray const golden(bytes, sizeof bytes - 1);
    Quarn::Results live;
    live.add(record.row);
    boost::shared_ptr<Quarn::Buffer> const packed = live.pack();
    ASSERT_TRUE(packed);
    QByteArray const sent(reinterpret_cast<char const*>(packed->data()), static_cast<qsizetype>(packed->size()));
    EXPECT_EQ(marked(sent).toHex(' ').toStdString(), golden.toHex(' ').toStdString());

    // What a reader sends on is the same bytes.
    Quarn::Results forwarded;
    ASSERT_TRUE(forwarded.unpack(packed));
    boost::shared_ptr<Quarn::Buffer> const again = forwarded.pack();
    ASSERT_TRUE(again);
    EXPECT_EQ(QByteArray(reinterpret_cast<char const*>(again->data()), static_cast<qsizetype>(again->size())), sent);
}

} // namespace
