#include "filterdriver/fuse/qfopbuffer.h"

#include <gtest/gtest.h>

namespace {

std::vector<QfRuleDescriptor> descriptors(std::uint32_t first, std::uint32_t count, std::uint32_t action)
{
    std::vector<QfRuleDescriptor> list;
    for (std::uint32_t i = 0; i < count; ++i)
        list.push_back({first + i, action << 2 | eQfOpRename << 5});
    return list;
}

QfContextPtr fullContext(bool directory)
{
    auto context = std::make_shared<QfStreamHandleContext>();
    context->muiKind = eQfContextFull;
    if (directory)
        context->setFlags(eQfContextDirectory);
    return context;
}

} // namespace

TEST(QfOperationBuffer, MergesTheTargetsRulesFirstAndCountsTheOperation)
{
    QfContextPtr const context = fullContext(false);
    auto const source = descriptors(1, 6, eQfLogChanged);
    auto const target = descriptors(20, 6, eQfLogChangedAndData);
    QfRuleListView const lists[2] = {{source.data(), 6}, {target.data(), 6}};
    QfCallbackData data;
    data.meRequest = eQfRequestRename;
    auto name = std::make_unique<QfParsedName>();
    ASSERT_EQ(QfParseName("/vol/new", true, *name), STATUS_SUCCESS);
    QfOperationBufferPtr buffer = QFilterDoAllocateOperationBuffer(&data, context, eQfBuilderRename, eQfOpRename,
                                                                   lists, 2, false, false, &name);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(QfContextOutstandingOps(*context), 1u);
    ASSERT_EQ(buffer->muiRuleCount, 10u);
    EXPECT_EQ(buffer->mtRules[0].muiRule, 20u);
    EXPECT_EQ(buffer->mtRules[5].muiRule, 25u);
    EXPECT_EQ(buffer->mtRules[6].muiRule, 1u);
    EXPECT_EQ(buffer->mtRules[9].muiRule, 4u);
    EXPECT_EQ(buffer->muiTargetRuleCount, 6u);
    EXPECT_EQ(buffer->muiFlags & eQfOpNameAffecting, eQfOpNameAffecting);
    // A rename keeps a copy of the target: the caller's stays.
    ASSERT_NE(buffer->mpoTargetName, nullptr);
    EXPECT_EQ(buffer->mpoTargetName->msFullName, "/vol/new");
    EXPECT_NE(name, nullptr);
    QfDecOutstandingOps(buffer);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(QfContextOutstandingOps(*context), 0u);

    // Other builders take the name over.
    buffer = QFilterDoAllocateOperationBuffer(&data, context, eQfBuilderUnlink, eQfOpUnlink, lists, 1, false, false,
                                              &name);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(buffer->muiTargetRuleCount, 0u);
    EXPECT_EQ(buffer->muiRuleCount, 6u);
    QfDecOutstandingOps(buffer);
}

TEST(QfOperationBuffer, DirectoryQueriesNeedStrongRules)
{
    auto const weak = descriptors(1, 2, eQfLogChanged);
    auto const strong = descriptors(5, 1, eQfLogStats);
    QfRuleListView const weakList{weak.data(), 2};
    QfRuleListView const strongList{strong.data(), 1};
    QfContextPtr const directory = fullContext(true);
    EXPECT_EQ(QFilterDoAllocateOperationBuffer(nullptr, directory, eQfBuilderQueryDirectory, eQfOpRead, &weakList, 1,
                                               false, false, nullptr),
              nullptr);
    EXPECT_EQ(QfContextOutstandingOps(*directory), 0u);
    QfOperationBufferPtr buffer = QFilterDoAllocateOperationBuffer(nullptr, directory, eQfBuilderQueryDirectory,
                                                                   eQfOpRead, &strongList, 1, false, false, nullptr);
    EXPECT_NE(buffer, nullptr);
    QfDecOutstandingOps(buffer);
    // A file's query, and a change of a directory, need no more.
    buffer = QFilterDoAllocateOperationBuffer(nullptr, fullContext(false), eQfBuilderRead, eQfOpRead, &weakList, 1,
                                              false, false, nullptr);
    EXPECT_NE(buffer, nullptr);
    QfDecOutstandingOps(buffer);
    buffer = QFilterDoAllocateOperationBuffer(nullptr, directory, eQfBuilderSetSecurity, eQfOpSetsecurity, &weakList,
                                              1, false, false, nullptr);
    EXPECT_NE(buffer, nullptr);
    QfDecOutstandingOps(buffer);
    // Blocked-operation logging keeps only block rules.
    auto const blocks = descriptors(9, 2, eQfBlockOperation);
    QfRuleListView const mixed[2] = {{weak.data(), 2}, {blocks.data(), 2}};
    buffer = QFilterDoAllocateOperationBuffer(nullptr, fullContext(false), eQfBuilderRename, eQfOpRename, mixed, 2,
                                              true, false, nullptr);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->muiRuleCount, 2u);
    EXPECT_EQ(buffer->mtRules[0].muiRule, 9u);
    EXPECT_NE(buffer->muiFlags & eQfOpBlockedLogging, 0u);
    QfDecOutstandingOps(buffer);
}
