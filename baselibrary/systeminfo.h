#ifndef QUARN_SYSTEMINFO_H
#define QUARN_SYSTEMINFO_H

#include <QByteArray>
#include <QString>

namespace Quarn {

namespace Platform {
class Registry;
}

// Describes the machine the process runs on: operating-system family, version
// and edition, system level, chassis, virtual machine, processors, word size,
// and the machine's security identifier; and names the numeric codes, which
// nodes exchange, for display.
//
// Every operation is static. Detection runs once per process on first use
// under a once-flag (the identifier has a flag of its own); concurrent first
// callers wait for it, and its results never change afterwards, so later
// callers read them without locking.
class SystemInfo {
public:
    enum OsType : unsigned { eOsWindows = 1, eOsMac = 2, eOsLinux = 3 };

    enum WindowsVersion : unsigned {
        eWin32s = 1,
        eWin95 = 2,
        eWin98 = 3,
        eWinMe = 4,
        eWinNt = 16,
        eWin2000 = 32,
        eWinXp = 48,
        eWin2003 = 64,
        eWinVista = 128,
        eWin2008 = 240,
        eWin7 = 256
    };

    enum WindowsEdition : unsigned {
        eEditionUnlicensed = 1,
        eEditionRegular = 2,
        eEditionHome = 3,
        eEditionStarter = 4,
        eEditionStandard = 5,
        eEditionProfessional = 6,
        eEditionBusiness = 7,
        eEditionServer = 8,
        eEditionWebServer = 9,
        eEditionDataCenter = 10,
        eEditionAdvancedServer = 11,
        eEditionBlade = 12,
        eEditionEnterprise = 13,
        eEditionUltimate = 14
    };

    enum SystemLevel : unsigned { eLevelUnknown = 0, eLevelWorkstation = 1, eLevelServer = 2 };

    enum SystemChassis : unsigned {
        eChassisUnknown = 0,
        eChassisDesktop = 1,
        eChassisTower = 2,
        eChassisLaptop = 3,
        eChassisSpaceSaver = 4,
        eChassisBones = 5,
        eChassisVirtual = 6
    };

    // The family this build runs on; needs no detection.
    static OsType osType();

    // The distribution's release number (os-release VERSION_ID, its leading
    // number; 0 when it has none) and edition (none on this family: 0).
    static unsigned osVersion();
    static unsigned osEdition();
    static WindowsVersion getWindowsVersion();
    static WindowsEdition getWindowsEdition();

    // The kernel's release numbers; the platform id is 0.
    static unsigned getMajorVersion();
    static unsigned getMinorVersion();
    static unsigned getBuildNumber();
    static unsigned getPlatformID();
    // Writes the empty text: there is no service-pack text.
    static void getServicePackInfo(QString* servicePack);

    static bool is64bitPlatform();
    static bool is32bitPlatform() { return !is64bitPlatform(); }
    static bool isVirtualMachine();
    static unsigned getProcessorCount();
    static SystemChassis getSystemChassis();
    static SystemLevel getSystemLevel();

    // Display names of the codes.
    static QString osName(unsigned osType, unsigned version);
    static QString editionName(unsigned osType, unsigned version, unsigned edition);
    static QString chassisName(unsigned chassis);
    static QString systemLevelName(unsigned level);

    // The chassis for a firmware enclosure type (the DMI/SMBIOS chassis codes),
    // given whether the machine has a built-in battery and is a virtual machine.
    static SystemChassis chassisFromEnclosure(unsigned enclosureType, bool onboardBattery, bool virtualMachine);

    // The machine's security identifier in text form; empty when no source
    // gives one. Detected once, by detectSystemSID from the registry of this
    // process and the machine id.
    static QString getSystemSID();
    // The registry value "SystemID" under "SOFTWARE\Quarn Software" as it is,
    // else the identifier derived from the machine id, else empty.
    static QString detectSystemSID(Platform::Registry const& registry, QByteArray const& machineId);
    // The identifier derived from a 16-byte machine id: "S-1-5-21-" and three
    // numbers from a keyed hash of the id, so the id itself is not disclosed.
    // Empty for an id of another length.
    static QString systemSidFromMachineId(QByteArray const& machineId);
};

} // namespace Quarn

#endif
