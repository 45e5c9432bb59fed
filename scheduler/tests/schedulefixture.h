#ifndef SCHEDULER_TESTS_SCHEDULEFIXTURE_H
#define SCHEDULER_TESTS_SCHEDULEFIXTURE_H

#include "baselibrary/config.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/xmllist.h"
#include "scheduler/scheduleclock.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <ctime>
#include <initializer_list>
#include <utility>

// Every schedule test runs in Europe/Berlin, which changes to summer time on
// 29 March 2026 (02:00 -> 03:00) and back on 25 October 2026 (03:00 -> 02:00).
class PinnedZone : public ::testing::Environment {
public:
    void SetUp() override
    {
        qputenv("TZ", "Europe/Berlin");
        tzset();
    }
};

inline QDateTime at(char const* text) { return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate); }

inline QString shown(QDateTime const& when) { return when.isValid() ? when.toString(Qt::ISODate) : QStringLiteral("invalid"); }

// Builds a list from (name, value) pairs of bools.
inline Quarn::XmlList flags(std::initializer_list<char const*> names)
{
    Quarn::XmlList list;
    for (char const* name : names)
        list.set(QString::fromLatin1(name), true, Quarn::XmlList::eSetCreate);
    return list;
}

inline Quarn::XmlList weekDays(std::initializer_list<char const*> days, std::initializer_list<char const*> weeks)
{
    Quarn::XmlList rule;
    rule.set(QStringLiteral("Days"), flags(days), Quarn::XmlList::eSetCreate);
    rule.set(QStringLiteral("WeekNumbers"), flags(weeks), Quarn::XmlList::eSetCreate);
    return rule;
}

// An element list: Type (may be null), optional Time and Duration (-1: absent).
inline Quarn::XmlList element(char const* type, char const* time = nullptr, long long duration = -1)
{
    Quarn::XmlList list;
    if (type)
        list.set(QStringLiteral("Type"), QString::fromLatin1(type), Quarn::XmlList::eSetCreate);
    if (time)
        list.set(QStringLiteral("Time"), QString::fromLatin1(time), Quarn::XmlList::eSetCreate);
    if (duration >= 0)
        list.set(QStringLiteral("Duration"), static_cast<unsigned int>(duration), Quarn::XmlList::eSetCreate);
    return list;
}

inline Quarn::XmlList with(Quarn::XmlList list, char const* name, Quarn::XmlList const& value)
{
    list.set(QString::fromLatin1(name), value, Quarn::XmlList::eSetCreate);
    return list;
}

inline Quarn::XmlList with(Quarn::XmlList list, char const* name, char const* value)
{
    list.set(QString::fromLatin1(name), QString::fromLatin1(value), Quarn::XmlList::eSetCreate);
    return list;
}

// A home of its own with the rule set RULE_SET, and the clock pinned on demand.
class ScheduleHome : public ::testing::Test {
protected:
    static constexpr unsigned RULE_SET = 5;

    void SetUp() override
    {
        mqSavedHome = qgetenv("QUARN_HOME");
        mqSavedRegistry = qgetenv("QUARN_REGISTRY");
        QString const home = moDirectory.filePath(QStringLiteral("home"));
        ASSERT_TRUE(QDir().mkpath(home));
        QFile(moDirectory.filePath(QStringLiteral("registry.cfg"))).open(QIODevice::WriteOnly);
        qputenv("QUARN_REGISTRY", QFile::encodeName(moDirectory.filePath(QStringLiteral("registry.cfg"))));
        qputenv("QUARN_HOME", QFile::encodeName(home));
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::config()));
        ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::rules(RULE_SET)));
    }
    void TearDown() override
    {
        ScheduleClock::pin(QDateTime());
        Quarn::FixedPath::reset();
        restore("QUARN_HOME", mqSavedHome);
        restore("QUARN_REGISTRY", mqSavedRegistry);
    }
    static void restore(char const* name, QByteArray const& value)
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }

    // Writes a rules-directory file of the rule set as a configuration file.
    static void writeRulesFile(QString const& name, Quarn::XmlList const& content)
    {
        Quarn::Config file(Quarn::FixedPath::rules(RULE_SET) + QLatin1Char('/') + name, QString());
        ASSERT_TRUE(file.isValid());
        for (Quarn::XmlListIterator item = content.first(); !item.isNull(); item.next()) {
            switch (item.type()) {
            case Quarn::XmlList::eTypeList:
                file.set(item.name(), item.getXmlList(), Quarn::XmlList::eSetCreate);
                break;
            case Quarn::XmlList::eTypeString:
                file.set(item.name(), item.getString(), Quarn::XmlList::eSetCreate);
                break;
            default:
                FAIL() << "unexpected item type";
            }
        }
        ASSERT_TRUE(file.save());
    }

    static void writeCalendar(QString const& name, std::initializer_list<char const*> dates)
    {
        Quarn::XmlList calendar;
        for (char const* date : dates)
            calendar.set(QStringLiteral("Date"), QString::fromLatin1(date), Quarn::XmlList::eSetCreate);
        Quarn::XmlList content;
        content.set(QStringLiteral("Calendar"), calendar, Quarn::XmlList::eSetCreate);
        writeRulesFile(name, content);
    }

    QTemporaryDir moDirectory;
    QByteArray mqSavedHome;
    QByteArray mqSavedRegistry;
};

#endif
