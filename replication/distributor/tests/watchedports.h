#ifndef REPLICATION_DISTRIBUTOR_TESTS_WATCHEDPORTS_H
#define REPLICATION_DISTRIBUTOR_TESTS_WATCHEDPORTS_H

#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

// A port reader or collector whose reports (trace and system log texts) the
// test sees; the reports list is guarded by its own lock, since the reader's
// thread reports while the test looks.
template <class Base>
class Watched : public Base {
public:
    using Base::Base;

    bool saw(QString const& piece) const
    {
        std::lock_guard<std::mutex> lock(moLock);
        return sawLocked(piece);
    }

    // Waits up to `seconds` for a report that contains `piece`: a thread may
    // report after the message the test waited for.
    bool waitSaw(QString const& piece, int seconds) const
    {
        std::unique_lock<std::mutex> lock(moLock);
        return moReported.wait_for(lock, std::chrono::seconds(seconds), [&] { return sawLocked(piece); });
    }

    QString all() const
    {
        std::lock_guard<std::mutex> lock(moLock);
        return mtReports.join(QLatin1Char('\n'));
    }

protected:
    void report(QString const& text) override
    {
        {
            std::lock_guard<std::mutex> lock(moLock);
            mtReports.append(text);
        }
        moReported.notify_all();
    }

private:
    bool sawLocked(QString const& piece) const
    {
        for (QString const& text : mtReports) {
            if (text.contains(piece))
                return true;
        }
        return false;
    }

    mutable std::mutex moLock;
    mutable std::condition_variable moReported;
    QStringList mtReports;
};

// Rules that capture opens, creations, writes and closes under every mount
// point in sync mode, with the data.
inline std::string const& syncRules()
{
    static std::string const text = [] {
        std::string rules = "$3\n";
        int id = 1;
        for (char const* operation : {"open", "create", "write", "close"})
            rules += "[" + std::to_string(id++) + "]\naction=log_changed_and_data\npath=*/\noperation=" + operation +
                     "\nmode=sync\n";
        return rules;
    }();
    return text;
}

#endif
