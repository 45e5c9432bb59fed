#ifndef QUARN_UI_RESYNCVALIDATEDIALOG_H
#define QUARN_UI_RESYNCVALIDATEDIALOG_H

#include "ui/stores.h"

#include "baselibrary/msgaddress.h"

#include <QDialog>
#include <QIcon>
#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>

class QLabel;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;

// The stores a distributor feeds, listed for the administrator to choose
// which to resynchronise or validate. One row per store, sorted by source
// node, store and type; rows of stores being resynchronised or validated are
// shown but cannot be chosen. Column 0 carries, under role 62, whether the
// store needs a resynchronisation. Nothing is sent before the administrator
// confirms; one message per chosen store goes to moTarget, the distributor
// that sent the list. GUI thread only.
class ResyncValidateDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int NEEDS_RESYNC_ROLE = Qt::UserRole + 30;

    ResyncValidateDialog(QWidget* parent, QString const& request, QList<boost::shared_ptr<Stores>> const& stores,
                         Quarn::MsgAddress const& target);

    QTableWidget* table() const { return mpoTable; }
    QPushButton* sendButton() const { return mpoSendButton; }
    QPushButton* cancelButton() const { return mpoCancelButton; }

private Q_SLOTS:
    void sendCommandClicked();
    void onDoubleClicked(QTableWidgetItem* poItem);

private:
    QIcon moInSyncIcon;
    QIcon moNeedsResyncIcon;
    QIcon moResyncingIcon;
    QIcon moValidatingIcon;
    QLabel* mpoLabel;
    QTableWidget* mpoTable;
    QPushButton* mpoSendButton;
    QPushButton* mpoCancelButton;
    QString msRequest;
    Quarn::MsgAddress moTarget;
};

#endif
