#ifndef QUARN_UI_TESTS_FOCUSTEST_H
#define QUARN_UI_TESTS_FOCUSTEST_H

// Keyboard-order checks: a window holding a line edit before and one after
// the widget under test, and Tab or Backtab pressed on the focused widget.

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

struct FocusWindow {
    QWidget moWindow;
    QLineEdit* mpoBefore;
    QLineEdit* mpoAfter;

    explicit FocusWindow(QWidget* tested) : mpoBefore(new QLineEdit), mpoAfter(new QLineEdit)
    {
        auto* const layout = new QVBoxLayout(&moWindow);
        layout->addWidget(mpoBefore);
        layout->addWidget(tested);
        layout->addWidget(mpoAfter);
        moWindow.show();
        QApplication::setActiveWindow(&moWindow);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&moWindow));
    }

    // Presses Tab (or Backtab) on the focused widget; the widget that has
    // the focus afterwards.
    static QWidget* press(bool forward)
    {
        // Widgets placed since the last press are shown by the event loop.
        QCoreApplication::processEvents();
        QWidget* const focused = QApplication::focusWidget();
        EXPECT_NE(focused, nullptr);
        if (!focused)
            return nullptr;
        if (forward)
            QTest::keyClick(focused, Qt::Key_Tab);
        else
            QTest::keyClick(focused, Qt::Key_Backtab, Qt::ShiftModifier);
        return QApplication::focusWidget();
    }
};

#endif
