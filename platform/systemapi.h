#ifndef QUARN_PLATFORM_SYSTEMAPI_H
#define QUARN_PLATFORM_SYSTEMAPI_H

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

namespace Quarn::Platform {

// Facts about the local machine as the kernel, the firmware tables and the
// distribution describe them. Every function reads its source afresh; the
// directory and file arguments exist so that tests can point them at a tree of
// their own. Beside them, the processor's pause for a thread that watches.

// Processors currently online.
unsigned processorCount();

// Processors the calling thread may run on.
unsigned processorsAllowed();

// Waits about half a microsecond without giving up the processor: the step of
// a thread that watches for something due within microseconds rather than
// sleeping and being woken.
void pauseBriefly();

// The kernel release numbers ("6.1.0-18-amd64" gives 6, 1, 0); false when the
// release text does not start with a number.
struct KernelVersionS {
    unsigned muiMajor = 0;
    unsigned muiMinor = 0;
    unsigned muiPatch = 0;
};
bool kernelVersion(KernelVersionS& version);
QString kernelRelease();

// Whether the machine's native processor runs 64-bit code.
bool nativeProcessorIs64Bit();

// The fields of os-release(5), unquoted; empty when no file is readable. With
// no path, /etc/os-release and then /usr/lib/os-release are tried.
QMap<QString, QString> osRelease(QString const& path = QString());
// The same, from the text of such a file.
QMap<QString, QString> parseOsRelease(QByteArray const& text);

// One attribute of the firmware's machine description (DMI), such as
// "sys_vendor" or "chassis_type", trimmed; false when it cannot be read.
bool dmiAttribute(QString const& name, QString& value, QString const& directory = QString());

// One power supply of the power-supply class.
struct PowerSupplyS {
    QString msName;
    QString msType;   // "Battery", "Mains", "USB", ...
    QString msScope;  // "System", "Device" or empty when the driver does not say
    bool mbOnline = false;    // "online" reads 1 (mains and USB supplies)
};
QList<PowerSupplyS> powerSupplies(QString const& directory = QString());

// The batteries that power the machine itself (not those of attached devices).
bool isSystemBattery(PowerSupplyS const& supply);

// The 16 bytes of the machine id (machine-id(5)); empty when the file is
// missing, not yet initialised or not 32 hexadecimal digits.
QByteArray machineId(QString const& path = QString());

// The host name as the kernel knows it; empty when unavailable.
QString hostName();
// True when name is this machine's host name or its first label, compared
// without regard to case.
bool isLocalHostName(QString const& name);

// Syntax check of a host (DNS machine) name or a domain name: RFC 1123 host
// names; flat (NetBIOS-style) domain names follow the same rules.
enum NetworkNameStatusE {
    eNetworkNameValid = 0,
    eNetworkNameInvalidCharacter = 1,   // a character no host name may hold
    eNetworkNameNonStandard = 2,         // legal only outside the host-name rules ("_")
    eNetworkNameBadForm = 3              // empty, too long, empty or over-long label, bad hyphen
};
NetworkNameStatusE validateNetworkName(QString const& name);

} // namespace Quarn::Platform

#endif
