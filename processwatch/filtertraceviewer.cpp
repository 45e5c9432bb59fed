#include "processwatch/filtertraceviewer.h"

#include "replication/common/filterport.h"

#include <QGridLayout>
#include <QHideEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QtEndian>

namespace Quarn {

namespace {

int const POLL_MS = 100;
std::uint32_t const DEBUG_READ = 23;
std::uint32_t const DEBUG_WAIT_MS = 1000;
// A read waits in the daemon for up to a second; its answer may take longer.
long long const REPLY_WAIT_MS = 10000;
std::uint32_t const FIRST_BUFFER = 1024;
// No debug line is longer than this; a larger length is refused.
std::uint32_t const LARGEST_BUFFER = 1024 * 1024;
// A poll ends after this many lines, so that a busy daemon does not hold the
// window; the rest come with the next poll.
int const LINES_PER_POLL = 500;

void put32(QByteArray& bytes, std::uint32_t value)
{
    char out[4];
    qToLittleEndian(value, out);
    bytes.append(out, 4);
}

} // namespace

QByteArray FilterMessageS::request(std::uint32_t command, std::uint32_t wait, QByteArray const& data,
                                   std::uint32_t replySize)
{
    QByteArray bytes;
    put32(bytes, 0);
    put32(bytes, 0);
    put32(bytes, command);
    put32(bytes, wait);
    put32(bytes, static_cast<std::uint32_t>(data.size()));
    put32(bytes, replySize);
    return bytes + data;
}

bool FilterMessageS::read(QByteArray const& reply, FilterMessageS& header)
{
    if (reply.size() < HEADER_SIZE)
        return false;
    header.muiCommand = qFromLittleEndian<std::uint32_t>(reply.constData() + 8);
    header.muiStatus = qFromLittleEndian<std::uint32_t>(reply.constData() + 12);
    header.muiLength = qFromLittleEndian<std::uint32_t>(reply.constData() + 16);
    return true;
}

WindowsFilterTraceViewer::WindowsFilterTraceViewer(QWidget* parent, QString const& portDirectory)
    : QDialog(parent), msPortDirectory(portDirectory)
{
    mpoTable = new QTableWidget(0, 3, this);
    mpoClose = new QPushButton(tr("Close"), this);
    mpoSave = new QPushButton(tr("Save To File"), this);
    // Saving is not offered.
    mpoSave->setEnabled(false);
    mpoTimer = new QTimer(this);
    QGridLayout* const layout = new QGridLayout(this);
    layout->addWidget(mpoTable, 0, 0, 5, 3);
    layout->addWidget(mpoSave, 1, 4);
    layout->addWidget(mpoClose, 2, 4);
    connect(mpoClose, &QPushButton::clicked, this, &QDialog::accept);
    connect(mpoTimer, &QTimer::timeout, this, &WindowsFilterTraceViewer::getTrace);
    mpoTimer->start(POLL_MS);
}

WindowsFilterTraceViewer::~WindowsFilterTraceViewer() = default;

bool WindowsFilterTraceViewer::polling() const
{
    return mpoTimer->isActive();
}

void WindowsFilterTraceViewer::hideEvent(QHideEvent* event)
{
    // A closed viewer reads no more and holds the port no more.
    mpoTimer->stop();
    QDialog::hideEvent(event);
}

void WindowsFilterTraceViewer::addLine(QByteArray const& line)
{
    QList<QByteArray> const pieces = line.simplified().split(' ');
    int const row = mpoTable->rowCount();
    mpoTable->insertRow(row);
    for (int column = 0; column < 3; ++column) {
        QTableWidgetItem* const item =
            new QTableWidgetItem(column < pieces.size() ? QString::fromLatin1(pieces[column]) : QString());
        item->setFlags(Qt::ItemIsEnabled);
        mpoTable->setItem(row, column, item);
    }
}

void WindowsFilterTraceViewer::getTrace()
{
    if (mbPolling)
        return;
    mbPolling = true;
    FilterPort port;
    if (port.connect(msPortDirectory, QStringLiteral("QFilterDebug")) != FILTER_S_OK) {
        QMessageBox::critical(this, tr("Error"), tr("Cannot connect to filter debug port"), QMessageBox::Ok);
        mbPolling = false;
        return;
    }
    std::uint32_t size = FIRST_BUFFER;
    QByteArray reply;
    for (int lines = 0; lines < LINES_PER_POLL;) {
        std::uint32_t const result =
            port.send(FilterMessageS::request(DEBUG_READ, DEBUG_WAIT_MS, QByteArray(), size), &reply, size,
                      REPLY_WAIT_MS);
        if (result != FILTER_S_OK) {
            QMessageBox::critical(this, tr("Error"),
                                  result == FILTER_E_HANDLE ? tr("Filter has been unloaded")
                                                            : tr("Cannot communicate with filter"),
                                  QMessageBox::Ok);
            break;
        }
        FilterMessageS header;
        if (!FilterMessageS::read(reply, header))
            break;
        if (header.muiStatus == FilterMessageS::eBufferTooSmall &&
            header.muiLength <= LARGEST_BUFFER - FilterMessageS::HEADER_SIZE) {
            size = header.muiLength + FilterMessageS::HEADER_SIZE;
            continue;
        }
        if (header.muiStatus != FilterMessageS::eSuccess)
            break;
        QByteArray const data = reply.mid(FilterMessageS::HEADER_SIZE);
        qsizetype const end = data.indexOf('\0');
        addLine(end < 0 ? data : data.left(end));
        ++lines;
    }
    port.close();
    mbPolling = false;
}

} // namespace Quarn
