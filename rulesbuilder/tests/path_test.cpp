/*
 * Runs a table of texts through Path and compares the kind, validity, normalised text and
 * separator form that come out with the expected ones. A second test calls the single checks
 * directly, because isValid() alone doesn't show which rule a text broke. Kind and validity are
 * separate answers: "*" is a Windows path and still invalid.
 */
#include "rulesbuilder/path.h"

#include <gtest/gtest.h>

namespace {

// One row per input text. In the rows with mbValid false, mpcSeparated equals mpcPath, since an
// invalid path is given back without an added separator.
struct Case {
    char const* mpcText;
    PathKind meKind;
    bool mbValid;
    char const* mpcPath;      // after normalisation
    char const* mpcSeparated; // withTrailingSeparator
};

} // namespace

TEST(PathTest, TextsAreClassifiedNormalisedAndChecked)
{
    // In the third row "*:\Users" becomes "*\Users": the colon goes when the drive is an asterisk,
    // while "C:" keeps it.
    Case const cases[] = {
        {"C:/Data/Projects", ePathWindows, true, "C:\\Data\\Projects", "C:\\Data\\Projects\\"},
        {"C:\\Data\\", ePathWindows, true, "C:\\Data\\", "C:\\Data\\"},
        {"*:\\Users\\*\\Documents", ePathWindows, true, "*\\Users\\*\\Documents", "*\\Users\\*\\Documents\\"},
        {"*\\Temp", ePathWindows, true, "*\\Temp", "*\\Temp\\"},
        {"*/Temp", ePathNone, false, "*/Temp", "*/Temp"},
        {"*", ePathWindows, false, "*", "*"},
        {"C:\\Data\\\\Old", ePathWindows, false, "C:\\Data\\\\Old", "C:\\Data\\\\Old"},
        {"C:\\Da|ta", ePathWindows, false, "C:\\Da|ta", "C:\\Da|ta"},
        {"C:\\a:b", ePathWindows, false, "C:\\a:b", "C:\\a:b"},
        {"C", ePathWindows, true, "C", "C\\"},
        {"\\\\server\\share", ePathNone, false, "\\\\server\\share", "\\\\server\\share"},
        {"/home/user", ePathLinux, true, "/home/user", "/home/user/"},
        {"/", ePathLinux, true, "/", "/"},
        {"/home//user", ePathLinux, false, "/home//user", "/home//user"},
        {"home/user", ePathNone, false, "home/user", "home/user"},
        {"$[QUARNDIR]\\logs", ePathVariable, true, "$[QUARNDIR]\\logs", "$[QUARNDIR]\\logs"},
        {"$[QUARNDIR]/logs", ePathVariable, true, "$[QUARNDIR]/logs", "$[QUARNDIR]/logs"},
        {"$[QUARNDIR\\logs", ePathNone, false, "$[QUARNDIR\\logs", "$[QUARNDIR\\logs"},
        {"", ePathNone, false, "", ""},
        // One asterisk per component.
        {"C:\\a*b*\\x", ePathWindows, false, "C:\\a*b*\\x", "C:\\a*b*\\x"},
        {"C:\\a*\\b*\\c*", ePathWindows, true, "C:\\a*\\b*\\c*", "C:\\a*\\b*\\c*\\"},
        {"/data/*/x*", ePathLinux, true, "/data/*/x*", "/data/*/x*/"},
        {"/data/a*b*", ePathLinux, false, "/data/a*b*", "/data/a*b*"},
        {"$[HOME]/a*/b*", ePathVariable, true, "$[HOME]/a*/b*", "$[HOME]/a*/b*"},
        {"$[HOME]/a**", ePathVariable, false, "$[HOME]/a**", "$[HOME]/a**"},
        // Eight asterisks are allowed, nine are not.
        {"/a*/b*/c*/d*/e*/f*/g*/h*", ePathLinux, true, "/a*/b*/c*/d*/e*/f*/g*/h*", "/a*/b*/c*/d*/e*/f*/g*/h*/"},
        {"/a*/b*/c*/d*/e*/f*/g*/h*/i*", ePathLinux, false, "/a*/b*/c*/d*/e*/f*/g*/h*/i*",
         "/a*/b*/c*/d*/e*/f*/g*/h*/i*"},
    };
    for (Case const& c : cases) {
        // Puts the input text into each failure message, as the loop gives no other hint of the
        // row.
        SCOPED_TRACE(c.mpcText);
        Path const path{QString::fromUtf8(c.mpcText)};
        EXPECT_EQ(path.kind(), c.meKind);
        EXPECT_EQ(path.isValid(), c.mbValid);
        EXPECT_EQ(path.path(), QString::fromUtf8(c.mpcPath));
        EXPECT_EQ(path.withTrailingSeparator(), QString::fromUtf8(c.mpcSeparated));
    }
}

TEST(PathTest, ChecksAnswerOnTheirOwn)
{
    // Nine components with one asterisk each: the limit of eight for the whole path is exceeded,
    // yet the rule for a single component holds.
    Path const nine(QStringLiteral("/a*/b*/c*/d*/e*/f*/g*/h*/i*"));
    EXPECT_TRUE(nine.tooManyWildcards());
    EXPECT_TRUE(nine.wildcardUsageOk());
    EXPECT_TRUE(nine.linuxFormOk());
    // The reverse case: two asterisks are well under eight but share the component "a*b*".
    Path const twice(QStringLiteral("/data/a*b*"));
    EXPECT_FALSE(twice.tooManyWildcards());
    EXPECT_FALSE(twice.wildcardUsageOk());
    EXPECT_TRUE(Path(QStringLiteral("C:\\x")).windowsFormOk());
    EXPECT_FALSE(Path(QStringLiteral("C:\\x<y")).windowsFormOk());

    // A default Path acts like the empty text in the table: no kind and invalid, though the
    // wildcard check passes as there is no asterisk to object to.
    Path const empty;
    EXPECT_FALSE(empty.isValid());
    EXPECT_EQ(empty.kind(), ePathNone);
    EXPECT_TRUE(empty.path().isEmpty());
    EXPECT_TRUE(empty.wildcardUsageOk());
}
