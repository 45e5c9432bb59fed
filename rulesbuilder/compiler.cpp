/*
 * Runs one compilation from the saved work to the finished rules and reports its progress.
 * compile() clears the model, prepares the new-rules folder, opens the log, loads the tag table,
 * calls the readers, builds and validates the nodes, then has the rules and the tag table written.
 * The steps share the model lists, the error and warning counts and the log state. Messages pass
 * through report(), which picks the parent or the console and adds the log. The folder must be
 * ready before the log opens, and the log closes only after the outcome is reported.
 */
#include "rulesbuilder/compiler.h"

#include "rulesbuilder/compilerhints.h"
#include "rulesbuilder/dataclassification.h"
#include "rulesbuilder/dataflowgraph.h"
#include "rulesbuilder/dataoperation.h"
#include "rulesbuilder/filtertags.h"
#include "rulesbuilder/foreignnode.h"
#include "rulesbuilder/nodeentry.h"
#include "rulesbuilder/policy.h"
#include "rulesbuilder/policyassignments.h"
#include "rulesbuilder/processingparams.h"
#include "rulesbuilder/resources.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/trace.h"

#include <QDir>
#include <QFileInfo>

#include <cstdio>

using Quarn::eTraceApplication;

namespace {

// The message name tells the parent what kind of text it receives; the text itself travels under
// TEXT_FIELD for all three kinds.
QString const INFORMATION_MESSAGE = QStringLiteral("RulesBuilderInformation");
QString const WARNING_MESSAGE = QStringLiteral("RulesBuilderWarning");
QString const ERROR_MESSAGE = QStringLiteral("RulesBuilderError");
QString const TEXT_FIELD = QStringLiteral("RulesBuilderText");
QString const FINISHED_MESSAGE = QStringLiteral("RCFinished");

// Rules files may hold credentials: the new rules are for root's eyes only.
QFileDevice::Permissions const RULES_DIR_PERMISSIONS =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
QFileDevice::Permissions const RULES_FILE_PERMISSIONS = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

void writeLine(std::FILE* stream, QString const& text)
{
    // The newline is added to the encoded bytes so that the text and its line end go out in a
    // single write, and the flush keeps lines from waiting in the buffer.
    QByteArray const line = text.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stream);
    std::fflush(stream);
}

bool isHidden(QString const& name)
{
    return name.startsWith(QLatin1Char('.'));
}

} // namespace

// The tag table stays null until loadTags() makes one. The stream starts on stdout, but nothing is
// written through it until openLog() gives it the file and sets mbLogOpen.
Compiler::Compiler(unsigned phase)
    : muiPhase(phase), mpoFilterTags(nullptr), moStartTime(QDateTime::currentDateTime()), mbGenerateRules(true),
      muiErrorCount(0),
      muiWarningCount(0), moLog(stdout), mbLogOpen(false)
{
}

Compiler::~Compiler()
{
    clearModel();
}

// qDeleteAll frees the objects but leaves the pointers in the list, so each list is cleared
// straight after; otherwise a second call, such as the destructor's, would free them again. Counts
// and already reported texts are kept.
void Compiler::clearModel()
{
    delete mpoFilterTags;
    mpoFilterTags = nullptr;
    qDeleteAll(mtNodes);
    mtNodes.clear();
    qDeleteAll(mtForeignNodes);
    mtForeignNodes.clear();
    qDeleteAll(mtAssignments);
    mtAssignments.clear();
    qDeleteAll(mtDataStores);
    mtDataStores.clear();
    qDeleteAll(mtDataFlows);
    mtDataFlows.clear();
    qDeleteAll(mtResourceGroups);
    mtResourceGroups.clear();
    qDeleteAll(mtPolicies);
    mtPolicies.clear();
    qDeleteAll(mtOperations);
    mtOperations.clear();
    qDeleteAll(mtClassifications);
    mtClassifications.clear();
    mtPolicyFiles.clear();
    // Forgetting the folder names here means removeNodeFolders() can only act on folders made
    // since the last clearing.
    mtNodeFolders.clear();
    mtNodeSystems.clear();
}

Quarn::MsgAddress Compiler::parentOfRun() const
{
    return Quarn::Context::parentAddress();
}

// --------------------------------------------------------------- reporters

void Compiler::toParent(QString const& messageName, QString const& text)
{
    Quarn::Msg message(moParent, messageName, Quarn::XmlList(), Quarn::eMsgDoNotCompress);
    message.set(TEXT_FIELD, text, Quarn::XmlList::eSetModify);
    // A failed send is only traced, because reporting it through error() would lead straight back
    // to this method.
    if (!message.send(true))
        QTRACE(eTraceApplication, TraceAlways, << "Failed to send" << messageName << "to" << moParent);
}

void Compiler::report(QString const& text, QString const& messageName, bool toStandardError, char const* tracePrefix)
{
    // The parent replaces the console but not the log: a line goes to one of the first two, and
    // also to the log while that is open.
    if (moParent.isValid())
        toParent(messageName, text);
    else
        writeLine(toStandardError ? stderr : stdout, text);
    if (mbLogOpen) {
        moLog << text << '\n';
        // Flushing after each line keeps what was reported so far in the file even if the process
        // ends early.
        moLog.flush();
    }
    QTRACE(eTraceApplication, TraceTesting, << tracePrefix << text);
}

void Compiler::info(QString const& text)
{
    report(text, INFORMATION_MESSAGE, false, "INFO:");
}

void Compiler::error(QString const& text)
{
    // A repeated text stops here, before it is shown or counted: the same error found for five
    // nodes gives one line and adds one to the count. Texts that differ, for instance in a node
    // name, count separately.
    if (mtReportedErrors.contains(text))
        return;
    mtReportedErrors.insert(text);
    report(text, ERROR_MESSAGE, true, "ERROR:");
    reportHint(text, ERROR_MESSAGE);
    ++muiErrorCount;
}

void Compiler::reportHint(QString const& text, QString const& messageName)
{
    // The fix goes where the message goes, uncounted: a tool that shows
    // the errors shows it beneath its error.
    QString const hint = CompilerHints::forMessage(text);
    if (!hint.isEmpty())
        report(hint, messageName, true, "HINT:");
}

void Compiler::warning(QString const& text)
{
    if (mtReportedWarnings.contains(text))
        return;
    mtReportedWarnings.insert(text);
    report(text, WARNING_MESSAGE, true, "WARNING:");
    reportHint(text, WARNING_MESSAGE);
    ++muiWarningCount;
}

// ---------------------------------------------------------------- the run

bool Compiler::compile()
{
    // A run reads the saved work afresh; what an earlier run read goes.
    clearModel();
    // The count is not reset between runs, so a new error is recognised by comparison: starting at
    // 2, the run may write rules only if the count is still 2 after validation.
    unsigned const errorsAtStart = muiErrorCount;
    moParent = parentOfRun();
    bool ok = prepareRulesDir();
    if (!ok) {
        error(QStringLiteral("Error 10002: Compilation failed, unable to prepare rules directory"));
    } else {
        // These paths depend on msRulesDir, which prepareRulesDir() has just set. Opening the log
        // any earlier would put it in a folder that is then emptied.
        moLogFile.setFileName(msRulesDir + QLatin1Char('/') + COMPILE_LOG);
        msUiSavesDir = QDir(Quarn::FixedPath::uiSaves()).absolutePath();
        QTRACE(eTraceApplication, TraceTesting, << "Rules will be output to" << msRulesDir);
        QTRACE(eTraceApplication, TraceTesting, << "UI files will be read from" << msUiSavesDir);
        openLog();
        ok = loadTags();

        readPolicyFileList();
        // The reader stands to the left of && so that it runs even when ok is already false; the
        // other way round, the first failure would hide the errors of the later readers.
        ok = readPolicies() && ok;
        ok = readResourceGroups() && ok;
        ok = readAssignments() && ok;
        ok = readForeignNodes() && ok;
        ok = readDataFlow() && ok;
        ok = readDataStores() && ok;

        // validate() is skipped when buildNodes() fails, since it checks the entries that
        // buildNodes() makes.
        if (buildNodes() && validate()) {
            traceSummary();
            // A run that reported an error fails: it writes no rules.
            ok = ok && muiErrorCount == errorsAtStart;
            if (ok && mbGenerateRules)
                ok = generateNodeRules();
            // The tag table goes last: the distribution takes a set only
            // once it is there.
            if (ok) {
                ok = mpoFilterTags->saveTags(msRulesDir + QLatin1Char('/') + TAG_FILE);
                describeRoutes();
            }
        } else {
            traceSummary();
            ok = false;
        }
        // This also covers a tag table that could not be saved, after the node folders were
        // already written.
        if (!ok)
            removeNodeFolders();
        // The outcome comes before the log is closed, so that it is the last line in it.
        reportOutcome();
        if (mbLogOpen) {
            moLog.flush();
            // The stream lets go of the file before the file closes, and clearing mbLogOpen makes
            // later reports skip the log.
            moLog.setDevice(nullptr);
            moLogFile.close();
            mbLogOpen = false;
        }
    }
    // The finished message is sent on both paths, so a waiting parent also hears of a run that
    // failed before it read anything.
    sendFinished(ok);
    return muiErrorCount == 0;
}

bool Compiler::loadTags()
{
    QString const latest = Quarn::FixedPath::masterRulesLatest();
    QString const previous = latest + QLatin1Char('/') + TAG_FILE;
    mpoFilterTags = new FilterTags(static_cast<quint32>(moStartTime.toSecsSinceEpoch()), this);
    bool ok = true;
    bool loaded = false;
    // exists() follows links and is false for a dangling one. The link test sends that case to
    // initTags() as well, instead of treating it as if there were no earlier table.
    if (!latest.isEmpty() && (QFileInfo::exists(previous) || QFileInfo(previous).isSymLink())) {
        ok = mpoFilterTags->initTags(previous);
        loaded = ok;
        if (!ok) {
            // A table that cannot be read would fail every later compile
            // alike: it is set aside, and this compile goes on with a fresh
            // one, so the next starts clean.
            setAsideTagFile(previous);
            // Whatever the failed load left in the object is dropped with it, so the fresh table
            // holds none of it.
            delete mpoFilterTags;
            mpoFilterTags = new FilterTags(static_cast<quint32>(moStartTime.toSecsSinceEpoch()), this);
        }
    } else {
        QTRACE(eTraceApplication, TraceTesting, << "No existing filter tags available");
    }
    if (!loaded) {
        // No replay stream identifier that a node still holds is issued again.
        mpoFilterTags->maxReplayId() = FilterTags::highestReplayId(latest);
        QTRACE(eTraceApplication, TraceTesting,
               << "Fresh filter tags, replay identifiers from" << mpoFilterTags->maxReplayId());
    }
    // After a failed load this is false although a usable table is in place: the readers and
    // checks still run and report, but compile() writes no rules.
    return ok;
}

void Compiler::setAsideTagFile(QString const& path)
{
    QString const aside = path + QStringLiteral(".bad");
    QFileInfo const old(aside);
    // The rename does not replace an existing file, so an earlier set-aside table has to go first.
    // A directory of that name is left alone; the rename then fails and is only traced.
    if (old.isSymLink() || old.isFile())
        QFile::remove(aside);
    if (QDir().rename(path, aside))
        QTRACE(eTraceApplication, TraceAlways, << "Tags file" << path << "set aside as" << aside);
    else
        QTRACE(eTraceApplication, TraceAlways, << "Tags file" << path << "could not be set aside");
}

void Compiler::openLog()
{
    // The permissions are passed to open() so that a newly created log has them from the start. A
    // failure is just a warning, and the compilation goes on without a log.
    if (moLogFile.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text, RULES_FILE_PERMISSIONS)) {
        moLog.setDevice(&moLogFile);
        mbLogOpen = true;
    } else {
        mbLogOpen = false;
        warning(QStringLiteral("Warning 10010: Failed to open log file:") + moLogFile.fileName());
    }
}

void Compiler::reportOutcome()
{
    // The closing line passes through error() or warning() and is counted like other messages:
    // after 2 warnings the text says 2, and the finished message that follows carries 3.
    if (muiErrorCount > 0) {
        error(QStringLiteral("Error 10000: Compilation failed"));
    } else if (muiWarningCount > 0) {
        warning(QStringLiteral("Warning 10001: Compilation completed with %1 warnings").arg(muiWarningCount));
    } else {
        info(QStringLiteral("Compilation completed successfully"));
    }
}

void Compiler::sendFinished(bool ok)
{
    if (!moParent.isValid())
        return;
    Quarn::Msg message(moParent, FINISHED_MESSAGE, Quarn::XmlList(), Quarn::eMsgDoNotCompress);
    message.set(QStringLiteral("RCFinishedStatus"), ok, Quarn::XmlList::eSetModify);
    message.set(QStringLiteral("RCFinishedErrorCount"), muiErrorCount, Quarn::XmlList::eSetModify);
    message.set(QStringLiteral("RCFinishedWarningCount"), muiWarningCount, Quarn::XmlList::eSetModify);
    if (!message.send(true))
        QTRACE(eTraceApplication, TraceAlways, << "Failed to send" << FINISHED_MESSAGE << "to" << moParent);
}

// ------------------------------------------------ the new-rules directory

bool Compiler::prepareRulesDir()
{
    QString const newRules = Quarn::FixedPath::masterRulesNew();
    QString const home = Quarn::FixedPath::home();
    QTRACE(eTraceApplication, TraceTesting, << "Home:" << home << "NewRules" << newRules);

    // An empty path must stay empty, because QDir takes an empty path as the current directory,
    // and that would then be emptied below.
    QString const absolute = newRules.isEmpty() ? QString() : QDir(newRules).absolutePath();
    QFileInfo const existing(absolute);
    if (!absolute.isEmpty()) {
        // The link test comes first because isDir() follows links and would be true for a link to
        // a folder.
        if (existing.isSymLink()) {
            // A link in place of the folder goes, never what it points to.
            QFile::remove(absolute);
        } else if (existing.isDir()) {
            deleteDir(absolute);
            QDir().rmdir(absolute);
        }
    }

    bool created = false;
    // Only the parent path is made here: for /a/b/new, mkpath() makes /a/b, and the next step
    // makes the last folder with its own permissions.
    if (!absolute.isEmpty() && QDir().mkpath(QFileInfo(absolute).path())) {
        // The result is not checked, since mkdir also fails when the old folder is still there.
        // What counts is what stands at the path afterwards, and setPermissions() brings a reused
        // folder to the same mode.
        QDir().mkdir(absolute, RULES_DIR_PERMISSIONS);
        // A folder that kept hidden entries stays and is reused.
        QFileInfo const folder(absolute);
        created = folder.isDir() && !folder.isSymLink() && QFile::setPermissions(absolute, RULES_DIR_PERMISSIONS);
    }
    if (!created) {
        QTRACE(eTraceApplication, TraceAlways, << "Failed to create new rules directory");
        error(QStringLiteral("Error 10003: Failed to create new rules directory ") + absolute);
        return false;
    }
    QTRACE(eTraceApplication, TraceAlways, << "Created new rules");
    msRulesDir = absolute;
    QTRACE(eTraceApplication, TraceTesting, << "Home:" << home << "NewRules:" << newRules);
    return true;
}

bool Compiler::deleteDir(QString const& path)
{
    unsigned const errorsBefore = muiErrorCount;
    QDir const directory(path);
    // System is needed to list dangling links, which would otherwise be left behind. Hidden
    // entries are listed too and then skipped by name.
    QFileInfoList const entries =
        directory.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                QDir::Unsorted);
    QTRACE(eTraceApplication, TraceTesting, << "deleteDir(" << path << ")");
    QStringList subdirectories;
    QStringList files;
    for (QFileInfo const& entry : entries) {
        QString const name = entry.fileName();
        if (isHidden(name))
            continue;
        if (entry.isSymLink())
            files.append(name); // the link itself, whatever it points to
        else if (entry.isDir())
            subdirectories.append(name);
        else if (entry.isFile())
            files.append(name);
    }
    // Each subdirectory is emptied before its rmdir, which works only on an empty folder. One that
    // still holds a hidden entry therefore stays, and so do the folders above it.
    for (QString const& name : subdirectories) {
        QString const child = path + QLatin1Char('/') + name;
        deleteDir(child);
        QTRACE(eTraceApplication, TraceTesting, << "deleteDir - remove" << name);
        directory.rmdir(name);
    }
    for (QString const& name : files) {
        QTRACE(eTraceApplication, TraceTesting, << "deleteDir - remove" << name);
        // QFile::remove acts on a link itself (unlink), never on its target.
        QFile::remove(path + QLatin1Char('/') + name);
    }
    return muiErrorCount == errorsBefore;
}
