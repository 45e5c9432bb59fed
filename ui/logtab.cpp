/*
 * Fills the tab with one restore log viewer, a child that Qt deletes with it, passes the viewer's
 * status texts on as the tab's own, and sends an empty one on activation.
 */
#include "ui/logtab.h"

#include "ui/restorelogmsgviewer.h"

#include "baselibrary/fixedpath.h"

#include <QHBoxLayout>

LogTab::LogTab()
    : mpoViewer(new RestoreLogMsgViewer(Quarn::FixedPath::config() + QStringLiteral("/restorelogfields.cfg"), QString(),
                                        4, this))
{
    auto* const layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mpoViewer);
    connect(mpoViewer, &RestoreLogMsgViewer::statusChanged, this, &LogTab::statusChanged);
}

LogTab::~LogTab() = default;

void LogTab::initialise()
{
    // The log name is the cookie of the viewer's reader exchange.
    mpoViewer->msCookie = QStringLiteral("RestoreLogViewer");
    // Follows the cookie, so that initialise() already finds it set.
    mpoViewer->initialise();
}

void LogTab::activate() { Q_EMIT statusChanged(QString()); }
