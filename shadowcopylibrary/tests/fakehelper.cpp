// A stand-in for the snapshot and writer helpers, scripted by the tests
// through the folder named by QUARN_FAKE_HELPER_DIR:
//   mode     "snapshot" (default): read the request line, answer "reply1",
//            wait for the release byte, answer "reply2";
//            "writers": answer "reply1" at once;
//            "silent": read the request line and never answer;
//            "cut": read the request line, answer "reply1" and end.
//   chunk    the answer is written in pieces of this many bytes (default all).
// It records its arguments ("arguments", one a line), its process id ("pid")
// and every byte it reads ("input").

#include <QByteArray>
#include <QFile>
#include <QString>

#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace {

QString folder;

QByteArray readScript(char const* name)
{
    QFile file(folder + QLatin1Char('/') + QLatin1String(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void record(char const* name, QByteArray const& bytes)
{
    QFile file(folder + QLatin1Char('/') + QLatin1String(name));
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(bytes);
}

// One byte of input; false at its end.
bool readByte(char& byte)
{
    ssize_t const done = ::read(0, &byte, 1);
    if (done != 1)
        return false;
    record("input", QByteArray(1, byte));
    return true;
}

void readRequest()
{
    char byte = 0;
    while (readByte(byte) && byte != '\n') {
    }
}

void answer(QByteArray const& reply)
{
    int chunk = readScript("chunk").trimmed().toInt();
    if (chunk <= 0)
        chunk = static_cast<int>(reply.size());
    for (qsizetype offset = 0; offset < reply.size(); offset += chunk) {
        if (offset > 0) {
            // Apart in time, so that the reader sees the pieces in separate reads.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        QByteArray const piece = reply.mid(offset, chunk);
        if (::write(1, piece.constData(), static_cast<size_t>(piece.size())) < 0)
            return;
    }
}

} // namespace

int main(int argc, char** argv)
{
    folder = qEnvironmentVariable("QUARN_FAKE_HELPER_DIR");
    QByteArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments += QByteArray(argv[i]) + '\n';
    record("arguments", arguments);
    record("pid", QByteArray::number(static_cast<qlonglong>(::getpid())));
    QByteArray const mode = readScript("mode").trimmed();
    if (mode == "writers") {
        answer(readScript("reply1"));
        return 0;
    }
    readRequest();
    if (mode == "silent") {
        for (;;)
            ::pause();
    }
    answer(readScript("reply1"));
    if (mode == "cut")
        return 0;
    char byte = 0;
    readByte(byte);
    answer(readScript("reply2"));
    return 0;
}
