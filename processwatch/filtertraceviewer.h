#ifndef QUARN_PROCESSWATCH_FILTERTRACEVIEWER_H
#define QUARN_PROCESSWATCH_FILTERTRACEVIEWER_H

#include <QByteArray>
#include <QDialog>
#include <QString>

#include <cstdint>

class QPushButton;
class QTableWidget;
class QTimer;

namespace Quarn {

// The capture daemon's port messages as this window speaks them: a 24-byte
// little-endian header (sequence, command, status or wait, data length,
// reply buffer size), then the data.
struct FilterMessageS {
    static constexpr int HEADER_SIZE = 24;
    enum StatusE : std::uint32_t { eFailure = 0, eBufferTooSmall = 1, eNoData = 2, eSuccess = 3 };

    std::uint32_t muiCommand = 0;
    std::uint32_t muiStatus = 0;
    std::uint32_t muiLength = 0;

    static QByteArray request(std::uint32_t command, std::uint32_t wait, QByteArray const& data,
                              std::uint32_t replySize);
    // False when fewer than HEADER_SIZE bytes came.
    static bool read(QByteArray const& reply, FilterMessageS& header);
};

// The dialog that lists the capture daemon's debug lines as they come: every
// 100 milliseconds it connects to the daemon's debug port, reads the lines
// the daemon has (each request waits up to a second for the next one; at
// most 500 lines a poll, so that a busy daemon does not hold the window)
// and lets the port go again, so that another client may take it between
// polls. Each line is split at runs of blanks into its time stamp, its
// source (daemon, routine and line) and the first word of its text.
//
// Invariants: it polls only while it is shown (closing it stops the polls);
// one poll at a time. GUI thread only.
class WindowsFilterTraceViewer : public QDialog {
    Q_OBJECT

public:
    // The debug port lies in `portDirectory`.
    WindowsFilterTraceViewer(QWidget* parent, QString const& portDirectory);
    ~WindowsFilterTraceViewer() override;

    QTableWidget* table() const { return mpoTable; }
    QPushButton* saveButton() const { return mpoSave; }
    bool polling() const;

public Q_SLOTS:
    void getTrace();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void addLine(QByteArray const& line);

    QString msPortDirectory;
    QTableWidget* mpoTable;
    QPushButton* mpoClose;
    QPushButton* mpoSave;
    QTimer* mpoTimer;
    bool mbPolling = false;
};

} // namespace Quarn

#endif
