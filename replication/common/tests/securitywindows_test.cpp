/*
 * Checks that account names, Unix ids and permission bits become the right Windows security
 * identifiers and self-relative descriptors, and that descriptors turn into the right definition
 * text. Expected values are partly fixed bytes and partly what Samba's Python bindings say:
 * helpers pass a descriptor as hex, or a definition text as it is, to a Python process and return
 * what it prints. The account cases need a user and a group named root with id 0 on the running
 * system.
 */
#include "replication/common/replicationsecurity.h"
#include "replication/common/securitydescriptor.h"
#include "replication/common/securitywindows.h"

#include "platform/accounts.h"
#include "platform/systemapi.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <pwd.h>

using Quarn::Platform::SecurityId;

// Readable failure messages for Qt texts.
inline void PrintTo(QString const& text, std::ostream* stream)
{
    *stream << '"' << text.toStdString() << '"';
}

namespace {

// Decodes a descriptor with Samba's own reader: owner, group, then one line
// per entry ("type flags mask trustee").
char const DECODER[] = R"(
import sys
from samba.dcerpc import security
from samba.ndr import ndr_unpack
sd = ndr_unpack(security.descriptor, bytes.fromhex(sys.argv[1]))
print('owner', sd.owner_sid)
print('group', sd.group_sid)
print('type', sd.type)
for ace in sd.dacl.aces:
    print(ace.type, ace.flags, '0x%x' % ace.access_mask, ace.trustee)
)";

// The script reads sd.dacl.aces, so a descriptor without a DACL ends it with an error. A failed or
// slow run is recorded as a test failure and gives an empty list, which no expected list here
// equals.
QStringList decode(QByteArray const& descriptor)
{
    QProcess python;
    python.start(QStringLiteral(QUARN_SYSTEM_PYTHON), {QStringLiteral("-c"), QString::fromLatin1(DECODER),
                                                        QString::fromLatin1(descriptor.toHex())});
    if (!python.waitForFinished(60000) || python.exitCode() != 0) {
        ADD_FAILURE() << "Samba's decoder failed: " << python.readAllStandardError().constData();
        return {};
    }
    return QString::fromUtf8(python.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QByteArray binary(char const* text)
{
    SecurityId sid;
    EXPECT_TRUE(Quarn::Platform::sidFromText(QString::fromLatin1(text), sid)) << text;
    return sidToBinary(sid);
}

QString textOf(SidRecord const& record)
{
    return sidToString(record.sid(), static_cast<int>(record.length()));
}

QString shortHost()
{
    return Quarn::Platform::hostName().section(QLatin1Char('.'), 0, 0);
}

TEST(SecurityIdentifiers, BinaryAndText)
{
    QByteArray const admins = binary("S-1-5-32-544");
    // Revision 1, two sub-authorities, the authority 5 in six big-endian bytes, then 32 (0x20) and
    // 544 (0x220) as little-endian 32-bit numbers: 8 + 2 * 4 = 16 bytes.
    EXPECT_EQ(admins.toHex(), "01020000000000052000000020020000");
    EXPECT_EQ(sidToString(admins.constData(), static_cast<int>(admins.size())), "S-1-5-32-544");

    EXPECT_EQ(sidToString(nullptr, 16), "S-?");
    EXPECT_EQ(sidToString(admins.constData(), 0), "S-?");
    EXPECT_EQ(sidToString(admins.constData(), 15), "S-?");
    QByteArray wrongRevision = admins;
    wrongRevision[0] = 2;
    EXPECT_EQ(sidToString(wrongRevision.constData(), 16), "S-?");

    QByteArray const largest = binary("S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15");
    // Fifteen sub-authorities are the most an identifier may have: 8 + 15 * 4 = 68 bytes.
    EXPECT_EQ(largest.size(), SID_BUFFER_SIZE);
    EXPECT_EQ(sidToString(largest.constData(), SID_BUFFER_SIZE), "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15");
    QByteArray tooMany = largest + QByteArray(4, '\0');
    // The count now says 16 and the buffer really holds 8 + 16 * 4 = 72 bytes, so the refusal has
    // to come from the count and not from a length mismatch.
    tooMany[1] = 16;
    EXPECT_EQ(sidToString(tooMany.constData(), static_cast<int>(tooMany.size())), "S-?");
}

TEST(SecurityIdentifiers, SidToAccount)
{
    QByteArray const root = binary("S-1-22-1-0");
    SidToAccount const rootAccount(root.constData(), static_cast<int>(root.size()));
    EXPECT_TRUE(rootAccount.valid());
    EXPECT_EQ(rootAccount.name(), QStringLiteral("\\\\") + shortHost() + QStringLiteral("\\root"));
    EXPECT_EQ(rootAccount.length(), 16u);

    QByteArray const everyone = binary("S-1-1-0");
    EXPECT_EQ(SidToAccount(everyone.constData(), static_cast<int>(everyone.size())).name(), "Everyone");

    // No account has it: the identifier's text stands for its name.
    QByteArray const nobody = binary("S-1-5-21-1-2-3-500");
    SidToAccount const unknown(nobody.constData(), static_cast<int>(nobody.size()));
    EXPECT_TRUE(unknown.valid());
    EXPECT_EQ(unknown.name(), "S-1-5-21-1-2-3-500");

    QByteArray broken = root;
    // A wrong revision makes the whole record invalid: a null identifier, length 0 and no name,
    // instead of the fallback to text used for the well-formed but unknown one above.
    broken[0] = 3;
    SidToAccount const invalid(broken.constData(), static_cast<int>(broken.size()));
    EXPECT_FALSE(invalid.valid());
    EXPECT_EQ(invalid.name(), QString());
    EXPECT_EQ(invalid.sid(), nullptr);
    EXPECT_EQ(invalid.length(), 0u);

    // Longer than any identifier: refused, never copied past the buffer.
    QByteArray const oversized = root + QByteArray(SID_BUFFER_SIZE, 'x');
    EXPECT_FALSE(SidToAccount(oversized.constData(), static_cast<int>(oversized.size())).valid());
    EXPECT_FALSE(SidToAccount(root.constData(), -1).valid());
    EXPECT_FALSE(SidToAccount(nullptr, 16).valid());
    EXPECT_FALSE(SidToAccount().valid());
}

TEST(SecurityIdentifiers, AccountToSid)
{
    QString const host = Quarn::Platform::hostName();
    // The group flag picks the Unix group over the user of the same name. A machine name alone
    // stands for Local System as a user and for Administrators as a group, the latter even for a
    // foreign host; an account on a foreign host does not resolve.
    struct Case {
        QString account;
        bool group;
        char const* sid;  // null: does not resolve
    } const cases[] = {
        {"root", false, "S-1-22-1-0"},
        {"root", true, "S-1-22-2-0"},
        {"\\\\" + host + "\\root", false, "S-1-22-1-0"},
        {"\\\\" + host + "\\root", true, "S-1-22-2-0"},
        {"\\\\" + host, false, "S-1-5-18"},
        {"\\\\" + host, true, "S-1-5-32-544"},
        {"\\\\elsewhere", true, "S-1-5-32-544"},
        {"Everyone", true, "S-1-1-0"},
        {"\\\\elsewhere\\root", false, nullptr},
        {"no-such-account-anywhere", false, nullptr},
        {"", false, nullptr},
    };
    for (Case const& c : cases) {
        AccountToSid const record(c.account, c.group);
        EXPECT_EQ(record.valid(), c.sid != nullptr) << c.account.toStdString();
        EXPECT_EQ(record.account(), c.account);
        if (c.sid != nullptr)
            EXPECT_EQ(textOf(record), c.sid) << c.account.toStdString();
        else
            EXPECT_EQ(record.sid(), nullptr);
    }
    AccountToSid const world(eWinWorldSid, nullptr);
    EXPECT_EQ(textOf(world), "S-1-1-0");
    EXPECT_FALSE(AccountToSid(static_cast<WellKnownSidE>(99), nullptr).valid());
}

TEST(SecurityOverride, AccessMasks)
{
    AccessMasksS const masks = modeToAccessMasks(0640);
    // Read and write for the owner combine to 0x1F01DF, which is full access 0x1F01FF without the
    // execute right 0x20.
    EXPECT_EQ(masks.muiOwner, 0x1F0156u | 0x120089u);
    EXPECT_EQ(masks.muiGroup, 0x120089u);
    EXPECT_EQ(masks.muiEveryone, 0u);
    AccessMasksS const all = modeToAccessMasks(0777);
    EXPECT_EQ(all.muiOwner, 0x1F01FFu);
    // Even with all three bits, group and everyone lack 0xC0000, the rights to change the
    // permission list and the owner; those stay with the file's owner.
    EXPECT_EQ(all.muiGroup, 0x1301FFu);
    EXPECT_EQ(all.muiEveryone, 0x1301FFu);
}

TEST(SecurityOverride, Mode0640DecodedBySamba)
{
    QByteArray descriptor;
    ASSERT_TRUE(createSecurityOverrride(descriptor, "root", "root", 0640));
    // Header, owner at 20, group at 36, DACL at 52 holding three entries.
    EXPECT_EQ(descriptor.left(20).toHex(), "0100048014000000240000000000000034000000");
    EXPECT_EQ(descriptor.mid(20, 16).toHex(), "01020000000000160100000000000000");
    EXPECT_EQ(descriptor.mid(36, 16).toHex(), "01020000000000160200000000000000");
    EXPECT_EQ(descriptor.mid(52, 8).toHex(), "02004c0003000000");
    // The DACL has an 8-byte header and entries of 8 bytes plus identifier: 8 + 24 + 20 + 24 = 76,
    // the 0x4c in its size field.
    EXPECT_EQ(descriptor.size(), 52 + 76);

    QStringList const lines = decode(descriptor);
    // Type 32772 is 0x8004, self-relative with a DACL present. The entries run group, everyone,
    // owner, and everyone gets an entry even with mask 0.
    EXPECT_EQ(lines, (QStringList{"owner S-1-22-1-0", "group S-1-22-2-0", "type 32772",
                                  "0 0 0x120089 S-1-22-2-0", "0 0 0x0 S-1-1-0", "0 0 0x1f01df S-1-22-1-0"}));
}

TEST(SecurityOverride, EmptyAndMachineNames)
{
    QByteArray descriptor;
    // An empty name is no error: the descriptor has no owner or group and no entry for either,
    // leaving everyone's read access from the last digit of 0644.
    ASSERT_TRUE(createSecurityOverrride(descriptor, QString(), QString(), 0644));
    EXPECT_EQ(decode(descriptor), (QStringList{"owner None", "group None", "type 32772", "0 0 0x120089 S-1-1-0"}));

    QString const machine = "\\\\" + Quarn::Platform::hostName();
    ASSERT_TRUE(createSecurityOverrride(descriptor, machine, machine, 0));
    EXPECT_EQ(decode(descriptor), (QStringList{"owner S-1-5-18", "group S-1-5-32-544", "type 32772",
                                               "0 0 0x0 S-1-5-32-544", "0 0 0x0 S-1-1-0", "0 0 0x0 S-1-5-18"}));

    // The old content shows that a failed call empties the output, whichever of the two names does
    // not resolve.
    descriptor = "stale";
    EXPECT_FALSE(createSecurityOverrride(descriptor, "no-such-account-anywhere", "root", 0640));
    EXPECT_TRUE(descriptor.isEmpty());
    EXPECT_FALSE(createSecurityOverrride(descriptor, "root", "no-such-group-anywhere", 0640));
    EXPECT_TRUE(descriptor.isEmpty());
}

TEST(SecurityOverride, ReplicationSecurityList)
{
    ReplicationSecurity const security("root", "root", 0640);
    EXPECT_FALSE(security.securityDescriptor().isEmpty());
    Quarn::XmlList const list = security.toXml();
    QString text;
    ASSERT_TRUE(list.get(text, "QuarnObjectName"));
    EXPECT_EQ(text, "ReplicationSecurity");
    ASSERT_TRUE(list.get(text, "Type"));
    EXPECT_EQ(text, "Windows");
    unsigned mask = 0;
    ASSERT_TRUE(list.get(mask, "Mask"));
    EXPECT_EQ(mask, 0640u);

    ReplicationSecurity const copy(list);
    EXPECT_EQ(copy.user(), "root");
    EXPECT_EQ(copy.group(), "root");
    EXPECT_EQ(copy.mask(), 0640u);
    EXPECT_EQ(copy.securityDescriptor(), security.securityDescriptor());

    Quarn::XmlList other = list.clone();
    // A list for another kind of security loads as nothing: names, mask and descriptor are empty,
    // although the list was made from root and 0640.
    other.set("Type", QStringLiteral("Posix"), Quarn::XmlList::eSetModify);
    ReplicationSecurity const empty(other);
    EXPECT_TRUE(empty.user().isEmpty());
    EXPECT_TRUE(empty.group().isEmpty());
    EXPECT_EQ(empty.mask(), 0u);
    EXPECT_TRUE(empty.securityDescriptor().isEmpty());

    Quarn::XmlList wrongObject = list.clone();
    wrongObject.setObjectName("SomethingElse");
    EXPECT_TRUE(ReplicationSecurity(wrongObject).securityDescriptor().isEmpty());

    // An unresolved user does not stop construction; it shows in the empty descriptor, which a
    // caller has to check for.
    ReplicationSecurity const unresolved("no-such-account-anywhere", "", 0600);
    EXPECT_TRUE(unresolved.securityDescriptor().isEmpty());
}

TEST(SecurityDescriptorWriter, FileWithPosixAcl)
{
    using Entry = SecurityDescriptor::PosixAclEntryS;
    // The mask entry 5 limits named users and groups: user 1001 gets 6 & 5 = 4, read alone
    // (0x120089), and group 200 gets 7 & 5 = 5, read and execute (0x1200a9). The owner keeps all
    // of 7, and the mask gets no entry of its own. In the output groups come first, then everyone,
    // the named user and the owner last.
    QList<Entry> const acl = {
        {Entry::eUserObj, 0, 7}, {Entry::eUser, 1001, 6}, {Entry::eGroupObj, 0, 5},
        {Entry::eGroup, 200, 7}, {Entry::eMask, 0, 5},    {Entry::eOther, 0, 0},
    };
    QByteArray descriptor;
    ASSERT_TRUE(SecurityDescriptor::fromOwnership(1000, 100, 0750, acl, descriptor));
    EXPECT_EQ(decode(descriptor),
              (QStringList{"owner S-1-22-1-1000", "group S-1-22-2-100", "type 32772", "0 0 0x1200a9 S-1-22-2-100",
                           "0 0 0x1200a9 S-1-22-2-200", "0 0 0x0 S-1-1-0", "0 0 0x120089 S-1-22-1-1001",
                           "0 0 0x1f01ff S-1-22-1-1000"}));

    // The mode alone gives the same entries as an override of that mode.
    ASSERT_TRUE(SecurityDescriptor::fromOwnership(0, 0, 0640, {}, descriptor));
    EXPECT_EQ(decode(descriptor), (QStringList{"owner S-1-22-1-0", "group S-1-22-2-0", "type 32772",
                                               "0 0 0x120089 S-1-22-2-0", "0 0 0x0 S-1-1-0",
                                               "0 0 0x1f01df S-1-22-1-0"}));
}

TEST(SecurityDescriptorWriter, SetIdAndStickyBitsRideInTheResourceManagerControl)
{
    QByteArray plain;
    ASSERT_TRUE(SecurityDescriptor::fromOwnership(1000, 100, 0750, {}, plain));
    QByteArray descriptor;
    ASSERT_TRUE(SecurityDescriptor::fromOwnership(1000, 100, 06750, {}, descriptor));
    // Only the resource-manager control byte and its valid bit differ.
    QByteArray expected = plain;
    // The set-user and set-group bits, 06 of 06750, go into the byte after the revision. Byte 3
    // goes from 0x80 to 0xC0, since 0x40 there marks the control byte as valid, and the type
    // becomes 0xC004 = 49156.
    expected[1] = 6;
    expected[3] = char(0xC0);
    EXPECT_EQ(descriptor.toHex(), expected.toHex());
    EXPECT_EQ(decode(descriptor), (QStringList{"owner S-1-22-1-1000", "group S-1-22-2-100", "type 49156",
                                               "0 0 0x1200a9 S-1-22-2-100", "0 0 0x0 S-1-1-0",
                                               "0 0 0x1f01ff S-1-22-1-1000"}));
    ASSERT_TRUE(SecurityDescriptor::fromOwnership(0, 0, 01777, {}, descriptor));
    EXPECT_EQ(descriptor.left(4).toHex(), "010104c0");
}

TEST(SecurityDescriptorWriter, RefusesWhatIsNoIdentifier)
{
    SecurityDescriptor builder;
    // Revision 1 and a count of five, but no bytes after them. The refusal is seen at
    // selfRelative, which also empties the output.
    builder.setOwner(QByteArray("\x01\x05", 2));
    QByteArray out = "x";
    EXPECT_FALSE(builder.selfRelative(out));
    EXPECT_TRUE(out.isEmpty());

    SecurityDescriptor small;
    small.addAllowed(binary("S-1-1-0"), 1);
    ASSERT_TRUE(small.selfRelative(out));
    // Without owner and group their offsets are 0 and the DACL follows the header at 0x14. Its
    // size 0x1c is 8 + 20, and the one entry of 0x14 bytes is 8 plus a 12-byte identifier.
    EXPECT_EQ(out.toHex(), "0100048000000000000000000000000014000000"
                           "02001c000100000000001400010000000101000000000001"
                           "00000000");
}

// Runs a script of Samba's on one argument; its standard output, trimmed.
QString samba(char const* script, QString const& argument)
{
    // The argument reaches the process without a shell, so the parentheses and semicolons of a
    // definition text need no quoting. On failure the result is an empty string.
    QProcess python;
    python.start(QStringLiteral(QUARN_SYSTEM_PYTHON), {QStringLiteral("-c"), QString::fromLatin1(script), argument});
    if (!python.waitForFinished(60000) || python.exitCode() != 0) {
        ADD_FAILURE() << "Samba failed: " << python.readAllStandardError().constData();
        return {};
    }
    return QString::fromUtf8(python.readAllStandardOutput()).trimmed();
}

char const SAMBA_PREAMBLE[] = "import sys\n"
                              "from samba.dcerpc import security\n"
                              "from samba.ndr import ndr_pack, ndr_unpack\n"
                              "domain = security.dom_sid('S-1-5-21-1-2-3')\n";

// Samba's own text of a descriptor given in bytes, or in its definition text.
QString sambaTextOfBytes(QByteArray const& descriptor)
{
    return samba((QByteArray(SAMBA_PREAMBLE) +
                  "print(ndr_unpack(security.descriptor, bytes.fromhex(sys.argv[1])).as_sddl(domain))\n")
                     .constData(),
                 QString::fromLatin1(descriptor.toHex()));
}

QString sambaTextOfText(QString const& text)
{
    return samba((QByteArray(SAMBA_PREAMBLE) + "print(security.descriptor.from_sddl(sys.argv[1], domain).as_sddl(domain))\n")
                     .constData(),
                 text);
}

// The self-relative bytes Samba makes of a definition text.
QByteArray sambaBytes(char const* text)
{
    // The bytes come back as hex, since samba() decodes the output as UTF-8 and trims it, which
    // would damage raw bytes.
    return QByteArray::fromHex(
        samba((QByteArray(SAMBA_PREAMBLE) + "print(ndr_pack(security.descriptor.from_sddl(sys.argv[1], domain)).hex())\n")
                  .constData(),
              QString::fromLatin1(text))
            .toLatin1());
}

QString sddlOf(QByteArray const& descriptor)
{
    QString text;
    EXPECT_TRUE(SecurityDescriptor::sddl(descriptor.constData(), static_cast<std::uint32_t>(descriptor.size()), text))
        << descriptor.toHex().constData();
    return text;
}

TEST(SecurityDescriptorText, TheTextOfAFileDescriptor)
{
    using Entry = SecurityDescriptor::PosixAclEntryS;
    QList<Entry> const acl = {
        {Entry::eUserObj, 0, 7}, {Entry::eUser, 1001, 6}, {Entry::eGroupObj, 0, 5},
        {Entry::eGroup, 200, 7}, {Entry::eMask, 0, 5},    {Entry::eOther, 0, 0},
    };
    QByteArray descriptor;
    ASSERT_TRUE(SecurityDescriptor::fromOwnership(1000, 100, 0750, acl, descriptor));
    // Masks with a name are written by it, 0x120089 as FR and 0x1f01ff as FA; others such as
    // 0x1200a9 stay in hex. S-1-1-0 becomes WD, while the Unix identifiers are spelled out.
    EXPECT_EQ(sddlOf(descriptor), QStringLiteral("O:S-1-22-1-1000G:S-1-22-2-100D:(A;;0x1200a9;;;S-1-22-2-100)"
                                                 "(A;;0x1200a9;;;S-1-22-2-200)(A;;0x0;;;WD)(A;;FR;;;S-1-22-1-1001)"
                                                 "(A;;FA;;;S-1-22-1-1000)"));
    ASSERT_TRUE(SecurityDescriptor::fromOwnership(0, 0, 0640, {}, descriptor));
    EXPECT_EQ(sddlOf(descriptor), QStringLiteral("O:S-1-22-1-0G:S-1-22-2-0D:(A;;FR;;;S-1-22-2-0)(A;;0x0;;;WD)"
                                                 "(A;;0x1f01df;;;S-1-22-1-0)"));
}

// Whatever a descriptor holds (deny and audit entries, inheritance, a
// protected list, well-known trustees), the text says what the
// bytes say: Samba reads the text to the descriptor it reads the bytes to.
// Samba reads "FA" as 0x1ff, not as the whole file right 0x1f01ff that it
// stands for, so the cases hold no mask of that name.
TEST(SecurityDescriptorText, SambaReadsTheTextAsItReadsTheBytes)
{
    // Sections follow one another without a separator: "O:BAG:SYD:" is owner BA, group SY and the
    // start of the DACL, and "G:BAD:" is group BA with no owner at all.
    char const* const cases[] = {
        "O:BAG:SYD:(A;;0x1ff;;;BA)(D;OICI;0x1200a9;;;S-1-22-1-1000)(A;OICIIO;GA;;;CO)",
        "O:S-1-22-1-7G:S-1-22-2-7D:PAI(A;ID;FR;;;WD)(A;NP;FW;;;BU)S:(AU;SAFA;0x1301bf;;;WD)",
        "G:BAD:(A;;FX;;;AU)(A;;0x10;;;LS)(A;;GR;;;NS)",
    };
    for (char const* text : cases) {
        QByteArray const descriptor = sambaBytes(text);
        ASSERT_FALSE(descriptor.isEmpty()) << text;
        QString const ours = sddlOf(descriptor);
        // Letting Samba print both sides removes differences in spelling, such as a hex mask
        // against its name, and leaves differences in meaning.
        EXPECT_EQ(sambaTextOfText(ours), sambaTextOfBytes(descriptor)) << text << " read as " << ours.toStdString();
    }
    EXPECT_EQ(sddlOf(sambaBytes("O:BAG:SYD:(A;;FR;;;BA)(D;OICI;0x1200a9;;;S-1-22-1-1000)")),
              QStringLiteral("O:BAG:SYD:(A;;FR;;;BA)(D;OICI;0x1200a9;;;S-1-22-1-1000)"));
}

TEST(SecurityDescriptorText, BytesThatAreNoDescriptorHaveNoText)
{
    QByteArray descriptor;
    ASSERT_TRUE(SecurityDescriptor::fromOwnership(1000, 100, 0750, {}, descriptor));
    // Overwrites a little-endian header field in a copy of the good descriptor. Offset 4 holds the
    // position of the owner, 8 that of the group and 16 that of the DACL.
    auto withU32 = [&descriptor](int at, std::uint32_t value) {
        QByteArray changed = descriptor;
        for (int i = 0; i < 4; ++i)
            changed[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        return changed;
    };
    QByteArray notSelfRelative = descriptor;
    notSelfRelative[3] = 0;
    QByteArray hugeAcl = descriptor;
    // Two bytes suffice for the DACL's position in so small a descriptor. The casts keep a byte of
    // 0x80 or more from being sign-extended.
    int const dacl = static_cast<unsigned char>(descriptor[16]) | (static_cast<unsigned char>(descriptor[17]) << 8);
    hugeAcl[dacl + 2] = char(0xFF);
    hugeAcl[dacl + 3] = char(0xFF);
    // The first cuts fall inside the 20-byte header and one byte before the end. Offset 0xFFFFFFF0
    // plus a 16-byte identifier wraps to 0 in 32 bits, so such a sum would seem to be in range; 3
    // points into the header, and size - 4 leaves half an ACL header.
    QList<QByteArray> const cases = {
        QByteArray(),
        descriptor.left(19),
        descriptor.left(descriptor.size() - 1),
        notSelfRelative,
        withU32(4, static_cast<std::uint32_t>(descriptor.size())),
        withU32(4, 0xFFFFFFF0u),
        withU32(8, 3),
        withU32(16, static_cast<std::uint32_t>(descriptor.size()) - 4),
        hugeAcl,
    };
    for (QByteArray const& bytes : cases) {
        QString text = QStringLiteral("left over");
        EXPECT_FALSE(SecurityDescriptor::sddl(bytes.constData(), static_cast<std::uint32_t>(bytes.size()), text))
            << bytes.toHex().constData();
        EXPECT_TRUE(text.isEmpty());
    }
}

} // namespace
