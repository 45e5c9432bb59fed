#include "rulesbuilder/dataclassification.h"
#include "rulesbuilder/dataoperation.h"

#include "rulesbuildertest.h"

#include <initializer_list>
#include <utility>
#include <vector>

using namespace RulesBuilderTest;

namespace {

using Widget = std::pair<char const*, char const*>; // name, value

struct Box {
    char const* mpcDefaultName;
    std::vector<Widget> mtWidgets;
};

QString node(int id, Box const& box, bool linkBefore, bool linkAfter)
{
    QString text = QStringLiteral("<Node defaultname=\"%1\" name=\"n%2\"><Id value=\"%2\"/>")
                       .arg(QString::fromLatin1(box.mpcDefaultName))
                       .arg(id);
    if (linkBefore)
        text += QStringLiteral("<Connection direction=\"to\" type=\"AND\" id=\"%1\"/>").arg(id - 1);
    if (linkAfter)
        text += QStringLiteral("<Connection direction=\"from\" type=\"AND\" id=\"%1\"/>").arg(id + 1);
    text += QStringLiteral("<DetailsScreen><UiValues><Attributes>");
    for (Widget const& widget : box.mtWidgets)
        text += QStringLiteral("<%1 type=\"W\" value=\"%2\"/>").arg(QString::fromLatin1(widget.first),
                                                                   QString::fromUtf8(widget.second));
    return text + QStringLiteral("</Attributes></UiValues></DetailsScreen></Node>");
}

// One chain of boxes with ids 1..n.
QString chain(std::vector<Box> const& boxes, int firstId = 1)
{
    QString text;
    for (std::size_t i = 0; i < boxes.size(); ++i)
        text += node(firstId + static_cast<int>(i), boxes[i], i > 0, i + 1 < boxes.size());
    return text;
}

class DataOperationTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mDir.isValid()); }

    QStringList read(QString const& nodes, int filterType = DataClassification::eFilterFileSystem)
    {
        QString const path = mDir.filePath(QStringLiteral("ops.opr"));
        EXPECT_TRUE(writeText(path, (QStringLiteral("<Ops>") + nodes + QStringLiteral("</Ops>")).toUtf8()));
        mOperation = std::make_unique<DataOperation>(path, filterType, &mCompiler);
        return reported([&] { mCount = mOperation->read(); });
    }

    QString action(char const* operation) const
    {
        for (int i = 0; i < mOperation->actionCount(); ++i) {
            if (mOperation->actionAt(i).msOperation == QLatin1String(operation))
                return mOperation->actionAt(i).msAction;
        }
        return QString();
    }

    QStringList actionNames() const
    {
        QStringList names;
        for (int i = 0; i < mOperation->actionCount(); ++i)
            names.append(mOperation->actionAt(i).msOperation);
        return names;
    }

    QTemporaryDir mDir;
    Compiler mCompiler{1};
    std::unique_ptr<DataOperation> mOperation;
    int mCount = -1;
};

} // namespace

TEST_F(DataOperationTest, KindsFollowTheDefaultNameExactly)
{
    struct Kind {
        char const* mpcName;
        int miKind;
        char const* mpcDisplay;
    };
    Kind const kinds[] = {{"Version", 1, "version"},       {"Cdp", 2, "CDP"},
                          {"Mirror", 3, "replicate"},      {"Backup", 4, "backup"},
                          {"Block", 5, "block"},           {"Index", 6, "index"},
                          {"Log", 7, "track"},             {"Shred", 8, "shred"},
                          {"Classification Tag", 9, "classify"}, {"Local Snapshot", 10, "local snapshot"},
                          {"Version ", 0, "unknown"},      {"version", 0, "unknown"}};
    for (Kind const& kind : kinds) {
        EXPECT_EQ(DataOperation::operationKindFromName(QString::fromLatin1(kind.mpcName)), kind.miKind) << kind.mpcName;
        EXPECT_EQ(DataOperation::operationKindName(kind.miKind), QString::fromLatin1(kind.mpcDisplay));
    }
    EXPECT_EQ(lines(read(chain({{"Version ", {}}}))),
              QStringLiteral("Error 10035: Policy 'ops' contains an unsupported data operation"));
    EXPECT_EQ(mCount, 1);
    EXPECT_EQ(mOperation->operationCount(), 0);
}

TEST_F(DataOperationTest, AccessLevelsCombineToTheStronger)
{
    QStringList const levels = {"log_nothing", "log_access", "log_stats", "log_changed", "log_changed_and_location",
                                "log_changed_and_data", "block_operation"};
    for (qsizetype i = 0; i < levels.size(); ++i) {
        for (qsizetype j = 0; j < levels.size(); ++j)
            EXPECT_EQ(DataOperation::combineAction(levels[i], levels[j]), levels[std::max(i, j)])
                << qPrintable(levels[i]) << " " << qPrintable(levels[j]);
    }
    EXPECT_EQ(DataOperation::combineAction(QStringLiteral("odd"), QStringLiteral("log_access")),
              QStringLiteral("log_access"));
}

TEST_F(DataOperationTest, ASecondChainIsIgnoredWithAWarning)
{
    EXPECT_EQ(lines(read(chain({{"Index", {{"metaDataCheckBox", "Checked"}}}}) +
                         chain({{"Mirror", {{"syncRadio", "Checked"}}}}, 5))),
              withHint(QStringLiteral("Warning 10038: Data operations 'ops' contains alternate operations")));
    EXPECT_EQ(mCount, 1);
    ASSERT_EQ(mOperation->operationCount(), 1);
    EXPECT_EQ(mOperation->operationAt(0).meKind, eOperationIndex);
    IndexParamsT const index = boost::any_cast<IndexParamsT>(mOperation->operationAt(0).moParams);
    EXPECT_TRUE(index.mbMetaData);
    EXPECT_FALSE(index.mbFileName);
    EXPECT_FALSE(mOperation->replicates());
}

TEST_F(DataOperationTest, ASecondCommsModeSkipsItsBox)
{
    EXPECT_EQ(lines(read(chain({{"Version", {{"journaledRadio", "Checked"}, {"titleLineEdit", "V"}}},
                                {"Mirror", {{"syncRadio", "Checked"}}}}))),
              withHint(QStringLiteral("Error 10033: Data operations in policy 'ops' have incompatible 'Type' (comms "
                                      "mode) selections")));
    EXPECT_EQ(mCount, 2);
    ASSERT_EQ(mOperation->operationCount(), 1);
    EXPECT_EQ(mOperation->operationAt(0).msTitle, QStringLiteral("V"));
    EXPECT_EQ(mOperation->operationAt(0).miId, 1);
    EXPECT_EQ(mOperation->commsMode(), eCommsJournaled);
    EXPECT_TRUE(mOperation->replicates());
    EXPECT_EQ(mOperation->actionCount(), 20);
    for (int i = 0; i < mOperation->actionCount(); ++i) {
        EXPECT_EQ(mOperation->actionAt(i).msAction, QStringLiteral("log_changed_and_data"));
        EXPECT_EQ(mOperation->actionAt(i).meMode, eCommsJournaled);
    }
}

TEST_F(DataOperationTest, BlockOnExchangeDataAddsNothingButKeepsItsFlags)
{
    EXPECT_EQ(lines(read(chain({{"Block", {{"writeCheckBox", "Checked"}, {"logCheckBox", "Checked"}}}}),
                         DataClassification::eFilterExchange)),
              QStringLiteral("Error 10162: Block operation not supported with Exchange data\n"
                             "Error 10032: Blocking data operation in policy 'ops' contains no blocked operations"));
    EXPECT_EQ(mOperation->operationCount(), 1);
    EXPECT_EQ(mOperation->actionCount(), 0);
    EXPECT_TRUE(mOperation->blocksWrite());
    EXPECT_FALSE(mOperation->blocksAll());
    bool blocked = false, c = false, w = false, a = false, r = false, d = false, m = false;
    EXPECT_TRUE(mOperation->loggingFlags(blocked, c, w, a, r, d, m));
    EXPECT_TRUE(blocked);

    EXPECT_EQ(lines(read(chain({{"Log", {{"writeCheckBox", "Checked"}}}}), DataClassification::eFilterExchange)),
              QStringLiteral("Error 10163: Track operation not supported with Exchange data\n"
                             "Error 10034: Tracking data operation in policy 'ops' contains no logged operations"));
    EXPECT_FALSE(mOperation->loggingFlags(blocked, c, w, a, r, d, m));
}

TEST_F(DataOperationTest, BlockingLeavesFollowedOperationsAtAccessAndTrackingDoesNotLowerThem)
{
    EXPECT_TRUE(read(chain({{"Block", {{"readCheckBox", "Checked"}, {"writeCheckBox", "Checked"}}},
                            {"Log", {{"readCheckBox", "Checked"}}}}))
                    .isEmpty());
    for (char const* seen : {"open", "close", "create"})
        EXPECT_EQ(action(seen), QStringLiteral("log_access")) << seen;
    for (char const* blocked : {"read", "write", "getattr", "setattr", "unlink", "removeea"})
        EXPECT_EQ(action(blocked), QStringLiteral("block_operation")) << blocked;
    EXPECT_EQ(actionNames(),
              QStringList({"open", "close", "read", "getattr", "getea", "getquota", "getsecurity", "getvolumeinfo",
                           "getfsctl", "create", "setattr", "setfsctl", "setsecurity", "write", "writepath", "rename",
                           "truncate", "symlink", "link", "unlink", "rmdir", "setea", "removeea", "setquota",
                           "setvolumeinfo"}));
    EXPECT_TRUE(mOperation->blocksWrite());
    EXPECT_FALSE(mOperation->blocksAll());
    EXPECT_EQ(mOperation->commsMode(), eCommsAsync);
}

TEST_F(DataOperationTest, ALocalSnapshotLogsNothingUntilSomethingElseAsks)
{
    EXPECT_TRUE(read(chain({{"Local Snapshot", {{"snapshotCheckBox", "Checked"}}}})).isEmpty());
    EXPECT_EQ(mOperation->actionCount(), 20);
    EXPECT_EQ(action("setfsctl"), QStringLiteral("log_nothing"));
    EXPECT_FALSE(mOperation->replicates());
    EXPECT_EQ(mOperation->commsMode(), eCommsAsync);
    ReplicationParamsT const params = boost::any_cast<ReplicationParamsT>(mOperation->operationAt(0).moParams);
    EXPECT_TRUE(params.mbSnapshot);

    EXPECT_TRUE(read(chain({{"Local Snapshot", {}}, {"Log", {{"moveCheckBox", "Checked"}}}})).isEmpty());
    EXPECT_EQ(action("rename"), QStringLiteral("log_access"));
    EXPECT_EQ(action("write"), QStringLiteral("log_nothing"));
    for (int i = 0; i < mOperation->actionCount(); ++i)
        EXPECT_EQ(mOperation->actionAt(i).meMode, eCommsAsync);
}

TEST_F(DataOperationTest, ReplicationSettingsAreRead)
{
    EXPECT_TRUE(read(chain({{"Backup", {{"retVersionsRadio", "Checked"}, {"retSpinBox", "7"}, {"RPOSpinBox", "x"},
                                        {"scheduleComboBox", "Weekends"}, {"RTOOffTapeRadio", "Checked"}}}}))
                    .isEmpty());
    ReplicationParamsT params = boost::any_cast<ReplicationParamsT>(mOperation->operationAt(0).moParams);
    EXPECT_EQ(params.msRetentionType, QStringLiteral("Version"));
    EXPECT_EQ(params.msRetentionUnits, QStringLiteral("Versions"));
    EXPECT_EQ(params.muiRetentionCount, 7u);
    EXPECT_EQ(params.msRpoType, QStringLiteral("Realtime"));
    EXPECT_EQ(params.muiRpoCount, 0u);
    EXPECT_TRUE(params.msRpoUnits.isEmpty());
    EXPECT_EQ(params.msRto, QStringLiteral("OfflineTape"));
    EXPECT_EQ(params.msSchedule, QStringLiteral("Weekends"));
    EXPECT_FALSE(params.mbSnapshot);
    EXPECT_EQ(mOperation->commsMode(), eCommsAsync);

    EXPECT_TRUE(read(chain({{"Cdp", {{"syncRadio", "Checked"}, {"retMonthsRadio", "Checked"}, {"retSpinBox", "2"},
                                     {"RPOMinsRadio", "Checked"}, {"RPOSpinBox", "15"}, {"scheduleComboBox", "Anytime"}}}}))
                    .isEmpty());
    params = boost::any_cast<ReplicationParamsT>(mOperation->operationAt(0).moParams);
    EXPECT_EQ(params.msRetentionType, QStringLiteral("Time"));
    EXPECT_EQ(params.msRetentionUnits, QStringLiteral("Months"));
    EXPECT_EQ(params.msRpoType, QStringLiteral("Time"));
    EXPECT_EQ(params.msRpoUnits, QStringLiteral("Minutes"));
    EXPECT_EQ(params.muiRpoCount, 15u);
    EXPECT_EQ(params.msRto, QStringLiteral("Disk"));
    EXPECT_TRUE(params.msSchedule.isEmpty());
    EXPECT_EQ(mOperation->commsMode(), eCommsSync);

    // Exchange data: the five item kinds.
    EXPECT_TRUE(read(chain({{"Mirror", {}}}), DataClassification::eFilterExchange).isEmpty());
    EXPECT_EQ(actionNames(), QStringList({"mail", "calendar", "contacts", "tasks", "notes"}));
}

TEST_F(DataOperationTest, ClassificationTagsShredAndTheirFaults)
{
    EXPECT_EQ(lines(read(chain({{"Classification Tag", {{"confidentialitySensitiveButton", "Checked"},
                                                         {"confidentialityOtherButton", "Checked"},
                                                         {"groupOtherButton", "Checked"},
                                                         {"groupOtherValueLineEdit", "Legal"},
                                                         {"customValueLineEdit", "v"}}},
                                {"Shred", {}}}))),
              QStringLiteral("Error 10040: Data classification operation in policy 'ops' cannot have a Custom Value "
                             "unless a Custom Type is given\n"
                             "Warning 10037: Policy 'ops' contains unsupported 'Shred' data operation"));
    ASSERT_EQ(mOperation->operationCount(), 2);
    ClassificationParamsT const tag = boost::any_cast<ClassificationParamsT>(mOperation->operationAt(0).moParams);
    EXPECT_EQ(tag.msConfidentiality, QStringLiteral("Sensitive"));
    EXPECT_EQ(tag.msGroup, QStringLiteral("Legal"));
    EXPECT_TRUE(tag.msCustomType.isEmpty());
    EXPECT_EQ(tag.msCustomValue, QStringLiteral("v"));
    EXPECT_EQ(mOperation->operationAt(1).meKind, eOperationShred);
    EXPECT_EQ(mOperation->actionCount(), 0);
}

TEST_F(DataOperationTest, AFileThatDoesNotReadCountsNothing)
{
    DataOperation missing(mDir.filePath(QStringLiteral("gone.opr")), 1, &mCompiler);
    EXPECT_EQ(lines(reported([&] { EXPECT_EQ(missing.read(), 0); })),
              QStringLiteral("Warning 10039: Failed to read data operations 'gone'"));
    EXPECT_EQ(lines(read(QString())), QString());
    EXPECT_EQ(mCount, 0);
    EXPECT_EQ(mOperation->commsMode(), eCommsAsync);
}
