#include "logkeeper/readhandler.h"

#include "baselibrary/context.h"
#include "baselibrary/packbuffer.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"
#include "logkeeper/flatfilter.h"
#include "logkeeper/internalsender.h"
#include "logkeeper/logfields.h"
#include "logkeeper/logkeepermessages.h"
#include "logkeeper/memberhandler.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>

#include <boost/make_shared.hpp>

namespace {

// NotifyReady.
unsigned int const CONTEXT_FLAGS = 2;
int const CONNECT_ATTEMPTS = 5;
int const CONNECT_PAUSE_SECONDS = 2;
unsigned int const SECONDS_PER_DAY = 86400;

QString const ITEM_FORCED_LIVE = QStringLiteral("ForcedLive");
QString const ITEM_TO_DATE = QStringLiteral("ToDate");
QString const ITEM_LOG_FILTER = QStringLiteral("LogFilter");
QString const ITEM_SEARCH_ITEM = QStringLiteral("SearchItem");
QString const ITEM_FIELD_NAME = QStringLiteral("FieldName");
QString const ITEM_COMPARATOR = QStringLiteral("Comparator");
QString const ITEM_DATA_TYPE = QStringLiteral("DataType");
QString const ITEM_FIELD_VALUE = QStringLiteral("FieldValue");
QString const ITEM_MAX_RESULTS = QStringLiteral("MaxResults");
QString const ITEM_RETURN_FIELD = QStringLiteral("ReturnField");
QString const ITEM_REQUIRED_FIELD = QStringLiteral("RequiredField");
QString const ITEM_REASON = QStringLiteral("Reason");

QString const REASON_SUCCESS = QStringLiteral("LogKeeperSuccess");
QString const REASON_NO_MATCH = QStringLiteral("LogKeeperNoMatchFound");
QString const REASON_ERROR_GETTING = QStringLiteral("LogKeeperErrorGettingLog");
QString const REASON_ERROR_SEARCHING = QStringLiteral("LogKeeperErrorSearchingDb");
QString const REASON_CHANGING = QStringLiteral("LogKeeperChanging filter");

unsigned long long number(QString const& text)
{
    bool ok = false;
    unsigned int const value = text.toUInt(&ok);
    return ok ? value : 0;
}

bool unknownComparator(unsigned int comparator)
{
    QTRACE(Quarn::eTraceApplication, TraceAlways, << "don't know how to process this comparator" << comparator);
    return false;
}

} // namespace

bool ReadHandler::ConditionAck::done()
{
    if (!mbDone && (moHandler.moAck.isValid() || moHandler.state() == CMStopping))
        mbDone = true;
    return mbDone;
}

void ReadHandler::ConditionAck::reset()
{
    MsgCondition::reset();
    moHandler.moAck = Quarn::Msg();
}

ReadHandler::ReadHandler(Quarn::ThreadComms const& comms, boost::shared_ptr<Reader> const& reader, unsigned int port,
                         Quarn::MsgAddress const& keeper, QString const& savesDirectory)
    : moComms(comms), mpoReader(reader),
      msIndexPath(savesDirectory + QLatin1Char('/') + LogKeeperMessages::INDEX_NAME + QLatin1Char('/')),
      moKeeper(keeper), mbReadyForLive(true), mbChangingFilter(false), mbAwaitingAck(false),
      mpoIndex(boost::make_shared<Quarn::LuceneComm>()), muiPort(port), moOptions(LogFields::options())
{
}

ReadHandler::~ReadHandler() = default;

void ReadHandler::run()
{
    bool const ran = Quarn::Context::run(
        [this] {
            if (!moComms.connect(Quarn::Log::eProxyUnchanged))
                return;
            initialize(CMStarting, eHonorHubShutdown);
            addMsgHandler(LogKeeperMessages::CHANGE_FILTER_POST, memberHandler(this, &ReadHandler::handleChangeFilter));
            addMsgHandler(LogKeeperMessages::REQUEST_RETURN_FIELDS,
                          memberHandler(this, &ReadHandler::handleReturnFields));
            addMsgHandler(LogKeeperMessages::INTERNAL_LIVE_LOG, memberHandler(this, &ReadHandler::handleLiveLog));
            Quarn::MsgHandlerPointer const ack = memberHandler(this, &ReadHandler::handleAck);
            addMsgHandler(LogKeeperMessages::ACKED, ack);
            addMsgHandler(LogKeeperMessages::CANCEL_GET_LOG, ack);
            mpoDone = std::make_unique<ConditionDone>(*this);
            bool connected = false;
            for (int attempt = 0; attempt < CONNECT_ATTEMPTS && state() != CMStopping; ++attempt) {
                connected = mpoIndex->connect(*mpoDone, moOptions, muiPort, false);
                if (connected)
                    break;
                QTRACE(Quarn::eTraceApplication, TraceVerbose,
                       << "cannot connect to lucene. Wait 2 seconds and try again");
                Quarn::Msg::wait(*mpoDone, CONNECT_PAUSE_SECONDS);
            }
            if (connected) {
                addPeer(boost::make_shared<Child>(QStringLiteral("Reader"), mpoReader->requestor(),
                                                  Child::eDoNotWaitForExit, Child::eDoNotFreeze,
                                                  Child::eShutdownOnExit),
                        true);
                contextReady();
                moSelect.fieldOptions(moOptions);
                moSelect.addIndexList(Quarn::LuceneComm::OPEN_SEARCH, QStringList{msIndexPath});
                moQueryWriter.setFieldOptions(moOptions);
                QDir const index(msIndexPath);
                if (index.exists() && !index.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
                    mpoReader->send(LogKeeperMessages::START_READER_REPLY, Quarn::XmlList(), QString());
                } else {
                    QTRACE(Quarn::eTraceApplication, TraceAlways, << "no index exists to read");
                    Quarn::XmlList body;
                    body.set(ITEM_REASON, REASON_ERROR_GETTING, Quarn::XmlList::eSetCreate);
                    mpoReader->send(LogKeeperMessages::FINISHED_SENDING_MESSAGES, body, QString());
                }
                ConditionDone done(*this);
                Quarn::Msg::wait(done, -1);
                mpoIndex->disconnect(false);
            }
            release();
            moComms.disconnect();
        },
        Quarn::Context::eContextAttached, CONTEXT_FLAGS, moComms.name());
    if (!ran)
        moComms.failed();
}

Quarn::MsgResult ReadHandler::handleReturnFields(Quarn::Msg const& msg)
{
    if (!InternalSender::sameContext(msg.source(), mpoReader->requestor()))
        return Quarn::eMsgResultHandled;
    mtReturnFields.clear();
    mtRequiredFields.clear();
    Quarn::XmlList const body = msg.body();
    for (Quarn::XmlListIterator item = body.first(); !item.isNull(); item.next()) {
        if (item.type() != Quarn::XmlList::eTypeString)
            continue;
        QString const value = item.getString();
        if (value.isEmpty())
            continue;
        if (item.name() == ITEM_RETURN_FIELD)
            mtReturnFields.append(value);
        else if (item.name() == ITEM_REQUIRED_FIELD)
            mtRequiredFields.append(value);
    }
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult ReadHandler::handleChangeFilter(Quarn::Msg const& msg)
{
    if (!InternalSender::sameContext(msg.source(), mpoReader->requestor()))
        return Quarn::eMsgResultHandled;
    bool const forcedLive = msg.get(ITEM_FORCED_LIVE, false);
    QDate const toDate = QDate::fromString(msg.get(ITEM_TO_DATE, QString()), Qt::ISODate);
    QString reason = REASON_SUCCESS;
    bool gone = false;
    if (mbChangingFilter) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Already changing filter");
        reason = REASON_CHANGING;
    } else {
        mbChangingFilter = true;
        moLiveBuffer.clear();
        ConditionAck acknowledged(*this);
        // The new filter is in place before the reader goes live and before
        // the first index call, whose wait hands live records in: matched
        // against the writer of an earlier filter, or the empty writer of a
        // reader's first change, which passes every record, they would
        // reach this viewer though its filter refuses them.
        Quarn::XmlList const filter = msg.getXmlList(nullptr, ITEM_LOG_FILTER);
        moQueryWriter.reset();
        for (Quarn::XmlListIterator item = filter.first(); !item.isNull(); item.next()) {
            if (item.name() != ITEM_SEARCH_ITEM || item.type() != Quarn::XmlList::eTypeList)
                continue;
            Quarn::XmlList const search = item.getXmlList();
            QueryTerm term;
            search.get(term.luceneName, ITEM_FIELD_NAME);
            unsigned int comparator = 0;
            unsigned int dataType = 0;
            search.get(comparator, ITEM_COMPARATOR);
            search.get(dataType, ITEM_DATA_TYPE);
            term.comparator = static_cast<QueryComparatorE>(comparator);
            term.dataType = static_cast<int>(dataType);
            QStringList values;
            for (Quarn::XmlListIterator value = search.first(); !value.isNull(); value.next()) {
                if (value.name() == ITEM_FIELD_VALUE && value.type() == Quarn::XmlList::eTypeString)
                    values.append(value.getString());
            }
            if (!values.isEmpty())
                term.value = values;
            moQueryWriter.addTerm(term);
        }
        if (FlatFilter::isFlat(msg.body())) {
            for (QueryTerm const& term : FlatFilter::terms(msg.body()))
                moQueryWriter.addTerm(term);
        }
        moQueryWriter.findMatchingTerms();
        unsigned int maximum = 0;
        filter.get(maximum, ITEM_MAX_RESULTS);
        moQueryWriter.maximumResults(maximum);
        moQueryWriter.setReturnFields(mtReturnFields);
        moQueryWriter.setSort(LogFields::SEQUENCE_NUMBER, Quarn::LuceneComm::SORT_REVERSE);
        moQueryWriter.createCommand();
        mpoReader->setLive(!toDate.isValid() || toDate >= QDate::currentDate() || forcedLive);
        do {
            if (!mpoIndex->indexSelect(*mpoDone, moSelect, true) ||
                mpoIndex->lastStatus() != Quarn::LuceneComm::eStatusSuccess) {
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "error opening index");
                reason = REASON_ERROR_GETTING;
                break;
            }
            if (!msg.getCookie().isEmpty())
                mpoReader->setCookie(msg.getCookie());
            Quarn::LuceneComm::Reply search;
            if (!mpoIndex->indexSearch(*mpoDone, moQueryWriter.command()) ||
                !mpoIndex->commandReply(*mpoDone, search) || search.status() != Quarn::LuceneComm::eStatusSuccess) {
                QTRACE(Quarn::eTraceApplication, TraceAlways, << "failed to search index");
                reason = REASON_ERROR_SEARCHING;
                mpoIndex->indexClose(*mpoDone, true);
                break;
            }
            if (search.matches() == 0) {
                reason = REASON_NO_MATCH;
                mpoIndex->indexClose(*mpoDone, true);
                break;
            }
            while (mpoIndex->searchResultsLeft(*mpoDone, search) > 0) {
                QList<Quarn::LuceneComm::Reply> page;
                if (!mpoIndex->searchResultList(*mpoDone, page, search, false))
                    continue;
                if (page.isEmpty()) {
                    QTRACE(Quarn::eTraceApplication, TraceAlways,
                           << "Got " << search.matches() << " matches but no records");
                    reason = REASON_ERROR_GETTING;
                    break;
                }
                Quarn::PackBuffer packed;
                Quarn::Results::pack(packed, page);
                acknowledged.reset();
                mbAwaitingAck = true;
                mpoReader->postPage(packed.messageBuffer());
                Quarn::Msg::wait(acknowledged, -1);
                mbAwaitingAck = false;
                if (!moAck.isValid()) {
                    gone = true;
                    break;
                }
                bool const cancelled = moAck.name() == LogKeeperMessages::CANCEL_GET_LOG;
                acknowledged.reset();
                if (cancelled)
                    break;
            }
            mpoIndex->indexClose(*mpoDone, true);
        } while (false);
        mbChangingFilter = false;
    }
    Quarn::XmlList body;
    body.set(ITEM_REASON, reason, Quarn::XmlList::eSetCreate);
    mpoReader->send(LogKeeperMessages::FINISHED_SENDING_MESSAGES, body, QString());
    if (gone) {
        shutdownNow();
        return Quarn::eMsgResultHandled;
    }
    if (moLiveBuffer.resultCount() > 0) {
        mbReadyForLive = false;
        sendLiveBuffer();
    } else {
        mbReadyForLive = true;
    }
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult ReadHandler::handleAck(Quarn::Msg const& msg)
{
    if (!InternalSender::sameContext(msg.source(), mpoReader->requestor()))
        return Quarn::eMsgResultHandled;
    if (mbAwaitingAck) {
        moAck = msg;
        return Quarn::eMsgResultHandled;
    }
    if (mbChangingFilter)
        return Quarn::eMsgResultHandled;
    if (moLiveBuffer.resultCount() > 0)
        sendLiveBuffer();
    else
        mbReadyForLive = true;
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult ReadHandler::handleLiveLog(Quarn::Msg const& msg)
{
    if (!InternalSender::from(msg, moKeeper))
        return Quarn::eMsgResultHandled;
    Quarn::Results records;
    if (!msg.rawData() || !records.unpack(msg.rawData()))
        return Quarn::eMsgResultHandled;
    for (Quarn::Results::Result const& record : records) {
        if (!matches(record))
            continue;
        moLiveBuffer.add(record);
        if (!mbChangingFilter && mbReadyForLive) {
            mbReadyForLive = false;
            sendLiveBuffer();
        }
    }
    return Quarn::eMsgResultHandled;
}

void ReadHandler::sendLiveBuffer()
{
    mpoReader->postLive(moLiveBuffer);
    moLiveBuffer.clear();
}

bool ReadHandler::matches(Quarn::Results::Result const& record) const
{
    int tested = 0;
    for (Quarn::Results::Field const& field : record) {
        for (QueryTerm const& term : moQueryWriter.termsForField(field.name())) {
            ++tested;
            if (term.comparator == eComparatorPresent)
                continue;
            bool passed = false;
            for (QVariant const& value : QueryWriter::termValues(term.value)) {
                if (value.isValid() &&
                    passes(field.value(), value.toString(), static_cast<unsigned int>(term.dataType),
                           static_cast<unsigned int>(term.comparator))) {
                    passed = true;
                    break;
                }
            }
            if (!passed)
                return false;
        }
    }
    return tested >= moQueryWriter.termCount();
}

bool ReadHandler::passes(QString const& field, QString const& value, unsigned int dataType, unsigned int comparator)
{
    switch (dataType) {
    case 1:
    case 3:
    case 4:
        switch (comparator) {
        case 1:
            return field.compare(value, Qt::CaseInsensitive) == 0;
        case 2:
            return field.compare(value, Qt::CaseInsensitive) != 0;
        case 5:
            return field.startsWith(value, Qt::CaseInsensitive);
        default:
            return unknownComparator(comparator);
        }
    case 9:
        switch (comparator) {
        case 1:
            return field.contains(value, Qt::CaseInsensitive);
        case 2:
            return !field.contains(value, Qt::CaseInsensitive);
        default:
            return unknownComparator(comparator);
        }
    case 2:
    case 7:
    case 8:
    case 10: {
        unsigned long long const f = number(field);
        unsigned long long const v = number(value);
        switch (comparator) {
        case 1:
            return dataType == 2 ? v <= f && f < v + SECONDS_PER_DAY : f == v;
        case 2:
            return dataType == 2 ? f < v || f >= v + SECONDS_PER_DAY : f != v;
        case 3:
            return f >= v;
        case 4:
            return f <= v;
        default:
            return unknownComparator(comparator);
        }
    }
    default:
        return false;
    }
}
