#ifndef QUARN_PROCESSWATCH_TRACEVIEWER_H
#define QUARN_PROCESSWATCH_TRACEVIEWER_H

#include "baselibrary/sharedmemory.h"
#include "baselibrary/tracedump.h"
#include "baselibrary/tracefilter.h"

#include <QBrush>
#include <QDialog>
#include <QList>
#include <QString>

#include <memory>

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QPushButton;
class QRadioButton;
class QTableWidget;
class QTimer;

namespace Quarn {

// The dialog that shows one process's trace buffer and follows it live: it
// reads every record in the buffer, then every 10 milliseconds the records
// written since. Records read are kept for good; the display filter (module
// and level) only chooses which are shown, while the read filter (a level
// per module) chooses which records later reads take. Viewers whose "Align
// Windows" box is checked scroll together by time, through the process
// watch window's relay.
//
// Invariants: mtEntries holds every record read, oldest first, and the
// table shows exactly those that pass the display filter, in that order; the
// buffer stays mapped while the dialog lives. GUI thread only.
class TraceViewer : public QDialog {
    Q_OBJECT

public:
    // The role of the time cell that carries the record's sequence number.
    static int const SEQUENCE_ROLE = Qt::UserRole + 1;

    TraceViewer(QWidget* parent, SharedMemoryId const& buffer, QString const& title, QString const& id);
    ~TraceViewer() override;

    // A record time as the trace writer stores it ("ddhhmmss.z" in a trace
    // buffer, up to "ddhhmmss.zzz") in milliseconds; -1 when it does not
    // parse.
    static qint64 timeValue(QString const& text);

    QTableWidget* table() const { return mpoTable; }
    QPushButton* pauseButton() const { return mpoPause; }
    QComboBox* settingsModuleCombo() const { return mpoSettingsModules; }
    QComboBox* filterModuleCombo() const { return mpoFilterModules; }
    QComboBox* filterLevelCombo() const { return mpoFilterLevels; }
    QCheckBox* alignBox() const { return mpoAlign; }
    QCheckBox* autoScrollBox() const { return mpoAutoScroll; }
    QCheckBox* scrollToSelectedBox() const { return mpoScrollToSelected; }
    // The read-level radio buttons: "Always", "Normal", "Verbose", "Debug".
    QRadioButton* readLevelButton(int level) const;
    bool polling() const;
    int entryCount() const { return static_cast<int>(mtEntries.size()); }

Q_SIGNALS:
    void timeInView(QString rsTime, QString rsId);
    void killed(TraceViewer* poViewer);

public Q_SLOTS:
    void update();
    void changedFilterAlways();
    void changedFilterNormal();
    void changedFilterVerbose();
    void changedFilterDebug();
    void pauseOrResumeTrace();
    void changedModule(int iIndex);
    void filter();
    void traceLineSelected(int iRow, int iColumn);
    void toggleAlignWindow();
    void scrollBarValueChanged(int iValue);
    void scrollToTime(QString rsTime, QString rsId);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Stores every entry the last read took out of the buffer.
    void takeEntries();
    void storeEntry(std::shared_ptr<TraceDumpEntry> const& entry);
    void showEntry(TraceDumpEntry const& entry);
    bool passes(TraceDumpEntry const& entry) const;
    void setReadLevel(TraceLevelE level, unsigned module);
    void scrollToRow(int row);

    SharedMemoryUser moBufferUser;
    TraceDump moDump;
    TraceFilter moFilter;
    QList<std::shared_ptr<TraceDumpEntry>> mtEntries;
    unsigned muiSelectedSequence = 0;
    QString msId;
    QWidget* mpoWatch;
    QTimer* mpoTimer;
    QBrush moNormalBrush;
    QBrush moVerboseBrush;
    QBrush moDebugBrush;
    QBrush moOtherBrush;
    QTableWidget* mpoTable;
    QPushButton* mpoPause;
    QPushButton* mpoClose;
    QRadioButton* mpoAlways;
    QRadioButton* mpoNormal;
    QRadioButton* mpoDebug;
    QRadioButton* mpoVerbose;
    QComboBox* mpoSettingsModules;
    QComboBox* mpoFilterModules;
    QComboBox* mpoFilterLevels;
    QCheckBox* mpoScrollToSelected;
    QCheckBox* mpoAlign;
    QCheckBox* mpoAutoScroll;
};

} // namespace Quarn

#endif
