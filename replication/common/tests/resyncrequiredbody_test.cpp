/*
 * Checks how ResyncRequiredBody turns policies, a source and a reason into an XmlList and reads
 * them back. The written form is compared byte for byte with a fixed text, and merging is checked
 * for joining policies without repeats while keeping what the first body already had. The last
 * test feeds the parser a list with items it has to skip.
 */
#include "replication/common/resyncrequiredbody.h"

#include <QByteArray>

#include <gtest/gtest.h>

using Quarn::XmlList;

namespace {

QByteArray text(XmlList const& list) { return list.toBinary(); }

// The order of the items and the "uint32" type are part of the comparison, so a change in how the
// body is filled shows up here even if it would parse the same.
QByteArray const WITH_POLICIES = "<quarnxmllist>\n"
                                 " <item name=\"ResyncRequiredList\" argtype=\"list\">\n"
                                 "  <item name=\"ResyncRequiredPolicy\" argtype=\"single\">\n"
                                 "   <value type=\"uint32\">1</value>\n"
                                 "  </item>\n"
                                 "  <item name=\"ResyncRequiredPolicy\" argtype=\"single\">\n"
                                 "   <value type=\"uint32\">11</value>\n"
                                 "  </item>\n"
                                 " </item>\n"
                                 " <item name=\"ResyncRequiredSource\" argtype=\"single\">\n"
                                 "  <value type=\"string\">hosta@0001</value>\n"
                                 " </item>\n"
                                 " <item name=\"ResyncRequiredReason\" argtype=\"single\">\n"
                                 "  <value type=\"string\">failed to decode log</value>\n"
                                 " </item>\n"
                                 "</quarnxmllist>\n";

} // namespace

TEST(ResyncRequiredBody, TheBodyWithAndWithoutPolicies)
{
    ResyncRequiredBody const with({1, 11}, QStringLiteral("hosta@0001"), QStringLiteral("failed to decode log"));
    EXPECT_EQ(text(with.body()), WITH_POLICIES);

    // Empty parts are left out completely: no policy list for {} and no reason item for the empty
    // string.
    ResyncRequiredBody const without({}, QStringLiteral("hosta@0001"), QString());
    EXPECT_EQ(text(without.body()), QByteArray("<quarnxmllist>\n"
                                               " <item name=\"ResyncRequiredSource\" argtype=\"single\">\n"
                                               "  <value type=\"string\">hosta@0001</value>\n"
                                               " </item>\n"
                                               "</quarnxmllist>\n"));
    EXPECT_TRUE(ResyncRequiredBody().body().isEmpty());

    ResyncRequiredBody const parsed(with.body());
    EXPECT_EQ(parsed.policies(), (QList<unsigned>{1, 11}));
    EXPECT_EQ(parsed.source(), QStringLiteral("hosta@0001"));
    EXPECT_EQ(parsed.reason(), QStringLiteral("failed to decode log"));
}

TEST(ResyncRequiredBody, MergedBodiesJoinTheirPoliciesOnce)
{
    ResyncRequiredBody body({1}, QStringLiteral("hosta@0001"), QString());
    // Policy 1 is in both bodies and appears once in the result, with 11 added behind it. The
    // reason is taken over because the first body had none, while its source stays and
    // "hostb@0002" is dropped.
    body.merge(ResyncRequiredBody({11, 1}, QStringLiteral("hostb@0002"), QStringLiteral("failed to decode log")));
    EXPECT_EQ(body.policies(), (QList<unsigned>{1, 11}));
    EXPECT_EQ(body.reason(), QStringLiteral("failed to decode log"));
    EXPECT_EQ(body.source(), QStringLiteral("hosta@0001"));
    EXPECT_EQ(text(body.body()), WITH_POLICIES);
    // A reason already there stays.
    body.merge(ResyncRequiredBody({30}, QString(), QStringLiteral("other")).body());
    EXPECT_EQ(body.reason(), QStringLiteral("failed to decode log"));
    // New policies are still added when the reason is kept; 30 goes to the end.
    EXPECT_EQ(body.policies(), (QList<unsigned>{1, 11, 30}));
    // An empty body, as one kept for later starts, takes all of the first.
    ResyncRequiredBody pending;
    pending.merge(ResyncRequiredBody({30}, QStringLiteral("hosta@0001"), QStringLiteral("lost")).body());
    EXPECT_EQ(pending.source(), QStringLiteral("hosta@0001"));
    EXPECT_EQ(pending.reason(), QStringLiteral("lost"));
    EXPECT_EQ(pending.policies(), (QList<unsigned>{30}));
}

TEST(ResyncRequiredBody, ForeignItemsAreSkippedAndSignedIdsRead)
{
    XmlList list;
    list.clear();
    list.set(ResyncRequiredBody::POLICY, 4u, XmlList::eSetCreate);
    // A plain 5 is stored as a signed number and is accepted like the unsigned 4 above it.
    list.set(ResyncRequiredBody::POLICY, 5, XmlList::eSetCreate);
    list.set(QStringLiteral("Other"), 6u, XmlList::eSetCreate);
    // Has the right name but is a string, so it is skipped without failing the rest.
    list.set(ResyncRequiredBody::POLICY, QStringLiteral("seven"), XmlList::eSetCreate);
    // A negative id is skipped; converted to unsigned it would turn into the policy 4294967288.
    list.set(ResyncRequiredBody::POLICY, -8, XmlList::eSetCreate);
    XmlList body;
    body.clear();
    body.set(ResyncRequiredBody::LIST, list, XmlList::eSetCreate);
    ResyncRequiredBody const parsed(body);
    EXPECT_EQ(parsed.policies(), (QList<unsigned>{4, 5}));
    // A body without a source item parses to an empty source and is not an error.
    EXPECT_TRUE(parsed.source().isEmpty());
}
