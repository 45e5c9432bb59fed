/*
 * Checks how store definitions become ProcessingParams, where the type number picks the record
 * that is filled: 1 and 4 give a mirror, 2 a repository, 3 a foreign destination, and 5 is refused
 * with a message. The table tests load fixture files from a temporary folder, flatten the
 * resulting record with describe() and compare it and the reported messages with the expected
 * text. Other tests call the record readers directly with XML elements, to reach cases such as a
 * null element or a wrong tag. Construction happens inside reported(), because the messages arise
 * while the object is being built.
 */
#include "rulesbuilder/processingparams.h"

#include "rulesbuildertest.h"

#include <QDomDocument>
#include <QTextStream>

#include <vector>

using namespace RulesBuilderTest;

namespace {

QString flag(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

// Every field of a mirror record, one line.
QString describe(MirrorParams const& mirror)
{
    QString text;
    QTextStream out(&text);
    // The digit after "|" tells whether the path before it is valid, so "data/projects|0" is a
    // rejected path that is still kept as text. The mask is printed in octal without a leading
    // zero, 0640 as 640. It comes last because Qt::oct stays set on the stream and would change
    // any number written after it.
    out << "defined=" << flag(mirror.defined()) << " source=" << mirror.sourcePath() << "|"
        << flag(mirror.source().isValid()) << " target=" << mirror.targetPath() << "|"
        << flag(mirror.target().isValid()) << " append=" << flag(mirror.appendSourceMachine())
        << " keep=" << flag(mirror.keepDestFiles()) << " latest=" << flag(mirror.syncToLatest())
        << " optimize=" << flag(mirror.optimizeNetXfer()) << " fast=" << flag(mirror.fastResync())
        << " override=" << flag(mirror.securityOverride()) << " user=" << mirror.securityUser()
        << " group=" << mirror.securityGroup() << " mask=" << Qt::oct << mirror.securityUMask();
    return text;
}

// Exclude patterns are joined with "|" and not trimmed: in "*.iso|*.vmdk " the closing blank
// belongs to the last pattern.
QString describe(ReposParams const& repository)
{
    QString text;
    QTextStream out(&text);
    out << "defined=" << flag(repository.defined()) << " store=" << repository.storeName()
        << " optimize=" << flag(repository.optimizeNetXfer()) << " fast=" << flag(repository.fastResync())
        << " index=" << flag(repository.indexSnapshot()) << " dedupSnap=" << flag(repository.dedupSnapshot())
        << " dedupVer=" << flag(repository.dedupVersion()) << " exclude=" << repository.excludeFromDedup().join('|');
    return text;
}

// Works on a copy of the fixtures in a temporary folder that is made anew for each test.
class ProcessingParamsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.isValid());
        copyFixtures(mDir.path());
    }

    // Reads a definition file as the loading step does, giving its messages.
    std::unique_ptr<ProcessingParams> load(char const* store, char const* file, int type, QStringList& messages)
    {
        std::unique_ptr<ProcessingParams> params;
        // The list is replaced, not extended, so a test can pass the same one to several loads and
        // see the messages of the latest alone.
        messages = reported([&] {
            params = std::make_unique<ProcessingParams>(QString::fromUtf8(store),
                                                        mDir.path() + QLatin1Char('/') + QString::fromLatin1(file),
                                                        type, Quarn::MachineName("R@host-r"), &mCompiler);
        });
        return params;
    }

    QTemporaryDir mDir;
    // Shared by the direct reader calls and load() within one test. The table tests make a
    // Compiler per row instead, so that no state carries over from one row to the next.
    Compiler mCompiler{1};
};

// One row of a table test: the store name to look for, the definition file inside the temporary
// folder, the processing type, the expected describe() line and the expected message lines. Empty
// mtLines means that nothing may be reported.
struct StoreCase {
    char const* mpcStore;
    char const* mpcFile;
    int miType;
    char const* mpcRecord;
    std::vector<char const*> mtLines;
};

} // namespace

TEST_F(ProcessingParamsTest, MirrorDefinitionsGiveTheirRecords)
{
    // The mask tells how far reading came: 0 means a matching element was read without any
    // permission set, while 777 is the untouched default, as for a wrong store name or an absent
    // file. Valid paths come back with a closing slash and rejected ones as written. The Crooked
    // row shows that a bad source does not stop the check of the target, since both are reported.
    // A missing user or group is reported as well, yet the Anonymous store stays defined.
    std::vector<StoreCase> const cases = {
        {"Finance copy",
         "finance-copy.des",
         1,
         "defined=1 source=|0 target=/mirror/finance/|1 append=1 keep=0 latest=0 optimize=1 fast=0 override=1 "
         "user=backup group=staff mask=640",
         {}},
        {"Empty",
         "mirror-empty.des",
         1,
         "defined=0 source=|0 target=|0 append=0 keep=0 latest=0 optimize=0 fast=1 override=0 user= group= mask=0",
         {"Error 10104: No settings found for repository destination 'Empty'",
          "  The data flow names a store whose definition is not there: its store element's filename names a "
          "file of the saves folder, which holds a Store (repository) or Destination (mirror) element whose "
          "name is the store element's name."}},
        {"Blank",
         "mirror-blankdest.des",
         1,
         "defined=0 source=/data/projects/|1 target=|0 append=0 keep=0 latest=0 optimize=0 fast=1 override=0 user= "
         "group= mask=0",
         {"Error 10088: Replication store 'Blank' contains no destination path",
          "  Give the mirror's .des its mirror point, a folder inside a protected tree of the mirror node: "
          "<destinationPathLineEdit type=\"QLineEdit\" value=\"/...\"/> (docs/workfiles.md, \"Mirror "
          "destination\")."}},
        {"Pathless",
         "mirror-nodestpath.des",
         1,
         "defined=0 source=/data/projects/|1 target=|0 append=1 keep=0 latest=0 optimize=0 fast=0 override=0 user= "
         "group= mask=0",
         {"Error 10089: Replication store 'Pathless does not contain a valid destination path",
          "  Give the mirror's .des its mirror point, a folder inside a protected tree of the mirror node: "
          "<destinationPathLineEdit type=\"QLineEdit\" value=\"/...\"/> (docs/workfiles.md, \"Mirror "
          "destination\")."}},
        // A symmetric store needs no target and forces its flags.
        {"Pathless",
         "mirror-nodestpath.des",
         4,
         "defined=1 source=/data/projects/|1 target=|0 append=0 keep=1 latest=1 optimize=1 fast=1 override=0 user= "
         "group= mask=0",
         {}},
        {"Crooked",
         "mirror-badpaths.des",
         1,
         "defined=0 source=data/projects|0 target=/mirror//projects|0 append=0 keep=0 latest=0 optimize=0 fast=1 "
         "override=0 user= group= mask=0",
         {"Error 10105: Replication store 'Crooked' contains invalid source path: data/projects",
          "  SourcePathLineEdit of the .des is the source's protected folder, a Linux path from \"/\" without "
          "\"//\", whose part of each path is left out below the mirror point; leave it out to keep whole "
          "paths.",
          "Error 10106: Replication store 'Crooked' contains invalid destination path: /mirror//projects",
           "  The mirror point, destinationPathLineEdit of the .des, is a Linux path from \"/\" without \"//\"."}},
        {"Plain",
         "mirror-plain.des",
         1,
         "defined=1 source=/data/|1 target=/mirror/plain/|1 append=0 keep=0 latest=0 optimize=0 fast=1 override=0 "
         "user= group= mask=0",
         {}},
        {"Anonymous",
         "mirror-override.des",
         1,
         "defined=1 source=|0 target=/mirror/anon/|1 append=0 keep=0 latest=0 optimize=0 fast=1 override=1 user= "
         "group= mask=4",
         {"Error 10141: Replication store 'Anonymous' contains security override with no user name",
          "Error 10142: Replication store 'Anonymous' contains security override with no group name"}},
        // No "Destination" element, or another store's name: nothing is read,
        // nothing said; the placeholder keeps 0777.
        {"Not a mirror",
         "mirror-nodest.des",
         1,
         "defined=0 source=|0 target=|0 append=0 keep=0 latest=0 optimize=0 fast=1 override=0 user= group= mask=777",
         {}},
        {"Someone else",
         "finance-copy.des",
         1,
         "defined=0 source=|0 target=|0 append=0 keep=0 latest=0 optimize=0 fast=1 override=0 user= group= mask=777",
         {}},
        {"Nowhere",
         "nosuch.des",
         1,
         "defined=0 source=|0 target=|0 append=0 keep=0 latest=0 optimize=0 fast=1 override=0 user= group= mask=777",
         {}},
    };
    for (StoreCase const& c : cases) {
        SCOPED_TRACE(c.mpcFile);
        // A new Compiler per row keeps messages independent of the rows before.
        Compiler compiler(1);
        QStringList messages;
        std::unique_ptr<ProcessingParams> params;
        messages = reported([&] {
            params = std::make_unique<ProcessingParams>(QString::fromUtf8(c.mpcStore),
                                                        mDir.path() + QLatin1Char('/') + QString::fromLatin1(c.mpcFile),
                                                        c.miType, Quarn::MachineName("M@host-m"), &compiler);
        });
        // The type is kept as given, even where the definition was refused or not found.
        EXPECT_EQ(params->type(), c.miType);
        // As a std::string the record is compared by content with the plain C string of the table,
        // and a mismatch is printed as readable text.
        EXPECT_EQ(describe(params->mirrorParams()).toStdString(), c.mpcRecord);
        QStringList expected;
        for (char const* line : c.mtLines)
            expected.append(QString::fromUtf8(line));
        EXPECT_EQ(lines(messages), lines(expected));
        // Filling the mirror record must leave the other two kinds unset, whether or not the
        // mirror itself was accepted.
        EXPECT_FALSE(params->reposParams().defined());
        EXPECT_FALSE(params->foreignDestParams().valid());
    }
}

TEST_F(ProcessingParamsTest, MirrorReaderWithoutADestinationElement)
{
    MirrorParams params;
    // A default-constructed element is null, so it has no name and the message quotes an empty
    // one. Assigning inside the lambda keeps the construction within the span whose messages are
    // caught.
    QStringList const messages = reported([&] { params = MirrorParams(QDomElement(), 1, &mCompiler); });
    EXPECT_EQ(lines(messages), withHint(QStringLiteral("Error 10104: No settings found for repository destination ''")));
    EXPECT_FALSE(params.defined());
    // The octal default, shown as 777 in the table above, survives when there is no element to
    // read.
    EXPECT_EQ(params.securityUMask(), 0777u);

    QDomDocument document;
    // The path would be acceptable; what is refused is the tag, since a mirror is read from a
    // Destination element. The name is still taken from the element for the message.
    document.setContent(QStringLiteral("<Store name=\"S\"><destinationPathLineEdit value=\"/m\"/></Store>"));
    QStringList const wrongTag = reported([&] { params = MirrorParams(document.documentElement(), 1, &mCompiler); });
    EXPECT_EQ(lines(wrongTag), withHint(QStringLiteral("Error 10104: No settings found for repository destination 'S'")));
    EXPECT_FALSE(params.defined());
}

TEST_F(ProcessingParamsTest, RepositoryDefinitionsGiveTheirRecords)
{
    // A refused name such as stores:weekly stays in the record although the store is not defined.
    // The Weekly row asks for a name that daily.sto does not hold and gets an all-zero record
    // without a message. For the unsupported type 5 the message gives the node as 'R', without the
    // host, and the store as 'odd', not as the 'Odd' passed in.
    std::vector<StoreCase> const cases = {
        {"Daily",
         "daily.sto",
         2,
         "defined=1 store=dailystore optimize=1 fast=0 index=1 dedupSnap=1 dedupVer=1 exclude=*.iso|*.vmdk ",
         {}},
        {"History",
         "history.sto",
         2,
         "defined=1 store=historystore optimize=0 fast=1 index=0 dedupSnap=1 dedupVer=0 exclude=",
         {}},
        {"Crooked",
         "repo-badname.sto",
         2,
         "defined=0 store=stores:weekly optimize=0 fast=1 index=1 dedupSnap=1 dedupVer=0 exclude=*.tmp",
         {"Error 10109: Repository destination 'Crooked' contains an invalid repository store name: stores:weekly",
          "  A store's name, destinationPathLineEdit of its .sto, holds no \"/\", \":\" or \"\\\": give a "
          "plain name."}},
        {"Nameless",
         "repo-noname.sto",
         2,
         "defined=0 store= optimize=1 fast=1 index=1 dedupSnap=1 dedupVer=1 exclude=",
         {"Error 10108: Repository destination 'Nameless' contains no repository store name",
          "  Give the .sto its store's name in the repository: <destinationPathLineEdit type=\"QLineEdit\" "
          "value=\"<store>\"/> (docs/workfiles.md, \"Repository store\")."}},
        {"Weekly", "daily.sto", 2, "defined=0 store= optimize=0 fast=0 index=0 dedupSnap=0 dedupVer=0 exclude=", {}},
        {"Odd",
         "odd.des",
         5,
         "defined=0 store= optimize=0 fast=0 index=0 dedupSnap=0 dedupVer=0 exclude=",
         {"Error 10087: Node 'R' has data store 'odd' selected for unsupported/unknown processing type"}},
    };
    for (StoreCase const& c : cases) {
        SCOPED_TRACE(c.mpcFile);
        // As in the mirror table, a Compiler per row keeps the expected messages independent of
        // row order.
        Compiler compiler(1);
        QStringList messages;
        std::unique_ptr<ProcessingParams> params;
        messages = reported([&] {
            params = std::make_unique<ProcessingParams>(QString::fromUtf8(c.mpcStore),
                                                        mDir.path() + QLatin1Char('/') + QString::fromLatin1(c.mpcFile),
                                                        c.miType, Quarn::MachineName("R@host-r"), &compiler);
        });
        EXPECT_EQ(describe(params->reposParams()).toStdString(), c.mpcRecord);
        QStringList expected;
        for (char const* line : c.mtLines)
            expected.append(QString::fromUtf8(line));
        EXPECT_EQ(lines(messages), lines(expected));
        // Holds for all rows, the refused type 5 included: no mirror record may appear beside a
        // repository.
        EXPECT_FALSE(params->mirrorParams().defined());
    }
    // The colon is covered by the Crooked row; these are the other two characters a store name may
    // not hold. The second string is a, one backslash, b.
    for (char const* separator : {"a/b", "a\\b"}) {
        QDomDocument document;
        document.setContent(QStringLiteral("<Store name=\"S\"><destinationPathLineEdit value=\"") +
                            QString::fromLatin1(separator) + QStringLiteral("\"/></Store>"));
        ReposParams params;
        // Both rounds report to the same Compiler, but their texts differ because the message ends
        // with the rejected name.
        QStringList const messages = reported([&] { params = ReposParams(document.documentElement(), &mCompiler); });
        EXPECT_FALSE(params.defined());
        EXPECT_EQ(
            lines(messages),
            withHint(QStringLiteral("Error 10109: Repository destination 'S' contains an invalid repository store "
                                    "name: ") +
                     QString::fromLatin1(separator)));
    }
}

TEST_F(ProcessingParamsTest, RepositoryReaderWithoutAStoreElement)
{
    ReposParams params;
    // The reader is called directly with a null element, which reports the missing settings with
    // an empty name.
    QStringList messages = reported([&] { params = ReposParams(QDomElement(), &mCompiler); });
    EXPECT_EQ(lines(messages), withHint(QStringLiteral("Error 10107: No settings found for repository destination ''")));
    EXPECT_FALSE(params.defined());
    // The reader's own defaults differ from those of an unfilled record: fast, index and both
    // dedup flags are 1 here, while the Weekly row above shows them all as 0.
    EXPECT_EQ(describe(params).toStdString(),
              "defined=0 store= optimize=0 fast=1 index=1 dedupSnap=1 dedupVer=1 exclude=");

    QDomDocument document;
    // The counterpart of the mirror test: a Destination element with a usable name is refused,
    // because a repository is read from a Store element.
    document.setContent(QStringLiteral("<Destination name=\"D\"><destinationPathLineEdit value=\"x\"/></Destination>"));
    messages = reported([&] { params = ReposParams(document.documentElement(), &mCompiler); });
    EXPECT_EQ(lines(messages), withHint(QStringLiteral("Error 10107: No settings found for repository destination 'D'")));
    EXPECT_FALSE(params.defined());
}

TEST_F(ProcessingParamsTest, ForeignDefinitionsGiveTheirSettings)
{
    QStringList messages;
    // The unsupported setting brings a warning only, and the destination remains valid with the
    // settings that could be read.
    auto const cloud = load("Cloud", "cloud.des", 3, messages);
    EXPECT_EQ(lines(messages),
              QStringLiteral("Warning 10158: Unsupported setting type found for foreign node 'Cloud'"));
    EXPECT_TRUE(cloud->foreignDestParams().valid());
    // The confirmation of the password is not kept, whatever its case.
    EXPECT_EQ(cloud->foreignDestParams().settings(),
              (QStringList{"Store=Cloud", "provider=S3", "addressHost=storage.example.net", "authUser=quarn",
                           "authPassword=s3cret-Pa55", "ret=7", "encrypt=true", "compress=false", "Region=eu-west",
                           "start=1719748800", "Region=eu-north"}));
    // Compares the start of each entry without regard to case, so a spelling such as
    // AuthConfirmPassword= would be caught too.
    for (QString const& setting : cloud->foreignDestParams().settings()) {
        EXPECT_FALSE(setting.startsWith(QStringLiteral("authConfirmPassword"), Qt::CaseInsensitive));
    }
    EXPECT_FALSE(cloud->mirrorParams().defined());
    EXPECT_FALSE(cloud->reposParams().defined());

    // The list always starts with the store's name, but that entry alone does not make a
    // destination valid. No message is given, and the emptiness check relies on load() having
    // replaced the warning of the first call.
    auto const bare = load("Bare", "cloud-empty.des", 3, messages);
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_FALSE(bare->foreignDestParams().valid());
    EXPECT_EQ(bare->foreignDestParams().settings(), QStringList{QStringLiteral("Store=Bare")});

    // Without a definition there is not even a Store entry, unlike the Bare case. Reading a null
    // element reports an error and leaves the list just as empty.
    ForeignDestParams none;
    EXPECT_FALSE(none.valid());
    EXPECT_TRUE(none.settings().isEmpty());
    messages = reported([&] { none = ForeignDestParams(QDomElement(), &mCompiler); });
    EXPECT_EQ(lines(messages), QStringLiteral("Error 10157: No settings found for foreign node ''"));
    EXPECT_FALSE(none.valid());
    EXPECT_TRUE(none.settings().isEmpty());
}

// A symmetric mirror's store is made from its settings, without a file.
TEST_F(ProcessingParamsTest, SymmetricStoreCarriesItsMirrorSettings)
{
    QDomDocument document;
    // The root here is called Settings: this reader takes the element it is given, whatever its
    // tag, where the one for .des files insists on Destination. The one Policy child is there
    // because a group without any would not be defined.
    document.setContent(QStringLiteral("<Settings name=\"Projects\"><PolicyCheckBox policyname=\"p\"/></Settings>"));
    MirrorParams const mirror(document.documentElement(), Quarn::MachineName("B@host-b"),
                              QStringLiteral("B (3) Projects"), QStringLiteral("/srv/projects"), &mCompiler);
    // This constructor takes a finished mirror record in place of a file, so path() stays empty
    // and nothing is read from disk.
    ProcessingParams const params(4, mirror);
    EXPECT_EQ(params.type(), 4);
    EXPECT_EQ(params.path(), QString());
    EXPECT_TRUE(params.mirrorParams().defined());
    // The path passed in as /srv/projects gains its closing slash in the mirror reader, before the
    // record is handed over.
    EXPECT_EQ(params.mirrorParams().targetPath(), QStringLiteral("/srv/projects/"));
    EXPECT_FALSE(params.reposParams().defined());
    EXPECT_FALSE(params.foreignDestParams().valid());
}

// The symmetric reader: defaults, the "Policy" children it takes and its
// messages.
TEST_F(ProcessingParamsTest, SymmetricMirrorSettingsGroups)
{
    // One row: the settings element as XML, the path of the symmetric mirror, and the expected
    // record and messages.
    struct Case {
        char const* mpcGroup; // nullptr: no element
        char const* mpcPath;
        char const* mpcRecord;
        std::vector<char const*> mtLines;
    };
    // Source and target are both the one path given, and keep, latest, optimize and fast are 1 in
    // all rows, even the failing ones. A group without Policy children is undefined but not
    // reported. In the fourth row the later owner name wins, while permission bits add up: owner
    // read 400, group write 20 and others execute 1 make 421, and the later Unchecked box does not
    // clear the 400. SecurityGroupLineEdit lacks the Policy prefix, so it is passed over and the
    // group counts as missing.
    std::vector<Case> const cases = {
        {nullptr,
         "/srv/projects",
         "defined=0 source=/srv/projects/|1 target=/srv/projects/|1 append=0 keep=1 latest=1 optimize=1 fast=1 "
         "override=0 user= group= mask=777",
         {"Error 10130: No settings found for symetric mirror nodeB"}},
        {"<G name=\"g\"><PolicyCheckBox policyname=\"p\"/></G>",
         "srv/projects",
         "defined=0 source=srv/projects|0 target=srv/projects|0 append=0 keep=1 latest=1 optimize=1 fast=1 "
         "override=0 user= group= mask=777",
         {"Error 10133: Symetric mirror on B is on an invalid path: srv/projects"}},
        {"<G name=\"g\"/>",
         "/srv",
         "defined=0 source=/srv/|1 target=/srv/|1 append=0 keep=1 latest=1 optimize=1 fast=1 override=0 user= group= "
         "mask=0",
         {}},
        {"<G name=\"g\"><PolicyCheckBox policyname=\"p\"/>"
         "<PolicyOverrideSecurityRadioButton value=\"Checked\"/>"
         "<Policy1SecurityOwnerLineEdit value=\"first\"/><Policy2SecurityOwnerLineEdit value=\"second\"/>"
         "<SecurityGroupLineEdit value=\"not read\"/>"
         "<PolicyOwnerReadCheckBox value=\"Checked\"/><Policy2OwnerReadCheckBox value=\"Unchecked\"/>"
         "<Policy2GroupWriteCheckBox value=\"Checked\"/><PolicyOthersExecuteCheckBox value=\"Checked\"/></G>",
         "/srv",
         "defined=1 source=/srv/|1 target=/srv/|1 append=0 keep=1 latest=1 optimize=1 fast=1 override=1 "
         "user=second group= mask=421",
         {"Error 10144: Symetric mirror, node B contains security override with no group name"}},
        {"<G name=\"g\"><PolicyOverrideSecurityRadioButton value=\"Checked\"/>"
         "<PolicySecurityGroupLineEdit value=\"staff\"/></G>",
         "/srv",
         "defined=1 source=/srv/|1 target=/srv/|1 append=0 keep=1 latest=1 optimize=1 fast=1 override=1 user= "
         "group=staff mask=0",
         {"Error 10143: Symetric mirror, node B contains security override with no user name"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mpcGroup == nullptr ? "null" : c.mpcGroup);
        Compiler compiler(1);
        QDomDocument document;
        // For the null row the document stays empty, and its documentElement() is then the null
        // element that the row is about.
        if (c.mpcGroup != nullptr) {
            // Fatal, because XML that fails to parse would also leave no element, and a mistyped
            // row would then look like the null case.
            ASSERT_TRUE(document.setContent(QString::fromUtf8(c.mpcGroup)));
        }
        MirrorParams params;
        QStringList const messages = reported([&] {
            params = MirrorParams(document.documentElement(), Quarn::MachineName("B@host-b"), QStringLiteral("store"),
                                  QString::fromUtf8(c.mpcPath), &compiler);
        });
        // Record and messages are checked separately, since a missing user or group is reported
        // while the mirror stays defined.
        EXPECT_EQ(describe(params).toStdString(), c.mpcRecord);
        QStringList expected;
        for (char const* line : c.mtLines)
            expected.append(QString::fromUtf8(line));
        EXPECT_EQ(lines(messages), lines(expected));
    }
}
