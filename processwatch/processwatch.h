#ifndef QUARN_PROCESSWATCH_PROCESSWATCH_H
#define QUARN_PROCESSWATCH_PROCESSWATCH_H

#include "baselibrary/msg.h"
#include "baselibrary/sharedmemory.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;
class QSocketNotifier;
class QTableWidget;

namespace Quarn {

class TraceViewer;

// The window that shows, live, every process in the local hub's process
// table: id, OS pid, state, name, group, the level of its application trace
// module (read straight out of its trace buffer) and title. It asks the hub
// manager once for the table and then follows the hub's new, change and end
// posts; from it the user opens trace viewers on processes (which may scroll
// together by time through this window) and changes the trace levels of
// chosen processes, and sets the capture daemon's trace level and follows
// its debug lines through the daemon's ports.
//
// Invariants: one row per process id (a second report of a process replaces
// its row); mtTraceBuffers holds the trace-buffer id of every process with a
// row. Messages are handled on the GUI thread only, between Qt events or in
// a nested event loop, with sorting off while a handler changes rows, so
// rows never move under it. GUI thread only.
class ProcessWatch : public QWidget {
    Q_OBJECT

public:
    // Columns of the process table.
    enum ColumnE {
        eColumnId = 0,
        eColumnOsPid = 1,
        eColumnState = 2,
        eColumnName = 3,
        eColumnGroup = 4,
        eColumnAppTrace = 5,
        eColumnTitle = 6,
        eColumnCount = 7
    };

    explicit ProcessWatch(QWidget* parent = nullptr);
    ~ProcessWatch() override;

    // The text of a trace level: "Always" to "Debug", else "Unknown".
    static QString levelText(int level);

    QTableWidget* table() const { return mpoTable; }
    QLabel* nameValue() const { return mpoNameValue; }
    QLabel* idValue() const { return mpoIdValue; }
    QLabel* osPidValue() const { return mpoOsPidValue; }
    QPushButton* setTraceButton() const { return mpoSetTrace; }
    QPushButton* viewTraceButton() const { return mpoViewTrace; }
    QComboBox* filterLevelCombo() const { return mpoFilterLevel; }
    QPushButton* setFilterTraceButton() const { return mpoSetFilterTrace; }
    QPushButton* viewFilterTraceButton() const { return mpoViewFilterTrace; }
    // Where the capture daemon's ports lie (its run-time directory's
    // "capturefilter" unless set).
    void setFilterPortDirectory(QString const& directory) { msFilterPorts = directory; }
    QPushButton* quitButton() const { return mpoQuit; }
    // The trace-buffer id of a process the window lists; invalid when none.
    SharedMemoryId traceBuffer(unsigned processId) const { return mtTraceBuffers.value(processId); }
    // The row of a process; -1 when it has none.
    int rowOf(QString const& processId) const;

Q_SIGNALS:
    // Relays one viewer's time in view to the viewers that align.
    void scrollToTime(QString rsTime, QString rsId);

public Q_SLOTS:
    void receiveMessages(int iSocketNumber);
    void selectedRowChanged();
    void viewTraceClicked();
    void cellDoubleClicked(int iRow, int iColumn);
    void setTimeInView(QString rsTime, QString rsId);
    void traceViewerExited(TraceViewer* poViewer);
    void setTraceClicked();
    void setFilterTraceLevel();
    void viewFilterTrace();

protected:
    // The hub manager's answers and posts; others' are traced and ignored.
    MsgResult handleMonitorReply(Msg const& msg);
    MsgResult handleProcessNewPost(Msg const& msg);
    MsgResult handleProcessChangePost(Msg const& msg);
    MsgResult handleProcessEndPost(Msg const& msg);

private:
    bool fromManager(Msg const& msg) const;
    // Adds the process that `entry` describes, or replaces its row.
    void addProcess(XmlList const& entry);
    void setCell(int row, int column, QString const& text);
    void viewTrace(QString const& title, QString const& id);
    void openSetTraceDialog(QList<QPair<QString, QString>> const& processes);
    void refreshAppTrace(QString const& processId, SharedMemoryId const& buffer);

    QTableWidget* mpoTable;
    QHash<unsigned, SharedMemoryId> mtTraceBuffers;
    QLabel* mpoNameValue;
    QLabel* mpoIdValue;
    QLabel* mpoOsPidValue;
    QPushButton* mpoSetTrace;
    QPushButton* mpoViewTrace;
    QString msTimeInView;
    QComboBox* mpoFilterLevel;
    QPushButton* mpoSetFilterTrace;
    QPushButton* mpoViewFilterTrace;
    QString msFilterPorts;
    QPushButton* mpoQuit;
    QSocketNotifier* mpoNotifier;
    QList<QPair<QString, MsgHandlerPointer>> mtHandlers;
};

} // namespace Quarn

#endif
