/*
 * Pins the option text that LogFields::options() gives for each log field and tag, and which names
 * isKeeperField() accepts. The first test compares the raw texts; the second reads three of them
 * back through the accessors, so that a text and its meaning are checked apart. A changed option
 * text therefore has to be changed in the table here as well.
 */
#include "logkeeper/logfields.h"

#include <gtest/gtest.h>

namespace {

struct OptionCase {
    char const* field;
    char const* options;
};

// The option texts the search server is given for each field and tag.
TEST(LogFields, OptionsOfFieldsAndTags)
{
    Quarn::LuceneComm::FieldOptions const options = LogFields::options();
    OptionCase const cases[] = {
        {"SequenceNumber", "A1V2N"},
        {"MasterDate", "A1V3N"},
        {"LocalDate", "A1V3N"},
        {"Source", "A1"},
        {"Category", "A2"},
        {"Level", "A1V4"},
        {"Log", "A4"},
        {"Acked", "A1V5"},
        {"Attachments", "A1V5"},
        {"ContextFileList", ""},
        {"TokenInfo", ""},
        {"Immutable", "A1V5"},
        {"Historical", "V5"},
        {"BuildNumber", ""},
        {"ErrorClear", "A4"},
        {"LogTagAuditUserAction", "A2"},
        {"LogTagAuditUserName", "A4"},
        {"LogTagAuditProcess", "A2"},
        {"LogTagAuditOpTime", "A1V3N"},
        {"LogTagAuditFileLocation", "A8"},
        {"LogTagAuditFileLocationElements", "A6U"},
        {"LogTagAuditNewFileLocation", "A8"},
        {"LogTagAuditNewFileLocationElements", "A6U"},
        {"LogTagProxyStoreMachine", "A1"},
        {"LogTagProxyStoreProcName", "A4"},
        {"LogTagProxyStoreAction", "A1V4"},
        {"LogTagRestoreInstigator", "A4"},
        {"LogTagGroupName", "A2"},
        {"LogTagGroupNode", "A1"},
        {"LogTagGroupAction", "A1"},
        {"LogTagProcessName", "A2"},
        {"LogTagProcessState", "A1"},
        {"LogTagImmutable", "A1V5"},
        // Fields and tags without options of their own take the default.
        {"LogTagResyncSource", "A3"},
        {"LogTagResyncReason", "A3"},
        {"AnyOtherItem", "A3"},
        {"AuditOpTime", "A3"},
    };
    // The lookup goes by the whole name: LogTagAuditOpTime has A1V3N, while AuditOpTime without
    // its prefix falls back to the default A3.
    for (OptionCase const& c : cases)
        EXPECT_EQ(options.options(QString::fromLatin1(c.field)).options(), QString::fromLatin1(c.options)) << c.field;
    // The cast reaches the options() that takes no argument. Its text is the default that names
    // without options of their own were given above.
    EXPECT_EQ(static_cast<Quarn::LuceneComm::Options const&>(options).options(), QStringLiteral("A3"));
}

TEST(LogFields, OptionsReadAsTheServerReadsThem)
{
    Quarn::LuceneComm::FieldOptions const options = LogFields::options();
    // SequenceNumber has A1V2N. Read part by part, A1 gives the simple analyzer, V2 the 64-bit
    // integer and N the numeric flag.
    Quarn::LuceneComm::Options const sequence = options.options(LogFields::SEQUENCE_NUMBER);
    EXPECT_EQ(sequence.value(), Quarn::LuceneComm::eValueInt64);
    EXPECT_EQ(sequence.analyzer(), Quarn::LuceneComm::eAnalyzerSimple);
    EXPECT_TRUE(sequence.numeric());
    // V5 has neither an A part nor an N, so the analyzer reads as none and the field as not
    // numeric.
    Quarn::LuceneComm::Options const historical = options.options(LogFields::HISTORICAL);
    EXPECT_EQ(historical.value(), Quarn::LuceneComm::eValueBoolean);
    EXPECT_EQ(historical.analyzer(), Quarn::LuceneComm::eAnalyzerNone);
    EXPECT_FALSE(historical.numeric());
    // A6U has no V part, and the value kind then reads as a string.
    Quarn::LuceneComm::Options const elements = options.options(QStringLiteral("LogTagAuditFileLocationElements"));
    EXPECT_EQ(elements.analyzer(), Quarn::LuceneComm::eAnalyzerUnixPath);
    EXPECT_EQ(elements.value(), Quarn::LuceneComm::eValueString);
}

TEST(LogFields, KeeperFilledFields)
{
    for (char const* name : {"SequenceNumber", "MasterDate", "Acked", "Attachments", "ContextFileList", "TokenInfo",
                             "ErrorClear", "Immutable"})
        EXPECT_TRUE(LogFields::isKeeperField(QString::fromLatin1(name))) << name;
    // The match is exact. The lower-case form of an accepted name fails, and LogTagImmutable is
    // not taken for Immutable.
    for (char const* name : {"Source", "Category", "Level", "LocalDate", "Historical", "BuildNumber", "Log",
                             "LogTagImmutable", "sequencenumber", ""})
        EXPECT_FALSE(LogFields::isKeeperField(QString::fromLatin1(name))) << name;
}

} // namespace
