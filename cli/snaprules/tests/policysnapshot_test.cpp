// The choice of a policy, its snapshot operation and its volumes, on rules
// files and a volume table written by the test.

#include "cli/snaprules/policysnapshot.h"

#include "shadowcopytesthome.h"

#include "baselibrary/config.h"

#include <gtest/gtest.h>

using namespace shadowcopytest;
using Quarn::Platform::MountTable;
using Quarn::Platform::VolumeTable;
using Quarn::XmlList;

namespace {

// Names the folder db/rules/4 that SetUp fills and is the rule set make() passes on, so the two
// cannot drift apart.
unsigned const RULE_SET = 4;

// These mount points appear again as plain text in MOUNTINFO and FILTER_RULES; a change here has
// to be made there too.
QString const ALPHA = QStringLiteral("/srv/alpha");
QString const BETA = QStringLiteral("/srv/beta");
QString const GAMMA = QStringLiteral("/srv/gamma");
// Without a snapshot backend, and on a USB disk: never snapshotted.
QString const DELTA = QStringLiteral("/srv/delta");
// Mounted from /dev/sdb, whose folder in DISKS lies below "usb2". It has a btrfs backend in the
// volume table, so only its disk can rule it out.
QString const USB = QStringLiteral("/srv/usb");
QString const MIXED = QStringLiteral("/srv/Mixed");

// The volumes' file systems, each on a disk of its own.
char const* const MOUNTINFO = "1 0 8:2 / / rw - ext4 /dev/vda rw\n"
                              "20 1 0:40 / /srv/alpha rw - btrfs /dev/vdb rw\n"
                              "21 1 253:0 / /srv/beta rw - ext4 /dev/vdc rw\n"
                              "22 1 0:41 / /srv/gamma rw - btrfs /dev/vdd rw\n"
                              "23 1 0:42 / /srv/delta rw - btrfs /dev/vdd rw\n"
                              "24 1 0:43 / /srv/usb rw - btrfs /dev/sdb rw\n"
                              "25 1 0:44 / /srv/Mixed rw - btrfs /dev/vdb rw\n";

// Their disks in a sysfs tree: folder below "devices".
std::vector<std::pair<char const*, char const*>> const DISKS = {
    {"vda", "pci0000:00/0000:00:04.0/virtio1/block/vda"},
    {"vdb", "pci0000:00/0000:00:05.0/virtio2/block/vdb"},
    {"vdc", "pci0000:00/0000:00:06.0/virtio3/block/vdc"},
    {"vdd", "pci0000:00/0000:00:07.0/virtio4/block/vdd"},
    {"sdb", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host5/target5:0:0/5:0:0:0/block/sdb"},
};

// One LocalSnapshot entry of a policy. Their order in the policy matters, since a request without
// name and id takes the first.
struct OperationS {
    char const* mpcName;
    int miId;  // -1: no id
};

// One Policy entry of policyrules.cfg. A value of -1 leaves the item out of the file while 0 is
// written, so "Broken" tests a missing FirstRule and "ZeroFirst" one that is present but 0.
struct PolicyS {
    char const* mpcName;
    int miFirstRule;  // -1: no item
    int miRuleCount;  // -1: no item
    std::vector<OperationS> mtOperations;
};

// The policies of the fixture and, per rule, the policy's filter rules.
std::vector<PolicyS> const POLICIES = {
    {"Sales", 10, 3, {{"Hourly", 7}, {"Daily", 8}}},
    {"NoRules", 20, 0, {{"Hourly", 9}}},
    {"Broken", -1, 1, {{"Hourly", 9}}},
    {"NoOpId", 30, 1, {{"Hourly", -1}}},
    {"All", 50, 1, {{"Hourly", 11}}},
    {"Excluded", 60, 2, {{"Hourly", 12}}},
    {"Twice", 70, 1, {{"Hourly", 13}}},
    {"Nowhere", 80, 1, {{"Hourly", 14}}},
    {"NothingLeft", 90, 1, {{"Hourly", 15}}},
    {"Star", 100, 1, {{"Hourly", 16}}},
    {"Blocked", 110, 1, {{"Hourly", 17}}},
    {"Unfit", 120, 1, {{"Hourly", 18}}},
    {"ZeroFirst", 0, 2, {{"Hourly", 19}}},
    {"Mixed", 130, 1, {{"Hourly", 20}}},
};

// The section numbers tie in with POLICIES: a policy owns the sections from its first rule on, as
// many as its rule count. Sales with 10 and 3 owns [10], [11] and [12], and of these only [10] is
// a write rule that does not block, which is why its cases expect gamma alone.
char const* const FILTER_RULES =
    "$1\n"
    // The exclusions of every policy.
    "[0]\n-path=$[QUARNDIR]/runtime/\n-path=/srv/alpha/tmp/\n"
    // Sales: one write rule on gamma; a read rule and a blocking rule that
    // are not its snapshot's business.
    "[10]\noperation=write\naction=log_changed\npath=/srv/gamma/data/\n"
    "[11]\noperation=read\naction=log_changed\npath=/srv/alpha/\n"
    "[12]\noperation=write\naction=block_operation\npath=/srv/beta/\n"
    // All: no path at all.
    "[50]\noperation=write\naction=log_changed_and_data\nfilename=*.doc\n"
    // Excluded: a mount point and a folder excluded.
    "[60]\noperation=write\naction=log_changed\npath=/srv/alpha/docs/\n+path=/srv/beta/x/\n-path=/srv/beta/\n"
    "[61]\noperation=write\naction=log_changed\n-path=/srv/alpha/tmp/\n"
    // Twice: two folders of one volume, and a folder whose name starts as
    // another volume's mount point does.
    "[70]\noperation=write\naction=log_changed\npath=/srv/alpha/a/\npath=/srv/alpha/b/file.txt\npath=/srv/betamax/\n"
    // Nowhere: a path on no volume.
    "[80]\noperation=write\naction=log_changed\npath=/elsewhere/x/\n"
    // NothingLeft: every volume excluded by its mount point, with and
    // without the separator.
    "[90]\noperation=write\naction=log_changed\n"
    "-path=/srv/alpha\n-path=/srv/beta/\n-path=/srv/gamma/\n-path=/srv/Mixed\n"
    // Star: every volume's folder.
    "[100]\noperation=write\naction=log_changed\npath=*/docs/\n"
    // Blocked: no rule the snapshot wants.
    "[110]\noperation=write\naction=block_operation\npath=/srv/alpha/\n"
    // Unfit: only volumes that cannot be snapshotted.
    "[120]\noperation=write\naction=log_changed\npath=/srv/delta/x/\npath=/srv/usb/\n"
    // Mixed: a mount point in capitals, which this reading of the rules
    // gives in lower case.
    "[130]\noperation=write\naction=log_changed\npath=/srv/Mixed/Docs/\n";

// Gives each test a home with a volume table and one rule set, plus an imitation of sysfs. The
// drive types are worked out from these, not from the disks of the machine running the tests.
class PolicySnapshotTest : public ::testing::Test {
protected:
    // Has to finish before make() is called, because the constructor under test reads the rules
    // files straight away.
    void SetUp() override
    {
        // Letter, mount point and backend of each volume. The order counts: the cases compare
        // volumes() as a list, and those expecting several volumes list them in this order.
        moHome.writeVolumes({volume(QStringLiteral("A"), ALPHA, VolumeTable::eSnapshotBtrfs),
                             volume(QStringLiteral("B"), BETA, VolumeTable::eSnapshotLvm),
                             volume(QStringLiteral("C"), GAMMA, VolumeTable::eSnapshotBtrfs),
                             volume(QStringLiteral("E"), DELTA, VolumeTable::eSnapshotNone),
                             volume(QStringLiteral("U"), USB, VolumeTable::eSnapshotBtrfs),
                             volume(QStringLiteral("M"), MIXED, VolumeTable::eSnapshotBtrfs)});
        ASSERT_TRUE(moSys.isValid());
        // Builds the way from a device name to its hardware: /dev/sdb in MOUNTINFO leads to
        // class/block/sdb, a link to the folder below usb2.
        for (auto const& [name, folder] : DISKS) {
            QString const path = moSys.filePath(QStringLiteral("devices/")) + QString::fromUtf8(folder);
            ASSERT_TRUE(QDir().mkpath(path));
            // Written as 0 for the USB disk too, so that it does not count as removable and its
            // place below usb2 is the one thing that sets it apart.
            writeFile(path + QStringLiteral("/removable"), "0\n");
            // Repeated for each disk without harm, as mkpath also succeeds when the folder exists.
            QDir().mkpath(moSys.filePath(QStringLiteral("class/block")));
            ASSERT_TRUE(QFile::link(path, moSys.filePath(QStringLiteral("class/block/")) + QString::fromUtf8(name)));
        }
        msRules = moHome.home() + QStringLiteral("/db/rules/") + QString::number(RULE_SET);
        // The folder must exist before the two rules files are written into it.
        ASSERT_TRUE(QDir().mkpath(msRules));
        writePolicies(POLICIES);
        writeFile(msRules + QStringLiteral("/filterrules.cfg"), FILTER_RULES);
    }

    // Writes policyrules.cfg anew with just the given policies, in the given order. A test may
    // call it again after SetUp to replace the fixture's policies.
    void writePolicies(std::vector<PolicyS> const& policies)
    {
        // Config is opened on this same path, so without the removal a second call would start
        // from the entries of the first.
        QFile::remove(msRules + QStringLiteral("/policyrules.cfg"));
        Quarn::Config file(msRules + QStringLiteral("/policyrules.cfg"), QString());
        file.set(QStringLiteral("Version"), 1u, XmlList::eSetCreate);
        for (PolicyS const& policy : policies) {
            XmlList entry;
            entry.set(QStringLiteral("Policy"), QString::fromUtf8(policy.mpcName), XmlList::eSetCreate);
            if (policy.miFirstRule >= 0)
                entry.set(QStringLiteral("FirstRule"), unsigned(policy.miFirstRule), XmlList::eSetCreate);
            if (policy.miRuleCount >= 0)
                entry.set(QStringLiteral("RuleCount"), unsigned(policy.miRuleCount), XmlList::eSetCreate);
            // A decoy placed ahead of the snapshot operations: it is also called "Hourly" and has
            // an id, but its key is not LocalSnapshot. If it were taken for an operation, "NoOpId"
            // would find the id 99 here and no longer fail for its missing id.
            XmlList version;
            version.set(QStringLiteral("Name"), QStringLiteral("Hourly"), XmlList::eSetCreate);
            version.set(QStringLiteral("OperationId"), 99u, XmlList::eSetCreate);
            entry.set(QStringLiteral("Version"), version, XmlList::eSetCreate);
            for (OperationS const& operation : policy.mtOperations) {
                XmlList snapshot;
                if (operation.miId >= 0)
                    snapshot.set(QStringLiteral("OperationId"), unsigned(operation.miId), XmlList::eSetCreate);
                snapshot.set(QStringLiteral("Name"), QString::fromUtf8(operation.mpcName), XmlList::eSetCreate);
                entry.set(QStringLiteral("LocalSnapshot"), snapshot, XmlList::eSetCreate);
            }
            // Every policy goes in under the same key, and eSetCreate adds another entry each
            // time. The test with "Sales" and "sales" depends on both being kept.
            file.set(QStringLiteral("Policy"), entry, XmlList::eSetCreate);
        }
        // ASSERT_TRUE returns from this helper only, and it needs a function returning void.
        ASSERT_TRUE(file.save());
    }

    // The snapshot of the policy, with the fixture's disks.
    PolicySnapshot make(QString const& policy, unsigned firstRule, QString const& operation, unsigned operationId)
    {
        // Parsed from the fixed text, so the mounts of the machine running the test play no part.
        MountTable mounts;
        mounts.parse(MOUNTINFO);
        return PolicySnapshot(RULE_SET, policy, firstRule, operation, operationId,
                              Quarn::Platform::DriveType(mounts, moSys.path()));
    }

    TestHome moHome;
    QTemporaryDir moSys;
    QString msRules;
};

} // namespace

// Checks only what the constructor chooses. No case calls snapshot(), so the test needs neither
// root nor a real volume.
TEST_F(PolicySnapshotTest, PolicyOperationAndVolumes)
{
    struct CaseS {
        char const* mpcWhat;
        char const* mpcPolicy;
        // 0 accepts any rule. Another number must lie in the policy's range, whose end is
        // exclusive: Sales starts at 10 with 3 rules, so 10 and 12 fit while 9 and 13 are refused.
        unsigned muiFirstRule;
        // Compared without regard to case; an empty name leaves the choice to the id, or to the
        // first operation when that is 0 as well.
        char const* mpcOperation;
        // 0 accepts any id. For Sales, 8 without a name selects "Daily", and 9 fails although
        // other policies use that id.
        unsigned muiOperationId;
        // In "Excluded", -path=/srv/beta/ names a mount point and drops beta, while
        // -path=/srv/alpha/tmp/ names a mere folder and leaves alpha in. In "Twice", /srv/betamax/
        // must not count as beta just because the text starts alike.
        QStringList mtVolumes;  // empty: not valid
        // The full text of error(), empty for a valid row. It tells apart the failures that an
        // empty volume list alone would not.
        char const* mpcError;
    } const cases[] = {
        {"names in another case", "sALES", 0, "hOURLY", 0, {GAMMA}, ""},
        {"no operation named: the first", "Sales", 0, "", 0, {GAMMA}, ""},
        {"the second operation by its id", "Sales", 0, "", 8, {GAMMA}, ""},
        {"first rule of the range", "Sales", 10, "Daily", 8, {GAMMA}, ""},
        {"last rule of the range", "Sales", 12, "Daily", 0, {GAMMA}, ""},
        {"end of the range", "Sales", 13, "", 0, {},
         "Policy rules file contains policy but it has different rule id(s)"},
        {"before the range", "Sales", 9, "", 0, {},
         "Policy rules file contains policy but it has different rule id(s)"},
        {"another operation id", "Sales", 0, "", 9, {},
         "Policy rules file contains policy but it has different data op id(s)"},
        {"another operation name", "Sales", 0, "Weekly", 0, {}, "The policy rules do not contain the given Data Op"},
        {"not a snapshot operation", "Sales", 0, "Version", 0, {},
         "The policy rules do not contain the given Data Op"},
        {"unknown policy", "Marketing", 0, "", 0, {}, "The policy rules do not contain the given policy"},
        {"no first rule", "Broken", 0, "", 0, {}, "The policy rules file entry for policy is invalid"},
        {"operation without id", "NoOpId", 0, "", 0, {}, "The policy rules file entry for policy is invalid"},
        {"no rules in the policy", "NoRules", 0, "", 0, {}, "The policy rules file entry for policy is invalid"},
        // The tree without a backend and the one on a USB disk are left out.
        {"no path: every volume", "All", 0, "", 0, {ALPHA, BETA, GAMMA, MIXED}, ""},
        {"mount point excluded, folder not", "Excluded", 0, "", 0, {ALPHA}, ""},
        {"two paths on a volume give it once", "Twice", 0, "", 0, {ALPHA}, ""},
        {"path on no volume", "Nowhere", 0, "", 0, {ALPHA, BETA, GAMMA, MIXED}, ""},
        {"every volume excluded", "NothingLeft", 0, "", 0, {}, "Policy contains no volume(s) that can be snapshotted"},
        {"every volume's folder", "Star", 0, "", 0, {ALPHA, BETA, GAMMA, MIXED}, ""},
        {"only a blocking rule", "Blocked", 0, "", 0, {}, "Policy contains no appropriate filter rules"},
        {"first rule 0", "ZeroFirst", 0, "", 0, {}, "The policy rules file entry for policy is invalid"},
        {"mount point in capitals", "Mixed", 0, "", 0, {MIXED}, ""},
        {"no backend and a USB disk", "Unfit", 0, "", 0, {}, "Policy contains no volume(s) that can be snapshotted"},
    };
    for (CaseS const& c : cases) {
        PolicySnapshot const snapshot =
            make(QString::fromUtf8(c.mpcPolicy), c.muiFirstRule, QString::fromUtf8(c.mpcOperation), c.muiOperationId);
        // Validity has no column of its own: a row is valid exactly when it expects volumes.
        EXPECT_EQ(snapshot.isValid(), !c.mtVolumes.isEmpty()) << c.mpcWhat;
        EXPECT_EQ(snapshot.volumes(), c.mtVolumes) << c.mpcWhat;
        EXPECT_EQ(snapshot.error().toStdString(), c.mpcError) << c.mpcWhat;
    }
}

// The files are taken away in the reverse of the order they are read in, so each step reaches the
// failure it is after.
TEST_F(PolicySnapshotTest, RulesFilesMissingOrUnreadable)
{
    // policyrules.cfg is still intact, so the policy and its operation are found and loading the
    // filter rules is what fails.
    QFile::remove(msRules + QStringLiteral("/filterrules.cfg"));
    PolicySnapshot const noFilter = make(QStringLiteral("Sales"), 0, QString(), 0);
    EXPECT_FALSE(noFilter.isValid());
    EXPECT_EQ(noFilter.error(), QStringLiteral("Failed to load filter rules"));

    // filterrules.cfg is missing as well by now, yet the error names the policy file, which shows
    // that it is read first.
    QFile::remove(msRules + QStringLiteral("/policyrules.cfg"));
    PolicySnapshot const noPolicies = make(QStringLiteral("Sales"), 0, QString(), 0);
    EXPECT_FALSE(noPolicies.isValid());
    EXPECT_EQ(noPolicies.error(), QStringLiteral("The policy rules file does not exist or is empty"));

    // A file that exists but cannot be parsed gets a different message from one that is missing.
    writeFile(msRules + QStringLiteral("/policyrules.cfg"), "<not a list");
    PolicySnapshot const garbled = make(QStringLiteral("Sales"), 0, QString(), 0);
    EXPECT_FALSE(garbled.isValid());
    EXPECT_EQ(garbled.error(), QStringLiteral("Failed to open the policy rules file"));
}

TEST_F(PolicySnapshotTest, TheLastFailingEntryNamesTheFailure)
{
    // Two entries whose names differ only in case, so both match a request for either. The first
    // covers rules 10 to 12 with operation id 7, the second only rule 10 with id 8. Rule 12 with
    // id 8 therefore fits neither, and the error expected is the one of the entry tried last.
    writePolicies({{"Sales", 10, 3, {{"Hourly", 7}}}, {"sales", 10, 1, {{"Hourly", 8}}}});
    // The first entry has another operation id, the second another range.
    PolicySnapshot const byId = make(QStringLiteral("Sales"), 12, QString(), 8);
    EXPECT_FALSE(byId.isValid());
    EXPECT_EQ(byId.error(), QStringLiteral("Policy rules file contains policy but it has different rule id(s)"));
    // The second entry of the name is taken when the first does not fit.
    PolicySnapshot const second = make(QStringLiteral("SALES"), 0, QString(), 8);
    // With first rule 0 the range no longer matters. Id 8 rules out the first entry, and the error
    // met there must not make the object invalid once the second fits.
    EXPECT_TRUE(second.isValid()) << second.error().toStdString();
    // The second entry covers just section [10], the write rule on /srv/gamma/data/.
    EXPECT_EQ(second.volumes(), QStringList{GAMMA});
}
