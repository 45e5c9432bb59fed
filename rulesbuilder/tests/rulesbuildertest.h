#ifndef RULESBUILDER_TESTS_RULESBUILDERTEST_H
#define RULESBUILDER_TESTS_RULESBUILDERTEST_H

// Shared helpers of the rules compiler tests: a saves folder filled from the
// fixtures, the messages a reader reports, and the text of golden files.

#include "rulesbuilder/compiler.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>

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

// Copies every fixture into folder, with the saves folder's path in place
// of its mark.
inline void copyFixtures(QString const& folder)
{
    QDir const fixtures(FIXTURES);
    for (QString const& name : fixtures.entryList(QDir::Files)) {
        if (name == QStringLiteral("README.md"))
            continue;
        QString text = readText(fixtures.filePath(name));
        text.replace(SAVES_MARK, folder);
        ASSERT_TRUE(writeText(folder + QLatin1Char('/') + name, text.toUtf8())) << qPrintable(name);
    }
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

} // namespace RulesBuilderTest

#endif
