/*
 * Runs the rules compiler, shows what it reports, and on success lets the user ask the node warden
 * to distribute the rules. Everything after the start is driven by messages: each handler checks
 * the sender, then a few flags that record how far the work has come. The distribute button opens
 * only after a good compile, and distribution messages count only once a request is out.
 */
#include "ui/compiledialog.h"

#include "ui/distributedcopies.h"
#include "ui/uipaths.h"
#include "ui/uitrace.h"

#include "baselibrary/context.h"
#include "baselibrary/processcreate.h"
#include "baselibrary/xmllist.h"

#include <QDateTime>
#include <QDateTimeEdit>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSizeGrip>
#include <QTextEdit>
#include <QVBoxLayout>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;

namespace {

QString const NODE_WARDEN = QStringLiteral("NodeWarden");
QString const ADDRESS = QStringLiteral("Address");

// A context of this machine: its address names this machine or none.
bool onThisMachine(MsgAddress const& address)
{
    // An address without a machine name counts as local.
    return address.machine().fullName().isEmpty() || address.machine() == Quarn::Context::machineName();
}

} // namespace

// Starts the compiler only after the other constructor has built the widgets and registered the
// handlers, as messages may come in during the start.
CompileDialog::CompileDialog(QWidget* parent) : CompileDialog(parent, DeferStartS{})
{
    startCompiler();
}

CompileDialog::CompileDialog(QWidget* parent, DeferStartS)
    : QDialog(parent), mpoOutput(new QTextEdit(this)), mpoDistributeButton(new QPushButton(tr("Distribute Rules"), this)),
      mpoCloseButton(new QPushButton(tr("Close"), this)), mpoDistributeNow(new QRadioButton(tr("Distribute now"), this)),
      mpoDistributeAt(new QRadioButton(tr("Distribute at"), this)), mpoDistributeTime(new QDateTimeEdit(this)),
      moNodeWarden(Quarn::Context::machineName(), NODE_WARDEN, NODE_WARDEN)
{
    setWindowTitle(tr("Compiler Results"));
    setSizeGripEnabled(true);
    mpoOutput->setReadOnly(true);
    mpoDistributeButton->setEnabled(false);
    mpoCloseButton->setDefault(true);
    mpoDistributeNow->setChecked(true);
    // A later distribution is not offered: the request never carries a time.
    mpoDistributeAt->setEnabled(false);
    QDateTime const now = QDateTime::currentDateTime();
    mpoDistributeTime->setMinimumDate(now.date());
    mpoDistributeTime->setMinimumTime(now.time());
    mpoDistributeTime->setDateTime(now);
    mpoDistributeTime->setEnabled(false);

    auto* const layout = new QVBoxLayout(this);
    layout->addWidget(mpoOutput);
    auto* const row = new QHBoxLayout;
    auto* const radios = new QVBoxLayout;
    radios->addWidget(mpoDistributeNow);
    radios->addWidget(mpoDistributeAt);
    row->addLayout(radios);
    row->addWidget(mpoDistributeTime);
    row->addWidget(mpoDistributeButton);
    row->addWidget(mpoCloseButton);
    layout->addLayout(row);

    connect(mpoDistributeButton, &QPushButton::clicked, this, &CompileDialog::distributeRules);
    connect(mpoCloseButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(mpoDistributeNow, &QRadioButton::toggled, this, &CompileDialog::distNowToggled);

    // Messages from the compiler go through addCompilerHandler, which can hold them back during
    // the start. The others need no such care, since they concern the distribution or the router.
    for (char const* name : {"RulesBuilderError", "RulesBuilderWarning", "RulesBuilderInformation"})
        addCompilerHandler(QString::fromLatin1(name), &CompileDialog::handleCompilerText);
    addCompilerHandler(QStringLiteral("RCFinished"), &CompileDialog::handleRCFinished);
    for (char const* name : {"RulesManagerError", "RulesManagerWarning", "RulesManagerInfo"})
        addHandler(QString::fromLatin1(name), &CompileDialog::handleRulesManagerText);
    addHandler(QStringLiteral("RDFinished"), &CompileDialog::handleRDFinished);
    addHandler(QStringLiteral("HubRtrProcessExitedPost"), &CompileDialog::handleProcessExited);
    addHandler(QStringLiteral("DistributeRulesReply"), &CompileDialog::handleDistributeRulesReply);
}

void CompileDialog::startCompiler()
{
    // A fast compiler may report while its start is still being answered:
    // what it says then is kept until its address is known.
    mbStartingCompiler = true;
    Quarn::ProcessCreate const compiler(Quarn::Context::machineName(), QStringLiteral("rulesbuilder"), QString(),
                                        QString(), QString());
    mbStartingCompiler = false;
    QList<std::pair<Handler, Msg>> const early = std::exchange(mtEarly, {});
    // Without a compiler there is no address to check against, so the messages kept during the
    // start are dropped.
    if (!compiler) {
        append(tr("Failed to start the rules compiler"));
        return;
    }
    // Must be set before the kept messages are replayed: their handlers compare the sender with
    // this address and would refuse them all. Those from another compiler are refused at this
    // point too.
    moCompilerAddress = compiler.address();
    append(tr("Rules compiler started"));
    for (auto const& [handler, msg] : early)
        (this->*handler)(msg);
    watchCompilerExit();
}

CompileDialog::~CompileDialog() = default;

// Asks the router to report when the compiler's process ends. handleProcessExited uses that to
// notice a compiler that died without sending RCFinished.
void CompileDialog::watchCompilerExit()
{
    Quarn::XmlList body;
    body.set(ADDRESS, moCompilerAddress.toXml(), Quarn::XmlList::eSetModify);
    Msg watch(MsgAddress(MsgAddress::Router), QStringLiteral("HubRtrRegisterNotifyOnExitPost"), body,
              Quarn::eMsgDoNotCompress);
    watch.send(false);
}

void CompileDialog::addHandler(QString const& name, Handler handler)
{
    moHandlers.add(name, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                             [this, handler](Msg const& msg) { return (this->*handler)(msg); })));
}

void CompileDialog::addCompilerHandler(QString const& name, Handler handler)
{
    moHandlers.add(name, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([this, handler](Msg const& msg) {
                             if (!mbStartingCompiler)
                                 return (this->*handler)(msg);
                             // The handler is stored with the message so that startCompiler can
                             // replay them in order. The message is reported as not handled,
                             // because it is not yet known whether it comes from this dialog's
                             // compiler.
                             mtEarly.append({handler, msg});
                             return Quarn::eMsgResultNotHandled;
                         })));
}

void CompileDialog::append(QString const& text)
{
    mpoOutput->append(text);
    // Scrolls to the end so that the newest line stays in view.
    mpoOutput->verticalScrollBar()->setValue(mpoOutput->verticalScrollBar()->maximum());
}

QStringList CompileDialog::outputLines() const
{
    return mpoOutput->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool CompileDialog::fromCompiler(Msg const& msg) const
{
    // False until the address is known, so no message passes as the compiler's before then.
    return moCompilerAddress.isValid() && msg.source() == moCompilerAddress;
}

bool CompileDialog::fromNodeWarden(Msg const& msg) const
{
    return msg.source().group() == NODE_WARDEN && onThisMachine(msg.source());
}

MsgResult CompileDialog::handleCompilerText(Msg const& msg)
{
    if (!fromCompiler(msg))
        return Quarn::eMsgResultNotHandled;
    append(msg.get(QStringLiteral("RulesBuilderText"), QString()));
    return Quarn::eMsgResultHandled;
}

MsgResult CompileDialog::handleRCFinished(Msg const& msg)
{
    // Only the first finish message counts; a repeat cannot open the distribute button again.
    if (!fromCompiler(msg) || mbCompilerFinished)
        return Quarn::eMsgResultNotHandled;
    // A message without a status counts as a failed compile, which leaves the button disabled.
    bool const status = msg.get(QStringLiteral("RCFinishedStatus"), false);
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Compiler Finished with exit status " << status);
    if (status)
        mpoDistributeButton->setEnabled(true);
    mbCompilerFinished = true;
    return Quarn::eMsgResultHandled;
}

MsgResult CompileDialog::handleRulesManagerText(Msg const& msg)
{
    // Texts from the warden are shown only while a distribution asked for by this dialog is on, so
    // output of other distributions stays out.
    if (!mbDistributionRequested || !fromNodeWarden(msg))
        return Quarn::eMsgResultNotHandled;
    append(msg.get(QStringLiteral("RulesManagerText"), QString()));
    return Quarn::eMsgResultHandled;
}

MsgResult CompileDialog::handleRDFinished(Msg const& msg)
{
    if (!mbDistributionRequested || !fromNodeWarden(msg))
        return Quarn::eMsgResultNotHandled;
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Distribution Finished");
    return Quarn::eMsgResultHandled;
}

// Accepts the notice only from this machine's router and only for the compiler's own address. An
// exit after RCFinished is the normal end and changes nothing; an exit before it means the
// compiler broke off, so the button is shut and the user told.
MsgResult CompileDialog::handleProcessExited(Msg const& msg)
{
    if (msg.source().id() != MsgAddress::Router || !onThisMachine(msg.source()))
        return Quarn::eMsgResultNotHandled;
    MsgAddress const ended(msg.get(ADDRESS, Quarn::XmlList()));
    if (!moCompilerAddress.isValid() || !(ended == moCompilerAddress))
        return Quarn::eMsgResultNotHandled;
    QTRACE(Quarn::eTraceApplication, TraceVerbose, << "Process" << ended << "has exited");
    if (!mbCompilerFinished) {
        mpoDistributeButton->setEnabled(false);
        append(tr("Fatal error, compiler exited abnormally"));
    }
    return Quarn::eMsgResultHandled;
}

MsgResult CompileDialog::handleDistributeRulesReply(Msg const& msg)
{
    // Once a distribution has started, further replies are refused, so the distributed copies are
    // saved just once.
    if (!mbDistributionRequested || mbDistributionStarted || !fromNodeWarden(msg))
        return Quarn::eMsgResultNotHandled;
    bool const result = msg.get(QStringLiteral("Result"), false);
    if (result) {
        mbDistributionStarted = true;
        // What the node manager now distributes is what the working files
        // say: they become the distributed copies.
        if (saveDistributedCopies(uiSavesPath()))
            Q_EMIT distributed();
        return Quarn::eMsgResultHandled;
    }
    // Cleared before the message box opens, because the box runs an event loop of its own: a
    // second reply arriving meanwhile is then refused instead of opening another box.
    mbDistributionRequested = false;
    QMessageBox::information(this, tr("Distribution status"),
                             tr("Distribution failed to start\n%1")
                                 .arg(msg.get(QStringLiteral("String"), QStringLiteral("Unknown"))));
    return Quarn::eMsgResultHandled;
}

void CompileDialog::distributeRules()
{
    // Disabled at once so that a second click cannot send a second request.
    mpoDistributeButton->setEnabled(false);
    // Raised before the send so that an answer cannot arrive while the handlers still refuse it.
    // If the send fails it is taken back.
    mbDistributionRequested = true;
    Msg request(moNodeWarden, QStringLiteral("DistributeRulesRequest"), Quarn::XmlList(), Quarn::eMsgDoNotCompress);
    if (!request.send(false)) {
        mbDistributionRequested = false;
        append(tr("Failed to send request to Node Manager"));
    }
}

void CompileDialog::distNowToggled(bool bChecked)
{
    // The time field follows the opposite of "Distribute now". As the other radio button is
    // disabled, the user cannot uncheck this one and the field stays closed.
    mpoDistributeTime->setEnabled(!bChecked);
}
