#ifndef QUARN_UI_COMPILEDIALOG_H
#define QUARN_UI_COMPILEDIALOG_H

#include "baselibrary/managemsghandlers.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"

#include <QDialog>
#include <QList>

#include <utility>

class QDateTimeEdit;
class QPushButton;
class QRadioButton;
class QTextEdit;

// The window in which the saved work files become rules: it starts the
// rules compiler on this machine through the local hub, shows what it
// reports, and on success lets the administrator hand the new rules to the
// node manager for distribution, showing the rules manager's lines too.
//
// Compiler messages count only from the compiler context this dialog
// started (moCompilerAddress); those that arrive while it is still being
// started, before its address is known, are kept and offered once it is.
// Rules-manager messages only from the local
// node manager's contexts, exit notices only from the local router: a
// message of those names from anyone else changes nothing. "Distribute
// Rules" is enabled only between the compiler's successful end report and
// its press. The working files are copied to the distributed folder, and
// distributed() emitted, only once the node manager has said the
// distribution started. GUI thread only; the handlers live as long as the
// dialog.
class CompileDialog : public QDialog {
    Q_OBJECT
public:
    explicit CompileDialog(QWidget* parent = nullptr);
    ~CompileDialog() override;

    QTextEdit* output() const { return mpoOutput; }
    QPushButton* distributeButton() const { return mpoDistributeButton; }
    QPushButton* closeButton() const { return mpoCloseButton; }
    QRadioButton* distributeNow() const { return mpoDistributeNow; }
    QRadioButton* distributeAt() const { return mpoDistributeAt; }
    QDateTimeEdit* distributeTime() const { return mpoDistributeTime; }
    Quarn::MsgAddress const& compilerAddress() const { return moCompilerAddress; }
    bool compilerFinished() const { return mbCompilerFinished; }
    // The output as plain text, one line per report.
    QStringList outputLines() const;

Q_SIGNALS:
    void distributed();

public Q_SLOTS:
    void distributeRules();
    void distNowToggled(bool bChecked);

protected:
    // For a subclass that starts the compiler from its own constructor, with
    // startCompiler, so that its own watchCompilerExit runs.
    struct DeferStartS {};
    CompileDialog(QWidget* parent, DeferStartS);
    // Starts the compiler, takes what it said while starting and watches its
    // exit. Run once.
    void startCompiler();
    // Asks the local router to report the compiler's exit; run once its
    // address is known. A compiler already gone is reported at once.
    virtual void watchCompilerExit();

private:
    void append(QString const& text);
    using Handler = Quarn::MsgResult (CompileDialog::*)(Quarn::Msg const&);
    void addHandler(QString const& name, Handler handler);
    // A handler of the compiler's messages: while the compiler is being
    // started, what arrives is kept for it.
    void addCompilerHandler(QString const& name, Handler handler);
    bool fromCompiler(Quarn::Msg const& msg) const;
    bool fromNodeWarden(Quarn::Msg const& msg) const;
    Quarn::MsgResult handleCompilerText(Quarn::Msg const& msg);
    Quarn::MsgResult handleRCFinished(Quarn::Msg const& msg);
    Quarn::MsgResult handleRulesManagerText(Quarn::Msg const& msg);
    Quarn::MsgResult handleRDFinished(Quarn::Msg const& msg);
    Quarn::MsgResult handleProcessExited(Quarn::Msg const& msg);
    Quarn::MsgResult handleDistributeRulesReply(Quarn::Msg const& msg);

    QTextEdit* mpoOutput;
    QPushButton* mpoDistributeButton;
    QPushButton* mpoCloseButton;
    QRadioButton* mpoDistributeNow;
    QRadioButton* mpoDistributeAt;
    QDateTimeEdit* mpoDistributeTime;
    Quarn::MsgAddress moCompilerAddress;
    Quarn::MsgAddress moNodeWarden;
    bool mbCompilerFinished = false;
    bool mbStartingCompiler = false;
    // The compiler's messages that came while it was being started, with
    // the handler each was for, in arrival order.
    QList<std::pair<Handler, Quarn::Msg>> mtEarly;
    bool mbDistributionRequested = false;
    bool mbDistributionStarted = false;
    Quarn::ManageMsgHandlers moHandlers;
};

#endif
