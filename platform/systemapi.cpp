/*
 * Answers questions about the machine from system calls and from small text files under /etc and
 * /sys. File readers pass through readSmallFile, and single-value attributes also through
 * readTrimmed; parsing is kept apart from reading, so os-release text can be parsed without a
 * file. Failure shows as false, zero or an empty value, depending on the return type. Nothing is
 * cached or shared between calls.
 */
#include "platform/systemapi.h"

#include <QDir>
#include <QFile>

#include <climits>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace Quarn::Platform {

namespace {

// Attribute files of sysfs and the files of /etc read here are a few bytes;
// anything longer than this is not what we expect and is cut.
constexpr qint64 kMaxSmallFile = 64 * 1024;

bool readSmallFile(QString const& path, QByteArray& content)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    content = file.read(kMaxSmallFile);
    return file.error() == QFileDevice::NoError;
}

// Writes value only on success, so a caller may ignore the result and keep its default.
bool readTrimmed(QString const& path, QString& value)
{
    QByteArray content;
    if (!readSmallFile(path, content))
        return false;
    value = QString::fromUtf8(content).trimmed();
    return true;
}

// Leading decimal number of text from position at; advances at past it.
bool leadingNumber(QString const& text, qsizetype& at, unsigned& number)
{
    qsizetype const start = at;
    quint64 value = 0;
    // isDigit also accepts digits of other scripts, for which subtracting '0' would give nonsense;
    // the bound of 128 keeps to ASCII.
    while (at < text.size() && text.at(at).isDigit() && text.at(at).unicode() < 128) {
        value = value * 10 + static_cast<unsigned>(text.at(at).unicode() - '0');
        // Testing after each digit keeps the 64-bit value from wrapping. On overflow number stays
        // unset and at rests on the digit that was too much.
        if (value > UINT_MAX)
            return false;
        ++at;
    }
    number = static_cast<unsigned>(value);
    return at > start;
}

QString unquoteOsReleaseValue(QString value)
{
    // Strips one pair of matching quotes; the size test keeps a lone quote from counting as both
    // ends.
    if (value.size() >= 2 && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\''))
        && value.back() == value.front())
        value = value.mid(1, value.size() - 2);
    QString result;
    result.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        // Drops the backslash and keeps the character after it, so a\$b becomes a$b. A backslash
        // at the very end has nothing to escape and is kept.
        if (value.at(i) == QLatin1Char('\\') && i + 1 < value.size())
            ++i;
        result.append(value.at(i));
    }
    return result;
}

bool isLetterOrDigit(QChar c)
{
    // Plain ASCII ranges, because QChar's own letter test would let accented letters into host
    // names.
    ushort const u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
}

} // namespace

unsigned processorCount()
{
    long const count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<unsigned>(count) : 0;
}

unsigned processorsAllowed()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Process number 0 means the calling thread. A result of 0 means the mask could not be read.
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 0;
    return static_cast<unsigned>(CPU_COUNT(&allowed));
}

void pauseBriefly()
{
    for (int i = 0; i < 10; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
}

QString kernelRelease()
{
    struct utsname names {};
    if (uname(&names) != 0)
        return QString();
    return QString::fromUtf8(names.release);
}

bool kernelVersion(KernelVersionS& version)
{
    QString const release = kernelRelease();
    KernelVersionS found;
    qsizetype at = 0;
    // With "6.1.0-18-amd64", at stops on each dot in turn and the last number ends at the hyphen.
    // Missing later parts stay 0, so "6.1" gives 6, 1, 0; without a major number the caller's
    // version is left untouched.
    if (!leadingNumber(release, at, found.muiMajor))
        return false;
    if (at < release.size() && release.at(at) == QLatin1Char('.')) {
        ++at;
        if (leadingNumber(release, at, found.muiMinor) && at < release.size() && release.at(at) == QLatin1Char('.')) {
            ++at;
            leadingNumber(release, at, found.muiPatch);
        }
    }
    version = found;
    return true;
}

bool nativeProcessorIs64Bit()
{
    // A 64-bit build proves the point by running. A 32-bit one has to ask the kernel, whose
    // machine name may be "x86_64"; "alpha" is 64-bit without saying so.
    if (sizeof(void*) == 8)
        return true;
    struct utsname names {};
    if (uname(&names) != 0)
        return false;
    QByteArray const machine(names.machine);
    return machine.contains("64") || machine == "alpha";
}

QMap<QString, QString> parseOsRelease(QByteArray const& text)
{
    QMap<QString, QString> fields;
    for (QByteArray const& rawLine : text.split('\n')) {
        QString const line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        qsizetype const equals = line.indexOf(QLatin1Char('='));
        // Skips lines with no equals sign or no key before it. Splitting at the first sign lets a
        // value contain more of them.
        if (equals <= 0)
            continue;
        // Trimming comes before unquoting, so blanks inside the quotes survive. A repeated key
        // keeps its last value.
        fields.insert(line.left(equals).trimmed(), unquoteOsReleaseValue(line.mid(equals + 1).trimmed()));
    }
    return fields;
}

QMap<QString, QString> osRelease(QString const& path)
{
    QStringList const candidates = path.isEmpty()
        ? QStringList{QStringLiteral("/etc/os-release"), QStringLiteral("/usr/lib/os-release")}
        : QStringList{path};
    for (QString const& candidate : candidates) {
        QByteArray content;
        // The first readable file wins, even an empty one; the candidates are not merged.
        if (readSmallFile(candidate, content))
            return parseOsRelease(content);
    }
    return {};
}

bool dmiAttribute(QString const& name, QString& value, QString const& directory)
{
    // Refusing slashes keeps the name to an entry directly inside the directory.
    if (name.isEmpty() || name.contains(QLatin1Char('/')))
        return false;
    QString const base = directory.isEmpty() ? QStringLiteral("/sys/class/dmi/id") : directory;
    return readTrimmed(base + QLatin1Char('/') + name, value);
}

QList<PowerSupplyS> powerSupplies(QString const& directory)
{
    QDir const base(directory.isEmpty() ? QStringLiteral("/sys/class/power_supply") : directory);
    QList<PowerSupplyS> supplies;
    QStringList const names = base.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    for (QString const& name : names) {
        PowerSupplyS supply;
        supply.msName = name;
        QString const path = base.filePath(name) + QLatin1Char('/');
        // An entry without a readable type is left out, whereas scope and online are optional and
        // keep their defaults.
        if (!readTrimmed(path + QStringLiteral("type"), supply.msType))
            continue;
        readTrimmed(path + QStringLiteral("scope"), supply.msScope);
        QString online;
        if (readTrimmed(path + QStringLiteral("online"), online))
            supply.mbOnline = online == QLatin1String("1");
        supplies.append(supply);
    }
    return supplies;
}

bool isSystemBattery(PowerSupplyS const& supply)
{
    // An empty scope counts as the system's own, since drivers need not state one.
    return supply.msType == QLatin1String("Battery") && supply.msScope != QLatin1String("Device");
}

QByteArray machineId(QString const& path)
{
    QByteArray content;
    if (!readSmallFile(path.isEmpty() ? QStringLiteral("/etc/machine-id") : path, content))
        return QByteArray();
    QByteArray const text = content.trimmed();
    if (text.size() != 32)
        return QByteArray();
    // fromHex skips characters that are not hexadecimal, so without this check a bad text of 32
    // characters would yield fewer than 16 bytes.
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return QByteArray();
    }
    return QByteArray::fromHex(text);
}

QString hostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the zeroed buffer keeps a terminating zero even if the name fills
    // it.
    if (gethostname(name, sizeof name - 1) != 0)
        return QString();
    return QString::fromUtf8(name);
}

bool isLocalHostName(QString const& name)
{
    QString const host = hostName();
    if (name.isEmpty() || host.isEmpty())
        return false;
    // For "box.example.org" this is "box"; a name without a dot gives itself, and both comparisons
    // are then the same.
    QString const shortHost = host.section(QLatin1Char('.'), 0, 0);
    return name.compare(host, Qt::CaseInsensitive) == 0 || name.compare(shortHost, Qt::CaseInsensitive) == 0;
}

NetworkNameStatusE validateNetworkName(QString const& name)
{
    // The length is counted in UTF-8 bytes and checked first, so an over-long name is reported as
    // bad form whatever characters it holds.
    if (name.isEmpty() || name.toUtf8().size() > 255)
        return eNetworkNameBadForm;
    bool nonStandard = false;
    for (QChar const c : name) {
        if (isLetterOrDigit(c) || c == QLatin1Char('-') || c == QLatin1Char('.'))
            continue;
        if (c == QLatin1Char('_')) {
            // Only noted here, because a later invalid character or badly formed label takes
            // precedence: "a_b" is non-standard, but "a_b-" is bad form.
            nonStandard = true;
            continue;
        }
        return eNetworkNameInvalidCharacter;
    }
    // split keeps empty parts, so "a..b" and a trailing dot as in "a." both fail. Only ASCII is
    // left by now, so label.size() equals the byte count.
    for (QString const& label : name.split(QLatin1Char('.'))) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(QLatin1Char('-')) || label.endsWith(QLatin1Char('-')))
            return eNetworkNameBadForm;
    }
    return nonStandard ? eNetworkNameNonStandard : eNetworkNameValid;
}

} // namespace Quarn::Platform
