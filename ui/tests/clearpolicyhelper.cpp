// A console for the tests that kill one in the middle of Clear Policy: it
// attaches to the hub of its environment, opens the main window on the
// saves folder there, prints "clearing" and runs Clear Policy, then prints
// "cleared" when it returns.
//   clearpolicy_helper

#include "ui/guisettings.h"
#include "ui/mainwindow.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"

#include <QApplication>
#include <QDir>

#include <cstdio>

int main(int argc, char** argv)
{
    Quarn::FixedPath::initialize();
    QApplication application(argc, argv);
    bool const ran = Quarn::Context::run(
        [] {
            GuiSettings::setMaster(Quarn::Context::machineName());
            QDir::setCurrent(Quarn::FixedPath::guiHome());
            MainWindow window(true);
            std::printf("clearing\n");
            std::fflush(stdout);
            window.clearPolicyDeployment();
            std::printf("cleared\n");
            std::fflush(stdout);
        },
        Quarn::Context::eContextAttached, 0, QStringLiteral("ClearPolicyHelper"));
    return ran ? 0 : 1;
}
