#ifndef RULESBUILDER_TESTS_RULESBUILDERTEST_H
#define RULESBUILDER_TESTS_RULESBUILDERTEST_H

// Shared helpers of the rules compiler tests: a saves folder filled from the
// fixtures, the messages a reader reports, and the text of golden files.

#include "rulesbuilder/compiler.h"
#include "rulesbuilder/compilerhints.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/xmllist.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <ostream>

// Texts in failure messages as readable text.
[[maybe_unused]] inline void PrintTo(QString const& text, std::ostream* out)
{
    *out << "\n\"" << text.toStdString() << '"';
}

namespace RulesBuilderTest {

// The fixtures' dates are local times; the tests read them in UTC.
inline bool const UTC_ZONE = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();

inline QString const FIXTURES = QStringLiteral(QUARN_RULESBUILDER_FIXTURES);
inline QString const GOLDEN = QStringLiteral(QUARN_RULESBUILDER_GOLDEN);
// How the fixtures name the saves folder in the paths they hold.
inline QString const SAVES_MARK = QStringLiteral("@SAVES@");

inline QString readText(QString const& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

inline bool writeText(QString const& path, QByteArray const& text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(text) == text.size();
}

// Copies the files of source into target, with saves in place of the
// saves folder's mark.
inline void copyFiles(QString const& source, QString const& target, QString const& saves)
{
    ASSERT_TRUE(QDir().mkpath(target));
    QDir const from(source);
    for (QString const& name : from.entryList(QDir::Files)) {
        if (name == QStringLiteral("README.md"))
            continue;
        QString text = readText(from.filePath(name));
        text.replace(SAVES_MARK, saves);
        ASSERT_TRUE(writeText(target + QLatin1Char('/') + name, text.toUtf8())) << qPrintable(name);
    }
}

// Copies every fixture into folder, with the saves folder's path in place
// of its mark.
inline void copyFixtures(QString const& folder)
{
    copyFiles(FIXTURES, folder, folder);
}

// Where a home keeps what the compiler reads.
inline QString savesOf(QString const& home)
{
    return home + QStringLiteral("/db/saves/ui");
}

inline QString profilesOf(QString const& home)
{
    return home + QStringLiteral("/db/master/profiles");
}

inline QString configOf(QString const& home)
{
    return home + QStringLiteral("/db/config");
}

// Fills a home as the master keeps it (see fixtures/home): the saved work
// (every fixture, then the home's own), the master's own profile and its
// copies of the other nodes' profiles.
inline void copyHome(QString const& home)
{
    QString const saves = savesOf(home);
    copyFiles(FIXTURES, saves, saves);
    copyFiles(FIXTURES + QStringLiteral("/home/saves"), saves, saves);
    copyFiles(FIXTURES + QStringLiteral("/home/config"), configOf(home), saves);
    copyFiles(FIXTURES + QStringLiteral("/home/profiles"), profilesOf(home), saves);
}

// A node profile as the node manager writes it.
inline Quarn::XmlList nodeProfile(QString const& name, unsigned osType, bool authorized, QStringList const& roles,
                                  unsigned osVersion = 0)
{
    Quarn::XmlList os;
    os.set(QStringLiteral("Type"), osType, Quarn::XmlList::eSetModify);
    os.set(QStringLiteral("Version"), osVersion, Quarn::XmlList::eSetModify);
    Quarn::XmlList machine;
    machine.set(QStringLiteral("Name"), name, Quarn::XmlList::eSetModify);
    machine.set(QStringLiteral("OsDetails"), os, Quarn::XmlList::eSetModify);
    Quarn::XmlList quarn;
    quarn.set(QStringLiteral("Authorized"), authorized, Quarn::XmlList::eSetModify);
    for (QString const& role : {QStringLiteral("Filter"), QStringLiteral("Mirror"), QStringLiteral("Repository")}) {
        Quarn::XmlList allowed;
        allowed.set(QStringLiteral("Allowed"), roles.contains(role), Quarn::XmlList::eSetModify);
        quarn.set(role, allowed, Quarn::XmlList::eSetModify);
    }
    Quarn::XmlList profile;
    profile.set(QStringLiteral("Machine"), machine, Quarn::XmlList::eSetModify);
    profile.set(QStringLiteral("Quarn"), quarn, Quarn::XmlList::eSetModify);
    return profile;
}

// The smallest saved work that compiles without a word: one node of the
// system, allowed to capture, implementing a policy that only blocks; and
// the lines its compile reports before its outcome.
inline QStringList const QUIET_LINES = {QStringLiteral("'solo' implements:"), QStringLiteral("    'lockdown'")};

inline void writeQuietWork(QString const& home)
{
    QString const saves = savesOf(home);
    ASSERT_TRUE(QDir().mkpath(saves));
    for (char const* name : {"lockdown.plc", "lockdown.cls", "lockdown.opr"}) {
        QString text = readText(FIXTURES + QLatin1Char('/') + QLatin1String(name));
        text.replace(SAVES_MARK, saves);
        ASSERT_TRUE(writeText(saves + QLatin1Char('/') + QLatin1String(name), text.toUtf8()));
    }
    ASSERT_TRUE(writeText(saves + QStringLiteral("/policy-assignments.pla"),
                          QStringLiteral("<PolicyAssignments><Node type=\"ResourceNode\" name=\"solo@host-1\">"
                                         "<Policy><Details filename=\"%1/lockdown.plc\"/></Policy>"
                                         "</Node></PolicyAssignments>")
                              .arg(saves)
                              .toUtf8()));
    ASSERT_TRUE(writeText(saves + QStringLiteral("/dataflow.dfl"), "<DataFlow/>"));
    ASSERT_TRUE(QDir().mkpath(profilesOf(home)));
    ASSERT_TRUE(writeText(profilesOf(home) + QStringLiteral("/solo@host-1.cfg"),
                          nodeProfile(QStringLiteral("solo@host-1"), 3, true, {QStringLiteral("Filter")}).toBinary()));
}

// The lines a call writes to the standard error stream (where a compiler
// without a parent reports its errors and warnings), in order.
inline QStringList reported(std::function<void()> const& call)
{
    testing::internal::CaptureStderr();
    call();
    QString const text = QString::fromStdString(testing::internal::GetCapturedStderr());
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

inline QString lines(QStringList const& list)
{
    return list.join(QLatin1Char('\n'));
}

// A numbered message and, on the line beneath, the fix the compiler reports
// with it (the hints' own texts are checked where the tests list them).
inline QString withHint(QString const& message)
{
    return message + QLatin1Char('\n') + CompilerHints::forMessage(message);
}

// A home directory of its own, with an empty registry, set as this
// process's installation for the life of the object.
class HomeEnvironment {
public:
    HomeEnvironment()
    {
        EXPECT_TRUE(mDir.isValid());
        mHome = mDir.filePath(QStringLiteral("home"));
        EXPECT_TRUE(QDir().mkpath(mHome));
        mRegistry = mDir.filePath(QStringLiteral("registry.cfg"));
        EXPECT_TRUE(writeText(mRegistry, QByteArray()));
        mSavedHome = qgetenv("QUARN_HOME");
        mSavedRegistry = qgetenv("QUARN_REGISTRY");
        qputenv("QUARN_REGISTRY", QFile::encodeName(mRegistry));
        qputenv("QUARN_HOME", QFile::encodeName(mHome));
        Quarn::FixedPath::reset();
        EXPECT_TRUE(Quarn::FixedPath::initialize());
    }

    ~HomeEnvironment()
    {
        Quarn::FixedPath::reset();
        restore("QUARN_HOME", mSavedHome);
        restore("QUARN_REGISTRY", mSavedRegistry);
    }

    QString const& home() const { return mHome; }
    QString const& registry() const { return mRegistry; }
    QString saves() const { return savesOf(mHome); }
    QString newRules() const { return Quarn::FixedPath::masterRulesNew(); }
    QString latestRules() const { return Quarn::FixedPath::masterRulesLatest(); }

private:
    static void restore(char const* name, QByteArray const& value)
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }

    QTemporaryDir mDir;
    QString mHome;
    QString mRegistry;
    QByteArray mSavedHome;
    QByteArray mSavedRegistry;
};

} // namespace RulesBuilderTest

#endif
