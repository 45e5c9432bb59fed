#ifndef REPLICATION_CATALOGSTORE_SERVICE_FILESERVICEREC_H
#define REPLICATION_CATALOGSTORE_SERVICE_FILESERVICEREC_H

#include "replication/catalogstore/service/servicerec.h"

#include "baselibrary/msg.h"
#include "baselibrary/pagedlist.h"
#include "baselibrary/rawfile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <cstdint>

// A key's work queue plus its event file: an append-only list of event
// records that the service thread fills and, to close a batch, renames into
// a batch file in the same directory (so the move is atomic) before it opens
// a new, empty event file. The batch file is then named in a queue item.
//
// The event file, miEventCount (the records in the open file) and mbValid
// belong to the service thread. After a rename that failed, the event file
// is reopened where it is, without truncation: its records stay, are
// counted again, and appends go on behind them.
template <typename K>
class FileServiceRec : public ServiceRec<K> {
public:
    static constexpr unsigned EVENT_PAGE_SIZE = 32768;
    static constexpr unsigned EVENT_SORT_SIZE = 16777216;

    FileServiceRec(QString const& rsQueuePath, QString const& rsEventPath, K const& rKey,
                   Quarn::PagedList::CompareFunction const& compare, Quarn::PagedList::EqualFunction const& equal)
        : ServiceRec<K>(rsQueuePath, rKey), moCompare(compare), moEqual(equal), msEventPath(rsEventPath),
          miEventCount(0)
    {
        bool const loaded = loadEventFile(compare, equal, false);
        this->mbValid = loaded && this->mbValid;
        SERVICEREC_TRACE(TraceDebug, << "Store started with" << this->availableCount() << "queued events");
    }

    // Opens the event file: emptied with bTruncate, otherwise its records
    // are counted and appending continues behind them.
    virtual bool loadEventFile(Quarn::PagedList::CompareFunction const& compare,
                               Quarn::PagedList::EqualFunction const& equal, bool bTruncate)
    {
        SERVICEREC_TRACE(TraceDebug, << "IN:"
                                     << "FileServiceRec<unsigned int>::loadEventFile"
                                     << "file:" << msEventPath);
        bool const exists = QFileInfo::exists(msEventPath);
        miEventCount = 0;
        // The open list writes its buffered records when it closes: close it
        // before the file is emptied, not after.
        mpoEventList.reset();
        if (exists && bTruncate) {
            Quarn::RawFile file;
            if (!file.open(msEventPath, Quarn::RawFile::eReadWrite)) {
                SERVICEREC_TRACE(TraceAlways, << "Failed to open file" << msEventPath << "for truncation");
            } else {
                if (!file.truncate(0, true))
                    SERVICEREC_TRACE(TraceAlways, << "Failed to truncate file" << msEventPath);
                file.close();
            }
        }
        // Each record reaches the file as it is written: the event it holds
        // is given back to the channel once filed, so a record kept only in
        // the page would be lost with the process.
        mpoEventList.reset(new Quarn::PagedList(compare, equal, EVENT_PAGE_SIZE, EVENT_SORT_SIZE, msEventPath, true));
        if (!*mpoEventList) {
            SERVICEREC_TRACE(TraceAlways, << "Failed to open or create event file" << msEventPath);
            return false;
        }
        if (!bTruncate) {
            if (exists) {
                if (!mpoEventList->setPositionStart()) {
                    SERVICEREC_TRACE(TraceAlways, << "Failed to position event file" << msEventPath);
                    return false;
                }
                Quarn::Extent record;
                while (mpoEventList->read(record))
                    ++miEventCount;
                if (mpoEventList->lastError() != Quarn::PagedList::eErrorEnd) {
                    SERVICEREC_TRACE(TraceAlways, << "Failed to read to end of event file" << msEventPath);
                    return false;
                }
            }
            if (!mpoEventList->setPositionEnd()) {
                SERVICEREC_TRACE(TraceAlways, << "Failed to position existing event file" << msEventPath << "to end");
                return false;
            }
        }
        SERVICEREC_TRACE(TraceDebug, << "Event file" << msEventPath << "loaded");
        return true;
    }

    // Closes the batch: the event file moves by a rename into rsDirPath
    // under a fresh batch-file name (returned, without directory) and an
    // empty event file is opened in its place.
    virtual bool churnEventFile(QString& rsNewName, QString const& rsDirPath, std::uint64_t instance,
                                QString const& rsPrefix)
    {
        SERVICEREC_TRACE(TraceDebug, << "IN:churnEventFile");
        QString const oldPath = mpoEventList ? mpoEventList->path() : msEventPath;
        QString const name = tmpFileName(rsDirPath, instance, rsPrefix);
        mpoEventList.reset();
        if (!QFile::rename(oldPath, rsDirPath + QLatin1Char('/') + name)) {
            SERVICEREC_TRACE(TraceAlways, << "Failed to rename snapshot event file " << oldPath << " to " << name
                                          << "store id: " << this->keyString());
            // The list was closed for the rename: take the file up again as
            // it stands, so its records are kept and appends go on.
            this->mbValid = loadEventFile(moCompare, moEqual, false);
            return false;
        }
        int const count = miEventCount;
        reopenEventFile();
        SERVICEREC_TRACE(TraceTesting, << "Snapshot event file for key" << this->keyString() << "instance" << instance
                                       << "has been renamed to" << name << ", contains" << count << "events");
        miEventCount = 0;
        rsNewName = name;
        return true;
    }

    virtual QString fileKeyString() const = 0;

    // A batch-file name not yet used in rsDirPath; a name already taken
    // waits for the next second's stamp.
    QString tmpFileName(QString const& rsDirPath, std::uint64_t instance, QString const& rsPrefix)
    {
        if (!QFileInfo(rsDirPath).isAbsolute())
            SERVICEREC_TRACE(TraceAlways, << "Error: `"
                                          << "QFileInfo(rsDirPath).isAbsolute()"
                                          << "' failed.");
        for (;;) {
            QString const stamp = QDateTime::currentDateTime().toString(QStringLiteral("ddMMyyyy_hhmmss"));
            QString const head = rsPrefix.isEmpty() ? QStringLiteral("eventfiletmp_") : rsPrefix + QLatin1Char('_');
            QString const name =
                head + fileKeyString() + QLatin1Char('_') + QString::number(instance) + QLatin1Char('.') + stamp;
            QString const path = rsDirPath + QLatin1Char('/') + name;
            SERVICEREC_TRACE(TraceDebug, << "consider file" << path);
            if (!QFileInfo::exists(path))
                return name;
            Quarn::Msg::wait(1);
        }
    }

    // A new, empty event file at msEventPath; its result becomes mbValid.
    bool reopenEventFile()
    {
        this->mbValid = loadEventFile(moCompare, moEqual, true);
        return this->valid();
    }

    boost::shared_ptr<Quarn::PagedList> eventList() const { return mpoEventList; }
    QString const& eventPath() const { return msEventPath; }

protected:
    boost::shared_ptr<Quarn::PagedList> mpoEventList;
    Quarn::PagedList::CompareFunction moCompare;
    Quarn::PagedList::EqualFunction moEqual;
    QString msEventPath;

public:
    int miEventCount;
};

#endif
