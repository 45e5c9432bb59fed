// A second process for the registry tests. Usage:
//   registry_helper <file> read <key> <name>            prints the string value
//   registry_helper <file> write <key> <name> <value>   writes a string value
//   registry_helper <file> fill <key> <prefix> <count>  writes numbers prefix0..prefix<count-1>
// Exit code 0 on success, else the registry's result (or 100 for bad usage).

#include "platform/registry.h"

#include <cstdio>

using Quarn::Platform::Registry;

int main(int argc, char** argv)
{
    if (argc < 5)
        return 100;
    QString file = QString::fromLocal8Bit(argv[1]);
    QByteArray command(argv[2]);
    QString key = QString::fromLocal8Bit(argv[3]);
    QString name = QString::fromLocal8Bit(argv[4]);
    Registry registry(file);
    if (command == "read") {
        QString value;
        Registry::ResultE result = registry.readString(key, name, value);
        if (result == Registry::eRegistryOk)
            std::fputs(value.toUtf8().constData(), stdout);
        return result;
    }
    if (argc < 6)
        return 100;
    if (command == "write")
        return registry.writeString(key, name, QString::fromLocal8Bit(argv[5]));
    if (command == "fill") {
        int count = QByteArray(argv[5]).toInt();
        for (int i = 0; i < count; ++i) {
            Registry::ResultE result = registry.writeNumber(key, name + QString::number(i), static_cast<unsigned long long>(i));
            if (result != Registry::eRegistryOk)
                return result;
        }
        return 0;
    }
    return 100;
}
