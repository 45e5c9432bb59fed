#include "ui/logadminfunc.h"

#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/trace.h"

#include <QComboBox>
#include <QDateTimeEdit>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

LogAdmin::LogAdmin(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(tr("Log Admin Function"));
    mpoAction = new QComboBox(this);
    mpoAction->addItem(tr("Select action..."));
    mpoDate = new QDateTimeEdit(this);
    mpoDate->setCalendarPopup(true);
    mpoConfirm = new QPushButton(tr("Confirm"), this);
    mpoConfirm->setDefault(true);
    mpoCancel = new QPushButton(tr("Cancel"), this);
    auto* const layout = new QGridLayout(this);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(new QLabel(tr("Choose action"), this), 1, 1);
    layout->addWidget(mpoAction, 1, 2, 1, 3);
    layout->addWidget(new QLabel(tr("From date and older:"), this), 2, 1);
    layout->addWidget(mpoDate, 2, 2, 1, 3);
    layout->addWidget(mpoConfirm, 8, 3);
    layout->addWidget(mpoCancel, 8, 4);
    connect(mpoAction, &QComboBox::currentIndexChanged, this, &LogAdmin::changeAction);
    connect(mpoDate, &QDateTimeEdit::dateTimeChanged, this, &LogAdmin::changeDate);
    connect(mpoConfirm, &QPushButton::clicked, this, &LogAdmin::confirmClicked);
    connect(mpoCancel, &QPushButton::clicked, this, &QDialog::reject);
    mpoAction->addItem(tr("Purge"), QStringLiteral("Purge"));
    mpoDate->setDateTime(QDateTime(QDate::currentDate().addDays(-14), QTime(0, 0, 0)));
    // The editor starts on the same value when today is its default: make
    // sure the date went through changeDate.
    changeDate(mpoDate->dateTime());
}

LogAdmin::~LogAdmin() = default;

void LogAdmin::changeDate(QDateTime oDate)
{
    msPurgeDate = QString::number(oDate.toSecsSinceEpoch());
}

void LogAdmin::changeAction(int iNewAction)
{
    if (iNewAction > 0) {
        msAction = mpoAction->itemData(iNewAction).toString();
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "AdminFunc: action" << msAction << "specified");
    } else {
        msAction.clear();
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "AdminFunc: no action specified");
    }
}

void LogAdmin::confirmClicked()
{
    if (msAction.isEmpty()) {
        QMessageBox::critical(this, tr("Purge Logs"), tr("No action has been selected."));
    } else {
        QMessageBox box(QMessageBox::Question, tr("Confirm..."),
                        tr("This will remove all log messages and report information up to the time "
                           "specified.\n\nAre you sure you wish to continue?"),
                        QMessageBox::NoButton, this);
        QPushButton* const ok = box.addButton(tr("OK"), QMessageBox::AcceptRole);
        box.addButton(tr("Cancel"), QMessageBox::RejectRole);
        box.setSizeGripEnabled(false);
        box.exec();
        if (box.clickedButton() == ok) {
            if (acceptConfirm())
                accept();
            else
                QMessageBox::critical(this, tr("Purge Logs"), tr("The purge request could not be sent."));
        }
    }
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "AdminFunc: exited confirmClicked()");
}

bool LogAdmin::acceptConfirm()
{
    if (msAction.isEmpty()) {
        QTRACE(Quarn::eTraceApplication, TraceVerbose, << "AdminFunc: no action selected");
        return false;
    }
    Quarn::XmlList body;
    Quarn::Msg message(Quarn::MsgAddress(QStringLiteral("LogKeeper"), QString()), msAction, body);
    if (msAction == QLatin1String("Purge"))
        message.set(QStringLiteral("PurgeBeforeDate"), msPurgeDate, Quarn::XmlList::eSetModify);
    if (!message.isValid()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "AdminFunc: invalid message constructed");
        return false;
    }
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "AdminFunc: sending" << msAction);
    // Without an attached context there is no link to the log keeper.
    if (Quarn::Context::current() == nullptr || !Quarn::Context::isValid() || !message.send()) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "AdminFunc: purge request not sent");
        return false;
    }
    return true;
}
