#ifndef QUARN_UI_TESTS_CONSOLETEST_H
#define QUARN_UI_TESTS_CONSOLETEST_H

// The console's test programs run under one QApplication on the offscreen
// platform. Each program defines prepareConsoleTests, called before the
// application is made (the place to set the suite's environment).

#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include <functional>

void prepareConsoleTests();

// Runs the event loop until `predicate` holds; false when it did not within
// `milliseconds`.
inline bool processUntil(std::function<bool()> const& predicate, int milliseconds = 30000)
{
    QDeadlineTimer const deadline(milliseconds);
    while (!predicate()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Answers the next modal dialogs as they open, from inside their own event
// loops: `answer` gets each dialog and closes it, and records what it saw.
class ModalAnswerer : public QObject {
public:
    explicit ModalAnswerer(std::function<bool(QWidget*)> answer) : moAnswer(std::move(answer))
    {
        moTimer.setInterval(10);
        QObject::connect(&moTimer, &QTimer::timeout, [this] {
            QWidget* const modal = QApplication::activeModalWidget();
            if (modal && modal->isVisible() && modal != mpoLast) {
                mpoLast = moAnswer(modal) ? nullptr : modal;
            }
        });
        moTimer.start();
    }

private:
    std::function<bool(QWidget*)> moAnswer;
    QWidget* mpoLast = nullptr;
    QTimer moTimer;
};

// Records each message box and answers it with its default button.
struct BoxRecorder {
    QStringList mtTexts;
    ModalAnswerer moAnswerer{[this](QWidget* modal) {
        auto* const box = qobject_cast<QMessageBox*>(modal);
        if (!box)
            return false;
        mtTexts << box->windowTitle() + QStringLiteral(": ") + box->text();
        box->accept();
        return true;
    }};
};

#endif
