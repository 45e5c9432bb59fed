#ifndef QUARN_UI_CONSOLEBOX_H
#define QUARN_UI_CONSOLEBOX_H

#include <QMessageBox>

// The console's critical message box. The title and text also go to
// standard error, so that a console started from a terminal or a script says
// why it ended. With QUARN_CONSOLE_BOXES set to "off" in the environment the
// box is not shown and its first button is taken as pressed (unattended runs
// and tests of the program itself).
QMessageBox::StandardButton criticalBox(QWidget* parent, QString const& title, QString const& text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok);

#endif
