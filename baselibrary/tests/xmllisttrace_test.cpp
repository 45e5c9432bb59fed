// The trace form of typed lists: what a message body looks like in a trace.

#include "baselibrary/tracedump.h"
#include "baselibrary/xmllist.h"
#include "baselibrary/xmllisttrace.h"
#include "baselibrary/tests/tracetesthelpers.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using Quarn::Trace;
using Quarn::XmlList;

namespace {

// It is 15 characters long, which is where the expected Password=(15 characters) comes from.
QString const PASSWORD = QStringLiteral("S3cr3t-Share-Pw");

// The items cover the value kinds the trace form tells apart, and the order of the set calls
// matters, because the expected strings list the items in the same order.
XmlList createRequest()
{
    XmlList id;
    // The object name shows up in the form as a leading item of its own, QuarnObjectName, with the
    // 14 characters of SharedMemoryId.
    id.setObjectName(QStringLiteral("SharedMemoryId"));
    id.set(QStringLiteral("Size"), 4096u, XmlList::eSetModify);
    XmlList body;
    body.set(QStringLiteral("Program"), QStringLiteral("bin/mounter"), XmlList::eSetCreate);
    body.set(QStringLiteral("Password"), PASSWORD, XmlList::eSetCreate);
    body.set(QStringLiteral("Instance"), 7u, XmlList::eSetCreate);
    body.set(QStringLiteral("Offset"), -3, XmlList::eSetCreate);
    body.set(QStringLiteral("Big"), 12345678901234ull, XmlList::eSetCreate);
    body.set(QStringLiteral("Delta"), -12345678901234ll, XmlList::eSetCreate);
    body.set(QStringLiteral("Wait"), true, XmlList::eSetCreate);
    body.set(QStringLiteral("Key"), QByteArray("\x01\x02\x03\x04\x05", 5), XmlList::eSetCreate);
    body.set(QStringLiteral("Id"), id, XmlList::eSetCreate);
    body.set(QStringLiteral("Empty"), XmlList(), XmlList::eSetCreate);
    body.set(QStringLiteral("Blank"), QString(), XmlList::eSetCreate);
    return body;
}

} // namespace

// Numbers and booleans appear in clear, strings and byte data only as a count, and a nested list
// is written in its own braces by the same rules. The null string counts as 0 characters.
TEST(XmlListTraceForm, StringsAndDataShowOnlyTheirLength)
{
    EXPECT_EQ(Quarn::traceForm(createRequest()),
              QStringLiteral("{Program=(11 characters) Password=(15 characters) Instance=7 Offset=-3 Big=12345678901234 "
                             "Delta=-12345678901234 Wait=True Key=(5 bytes) Id={QuarnObjectName=(14 characters) "
                             "Size=4096} Empty={} Blank=(0 characters)}"));
    EXPECT_EQ(Quarn::traceForm(XmlList()), QStringLiteral("{}"));
    XmlList wrong;
    // The parse must succeed even though the type float is not one the form can show: that item
    // comes out as (invalid), without its text 1.5, and the item after it is still written.
    ASSERT_TRUE(wrong.fromBinary("<quarnxmllist><item name=\"Odd\" argtype=\"single\"><value type=\"float\">1.5</value>"
                                 "</item><item name=\"Flag\" argtype=\"single\"><value type=\"bool\">False</value></item>"
                                 "</quarnxmllist>"));
    EXPECT_EQ(Quarn::traceForm(wrong), QStringLiteral("{Odd=(invalid) Flag=False}"));
}

TEST(XmlListTraceForm, LongFormsAreCut)
{
    // Item0=(5 characters) alone takes 20 characters, so 1000 items run to more than 20000. The
    // size check below also shows that the closing dots count towards the limit.
    XmlList big;
    for (int i = 0; i < 1000; ++i)
        big.set(QStringLiteral("Item%1").arg(i), QStringLiteral("value"), XmlList::eSetCreate);
    QString const form = Quarn::traceForm(big);
    EXPECT_EQ(form.size(), Quarn::TRACE_FORM_LIMIT);
    EXPECT_TRUE(form.startsWith(QStringLiteral("{Item0=(5 characters) Item1=(5 characters)")));
    EXPECT_TRUE(form.endsWith(QStringLiteral("...")));

    // Deep lists are cut the same way.
    XmlList deep;
    // The 5000 characters appear only as a count, so it is the names and braces of the 400 levels
    // that make this form long.
    deep.set(QStringLiteral("Leaf"), QString(5000, QLatin1Char('x')), XmlList::eSetCreate);
    for (int i = 0; i < 400; ++i) {
        XmlList outer;
        // Each pass wraps the list built so far, so Level399 ends up outermost and Leaf innermost.
        outer.set(QStringLiteral("Level%1").arg(i), deep, XmlList::eSetCreate);
        deep = outer;
    }
    QString const nested = Quarn::traceForm(deep);
    EXPECT_EQ(nested.size(), Quarn::TRACE_FORM_LIMIT);
    EXPECT_TRUE(nested.endsWith(QStringLiteral("...")));
}

TEST(XmlListTraceForm, TracedBodiesKeepTheirSecretsAtEveryLevel)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const base = dir.filePath(QStringLiteral("body"));
    Trace trace;
    ASSERT_TRUE(trace.file(base, 0, 0, Trace::eTraceFileText));
    // The level is raised before the list is built, so that whatever the list traces while it is
    // filled also lands in the outputs searched below.
    Trace::setLevel(TraceDebug, 0u);
    XmlList const body = createRequest();
    for (TraceLevelE level : {TraceAlways, TraceTesting, TraceNormal, TraceVerbose, TraceDebug})
        QTRACE(Quarn::eTraceMsg, level, << "Body" << body);

    // The list's own traces of its reads show no value either.
    unsigned bodies = 0;
    for (QString const& line : TraceTestHelpers::readLines(base + QStringLiteral(".tra"))) {
        EXPECT_FALSE(line.contains(PASSWORD)) << line.toStdString();
        // Only the five traces of the loop begin a body this way, one for each level, so other
        // lines that mention the list do not disturb the count.
        bodies += line.contains(QStringLiteral("Body '{Program=(11 characters) Password=(15 characters) ")) ? 1 : 0;
    }
    EXPECT_EQ(bodies, 5u);
    // The buffer holds the same form, nothing more.
    Quarn::TraceDump dump(nullptr, nullptr, nullptr);
    ASSERT_TRUE(static_cast<bool>(dump));
    unsigned found = 0;
    // A null entry ends the loop, so every entry popped before it is searched for the password.
    while (std::shared_ptr<Quarn::TraceDumpEntry> entry = dump.popEntry()) {
        EXPECT_FALSE(entry->getMessage().contains(PASSWORD)) << entry->getMessage().toStdString();
        found += entry->getMessage().contains(QStringLiteral("Password=(15 characters)")) ? 1 : 0;
    }
    EXPECT_EQ(found, 5u);
}
