#include "platform/systemapi.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

using namespace Quarn::Platform;

namespace {

void writeFile(QString const& path, QByteArray const& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
}

} // namespace

TEST(SystemApi, ProcessorCountIsTheOnlineCount)
{
    EXPECT_EQ(processorCount(), static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_GE(processorCount(), 1u);
}

TEST(SystemApi, KernelVersionComesFromTheRelease)
{
    struct utsname names {};
    ASSERT_EQ(uname(&names), 0);
    KernelVersionS version;
    ASSERT_TRUE(kernelVersion(version));
    QString const expected = QStringLiteral("%1.%2.").arg(version.muiMajor).arg(version.muiMinor);
    EXPECT_TRUE(QString::fromUtf8(names.release).startsWith(expected)) << names.release;
    EXPECT_EQ(kernelRelease(), QString::fromUtf8(names.release));
}

TEST(SystemApi, OsReleaseFieldsAreUnquoted)
{
    QMap<QString, QString> const fields = parseOsRelease(
        "# comment\n"
        "NAME=\"Debian GNU/Linux\"\n"
        "VERSION_ID=\"12\"\n"
        "ID=debian\n"
        "VARIANT='Server Edition'\n"
        "QUOTED=\"say \\\"hi\\\"\"\n"
        "\n"
        "broken line\n");
    EXPECT_EQ(fields.value("NAME"), "Debian GNU/Linux");
    EXPECT_EQ(fields.value("VERSION_ID"), "12");
    EXPECT_EQ(fields.value("ID"), "debian");
    EXPECT_EQ(fields.value("VARIANT"), "Server Edition");
    EXPECT_EQ(fields.value("QUOTED"), "say \"hi\"");
    EXPECT_EQ(fields.size(), 5);
}

TEST(SystemApi, OsReleaseFromAFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    writeFile(dir.filePath("os-release"), "ID=test\nVERSION_ID=3.1\n");
    EXPECT_EQ(osRelease(dir.filePath("os-release")).value("VERSION_ID"), "3.1");
    EXPECT_TRUE(osRelease(dir.filePath("missing")).isEmpty());
}

TEST(SystemApi, DmiAttributesAreTrimmed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    writeFile(dir.filePath("chassis_type"), "10\n");
    QString value;
    ASSERT_TRUE(dmiAttribute("chassis_type", value, dir.path()));
    EXPECT_EQ(value, "10");
    EXPECT_FALSE(dmiAttribute("sys_vendor", value, dir.path()));
    EXPECT_FALSE(dmiAttribute("../chassis_type", value, dir.path()));
    EXPECT_FALSE(dmiAttribute("", value, dir.path()));
}

TEST(SystemApi, PowerSuppliesAndSystemBatteries)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    writeFile(dir.filePath("AC/type"), "Mains\n");
    writeFile(dir.filePath("AC/online"), "1\n");
    writeFile(dir.filePath("BAT0/type"), "Battery\n");
    writeFile(dir.filePath("BAT0/scope"), "System\n");
    writeFile(dir.filePath("BAT1/type"), "Battery\n");
    writeFile(dir.filePath("mouse_battery/type"), "Battery\n");
    writeFile(dir.filePath("mouse_battery/scope"), "Device\n");
    QDir(dir.path()).mkdir("no_type");

    QList<PowerSupplyS> const supplies = powerSupplies(dir.path());
    ASSERT_EQ(supplies.size(), 4);
    EXPECT_EQ(supplies[0].msName, "AC");
    EXPECT_TRUE(supplies[0].mbOnline);
    EXPECT_FALSE(isSystemBattery(supplies[0]));
    EXPECT_EQ(supplies[1].msName, "BAT0");
    EXPECT_TRUE(isSystemBattery(supplies[1]));
    EXPECT_EQ(supplies[2].msName, "BAT1");
    EXPECT_TRUE(isSystemBattery(supplies[2]));
    EXPECT_EQ(supplies[3].msName, "mouse_battery");
    EXPECT_FALSE(isSystemBattery(supplies[3]));

    EXPECT_TRUE(powerSupplies(dir.filePath("missing")).isEmpty());
}

TEST(SystemApi, MachineIdMustBe32HexDigits)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        QByteArray content;
        QByteArray expected;
    } const cases[] = {
        {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", QByteArray::fromHex("3d1219c7c4c5404aaa1f6d2a48adfda4")},
        {"3D1219C7C4C5404AAA1F6D2A48ADFDA4", QByteArray::fromHex("3d1219c7c4c5404aaa1f6d2a48adfda4")},
        {"uninitialized\n", {}},
        {"3d1219c7c4c5404aaa1f6d2a48adfda\n", {}},
        {"3d1219c7c4c5404aaa1f6d2a48adfda4a\n", {}},
        {"3d1219c7c4c5404aaa1f6d2a48adfdz4\n", {}},
        {"", {}},
    };
    for (Case const& c : cases) {
        writeFile(dir.filePath("machine-id"), c.content);
        EXPECT_EQ(machineId(dir.filePath("machine-id")), c.expected) << c.content.constData();
    }
    EXPECT_TRUE(machineId(dir.filePath("missing")).isEmpty());
}

TEST(SystemApi, LocalHostNameMatchesWithoutCase)
{
    QString const host = hostName();
    ASSERT_FALSE(host.isEmpty());
    EXPECT_TRUE(isLocalHostName(host));
    EXPECT_TRUE(isLocalHostName(host.toUpper()));
    EXPECT_TRUE(isLocalHostName(host.section('.', 0, 0)));
    EXPECT_FALSE(isLocalHostName(host + "x"));
    EXPECT_FALSE(isLocalHostName(QString()));
}

TEST(SystemApi, NetworkNameSyntax)
{
    struct Case {
        QString name;
        NetworkNameStatusE status;
    } const cases[] = {
        {"fileserver", eNetworkNameValid},
        {"files-01.example.com", eNetworkNameValid},
        {"192.168.1.10", eNetworkNameValid},
        {"CORP", eNetworkNameValid},
        {"file server", eNetworkNameInvalidCharacter},
        {"file*server", eNetworkNameInvalidCharacter},
        {"files\\share", eNetworkNameInvalidCharacter},
        {QString::fromUtf8("s\xc3\xa9rveur"), eNetworkNameInvalidCharacter},
        {"file_server", eNetworkNameNonStandard},
        {"", eNetworkNameBadForm},
        {"-files", eNetworkNameBadForm},
        {"files-", eNetworkNameBadForm},
        {"files..example", eNetworkNameBadForm},
        {"files.", eNetworkNameBadForm},
        {QString(64, 'a'), eNetworkNameBadForm},
        {QString(63, 'a'), eNetworkNameValid},
        {(QString(63, 'a') + '.').repeated(4) + "a", eNetworkNameBadForm},
    };
    for (Case const& c : cases)
        EXPECT_EQ(validateNetworkName(c.name), c.status) << c.name.toStdString();
}
