#ifndef REPLICATION_REPOSITORY_TESTS_CAPTUREJOURNAL_H
#define REPLICATION_REPOSITORY_TESTS_CAPTUREJOURNAL_H

// What the tests that feed a captured journal share: a script's changes
// journaled under a capture mount (the daemon's rules, its command port's
// notes, the journal it wrote), the journal kept compressed as a committed
// fixture, and the journal read back into the entries a sink gets, cut at
// the script's "snapshot" notes.

#include "replication/common/logentry.h"

#include "filterdriver/fuse/tests/capturedaemon.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>

namespace CaptureJournal {

inline std::string put32(std::uint32_t value)
{
    std::string bytes;
    for (int i = 0; i < 4; ++i)
        bytes += static_cast<char>(value >> (8 * i));
    return bytes;
}

// The capture daemon's command port: a LOGMSG 3 with a text, and a
// journaled policy event of a policy's backup operation.
inline bool note(PortClient& command, std::string const& text) { return command.request(9, text).muiStatus == 3; }

inline bool backupEvent(PortClient& command, std::uint32_t policy, std::uint32_t operation,
                        std::string const& policyName, std::string const& operationName = "backup")
{
    std::string const data = put32(policy) + put32(operation) + put32(0) + put32(std::uint32_t(policyName.size())) +
                             put32(std::uint32_t(policyName.size())) + put32(std::uint32_t(operationName.size())) +
                             put32(0) + put32(0) + put32(0) + put32(0) + policyName + operationName;
    return command.request(25, data).muiStatus == 3;
}

// Rules of the daemon: rule set `ruleSet`, one rule per change with its
// data, numbered from the policy's first rule `firstRule`.
inline std::string captureRules(unsigned ruleSet, unsigned firstRule)
{
    std::string text = "$" + std::to_string(ruleSet) + "\n";
    int id = int(firstRule);
    for (char const* operation : {"open", "create", "close", "write", "rename", "symlink", "link", "unlink", "mkdir",
                                  "rmdir", "truncate", "setattr", "setea", "removeea", "setsecurity"})
        text += "[" + std::to_string(id++) + "]\naction=log_changed_and_data\npath=*/\noperation=" + operation + "\n";
    return text;
}

// Runs `script` on the tree of a capture daemon started under `root` (an
// empty directory) with the rules above; the script's first note names the
// tree ("tree <path>"). The journal the daemon wrote is left in `journal`
// and, when `keep` names a file, written there compressed as a committed
// fixture is.
inline void recordJournal(QString const& root, unsigned ruleSet, unsigned firstRule, QString const& keep,
                          std::function<void(QString const& tree, PortClient& command)> const& script,
                          QByteArray& journal)
{
    ASSERT_TRUE(QDir().mkpath(root));
    CaptureDaemon daemon(QFile::encodeName(root).toStdString());
    daemon.setControl("DebugLevel=NONE\nDebugToFile=FALSE\n");
    {
        QFile rules(QString::fromStdString(daemon.home() + "/filter/rules"));
        ASSERT_TRUE(rules.open(QIODevice::WriteOnly));
        rules.write(QByteArray::fromStdString(captureRules(ruleSet, firstRule)));
    }
    std::string failure;
    ASSERT_TRUE(daemon.start(failure)) << failure;
    PortClient command;
    ASSERT_EQ(command.connect(daemon.portPath("QFilterUserCommand")), 0);
    ASSERT_TRUE(note(command, "tree " + daemon.tree()));
    script(QString::fromStdString(daemon.tree()), command);
    if (::testing::Test::HasFatalFailure())
        return;
    command.close();
    ASSERT_EQ(daemon.stop(SIGTERM), 0) << daemon.log();
    QStringList const journals =
        QDir(QString::fromStdString(daemon.home() + "/filter/log")).entryList({QStringLiteral("*.log")}, QDir::Files);
    ASSERT_EQ(journals.size(), 1);
    QFile file(QString::fromStdString(daemon.home() + "/filter/log/") + journals.front());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    journal = file.readAll();
    if (!keep.isEmpty()) {
        QFile fixture(keep);
        ASSERT_TRUE(fixture.open(QIODevice::WriteOnly | QIODevice::Truncate)) << keep.toStdString();
        ASSERT_GT(fixture.write(qCompress(journal, 9)), 0);
    }
}

// A committed fixture's journal, uncompressed.
inline void loadJournal(QString const& fixture, QByteArray& journal)
{
    QFile file(fixture);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "no committed journal " << fixture.toStdString();
    journal = qUncompress(file.readAll());
    ASSERT_FALSE(journal.isEmpty()) << fixture.toStdString();
}

// The journal's records as the sink gets them, cut at the script's
// snapshot notes: batches[k] ends where snapshot k+1 is due; the last batch
// holds the rest. The tree is the one the first note named; whole is true
// when the journal read to its end.
struct JournalS {
    QList<QList<LogEntryPtr>> mtBatches;
    QString msTree;
    bool mbWhole = false;
};

inline JournalS readJournal(QByteArray const& bytes)
{
    JournalS out;
    QByteArray copy = bytes;
    QBuffer device(&copy);
    device.open(QIODevice::ReadOnly);
    out.mtBatches.append(QList<LogEntryPtr>());
    while (!device.atEnd()) {
        LogEntryPtr const entry = boost::make_shared<LogEntry>();
        char text[4096];
        char details[256];
        if (!entry->receive(device, text, details))
            return out;
        LogRecord const* const record = entry->record();
        if (record == nullptr)
            return out;
        if (record->packetType == ePacketLogHeader)
            continue;
        // The end-of-run message is not numbered; the journal reader ends
        // the file there and hands nothing on.
        if (entry->sequence() == 0)
            continue;
        if (record->packetType == ePacketLogMsg && record->item.msg.type == 3 && record->item.msg.text != nullptr) {
            QString const note = QString::fromUtf8(record->item.msg.text);
            if (note.startsWith(QStringLiteral("tree ")))
                out.msTree = note.mid(5);
            else if (note.startsWith(QStringLiteral("snapshot ")))
                out.mtBatches.append(QList<LogEntryPtr>());
            continue;
        }
        out.mtBatches.last().append(entry);
    }
    out.mbWhole = true;
    return out;
}

} // namespace CaptureJournal

#endif
