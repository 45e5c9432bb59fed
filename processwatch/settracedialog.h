#ifndef QUARN_PROCESSWATCH_SETTRACEDIALOG_H
#define QUARN_PROCESSWATCH_SETTRACEDIALOG_H

#include "baselibrary/sharedmemory.h"

#include <QDialog>
#include <QList>
#include <QPair>
#include <QString>

class QButtonGroup;
class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;

namespace Quarn {

// The modal dialog that sets the trace level of one trace module, or of all
// modules, in chosen processes by writing the level straight into each
// process's trace buffer, where the process reads it before every trace
// line. With exactly one process it shows the current level of the module
// chosen.
//
// Invariants: every trace buffer given stays mapped while the dialog lives;
// the level is always written to every buffer given, whichever process the
// process combo shows. GUI thread only.
class SetTraceDialog : public QDialog {
    Q_OBJECT

public:
    // `processes` holds (title, id text) pairs; `buffers` the trace-buffer
    // ids of the same processes in the same order.
    SetTraceDialog(QList<SharedMemoryId> const& buffers, QList<QPair<QString, QString>> const& processes,
                   QWidget* parent = nullptr);
    ~SetTraceDialog() override;

    QComboBox* processCombo() const { return mpoProcesses; }
    QComboBox* moduleCombo() const { return mpoModules; }
    QLabel* idValue() const { return mpoIdValue; }
    // The radio button of a level, 0 (Always) to 4 (Debug).
    QRadioButton* levelButton(int level) const { return mtLevels.value(level); }
    QPushButton* setButton() const { return mpoSet; }
    QPushButton* closeButton() const { return mpoClose; }

public Q_SLOTS:
    void setTraceLevel();
    void displayCurrentTrace(int iIndex);
    void processSelectionChanged(int iNewIndex);

private:
    QList<SharedMemoryUser> mtBufferUsers;
    QComboBox* mpoProcesses;
    QComboBox* mpoModules;
    QLabel* mpoIdValue;
    QList<QRadioButton*> mtLevels;
    QButtonGroup* mpoLevelGroup;
    QPushButton* mpoSet;
    QPushButton* mpoClose;
};

} // namespace Quarn

#endif
