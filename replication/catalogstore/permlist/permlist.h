#ifndef REPLICATION_CATALOGSTORE_PERMLIST_PERMLIST_H
#define REPLICATION_CATALOGSTORE_PERMLIST_PERMLIST_H

#include "baselibrary/rawfile.h"
#include "baselibrary/trace.h"
#include "platform/atomicfile.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QtEndian>

#include <cstring>
#include <type_traits>

// A list of 4-byte values mirrored in a file: the values one after another,
// little-endian, with no header, count or padding. The in-memory list is
// authoritative for the running process; file failures are traced only.
//
// A save replaces the file whole (a temporary file beside it, synced and
// renamed over it), so a crash in the middle of a save leaves the list as the
// previous save wrote it. The open file is the one under the path since the
// last save. A list that is empty when destroyed leaves no file. One thread.


template <typename T>
class PermList {
    static_assert(sizeof(T) == 4 && std::is_trivially_copyable_v<T>, "PermList holds 4-byte values");

public:
    PermList() = default;
    PermList(PermList const&) = delete;
    PermList& operator=(PermList const&) = delete;

    ~PermList()
    {
        if (!moFile)
            return;
        if (mtList.isEmpty()) {
            moFile.deleteOnClose();
            QFile::remove(msPath + QStringLiteral(".lock"));
        }
        moFile.close();
    }

    void open(QString const& path)
    {
        QTRACE(Quarn::eTraceTemplate, TraceVerbose, << "Permlist, opening file:" << path);
        msPath = path;
        moFile.close();
        if (QFile::exists(path)) {
            if (moFile.open(path, Quarn::RawFile::eReadWrite))
                load();
            else
                QTRACE(Quarn::eTraceTemplate, TraceAlways, << "Permlist, cannot open" << path);
        } else if (!moFile.create(path, Quarn::RawFile::eReadWrite)) {
            QTRACE(Quarn::eTraceTemplate, TraceAlways, << "Permlist, cannot create" << path);
        }
    }

    void load()
    {
        QTRACE(Quarn::eTraceTemplate, TraceDebug, << "Permlist load");
        mtList.clear();
        unsigned char bytes[4];
        while (moFile && moFile.read(bytes, 4) == 4) {
            quint32 const value = qFromLittleEndian<quint32>(bytes);
            T item;
            std::memcpy(&item, &value, 4);
            mtList.append(item);
        }
        QTRACE(Quarn::eTraceTemplate, TraceVerbose, << "Loaded" << mtList.size() << "entries");
    }

    bool save()
    {
        QTRACE(Quarn::eTraceTemplate, TraceVerbose, << "Permlist, save list size" << mtList.size());
        if (msPath.isEmpty())
            return false;
        QByteArray bytes(static_cast<qsizetype>(mtList.size()) * 4, '\0');
        for (qsizetype i = 0; i < mtList.size(); ++i) {
            quint32 value = 0;
            std::memcpy(&value, &mtList[i], 4);
            qToLittleEndian<quint32>(value, bytes.data() + i * 4);
        }
        unsigned error = 0;
        bool saved = false;
        {
            Quarn::Platform::FileLock const lock(msPath);
            saved = lock.isLocked() && Quarn::Platform::replaceFile(msPath, bytes, 0640, error);
        }
        if (!saved) {
            QTRACE(Quarn::eTraceTemplate, TraceAlways, << "Permlist, save failed" << msPath << error);
            return false;
        }
        // The name now holds a new file: keep that one open.
        moFile.close();
        if (!moFile.open(msPath, Quarn::RawFile::eReadWrite))
            QTRACE(Quarn::eTraceTemplate, TraceAlways, << "Permlist, cannot reopen" << msPath);
        return true;
    }

    QList<T>& list() { return mtList; }
    QList<T> const& list() const { return mtList; }
    QString const& path() const { return msPath; }

private:
    QList<T> mtList;
    Quarn::RawFile moFile;
    QString msPath;
};



#endif
