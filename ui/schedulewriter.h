#ifndef QUARN_UI_SCHEDULEWRITER_H
#define QUARN_UI_SCHEDULEWRITER_H

#include "ui/definitionfiles.h"
#include "ui/loadandsave.h"

#include <QHash>
#include <QList>

class DeletableTree;
class QAction;
class QMenuBar;
class QPushButton;
class QTreeWidgetItem;
class ScheduleElementWriter;

// The schedule file (name + ".sch" in the saves folder) as the console reads
// it: every root item is one element. Elements without a known type or rule
// are left out and make the result false; the others are still delivered in
// document order. A missing or unreadable file is an empty schedule.
bool readScheduleFile(QString const& path, QList<ScheduleElementPtr>& elements);
// Writes the elements as "ScheduleElement" root items, in order, leaving out
// the empty ones (isEmptyScheduleElement), which set skippedEmpty. False when
// the file could not be saved.
bool writeScheduleFile(QString const& path, QList<ScheduleElementPtr> const& elements, bool& skippedEmpty);

// The Schedule Manager: the element list of one schedule beside the element
// editor. The list ends with the placeholder "Add Schedule Element" (data 1
// under Qt::UserRole + 1, the only item with it); every other top-level item
// maps to its element in mtElements, which holds entries of listed items
// only. miEditIndex is the top-level row the editor's elements replace, -1
// when none. msCurrentPath is the open file (empty while untitled);
// mbChanged, set by any change of the list, is cleared only by new, a clean
// open and a successful save. Names typed or picked are checked against the
// definition-name rule before any path is built from them. Deletes itself
// when closed. GUI thread only.
class ScheduleWriter : public LoadAndSave {
    Q_OBJECT
public:
    ScheduleWriter(QString const& name, QWidget* parent);

    static constexpr int PLACEHOLDER_ROLE = Qt::UserRole + 1;

    DeletableTree* elementList() const { return mpoList; }
    ScheduleElementWriter* elementEditor() const { return mpoEditor; }
    QString currentPath() const { return msCurrentPath; }
    ScheduleElementPtr elementOf(QTreeWidgetItem* item) const { return mtElements.value(item); }
    QTreeWidgetItem* placeholder() const;
    int editIndex() const { return miEditIndex; }
    QAction* newAction() const { return mpoNewAction; }
    QAction* openAction() const { return mpoOpenAction; }
    QAction* saveAction() const { return mpoSaveAction; }
    QAction* saveAsAction() const { return mpoSaveAsAction; }
    QPushButton* applyButton() const { return mpoApply; }
    void setSelectedName(QString const& name) { msOpenName = name; }

Q_SIGNALS:
    void selectSchedule(QString const& rsScheduleName);
    void writtenSchedule();
    void deletedSchedule();

public Q_SLOTS:
    bool newSchedule(bool bDontCheckForChanges);
    bool newSchedule() { return newSchedule(false); }
    void editSchedule();
    bool writeSchedule(bool bSaveAs);
    bool writeSchedule() { return writeSchedule(false); }
    bool saveAs();
    void apply();
    int addScheduleElement(ScheduleElementPtr poElement);
    void editScheduleElement(int iIndex);
    void editScheduleElement() { editScheduleElement(-1); }
    void elementSelected();
    void itemClicked(QTreeWidgetItem* poItem, int iColumn);
    void itemDoubleClicked(QTreeWidgetItem* poItem, int iColumn);
    void deleteSelectedElements();
    void resizeColumnToContents();
    void deleteFile() override;
    void openDefinition() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool askSaveChanges();
    void updateScheduleTitle(QString const& path, bool changed);
    void markChanged();
    void appendPlaceholder();
    bool refuseName(QString const& name);

    QMenuBar* mpoMenuBar;
    QAction* mpoNewAction;
    QAction* mpoOpenAction;
    QAction* mpoSaveAction;
    QAction* mpoSaveAsAction;
    QAction* mpoExitAction;
    DeletableTree* mpoList;
    ScheduleElementWriter* mpoEditor;
    QPushButton* mpoApply;
    QPushButton* mpoCancel;
    QString msCurrentPath;
    int miEditIndex = -1;
    QHash<QTreeWidgetItem*, ScheduleElementPtr> mtElements;
    ScheduleElementPtr mpoDefaultElement;
};

#endif
