#include "nodewarden/macrolist.h"

#include "baselibrary/filterconfig.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QFile>
#include <QTextStream>

namespace {

QString const MACRO_FILE = QStringLiteral("/macros.cfg");
QString const ENV_PREFIX = QStringLiteral("ENV_");
QChar const SEPARATOR = QLatin1Char('/');

QString withoutTrailingSeparator(QString value)
{
    if (value.endsWith(SEPARATOR))
        value.chop(1);
    return value;
}

} // namespace

bool Macro::addValue(QString const& value)
{
    if (value.isEmpty())
        return false;
    QString const normalised = withoutTrailingSeparator(value);
    QTRACE(Quarn::eTraceApplication, TraceTesting, << "Macro" << msName << "Add value:" << normalised);
    mtValues.append(normalised);
    return true;
}

MacroList::MacroList() : msFilePath(Quarn::FixedPath::config() + MACRO_FILE)
{
    load();
}

MacroList::MacroList(QString const& filePath) : msFilePath(filePath)
{
    load();
}

void MacroList::load()
{
    QFile file(msFilePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Read macro file: " << msFilePath);
    QTextStream stream(&file);
    QString line;
    while (stream.readLineInto(&line)) {
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Parse:" << line);
        if (line.startsWith(QLatin1Char('#')))
            continue;
        qsizetype const equals = line.indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        QString name = line.left(equals);
        name.remove(QLatin1Char(' '));
        name.remove(QLatin1Char('\t'));
        if (name.isEmpty())
            continue;
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Create macro:" << name);
        Macro macro(name);
        for (QString value : line.mid(equals + 1).split(QLatin1Char(';'))) {
            qsizetype start = 0;
            while (start < value.size() && value.at(start).isSpace())
                ++start;
            macro.addValue(value.mid(start));
        }
        if (macro.values().isEmpty())
            continue;
        QTRACE(Quarn::eTraceApplication, TraceDebug, << "Add macro definition" << name);
        mtMacros.append(macro);
    }
}

QString MacroList::builtIn(QString const& name, bool& known)
{
    using Quarn::FixedPath;
    known = true;
    auto is = [&name](char const* builtInName) { return name.compare(QLatin1String(builtInName), Qt::CaseInsensitive) == 0; };
    if (is("QUARNDIR"))
        return FixedPath::home();
    if (is("QUARNTRACE"))
        return FixedPath::trace();
    if (is("QUARNFILTERLOGS")) {
        Quarn::FilterConfig const filterConfig;
        if (filterConfig.isValid() && !filterConfig.logDirectory().isEmpty())
            return filterConfig.logDirectory();
        return FixedPath::home().isEmpty() ? QString() : FixedPath::home() + QStringLiteral("/filter/log");
    }
    if (is("QUARNREPOSITORY"))
        return FixedPath::repository();
    if (is("QUARNREPOSITORYSTORES"))
        return FixedPath::repositoryStores();
    if (is("QUARNREPOSITORYSTREAMS"))
        return FixedPath::repositoryStreams();
    if (is("QUARNREPOSITORYSTREAMDATA"))
        return FixedPath::repositoryStreamData();
    if (is("QUARNCATALOGSTORE"))
        return FixedPath::catalogStoreSaves();
    // The Windows directories have no counterpart here; the fixed-disk list
    // is recognised but gives no path.
    if (is("WINSYSTEMDIR") || is("WINDOWSDIR") || is("FIXED_DISKS"))
        return QString();
    known = false;
    return QString();
}

QStringList MacroList::resolve(QString const& text) const
{
    QStringList result;
    qsizetype const open = text.indexOf(QStringLiteral("$["));
    qsizetype const close = text.indexOf(QLatin1Char(']'));
    if (open < 0 || close < 0 || close < open + 2)
        return result;

    QString const reference = text.mid(open, close - open + 1);
    QString const name = reference.mid(2, reference.size() - 3);
    QString const rest = text.mid(close + 1);
    QTRACE(Quarn::eTraceApplication, TraceVerbose,
           << "Resolve" << text << "containing" << name << "List contains" << mtMacros.size() << "macros");
    QString const separator = (rest.isEmpty() || rest.startsWith(SEPARATOR)) ? QString() : QString(SEPARATOR);
    auto expand = [&](QString const& value) {
        QString expanded = text;
        expanded.replace(reference, value + separator);
        return expanded;
    };

    for (Macro const& macro : mtMacros) {
        if (macro.name().compare(name, Qt::CaseInsensitive) != 0) {
            QTRACE(Quarn::eTraceApplication, TraceDebug, << name << "!=" << macro.name());
            continue;
        }
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Macro has" << macro.values().size() << "replacement values");
        for (QString const& value : macro.values())
            result.append(expand(value));
        return result;
    }

    if (name.startsWith(ENV_PREFIX, Qt::CaseInsensitive)) {
        QString const variable = name.mid(ENV_PREFIX.size());
        QStringList const parts = qEnvironmentVariable(variable.toLocal8Bit().constData())
                                      .split(QLatin1Char(';'), Qt::SkipEmptyParts);
        QTRACE(Quarn::eTraceApplication, TraceVerbose,
               << "ENV Macro" << variable << "has" << parts.size() << "replacement values");
        if (parts.isEmpty()) {
            QString expanded = text;
            result.append(expanded.replace(reference, QString()));
            return result;
        }
        for (QString const& part : parts)
            result.append(expand(withoutTrailingSeparator(part)));
        return result;
    }

    bool known = false;
    QString const value = builtIn(name, known);
    if (!known || value.isEmpty())
        return result;
    result.append(expand(withoutTrailingSeparator(value)));
    return result;
}
