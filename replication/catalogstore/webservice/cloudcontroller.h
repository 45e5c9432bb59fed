#ifndef REPLICATION_CATALOGSTORE_WEBSERVICE_CLOUDCONTROLLER_H
#define REPLICATION_CATALOGSTORE_WEBSERVICE_CLOUDCONTROLLER_H

#include "restoreclient/restoredirector/controller.h"

#include "baselibrary/threadcomms.h"

#include <QString>

// The restore controller of a cloud copy: a thread of the cloud service,
// child of one cloud writer, whose receiver is an in-process CloudReceiver
// thread. Each rrSettings from the writer is one batch: the settings go to
// the receiver, each rrReady becomes a MetaDataRestoreReq to the catalogue
// restore program of the named store's machine, and the receiver's
// rrStopped goes back to the writer unchanged; then the next rrSettings is
// taken. rrSettings and rrCancel are taken only from the writer, rrReady and
// rrStopped only from the receiver. Single-threaded: a batch runs inside
// the settings handler, every other handler inside its wait.
class CloudController : public Controller {
public:
    explicit CloudController(QString const& name);
    ~CloudController() override;

    void operator()() override;

protected:
    Quarn::MsgResult processSettings(Quarn::Msg const& msg) override;
    bool createReceiver() override;
    void doRestore() override;
    void restoreProgress(Quarn::Msg const& msg) override;
    void restoreStopped(Quarn::Msg const& msg) override;
    bool requestNewAgent(Quarn::XmlList const& body) override;
    Quarn::MsgAddress requestor() const override;

private:
    void run();

    Quarn::ThreadComms moComms;
    bool mbBatchDone = false;
};

#endif
