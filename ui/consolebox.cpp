/*
 * Puts every message on standard error and in the trace before deciding whether a box appears, so
 * the text is kept even when the environment suppresses the box.
 */
#include "ui/consolebox.h"

#include "baselibrary/trace.h"

#include <cstdio>

QMessageBox::StandardButton criticalBox(QWidget* parent, QString const& title, QString const& text,
                                        QMessageBox::StandardButtons buttons)
{
    QByteArray const line = (QStringLiteral("keldram: ") + title + QStringLiteral(": ") + text).toUtf8();
    std::fprintf(stderr, "%s\n", line.constData());
    std::fflush(stderr);
    QTRACE(Quarn::eTraceApplication, TraceAlways, << "UI: box" << title << text);
    if (qEnvironmentVariable("QUARN_CONSOLE_BOXES") == QLatin1String("off")) {
        // Each button is a single bit and the scan starts at the lowest: Ok | Cancel (0x400 |
        // 0x400000) gives Ok.
        for (unsigned bit = QMessageBox::FirstButton; bit <= QMessageBox::LastButton; bit <<= 1) {
            if (buttons & bit)
                return static_cast<QMessageBox::StandardButton>(bit);
        }
        return QMessageBox::NoButton;
    }
    return QMessageBox::critical(parent, title, text, buttons);
}
