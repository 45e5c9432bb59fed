#include "baselibrary/systeminfo.h"
#include "baselibrary/trace.h"
#include "baselibrary/wmisession.h"
#include "platform/registry.h"
#include "platform/systemapi.h"

#include <QMessageAuthenticationCode>
#include <QtEndian>

#include <mutex>

namespace Quarn {

namespace {

// The detected facts; written once under the once-flags, read-only after.
struct DetectedS {
    SystemInfo::WindowsVersion meWinVersion = SystemInfo::WindowsVersion(0);
    SystemInfo::WindowsEdition meWinEdition = SystemInfo::WindowsEdition(0);
    SystemInfo::SystemLevel meSystemLevel = SystemInfo::eLevelUnknown;
    SystemInfo::SystemChassis meChassisType = SystemInfo::eChassisUnknown;
    bool mbVirtualMachine = false;
    bool mbOnboardBattery = false;
    unsigned muiProcessors = 0;
    Platform::KernelVersionS mtOsVersionInfo;
    bool mb64BitPlatform = false;
    std::once_flag moOnce;

    QString msSystemSid;
    std::once_flag moSidOnce;
};

DetectedS& detected()
{
    static DetectedS state;
    return state;
}

// Key of the keyed hash that turns the machine id into the machine identifier.
QByteArray const kSystemSidKey = QByteArrayLiteral("Quarn machine security identifier");

QString const kRegistryKey = QStringLiteral("SOFTWARE\\Quarn Software");
// The registry value is read into 80 bytes with its terminating NUL.
constexpr qsizetype kMaxSystemIdBytes = 80 - 1;

void detectComputerSystem(WmiSession& session, DetectedS& state)
{
    if (!session.executeQuery(QStringLiteral("SELECT * FROM Win32_ComputerSystem"))) {
        QTRACE(eTraceContext, TraceNormal, << "Failed to exec WMI query: " << "Select * from win32_computerSystem");
        return;
    }
    if (!session.nextEntry()) {
        QTRACE(eTraceContext, TraceNormal, << "WMI query returned nothing: Select * from Win32_computerSystem");
        return;
    }
    QString manufacturer;
    if (session.getField(QStringLiteral("Manufacturer"), manufacturer)) {
        if (manufacturer.compare(QLatin1String("VMWare, Inc."), Qt::CaseInsensitive) == 0)
            state.mbVirtualMachine = true;
    } else {
        QTRACE(eTraceContext, TraceNormal, << "Failed to get Manufacturer");
    }
    unsigned processors = 0;
    if (session.getField(QStringLiteral("NumberOfProcessors"), processors))
        state.muiProcessors = processors;
    unsigned role = 0;
    if (session.getField(QStringLiteral("DomainRole"), role)) {
        switch (role) {
        case 0:
        case 1:
            state.meSystemLevel = SystemInfo::eLevelWorkstation;
            break;
        case 2:
        case 3:
        case 4:
        case 5:
            state.meSystemLevel = SystemInfo::eLevelServer;
            break;
        default:
            QTRACE(eTraceContext, TraceAlways, << "Domain Role : Unknown");
            break;
        }
    } else {
        QTRACE(eTraceContext, TraceNormal, << "Failed to get DomainRole");
    }
}

// Bit 0: a battery powers the machine itself; bit 1: it runs on battery now.
unsigned getBatteryState()
{
    bool systemBattery = false;
    bool onBattery = true;
    for (Platform::PowerSupplyS const& supply : Platform::powerSupplies()) {
        if (Platform::isSystemBattery(supply))
            systemBattery = true;
        else if (supply.mbOnline)
            onBattery = false;
    }
    return (systemBattery ? 1u : 0u) | (systemBattery && onBattery ? 2u : 0u);
}

void detectBattery(WmiSession& session, DetectedS& state)
{
    if (session.executeQuery(QStringLiteral("SELECT * FROM Win32_Battery"))) {
        while (session.nextEntry()) {
            QString caption;
            if (session.getField(QStringLiteral("Caption"), caption) && caption.startsWith(QLatin1String("Internal"), Qt::CaseInsensitive))
                state.mbOnboardBattery = true;
        }
    } else {
        QTRACE(eTraceContext, TraceNormal, << "Failed to exec WMI query: " << "Select * from Win32_Battery");
    }
    if (session.executeQuery(QStringLiteral("SELECT * FROM Win32_PortableBattery"))) {
        if (session.nextEntry())
            state.mbOnboardBattery = true;
    } else {
        QTRACE(eTraceContext, TraceNormal, << "Failed to exec WMI query: " << "Select * from Win32_PortableBattery");
    }
    if (getBatteryState() & 1u)
        state.mbOnboardBattery = true;
}

void detectOperatingSystem(WmiSession& session, DetectedS& state)
{
    if (!session.executeQuery(QStringLiteral("SELECT * FROM Win32_OperatingSystem"))) {
        QTRACE(eTraceContext, TraceNormal, << "Failed to exec WMI query: " << "Select * from Win32_OperatingSystem");
        return;
    }
    if (!session.nextEntry())
        return;
    unsigned productType = 0;
    if (!session.getField(QStringLiteral("ProductType"), productType)) {
        QTRACE(eTraceContext, TraceNormal, << "No ProductType found");
        return;
    }
    switch (productType) {
    case 1:
        state.meSystemLevel = SystemInfo::eLevelWorkstation;
        break;
    case 2:
    case 3:
        state.meSystemLevel = SystemInfo::eLevelServer;
        break;
    default:
        QTRACE(eTraceContext, TraceNormal, << "ProductType : Unknown:" << productType);
        break;
    }
}

void detectSystemEnclosure(WmiSession& session, DetectedS& state)
{
    unsigned enclosureType = 0;
    bool read = false;
    if (!session.executeQuery(QStringLiteral("SELECT * FROM Win32_SystemEnclosure")))
        QTRACE(eTraceContext, TraceNormal, << "Failed to exec WMI query: " << "Select * from Win32_SystemEnclosure");
    else if (session.nextEntry())
        read = session.getField(QStringLiteral("ChassisTypes"), enclosureType, 0);
    if (read) {
        state.meChassisType = SystemInfo::chassisFromEnclosure(enclosureType, state.mbOnboardBattery, state.mbVirtualMachine);
        return;
    }
    QTRACE(eTraceContext, TraceAlways, << "Failed to get chassis type array");
    if (state.mbVirtualMachine)
        state.meChassisType = SystemInfo::eChassisVirtual;
    else if (state.mbOnboardBattery)
        state.meChassisType = SystemInfo::eChassisLaptop;
}

void detectWmiSettings(DetectedS& state)
{
    WmiSession session;
    if (!session) {
        QTRACE(eTraceContext, TraceNormal, << "Failed to create WMI session object");
        return;
    }
    detectComputerSystem(session, state);
    detectBattery(session, state);
    detectOperatingSystem(session, state);
    detectSystemEnclosure(session, state);
}

// The leading number of the distribution's VERSION_ID ("12", "22.04", "9.3").
unsigned distributionVersion()
{
    QString const versionId = Platform::osRelease().value(QStringLiteral("VERSION_ID"));
    qsizetype digits = 0;
    while (digits < versionId.size() && digits < 9 && versionId.at(digits).unicode() >= '0' && versionId.at(digits).unicode() <= '9')
        ++digits;
    return versionId.left(digits).toUInt();
}

void detectSystemInfo()
{
    DetectedS& state = detected();
    detectWmiSettings(state);

    if (!Platform::kernelVersion(state.mtOsVersionInfo))
        QTRACE(eTraceContext, TraceAlways, << "Failed to get OSVERSIONINFO");
    state.mb64BitPlatform = Platform::nativeProcessorIs64Bit();
    state.meWinVersion = SystemInfo::WindowsVersion(distributionVersion());
    state.meWinEdition = SystemInfo::WindowsEdition(0);
    QTRACE(eTraceContext, TraceVerbose, << "System detection, final result:" << "Windows version:" << unsigned(state.meWinVersion)
                                        << "Windows Edition:" << unsigned(state.meWinEdition));
}

DetectedS& detectedInfo()
{
    DetectedS& state = detected();
    std::call_once(state.moOnce, detectSystemInfo);
    return state;
}

void detectSystemSIDOnce()
{
    detected().msSystemSid = SystemInfo::detectSystemSID(Platform::Registry(), Platform::machineId());
}

} // namespace

SystemInfo::OsType SystemInfo::osType()
{
    return eOsLinux;
}

unsigned SystemInfo::osVersion()
{
    return detectedInfo().meWinVersion;
}

unsigned SystemInfo::osEdition()
{
    return detectedInfo().meWinEdition;
}

SystemInfo::WindowsVersion SystemInfo::getWindowsVersion()
{
    return detectedInfo().meWinVersion;
}

SystemInfo::WindowsEdition SystemInfo::getWindowsEdition()
{
    return detectedInfo().meWinEdition;
}

unsigned SystemInfo::getMajorVersion()
{
    return detectedInfo().mtOsVersionInfo.muiMajor;
}

unsigned SystemInfo::getMinorVersion()
{
    return detectedInfo().mtOsVersionInfo.muiMinor;
}

unsigned SystemInfo::getBuildNumber()
{
    return detectedInfo().mtOsVersionInfo.muiPatch;
}

unsigned SystemInfo::getPlatformID()
{
    detectedInfo();
    return 0;
}

void SystemInfo::getServicePackInfo(QString* servicePack)
{
    detectedInfo();
    if (servicePack != nullptr)
        servicePack->clear();
}

bool SystemInfo::is64bitPlatform()
{
    return detectedInfo().mb64BitPlatform;
}

bool SystemInfo::isVirtualMachine()
{
    return detectedInfo().mbVirtualMachine;
}

unsigned SystemInfo::getProcessorCount()
{
    return detectedInfo().muiProcessors;
}

SystemInfo::SystemChassis SystemInfo::getSystemChassis()
{
    return detectedInfo().meChassisType;
}

SystemInfo::SystemLevel SystemInfo::getSystemLevel()
{
    return detectedInfo().meSystemLevel;
}

QString SystemInfo::osName(unsigned osType, unsigned version)
{
    switch (osType) {
    case eOsWindows:
        switch (version) {
        case eWin32s: return QStringLiteral("Win32s");
        case eWin95: return QStringLiteral("Windows 95");
        case eWin98: return QStringLiteral("Windows 98");
        case eWinMe: return QStringLiteral("Windows ME");
        case eWinNt: return QStringLiteral("Windows NT");
        case eWin2000: return QStringLiteral("Windown 2000");
        case eWinXp: return QStringLiteral("Windows XP");
        case eWin2003: return QStringLiteral("Windows 2003");
        case eWinVista: return QStringLiteral("Windows Vista");
        case eWin2008: return QStringLiteral("Windows 2008");
        case eWin7: return QStringLiteral("Windows 7");
        default: return QStringLiteral("Windows (unknown version)");
        }
    case eOsMac:
        return QStringLiteral("Mac");
    case eOsLinux:
        return QStringLiteral("Linux");
    default:
        return QStringLiteral("Unknown OS");
    }
}

QString SystemInfo::editionName(unsigned osType, unsigned, unsigned edition)
{
    if (osType != eOsWindows)
        return QString();
    switch (edition) {
    case eEditionUnlicensed: return QStringLiteral("Unlicensed");
    case eEditionRegular: return QStringLiteral("Regular");
    case eEditionHome: return QStringLiteral("Home");
    case eEditionStarter: return QStringLiteral("Started");
    case eEditionStandard: return QStringLiteral("Standard");
    case eEditionProfessional: return QStringLiteral("Professional");
    case eEditionBusiness: return QStringLiteral("Business");
    case eEditionServer: return QStringLiteral("Server");
    case eEditionWebServer: return QStringLiteral("Web Server");
    case eEditionDataCenter: return QStringLiteral("Data Center");
    case eEditionAdvancedServer: return QStringLiteral("Advanced Server");
    case eEditionBlade: return QStringLiteral("Blade (Web Edition)");
    case eEditionEnterprise: return QStringLiteral("Enterprise");
    case eEditionUltimate: return QStringLiteral("Ultimate");
    default: return QString();
    }
}

QString SystemInfo::chassisName(unsigned chassis)
{
    switch (chassis) {
    case eChassisLaptop: return QStringLiteral("Laptop");
    case eChassisVirtual: return QStringLiteral("Virtual");
    default: return QStringLiteral("Server/Workstation");
    }
}

QString SystemInfo::systemLevelName(unsigned level)
{
    switch (level) {
    case eLevelWorkstation: return QStringLiteral("Workstation");
    case eLevelServer: return QStringLiteral("Server");
    default: return QStringLiteral("Unknown");
    }
}

SystemInfo::SystemChassis SystemInfo::chassisFromEnclosure(unsigned enclosureType, bool onboardBattery, bool virtualMachine)
{
    SystemChassis chassis = eChassisUnknown;
    switch (enclosureType) {
    case 3: case 4: case 5:
        chassis = eChassisDesktop;
        break;
    case 6: case 7:
        chassis = eChassisTower;
        break;
    case 8: case 9: case 11: case 12: case 13: case 14:
        chassis = eChassisLaptop;
        break;
    case 15: case 16: case 24:
        chassis = eChassisSpaceSaver;
        break;
    case 17: case 18: case 19: case 20: case 21: case 22: case 23:
        chassis = eChassisBones;
        break;
    default:
        chassis = onboardBattery ? eChassisLaptop : eChassisUnknown;
        break;
    }
    if (virtualMachine)
        return eChassisVirtual;
    if (onboardBattery)
        return eChassisLaptop;
    return chassis;
}

QString SystemInfo::getSystemSID()
{
    DetectedS& state = detected();
    std::call_once(state.moSidOnce, detectSystemSIDOnce);
    return state.msSystemSid;
}

QString SystemInfo::detectSystemSID(Platform::Registry const& registry, QByteArray const& machineId)
{
    QTRACE(eTraceContext, TraceVerbose, << "detectSystemSID");
    QString sid;
    Platform::Registry::ResultE const result = registry.readString(kRegistryKey, QStringLiteral("SystemID"), sid);
    if (result == Platform::Registry::eRegistryNoKey) {
        QTRACE(eTraceContext, TraceNormal, << "Failed to find system id in registry" << TraceErrorCode(registry.error()));
        sid.clear();
    } else if (result != Platform::Registry::eRegistryOk || sid.toUtf8().size() > kMaxSystemIdBytes) {
        QTRACE(eTraceContext, TraceNormal, << "Failed to get System ID from registry");
        sid.clear();
    }
    if (sid.isEmpty()) {
        if (machineId.isEmpty())
            QTRACE(eTraceContext, TraceNormal, << "Failed to read the machine id");
        else
            sid = systemSidFromMachineId(machineId);
    }
    QTRACE(eTraceContext, TraceVerbose, << "System SID" << sid);
    return sid;
}

QString SystemInfo::systemSidFromMachineId(QByteArray const& machineId)
{
    if (machineId.size() != 16)
        return QString();
    QByteArray const digest = QMessageAuthenticationCode::hash(kSystemSidKey, machineId, QCryptographicHash::Sha256);
    QString sid = QStringLiteral("S-1-5-21");
    for (int i = 0; i < 3; ++i)
        sid += QLatin1Char('-') + QString::number(qFromLittleEndian<quint32>(digest.constData() + 4 * i));
    return sid;
}

} // namespace Quarn
