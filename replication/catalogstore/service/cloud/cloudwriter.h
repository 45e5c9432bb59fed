#ifndef REPLICATION_CATALOGSTORE_SERVICE_CLOUD_CLOUDWRITER_H
#define REPLICATION_CATALOGSTORE_SERVICE_CLOUD_CLOUDWRITER_H

#include "replication/catalogstore/service/writer.h"
#include "replication/common/alignedpackbuffer.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/msg.h"
#include "baselibrary/xmllist.h"

#include <QString>

#include <boost/shared_ptr.hpp>

#include <cstdint>

// One writer thread of the cloud pool. It owns a cloud restore controller
// thread (which owns the receiver) for its whole life; each batch the pool
// hands it ("ThreadDataPost": the batch record) becomes the settings of one
// cloud copy sent to the controller, and the controller's rrStopped becomes
// the ThreadFinishedPost of that batch. A batch that cannot be started (no
// record, an unreadable record, a missing batch file, an event type without
// settings) is answered at once as done, so the pool hands out the next
// one; the writer stays up. rrStopped is taken only from its controller.
// Everything runs on the writer's thread.
class CloudWriter : public Writer {
public:
    static inline QString const LOG_CATEGORY = QStringLiteral("Cloud Storage");

    explicit CloudWriter(QString const& name);
    ~CloudWriter() override;

    bool commitAll() override { return true; }

    // Reads a batch record: event type, batch-file name, cloud, application.
    // The file must exist in the cloud events directory. False (with the
    // system-log entry of the missing value) otherwise.
    bool extractBatch(unsigned& type, AlignedPackBuffer& batch);
    // The seven restore settings of the batch in hand.
    bool createSettings(Quarn::XmlList& settings) const;

    // The batch record the cloud service queues.
    static Quarn::Extent batchRecord(AlignedPackBuffer& pack, QString const& file, QString const& cloud,
                                     QString const& app);

    QString const& eventFile() const { return msEventFile; }
    QString const& cloud() const { return msCloud; }
    QString const& cloudApp() const { return msCloudApp; }

protected:
    void body() override;
    Quarn::MsgResult handleDataPost(Quarn::Msg const& msg) override;
    Quarn::MsgResult handleStopped(Quarn::Msg const& msg);

private:
    void log(QString const& text, QStringList const& values) const;
    // Answers the batch in hand without a copy: it is dropped.
    void discard();

    boost::shared_ptr<Quarn::ChildManager::Child> mpoController;
    QString msEventFile;
    QString msCloud;
    QString msCloudApp;
    std::uint64_t mulSequence;
    Quarn::XmlList moErrors;
    bool mbBatchInHand;
};

#endif
