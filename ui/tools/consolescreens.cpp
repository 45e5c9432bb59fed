// Renders the console's windows to PNG files so that a person can look at
// them: the main window on each of its pages, the password prompt, the
// settings dialog and the About box, written into the folder named on the
// command line. It runs as a standalone context over the home that
// QUARN_HOME names; no hub is needed.

#include "ui/aboutbox.h"
#include "ui/glowlist.h"
#include "ui/keldramgui.h"
#include "ui/mainwindow.h"
#include "ui/passworddialog.h"
#include "ui/settings.h"
#include "ui/uipaths.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>

#include <cstdio>

namespace {

bool save(QWidget* widget, QString const& folder, QString const& name)
{
    widget->show();
    QCoreApplication::processEvents();
    bool const saved = widget->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"), "PNG");
    std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(folder + QLatin1Char('/') + name + QStringLiteral(".png")));
    return saved;
}

QString fileName(QString title)
{
    return title.toLower().replace(QLatin1Char(' '), QLatin1Char('-'));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "Usage: consolescreens <folder>\n");
        return 2;
    }
    Quarn::FixedPath::initialize();
    QApplication::setStyle(QStringLiteral("windows"));
    QApplication application(argc, argv);
    QString const folder = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(folder))
        return 1;
    int result = 0;
    bool const ran = Quarn::Context::run(
        [&] {
            loadStyleSheet();
            MainWindow window(true);
            window.resize(1024, 768);
            for (int row = 0; row < window.navigation()->count(); ++row) {
                window.navigation()->setCurrentRow(row);
                int const number = window.currentPageNumber();
                if (!save(&window, folder, QStringLiteral("main-%1-%2").arg(number).arg(fileName(MainWindow::pageTitle(number)))))
                    result = 1;
            }
            PasswordDialog prompt;
            if (!save(&prompt, folder, QStringLiteral("password-prompt")))
                result = 1;
            Settings settings;
            if (!save(&settings, folder, QStringLiteral("settings")))
                result = 1;
            AboutBox about(QPixmap(imagesPath() + QStringLiteral("/about.png")), QStringLiteral("About Keldram"),
                           QStringLiteral("Quarn Keldram Ver 2.2.11698 RC0610\n2010-08-05 09:11:08"));
            if (!save(&about, folder, QStringLiteral("about")))
                result = 1;
        },
        Quarn::Context::eContextStandalone, 0, QStringLiteral("consolescreens"));
    return ran ? result : 1;
}
