#include "baselibrary/trace.h"

// Placeholder: statements are skipped until the trace buffer is in place.

namespace Quarn {

thread_local Trace* Trace::spoThreadTrace = nullptr;

QString TraceErrorCode::getErrorText() const { return QString(); }

Trace::Trace()
    : mbArmed(false), mbBusy(false), muiProcessId(0), muiFormat(0), muiModule(0), muiRecordId(0),
      meLevel(TraceAlways), muiSourceLine(0), msIndent(QStringLiteral(" ")), meFileType(eTraceFileText),
      muiLinesInFile(0), muiFileCounter(0), muiLinesPerFile(0), muiFilesToKeep(0), mpucBuffer(nullptr),
      muiBufferSize(0), muiInstance(0), muiSequence(0), muiWritePosition(0), muiCursor(0), muiCheckpoint(0),
      muiPreviousLength(0), muiMaximumBudget(0), muiBudget(0), matPrivateBuffer{}
{
    spoThreadTrace = this;
}

Trace::~Trace()
{
    if (spoThreadTrace == this)
        spoThreadTrace = nullptr;
}

bool Trace::doTrace(unsigned, TraceLevelE) { return false; }
Trace& Trace::entry(int, char const*, unsigned) { return *this; }
Trace& Trace::flush() { return *this; }
Trace& Trace::operator<<(char const*) { return *this; }
Trace& Trace::operator<<(QString const&) { return *this; }
Trace& Trace::operator<<(QString const*) { return *this; }
Trace& Trace::operator<<(unsigned short const*) { return *this; }
Trace& Trace::operator<<(QByteArray const&) { return *this; }
Trace& Trace::operator<<(Extent const&) { return *this; }
Trace& Trace::operator<<(TraceErrorCode const&) { return *this; }
Trace& Trace::operator<<(bool) { return *this; }
Trace& Trace::operator<<(int) { return *this; }
Trace& Trace::operator<<(unsigned int) { return *this; }
Trace& Trace::operator<<(long long) { return *this; }
Trace& Trace::operator<<(unsigned long long) { return *this; }
Trace& Trace::operator<<(void const*) { return *this; }
Trace& Trace::operator<<(TraceWidthS) { return *this; }
Trace& Trace::left() { return *this; }
Trace& Trace::hex() { return *this; }
Trace& Trace::oct() { return *this; }
Trace& Trace::pack() { return *this; }
void Trace::setLevel(TraceLevelE, unsigned) {}
TraceLevelE Trace::getLevel(unsigned) { return static_cast<TraceLevelE>(5); }
void Trace::setLevel(TraceLevelE, QString const&) {}
void Trace::lowerLevel(TraceLevelE, unsigned) {}
void Trace::getFilter(TraceFilter&) {}
void Trace::setFilter(TraceFilter const&) {}
void Trace::setModuleIdName(unsigned, QString const&) {}
QString Trace::getModuleIdName(unsigned) { return QString(); }
QList<QPair<QString, unsigned>> Trace::moduleList() { return {}; }
void Trace::setProcessId(unsigned) {}
unsigned Trace::getProcessId() { return 0; }
void Trace::setStreamFormat(QTextStream&, TraceFormatE, unsigned) {}
void Trace::initializeBuffer(unsigned char*, unsigned, bool) {}
void Trace::disable() {}
bool Trace::active() const { return false; }
void Trace::active(bool) {}
bool Trace::active(unsigned char const*) { return false; }
void Trace::active(unsigned char*, bool) {}
void Trace::setLevel(unsigned char*, TraceLevelE, unsigned) {}
TraceLevelE Trace::getLevel(unsigned char const*, unsigned) { return static_cast<TraceLevelE>(5); }
void Trace::getFilter(unsigned char const*, TraceFilter&) {}
void Trace::setFilter(unsigned char*, TraceFilter const&) {}
void Trace::lowerLevel(unsigned char*, TraceLevelE, unsigned) {}
bool Trace::file(QString const&, unsigned, unsigned, TraceFileTypeE) { return false; }
bool Trace::dump(QTextStream&, TracePosition*, TracePosition*, TraceFilter*) { return false; }

} // namespace Quarn
