#ifndef HUB_TESTS_HUBTESTHOME_H
#define HUB_TESTS_HUBTESTHOME_H

#include "baselibrary/fixedpath.h"
#include "baselibrary/xmllist.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// The uint32 or string item of a list; 0 or empty when absent.
inline unsigned uint32Of(Quarn::XmlList const& list, QString const& key)
{
    unsigned value = 0;
    list.get(value, key);
    return value;
}

inline QString stringOf(Quarn::XmlList const& list, QString const& key)
{
    QString value;
    list.get(value, key);
    return value;
}

// A fresh home directory (QUARN_HOME) with an empty registry file for each
// test, so that the hub's configuration files live in a directory of their own.
class HubHomeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.isValid());
        mSavedHome = qgetenv("QUARN_HOME");
        mSavedRegistry = qgetenv("QUARN_REGISTRY");
        mHome = mDir.filePath("home");
        ASSERT_TRUE(QDir().mkpath(mHome));
        QFile registry(mDir.filePath("registry.cfg"));
        ASSERT_TRUE(registry.open(QIODevice::WriteOnly));
        registry.close();
        qputenv("QUARN_REGISTRY", QFile::encodeName(mDir.filePath("registry.cfg")));
        qputenv("QUARN_HOME", QFile::encodeName(mHome));
        Quarn::FixedPath::reset();
        ASSERT_TRUE(Quarn::FixedPath::initialize());
        ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::config()));
    }

    void TearDown() override
    {
        Quarn::FixedPath::reset();
        restore("QUARN_HOME", mSavedHome);
        restore("QUARN_REGISTRY", mSavedRegistry);
    }

    static void restore(char const* name, QByteArray const& value)
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }

    QString configPath(QString const& name) const { return Quarn::FixedPath::config() + "/" + name; }

    // Writes a list as the named configuration file.
    void writeConfig(QString const& name, Quarn::XmlList const& list) const
    {
        QFile file(configPath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(list.toBinary());
    }

    static Quarn::XmlList emptyList()
    {
        Quarn::XmlList list;
        list.clear();
        return list;
    }

    QTemporaryDir mDir;
    QString mHome;
    QByteArray mSavedHome;
    QByteArray mSavedRegistry;
};

#endif
