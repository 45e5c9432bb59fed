/*
 * Turns application definitions into sets of directories and file patterns that callers look up by
 * application name. Both constructors go through loadStatic(), which hands the loaded list to
 * loadDefinitions(). There each accepted entry goes to addPathSpec(), which folds it into an
 * existing set or opens a new one, and mergeSets() joins sets that are alike before the
 * application is stored. The folding relies on normalised data: sorted lists without duplicates,
 * and directories that end in a separator.
 */
#include "nodewarden/applicationlist.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"
#include "platform/registry.h"

#include <QFileInfo>

using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

// The leading slash is needed because the name is appended directly to the configuration
// directory.
QString const STATIC_FILE = QStringLiteral("/applications.cfg");
// The trailing backslash is part of the prefix, so its size, 19, is the index where the key
// begins.
QString const LOCAL_MACHINE = QStringLiteral("HKEY_LOCAL_MACHINE\\");
QChar const SEPARATOR = QLatin1Char('/');

// Sorting makes two lists with the same entries compare equal whatever order they were filled in,
// which the comparisons in addPathSpec() and mergeSets() depend on. Empty values are dropped, so a
// caller may pass one to leave the list as it is.
void addSorted(QStringList& list, QString const& value)
{
    if (value.isEmpty() || list.contains(value))
        return;
    list.append(value);
    list.sort(Qt::CaseSensitive);
}

// The environment is asked first, even for a registry name; an empty result means that the name
// could not be resolved.
QString resolveReference(QString const& name)
{
    QString value = qEnvironmentVariable(name.toLocal8Bit().constData());
    if (!value.isEmpty() || !name.startsWith(LOCAL_MACHINE, Qt::CaseInsensitive))
        return value;
    qsizetype const lastBackslash = name.lastIndexOf(QLatin1Char('\\'));
    // "HKEY_LOCAL_MACHINE\Soft\App\Dir" has its last backslash at 27, so the value name is "Dir"
    // and the key is the 8 characters from 19, "Soft\App".
    QString const valueName = name.mid(lastBackslash + 1);
    QString const key = name.mid(LOCAL_MACHINE.size(), lastBackslash - LOCAL_MACHINE.size());
    QTRACE(Quarn::eTraceApplication, TraceTesting, << "Registry lookup:" << key << valueName);
    Quarn::Platform::Registry const registry;
    if (registry.readString(key, valueName, value) != Quarn::Platform::Registry::eRegistryOk)
        value.clear();
    return value;
}

// True when one of the paths lies at or below prefix. The closing separator keeps the match on
// whole directory names: "/srv/db/" is no prefix of "/srv/db2/".
bool startsWithAny(QStringList const& paths, QString const& prefix)
{
    for (QString const& path : paths)
        if (path.startsWith(prefix))
            return true;
    return false;
}

// The opposite direction to startsWithAny(): here the listed directories are the prefixes, and an
// empty list covers every path.
bool liesWithin(QStringList const& paths, QString const& path)
{
    if (paths.isEmpty())
        return true;
    for (QString const& directory : paths)
        if (path.startsWith(directory))
            return true;
    return false;
}

} // namespace

void ApplicationSet::addPath(QString const& path)
{
    addSorted(mtPaths, path);
}

void ApplicationSet::addFile(QString const& file)
{
    addSorted(mtFiles, file);
}

void Application::getSet(int index, QStringList& paths, QStringList& files) const
{
    if (index < 0 || index >= mtSets.size())
        return;
    // The caller's lists are replaced, not added to.
    paths = mtSets.at(index).mtPaths;
    files = mtSets.at(index).mtFiles;
}

void Application::addPathSpec(QString path, bool recurse, QString filespec)
{
    QTRACE(Quarn::eTraceApplication, TraceTesting, << "addPathSpec" << path << recurse << filespec);
    // Everything between the first and the last percent sign is taken as one name. In "%DATA%/db"
    // they are at 0 and 5, so the name is "DATA"; with the value "/srv" the path becomes
    // "/srv/db". A name that does not resolve leaves the path as written.
    qsizetype const first = path.indexOf(QLatin1Char('%'));
    qsizetype const last = path.lastIndexOf(QLatin1Char('%'));
    if (first >= 0 && first < last) {
        QString const name = path.mid(first + 1, last - first - 1);
        QTRACE(Quarn::eTraceApplication, TraceTesting, << "Resolve macro in path:" << name);
        if (!name.isEmpty()) {
            QString const value = resolveReference(name);
            if (!value.isEmpty()) {
                path = path.left(first) + value + path.mid(last + 1);
                QTRACE(Quarn::eTraceApplication, TraceTesting, << "Resolved path:" << path);
            }
        }
    }
    // Done after the macro is replaced, since its value may lack the closing separator. A lone "/"
    // becomes empty and so stands for any directory.
    if (path == QString(SEPARATOR))
        path.clear();
    else if (!path.isEmpty() && !path.endsWith(SEPARATOR))
        path.append(SEPARATOR);
    // Both wildcards mean all files, which a set expresses by having no file entry.
    if (filespec == QLatin1String("*") || filespec == QLatin1String("*.*"))
        filespec.clear();
    // An entry that limits neither directory nor file would match everything, so it is refused and
    // does not make the application valid.
    if (path.isEmpty() && filespec.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "ERROR: Attempt to add empty filespec to app rules");
        return;
    }

    // An empty argument leaves its list empty, because addPath() and addFile() ignore empty
    // strings.
    auto createSet = [this](QString const& newPath, QString const& newFile) {
        ApplicationSet set;
        set.addPath(newPath);
        set.addFile(newFile);
        mtSets.append(set);
    };

    if (mtSets.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceTesting, << "Create initial set");
        createSet(path, filespec);
    } else if (path.isEmpty()) {
        bool added = false;
        for (ApplicationSet& set : mtSets) {
            // One set without directories is enough for all file-only entries, so a second is not
            // created while one exists.
            if (set.mtPaths.isEmpty()) {
                QTRACE(Quarn::eTraceApplication, TraceTesting, << "Add another file to previous set (no paths)");
                set.addFile(filespec);
                added = true;
                break;
            }
        }
        if (!added) {
            QTRACE(Quarn::eTraceApplication, TraceTesting, << "Create new set");
            createSet(QString(), filespec);
        }
    } else if (filespec.isEmpty()) {
        bool applied = false;
        for (ApplicationSet& set : mtSets) {
            // This set already takes all files, so another directory can join it without changing
            // what is taken from the others.
            if (set.mtFiles.isEmpty()) {
                QTRACE(Quarn::eTraceApplication, TraceTesting, << "Add another file to previous set (no files)");
                set.addPath(path);
                applied = true;
                break;
            }
            if (startsWithAny(set.mtPaths, path)) {
                QTRACE(Quarn::eTraceApplication, TraceTesting, << "Previous set is subset of new path");
                set.mtPaths = QStringList{path};
                set.mtFiles.clear();
                applied = true;
                break;
            }
        }
        if (!applied) {
            QTRACE(Quarn::eTraceApplication, TraceTesting, << "Create new set");
            createSet(path, QString());
        }
    } else {
        QStringList const newFiles{filespec};
        bool applied = false;
        for (ApplicationSet& set : mtSets) {
            // Must come before the tests below. It catches a set with no files or no paths that
            // already covers the entry; adding this file or path to such a set would narrow it
            // from everything to that one item.
            if (liesWithin(set.mtPaths, path) && (set.mtFiles.isEmpty() || set.mtFiles == newFiles)) {
                QTRACE(Quarn::eTraceApplication, TraceTesting, << "Previous set covers path (all/same files)");
                applied = true;
                break;
            }
            if (startsWithAny(set.mtPaths, path) && set.mtFiles == newFiles) {
                QTRACE(Quarn::eTraceApplication, TraceTesting, << "Previous set is subset of new filespec");
                set.mtPaths = QStringList{path};
                applied = true;
                break;
            }
            // The path must be the set's only one, otherwise the new file would also apply to its
            // other directories. "/a/" with "x" plus "/a/" with "y" gives "/a/" with "x" and "y".
            if (set.mtPaths == QStringList{path}) {
                QTRACE(Quarn::eTraceApplication, TraceTesting, << "Add file to previous set (contained path)");
                set.addFile(filespec);
                applied = true;
                break;
            }
            // Likewise the file must be the set's only one, or the new directory would also be
            // given the other files.
            if (set.mtFiles == newFiles) {
                QTRACE(Quarn::eTraceApplication, TraceTesting, << "Add path to previous set (contained file)");
                set.addPath(path);
                applied = true;
                break;
            }
        }
        if (!applied) {
            QTRACE(Quarn::eTraceApplication, TraceTesting, << "Create new set");
            createSet(path, filespec);
        }
    }
    // Also reached when an existing set already covered the entry and nothing was added.
    mbValid = true;
}

void Application::mergeSets()
{
    bool changed = true;
    // One join can make another possible, so the search restarts after each. "/a/" with "x", "/a/"
    // with "y" and "/b/" with "x" and "y" first become two sets, then one with both paths and both
    // files. Each join removes a set, so the loop ends.
    while (changed && mtSets.size() > 1) {
        changed = false;
        for (qsizetype a = 0; a < mtSets.size() && !changed; ++a) {
            for (qsizetype b = 0; b < mtSets.size() && !changed; ++b) {
                if (a == b)
                    continue;
                ApplicationSet& first = mtSets[a];
                ApplicationSet const& second = mtSets.at(b);
                if (first.mtPaths.join(QLatin1Char(';')) == second.mtPaths.join(QLatin1Char(';'))) {
                    for (QString const& file : second.mtFiles)
                        first.addFile(file);
                } else if (first.mtFiles.join(QLatin1Char(';')) == second.mtFiles.join(QLatin1Char(';'))) {
                    for (QString const& path : second.mtPaths)
                        first.addPath(path);
                } else {
                    continue;
                }
                // Removal shifts the list and ends the use of both references; setting changed
                // leaves both loops before either is touched again.
                mtSets.removeAt(b);
                changed = true;
            }
        }
    }
}

ApplicationList::ApplicationList()
{
    // Writer components come from the snapshot layer once a writer lister is
    // available on this platform; until then the static file is the source.
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to query VAZ writers");
    // Without a configuration directory an empty name is passed, so that no file is looked for in
    // the root directory.
    loadStatic(Quarn::FixedPath::config().isEmpty() ? QString() : QFileInfo(Quarn::FixedPath::config() + STATIC_FILE).absoluteFilePath());
    traceApplications();
}

ApplicationList::ApplicationList(QString const& staticFile)
{
    loadStatic(staticFile);
    traceApplications();
}

void ApplicationList::loadStatic(QString const& staticFile)
{
    // Failure is only traced: the list gains no applications, and lookup() then returns the
    // default.
    if (staticFile.isEmpty() || !QFileInfo(staticFile).isFile() || !load(staticFile, QString())) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Failed to load static application file");
        return;
    }
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Load static application file");
    loadDefinitions(xmllist());
}

void ApplicationList::loadDefinitions(XmlList const& list)
{
    for (XmlListIterator it = list.first(); !it.isNull(); it.next()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Got" << it.name() << static_cast<int>(it.type()));
        if (it.type() != XmlList::eTypeList)
            continue;
        QString const name = it.name();
        Application application(name);
        auto const stored = mtApplications.constFind(name);
        if (stored != mtApplications.constEnd()) {
            QTRACE(Quarn::eTraceApplication, TraceTesting, << "Extending previous definition of" << name);
            // Works on a copy of the stored application, so new entries are folded into the sets
            // it already has.
            application = stored.value();
        }
        for (XmlListIterator spec = it.listIterator(); !spec.isNull(); spec.next()) {
            QString const specName = spec.name();
            // The three kinds are treated alike, and which one an entry was is not kept.
            if (specName != QLatin1String("Path") && specName != QLatin1String("Database") && specName != QLatin1String("Log"))
                continue;
            if (spec.type() != XmlList::eTypeList)
                continue;
            application.addPathSpec(spec.getString(QStringLiteral("path")), spec.getBool(QStringLiteral("recurse")),
                                    spec.getString(QStringLiteral("filespec")));
        }
        // An application without any set is not stored, so looking it up gives the default.
        if (application.mtSets.isEmpty())
            continue;
        application.mergeSets();
        // Replaces the earlier definition; without this the additions would stay in the local
        // copy.
        mtApplications.insert(name, application);
    }
}

Application ApplicationList::lookup(QString const& name) const
{
    return mtApplications.value(name, moDefault);
}

void ApplicationList::traceApplications() const
{
    // The hash has no defined order, so the applications may be traced in a different order from
    // the file's.
    for (auto it = mtApplications.constBegin(); it != mtApplications.constEnd(); ++it) {
        Application const& application = it.value();
        QTRACE(Quarn::eTraceApplication, TraceTesting,
               << "Application:" << application.msName << "sets" << application.mtSets.size() << "valid" << application.mbValid);
        for (qsizetype i = 0; i < application.mtSets.size(); ++i) {
            QTRACE(Quarn::eTraceApplication, TraceTesting, << "  Set:" << i);
            for (QString const& path : application.mtSets.at(i).mtPaths)
                QTRACE(Quarn::eTraceApplication, TraceTesting, << "    Path: " << path);
            for (QString const& file : application.mtSets.at(i).mtFiles)
                QTRACE(Quarn::eTraceApplication, TraceTesting, << "    File: " << file);
        }
    }
}
