// The console's settings file: defaults, the stored forms of the access
// password (byte for byte), the earlier clear form replaced at its first
// use, writes that reach the disk at once, patterns and the master state.

#include "ui/guisettings.h"
#include "ui/tests/consoletest.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/xmllistnested.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTreeView>

#include <openssl/evp.h>

#include <memory>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using Quarn::XmlList;

void prepareConsoleTests()
{
    // Static, so that the directory outlives this call and is removed when the process ends, after
    // the tests have used it.
    static QTemporaryDir home;
    qputenv("QUARN_HOME", home.path().toUtf8());
    qputenv("QUARN_REGISTRY", (home.path() + QStringLiteral("/registry.cfg")).toUtf8());
    // Runs after both variables are set, so whatever it takes from the environment already points
    // into the temporary directory and not at the user's own files.
    Quarn::FixedPath::initialize();
}

namespace {

// A file that cannot be opened reads as empty, so a check that some text is absent from it passes
// as well; the tests pair such checks with ones that need content.
QByteArray readFile(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Starts from a settings file holding `list` (none when not valid).
void freshSettings(XmlList const* list = nullptr)
{
    // The settings held in memory must go along with the file, or the next call could answer from
    // the previous test's values instead of reading the list written below.
    GuiSettings::reloadConfig();
    QFile::remove(GuiSettings::uiConfigPath());
    if (list) {
        // The folder of the settings file may not exist yet, and QFile does not create folders.
        QDir().mkpath(QFileInfo(GuiSettings::uiConfigPath()).absolutePath());
        QFile file(GuiSettings::uiConfigPath());
        // A failed assertion returns from this helper alone: the failure is recorded, but the test
        // that called it goes on without a settings file.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(list->toBinary());
    }
}

// The password list as the file on disk holds it now.
XmlList passwordListOnDisk()
{
    // A separate Config reads the path afresh, so a value that GuiSettings has changed in memory
    // but not yet saved does not show up here.
    Quarn::Config const onDisk(GuiSettings::uiConfigPath(), QString());
    return Quarn::nestedXmlList(onDisk, QStringLiteral("PasswordSettings"));
}

// Builds the earlier form: the password's UTF-8 bytes as Base64 under "AccessPassword", nested in
// the "PasswordSettings" list. "first" is stored as "Zmlyc3Q=", which anyone can turn back. The
// marker beside it says that a password is required.
XmlList withClearPassword(QString const& text)
{
    XmlList passwords = Quarn::emptyXmlList();
    passwords.set(QStringLiteral("AccessPassword"), text.toUtf8().toBase64(), XmlList::eSetModify);
    passwords.set(QStringLiteral("RequirePassword"), QByteArray("TqUiLoBe").toBase64(), XmlList::eSetModify);
    XmlList file = Quarn::emptyXmlList();
    file.set(QStringLiteral("PasswordSettings"), passwords, XmlList::eSetModify);
    return file;
}

// Resetting on both sides means a test starts without a settings file and leaves none behind, so
// the order in which the tests run does not matter.
class GuiSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { freshSettings(); }
    void TearDown() override { freshSettings(); }
};

} // namespace

TEST_F(GuiSettingsTest, DefaultsOnAFreshFile)
{
    EXPECT_EQ(GuiSettings::locale(), QString());
    EXPECT_EQ(GuiSettings::logCap(), 25000u);
    EXPECT_EQ(GuiSettings::restoreResultCap(), 16000u);
    EXPECT_EQ(GuiSettings::passwordAttempts(), 3);
    EXPECT_EQ(GuiSettings::passwordTimeout(), 60u);
    EXPECT_EQ(GuiSettings::monitorGroupRowWidth(), 8);
    EXPECT_FALSE(GuiSettings::debugMode());
    EXPECT_FALSE(GuiSettings::rapidFireMode());
    EXPECT_EQ(GuiSettings::restoreDifferentiatorFormat(), QStringLiteral("yyyyMMddhhmmss"));
    EXPECT_EQ(GuiSettings::searchResultsUpdateRate(), 10u);
    EXPECT_EQ(GuiSettings::logDecrement(), 100u);
    EXPECT_TRUE(GuiSettings::clientWindowGeometry().isEmpty());
    // A password is required by default although none is stored; in that state the empty entry
    // passes and any other text, such as "x", is refused.
    EXPECT_TRUE(GuiSettings::requirePassword());
    EXPECT_FALSE(GuiSettings::hasAccessPassword());
    EXPECT_TRUE(GuiSettings::checkAccessPassword(QString()));
    EXPECT_FALSE(GuiSettings::checkAccessPassword(QStringLiteral("x")));
}

TEST_F(GuiSettingsTest, FileModeAndPlace)
{
    // Called for its effect: the reset removed the file, and this access has to create it before
    // stat() can find it.
    GuiSettings::uiConfig();
    QString const path = GuiSettings::uiConfigPath();
    EXPECT_EQ(path, Quarn::FixedPath::db() + QStringLiteral("/saves/ui.cfg"));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    // No administrator group in this suite: the owner's alone.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Setting a cap saves the file, and the mode is checked again because a save could leave a
    // file with other permissions.
    GuiSettings::setLogCap(300);
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(GuiSettingsTest, FileModeWithTheAdminGroup)
{
    // Root may give the file to any group; anyone else to a group of its own.
    group const* admin = ::geteuid() == 0 ? ::getgrnam("nogroup") : nullptr;
    // Reached by ordinary users, and by root on systems that have no group called "nogroup". The
    // process's effective group is one it may give its own files to.
    if (!admin)
        admin = ::getgrgid(::getegid());
    ASSERT_NE(admin, nullptr);
    // Copied now because getgrnam() and getgrgid() return a pointer to static storage that a later
    // group lookup may overwrite.
    gid_t const gid = admin->gr_gid;
    Quarn::Platform::Registry registry;
    QString const key = QStringLiteral("SOFTWARE\\Quarn Software");
    ASSERT_EQ(registry.writeString(key, QStringLiteral("AdminGroup"), QString::fromUtf8(admin->gr_name)),
              Quarn::Platform::Registry::eRegistryOk);
    // The other tests run without an administrator group.
    std::shared_ptr<void> const unset(nullptr, [&](void*) {
        // The deleter of a shared_ptr runs even for a null pointer, so the empty name is written
        // however the test ends, also when an assertion returns early. The lambda refers to the
        // registry and key, which are declared before it and so are destroyed after it.
        registry.writeString(key, QStringLiteral("AdminGroup"), QString());
    });
    // SetUp ran before the group was registered, so the settings are reset again; the file the
    // next line writes is then created with the group known.
    freshSettings();
    GuiSettings::setLogCap(300);
    struct stat info {};
    QByteArray const path = QFile::encodeName(GuiSettings::uiConfigPath());
    ASSERT_EQ(::stat(path.constData(), &info), 0);
    // 0640 lets the group read but not write, and gives others nothing.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_gid, gid);
    // Saves replace the file and keep its mode and group.
    GuiSettings::setAccessPassword(QStringLiteral("kept"));
    ASSERT_EQ(::stat(path.constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_gid, gid);
}

// The count is raised before it is returned: a fresh file gives 1, then 2, and the stored value
// equals the last number handed out. A process ending right after the call would not hand out the
// same number again.
TEST_F(GuiSettingsTest, DestinationCountIsOnDiskAtOnce)
{
    EXPECT_EQ(GuiSettings::nextDestinationCount(), 1u);
    EXPECT_EQ(GuiSettings::nextDestinationCount(), 2u);
    Quarn::Config const onDisk(GuiSettings::uiConfigPath(), QString());
    unsigned stored = 0;
    ASSERT_TRUE(onDisk.get(stored, QStringLiteral("DestinationCount")));
    EXPECT_EQ(stored, 2u);
}

// The requirement is lifted by one value alone, the Base64 text of the off marker. A missing,
// empty or unknown value counts as required, and so does the bare marker, since decoding it as
// Base64 gives other bytes.
TEST_F(GuiSettingsTest, RequirePasswordMarkers)
{
    struct Case {
        char const* what;
        bool present;
        QByteArray stored;
        bool required;
    };
    for (Case const& c : {Case{"absent", false, QByteArray(), true}, Case{"empty", true, QByteArray(), true},
                          Case{"on", true, QByteArray("TqUiLoBe").toBase64(), true},
                          Case{"off", true, QByteArray("NoRbEsK").toBase64(), false},
                          Case{"off, not encoded", true, QByteArray("NoRbEsK"), true},
                          Case{"other", true, QByteArray("yes").toBase64(), true}}) {
        XmlList passwords = Quarn::emptyXmlList();
        // An absent item and an item with an empty value are separate cases, so the first one is
        // left out of the list altogether.
        if (c.present)
            passwords.set(QStringLiteral("RequirePassword"), c.stored, XmlList::eSetModify);
        XmlList file = Quarn::emptyXmlList();
        file.set(QStringLiteral("PasswordSettings"), passwords, XmlList::eSetModify);
        freshSettings(&file);
        EXPECT_EQ(GuiSettings::requirePassword(), c.required) << c.what;
    }
    GuiSettings::setRequirePassword(false);
    QByteArray stored;
    ASSERT_TRUE(passwordListOnDisk().get(stored, QStringLiteral("RequirePassword")));
    // Written out as a literal instead of being computed with toBase64(), so that the test pins
    // the exact bytes in the file.
    EXPECT_EQ(stored, QByteArray("Tm9SYkVzSw=="));
    GuiSettings::setRequirePassword(true);
    ASSERT_TRUE(passwordListOnDisk().get(stored, QStringLiteral("RequirePassword")));
    EXPECT_EQ(stored, QByteArray("VHFVaUxvQmU="));
}

// Recomputes the key with OpenSSL from the salt found on disk, so the stored form is checked
// against PBKDF2 itself and not merely against the code that wrote it. The password has characters
// outside ASCII, so hashing any encoding other than UTF-8 would give a different key.
TEST_F(GuiSettingsTest, HashedFormIsStoredByteExactAndAtOnce)
{
    GuiSettings::setAccessPassword(QStringLiteral("s\xc3\xa9same"));
    XmlList const stored = passwordListOnDisk();
    QByteArray hash;
    QByteArray salt;
    unsigned iterations = 0;
    ASSERT_TRUE(stored.get(hash, QStringLiteral("AccessPasswordHash")));
    ASSERT_TRUE(stored.get(salt, QStringLiteral("AccessPasswordSalt")));
    ASSERT_TRUE(stored.get(iterations, QStringLiteral("AccessPasswordIterations")));
    EXPECT_EQ(hash.size(), 32);
    EXPECT_EQ(salt.size(), 16);
    EXPECT_EQ(iterations, 600000u);
    QByteArray expected(32, '\0');
    QByteArray const text = QStringLiteral("s\xc3\xa9same").toUtf8();
    // PBKDF2 with HMAC-SHA256, 600000 rounds and a 32-byte key, the size of a SHA-256 digest. The
    // call returns 1 on success; without that check a failure would leave the zero-filled buffer
    // to be compared.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(text.constData(), text.size(), reinterpret_cast<unsigned char const*>(salt.constData()),
                                salt.size(), 600000, EVP_sha256(), 32, reinterpret_cast<unsigned char*>(expected.data())),
              1);
    EXPECT_EQ(hash, expected);

    // The items' text form: data as Base64, the count as uint32; no clear text.
    QByteArray const file = readFile(GuiSettings::uiConfigPath());
    // Two spellings are accepted, the value inside the item tag or in a value tag of its own; both
    // must carry the type "data" and the same Base64 text.
    EXPECT_TRUE(file.contains("<item name=\"AccessPasswordHash\" type=\"data\">" + hash.toBase64() + "</item>") ||
                file.contains("<value type=\"data\">" + hash.toBase64() + "</value>"))
        << file.constData();
    EXPECT_TRUE(file.contains("600000")) << file.constData();
    // The closing quote belongs to the search text: it finds the name of the clear item but not
    // "AccessPasswordHash" and the other longer names.
    EXPECT_FALSE(file.contains("AccessPassword\"")) << file.constData();
    EXPECT_FALSE(file.contains(QStringLiteral("s\xc3\xa9same").toUtf8()));

    EXPECT_TRUE(GuiSettings::hasAccessPassword());
    EXPECT_TRUE(GuiSettings::checkAccessPassword(QStringLiteral("s\xc3\xa9same")));
    // Case, a trailing space and an empty entry each count as a difference; nothing is trimmed or
    // folded before the comparison.
    EXPECT_FALSE(GuiSettings::checkAccessPassword(QStringLiteral("S\xc3\xa9same")));
    EXPECT_FALSE(GuiSettings::checkAccessPassword(QStringLiteral("s\xc3\xa9same ")));
    EXPECT_FALSE(GuiSettings::checkAccessPassword(QString()));

    // The same password again: a new salt and key, both verify.
    GuiSettings::setAccessPassword(QStringLiteral("s\xc3\xa9same"));
    QByteArray salt2;
    QByteArray hash2;
    ASSERT_TRUE(passwordListOnDisk().get(salt2, QStringLiteral("AccessPasswordSalt")));
    ASSERT_TRUE(passwordListOnDisk().get(hash2, QStringLiteral("AccessPasswordHash")));
    // Two saves of one password differ because the salt is made anew, so equal passwords cannot be
    // recognised by equal hashes.
    EXPECT_NE(salt2, salt);
    EXPECT_NE(hash2, hash);
    EXPECT_TRUE(GuiSettings::checkAccessPassword(QStringLiteral("s\xc3\xa9same")));

    // An empty password leaves no password items at all.
    GuiSettings::setAccessPassword(QString());
    XmlList const cleared = passwordListOnDisk();
    // The items must be gone, not just empty: a hash item that is present but empty still counts
    // as a password and refuses every entry the damaged form test tries.
    for (char const* name : {"AccessPasswordHash", "AccessPasswordSalt", "AccessPasswordIterations", "AccessPassword"})
        EXPECT_TRUE(cleared.first(QString::fromLatin1(name)).isNull()) << name;
    EXPECT_FALSE(GuiSettings::hasAccessPassword());
    EXPECT_TRUE(GuiSettings::checkAccessPassword(QString()));
}

// The conversion depends on a successful check, because that is when the entered text is known to
// be the password. Wrong entries leave the clear item in place, while the right one swaps it for
// the hashed items and saves at once.
TEST_F(GuiSettingsTest, ClearFormIsReplacedAtItsFirstUse)
{
    XmlList const file = withClearPassword(QStringLiteral("old secret"));
    freshSettings(&file);
    EXPECT_TRUE(GuiSettings::hasAccessPassword());
    EXPECT_FALSE(GuiSettings::checkAccessPassword(QStringLiteral("Old secret")));
    EXPECT_FALSE(GuiSettings::checkAccessPassword(QStringLiteral("old secret ")));
    // A refused entry changes nothing on disk.
    QByteArray clear;
    EXPECT_TRUE(passwordListOnDisk().get(clear, QStringLiteral("AccessPassword")));

    EXPECT_TRUE(GuiSettings::checkAccessPassword(QStringLiteral("old secret")));
    // On disk now, without the save at exit.
    XmlList const stored = passwordListOnDisk();
    EXPECT_FALSE(stored.get(clear, QStringLiteral("AccessPassword")));
    QByteArray hash;
    EXPECT_TRUE(stored.get(hash, QStringLiteral("AccessPasswordHash")));
    // Looks for the Base64 text, since that is how the clear form held the password; a search for
    // the plain words would pass even before the conversion.
    EXPECT_FALSE(readFile(GuiSettings::uiConfigPath()).contains(QByteArray("old secret").toBase64()));
    QByteArray required;
    ASSERT_TRUE(stored.get(required, QStringLiteral("RequirePassword")));
    // The conversion rewrites the password items but keeps the neighbouring marker in the same
    // list.
    EXPECT_EQ(QByteArray::fromBase64(required), QByteArray("TqUiLoBe"));
    // The same entry is now checked against the hash, which shows that the converted form still
    // accepts it.
    EXPECT_TRUE(GuiSettings::checkAccessPassword(QStringLiteral("old secret")));
    EXPECT_FALSE(GuiSettings::checkAccessPassword(QString()));
}

// Setting a new password needs no earlier check of the old one. The clear item has to go with it,
// or the file would still give away the first password.
TEST_F(GuiSettingsTest, ClearFormReplacedBySetPassword)
{
    XmlList const file = withClearPassword(QStringLiteral("first"));
    freshSettings(&file);
    GuiSettings::setAccessPassword(QStringLiteral("second"));
    QByteArray clear;
    EXPECT_FALSE(passwordListOnDisk().get(clear, QStringLiteral("AccessPassword")));
    EXPECT_FALSE(GuiSettings::checkAccessPassword(QStringLiteral("first")));
    EXPECT_TRUE(GuiSettings::checkAccessPassword(QStringLiteral("second")));
}

// The items exist but hold an empty key and zero rounds. Their presence alone makes a password
// count as set, so the empty entry is refused here, unlike in a file without these items;
// otherwise emptying the hash would open the console.
TEST_F(GuiSettingsTest, DamagedHashedFormRefusesEverything)
{
    XmlList passwords = Quarn::emptyXmlList();
    passwords.set(QStringLiteral("AccessPasswordHash"), QByteArray(), XmlList::eSetModify);
    passwords.set(QStringLiteral("AccessPasswordSalt"), QByteArray("salt"), XmlList::eSetModify);
    passwords.set(QStringLiteral("AccessPasswordIterations"), 0u, XmlList::eSetModify);
    XmlList file = Quarn::emptyXmlList();
    file.set(QStringLiteral("PasswordSettings"), passwords, XmlList::eSetModify);
    freshSettings(&file);
    EXPECT_TRUE(GuiSettings::hasAccessPassword());
    EXPECT_FALSE(GuiSettings::checkAccessPassword(QString()));
    EXPECT_FALSE(GuiSettings::checkAccessPassword(QStringLiteral("salt")));
}

TEST_F(GuiSettingsTest, PatternsStoredAndDefault)
{
    QRegularExpression const win = GuiSettings::dirNameWinRegExp();
    EXPECT_TRUE(win.match(QStringLiteral("c:\\Data\\x")).hasMatch());
    EXPECT_TRUE(win.match(QStringLiteral("C:/Data/")).hasMatch());
    EXPECT_FALSE(win.match(QStringLiteral("xC:/Data")).hasMatch());
    EXPECT_TRUE(GuiSettings::dirNamePosixRegExp().match(QStringLiteral("/home/user/")).hasMatch());
    EXPECT_TRUE(GuiSettings::dirNamePosixRegExp().match(QStringLiteral("~/docs")).hasMatch());
    EXPECT_FALSE(GuiSettings::dirNamePosixRegExp().match(QStringLiteral("/a*b")).hasMatch());
    EXPECT_TRUE(GuiSettings::dirDelimRegExp().match(QStringLiteral("\\")).hasMatch());
    // The pattern must fit the whole text, as one backslash matches and two slashes do not.
    EXPECT_FALSE(GuiSettings::dirDelimRegExp().match(QStringLiteral("//")).hasMatch());

    XmlList file = Quarn::emptyXmlList();
    // Cuts the first 5 and the last 3 characters off the default pattern, hence size minus 8: of
    // 30 characters, 22 would remain. The shortened pattern still accepts "C:\Data" but no longer
    // the lower-case drive letter, so the two checks below tell a stored pattern from the default.
    file.set(QStringLiteral("DirNameWinRegExp"), win.pattern().mid(5, win.pattern().size() - 8), XmlList::eSetModify);
    freshSettings(&file);
    EXPECT_FALSE(GuiSettings::dirNameWinRegExp().match(QStringLiteral("c:\\Data")).hasMatch());
    EXPECT_TRUE(GuiSettings::dirNameWinRegExp().match(QStringLiteral("C:\\Data")).hasMatch());
}

TEST_F(GuiSettingsTest, HeaderStateUnderTheViewsName)
{
    QStandardItemModel model(1, 3);
    QTreeView view;
    view.setObjectName(QStringLiteral("BrowseTree"));
    view.setModel(&model);
    // Works because the model is already set; without its three columns the header would have no
    // section 1 to hide.
    view.header()->hideSection(1);
    GuiSettings::saveTreeHeaderState(&view);
    QByteArray state;
    // The key is the view's object name followed by "HeaderState", so views that share a name
    // share one state, which is how the second view finds it.
    EXPECT_TRUE(GuiSettings::uiConfig().get(state, QStringLiteral("BrowseTreeHeaderState")));
    QTreeView other;
    other.setObjectName(QStringLiteral("BrowseTree"));
    other.setModel(&model);
    GuiSettings::restoreTreeHeaderState(&other);
    EXPECT_TRUE(other.header()->isSectionHidden(1));
}

// Reads both caps through a separate Config without any explicit save in between. The two numbers
// differ, so if the second read left the variable untouched, the 500 still in it would fail the
// comparison with 700.
TEST_F(GuiSettingsTest, CapsAreSavedAtOnce)
{
    GuiSettings::setLogCap(500);
    GuiSettings::setRestoreResultCap(700);
    Quarn::Config const onDisk(GuiSettings::uiConfigPath(), QString());
    unsigned value = 0;
    EXPECT_TRUE(onDisk.get(value, QStringLiteral("LogCap")));
    EXPECT_EQ(value, 500u);
    EXPECT_TRUE(onDisk.get(value, QStringLiteral("RestoreResultCap")));
    EXPECT_EQ(value, 700u);
}
