// The writers of a node's rules files on their own: the XML frame, the
// filter rules file, the dispatcher, forwarding, contacts, policy and replay
// rules files, each driven with policies and sends of its own.

#include "rulesbuilder/contactsfile.h"
#include "rulesbuilder/dispatcherrulesfile.h"
#include "rulesbuilder/filterrulesfile.h"
#include "rulesbuilder/filtertags.h"
#include "rulesbuilder/foreignnode.h"
#include "rulesbuilder/forwardingrulesfile.h"
#include "rulesbuilder/networkparams.h"
#include "rulesbuilder/nodeentry.h"
#include "rulesbuilder/policy.h"
#include "rulesbuilder/policyrulesfile.h"
#include "rulesbuilder/processingparams.h"
#include "rulesbuilder/replayrulesfile.h"
#include "rulesbuilder/xmlrulesfile.h"

#include "rulesbuildertest.h"

#include "baselibrary/config.h"

#include <QDomDocument>
#include <QRegularExpression>

#include <functional>
#include <memory>

using namespace RulesBuilderTest;

namespace {

// The node names the tests share. SetUp writes a profile for the first four, which is where the
// writers find a node's system type. The part before the @ is what messages show, as 'lin' for
// this node.
QString const LINUX = QStringLiteral("lin@host-l");
// Two Windows nodes are needed because the rules depend on the system version as well as the type:
// this one gets a line in rule zero that the next one does not.
QString const WINDOWS_7 = QStringLiteral("win7@host-w");
QString const WINDOWS_XP = QStringLiteral("xp@host-x");
QString const MAC = QStringLiteral("mac@host-a");
// No profile is ever written for this node, so its system type comes out as 0 wherever a writer
// names it.
QString const UNKNOWN = QStringLiteral("nobody@host-n");

// The expected head of a Linux filter rules file, up to the blank line before the first policy. A
// proxy whose system is unknown gets the same text, so both kinds of case compare against this one
// string.
QString const RULE_ZERO_LINUX = QStringLiteral("$0000000000\n"
                                               "#\n# Special Rule 0\n#\n[0]\n"
                                               "-path=$[QUARNDIR]/db/dispatcher-cache/\n"
                                               "-path=$[QUARNDIR]/db/saves/logkeeper/\n"
                                               "-path=$[QUARNDIR]/runtime/\n"
                                               "-path=$[QUARNFILTERLOGS]/\n"
                                               "-path=$[QUARNTRACE]/\n"
                                               "-path=$[QUARNREPOSITORY]/\n"
                                               "-path=$[QUARNREPOSITORYSTORES]/\n"
                                               "-path=$[QUARNREPOSITORYSTREAMS]/\n"
                                               "-path=$[QUARNREPOSITORYSTREAMDATA]/\n"
                                               "-path=$[QUARNCATALOGSTORE]/\n"
                                               "-process=resyncacceptor\n"
                                               "-process=restoreacceptor\n\n");

// A frame with nothing of its own, for the frame's writers.
class FrameWriter : public XmlRulesFile {
public:
    // Fixes the file name and the start of the open error, and leaves version and node to the
    // test. An empty version gives a version element that carries just the time.
    FrameWriter(QString const& version, Quarn::MachineName const& node, Compiler* compiler)
        : XmlRulesFile(QStringLiteral("frame.cfg"), version, node, compiler,
                       QStringLiteral("Error 19999: Failed to open frame for '"))
    {
    }
};

// One operation box of an operations file.
struct Box {
    // Goes into the operations file both as the box's default name and as its name. It is a plain
    // pointer, so it must point to text that outlives the box, such as a literal.
    char const* mpcKind;
    // Pasted unescaped between the Attributes tags, so it has to be well-formed XML. The helpers
    // checked and title below build suitable pieces.
    QString msAttributes;
};

// Gives each test a home of its own with the fixtures, four node profiles and a compiler pointed
// at both. The writers put their file in place when they are destroyed, so tests keep each writer
// in an inner block or inside a reported call and read the file back afterwards. Policies are made
// first, since sends are built against the compiler's policy list.
class RulesFilesTest : public ::testing::Test {
protected:
    // The saves folder is filled before the compiler is told of it, and the rules go to a folder
    // of the test's own under the same home.
    void SetUp() override
    {
        mSaves = mHome.saves();
        copyFixtures(mSaves);
        mRules = mHome.home() + QStringLiteral("/rules");
        ASSERT_TRUE(QDir().mkpath(mRules));
        // The folder must exist before the profiles are written, because writeText opens a file
        // but creates no folder.
        ASSERT_TRUE(QDir().mkpath(profilesOf(mHome.home())));
        // The second argument is the type that later shows up as OsType in the rules: 3 for Linux,
        // 1 for Windows and 2 for Mac. The third is the system version, which matters here for
        // telling the two Windows nodes apart.
        profile(LINUX, 3, 0);
        profile(WINDOWS_7, 1, 256);
        profile(WINDOWS_XP, 1, 48);
        profile(MAC, 2, 0);
        mCompiler.setUiSavesDir(mSaves);
        mCompiler.setRulesDir(mRules);
    }

    // Every node made here is authorized and allowed all three roles, so no test in this suite
    // depends on a missing permission.
    void profile(QString const& name, unsigned type, unsigned version) const
    {
        ASSERT_TRUE(writeText(profilesOf(mHome.home()) + QLatin1Char('/') + name + QStringLiteral(".cfg"),
                              nodeProfile(name, type, true, {"Filter", "Mirror", "Repository"}, version).toBinary()));
    }

    // A fixture policy read with its tags from first on.
    Policy* policy(QString const& name, int first)
    {
        auto* made = new Policy(mSaves + QLatin1Char('/') + name + QStringLiteral(".plc"), mCompiler.classifications(),
                                mCompiler.operations(), &mCompiler);
        // The position in this list follows the order of the calls. Tests count on it when they
        // use policies().at(0) or give a target record a policy number, so swapping two calls in a
        // test changes what those numbers mean.
        mCompiler.policies().append(made);
        // A result below 1 would mean that the fixture was not read, and the tags allocated next
        // would belong to an empty policy.
        EXPECT_GE(made->read(), 1) << qPrintable(name);
        // The policy's rules are numbered from first on. The policies here take 27 numbers each,
        // as 'mailbox' with 1 to 27 shows, which is why tests place neighbours at 1, 28, 55 and
        // 82.
        made->allocateTags(first, true);
        return made;
    }

    // A policy of its own: a copy of a fixture classification and an
    // operations file of the given boxes, AND-linked in order.
    Policy* policyOf(QString const& name, QString const& classification, QList<Box> const& boxes, int first)
    {
        // The three files share the policy's name, so a second call with the same name overwrites
        // the first one's files. Taking the classification from a fixture lets a test vary the
        // operations without describing a data set.
        QString const cls = readText(FIXTURES + QLatin1Char('/') + classification + QStringLiteral(".cls"));
        EXPECT_TRUE(writeText(mSaves + QLatin1Char('/') + name + QStringLiteral(".cls"), cls.toUtf8()));
        QString operations = QStringLiteral("<DataOperations>\n");
        // Box identifiers count from 1, and they come back as the OperationId values of the policy
        // rules file.
        for (qsizetype i = 0; i < boxes.size(); ++i) {
            operations += QStringLiteral("<Node type=\"DataOperation\" defaultname=\"%1\" name=\"%1\"><Id value=\"%2\"/>")
                              .arg(QLatin1String(boxes.at(i).mpcKind))
                              .arg(i + 1);
            // Each box names its neighbours by identifier. With three boxes, the middle one (i =
            // 1, identifier 2) gets a "to" link with 1 and a "from" link with 3. The first box has
            // no "to" link and the last no "from" link, so a single box stands without
            // connections.
            if (i > 0)
                operations += QStringLiteral("<Connection direction=\"to\" type=\"AND\" id=\"%1\"/>").arg(i);
            if (i + 1 < boxes.size())
                operations += QStringLiteral("<Connection direction=\"from\" type=\"AND\" id=\"%1\"/>").arg(i + 2);
            operations += QStringLiteral("<DetailsScreen><UiValues><Attributes>") + boxes.at(i).msAttributes +
                          QStringLiteral("</Attributes></UiValues></DetailsScreen></Node>\n");
        }
        operations += QStringLiteral("</DataOperations>\n");
        EXPECT_TRUE(writeText(mSaves + QLatin1Char('/') + name + QStringLiteral(".opr"), operations.toUtf8()));
        // Both values are filled in by one arg call, so a percent sign in the saves path cannot be
        // taken for a place marker of the second value.
        EXPECT_TRUE(writeText(mSaves + QLatin1Char('/') + name + QStringLiteral(".plc"),
                              QStringLiteral("<PolicyDocument><Policy>"
                                             "<Classification><Details filename=\"%1/%2.cls\"/></Classification>"
                                             "<Operation><Details filename=\"%1/%2.opr\"/></Operation>"
                                             "</Policy></PolicyDocument>")
                                  .arg(mSaves, name)
                                  .toUtf8()));
        Policy* made = nullptr;
        // Reading through reported swallows the messages that such a made-up policy may cause, so
        // they do not mix with those a test checks. The pointer is handed out through the captured
        // variable because the call itself returns nothing.
        reported([&] { made = policy(name, first); });
        return made;
    }

    // For example, checked("readCheckBox") gives <readCheckBox value="Checked"/>. A box that is
    // left out altogether stands for one that is not checked.
    static QString checked(char const* box) { return QStringLiteral("<%1 value=\"Checked\"/>").arg(QLatin1String(box)); }

    // The title becomes the operation's name in the policy rules, so title("Kept") is found again
    // as Name=Kept. The text is not escaped.
    static QString title(char const* text)
    {
        return QStringLiteral("<titleLineEdit type=\"QLineEdit\" value=\"%1\"/>").arg(QLatin1String(text));
    }

    // A mover of a kind (1 continuous, 2 batch, 3 symmetric) with an id, to
    // a destination, forwarding the policies named.
    std::shared_ptr<NetworkParams> send(int kind, int id, QString const& destination, QStringList const& policies,
                                        bool compression = false, QString const& schedule = QString())
    {
        // The node's name stays "Continuous" for every kind. What makes a send continuous or batch
        // is the kind number handed to NetworkParams at the end.
        QString text = QStringLiteral("<Node type=\"DataMover\" name=\"Continuous\">");
        // Without a schedule both elements are left out, so the mover has neither a schedule nor a
        // kept file name.
        if (!schedule.isEmpty())
            text += QStringLiteral("<HasSchedule value=\"True\"/><ScheduleFile><Details filename=\"%1\"/>"
                                   "</ScheduleFile>")
                        .arg(schedule);
        text += QStringLiteral("<DetailsScreen><UiValues><Policiestoroute>");
        // Written in either state, so an uncompressed send says so explicitly instead of leaving
        // the choice to a default.
        text += QStringLiteral("<netCompressionCheckBox type=\"QCheckBox\" value=\"%1\"/>")
                    .arg(compression ? QStringLiteral("Checked") : QStringLiteral("Unchecked"));
        // Names are matched to policies elsewhere, so they must be spelled like the policy's file
        // without its extension.
        for (QString const& name : policies)
            text += QStringLiteral("<PolicyCheckBox type=\"QCheckBox\" value=\"Checked\" policyname=\"%1\"/>").arg(name);
        text += QStringLiteral("</Policiestoroute></UiValues></DetailsScreen></Node>");
        QDomDocument document;
        document.setContent(text);
        QDomElement const node = document.documentElement();
        // The source is always the Linux node, and the compiler's policy list is passed along. The
        // result is shared because a test hands one and the same send to several dispatcher
        // entries.
        return std::make_shared<NetworkParams>(node, kind, UiWorkFile::uiValues(node), id,
                                               Quarn::MachineName(LINUX), Quarn::MachineName(destination),
                                               mCompiler.policies(), &mCompiler);
    }

    // The folder carries the full node name with its host part, unlike the messages, which show
    // the short name.
    QString folder(QString const& node) const { return mRules + QLatin1Char('/') + node; }
    QString file(QString const& node, QString const& name) const { return folder(node) + QLatin1Char('/') + name; }

    // The content of an XML rules file without its frame: each item as
    // "name=value" or "name{...}".
    static QString items(Quarn::XmlList const& list)
    {
        // Flattens a list into one line, so a whole file can be compared as a single string in
        // which order and nesting count. A machine entry becomes Machine{Name=lin@host-l
        // OsType=3}, and an empty list becomes an empty string.
        QStringList parts;
        // The loop header has no step because next() both advances and tells whether there was a
        // further item. The null check covers a list that is empty from the start, where there is
        // nothing to read.
        for (Quarn::XmlListIterator it = list.first(); !it.isNull();) {
            switch (it.type()) {
            case Quarn::XmlList::eTypeList:
                // The nested list is flattened by the same method, so any depth is covered and an
                // empty inner list shows as Name{}.
                parts.append(it.name() + QLatin1Char('{') + items(it.getXmlList()) + QLatin1Char('}'));
                break;
            case Quarn::XmlList::eTypeUint32:
                parts.append(it.name() + QLatin1Char('=') + QString::number(it.getUint32()));
                break;
            case Quarn::XmlList::eTypeBool:
                parts.append(it.name() + (it.getBool() ? QStringLiteral("=True") : QStringLiteral("=False")));
                break;
            // Strings end up here. Their text is taken as it is, so a value with spaces, such as
            // "5 Versions", is not set off from the item after it.
            default:
                parts.append(it.name() + QLatin1Char('=') + it.getString());
                break;
            }
            if (!it.next())
                break;
        }
        return parts.join(QLatin1Char(' '));
    }

    // Loads the file through the configuration reader instead of comparing raw text, so a file
    // that is not well formed fails here. The frame's time is not among the items, which keeps the
    // expected strings free of the moment of the run.
    static QString itemsOf(QString const& path)
    {
        Quarn::Config config;
        EXPECT_TRUE(config.load(path, QString()) && config.isValid()) << qPrintable(path);
        return items(config);
    }

    // The text expected in the frame's version element: the compiler's start time, not the time of
    // writing. It is cut to whole seconds first and read in the local zone, which the shared
    // helpers set to UTC.
    QString rulesTime() const
    {
        return QDateTime::fromSecsSinceEpoch(mCompiler.startTime().toSecsSinceEpoch())
            .toString(QStringLiteral("yyMMdd-hh:mm:ss"));
    }

    // Declared first so that the installation is in place before the compiler is built and is
    // taken down after the compiler is gone. Moving it below mCompiler would reverse both.
    HomeEnvironment mHome;
    QString mSaves;
    QString mRules;
    // Its policies, data stores and nodes lists are filled by the helpers and tests. A test that
    // needs a clean start or different input for each case makes a local compiler instead.
    Compiler mCompiler{1};
};

} // namespace

// ------------------------------------------------------------------ frame

TEST_F(RulesFilesTest, TheFrameWritesTypedItemsInTheListForm)
{
    {
        // The block ends the writer's life before the file is read. Inside it the final name is
        // already known, although no file of that name exists yet.
        FrameWriter frame(QString(), Quarn::MachineName(LINUX), &mCompiler);
        ASSERT_TRUE(frame.fileOk());
        EXPECT_EQ(frame.fileName(), file(LINUX, QStringLiteral("frame.cfg")));
        EXPECT_EQ(frame.directory(), folder(LINUX));
        frame.writeInt32(QStringLiteral("Signed"), -5);
        // The value lies above 2147483647, the largest int32, so it comes out right only if it is
        // handled as unsigned all the way.
        frame.writeUint32(QStringLiteral("Unsigned"), 4000000000u);
        frame.writeBool(QStringLiteral("Off"), false);
        // A flag that is false writes no item at all, whereas writeBool writes False. The expected
        // text below therefore has "Off" and "Set" but no "Unset".
        frame.writeFlag(QStringLiteral("Unset"), false);
        frame.writeFlag(QStringLiteral("Set"), true);
        // The value holds an angle bracket, an ampersand and quotes, each of which must come out
        // as an entity for the file to stay readable.
        frame.writeValue(QStringLiteral("Text"), QStringLiteral("a<b & \"c\""), QStringLiteral("string"));
        Quarn::XmlList inner;
        inner.set(QStringLiteral("Deep"), true, Quarn::XmlList::eSetCreate);
        Quarn::XmlList outer;
        outer.set(QStringLiteral("First"), QStringLiteral("one"), Quarn::XmlList::eSetCreate);
        outer.set(QStringLiteral("Inner"), inner, Quarn::XmlList::eSetCreate);
        // The frame has no form for a 64-bit value, so this item is dropped and "Last" follows
        // "Inner" directly in the expected text. The value has to be ignored without disturbing
        // its neighbours.
        outer.set(QStringLiteral("Wide"), 5ull, Quarn::XmlList::eSetCreate);
        outer.set(QStringLiteral("Last"), -1, Quarn::XmlList::eSetCreate);
        frame.writeXmlList(QStringLiteral("Nested"), outer);
        // The type is looked up from the node's profile, and the route becomes a nested list of
        // names in travel order. With an empty route, as in the next call, the Route item is left
        // out instead of written empty.
        frame.writeMachine(QStringLiteral("Machine"), WINDOWS_7, {LINUX, WINDOWS_7});
        frame.writeMachine(QStringLiteral("Machine"), UNKNOWN, {});
        // Nothing is there under the file's name until it is whole.
        EXPECT_FALSE(QFile::exists(frame.fileName()));
    }
    // The whole text is compared, including indentation, because this test is the one that checks
    // the raw form. The others read files through itemsOf. Only the time is filled in.
    EXPECT_EQ(readText(file(LINUX, QStringLiteral("frame.cfg"))),
              QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<quarnxmllist>\n"
                             "    <version time=\"%1\"/>\n"
                             "    <item name=\"Signed\" argtype=\"single\">\n"
                             "        <value type=\"int32\">-5</value>\n"
                             "    </item>\n"
                             "    <item name=\"Unsigned\" argtype=\"single\">\n"
                             "        <value type=\"uint32\">4000000000</value>\n"
                             "    </item>\n"
                             "    <item name=\"Off\" argtype=\"single\">\n"
                             "        <value type=\"bool\">False</value>\n"
                             "    </item>\n"
                             "    <item name=\"Set\" argtype=\"single\">\n"
                             "        <value type=\"bool\">True</value>\n"
                             "    </item>\n"
                             "    <item name=\"Text\" argtype=\"single\">\n"
                             "        <value type=\"string\">a&lt;b &amp; &quot;c&quot;</value>\n"
                             "    </item>\n"
                             "    <item name=\"Nested\" argtype=\"list\">\n"
                             "        <item name=\"First\" argtype=\"single\">\n"
                             "            <value type=\"string\">one</value>\n"
                             "        </item>\n"
                             "        <item name=\"Inner\" argtype=\"list\">\n"
                             "            <item name=\"Deep\" argtype=\"single\">\n"
                             "                <value type=\"bool\">True</value>\n"
                             "            </item>\n"
                             "        </item>\n"
                             "        <item name=\"Last\" argtype=\"single\">\n"
                             "            <value type=\"int32\">-1</value>\n"
                             "        </item>\n"
                             "    </item>\n"
                             "    <item name=\"Machine\" argtype=\"list\">\n"
                             "        <item name=\"Name\" argtype=\"single\">\n"
                             "            <value type=\"string\">win7@host-w</value>\n"
                             "        </item>\n"
                             "        <item name=\"OsType\" argtype=\"single\">\n"
                             "            <value type=\"uint32\">1</value>\n"
                             "        </item>\n"
                             "        <item name=\"Route\" argtype=\"list\">\n"
                             "            <item name=\"Name\" argtype=\"single\">\n"
                             "                <value type=\"string\">lin@host-l</value>\n"
                             "            </item>\n"
                             "            <item name=\"Name\" argtype=\"single\">\n"
                             "                <value type=\"string\">win7@host-w</value>\n"
                             "            </item>\n"
                             "        </item>\n"
                             "    </item>\n"
                             "    <item name=\"Machine\" argtype=\"list\">\n"
                             "        <item name=\"Name\" argtype=\"single\">\n"
                             "            <value type=\"string\">nobody@host-n</value>\n"
                             "        </item>\n"
                             "        <item name=\"OsType\" argtype=\"single\">\n"
                             "            <value type=\"uint32\">0</value>\n"
                             "        </item>\n"
                             "    </item>\n"
                             "</quarnxmllist>\n")
                  .arg(rulesTime()));
    // The mask keeps all twelve permission bits, so the check also proves that group and others
    // have none. Owner and User are both expected because the test runs as the owner of what it
    // wrote. For the folder this is mode 0700, and for the file below 0600.
    EXPECT_EQ(QFileInfo(folder(LINUX)).permissions() & 0x7777,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser |
                  QFileDevice::WriteUser | QFileDevice::ExeUser);
    EXPECT_EQ(QFileInfo(file(LINUX, QStringLiteral("frame.cfg"))).permissions() & 0x7777,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    EXPECT_TRUE(reported([] {}).isEmpty());
}

TEST_F(RulesFilesTest, ADiscardedFileLeavesNothingBehind)
{
    {
        // Here a version is given, but it never reaches a file because the frame is thrown away
        // before the block ends.
        FrameWriter frame(QStringLiteral("1.0"), Quarn::MachineName(LINUX), &mCompiler);
        frame.writeBool(QStringLiteral("Gone"), true);
        frame.discard();
        EXPECT_FALSE(frame.fileOk());
        // After a discard the writer still accepts calls and ignores them. A caller need not check
        // fileOk before each write, and a second discard changes nothing.
        frame.writeBool(QStringLiteral("Later"), true);
        frame.discard();
    }
    // Hidden entries are listed too, so a temporary file left under a dotted name would be
    // noticed. The node's folder itself may remain.
    EXPECT_EQ(QDir(folder(LINUX)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

// A node whose name cannot name a folder of the new rules gets no file:
// each writer says so with its own message, and nothing is made elsewhere.
TEST_F(RulesFilesTest, ANameThatIsNoPlainNameGivesEachWritersOpenError)
{
    // The link makes a folder of the rules that really lies elsewhere. Its name is plain, so it
    // has to be refused for what it is and not for how it is spelled.
    ASSERT_TRUE(QFile::link(mHome.home(), mRules + QStringLiteral("/linked@host")));
    // Four ways for a name to miss a folder of its own: a step to the parent inside the name, the
    // parent itself, no name at all, and a link.
    for (QString const& name : {QStringLiteral("../escape@host"), QStringLiteral(".."), QString(),
                                QStringLiteral("linked@host")}) {
        SCOPED_TRACE(qPrintable(name));
        Quarn::MachineName const node(name);
        QString const path = mRules + QLatin1Char('/') + name + QLatin1Char('/');
        // The middle of every message: the short node name, the closing quote and the path that
        // was to be opened. Each expectation below adds just its own beginning and file name.
        QString const shown = node.nodeName() + QStringLiteral("':") + path;
        Compiler compiler(1);
        compiler.setRulesDir(mRules);
        // The order in which the writers are built fixes the order of the six messages, so the two
        // lists must be changed together.
        QStringList const err = reported([&] {
            ContactsFile contacts(node, &compiler);
            DispatcherRulesFile dispatcher(node, &compiler);
            FilterRulesFile filter(node, &compiler, FilterRulesFile::FILTER_RULES);
            ForwardingRulesFile forwarding(node, &compiler);
            // No tags object is needed here, as the file is refused when it is opened and no
            // stream is ever added.
            ReplayRulesFile replay(node, nullptr, &compiler);
            PolicyRulesFile policies(node, &compiler);
            // Using or discarding a writer whose file did not open adds no second message, so the
            // list below still has one line for each writer.
            contacts.addContact(Quarn::MachineName(LINUX));
            contacts.discard();
        });
        EXPECT_EQ(err, QStringList({QStringLiteral("Error 10014: Failed to open contacts file for '") + shown +
                                        QStringLiteral("contacts.cfg"),
                                    QStringLiteral("Error 10065: Failed to open dispatcher rules file for '") + shown +
                                        QStringLiteral("dispatcherrules.cfg"),
                                    QStringLiteral("Error 10066: Failed to open filter rules file for '") + shown +
                                        QStringLiteral("filterrules.cfg"),
                                    QStringLiteral("Error 10070: Failed to open forwarding rules file for '") + shown +
                                        QStringLiteral("forwardrules.cfg"),
                                    QStringLiteral("Error 10094: Failed to open replay rules file for '") + shown +
                                        QStringLiteral("replayrules.cfg"),
                                    QStringLiteral("Error 10111: Failed to open policy rules file for '") + shown +
                                        QStringLiteral("policyrules.cfg")}));
    }
    // The link is the sole entry, so none of the refused names left a folder behind, not even a
    // hidden one.
    EXPECT_EQ(QDir(mRules).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList({"linked@host"}));
    // These are the places the names would have led to. From the rules folder, "../escape@host" is
    // a folder beside it in the home, and ".." as well as the link would have put contacts.cfg
    // into the home itself.
    EXPECT_FALSE(QFile::exists(mHome.home() + QStringLiteral("/escape@host")));
    EXPECT_FALSE(QFile::exists(mHome.home() + QStringLiteral("/contacts.cfg")));
}

// --------------------------------------------------------- filter rules

TEST_F(RulesFilesTest, RuleZeroFollowsTheNodesSystem)
{
    // Any policy will do, since the test looks at what stands before its rules. This one also
    // writes the same blocks for every system in the table, so one expected ending serves all
    // cases.
    Policy* lockdown = policy(QStringLiteral("lockdown"), 82);
    // The same exclusions as for Linux, but with backslashes, and shared by both Windows cases.
    QString const windowsBlock = QStringLiteral(
        "-path=$[QUARNDIR]\\db\\dispatcher-cache\\\n"
        "-path=$[QUARNDIR]\\db\\saves\\logkeeper\\\n"
        "-path=$[QUARNDIR]\\runtime\\\n"
        "-path=$[QUARNFILTERLOGS]\\\n"
        "-path=$[QUARNTRACE]\\\n"
        "-path=$[QUARNREPOSITORY]\\\n"
        "-path=$[QUARNREPOSITORYSTORES]\\\n"
        "-path=$[QUARNREPOSITORYSTREAMS]\\\n"
        "-path=$[QUARNREPOSITORYSTREAMDATA]\\\n"
        "-path=$[QUARNCATALOGSTORE]\\\n"
        "-process=resyncacceptor\n"
        "-process=restoreacceptor\n\n");
    // What Windows files have before the shared block. The newer system gets one more line between
    // the two parts, while the older one joins them directly.
    QString const header = QStringLiteral("$0000000000\n#\n# Special Rule 0\n#\n[0]\n"
                                          "-path=$[WINDOWSDIR]\\LastGood\\\n-path=$[WINDOWSDIR]\\LastGood.tmp\\\n");
    struct Case {
        QString msNode;
        QString msFile;
        QString msRuleZero;
    };
    // The file name matters as well as the node. For a node of unknown system the table holds a
    // foreign node's file and the batch file, both of which are accepted, while its main filter
    // rules file is refused in a later test.
    QList<Case> const cases = {
        {LINUX, FilterRulesFile::FILTER_RULES, RULE_ZERO_LINUX},
        {WINDOWS_7, FilterRulesFile::FILTER_RULES, header + QStringLiteral("-path=*\\$extend\\\n") + windowsBlock},
        {WINDOWS_XP, FilterRulesFile::BATCH_RULES, header + windowsBlock},
        // A foreign node's file on a proxy of no known system.
        {UNKNOWN, QStringLiteral("share.cfg"), RULE_ZERO_LINUX},
        {UNKNOWN, FilterRulesFile::BATCH_RULES, RULE_ZERO_LINUX},
    };
    QString blocks;
    QTextStream out(&blocks);
    // Asks the policy itself for its rules, with the Linux node's type and version. The file must
    // end with exactly this text, so nothing may follow the last policy.
    lockdown->writeFilterRules(out, 3, 0);
    out.flush();
    for (Case const& c : cases) {
        SCOPED_TRACE(qPrintable(c.msNode + QLatin1Char('/') + c.msFile));
        // The writer lives inside the call, so messages given when the file is completed are
        // caught along with those from adding the policy.
        QStringList const err = reported([&] {
            FilterRulesFile filter(Quarn::MachineName(c.msNode), &mCompiler, c.msFile);
            EXPECT_TRUE(filter.addPolicy(lockdown));
        });
        EXPECT_TRUE(err.isEmpty()) << qPrintable(lines(err));
        QString const text = readText(file(c.msNode, c.msFile));
        EXPECT_TRUE(text.startsWith(c.msRuleZero)) << qPrintable(text.left(800));
        EXPECT_TRUE(text.endsWith(blocks));
    }
}

TEST_F(RulesFilesTest, TheExchangeFileHasNoRuleZero)
{
    // The policy's filter type is asserted next because the Exchange file is meant for policies of
    // that type. If the fixture changed, the test would stop there instead of failing in a
    // puzzling way.
    Policy* mailbox = policy(QStringLiteral("mailbox"), 1);
    ASSERT_EQ(mailbox->filterType(), 2);
    QStringList const err = reported([&] {
        FilterRulesFile exchange(Quarn::MachineName(WINDOWS_7), &mCompiler, FilterRulesFile::EXCHANGE_RULES);
        exchange.addPolicy(mailbox);
    });
    EXPECT_TRUE(err.isEmpty());
    QString const text = readText(file(WINDOWS_7, FilterRulesFile::EXCHANGE_RULES));
    // The first line is followed directly by the policy's heading, where other filter files have
    // rule zero in between. The heading gives the range of rule numbers: 27 rules from 1 on end at
    // 27.
    EXPECT_TRUE(text.startsWith(QStringLiteral("$0000000000\n#\n# Policy 'mailbox' (1 - 27)\n#\n[1]\n")))
        << qPrintable(text.left(200));
}

// The checks of a completed file: systems the rules cannot serve, the
// Exchange file of a Linux node, and a file that says nothing.
TEST_F(RulesFilesTest, CompletedFilesAreCheckedForTheNodesSystem)
{
    // Both policies are read once through the fixture's compiler and then offered to writers of
    // other compilers, since the checks concern the node and the file and not the policy.
    Policy* lockdown = policy(QStringLiteral("lockdown"), 82);
    Policy* mailbox = policy(QStringLiteral("mailbox"), 1);
    struct Case {
        QString msNode;
        QString msFile;
        // Null means that no policy is added, which is how the table expresses a file without
        // content.
        Policy* mpoPolicy;
        QString msError;
        // An error does not always cost the file. The Exchange rules of a Linux node are reported
        // and still kept, while the other refused files are removed.
        bool mbKept;
    };
    QList<Case> const cases = {
        {UNKNOWN, FilterRulesFile::FILTER_RULES, lockdown,
         QStringLiteral("Error 10149: Unable to generate filter rules for nobody: node of unknown system type"), false},
        {MAC, FilterRulesFile::FILTER_RULES, lockdown,
         QStringLiteral("Error 10148: Unable to generate filter rules for mac: System type not currently supported"),
         false},
        {MAC, QStringLiteral("share.cfg"), lockdown,
         QStringLiteral("Error 10148: Unable to generate filter rules for mac: System type not currently supported"),
         false},
        {LINUX, FilterRulesFile::EXCHANGE_RULES, mailbox,
         QStringLiteral("Error 10177: Unable to generate filter rules for lin: Continuous dataflow not currently "
                        "supported for this system type"),
         true},
        {LINUX, FilterRulesFile::BATCH_RULES, nullptr, QString(), false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(qPrintable(c.msNode + QLatin1Char('/') + c.msFile));
        // A compiler for each case, so that one case's errors cannot affect the next.
        Compiler compiler(1);
        compiler.setRulesDir(mRules);
        QStringList const err = reported([&] {
            FilterRulesFile filter(Quarn::MachineName(c.msNode), &compiler, c.msFile);
            if (c.mpoPolicy != nullptr)
                filter.addPolicy(c.mpoPolicy);
        });
        // An empty expected text stands for no message at all. That is the case of the batch file
        // without policies, which vanishes silently.
        EXPECT_EQ(err, c.msError.isEmpty() ? QStringList() : QStringList({c.msError}));
        // Nothing else is left: no temporary file either.
        EXPECT_EQ(QDir(folder(c.msNode)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  c.mbKept ? QStringList({c.msFile}) : QStringList());
        // The Linux and Mac nodes each appear in two cases, so the folder is cleared to keep one
        // case's file out of the next one's listing.
        QDir(folder(c.msNode)).removeRecursively();
    }
}

// A foreign node's file may take none of the names of the node's own rules
// files.
TEST_F(RulesFilesTest, AForeignNodesFileCannotTakeARulesFilesName)
{
    Policy* lockdown = policy(QStringLiteral("lockdown"), 82);
    QStringList const err = reported([&] {
        // The refusal is the same open error as for a bad node name, with the taken name at the
        // end of the path. addPolicy then returns false, so a caller can notice it without looking
        // at the messages.
        FilterRulesFile filter(Quarn::MachineName(LINUX), &mCompiler, QStringLiteral("policyrules.cfg"));
        EXPECT_FALSE(filter.addPolicy(lockdown));
    });
    EXPECT_EQ(err, QStringList({QStringLiteral("Error 10066: Failed to open filter rules file for 'lin':") +
                                file(LINUX, QStringLiteral("policyrules.cfg"))}));
    EXPECT_FALSE(QFile::exists(file(LINUX, QStringLiteral("policyrules.cfg"))));
}

// The driver takes a file of up to 128 KiB: one of exactly that size is
// written, one byte more fails. The size is set by the length of the
// policy's folder (in every rule) and of its name (once).
TEST_F(RulesFilesTest, AFileOfTheLargestSizeIsTakenAndOneByteMoreIsNot)
{
    QString const lockdownCls = readText(FIXTURES + QStringLiteral("/lockdown.cls"));
    // The sizes are steered by replacing this value. If the fixture no longer held it, every
    // replacement would do nothing and all the measured sizes would be equal.
    ASSERT_TRUE(lockdownCls.contains(QStringLiteral("value=\"/etc/quarn\"")));
    // Numbers the policies so that each call uses a new name, and with it a new policy file.
    int counter = 0;
    // The size of the Linux filter file of a policy named by nameLength
    // characters whose folder has pathLength characters after "/".
    auto sizeOf = [&](int pathLength, int nameLength, QStringList* err) {
        // The name is "p", three digits and as many "n" as are still needed. A length of 10 gives
        // p001nnnnnn on the first call. Lengths below 4 cannot be made, as the number alone takes
        // four characters.
        QString const name =
            QStringLiteral("p%1").arg(++counter, 3, 10, QLatin1Char('0')) + QString(nameLength - 4, QLatin1Char('n'));
        QString cls = lockdownCls;
        // The folder in the classification becomes "/" and pathLength letters, so its length can
        // be set freely without changing how many rules there are.
        cls.replace(QStringLiteral("value=\"/etc/quarn\""),
                    QStringLiteral("value=\"/") + QString(pathLength, QLatin1Char('x')) + QLatin1Char('"'));
        EXPECT_TRUE(writeText(mSaves + QStringLiteral("/lockdown.cls"), cls.toUtf8()));
        // Each call changes lockdown.cls, so it reads the file with a compiler that has not seen
        // an earlier form of it.
        Compiler compiler(1);
        compiler.setRulesDir(mRules);
        Policy* made = nullptr;
        QStringList const messages = reported([&] {
            QString plc = readText(FIXTURES + QStringLiteral("/lockdown.plc"));
            plc.replace(SAVES_MARK, mSaves);
            writeText(mSaves + QLatin1Char('/') + name + QStringLiteral(".plc"), plc.toUtf8());
            made = new Policy(mSaves + QLatin1Char('/') + name + QStringLiteral(".plc"), compiler.classifications(),
                              compiler.operations(), &compiler);
            compiler.policies().append(made);
            made->read();
            made->allocateTags(1, true);
            // The writer is the last object made in the call and is destroyed on leaving it, so
            // the file is complete, or refused, by the time its size is taken.
            FilterRulesFile filter(Quarn::MachineName(LINUX), &compiler, FilterRulesFile::FILTER_RULES);
            filter.addPolicy(made);
        });
        if (err != nullptr)
            *err = messages;
        // A file that does not exist has size 0 here, which is how the refused file shows up in
        // the last check.
        qint64 const size = QFileInfo(file(LINUX, FilterRulesFile::FILTER_RULES)).size();
        // Removed so that a later call whose file is refused cannot measure this one instead.
        QFile::remove(file(LINUX, FilterRulesFile::FILTER_RULES));
        return size;
    };
    // Two sizes that differ by 100 path characters give the cost of one character. The check that
    // the difference divides evenly by 100 confirms that the size grows in a straight line.
    qint64 const small = sizeOf(1000, 10, nullptr);
    qint64 const larger = sizeOf(1100, 10, nullptr);
    ASSERT_GT(larger, small);
    qint64 const perCharacter = (larger - small) / 100;
    ASSERT_EQ((larger - small) % 100, 0);
    // Long steps are taken with the path and the rest with the name, which costs one byte a
    // character. If a path character cost 26 bytes and 1000 bytes were missing, the path would
    // grow by 38 characters (988 bytes) and the name by the remaining 12.
    qint64 const path = 1000 + (FilterRulesFile::MAXIMUM_SIZE - small) / perCharacter;
    qint64 const name = 10 + (FilterRulesFile::MAXIMUM_SIZE - small) % perCharacter;
    QStringList err;
    EXPECT_EQ(sizeOf(static_cast<int>(path), static_cast<int>(name), &err), FilterRulesFile::MAXIMUM_SIZE);
    EXPECT_TRUE(err.isEmpty()) << qPrintable(lines(err));
    // One more character in the name is one more byte in the file, which is enough to lose it
    // altogether: the file is not cut to size but left out.
    EXPECT_EQ(sizeOf(static_cast<int>(path), static_cast<int>(name) + 1, &err), 0);
    EXPECT_EQ(err, QStringList({"Error 10009: The filter rules for 'lin' exceed the maximum filter rules file size"}));
}

// A foreign node named as proxied without a node entry or without a
// definition is passed over.
TEST_F(RulesFilesTest, AProxiedNameWithoutEntryOrDefinitionIsPassedOver)
{
    ASSERT_TRUE(writeText(mSaves + QStringLiteral("/share.for"),
                          "<root><NasShare name=\"share\"><addressHostLineEdit type=\"QLineEdit\" value=\"h\"/>"
                          "</NasShare></root>"));
    // The definition is added to the compiler's list of foreign nodes, but no node entry of that
    // name is made. That is one of the two gaps the test needs.
    auto* share = new ForeignNode(mSaves + QStringLiteral("/share.for"), &mCompiler);
    ASSERT_TRUE(share->valid());
    mCompiler.foreignNodes().append(share);
    auto* node = new NodeEntry(Quarn::MachineName(LINUX));
    // "ghost" has neither an entry nor a definition, while "share" has a definition but no entry.
    // Both must be skipped without a message and without making the run fail.
    node->mtProxiedNodes = {Quarn::MachineName(QStringLiteral("ghost")), Quarn::MachineName(QStringLiteral("share"))};
    mCompiler.nodes().append(node);
    QStringList const err = reported([&] { EXPECT_TRUE(mCompiler.generateNodeRules()); });
    EXPECT_TRUE(err.isEmpty()) << qPrintable(lines(err));
    // No share.cfg or ghost.cfg appears. The two files that do appear are written even for a node
    // without policies.
    EXPECT_EQ(QDir(folder(LINUX)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name),
              QStringList({"contacts.cfg", "policyrules.cfg"}));
}

// ------------------------------------------------------------ dispatcher

TEST_F(RulesFilesTest, LoggingAndSnapshotEntriesShareStreamsByTheirFlags)
{
    // All three policies log reads and writes. Only the third adds deletes, so it alone should end
    // up in another stream.
    QString const track = title("Track") + checked("readCheckBox") + checked("writeCheckBox");
    Policy* one = policyOf(QStringLiteral("logone"), QStringLiteral("recent"), {{"Log", track}}, 1);
    Policy* two = policyOf(QStringLiteral("logtwo"), QStringLiteral("finance"), {{"Log", track}}, 28);
    Policy* three = policyOf(QStringLiteral("logthree"), QStringLiteral("dated"),
                             {{"Log", track + checked("deleteCheckBox")}}, 55);
    Policy* snapshot = policy(QStringLiteral("oslimited"), 82);
    {
        DispatcherRulesFile dispatcher(Quarn::MachineName(LINUX), &mCompiler);
        // The snapshot is added first and again at the end. Both go into one stream, and the
        // policy is listed twice, because local snapshots are not checked for repeats.
        dispatcher.addLocalSnapshot(snapshot);
        dispatcher.addLogging(one);
        // The policy with other flags is put between the two alike, so the last one has to find
        // its stream by its flags and not merely join the most recent stream.
        dispatcher.addLogging(three);
        dispatcher.addLogging(two);
        dispatcher.addLocalSnapshot(snapshot);
    }
    QString const machine = QStringLiteral("TargetMachines{Machine{Name=lin@host-l OsType=3}}");
    // Streams come out in the order in which they were opened, with node number 0 because no mover
    // is involved. A log flag that is off is left out, so LogDelete appears in the last stream
    // alone.
    EXPECT_EQ(itemsOf(file(LINUX, DispatcherRulesFile::FILE_NAME)),
              QStringLiteral("SnapshotStream{NodeId=0 %1 Policies{Policy=oslimited Policy=oslimited}} "
                             "LoggingStream{NodeId=0 %1 LogWrite=True LogRead=True Policies{Policy=logone "
                             "Policy=logtwo}} "
                             "LoggingStream{NodeId=0 %1 LogWrite=True LogRead=True LogDelete=True "
                             "Policies{Policy=logthree}}")
                  .arg(machine));
}

TEST_F(RulesFilesTest, ContinuousSendsShareAStreamBySchedulesAndCompression)
{
    policy(QStringLiteral("finance"), 1);
    policy(QStringLiteral("recent"), 28);
    // The name has two dots on purpose. The copy on the node is named by the part before the first
    // dot, so band.width.sch becomes band.cfg.
    QString const schedule = mSaves + QStringLiteral("/band.width.sch");
    ASSERT_TRUE(QFile::copy(mSaves + QStringLiteral("/bandwidth.sch"), schedule));
    {
        DispatcherRulesFile dispatcher(Quarn::MachineName(LINUX), &mCompiler);
        Policy const* finance = mCompiler.policies().at(0);
        Policy const* recent = mCompiler.policies().at(1);
        // The sends differ in mover number, target and compression, while all of them have the
        // same schedule. This shows which differences split a stream.
        auto toWindows = send(1, 4, WINDOWS_7, {"finance", "recent"}, false, schedule);
        auto toXp = send(1, 6, WINDOWS_XP, {"finance"}, false, schedule);
        auto compressed = send(1, 8, WINDOWS_XP, {"recent"}, true, schedule);
        // This entry opens the stream and gives it the number 4. The send to the other node agrees
        // in schedule and compression, so it joins as a second target and its own number 6 is not
        // written.
        dispatcher.addReplication(WINDOWS_7, toWindows, finance);
        dispatcher.addReplication(WINDOWS_XP, toXp, finance);
        // Compression is different here, so a second stream opens under number 8 even though its
        // target is already in the first one.
        dispatcher.addReplication(WINDOWS_XP, compressed, recent);
        dispatcher.addReplication(WINDOWS_7, toWindows, recent);
        // An exact repeat of the first entry, which must add neither a target nor a policy. The
        // expected text lists finance once in the stream.
        dispatcher.addReplication(WINDOWS_7, toWindows, finance);
    }
    EXPECT_EQ(itemsOf(file(LINUX, DispatcherRulesFile::FILE_NAME)),
              QStringLiteral("ReplicationStream{NodeId=4 TargetMachines{"
                             "Machine{Name=win7@host-w OsType=1 Route{Name=win7@host-w}} "
                             "Machine{Name=xp@host-x OsType=1 Route{Name=xp@host-x}}} "
                             "NetworkCompression=False ScheduleFile=band.cfg Policies{Policy=finance Policy=recent}} "
                             "ReplicationStream{NodeId=8 TargetMachines{Machine{Name=xp@host-x OsType=1 "
                             "Route{Name=xp@host-x}}} NetworkCompression=True ScheduleFile=band.cfg "
                             "Policies{Policy=recent}}"));
    // The schedule's text is carried over unchanged under its new name, and the copy gets the same
    // narrow permissions as the rules files.
    EXPECT_EQ(readText(file(LINUX, QStringLiteral("band.cfg"))), readText(schedule));
    EXPECT_EQ(QFileInfo(file(LINUX, QStringLiteral("band.cfg"))).permissions() & 0x7777,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
}

// Batch entries share a stream by route (whatever its mover), schedule and
// compression; a stream that carries only foreign nodes' data names their
// policies, as the nodes require of every replication stream.
TEST_F(RulesFilesTest, BatchSendsShareAStreamByRoute)
{
    Policy* finance = policy(QStringLiteral("finance"), 1);
    Policy* recent = policy(QStringLiteral("recent"), 28);
    Policy* lockdown = policy(QStringLiteral("lockdown"), 55);
    ASSERT_TRUE(writeText(mSaves + QStringLiteral("/share.for"),
                          "<root><NasShare name=\"share\"><addressHostLineEdit type=\"QLineEdit\" value=\"10.0.0.9\"/>"
                          "<authPasswordLineEdit type=\"QLineEdit\" value=\"pw\"/></NasShare></root>"));
    ForeignNode share(mSaves + QStringLiteral("/share.for"), &mCompiler);
    ASSERT_TRUE(share.valid());
    auto first = send(2, 4, WINDOWS_7, {"finance", "recent"}, false, mSaves + QStringLiteral("/bandwidth.sch"));
    // The same destination and schedule as the send before, but another mover number. Batch
    // entries ignore that number when they look for a stream, so this one joins stream 4.
    auto second = send(2, 9, WINDOWS_7, {"recent"}, false, mSaves + QStringLiteral("/bandwidth.sch"));
    std::shared_ptr<NetworkParams> elsewhere;
    // The messages of this send are not the subject of the test, so they are swallowed. The result
    // leaves the call through the variable declared before it.
    reported([&] { elsewhere = send(2, 11, WINDOWS_XP, {"lockdown"}); });
    Route toWindows(*first);
    Route alsoToWindows(*second);
    Route toXp(*elsewhere);
    {
        // Plain and foreign entries alternate, so each entry must find its stream again after
        // another has been opened. The fourth call repeats the first and must leave no trace.
        DispatcherRulesFile dispatcher(Quarn::MachineName(LINUX), &mCompiler);
        dispatcher.addBatch(toWindows, first, finance);
        dispatcher.addForeignBatch(toXp, elsewhere, &share, lockdown);
        dispatcher.addBatch(alsoToWindows, second, recent);
        dispatcher.addBatch(toWindows, first, finance);
        dispatcher.addForeignBatch(toXp, elsewhere, &share, recent);
    }
    // The foreign stream names its policies twice: once for the stream as a whole and once beneath
    // the foreign node's own entry, where its address and login are given too.
    EXPECT_EQ(itemsOf(file(LINUX, DispatcherRulesFile::FILE_NAME)),
              QStringLiteral("ReplicationStream{NodeId=4 TargetMachines{Machine{Name=win7@host-w OsType=1 "
                             "Route{Name=win7@host-w}}} NetworkCompression=False BatchMode=True "
                             "Policies{Policy=finance Policy=recent}} "
                             "ReplicationStream{NodeId=11 TargetMachines{Machine{Name=xp@host-x OsType=1 "
                             "Route{Name=xp@host-x}}} NetworkCompression=False BatchMode=True "
                             "Policies{Policy=lockdown Policy=recent} "
                             "RemotePolicies{Node{RemoteFileSystem{Name=share Address{Host=10.0.0.9} "
                             "Authorization{Password=pw} Configuration{}} Policies{Policy=lockdown Policy=recent}}}}"));
    // For batch sends the schedule file is not copied to the node, and the streams above carry no
    // ScheduleFile item.
    EXPECT_FALSE(QFile::exists(file(LINUX, QStringLiteral("bandwidth.cfg"))));
}

// The first entry decides a stream's kind: a logging entry never joins a
// replication stream, and a writer without entries writes the frame alone.
TEST_F(RulesFilesTest, TheFirstEntryDecidesAStreamsKind)
{
    Policy* lockdown = policy(QStringLiteral("lockdown"), 1);
    std::shared_ptr<NetworkParams> out;
    reported([&] { out = send(1, 4, WINDOWS_7, {"lockdown"}); });
    {
        DispatcherRulesFile dispatcher(Quarn::MachineName(LINUX), &mCompiler);
        // Both entries use the same policy on the same node, so the kind of entry is all that can
        // keep them apart.
        dispatcher.addReplication(WINDOWS_7, out, lockdown);
        dispatcher.addLogging(lockdown);
    }
    QString const text = itemsOf(file(LINUX, DispatcherRulesFile::FILE_NAME));
    EXPECT_TRUE(text.startsWith(QStringLiteral("ReplicationStream{NodeId=4 ")));
    // The closing brace before the name shows that the logging stream starts after the replication
    // stream has ended and is not nested in it.
    EXPECT_TRUE(text.contains(QStringLiteral("} LoggingStream{NodeId=0 ")));
    {
        // Nothing is added, yet the file is written and loads as valid with no items. A filter
        // rules file without content, by contrast, is not kept.
        DispatcherRulesFile empty(Quarn::MachineName(WINDOWS_7), &mCompiler);
    }
    EXPECT_EQ(itemsOf(file(WINDOWS_7, DispatcherRulesFile::FILE_NAME)), QString());
}

// ------------------------------------------------------------ forwarding

TEST_F(RulesFilesTest, ForwardStreamsGroupSourcesByTargetAndSettings)
{
    policy(QStringLiteral("finance"), 1);
    policy(QStringLiteral("recent"), 28);
    // Three sends that differ from one another in compression or target, the two things that
    // should separate forward streams.
    auto plain = send(1, 4, WINDOWS_7, {"finance", "recent"});
    auto compressed = send(1, 5, WINDOWS_7, {"finance"}, true);
    auto other = send(1, 6, WINDOWS_XP, {"finance"});
    {
        ForwardingRulesFile forwarding(Quarn::MachineName(LINUX), &mCompiler);
        // The arguments are the source, the send, the policy's name and the target. The second
        // call differs from the first in its source alone, so it adds a source machine to the same
        // stream.
        forwarding.add(Quarn::MachineName(UNKNOWN), plain, QStringLiteral("finance"), Quarn::MachineName(WINDOWS_7));
        forwarding.add(Quarn::MachineName(MAC), plain, QStringLiteral("finance"), Quarn::MachineName(WINDOWS_7));
        forwarding.add(Quarn::MachineName(UNKNOWN), other, QStringLiteral("finance"), Quarn::MachineName(WINDOWS_XP));
        // The policy joins the stream opened by the first call, although just one of its two
        // sources was added with it. Sources and policies are kept as two separate lists, so the
        // stream does not tell which source brought which policy.
        forwarding.add(Quarn::MachineName(MAC), plain, QStringLiteral("recent"), Quarn::MachineName(WINDOWS_7));
        forwarding.add(Quarn::MachineName(UNKNOWN), compressed, QStringLiteral("finance"),
                       Quarn::MachineName(WINDOWS_7));
    }
    // Three streams come from five calls, in the order of their first entries. The node without a
    // profile is listed with type 0 and not left out.
    EXPECT_EQ(itemsOf(file(LINUX, ForwardingRulesFile::FILE_NAME)),
              QStringLiteral("ForwardStream{SourceMachines{Machine{Name=nobody@host-n OsType=0} "
                             "Machine{Name=mac@host-a OsType=2}} TargetMachines{Machine{Name=win7@host-w OsType=1}} "
                             "NetworkCompression=False Policies{Policy=finance Policy=recent}} "
                             "ForwardStream{SourceMachines{Machine{Name=nobody@host-n OsType=0}} "
                             "TargetMachines{Machine{Name=xp@host-x OsType=1}} NetworkCompression=False "
                             "Policies{Policy=finance}} "
                             "ForwardStream{SourceMachines{Machine{Name=nobody@host-n OsType=0}} "
                             "TargetMachines{Machine{Name=win7@host-w OsType=1}} NetworkCompression=True "
                             "Policies{Policy=finance}}"));
}

// -------------------------------------------------------------- contacts

TEST_F(RulesFilesTest, ContactsAreListedOnceInNameOrderWithoutTheNodeItself)
{
    {
        ContactsFile contacts(Quarn::MachineName(LINUX), &mCompiler);
        // The list holds a repeat, the node itself and an empty name, and its order is not
        // alphabetical. Six calls leave three contacts, sorted by name.
        for (QString const& name : {WINDOWS_XP, LINUX, MAC, QString(), WINDOWS_XP, WINDOWS_7})
            contacts.addContact(Quarn::MachineName(name));
    }
    EXPECT_EQ(itemsOf(file(LINUX, ContactsFile::FILE_NAME)),
              QStringLiteral("Machine{Name=mac@host-a} Machine{Name=win7@host-w} Machine{Name=xp@host-x}"));
    {
        // With itself as the sole contact a node still gets a file, just one without machines.
        ContactsFile none(Quarn::MachineName(MAC), &mCompiler);
        none.addContact(Quarn::MachineName(MAC));
    }
    EXPECT_EQ(itemsOf(file(MAC, ContactsFile::FILE_NAME)), QString());
}

// ---------------------------------------------------------- policy rules

TEST_F(RulesFilesTest, PoliciesAreWrittenOnceInRuleOrderWithTheirOperations)
{
    // Settings shared by one box: a number field and a radio button for each of two objectives.
    // The button decides how the number is read, here 5 versions and 3 days.
    QString const retention =
        QStringLiteral("<retSpinBox value=\"5\"/><RPOSpinBox value=\"3\"/>") + checked("retVersionsRadio") +
        checked("RPODaysRadio");
    Policy* later = policyOf(QStringLiteral("later"), QStringLiteral("recent"),
                             {{"Backup", title("Snapshotted") + checked("snapshotCheckBox") + retention},
                              {"Backup", title("Plain") + checked("retLatestRadio") + checked("RPORealTimeRadio")}},
                             100);
    // This policy and "same" both start at rule 1, while "later" starts at 100. The policies are
    // added with "later" first, so the order in the file cannot come from the order of the calls
    // alone.
    Policy* blocks = policyOf(QStringLiteral("blocks"), QStringLiteral("finance"), {{"Block", title("Nothing")}}, 1);
    Policy* same = policyOf(QStringLiteral("same"), QStringLiteral("dated"),
                            {{"Version", title("Kept") + QStringLiteral("<retSpinBox value=\"3\"/>") +
                                             checked("retDaysRadio")}},
                            1);
    {
        PolicyRulesFile policies(Quarn::MachineName(LINUX), &mCompiler);
        policies.addPolicy(later);
        policies.addPolicy(blocks);
        // The repeated policy must not give a second entry, which the count below checks.
        policies.addPolicy(later);
        policies.addPolicy(same);
    }
    QString const text = itemsOf(file(LINUX, PolicyRulesFile::FILE_NAME));
    qsizetype const blocksAt = text.indexOf(QStringLiteral("Policy{Policy=blocks "));
    qsizetype const sameAt = text.indexOf(QStringLiteral("Policy{Policy=same "));
    qsizetype const laterAt = text.indexOf(QStringLiteral("Policy{Policy=later "));
    // Position 0 means that nothing stands before the first policy. The other two follow by first
    // rule number, 1 before 100.
    EXPECT_TRUE(blocksAt == 0 && sameAt > blocksAt && laterAt > sameAt) << qPrintable(text);
    EXPECT_EQ(text.count(QStringLiteral("Policy{Policy=later ")), 1);
    EXPECT_TRUE(text.contains(QStringLiteral("Block{OperationId=1 Name=Nothing}"))) << qPrintable(text);
    // The box sets no recovery objectives, so the defaults appear: Realtime and Disk. The
    // retention is the number and its unit joined, 3 Days.
    EXPECT_TRUE(text.contains(QStringLiteral("Version{OperationId=1 Name=Kept Retention=3 Days "
                                             "RecoveryPointObjective=Realtime RecoveryTimeObjective=Disk}")))
        << qPrintable(text);
    // The number in the spin box and the checked radio button become one text, such as "5
    // Versions". "Latest" and "Realtime" need no number. The operations keep the order of the
    // boxes and are numbered from 1.
    EXPECT_TRUE(text.contains(QStringLiteral("Backup{OperationId=1 Name=Snapshotted Retention=5 Versions "
                                             "RecoveryPointObjective=3 Days RecoveryTimeObjective=Disk} "
                                             "Backup{OperationId=2 Name=Plain SnapshotBeforeBackup=True "
                                             "Retention=Latest RecoveryPointObjective=Realtime "
                                             "RecoveryTimeObjective=Disk}")))
        << qPrintable(text);
    // FirstRule is the number given to policyOf, so a policy's entry here can be matched to its
    // rules in the filter file.
    EXPECT_TRUE(text.contains(QStringLiteral("Policy{Policy=later Mode=async FilterType=FileSystem FirstRule=100 "
                                             "RuleCount=27 DataSet{")))
        << qPrintable(text);
}

// Schedules and their calendars are copied beside the policy rules, once;
// names that are not plain names of regular files of the saves folder are
// failed copies.
TEST_F(RulesFilesTest, SchedulesAndCalendarsAreCopiedBesideThePolicies)
{
    // The box names a schedule without its extension, which the writer adds: "Weekly" is looked up
    // and written as Weekly.sch.
    auto backup = [](char const* schedule) {
        return Box{"Backup", title("Night") + QStringLiteral("<scheduleComboBox value=\"%1\"/>").arg(QLatin1String(schedule))};
    };
    // Each element names one calendar: a good one, one outside the folder, one that does not exist
    // and one called like a rules file. The last element is a single value and not a list, so it
    // names no calendar and is passed over without a message.
    QByteArray const schedule =
        "<quarnxmllist>"
        "<item name=\"ScheduleElement\" argtype=\"list\"><item name=\"Calendar\" argtype=\"single\">"
        "<value type=\"string\">holidays.cal</value></item></item>"
        "<item name=\"ScheduleElement\" argtype=\"list\"><item name=\"Calendar\" argtype=\"single\">"
        "<value type=\"string\">../outside.cal</value></item></item>"
        "<item name=\"ScheduleElement\" argtype=\"list\"><item name=\"Calendar\" argtype=\"single\">"
        "<value type=\"string\">missing.cal</value></item></item>"
        "<item name=\"ScheduleElement\" argtype=\"list\"><item name=\"Calendar\" argtype=\"single\">"
        "<value type=\"string\">contacts.cfg</value></item></item>"
        "<item name=\"ScheduleElement\" argtype=\"single\"><value type=\"string\">x</value></item>"
        "</quarnxmllist>";
    ASSERT_TRUE(writeText(mSaves + QStringLiteral("/Weekly.sch"), schedule));
    ASSERT_TRUE(writeText(mSaves + QStringLiteral("/holidays.cal"), "<quarnxmllist/>"));
    // This file and outside.cal exist, so the errors for them must come from their names. A
    // calendar called contacts.cfg would otherwise land on the node's contacts file.
    ASSERT_TRUE(writeText(mSaves + QStringLiteral("/contacts.cfg"), "<quarnxmllist/>"));
    ASSERT_TRUE(writeText(mHome.home() + QStringLiteral("/db/saves/outside.cal"), "<quarnxmllist/>"));
    // Cut off in the middle of a tag: the file can be copied but not parsed. It therefore gives
    // the reading error without the copying error.
    ASSERT_TRUE(writeText(mSaves + QStringLiteral("/Broken.sch"), "<quarnxmllist><item"));
    // The link leads to a perfectly good schedule in the same folder, so its refusal shows that
    // links are rejected as such.
    ASSERT_TRUE(QFile::link(mSaves + QStringLiteral("/Weekly.sch"), mSaves + QStringLiteral("/Linked.sch")));
    // "Weekly" is used twice to show that it is copied, and its calendars reported, a single time.
    // "../ui/Weekly" leads back to an existing file, so again the name alone is at fault.
    Policy* weekly = policyOf(QStringLiteral("weekly"), QStringLiteral("recent"),
                              {backup("Weekly"), backup("Weekly"), backup("Broken"), backup("Missing"),
                               backup("../ui/Weekly"), backup("Linked")},
                              1);
    QStringList const err = reported([&] {
        PolicyRulesFile policies(Quarn::MachineName(LINUX), &mCompiler);
        policies.addPolicy(weekly);
    });
    // The part that all ten messages share, from the quote after the schedule's name to the node's
    // short name.
    QString const on = QStringLiteral("' for policy 'weekly' on 'lin");
    // The messages follow the order of the boxes. A schedule that cannot be copied gives two of
    // them, since the writer still tries to read it for calendars. The copying error shows the
    // name as the box gives it, while the reading error adds the extension.
    EXPECT_EQ(err, QStringList({QStringLiteral("Error 10129: Failed to copy calendar '../outside.cal' used by schedule "
                                               "'Weekly") + on,
                                QStringLiteral("Error 10129: Failed to copy calendar 'missing.cal' used by schedule "
                                               "'Weekly") + on,
                                QStringLiteral("Error 10129: Failed to copy calendar 'contacts.cfg' used by schedule "
                                               "'Weekly") + on,
                                QStringLiteral("Error 10128: Failed to read schedule 'Broken.sch") + on,
                                QStringLiteral("Error 10127: Failed to copy schedule 'Missing") + on,
                                QStringLiteral("Error 10128: Failed to read schedule 'Missing.sch") + on,
                                QStringLiteral("Error 10127: Failed to copy schedule '../ui/Weekly") + on,
                                QStringLiteral("Error 10128: Failed to read schedule '../ui/Weekly.sch") + on,
                                QStringLiteral("Error 10127: Failed to copy schedule 'Linked") + on,
                                QStringLiteral("Error 10128: Failed to read schedule 'Linked.sch") + on}));
    // The broken schedule is there, since copying does not look at the content. None of the
    // refused names left a file behind.
    EXPECT_EQ(QDir(folder(LINUX)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name),
              QStringList({"Broken.sch", "Weekly.sch", "holidays.cal", "policyrules.cfg"}));
    EXPECT_EQ(readText(file(LINUX, QStringLiteral("Weekly.sch"))), QString::fromUtf8(schedule));
    QString const text = itemsOf(file(LINUX, PolicyRulesFile::FILE_NAME));
    // Both operations name the schedule although it was copied just once.
    EXPECT_EQ(text.count(QStringLiteral("ScheduleFile=Weekly.sch")), 2);
    // A failed copy is reported but does not remove the reference, so the operation still names
    // the schedule.
    EXPECT_TRUE(text.contains(QStringLiteral("ScheduleFile=Missing.sch")));
}

// ---------------------------------------------------------- replay rules

namespace {

// A target record: the policy of source, received along route, processed
// into the given stores (data store index, name, type, operation ids).
struct Store {
    // A position in the compiler's list of data stores, as SetUp fills it. A value of -1 stands
    // for a store that is not in the list.
    int miDataStore;
    char const* mpcName;
    // Must agree with the type the store was given in SetUp: 1 for a mirror, 2 for a repository
    // and 3 for a foreign destination.
    int miType;
    // Each number becomes a processing record of its own, so a store with an empty list would
    // leave no trace in the target.
    QList<int> mtOperations;
};

// Source and policy are positions in the lists of sources and policies, and must match the source
// and policy later passed to addTarget beside the record. The mover is 1 for a continuous send and
// 2 for batch.
std::unique_ptr<TargetInfo> target(int source, int policy, int mover, Route const& route, QList<Store> const& stores)
{
    auto made = std::make_unique<TargetInfo>();
    made->miSource = source;
    made->miPolicy = policy;
    made->miMoverType = mover;
    made->moRoute = Route(route);
    for (Store const& store : stores) {
        for (int operation : store.mtOperations) {
            auto processing = std::make_unique<TargetProcessing>();
            processing->miOperationId = operation;
            // An arbitrary number derived from the store, so that operations of one store share it
            // and those of different stores do not: store 0 gives 40 and store 2 gives 42.
            processing->miNodeId = 40 + store.miDataStore;
            processing->miDataStore = store.miDataStore;
            processing->msStore = QString::fromLatin1(store.mpcName);
            processing->miType = store.miType;
            made->mtProcessing.push_back(std::move(processing));
        }
    }
    return made;
}

} // namespace

// Adds to the base fixture what replay streams need: a counter for their identifiers, five data
// stores in a fixed order, and two source nodes.
class ReplayRulesTest : public RulesFilesTest {
protected:
    void SetUp() override
    {
        // The base must run first, since the stores below are read from the fixtures it copies and
        // go into the compiler it prepares.
        RulesFilesTest::SetUp();
        mTags = std::make_unique<FilterTags>(0, &mCompiler);
        // The call returns a reference, so this sets the highest identifier in use. The first new
        // stream then gets 31, a number the tests can tell from a counter that starts at zero.
        mTags->maxReplayId() = 30;
        // Data stores: 0 a mirror that appends the source's name, 1 one that
        // does not, 2 a repository store, 3 a foreign destination, 4 a mirror
        // store without settings.
        for (auto const& [name, file, type] :
             {std::tuple{"Finance copy", "finance-copy.des", 1}, std::tuple{"Plain", "mirror-plain.des", 1},
              std::tuple{"History", "history.sto", 2}, std::tuple{"Cloud", "cloud.des", 3},
              std::tuple{"Empty", "mirror-empty.des", 1}}) {
            // Copied into the lambda: clang 14 cannot capture structured bindings.
            reported([&, name = name, file = file, type = type] {
                // Appending in this order is what gives the stores the positions listed above. A
                // new store belongs at the end, or the numbers in the tests change their meaning.
                mCompiler.dataStores().append(new ProcessingParams(QString::fromLatin1(name),
                                                                   mSaves + QLatin1Char('/') + QLatin1String(file),
                                                                   type, Quarn::MachineName(LINUX), &mCompiler));
            });
        }
        // Source 0 is the newer Windows node and source 1 the older one.
        mSources.push_back(std::make_unique<NodeEntry>(Quarn::MachineName(WINDOWS_7)));
        mSources.push_back(std::make_unique<NodeEntry>(Quarn::MachineName(WINDOWS_XP)));
    }

    // All hops get the same identifier. Two routes over the same nodes can therefore be made to
    // differ in their mover alone, as route(3, {LINUX}) and route(5, {LINUX}) do. No hops give an
    // empty route.
    Route route(int id, QStringList const& hops)
    {
        QDomDocument document;
        document.setContent(QStringLiteral("<Node/>"));
        Route made;
        for (QString const& hop : hops) {
            NetworkParams const params(document.documentElement(), 1, QDomElement(), id, Quarn::MachineName(),
                                       Quarn::MachineName(hop), mCompiler.policies(), nullptr);
            made.addHop(params);
        }
        return made;
    }

    // Held by pointer because it is built in SetUp, once the base has prepared the compiler it
    // refers to.
    std::unique_ptr<FilterTags> mTags;
    std::vector<std::unique_ptr<NodeEntry>> mSources;
};

TEST_F(ReplayRulesTest, ListsAreEqualWhenNamesTypesAndValuesAre)
{
    // Starts from a cleared list, so a fill that sets nothing still gives a list that can be
    // compared. The check further down shows that this equals a list that was never touched.
    auto make = [](std::function<void(Quarn::XmlList&)> const& fill) {
        Quarn::XmlList list;
        list.clear();
        fill(list);
        return list;
    };
    // Holds a text, a nested list and a truth value, so the comparison has to pass through
    // different types and into a second level.
    Quarn::XmlList const base = make([](Quarn::XmlList& l) {
        l.set(QStringLiteral("A"), QStringLiteral("x"), Quarn::XmlList::eSetCreate);
        Quarn::XmlList inner;
        inner.set(QStringLiteral("N"), 1u, Quarn::XmlList::eSetCreate);
        l.set(QStringLiteral("L"), inner, Quarn::XmlList::eSetCreate);
        l.set(QStringLiteral("B"), true, Quarn::XmlList::eSetCreate);
    });
    EXPECT_TRUE(ReplayRulesFile::listsEqual(base, base.clone()));
    EXPECT_TRUE(ReplayRulesFile::listsEqual(Quarn::XmlList(), make([](Quarn::XmlList&) {})));
    struct Case {
        char const* mpcName;
        std::function<void(Quarn::XmlList&)> mtFill;
    };
    // Each case changes the first item or ends after it. The third keeps A exactly as it is and
    // stops there, so its length alone sets it apart.
    QList<Case> const different = {
        {"another value", [](Quarn::XmlList& l) {
             l.set(QStringLiteral("A"), QStringLiteral("y"), Quarn::XmlList::eSetCreate);
         }},
        {"another type", [](Quarn::XmlList& l) { l.set(QStringLiteral("A"), 1u, Quarn::XmlList::eSetCreate); }},
        {"one item fewer", [](Quarn::XmlList& l) {
             l.set(QStringLiteral("A"), QStringLiteral("x"), Quarn::XmlList::eSetCreate);
         }},
        {"a 64-bit value", [](Quarn::XmlList& l) {
             l.set(QStringLiteral("A"), 5ull, Quarn::XmlList::eSetCreate);
         }},
    };
    for (Case const& c : different) {
        SCOPED_TRACE(c.mpcName);
        // Checked in both directions because a comparison that walks just one of the lists would
        // miss the extra items of the other.
        EXPECT_FALSE(ReplayRulesFile::listsEqual(base, make(c.mtFill)));
        EXPECT_FALSE(ReplayRulesFile::listsEqual(make(c.mtFill), base));
    }
    // The same as base except for the number inside the nested list, 2 instead of 1. It can be
    // told apart only by comparing the inner lists item by item.
    Quarn::XmlList const deeper = make([](Quarn::XmlList& l) {
        l.set(QStringLiteral("A"), QStringLiteral("x"), Quarn::XmlList::eSetCreate);
        Quarn::XmlList inner;
        inner.set(QStringLiteral("N"), 2u, Quarn::XmlList::eSetCreate);
        l.set(QStringLiteral("L"), inner, Quarn::XmlList::eSetCreate);
        l.set(QStringLiteral("B"), true, Quarn::XmlList::eSetCreate);
    });
    EXPECT_FALSE(ReplayRulesFile::listsEqual(base, deeper));
}

// One mirror store fed by two sources: two streams, and a warning when the
// store does not keep the sources apart by name.
TEST_F(ReplayRulesTest, TwoSourcesOfOneMirrorStoreGiveTwoStreams)
{
    Policy* finance = policy(QStringLiteral("finance"), 1);
    Route const direct = route(3, {LINUX});
    // Store 0 appends the source's name and store 1 does not. Everything else is alike in the two
    // rounds, so the warning must come from that setting.
    for (int store : {0, 1}) {
        SCOPED_TRACE(store);
        auto one = target(0, 0, 1, direct, {{store, store == 0 ? "Finance copy" : "Plain", 1, {1}}});
        auto two = target(1, 0, 1, direct, {{store, store == 0 ? "Finance copy" : "Plain", 1, {1}}});
        QStringList const err = reported([&] {
            ReplayRulesFile replay(Quarn::MachineName(LINUX), mTags.get(), &mCompiler);
            replay.addTarget(*mSources[0], finance, *one);
            replay.addTarget(*mSources[1], finance, *two);
        });
        // The warning appears once, when the second source reaches the store, and it does not stop
        // the stream from being written.
        EXPECT_EQ(err, store == 0 ? QStringList()
                                  : QStringList({"Warning 10124: Data operations from more than one node share mirror "
                                                 "destination 'Plain' on node 'lin' but the option 'Append with "
                                                 "source machine name' is not set"}));
        QString const text = itemsOf(file(LINUX, ReplayRulesFile::FILE_NAME));
        EXPECT_EQ(text.count(QStringLiteral("ReplayStream{")), 2);
        EXPECT_TRUE(text.contains(QStringLiteral("SourceMachine{Name=win7@host-w OsType=1}")));
        EXPECT_TRUE(text.contains(QStringLiteral("SourceMachine{Name=xp@host-x OsType=1}")));
    }
    // Two rounds with two streams each, counted on from 30. The identifiers go on rising from one
    // file to the next because both writers use the same tags object.
    EXPECT_EQ(mTags->maxReplayId(), 34u);
}

// Policies that share a store must share its comms mode and route.
TEST_F(ReplayRulesTest, PoliciesSharingAStoreNeedOneCommsModeAndRoute)
{
    Policy* recent = policy(QStringLiteral("recent"), 1);
    Policy* finance = policy(QStringLiteral("finance"), 28);
    Policy* chained = policy(QStringLiteral("chained"), 55);
    // The test needs one pair with different modes and one pair with the same mode. These checks
    // fail early if the fixtures no longer provide them.
    ASSERT_NE(finance->commsMode(), recent->commsMode());
    ASSERT_EQ(recent->commsMode(), chained->commsMode());
    auto a = target(0, 0, 1, route(3, {LINUX}), {{2, "History", 2, {1}}});
    auto b = target(0, 1, 1, route(3, {LINUX}), {{2, "History", 2, {1}}});
    // This record differs from the first in its mover number, 5 instead of 3, although both go
    // straight to the same node. That is enough to count as another route.
    auto c = target(0, 2, 1, route(5, {LINUX}), {{2, "History", 2, {1}}});
    QStringList const err = reported([&] {
        ReplayRulesFile replay(Quarn::MachineName(LINUX), mTags.get(), &mCompiler);
        replay.addTarget(*mSources[0], recent, *a);
        replay.addTarget(*mSources[0], finance, *b);
        replay.addTarget(*mSources[0], chained, *c);
    });
    // Each new policy is held against the streams already open for the store. The third policy
    // agrees with the first in mode but not in route, and with the second not even in mode, so it
    // is refused twice for different reasons.
    EXPECT_EQ(err, QStringList({"Error 10125: Policies 'finance' and 'recent' cannot both use store 'History' on node "
                                "'lin' as the policies use different comms modes",
                                "Error 10126: Policies 'chained' and 'recent' cannot both use store 'History' on node "
                                "'lin' as their data is sent via different routes",
                                // The stream that finance then opens refuses chained too.
                                "Error 10125: Policies 'chained' and 'finance' cannot both use store 'History' on node "
                                "'lin' as the policies use different comms modes"}));
    // A policy that may not join is still written, in a stream of its own, which makes three.
    EXPECT_EQ(itemsOf(file(LINUX, ReplayRulesFile::FILE_NAME)).count(QStringLiteral("ReplayStream{")), 3);
}

// A policy's operations in two stores of the node give a stream each, with
// only its own operations.
TEST_F(ReplayRulesTest, APolicyInTwoStoresGivesAStreamPerStore)
{
    Policy* recent = policy(QStringLiteral("recent"), 1);
    // One record with two stores: operation 1 goes to the repository and operation 2 to the
    // mirror.
    auto both = target(0, 0, 1, route(3, {LINUX}), {{2, "History", 2, {1}}, {0, "Finance copy", 1, {2}}});
    reported([&] {
        ReplayRulesFile replay(Quarn::MachineName(LINUX), mTags.get(), &mCompiler);
        replay.addTarget(*mSources[0], recent, *both);
    });
    QString const text = itemsOf(file(LINUX, ReplayRulesFile::FILE_NAME));
    // The rule number is the same in both streams, while each names just the operation that
    // belongs to its store.
    EXPECT_TRUE(text.contains(QStringLiteral("Policies{recent{FirstRule=1 DataOp=1}} Repository{StoreName=History ")))
        << qPrintable(text);
    EXPECT_TRUE(text.contains(QStringLiteral("Policies{recent{FirstRule=1 DataOp=2}} Mirror{StoreName=Finance copy ")))
        << qPrintable(text);
    // Without earlier rules for the node both streams are new. They take the next identifiers
    // after 30 and ask for a resync.
    EXPECT_TRUE(text.contains(QStringLiteral("ReplayId=31 ResyncRequired=True")));
    EXPECT_TRUE(text.contains(QStringLiteral("ReplayId=32 ResyncRequired=True")));
}

// Operations staged through the node to a foreign destination join the
// repository stream that carries the policy; without one they cannot.
TEST_F(ReplayRulesTest, StagedOperationsJoinTheRepositoryStreamOfTheirPolicy)
{
    Policy* recent = policy(QStringLiteral("recent"), 1);
    Policy* finance = policy(QStringLiteral("finance"), 28);
    auto stored = target(0, 0, 2, route(3, {LINUX}), {{2, "History", 2, {1}}});
    // The route goes on past this node to the destination. The last hop gives the name that the
    // error messages show, so the record without hops is reported with an empty one.
    auto staged = target(0, 0, 2, route(3, {LINUX, QStringLiteral("cloud")}), {{3, "Cloud", 3, {2}}});
    auto stray = target(0, 1, 2, route(3, {LINUX, QStringLiteral("cloud")}), {{3, "Cloud", 3, {1}}});
    auto hopless = target(1, 0, 2, Route(), {{3, "Cloud", 3, {1}}});
    QStringList const err = reported([&] {
        ReplayRulesFile replay(Quarn::MachineName(LINUX), mTags.get(), &mCompiler);
        // The staged operations are added before the repository stream exists. They must be held
        // back until the stream is there, so the outcome does not depend on the order of the
        // calls.
        replay.addTarget(*mSources[0], recent, *staged);
        replay.addTarget(*mSources[0], recent, *stored);
        replay.addTarget(*mSources[0], finance, *stray);
        // The policy does have a repository stream here, but for the other source. The match
        // therefore needs both the policy and the source to agree.
        replay.addTarget(*mSources[1], recent, *hopless);
    });
    EXPECT_EQ(err, QStringList({"Error 10164: Node 'cloud' cannot receive policy 'finance' because that policy has no "
                                "operations selected in the repository on node 'lin'",
                                "Error 10164: Node '' cannot receive policy 'recent' because that policy has no "
                                "operations selected in the repository on node 'lin'"}));
    QString const text = itemsOf(file(LINUX, ReplayRulesFile::FILE_NAME));
    EXPECT_EQ(text.count(QStringLiteral("ReplayStream{")), 1);
    // The stream's own list joins the operations of both records, 1 and 2. The parts that follow
    // split them again by where they are carried out: 1 in the repository and 2 at the foreign
    // destination.
    EXPECT_TRUE(text.contains(QStringLiteral("BatchMode=True Policies{recent{FirstRule=1 DataOp=1 DataOp=2}} "
                                             "Repository{")))
        << qPrintable(text);
    EXPECT_TRUE(text.contains(QStringLiteral("MDS{Policies{recent{FirstRule=1 DataOp=1}}} "
                                             "Cloud{Policies{recent{FirstRule=1 DataOp=2}} CloudStore=Cloud ")))
        << qPrintable(text);
}

// A stream whose store has no settings would make the node refuse the whole
// set: it is left out and takes no identifier.
TEST_F(ReplayRulesTest, AStreamWithoutSettingsIsLeftOutAndTakesNoIdentifier)
{
    Policy* finance = policy(QStringLiteral("finance"), 1);
    // Confirms that the fixture really has no settings, since the test would otherwise pass or
    // fail for another reason.
    ASSERT_FALSE(mCompiler.dataStores().at(4)->mirrorParams().defined());
    auto empty = target(0, 0, 1, route(3, {LINUX}), {{4, "Empty", 1, {1}}});
    // A position of -1 finds no store at all, the second way to end up without settings. The third
    // record has just a foreign store, with no repository stream to join.
    auto unknown = target(1, 0, 1, route(3, {LINUX}), {{-1, "Nowhere", 1, {1}}});
    auto foreign = target(1, 0, 1, route(3, {LINUX}), {{3, "Cloud", 3, {1}}});
    reported([&] {
        ReplayRulesFile replay(Quarn::MachineName(LINUX), mTags.get(), &mCompiler);
        replay.addTarget(*mSources[0], finance, *empty);
        replay.addTarget(*mSources[1], finance, *unknown);
        replay.addTarget(*mSources[1], finance, *foreign);
    });
    EXPECT_EQ(itemsOf(file(LINUX, ReplayRulesFile::FILE_NAME)), QString());
    // An identifier is taken only for a stream that is written, so left-out streams make no gaps
    // in the numbering.
    EXPECT_EQ(mTags->maxReplayId(), 30u);
}

// A previous stream without a filter type was one of file-system data.
TEST_F(ReplayRulesTest, APreviousStreamWithoutFilterTypeIsOneOfFileSystemData)
{
    Policy* finance = policy(QStringLiteral("finance"), 1);
    // Numbers the rules again from 1, this time with the flag off, unlike the call in the policy
    // helper. The last check expects a stream that needs no resync.
    finance->allocateTags(1, false);
    auto mirrored = target(0, 0, 1, route(3, {LINUX}), {{0, "Finance copy", 1, {1}}});
    reported([&] {
        ReplayRulesFile replay(Quarn::MachineName(LINUX), mTags.get(), &mCompiler);
        replay.addTarget(*mSources[0], finance, *mirrored);
    });
    // The first run's output serves as the model for the earlier rules, so everything in it
    // matches the second run except what is changed below.
    QString const written = readText(file(LINUX, ReplayRulesFile::FILE_NAME));
    ASSERT_TRUE(written.contains(QStringLiteral("<value type=\"uint32\">31</value>")));
    QString previous = written;
    // The new identifier 31 becomes 7. If the second run writes 7, it can only have taken it from
    // the earlier file, as a fresh number would lie above 30.
    previous.replace(QStringLiteral("<value type=\"uint32\">31</value>"), QStringLiteral("<value type=\"uint32\">7</value>"));
    // Takes out the whole FilterType item with its indentation, which leaves a file as if the item
    // had never been written. The check after it makes sure that the pattern really matched.
    previous.replace(QRegularExpression(QStringLiteral(" *<item name=\"FilterType\" argtype=\"single\">\\s*"
                                                       "<value type=\"string\">FileSystem</value>\\s*</item>\n")),
                     QString());
    ASSERT_FALSE(previous.contains(QStringLiteral("FilterType")));
    // The earlier rules are looked up under the node's full name in the folder of the latest
    // rules, not in the folder the compiler writes to.
    QString const latest = mHome.latestRules() + QLatin1Char('/') + LINUX;
    ASSERT_TRUE(QDir().mkpath(latest));
    ASSERT_TRUE(writeText(latest + QStringLiteral("/replayrules.cfg"), previous.toUtf8()));
    reported([&] {
        ReplayRulesFile replay(Quarn::MachineName(LINUX), mTags.get(), &mCompiler);
        replay.addTarget(*mSources[0], finance, *mirrored);
    });
    // The stream is recognised although its earlier form names no filter type. It keeps identifier
    // 7 and asks for no resync.
    EXPECT_TRUE(itemsOf(file(LINUX, ReplayRulesFile::FILE_NAME)).endsWith(QStringLiteral("ReplayId=7 ResyncRequired=False}")));
}
