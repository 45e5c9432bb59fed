/*
 * Turns rrProgress messages into two labelled bars, one for the whole job and one for the current
 * item. A message must pass the cookie and controller checks; then each value it carries is
 * applied on its own, so a message may update just part of the panel. Sizes are applied before
 * done counts, since a size fixes both the bar's range and the unit in which the done count is
 * shown. Call setCookie() before setTotalSize(), because setting the cookie resets the panel.
 */
#include "ui/restoreprogresswidget.h"

#include "ui/guisettings.h"

#include "baselibrary/trace.h"

#include <QFontMetrics>
#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <boost/bind/bind.hpp>

#include <algorithm>

namespace {

unsigned long long const BAR_MAX = 2147483647ULL;

// The limit is applied before the cast, so a size of 3000000000 gives 2147483647 instead of
// overflowing int.
int barMaximum(unsigned long long size) { return static_cast<int>(std::min(size, BAR_MAX)); }

// The bar value of a done count: as it is while the bar holds the whole
// range, else scaled into the bar's range.
int barValue(QProgressBar const* bar, unsigned long long done, unsigned long long size)
{
    // A maximum below BAR_MAX means barMaximum() did not cut the size, so one step of the bar is
    // one byte.
    if (static_cast<unsigned long long>(bar->maximum()) < BAR_MAX)
        return static_cast<int>(done);
    if (size == 0)
        return 0;
    // With a size of 8000000000 and 2000000000 done, the share is 0.25 and the bar value
    // 536870911. The min below keeps the cast within int when done exceeds size.
    double const scaled = static_cast<double>(done) / static_cast<double>(size) * static_cast<double>(BAR_MAX);
    return static_cast<int>(std::min(scaled, static_cast<double>(BAR_MAX)));
}

// The settings hand out whole-text patterns; the delimiter is searched
// for inside a path.
QRegularExpression unanchored(QRegularExpression const& anchored)
{
    // Strips the wrapper that QRegularExpression::anchoredPattern() puts on: \A(?:X)\z becomes X.
    // A pattern without that wrapper is kept as it is, and the options are carried over in both
    // cases.
    QString text = anchored.pattern();
    QString const head = QStringLiteral("\\A(?:");
    QString const tail = QStringLiteral(")\\z");
    if (text.startsWith(head) && text.endsWith(tail))
        text = text.mid(head.size(), text.size() - head.size() - tail.size());
    return QRegularExpression(text, anchored.patternOptions());
}

// The double is for display; the bars and restoredBytes() work from the integer counts.
Quarn::ConvertableDataSize bytes(unsigned long long count)
{
    return Quarn::ConvertableDataSize(static_cast<double>(count), Quarn::ConvertableDataSize::eBytes);
}

} // namespace

// Adding the labels and bars to the layout makes them children of this widget, so the member
// pointers do not own them. No handler is registered here; that waits for addHandlers().
RestoreProgressWidget::RestoreProgressWidget()
    : mpoTotalLabel(new QLabel), mpoTotalBar(new QProgressBar), mpoCurNameLabel(new QLabel),
      mpoCurLabel(new QLabel), mpoCurBar(new QProgressBar)
{
    auto* const layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(tr("<b>Total</b>")));
    layout->addWidget(mpoTotalLabel);
    mpoTotalBar->setTextVisible(true);
    layout->addWidget(mpoTotalBar);
    layout->addWidget(mpoCurNameLabel);
    layout->addWidget(mpoCurLabel);
    mpoCurBar->setTextVisible(true);
    layout->addWidget(mpoCurBar);
    setMinimumWidth(600);
    setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);
}

// The handler is bound to the raw this pointer, so it is removed while the members it uses still
// exist.
RestoreProgressWidget::~RestoreProgressWidget() { moHandlers.removeAll(); }

void RestoreProgressWidget::addHandlers()
{
    moHandlers.add(QStringLiteral("rrProgress"),
                   Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                       boost::bind(&RestoreProgressWidget::handleProgressUpdate, this, boost::placeholders::_1))));
}

// A maximum of 0 makes Qt draw a busy bar until a size arrives. The cookie, controller and
// snapshot mode are kept. The raw sizes are kept too, but barValue() does not read them while the
// maximum is 0.
void RestoreProgressWidget::reset()
{
    moTotalSize = bytes(0);
    moTotalDone = bytes(0);
    mulDone = 0;
    moCurSize = bytes(0);
    moCurDone = bytes(0);
    mpoTotalBar->setMaximum(0);
    mpoCurBar->setMaximum(0);
    mpoCurNameLabel->setText(tr("<b>Preparing...</b>"));
    mpoTotalLabel->clear();
    mpoCurLabel->clear();
}

// From here on, messages carrying the previous job's cookie are refused. The reset also wipes the
// total size, so that has to be set afterwards.
void RestoreProgressWidget::setCookie(QString sCookie)
{
    msCookie = sCookie;
    reset();
}

// The unit that normalise() settles on is reused for the done figure in handleProgressUpdate(), so
// both halves of "%1 of %2" read in the same unit.
void RestoreProgressWidget::setTotalSize(qulonglong ulSize)
{
    muiTotalSize = ulSize;
    moTotalSize = bytes(ulSize);
    moTotalSize.normalise();
    mpoTotalBar->setMaximum(barMaximum(ulSize));
}

void RestoreProgressWidget::setSnapshotMode(bool bSnapshotMode)
{
    mpoTotalBar->setVisible(!bSnapshotMode);
    mbSnapshotMode = bSnapshotMode;
}

// Returns eMsgResultNotHandled on every path, even after the message has been used.
Quarn::MsgResult RestoreProgressWidget::handleProgressUpdate(Quarn::Msg const& msg)
{
    if (msg.getCookie() != msCookie) {
        QTRACE(Quarn::eTraceApplication, TraceTesting,
               << "Invalid cookie:" << msg.getCookie() << ", accepting cookie is" << msCookie);
        return Quarn::eMsgResultNotHandled;
    }
    if (!moController.isValid() || msg.source() != moController) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Progress refused from" << msg.source());
        return Quarn::eMsgResultNotHandled;
    }
    // Each getter call sets found back to true while passing its address, so one absent field does
    // not hide the next. The blocks below rely on the getter clearing it when the field is absent.
    bool found = false;
    bool const snapMode = msg.getBool(&(found = true), QStringLiteral("rrSnapMode"));
    if (found)
        setSnapshotMode(snapMode);
    unsigned long long const totalSize = msg.getUint64(&(found = true), QStringLiteral("rrProgressTotalSize"));
    if (found)
        setTotalSize(totalSize);
    unsigned long long const totalDone = msg.getUint64(&(found = true), QStringLiteral("rrProgressTotalDone"));
    if (found) {
        mulDone = totalDone;
        moTotalDone = bytes(totalDone);
        // In snapshot mode the total bar is hidden and the label shows no total, so the done
        // figure picks its own unit instead of following that of the total size.
        if (mbSnapshotMode) {
            moTotalDone.normalise();
            mpoTotalLabel->setText(tr("%1 restored").arg(moTotalDone.toString(), 0, QLatin1Char(' ')));
        } else {
            moTotalDone.convertUnits(moTotalSize.scale());
            mpoTotalLabel->setText(tr("%1 of %2")
                                       .arg(moTotalDone.toString(), 0, QLatin1Char(' '))
                                       .arg(moTotalSize.toString(), 0, QLatin1Char(' ')));
        }
        mpoTotalBar->setValue(barValue(mpoTotalBar, totalDone, muiTotalSize));
    }
    // Handled before the done count so that a message carrying both is scaled against the new
    // item's size and not the previous one's.
    unsigned long long const curSize = msg.getUint64(&(found = true), QStringLiteral("rrProgressCurSize"));
    if (found) {
        muiCurSize = curSize;
        moCurSize = bytes(curSize);
        moCurSize.normalise();
        mpoCurBar->setMaximum(barMaximum(curSize));
    }
    unsigned long long const curDone = msg.getUint64(&(found = true), QStringLiteral("rrProgressCurDone"));
    if (found) {
        moCurDone = bytes(curDone);
        moCurDone.convertUnits(moCurSize.scale());
        mpoCurLabel->setText(tr("%1 of %2")
                                 .arg(moCurDone.toString(), 0, QLatin1Char(' '))
                                 .arg(moCurSize.toString(), 0, QLatin1Char(' ')));
        mpoCurBar->setValue(barValue(mpoCurBar, curDone, muiCurSize));
    }
    QString const name = msg.getString(&(found = true), QStringLiteral("rrProgressCurName"));
    if (found) {
        QString shown;
        if (name.isEmpty()) {
            // A trailing separator of either kind marks a directory, whatever platform the console
            // runs on.
            shown = tr("Unknown file");
        } else if (name.endsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('\\'))) {
            shown = tr("Creating directory...");
        } else {
            shown = name;
            // Keeps what follows the last delimiter. If the delimiter matches "/",
            // "C:/data/report.txt" has its last match ending at 8, which leaves "report.txt".
            // Without a match, cut stays -1 and the whole name is shown.
            QRegularExpressionMatchIterator matches = unanchored(GuiSettings::dirDelimRegExp()).globalMatch(name);
            qsizetype cut = -1;
            while (matches.hasNext()) {
                QRegularExpressionMatch const match = matches.next();
                cut = match.capturedEnd();
            }
            if (cut >= 0)
                shown = name.mid(cut);
        }
        // The tooltip gets the text before it is shortened to fit the label.
        mpoCurNameLabel->setToolTip(shown);
        // A tenth of the width is left spare, because the metrics measure the label's own font
        // while the text is drawn bold.
        int const width = static_cast<int>(mpoCurNameLabel->width() * 0.9);
        QString const elided = mpoCurNameLabel->fontMetrics().elidedText(shown, Qt::ElideMiddle, width);
        mpoCurNameLabel->setText(QStringLiteral("<B>") + elided + QStringLiteral("</B>"));
    }
    return Quarn::eMsgResultNotHandled;
}
