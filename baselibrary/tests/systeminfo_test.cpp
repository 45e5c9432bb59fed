#include "baselibrary/privilegechecker.h"
#include "baselibrary/systeminfo.h"
#include "baselibrary/wmisession.h"
#include "platform/registry.h"
#include "platform/systemapi.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

using Quarn::SystemInfo;
using Quarn::WmiSession;

namespace {

bool readText(QString const& path, QString& text)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    text = QString::fromUtf8(file.readAll()).trimmed();
    return true;
}

} // namespace

TEST(SystemInfo, OsTypeIsLinux)
{
    EXPECT_EQ(SystemInfo::osType(), SystemInfo::eOsLinux);
    EXPECT_EQ(unsigned(SystemInfo::osType()), 3u);
    EXPECT_EQ(SystemInfo::osName(SystemInfo::osType(), SystemInfo::osVersion()), "Linux");
    EXPECT_EQ(SystemInfo::editionName(SystemInfo::osType(), SystemInfo::osVersion(), SystemInfo::osEdition()), "");
}

TEST(SystemInfo, ProcessorCountIsTheOnlineProcessors)
{
    EXPECT_EQ(SystemInfo::getProcessorCount(), static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
}

TEST(SystemInfo, ChassisFollowsTheFirmwareChassisType)
{
    QString chassisText;
    if (!readText(QStringLiteral("/sys/class/dmi/id/chassis_type"), chassisText))
        GTEST_SKIP() << "no /sys/class/dmi/id/chassis_type on this machine";
    QString vendor;
    bool const virtualMachine = readText(QStringLiteral("/sys/class/dmi/id/sys_vendor"), vendor)
        && vendor.compare("VMware, Inc.", Qt::CaseInsensitive) == 0;
    bool battery = false;
    QDir const supplies(QStringLiteral("/sys/class/power_supply"));
    for (QString const& name : supplies.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        QString type, scope;
        readText(supplies.filePath(name + "/scope"), scope);
        if (readText(supplies.filePath(name + "/type"), type) && type == "Battery" && scope != "Device")
            battery = true;
    }
    EXPECT_EQ(SystemInfo::getSystemChassis(), SystemInfo::chassisFromEnclosure(chassisText.toUInt(), battery, virtualMachine));
    EXPECT_EQ(SystemInfo::isVirtualMachine(), virtualMachine);
}

TEST(SystemInfo, VersionNumbersComeFromTheKernelAndTheDistribution)
{
    Quarn::Platform::KernelVersionS kernel;
    ASSERT_TRUE(Quarn::Platform::kernelVersion(kernel));
    EXPECT_EQ(SystemInfo::getMajorVersion(), kernel.muiMajor);
    EXPECT_EQ(SystemInfo::getMinorVersion(), kernel.muiMinor);
    EXPECT_EQ(SystemInfo::getBuildNumber(), kernel.muiPatch);
    EXPECT_EQ(SystemInfo::getPlatformID(), 0u);
    EXPECT_EQ(SystemInfo::osEdition(), 0u);
    QString const versionId = Quarn::Platform::osRelease().value("VERSION_ID");
    EXPECT_EQ(SystemInfo::osVersion(), versionId.section('.', 0, 0).toUInt());
    QString servicePack = "x";
    SystemInfo::getServicePackInfo(&servicePack);
    EXPECT_TRUE(servicePack.isEmpty());
    SystemInfo::getServicePackInfo(nullptr);
    EXPECT_EQ(SystemInfo::is64bitPlatform(), sizeof(void*) == 8 || Quarn::Platform::nativeProcessorIs64Bit());
    EXPECT_NE(SystemInfo::is64bitPlatform(), SystemInfo::is32bitPlatform());
}

TEST(SystemInfo, OsNames)
{
    struct Case {
        unsigned type;
        unsigned version;
        char const* name;
    } const cases[] = {
        {1, 1, "Win32s"},        {1, 2, "Windows 95"},   {1, 3, "Windows 98"},
        {1, 4, "Windows ME"},    {1, 16, "Windows NT"},  {1, 32, "Windown 2000"},
        {1, 48, "Windows XP"},   {1, 64, "Windows 2003"}, {1, 128, "Windows Vista"},
        {1, 240, "Windows 2008"}, {1, 256, "Windows 7"},
        {1, 0, "Windows (unknown version)"}, {1, 5, "Windows (unknown version)"},
        {2, 48, "Mac"},          {3, 0, "Linux"},        {3, 12, "Linux"},
        {0, 48, "Unknown OS"},   {4, 48, "Unknown OS"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(SystemInfo::osName(c.type, c.version), c.name) << c.type << "/" << c.version;
}

TEST(SystemInfo, EditionNames)
{
    char const* const names[] = {"",         "Unlicensed", "Regular",     "Home",           "Started",
                                 "Standard", "Professional", "Business",  "Server",         "Web Server",
                                 "Data Center", "Advanced Server", "Blade (Web Edition)", "Enterprise", "Ultimate"};
    for (unsigned edition = 0; edition < 15; ++edition)
        EXPECT_EQ(SystemInfo::editionName(1, 48, edition), names[edition]) << edition;
    EXPECT_EQ(SystemInfo::editionName(1, 48, 15), "");
    EXPECT_EQ(SystemInfo::editionName(1, 0, 4), "Started");
    EXPECT_EQ(SystemInfo::editionName(2, 48, 5), "");
    EXPECT_EQ(SystemInfo::editionName(3, 48, 5), "");
}

TEST(SystemInfo, ChassisAndLevelNames)
{
    EXPECT_EQ(SystemInfo::chassisName(3), "Laptop");
    EXPECT_EQ(SystemInfo::chassisName(6), "Virtual");
    for (unsigned chassis : {0u, 1u, 2u, 4u, 5u, 7u})
        EXPECT_EQ(SystemInfo::chassisName(chassis), "Server/Workstation") << chassis;
    EXPECT_EQ(SystemInfo::systemLevelName(0), "Unknown");
    EXPECT_EQ(SystemInfo::systemLevelName(1), "Workstation");
    EXPECT_EQ(SystemInfo::systemLevelName(2), "Server");
    EXPECT_EQ(SystemInfo::systemLevelName(3), "Unknown");
}

TEST(SystemInfo, EnclosureTypesMapToChassis)
{
    struct Case {
        unsigned enclosure;
        SystemInfo::SystemChassis withoutBattery;
    } const cases[] = {
        {1, SystemInfo::eChassisUnknown},     {2, SystemInfo::eChassisUnknown},     {3, SystemInfo::eChassisDesktop},
        {4, SystemInfo::eChassisDesktop},     {5, SystemInfo::eChassisDesktop},     {6, SystemInfo::eChassisTower},
        {7, SystemInfo::eChassisTower},       {8, SystemInfo::eChassisLaptop},      {9, SystemInfo::eChassisLaptop},
        {10, SystemInfo::eChassisUnknown},    {11, SystemInfo::eChassisLaptop},     {14, SystemInfo::eChassisLaptop},
        {15, SystemInfo::eChassisSpaceSaver}, {16, SystemInfo::eChassisSpaceSaver}, {17, SystemInfo::eChassisBones},
        {23, SystemInfo::eChassisBones},      {24, SystemInfo::eChassisSpaceSaver}, {25, SystemInfo::eChassisUnknown},
        {0, SystemInfo::eChassisUnknown},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(SystemInfo::chassisFromEnclosure(c.enclosure, false, false), c.withoutBattery) << c.enclosure;
        // A built-in battery makes any machine a laptop, a virtual machine is
        // virtual whatever its enclosure says.
        EXPECT_EQ(SystemInfo::chassisFromEnclosure(c.enclosure, true, false), SystemInfo::eChassisLaptop) << c.enclosure;
        EXPECT_EQ(SystemInfo::chassisFromEnclosure(c.enclosure, true, true), SystemInfo::eChassisVirtual) << c.enclosure;
        EXPECT_EQ(SystemInfo::chassisFromEnclosure(c.enclosure, false, true), SystemInfo::eChassisVirtual) << c.enclosure;
    }
}

TEST(SystemInfo, SystemSidIsDerivedFromTheMachineId)
{
    QByteArray const id = QByteArray::fromHex("3d1219c7c4c5404aaa1f6d2a48adfda4");
    QString const sid = SystemInfo::systemSidFromMachineId(id);
    EXPECT_TRUE(QRegularExpression("^S-1-5-21-\\d+-\\d+-\\d+$").match(sid).hasMatch()) << sid.toStdString();
    EXPECT_EQ(SystemInfo::systemSidFromMachineId(id), sid);
    QByteArray other = id;
    other[15] = char(other[15] ^ 1);
    EXPECT_NE(SystemInfo::systemSidFromMachineId(other), sid);
    // The identifier does not disclose the id.
    EXPECT_FALSE(sid.contains(QString::number(0x3d1219c7u)));
    EXPECT_TRUE(SystemInfo::systemSidFromMachineId(id.left(15)).isEmpty());
    EXPECT_TRUE(SystemInfo::systemSidFromMachineId(QByteArray()).isEmpty());

    QString const first = SystemInfo::getSystemSID();
    EXPECT_EQ(first, SystemInfo::detectSystemSID(Quarn::Platform::Registry(), Quarn::Platform::machineId()));
    EXPECT_EQ(SystemInfo::getSystemSID(), first);
}

TEST(SystemInfo, SystemSidSources)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QByteArray const id = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    QString const derived = SystemInfo::systemSidFromMachineId(id);

    // No registry file: the machine id decides; without one there is nothing.
    Quarn::Platform::Registry registry(dir.filePath("registry.cfg"));
    EXPECT_EQ(SystemInfo::detectSystemSID(registry, id), derived);
    EXPECT_EQ(SystemInfo::detectSystemSID(registry, QByteArray()), "");

    // A registry value wins, taken as it is.
    QString const key = "SOFTWARE\\Quarn Software";
    ASSERT_EQ(registry.writeString(key, "Home", "/opt/quarn"), Quarn::Platform::Registry::eRegistryOk);
    EXPECT_EQ(SystemInfo::detectSystemSID(registry, id), derived);
    ASSERT_EQ(registry.writeString(key, "SystemID", "S-1-5-21-1-2-3"), Quarn::Platform::Registry::eRegistryOk);
    EXPECT_EQ(SystemInfo::detectSystemSID(registry, id), "S-1-5-21-1-2-3");
    EXPECT_EQ(SystemInfo::detectSystemSID(registry, QByteArray()), "S-1-5-21-1-2-3");

    // A value of another type or too long for its buffer does not count.
    ASSERT_EQ(registry.writeNumber(key, "SystemID", 7), Quarn::Platform::Registry::eRegistryOk);
    EXPECT_EQ(SystemInfo::detectSystemSID(registry, id), derived);
    ASSERT_EQ(registry.writeString(key, "SystemID", QString(79, 'x')), Quarn::Platform::Registry::eRegistryOk);
    EXPECT_EQ(SystemInfo::detectSystemSID(registry, id), QString(79, 'x'));
    ASSERT_EQ(registry.writeString(key, "SystemID", QString(80, 'x')), Quarn::Platform::Registry::eRegistryOk);
    EXPECT_EQ(SystemInfo::detectSystemSID(registry, id), derived);
}

namespace {

// Points the process's registry at a file of the test's own for its lifetime.
class ScopedRegistry {
public:
    ScopedRegistry()
        : mbHadOld(qEnvironmentVariableIsSet("QUARN_REGISTRY")), mqOld(qgetenv("QUARN_REGISTRY"))
    {
        qputenv("QUARN_REGISTRY", moDir.filePath("registry.cfg").toUtf8());
    }
    ~ScopedRegistry()
    {
        if (mbHadOld)
            qputenv("QUARN_REGISTRY", mqOld);
        else
            qunsetenv("QUARN_REGISTRY");
    }
    Quarn::Platform::Registry registry() const { return Quarn::Platform::Registry(moDir.filePath("registry.cfg")); }

private:
    QTemporaryDir moDir;
    bool mbHadOld;
    QByteArray mqOld;
};

} // namespace

TEST(PrivilegeChecker, RootOrTheAdminGroup)
{
    ScopedRegistry scoped;
    bool const root = geteuid() == 0;
    EXPECT_EQ(Quarn::PrivilegeChecker::currentUserHasAdminPrivilege(), root);

    Quarn::Platform::Registry registry = scoped.registry();
    QString const key = "SOFTWARE\\Quarn Software";
    ASSERT_EQ(registry.writeString(key, "AdminGroup", "no-such-group-quarn"), Quarn::Platform::Registry::eRegistryOk);
    EXPECT_EQ(Quarn::PrivilegeChecker::currentUserHasAdminPrivilege(), root);

    // A process holding the named group is an administrator.
    group const* own = getgrgid(getegid());
    ASSERT_NE(own, nullptr);
    ASSERT_EQ(registry.writeString(key, "AdminGroup", QString::fromUtf8(own->gr_name)), Quarn::Platform::Registry::eRegistryOk);
    EXPECT_TRUE(Quarn::PrivilegeChecker::currentUserHasAdminPrivilege());
}

// An identity as a hub stamps it: root and members of the administrators'
// group are administrators, who may name another identity to act for; any
// other user acts for itself alone.
TEST(PrivilegeChecker, AnIdentityActsForAnotherOnlyAsAnAdministrator)
{
    ScopedRegistry scoped;
    Quarn::Platform::Registry registry = scoped.registry();
    // nogroup holds nobody (65534) as its primary group on Debian.
    ASSERT_EQ(registry.writeString("SOFTWARE\\Quarn Software", "AdminGroup", "nogroup"), Quarn::Platform::Registry::eRegistryOk);
    struct Row {
        char const* identity;
        bool administrator;
    };
    Row const rows[] = {{"S-1-22-1-0", true},     {"S-1-22-1-65534", true}, {"S-1-22-1-1", false},
                        {"S-1-5-18", true},       {"S-1-5-32-544", true},   {"S-1-22-2-0", false},
                        {"S-1-1-0", false},       {"", false},              {"root", false}};
    for (Row const& row : rows)
        EXPECT_EQ(Quarn::PrivilegeChecker::identityHasAdminPrivilege(QString::fromLatin1(row.identity)), row.administrator)
            << row.identity;
    struct Acting {
        char const* requester;
        char const* named;
        bool allowed;
        char const* identity;
    };
    Acting const cases[] = {
        {"S-1-22-1-0", "", true, "S-1-5-32-544"},
        {"S-1-22-1-0", "S-1-22-1-4321", true, "S-1-22-1-4321"},
        {"S-1-22-1-1", "", true, "S-1-22-1-1"},
        {"S-1-22-1-1", "S-1-22-1-1", true, "S-1-22-1-1"},
        {"S-1-22-1-1", "S-1-22-1-4321", false, ""},
        {"S-1-22-1-1", "S-1-22-1-0", false, ""},
        {"S-1-22-1-1", "S-1-5-32-544", false, ""},
        {"", "", false, ""},
        {"", "S-1-22-1-4321", false, ""},
    };
    for (Acting const& c : cases) {
        QString identity;
        EXPECT_EQ(Quarn::PrivilegeChecker::actingIdentity(QString::fromLatin1(c.requester), QString::fromLatin1(c.named),
                                                          QStringLiteral("S-1-5-32-544"), identity),
                  c.allowed)
            << c.requester << " naming " << c.named;
        if (c.allowed)
            EXPECT_EQ(identity, QString::fromLatin1(c.identity)) << c.requester << " naming " << c.named;
    }
}

TEST(WmiSession, NamespaceDefaultsAndOthersAreRefused)
{
    WmiSession defaulted;
    EXPECT_TRUE(defaulted.isValid());
    EXPECT_EQ(defaulted.nameSpace(), "ROOT\\CIMV2");
    WmiSession empty{QString()};
    EXPECT_TRUE(bool(empty));
    EXPECT_EQ(empty.nameSpace(), "ROOT\\CIMV2");
    WmiSession lower("root\\cimv2");
    EXPECT_TRUE(lower.isValid());

    WmiSession other("ROOT\\WMI");
    EXPECT_FALSE(other.isValid());
    EXPECT_FALSE(other.executeQuery("SELECT * FROM Win32_ComputerSystem"));
    EXPECT_FALSE(other.nextEntry());
}

TEST(WmiSession, OnlyTheKnownQueriesAreAnswered)
{
    WmiSession session;
    EXPECT_FALSE(session.nextEntry());
    EXPECT_TRUE(session.executeQuery("SELECT * FROM Win32_ComputerSystem"));
    EXPECT_TRUE(session.executeQuery("  select  *  from  win32_operatingsystem "));
    EXPECT_TRUE(session.executeQuery("SELECT * FROM Win32_PortableBattery"));
    EXPECT_FALSE(session.nextEntry());
    EXPECT_FALSE(session.executeQuery("SELECT * FROM Win32_Process"));
    EXPECT_FALSE(session.executeQuery("SELECT Name FROM Win32_ComputerSystem"));
    EXPECT_FALSE(session.executeQuery("SELECT * FROM Win32_ComputerSystem WHERE Name = 'x'"));
    EXPECT_FALSE(session.executeQuery(""));
    // A refused query drops the previous result set.
    EXPECT_FALSE(session.nextEntry());
}

TEST(WmiSession, FieldsAreReadByType)
{
    WmiSession session;
    unsigned number = 7;
    QString text = "unchanged";
    bool flag = true;
    // Nothing to read before the first entry.
    EXPECT_FALSE(session.getField("NumberOfProcessors", number));

    ASSERT_TRUE(session.executeQuery("SELECT * FROM Win32_ComputerSystem"));
    ASSERT_TRUE(session.nextEntry());
    ASSERT_TRUE(session.getField("NumberOfProcessors", number));
    EXPECT_EQ(number, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
    ASSERT_TRUE(session.getField("numberofprocessors", flag));
    EXPECT_TRUE(flag);
    // A number is not text, nor an array.
    EXPECT_FALSE(session.getField("NumberOfProcessors", text));
    EXPECT_EQ(text, "unchanged");
    EXPECT_FALSE(session.getField("NumberOfProcessors", number, 0));
    EXPECT_FALSE(session.getField("NoSuchProperty", number));
    EXPECT_FALSE(session.nextEntry());

    ASSERT_TRUE(session.executeQuery("SELECT * FROM Win32_OperatingSystem"));
    ASSERT_TRUE(session.nextEntry());
    ASSERT_TRUE(session.getField("Version", text));
    EXPECT_EQ(text, Quarn::Platform::kernelRelease());
    // Text is neither a number nor a boolean.
    number = 7;
    flag = true;
    EXPECT_FALSE(session.getField("Version", number));
    EXPECT_FALSE(session.getField("Version", flag));
    EXPECT_EQ(number, 7u);
    EXPECT_TRUE(flag);
}

TEST(WmiSession, ChassisTypesIsAnArray)
{
    QString chassisText;
    if (!readText(QStringLiteral("/sys/class/dmi/id/chassis_type"), chassisText))
        GTEST_SKIP() << "no /sys/class/dmi/id/chassis_type on this machine";
    WmiSession session;
    ASSERT_TRUE(session.executeQuery("SELECT * FROM Win32_SystemEnclosure"));
    ASSERT_TRUE(session.nextEntry());
    unsigned type = 0;
    ASSERT_TRUE(session.getField("ChassisTypes", type, 0));
    EXPECT_EQ(type, chassisText.toUInt());
    EXPECT_FALSE(session.getField("ChassisTypes", type, 1));
    EXPECT_FALSE(session.getField("ChassisTypes", type));
}
