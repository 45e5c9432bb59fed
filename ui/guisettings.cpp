/*
 * Keeps the console's stored settings, access password, master state and shared node models behind
 * free functions over function-local statics. uiConfig() loads the settings list at its first
 * call. The plain getters go through item() or pattern(), which supply the default for a missing
 * entry, while setters change the list in memory and some follow with saveNow(). The password
 * entries sit in a nested list that passwordSettings() copies out and setPasswordSettings() puts
 * back. setMaster() has to run before the first request for a shared model, because the models are
 * built with the master flag of that moment.
 */
#include "ui/guisettings.h"

#include "ui/nodegroupmodel.h"
#include "ui/nodemodel.h"
#include "ui/nodeproxymodel.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/privilegechecker.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllistnested.h"
#include "platform/accounts.h"
#include "platform/nofollowfile.h"
#include "platform/processapi.h"
#include "platform/registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QTableView>
#include <QTreeView>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

using Quarn::XmlList;

namespace {

QString const PASSWORD_SETTINGS = QStringLiteral("PasswordSettings");
QString const REQUIRE_PASSWORD = QStringLiteral("RequirePassword");
QString const PASSWORD_HASH = QStringLiteral("AccessPasswordHash");
QString const PASSWORD_SALT = QStringLiteral("AccessPasswordSalt");
QString const PASSWORD_ITERATIONS = QStringLiteral("AccessPasswordIterations");
QString const CLEAR_PASSWORD = QStringLiteral("AccessPassword");
QString const DESTINATION_COUNT = QStringLiteral("DestinationCount");

// Both markers are written to the file in Base64 and compared after decoding. Changing the off
// marker would make existing files that carry the old one require the password again.
QByteArray const PASSWORD_ON_MARKER("TqUiLoBe");
QByteArray const PASSWORD_OFF_MARKER("NoRbEsK");

// Counts for newly set passwords only. checkAccessPassword() uses the count stored beside the
// hash, so a change here leaves existing passwords working.
constexpr unsigned NEW_PASSWORD_ITERATIONS = 600000;
constexpr int SALT_BYTES = 16;
constexpr int KEY_BYTES = 32;
// A stored iteration count above this is taken as damage, not as a setting.
constexpr unsigned MAXIMUM_ITERATIONS = 100000000;

// The settings list of the process, saved when the process ends.
struct ConfigHolder {
    std::unique_ptr<Quarn::Config> mpoConfig;
    ~ConfigHolder()
    {
        // The pointer is empty when no setting was ever asked for, or when nothing was loaded
        // again after reloadConfig(); the process then ends without writing a file.
        if (mpoConfig && !mpoConfig->fileName().isEmpty())
            mpoConfig->save();
    }
};

ConfigHolder& holder()
{
    static ConfigHolder instance;
    return instance;
}

// Until setMaster() runs, the console counts as not being the master, and the name and proxy
// address are default-constructed.
struct MasterState {
    Quarn::MachineName moName;
    bool mbIsMaster = false;
    Quarn::MsgAddress moCatalogProxy;
};

MasterState& masterState()
{
    static MasterState state;
    return state;
}

// Makes the file exist with the mode the settings file keeps: group-readable
// by the administrator group where there is one, the owner's alone otherwise.
// Later saves replace the file and keep that mode and group.
void protectFile(QString const& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    unsigned gid = 0;
    bool const group = Quarn::PrivilegeChecker::adminGroupId(gid);
    unsigned const mode = group ? 0640 : 0600;
    unsigned error = 0;
    // The content has to survive this open, because uiConfig() reads the same file right
    // afterwards.
    int const descriptor = Quarn::Platform::openForWritingNoFollow(path, Quarn::Platform::eWriteKeep, mode, error);
    if (descriptor < 0) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "UI: cannot open the settings file" << path);
        return;
    }
    if (group && !Quarn::Platform::setOpenFileGroup(descriptor, gid, error))
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "UI: cannot give the settings file to the administrator group");
    // A mode given at opening affects only a file being created and is narrowed by the umask, so
    // it is set once more on the open descriptor. This also brings a file from an earlier run to
    // the wanted mode.
    Quarn::Platform::setOpenFileMode(descriptor, mode, error);
    Quarn::Platform::closeDescriptor(descriptor);
}

// Reads one top-level entry, or gives the fallback when it is missing. The fallback also selects
// the type that is read: 60u asks for an unsigned, 8 for an int, so changing a default's literal
// type changes how the stored entry is fetched.
template <typename T>
T item(QString const& name, T const& fallback)
{
    T value = fallback;
    if (!GuiSettings::uiConfig().get(value, name))
        return fallback;
    return value;
}

// The expression is anchored, so it has to match the whole string and not just a part of it. The
// case option belongs to the built-in fallback alone; a stored pattern is compiled without options
// and must carry its own inline (?i) if case is to be ignored.
QRegularExpression pattern(QString const& name, QString const& fallback, bool fallbackCaseInsensitive)
{
    QString text;
    bool const stored = GuiSettings::uiConfig().get(text, name);
    QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption;
    if (!stored) {
        text = fallback;
        if (fallbackCaseInsensitive)
            options |= QRegularExpression::CaseInsensitiveOption;
    }
    return QRegularExpression(QRegularExpression::anchoredPattern(text), options);
}

// PBKDF2 with HMAC-SHA-256 over the UTF-8 bytes of the password, giving length bytes. An empty
// array means failure, which callers have to test for. The iteration count is cast to int, so it
// must fit one; MAXIMUM_ITERATIONS and NEW_PASSWORD_ITERATIONS both do.
QByteArray derive(QString const& password, QByteArray const& salt, unsigned iterations, int length)
{
    QByteArray const bytes = password.toUtf8();
    QByteArray key(length, '\0');
    if (PKCS5_PBKDF2_HMAC(bytes.constData(), bytes.size(), reinterpret_cast<unsigned char const*>(salt.constData()),
                          salt.size(), static_cast<int>(iterations), EVP_sha256(), length,
                          reinterpret_cast<unsigned char*>(key.data())) != 1)
        return QByteArray();
    return key;
}

// The three hashed items when all are present and usable.
bool hashedForm(XmlList const& settings, QByteArray& hash, QByteArray& salt, unsigned& iterations)
{
    // The chain stops at the first missing item, so hash or salt may already be filled when this
    // gives false.
    return settings.get(hash, PASSWORD_HASH) && settings.get(salt, PASSWORD_SALT) &&
           settings.get(iterations, PASSWORD_ITERATIONS);
}

// True as soon as the entry exists, even if its text is empty; hasAccessPassword() therefore looks
// at the text as well.
bool clearForm(XmlList const& settings, QString& text)
{
    QByteArray stored;
    if (!settings.get(stored, CLEAR_PASSWORD))
        return false;
    text = QString::fromUtf8(QByteArray::fromBase64(stored));
    return true;
}

} // namespace

namespace GuiSettings {

QString uiConfigPath()
{
    return Quarn::FixedPath::db() + QStringLiteral("/saves/ui.cfg");
}

Quarn::Config& uiConfig()
{
    ConfigHolder& held = holder();
    if (!held.mpoConfig) {
        QString const path = uiConfigPath();
        // protectFile() creates missing folders, so it is skipped when the home folder is unset or
        // does not exist.
        if (!Quarn::FixedPath::home().isEmpty() && QFileInfo(Quarn::FixedPath::home()).isDir())
            protectFile(path);
        held.mpoConfig.reset(new Quarn::Config(path, QString()));
        if (!held.mpoConfig->isValid()) {
            // An unreadable file gives the defaults; it is replaced at the next save.
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "UI: the settings file cannot be read, defaults apply");
            held.mpoConfig->clear();
        }
    }
    return *held.mpoConfig;
}

bool saveNow()
{
    bool const saved = uiConfig().save();
    if (!saved)
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "UI: failed to save the settings file");
    return saved;
}

// Destroys the list object, so a reference obtained earlier from uiConfig() must not be used after
// this call.
void reloadConfig()
{
    ConfigHolder& held = holder();
    if (held.mpoConfig)
        held.mpoConfig->save();
    held.mpoConfig.reset();
}

QString locale()
{
    return item(QStringLiteral("Locale"), QString());
}

QByteArray clientWindowGeometry()
{
    return item(QStringLiteral("ClientWindowGeometry"), QByteArray());
}

// Changes the list in memory only; the geometry reaches the disk with the next save or at process
// end.
void saveClientWindowGeometry(QByteArray const& geometry)
{
    uiConfig().set(QStringLiteral("ClientWindowGeometry"), geometry, XmlList::eSetModify);
}

QString restoreDifferentiatorFormat()
{
    return item(QStringLiteral("RestoreDifferentiatorFormat"), QStringLiteral("yyyyMMddhhmmss"));
}

unsigned passwordTimeout()
{
    return item(QStringLiteral("Timeout"), 60u);
}

int monitorGroupRowWidth()
{
    return item(QStringLiteral("MonitorGroupRowWidth"), 8);
}

QRegularExpression dirNamePosixRegExp()
{
    // An optional tilde, a slash, then permitted characters, each followed by at most one slash.
    // "/home/a/" matches, while "/home//a" does not, because the second slash has no character
    // before it.
    return pattern(QStringLiteral("DirNamePosixRegExp"), QStringLiteral("~?/(?:[^<>:\"\\|\\?\\*\\\\/]/?)*"), false);
}

QRegularExpression dirNameWinRegExp()
{
    // A drive letter, a colon and a slash or backslash are required, so "C:" alone fails.
    // "c:\temp" matches through the case option of the fallback.
    return pattern(QStringLiteral("DirNameWinRegExp"), QStringLiteral("[A-Z]:[\\\\/](?:[^<>:\"\\|\\?\\*\\\\/][\\\\/]?)*"),
                   true);
}

QRegularExpression dirDelimRegExp()
{
    return pattern(QStringLiteral("DirDelimRegExp"), QStringLiteral("[/\\\\]"), false);
}

unsigned searchResultsUpdateRate()
{
    return item(QStringLiteral("SearchResultsUpdateRate"), 10u);
}

unsigned restoreResultCap()
{
    return item(QStringLiteral("RestoreResultCap"), 16000u);
}

void setRestoreResultCap(unsigned cap)
{
    uiConfig().set(QStringLiteral("RestoreResultCap"), cap, XmlList::eSetModify);
    saveNow();
}

unsigned logCap()
{
    return item(QStringLiteral("LogCap"), 25000u);
}

void setLogCap(unsigned cap)
{
    uiConfig().set(QStringLiteral("LogCap"), cap, XmlList::eSetModify);
    saveNow();
}

unsigned logDecrement()
{
    return item(QStringLiteral("LogDecrement"), 100u);
}

bool debugMode()
{
    return item(QStringLiteral("DebugMode"), false);
}

bool rapidFireMode()
{
    return item(QStringLiteral("RapidFireMode"), false);
}

// The limit is stored inside the nested password list, not at the top level, so item() cannot read
// it.
int passwordAttempts()
{
    int attempts = 3;
    if (!passwordSettings().get(attempts, QStringLiteral("Attempts")))
        return 3;
    return attempts;
}

// The stored number is the last one handed out: with no entry the result is 1, with 7 stored it is
// 8, and 8 is then stored.
unsigned nextDestinationCount()
{
    unsigned count = 0;
    unsigned const next = uiConfig().get(count, DESTINATION_COUNT) ? count + 1 : 1;
    uiConfig().set(DESTINATION_COUNT, next, XmlList::eSetModify);
    // Saved now: a number handed out must not be handed out again after a crash.
    saveNow();
    return next;
}

void restoreHeaderState(QString const& key, QHeaderView* header)
{
    // With nothing stored the state is an empty array, which QHeaderView refuses, leaving the
    // header as it was.
    if (header)
        header->restoreState(item(key, QByteArray()));
}

void saveHeaderState(QString const& key, QHeaderView* header)
{
    if (header)
        uiConfig().set(key, header->saveState(), XmlList::eSetModify);
}

// The entry is named after the view's object name: a view called "nodes" uses "nodesHeaderState".
// Views of the same name share one entry, and renaming a view abandons its saved layout.
void restoreTreeHeaderState(QTreeView* view)
{
    if (view)
        restoreHeaderState(view->objectName() + QStringLiteral("HeaderState"), view->header());
}

void saveTreeHeaderState(QTreeView* view)
{
    if (view)
        saveHeaderState(view->objectName() + QStringLiteral("HeaderState"), view->header());
}

void restoreTableHeaderState(QTableView* view)
{
    if (view)
        restoreHeaderState(view->objectName() + QStringLiteral("HeaderState"), view->horizontalHeader());
}

void saveTableHeaderState(QTableView* view)
{
    if (view)
        saveHeaderState(view->objectName() + QStringLiteral("HeaderState"), view->horizontalHeader());
}

// Gives a copy, so changes made to it take effect only when handed back to setPasswordSettings().
// A missing entry gives an empty list.
XmlList passwordSettings()
{
    XmlList settings;
    if (!uiConfig().get(settings, PASSWORD_SETTINGS))
        return Quarn::emptyXmlList();
    return settings.clone();
}

// Does not save by itself; the two password writers below call saveNow() after it.
void setPasswordSettings(XmlList const& settings)
{
    uiConfig().set(PASSWORD_SETTINGS, settings, XmlList::eSetModify);
}

// Only the exact off marker switches the requirement off. A missing entry leaves stored empty,
// which differs from the marker, so the password is required by default.
bool requirePassword()
{
    QByteArray stored;
    passwordSettings().get(stored, REQUIRE_PASSWORD);
    return QByteArray::fromBase64(stored) != PASSWORD_OFF_MARKER;
}

void setRequirePassword(bool on)
{
    XmlList settings = passwordSettings();
    settings.set(REQUIRE_PASSWORD, (on ? PASSWORD_ON_MARKER : PASSWORD_OFF_MARKER).toBase64(), XmlList::eSetModify);
    setPasswordSettings(settings);
    // Saved now, with the password it goes with.
    saveNow();
}

// Tries the hashed form first, then the clear one. With neither present, only an empty entry is
// accepted.
bool checkAccessPassword(QString const& entered)
{
    XmlList const settings = passwordSettings();
    QByteArray hash;
    QByteArray salt;
    unsigned iterations = 0;
    if (hashedForm(settings, hash, salt, iterations)) {
        // These limits are checked before deriving, since the values come from the file: a huge
        // count would keep the GUI thread busy for a long time, and zero is no usable count.
        if (hash.isEmpty() || hash.size() > 64 || iterations == 0 || iterations > MAXIMUM_ITERATIONS)
            return false;
        // The key is derived at the length of the stored hash, so hashes of a length other than
        // KEY_BYTES can still be checked, up to 64 bytes.
        QByteArray const key = derive(entered, salt, iterations, static_cast<int>(hash.size()));
        // The sizes are compared first because a failed derivation gives an empty key.
        // CRYPTO_memcmp takes the same time wherever the first difference lies.
        return key.size() == hash.size() && CRYPTO_memcmp(key.constData(), hash.constData(), key.size()) == 0;
    }
    QString clear;
    if (clearForm(settings, clear)) {
        if (clear != entered)
            return false;
        // The clear form goes at its first successful use.
        setAccessPassword(entered);
        return true;
    }
    return entered.isEmpty();
}

// A hashed entry counts without a look at its values; a clear one counts only when its text is not
// empty.
bool hasAccessPassword()
{
    XmlList const settings = passwordSettings();
    QByteArray hash;
    QByteArray salt;
    unsigned iterations = 0;
    if (hashedForm(settings, hash, salt, iterations))
        return true;
    QString clear;
    return clearForm(settings, clear) && !clear.isEmpty();
}

// Takes out both forms before adding the new one, so the two are not stored side by side. An empty
// password adds nothing back, which removes the password.
void setAccessPassword(QString const& password)
{
    XmlList settings = passwordSettings();
    settings.remove(CLEAR_PASSWORD);
    settings.remove(PASSWORD_HASH);
    settings.remove(PASSWORD_SALT);
    settings.remove(PASSWORD_ITERATIONS);
    if (!password.isEmpty()) {
        QByteArray salt(SALT_BYTES, '\0');
        QByteArray key;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), SALT_BYTES) == 1)
            key = derive(password, salt, NEW_PASSWORD_ITERATIONS, KEY_BYTES);
        // Only the local copy has been changed so far, so returning here leaves the stored
        // password as it was.
        if (key.isEmpty()) {
            QTRACE(Quarn::eTraceApplication, TraceAlways, << "UI: no secure random source, the password is not changed");
            return;
        }
        settings.set(PASSWORD_HASH, key, XmlList::eSetModify);
        settings.set(PASSWORD_SALT, salt, XmlList::eSetModify);
        settings.set(PASSWORD_ITERATIONS, NEW_PASSWORD_ITERATIONS, XmlList::eSetModify);
    }
    setPasswordSettings(settings);
    saveNow();
}

unsigned passwordIterations()
{
    return NEW_PASSWORD_ITERATIONS;
}

// Sets all three values together, so that the name, the flag and the proxy address describe the
// same machine. Shared models that exist already are not rebuilt.
void setMaster(Quarn::MachineName const& master)
{
    MasterState& state = masterState();
    state.moName = master;
    state.moCatalogProxy = Quarn::MsgAddress(master, QStringLiteral("CatalogProxy"), QStringLiteral("CatalogStore"));
    state.mbIsMaster = master == Quarn::Context::address().machine();
}

bool isMaster()
{
    return masterState().mbIsMaster;
}

Quarn::MachineName masterName()
{
    return masterState().moName;
}

Quarn::MsgAddress catalogProxyAddress()
{
    return masterState().moCatalogProxy;
}

bool fromCatalogProxy(Quarn::MsgAddress const& source)
{
    Quarn::MsgAddress const proxy = catalogProxyAddress();
    if (!source.isValid() || source.name() != proxy.name() || source.group() != proxy.group())
        return false;
    // A local address is judged by this computer's own name instead of the machine in the address:
    // it matches only when the proxy runs on this machine.
    if (source.type() == Quarn::eAddressLocal)
        return proxy.machine() == Quarn::Context::machineName();
    return source.machine() == proxy.machine();
}

namespace {

// Members are destroyed in reverse order of declaration, so the proxy goes before the nodes it
// shows at process end too. Keep mpoNodes above mpoProxy.
struct SharedModels {
    QSharedPointer<NodeModel> mpoNodes;
    QSharedPointer<NodeProxyModel> mpoProxy;
    QSharedPointer<NodeGroupModel> mpoGroups;
};

SharedModels& sharedModels()
{
    static SharedModels models;
    return models;
}

} // namespace

QSharedPointer<NodeModel> sharedNodeModel()
{
    SharedModels& models = sharedModels();
    if (!models.mpoNodes) {
        models.mpoNodes.reset(new NodeModel(isMaster()));
        models.mpoNodes->refresh();
    }
    return models.mpoNodes;
}

QSharedPointer<NodeProxyModel> sharedNodeProxyModel()
{
    SharedModels& models = sharedModels();
    if (!models.mpoProxy) {
        QSharedPointer<NodeModel> const nodes = sharedNodeModel();
        models.mpoProxy.reset(new NodeProxyModel);
        // The proxy gets a plain pointer and does not own its source; the reference in
        // SharedModels keeps the node list alive for it.
        models.mpoProxy->setSourceModel(nodes.data());
        models.mpoProxy->sort(0);
    }
    return models.mpoProxy;
}

QSharedPointer<NodeGroupModel> sharedNodeGroupModel()
{
    SharedModels& models = sharedModels();
    if (!models.mpoGroups) {
        models.mpoGroups.reset(new NodeGroupModel(isMaster()));
        models.mpoGroups->refresh();
    }
    return models.mpoGroups;
}

// Whoever still holds a returned pointer keeps that model alive, so an old and a new model can
// exist side by side after the next request.
void releaseSharedModels()
{
    SharedModels& models = sharedModels();
    // The view goes before the list it shows.
    models.mpoProxy.reset();
    models.mpoNodes.reset();
    models.mpoGroups.reset();
}

} // namespace GuiSettings
