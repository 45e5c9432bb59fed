/*
 * Lists stores in a table and sends one request message for each chosen row. The request name
 * given to the constructor selects the wording, the message name and whether a confirmation may be
 * needed. After construction the table is the only record of the stores: sendCommandClicked()
 * reads the names back from the cells and the resync flag from the item data in column 0. Both the
 * send button and a double click end in that method.
 */
#include "ui/resyncvalidatedialog.h"

#include "ui/uipaths.h"

#include "baselibrary/msg.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllistnested.h"

#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>

namespace {

// These are the names the caller passes in as the request; the messages sent out carry different
// names, chosen in sendCommandClicked().
QString const RESYNC_REQUEST = QStringLiteral("ResyncRequest");
QString const VALIDATE_REQUEST = QStringLiteral("ValidateRequest");

// Cuts the name at the first '@': "alpha@site" gives "alpha", while a name without '@' comes back
// whole.
QString displayName(QString const& name)
{
    int const at = name.indexOf(QLatin1Char('@'));
    return at < 0 ? name : name.left(at);
}

} // namespace

// Each pointer in stores is dereferenced unchecked, so the list must hold no null entries; an
// empty list just gives an empty table. A request that is neither of the two known names leaves
// the button text and the window title unset.
ResyncValidateDialog::ResyncValidateDialog(QWidget* parent, QString const& request,
                                           QList<boost::shared_ptr<Stores>> const& stores,
                                           Quarn::MsgAddress const& target)
    : QDialog(parent), msRequest(request), moTarget(target)
{
    QString const images = imagesPath();
    moInSyncIcon = QIcon(images + QStringLiteral("/insyncbadge.png"));
    moNeedsResyncIcon = QIcon(images + QStringLiteral("/needsresyncbadge.png"));
    moResyncingIcon = QIcon(images + QStringLiteral("/resyncingbadge.png"));
    moValidatingIcon = QIcon(images + QStringLiteral("/validatingbadge.png"));
    mpoLabel = new QLabel(tr("Select stores:"), this);
    mpoTable = new QTableWidget(this);
    mpoSendButton = new QPushButton(this);
    mpoCancelButton = new QPushButton(tr("Cancel"), this);

    QString const machine = displayName(target.machine().fullName());
    if (request == VALIDATE_REQUEST) {
        mpoSendButton->setText(tr("Validate"));
        setWindowTitle(tr("Validate paths for %1").arg(machine));
    } else if (request == RESYNC_REQUEST) {
        mpoSendButton->setText(tr("Resynchronize"));
        setWindowTitle(tr("Resynchronize paths for %1").arg(machine));
    }
    resize(600, 300);

    mpoTable->setColumnCount(4);
    mpoTable->setHorizontalHeaderLabels({tr("Sync"), tr("Source Node"), tr("Store"), tr("Type")});
    mpoTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
    mpoTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    mpoTable->setShowGrid(false);
    mpoTable->setAlternatingRowColors(true);
    mpoTable->horizontalHeader()->setStretchLastSection(true);
    mpoTable->horizontalHeader()->setHighlightSections(false);
    mpoTable->verticalHeader()->setDefaultSectionSize(16);
    mpoTable->verticalHeader()->hide();
    mpoTable->setRowCount(static_cast<int>(stores.size()));
    for (int row = 0; row < stores.size(); ++row) {
        Stores const& store = *stores[row];
        auto* const state = new QTableWidgetItem();
        auto* const source = new QTableWidgetItem(store.sourceNode);
        auto* const name = new QTableWidgetItem(store.storeName);
        QString type;
        if (store.storeType == QLatin1String("Mirror"))
            type = tr("Mirror");
        else if (store.storeType == QLatin1String("Repository"))
            type = tr("Repository");
        auto* const kind = new QTableWidgetItem(type);
        bool selectable = true;
        bool flag = false;
        // The order decides which state wins. A store that is being resynchronised and also needs
        // it shows the resyncing icon, keeps flag false and cannot be selected.
        if (store.resyncing) {
            state->setIcon(moResyncingIcon);
            selectable = false;
        } else if (store.validating) {
            state->setIcon(moValidatingIcon);
            selectable = false;
        } else if (store.needsResync) {
            state->setIcon(moNeedsResyncIcon);
            flag = true;
        } else {
            state->setIcon(moInSyncIcon);
        }
        // The flag lives on the item, so it travels with its row when the table is sorted. After
        // sorting, a row number no longer matches an index in stores.
        state->setData(NEEDS_RESYNC_ROLE, flag);
        if (selectable) {
            // Setting the flags outright also drops the default editable flag; otherwise a double
            // click could open a cell editor instead of just sending the request.
            for (QTableWidgetItem* item : {state, source, name, kind})
                item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        } else {
            // The state cell stays enabled so that its icon is not drawn greyed out, while the
            // other cells of a busy row are. Without the selectable flag none of them can be
            // chosen.
            state->setFlags(Qt::ItemIsEnabled);
            for (QTableWidgetItem* item : {source, name, kind})
                item->setFlags(Qt::NoItemFlags);
        }
        mpoTable->setItem(row, 0, state);
        mpoTable->setItem(row, 1, source);
        mpoTable->setItem(row, 2, name);
        mpoTable->setItem(row, 3, kind);
    }
    for (int column = 0; column < 4; ++column)
        mpoTable->resizeColumnToContents(column);
    // Stable sorts from the least significant key: source, then store, then type.
    mpoTable->sortItems(3, Qt::AscendingOrder);
    mpoTable->sortItems(2, Qt::AscendingOrder);
    // This last sort has the highest rank. Rows (B, s1), (A, s2), (A, s1) become (A, s1), (B, s1),
    // (A, s2) after the store sort and (A, s1), (A, s2), (B, s1) here.
    mpoTable->sortItems(1, Qt::AscendingOrder);

    connect(mpoCancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(mpoSendButton, &QPushButton::clicked, this, &ResyncValidateDialog::sendCommandClicked);
    connect(mpoTable, &QTableWidget::itemDoubleClicked, this, &ResyncValidateDialog::onDoubleClicked);

    auto* const layout = new QGridLayout(this);
    layout->addWidget(mpoLabel, 0, 0);
    // The table covers grid rows 1 to 3 and all three columns, which is why the buttons sit in row
    // 4. Stretching column 0 pushes them to the right.
    layout->addWidget(mpoTable, 1, 0, 3, 3);
    layout->addWidget(mpoSendButton, 4, 1);
    layout->addWidget(mpoCancelButton, 4, 2);
    layout->setRowStretch(1, 1);
    layout->setColumnStretch(0, 1);
}

// Checks the target, then the selection, then asks for confirmation if needed, and only then
// sends. The first two checks return with the dialog still open, so the user can change the
// selection or cancel.
void ResyncValidateDialog::sendCommandClicked()
{
    bool const validate = msRequest == VALIDATE_REQUEST;
    bool const resync = msRequest == RESYNC_REQUEST;
    QString const word = validate ? tr("Validation") : resync ? tr("Resynchronization") : QString();
    QString const message = validate ? QStringLiteral("DistribValidate")
                            : resync ? QStringLiteral("DistribResync")
                                     : QString();
    if (!moTarget.isValid()) {
        QMessageBox::critical(this, tr("Error"),
                              tr("Failed to send %1 request because target address is unknown").arg(word));
        return;
    }
    // selectedItems() reports cells, not rows: two selected rows give eight items, which this loop
    // reduces to two row numbers.
    QList<int> rows;
    for (QTableWidgetItem* item : mpoTable->selectedItems()) {
        if (!rows.contains(item->row()))
            rows.append(item->row());
    }
    if (rows.isEmpty()) {
        QMessageBox::information(this, tr("No store selected"), tr("Please select a store to request %1").arg(word));
        return;
    }
    // The question is asked at most once, at the first selected row that needs no
    // resynchronisation, and the answer covers all such rows. With three rows selected and one
    // flagged, Yes sends three messages and No sends one. Any result other than Yes counts as No.
    bool force = false;
    if (resync) {
        for (int row : rows) {
            if (mpoTable->item(row, 0)->data(NEEDS_RESYNC_ROLE).toBool())
                continue;
            QMessageBox box(QMessageBox::Question, tr("Confirm Request"),
                            tr("A resynchronization is not required for some of the selected stores. Do you want to "
                               "resynchronize those stores anyway?"),
                            QMessageBox::Yes | QMessageBox::No, this);
            box.setDefaultButton(QMessageBox::NoButton);
            force = box.exec() == QMessageBox::Yes;
            break;
        }
    }
    for (int row : rows) {
        bool const flagged = mpoTable->item(row, 0)->data(NEEDS_RESYNC_ROLE).toBool();
        // Validation goes to every selected row. The empty message name of an unknown request
        // stops anything from being sent.
        if (!(validate || flagged || force) || message.isEmpty())
            continue;
        Quarn::XmlList body = Quarn::emptyXmlList();
        body.set(QStringLiteral("StoreType"), mpoTable->item(row, 3)->text(), Quarn::XmlList::eSetModify);
        body.set(QStringLiteral("SourceNode"), mpoTable->item(row, 1)->text(), Quarn::XmlList::eSetModify);
        body.set(QStringLiteral("StoreName"), mpoTable->item(row, 2)->text(), Quarn::XmlList::eSetModify);
        QTRACE(Quarn::eTraceApplication, TraceNormal, << "ResyncValidateDialog: sending" << message);
        Quarn::Msg(moTarget, message, body).send(true);
    }
    accept();
}

// Sends for the whole selection, not just the clicked row. The isSelected() test matters for busy
// rows: their state cell is enabled and so reports double clicks, but it cannot be selected.
void ResyncValidateDialog::onDoubleClicked(QTableWidgetItem* poItem)
{
    if (poItem && poItem->isSelected())
        sendCommandClicked();
}
