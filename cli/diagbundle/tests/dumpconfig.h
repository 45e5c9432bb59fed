#ifndef CLI_DIAGBUNDLE_TESTS_DUMPCONFIG_H
#define CLI_DIAGBUNDLE_TESTS_DUMPCONFIG_H

// Building "diagbundle.cfg" texts and reading archives back, for the tests.

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <initializer_list>

namespace DumpConfig {

inline QByteArray escape(QString const& text)
{
    return text.toHtmlEscaped().toUtf8();
}

inline QByteArray string(char const* name, QString const& value)
{
    return QByteArray("<item name=\"") + name + "\" argtype=\"single\"><value type=\"string\">" + escape(value) +
           "</value></item>\n";
}

inline QByteArray number(char const* name, int value)
{
    return QByteArray("<item name=\"") + name + "\" argtype=\"single\"><value type=\"int32\">" +
           QByteArray::number(value) + "</value></item>\n";
}

inline QByteArray list(char const* name, std::initializer_list<QByteArray> items)
{
    QByteArray out = QByteArray("<item name=\"") + name + "\" argtype=\"list\">\n";
    for (QByteArray const& item : items)
        out += item;
    return out + "</item>\n";
}

inline QByteArray document(std::initializer_list<QByteArray> items)
{
    QByteArray out = "<quarnxmllist>\n";
    for (QByteArray const& item : items)
        out += item;
    return out + "</quarnxmllist>\n";
}

inline bool write(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Runs a program of the system and gives its standard output; exitCode -1
// when it did not run.
inline QByteArray run(QString const& program, QStringList const& arguments, int& exitCode)
{
    QProcess process;
    process.start(program, arguments);
    exitCode = -1;
    if (!process.waitForFinished(60000))
        return QByteArray();
    exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAllStandardOutput();
}

// The entry names of an archive as zipinfo lists them, sorted.
inline QStringList entryNames(QString const& archive)
{
    int code = 0;
    QStringList names = QString::fromUtf8(run(QStringLiteral("zipinfo"), {QStringLiteral("-1"), archive}, code))
                            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (code != 0)
        return {QStringLiteral("zipinfo failed")};
    names.sort();
    return names;
}

inline bool testsClean(QString const& archive)
{
    int code = 0;
    run(QStringLiteral("unzip"), {QStringLiteral("-tq"), archive}, code);
    return code == 0;
}

inline QByteArray member(QString const& archive, QString const& name)
{
    int code = 0;
    return run(QStringLiteral("unzip"), {QStringLiteral("-p"), archive, name}, code);
}

} // namespace DumpConfig

#endif
