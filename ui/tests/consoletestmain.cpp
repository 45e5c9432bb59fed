/*
 * Fixes platform, time zone and locale in the environment before QApplication reads them, then
 * runs the tests.
 */
#include "ui/tests/consoletest.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("TZ", "UTC");
    qputenv("LC_ALL", "C.UTF-8");
    ::testing::InitGoogleTest(&argc, argv);
    prepareConsoleTests();
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
