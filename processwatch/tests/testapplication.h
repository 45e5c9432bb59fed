#ifndef QUARN_PROCESSWATCH_TESTS_TESTAPPLICATION_H
#define QUARN_PROCESSWATCH_TESTS_TESTAPPLICATION_H

#include <QApplication>

#include <cstdlib>

// One application object for the whole test program, on the offscreen
// platform; it lives until the process ends.
inline QApplication* testApplication()
{
    static QApplication* instance = nullptr;
    if (instance == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "processwatch_tests";
        static char* argv[] = {name, nullptr};
        instance = new QApplication(argc, argv);
    }
    return instance;
}

#endif
