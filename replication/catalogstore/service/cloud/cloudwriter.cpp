/*
 * Takes one batch at a time from the pool, passes it to a controller running on a thread of its
 * own, and reports the outcome back. handleDataPost unpacks the batch into the file, cloud and
 * application members, builds the settings from them and sends these on; the controller's answer
 * arrives later in handleStopped, which reads the same members for its report. mbBatchInHand spans
 * the time between the two, so a batch is answered once. Batches that cannot be used are logged
 * and discarded, while a failed send is reported as a failure.
 */
#include "replication/catalogstore/service/cloud/cloudwriter.h"

#include "replication/catalogstore/webservice/cloudcontroller.h"

#include "monitor/common/sendercheck.h"

#include "baselibrary/buffer.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/log.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllisttrace.h"

#include <QFileInfo>

#include <boost/make_shared.hpp>
#include <boost/thread.hpp>

using Quarn::Msg;
using Quarn::MsgResult;
using Quarn::XmlList;

#define CLOUDWRITER_TRACE(level, operands) QTRACE(Quarn::eTraceCatalogStore, level, operands)

namespace {

QString const SETTINGS = QStringLiteral("rrSettings");
QString const STOPPED = QStringLiteral("rrStopped");

void failedCheck(char const* what)
{
    CLOUDWRITER_TRACE(TraceAlways, << "Error: `" << what << "' failed.");
}

} // namespace

CloudWriter::CloudWriter(QString const& name) : Writer(name), mulSequence(0), mbBatchInHand(false) {}

CloudWriter::~CloudWriter() = default;

// The order of the fields is the format: type, file, cloud, application. extractBatch takes them
// in the same order, so a change here needs the same change there, and batches already queued on
// disk still have the old layout.
Quarn::Extent CloudWriter::batchRecord(AlignedPackBuffer& pack, QString const& file, QString const& cloud,
                                       QString const& app)
{
    pack.reset();
    pack.append(1u);
    pack.append(file);
    pack.append(cloud);
    pack.append(app);
    return pack.extent();
}

// The values fill the placeholders of the text in order, the first one %1s. Without a logging
// object the message is dropped.
void CloudWriter::log(QString const& text, QStringList const& values) const
{
    Quarn::Log* const logging = Quarn::Context::logging();
    if (logging == nullptr)
        return;
    logging->initialiseMessage(LOG_CATEGORY, eLogLevelFailure, Quarn::Log::Attributes()) << text;
    for (QString const& value : values)
        *logging << value;
    logging->sendMessage();
}

void CloudWriter::body()
{
    CLOUDWRITER_TRACE(TraceDebug, << "Starting cloud writer");
    if (!moComms.connect(Quarn::Log::eProxyThroughParent))
        return;
    initialize(CMStarting, eDoNotHonorHubShutdown);
    // Both handlers are in place before the controller starts, so neither a batch nor an answer
    // can arrive without a receiver.
    addMsgHandler(DATA_POST, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                                 [this](Msg const& msg) { return handleDataPost(msg); })));
    addMsgHandler(STOPPED, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                               [this](Msg const& msg) { return handleStopped(msg); })));
    QString const name = moComms.name() + QStringLiteral("_controller");
    auto const controller = boost::make_shared<CloudController>(name);
    // The lambda holds its own shared pointer to the controller, which keeps the object alive for
    // as long as its thread runs, even after this method has returned.
    auto const thread = boost::make_shared<boost::thread>([controller] { (*controller)(); });
    mpoController = boost::make_shared<Child>(thread, name, Child::eFreeze, Child::eDoNotShutdownOnExit);
    if (!addChild(mpoController) || !waitForReady(mpoController)) {
        CLOUDWRITER_TRACE(TraceAlways, << "Controller failed to go ready");
        log(QStringLiteral("Failed to start cloud writer"), {});
    } else {
        // Ready is announced only once the controller is. If the controller does not come up, the
        // wait is skipped and the method goes straight to the clean-up below.
        contextReady();
        CLOUDWRITER_TRACE(TraceVerbose, << "Cloud writer waiting for messages");
        ConditionDone done(*this);
        Msg::wait(done, -1);
    }
    // The handlers capture this, and are taken out before the connection is closed and the method
    // ends.
    removeMsgHandler(DATA_POST);
    removeMsgHandler(STOPPED);
    release();
    moComms.disconnect();
}

// Fills the three members as it goes, so that each log message can name what was read so far; type
// is written only on success. A false return means the batch cannot be used, and the caller
// discards it.
bool CloudWriter::extractBatch(unsigned& type, AlignedPackBuffer& batch)
{
    unsigned eventType = 0;
    if (!batch.take(eventType)) {
        CLOUDWRITER_TRACE(TraceAlways, << "Failed to extract cloud event type");
        failedCheck("bSuccess");
        log(QStringLiteral("Cloudwriter received corrupt cloud event, no event type"), {});
        return false;
    }
    QString name;
    if (!batch.take(name)) {
        CLOUDWRITER_TRACE(TraceAlways, << "Failed to extract event file name");
        failedCheck("bSuccess");
        log(QStringLiteral("Cloudwriter received corrupt cloud event, no event file"), {});
        return false;
    }
    // Only a plain name in the cloud events directory.
    QString const plain = QFileInfo(name).fileName();
    msEventFile = Quarn::FixedPath::catalogStoreCloudEvents() + QLatin1Char('/') + plain;
    // The name must equal its own last path component: "a.dat" passes, while "sub/a.dat" reduces
    // to "a.dat", differs and is refused. The file must also exist as a regular file, since
    // without it there is nothing to write.
    if (plain.isEmpty() || plain != name || !QFileInfo(msEventFile).isFile()) {
        CLOUDWRITER_TRACE(TraceAlways, << "Event file" << msEventFile << "Does not exist");
        failedCheck("bSuccess");
        log(QStringLiteral("Event file %1s does not exist, batch discarded."), {msEventFile});
        return false;
    }
    if (!batch.take(msCloud)) {
        CLOUDWRITER_TRACE(TraceAlways, << "Failed to extract cloud name, event file:" << msEventFile);
        failedCheck("bSuccess");
        log(QStringLiteral("Unable to write event batch to cloud, cloud name not provided. Batch discarded, event "
                           "file: %1s"),
            {msEventFile});
        return false;
    }
    if (!batch.take(msCloudApp)) {
        CLOUDWRITER_TRACE(TraceAlways, << "Failed to extract cloud application name, cloud:" << msCloud
                                       << "event file" << msEventFile);
        failedCheck("bSuccess");
        log(QStringLiteral("Unable to write event batch to cloud, application name not provided. Batch discarded. "
                           "Cloud: %1s, event file %2s"),
            {msCloud, msEventFile});
        return false;
    }
    type = eventType;
    return true;
}

bool CloudWriter::createSettings(XmlList& settings) const
{
    CLOUDWRITER_TRACE(TraceDebug, << "IN:" << "CloudWriter::createSettings");
    settings.set(QStringLiteral("rrMachine"), Quarn::Context::machineName().fullName(), XmlList::eSetModify);
    settings.set(QStringLiteral("rrCloud"), msCloud, XmlList::eSetModify);
    settings.set(QStringLiteral("rrCloudApp"), msCloudApp, XmlList::eSetModify);
    settings.set(QStringLiteral("rrDestination"), QStringLiteral("/"), XmlList::eSetModify);
    settings.set(QStringLiteral("rrSourceMap"), QStringLiteral("dummy"), XmlList::eSetModify);
    settings.set(QStringLiteral("rrCollisionMode"), 4, XmlList::eSetModify);
    settings.set(QStringLiteral("rrEventFile"), msEventFile, XmlList::eSetModify);
    CLOUDWRITER_TRACE(TraceDebug, << "OUT:" << "CloudWriter::createSettings" << "settings" << settings);
    return true;
}

// Reports the batch with a true result although nothing was written, so that it counts as dealt
// with and is not tried again: a batch that cannot be read would fail the same way each time. The
// status is 0, which has none of the bits that suspend a location.
void CloudWriter::discard()
{
    mbBatchInHand = false;
    XmlList extra;
    extra.clear();
    extra.set(QStringLiteral("cloud"), msCloud, XmlList::eSetModify);
    extra.set(QStringLiteral("app"), msCloudApp, XmlList::eSetModify);
    extra.set(QStringLiteral("status"), 0u, XmlList::eSetModify);
    finished(0, true, extra);
}

MsgResult CloudWriter::handleDataPost(Msg const& msg)
{
    CLOUDWRITER_TRACE(TraceDebug, << "IN:" << "CloudWriter::handleDataPost");
    // Comes before the members are cleared, so a message handled by deferred leaves the data of a
    // batch still in hand untouched.
    if (deferred(msg))
        return Quarn::eMsgResultHandled;
    // Cleared so that a batch failing halfway through extraction is not logged or reported with
    // the file, cloud or application of the one before it.
    msEventFile.clear();
    msCloud.clear();
    msCloudApp.clear();
    mbBatchInHand = true;
    if (!msg.rawData() || msg.rawData()->size() == 0) {
        CLOUDWRITER_TRACE(TraceAlways, << "Failed to extract event data");
        discard();
        return Quarn::eMsgResultHandled;
    }
    AlignedPackBuffer batch;
    batch.fromRawData(Quarn::Extent(msg.rawData()->data(), msg.rawData()->size()));
    unsigned type = 0;
    if (!extractBatch(type, batch)) {
        CLOUDWRITER_TRACE(TraceAlways, << "Failed to extract cloud batch settings");
        discard();
        return Quarn::eMsgResultHandled;
    }
    XmlList settings;
    settings.clear();
    // This is the type of the batch, not of the events in its file: batchRecord writes 1. The
    // branches that only trace leave the settings empty, and the check after the switch then
    // discards the batch.
    switch (type) {
    case 1:
    case 128:
    case 1024:
        CLOUDWRITER_TRACE(TraceDebug, << "version event");
        if (!createSettings(settings))
            CLOUDWRITER_TRACE(TraceAlways, << "Failed to create settings for restore to" << "cloud" << msCloud
                                           << "application" << msCloudApp << "event file" << msEventFile);
        break;
    case 2:
        CLOUDWRITER_TRACE(TraceAlways, << "Snapshot events not supported");
        break;
    case 0:
        CLOUDWRITER_TRACE(TraceAlways, << "Cloud writer got unexpected unknown event");
        break;
    default:
        CLOUDWRITER_TRACE(TraceAlways, << "Cloud writer got unexpected event" << type);
        break;
    }
    if (settings.isEmpty()) {
        log(QStringLiteral("Failed to start cloud backup, event file %1s, cloud %2s, aplication %3s.Batch has been "
                           "discarded"),
            {msEventFile, msCloud, msCloudApp});
        discard();
        return Quarn::eMsgResultHandled;
    }
    CLOUDWRITER_TRACE(TraceDebug, << "Sending settings to controller" << settings);
    mbProcessing = true;
    // A failed send is not the batch's fault, so it is reported as false with status 0: the pool
    // gives the batch back for another try without suspending the location. Both flags are taken
    // back first, since no answer will come for this batch.
    if (!mpoController->send(SETTINGS, settings, QString())) {
        mbProcessing = false;
        mbBatchInHand = false;
        XmlList extra;
        extra.clear();
        extra.set(QStringLiteral("cloud"), msCloud, XmlList::eSetModify);
        extra.set(QStringLiteral("app"), msCloudApp, XmlList::eSetModify);
        extra.set(QStringLiteral("status"), 0u, XmlList::eSetModify);
        finished(0, false, extra);
    }
    CLOUDWRITER_TRACE(TraceDebug, << "OUT:" << "CloudWriter::handleDataPost");
    return Quarn::eMsgResultHandled;
}

MsgResult CloudWriter::handleStopped(Msg const& msg)
{
    CLOUDWRITER_TRACE(TraceDebug, << "IN:" << "CloudWriter::handleStopped");
    // Only the writer's own controller may end a batch; a stop message from elsewhere is traced
    // and ignored, and the batch stays in hand.
    if (!mpoController || !SenderCheck::fromContext(msg, mpoController->address())) {
        CLOUDWRITER_TRACE(TraceAlways, << "Ignored" << msg.name() << "from" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    // A second stop for the same batch ends here, because the first one cleared the flag. Without
    // this check the batch would be reported twice.
    if (!mbBatchInHand) {
        CLOUDWRITER_TRACE(TraceAlways, << "rrStopped without a batch in hand");
        return Quarn::eMsgResultHandled;
    }
    mbBatchInHand = false;
    mbProcessing = false;
    bool const success = msg.get(QStringLiteral("rrStoppedSuccess"), false);
    unsigned status = 0;
    if (!msg.body().get(status, QStringLiteral("rrStoppedStatus")))
        status = 0;
    // Emptied first, so that an answer without an error list does not show the errors of the batch
    // before.
    moErrors = XmlList();
    msg.body().get(moErrors, QStringLiteral("rrStoppedErrors"));
    CLOUDWRITER_TRACE(TraceAlways, << "Batch errors" << moErrors);
    // Errors on single files are logged but do not change the result: the batch counts as the
    // controller's success flag says, even with a list of errors.
    if (!moErrors.isEmpty())
        log(QStringLiteral("Some files were not written to the cloud"), {});
    XmlList extra;
    extra.clear();
    extra.set(QStringLiteral("app"), msCloudApp, XmlList::eSetModify);
    extra.set(QStringLiteral("cloud"), msCloud, XmlList::eSetModify);
    // The pool tests this status when the result is false: with bit 0x04 or 0x20 set the location
    // is suspended as well. A missing status was read as 0 and so leads to a plain retry.
    extra.set(QStringLiteral("status"), status, XmlList::eSetModify);
    CLOUDWRITER_TRACE(TraceNormal, << "Batch" << mulSequence << "for cloud" << msCloud << "application" << msCloudApp
                                   << "written, result" << success << "status" << status);
    finished(mulSequence, success, extra);
    return Quarn::eMsgResultHandled;
}
