// Microseconds per page of 100 search matches for the reply reader: the page
// the server sends for a catalogue search of 100 results, parsed by
// ReplyReader::scan and read as the catalogue's client reads it (each
// field's name and value, two fields by name). Beside it, its floor: the
// same bytes split at their quotes with memchr into string views, nothing
// decoded; and the reader's scan alone (run by hand; not part of the
// tests).
#include "baselibrary/lucenecomm.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

using Reply = Quarn::LuceneComm::Reply;
using ReplyReader = Quarn::LuceneComm::ReplyReader;

namespace {

constexpr int kResults = 100;
constexpr int kPagesPerRound = 200;
constexpr int kRounds = 25;

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The page as the server writes it: one match per result, every value quoted.
QByteArray page()
{
    QByteArray text;
    for (int i = 0; i < kResults; ++i) {
        QByteArray const number = QByteArray::number(4000 + i);
        text += "SM(Seq(\"123\"),Fd(\"EventSeqNum\",\"" + number + "\"),Fd(\"FileLocation\",\"/ann\xc3\xa9" "e " +
                QByteArray::number(i % 7) + "/sub " + QByteArray::number(i % 13) + "/projects/reports\"),"
                "Fd(\"FileName\",\"file " + number + ".txt\"),Fd(\"FileModTime\",\"" +
                QByteArray::number(1700000000 + i * 61) + "\"));";
    }
    return text;
}

// One page through the reader alone.
unsigned long long scanPage(QByteArray const& text, QList<Reply>& queue)
{
    ReplyReader reader;
    queue.clear();
    reader.scan(text.constData(), static_cast<unsigned int>(text.size()), queue);
    return static_cast<unsigned long long>(queue.size());
}

// One page through the reader, read as a client reads it; the checksum
// keeps the work from being optimised away.
unsigned long long readerPage(QByteArray const& text, QList<Reply>& queue)
{
    static QString const fileName = QStringLiteral("FileName");
    static QString const modTime = QStringLiteral("FileModTime");
    scanPage(text, queue);
    unsigned long long sum = 0;
    for (Reply const& reply : queue) {
        for (bool more = reply.firstField(); more; more = reply.nextField()) {
            QString const name = reply.clauseValue(0u);
            QString const value = reply.clauseValue(1u);
            sum += static_cast<unsigned long long>(name.size() + value.size());
        }
        bool found = true;
        sum += static_cast<unsigned long long>(reply.field(&found, fileName).size());
        sum += reply.field(&found, modTime).toUInt();
    }
    return sum;
}

// The floor: the values of each reply as views of the bytes between quotes,
// found with memchr, read as above.
unsigned long long peerPage(QByteArray const& text, std::vector<std::string_view>& values)
{
    char const* at = text.constData();
    char const* const end = at + text.size();
    unsigned long long sum = 0;
    while (at < end) {
        char const* const replyEnd = static_cast<char const*>(std::memchr(at, ';', static_cast<size_t>(end - at)));
        if (replyEnd == nullptr)
            break;
        values.clear();
        while (at < replyEnd) {
            char const* const open = static_cast<char const*>(std::memchr(at, '"', static_cast<size_t>(replyEnd - at)));
            if (open == nullptr)
                break;
            char const* const close =
                static_cast<char const*>(std::memchr(open + 1, '"', static_cast<size_t>(replyEnd - open - 1)));
            if (close == nullptr)
                break;
            values.emplace_back(open + 1, static_cast<size_t>(close - open - 1));
            at = close + 1;
        }
        // The first value is the sequence number; then names and values.
        for (size_t i = 1; i + 1 < values.size(); i += 2) {
            sum += values[i].size() + values[i + 1].size();
            if (values[i] == "FileName")
                sum += values[i + 1].size();
            else if (values[i] == "FileModTime")
                sum += std::strtoul(std::string(values[i + 1]).c_str(), nullptr, 10);
        }
        at = replyEnd + 1;
    }
    return sum;
}

template <typename Work>
double bestMicroseconds(Work work, unsigned long long& checksum)
{
    double best = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        Clock::time_point const start = Clock::now();
        for (int i = 0; i < kPagesPerRound; ++i)
            checksum += work();
        best = std::min(best, seconds(start) * 1e6 / kPagesPerRound);
    }
    return best;
}

} // namespace

int main()
{
    QByteArray const text = page();
    QList<Reply> queue;
    std::vector<std::string_view> values;
    unsigned long long readerSum = 0;
    unsigned long long peerSum = 0;
    readerPage(text, queue);
    if (queue.size() != kResults) {
        std::printf("lucenereply_bench: %lld replies read of %d\n", static_cast<long long>(queue.size()), kResults);
        return 1;
    }
    double const reader = bestMicroseconds([&] { return readerPage(text, queue); }, readerSum);
    double const peer = bestMicroseconds([&] { return peerPage(text, values); }, peerSum);
    unsigned long long scanned = 0;
    double const scan = bestMicroseconds([&] { return scanPage(text, queue); }, scanned);
    unsigned long long const pages = static_cast<unsigned long long>(kRounds) * kPagesPerRound;
    std::printf("page of %d matches, %lld bytes: reader %8.2f us/page  memchr split %8.2f us/page  ratio %.2f  "
                "(checksums %llu %llu)\n",
                kResults, static_cast<long long>(text.size()), reader, peer, reader / peer, readerSum / pages,
                peerSum / pages);
    std::printf("of which the reader's scan alone %8.2f us/page\n", scan);
    return 0;
}
