// A replay context for mirrorverify's tests: it attaches to the hub of its
// environment (QUARN_HOME, QUARN_HUB_PORT) under a name in the group
// "Replay" and answers the inventory with one mirror point of the source it
// is given, served at its own address; given no source it never answers.
//
//   replay_helper <name> [<source> <path>]
//
// Output: "attached" once attached, "asked" for each inventory request. It
// stays attached until its standard input closes.

#include "baselibrary/context.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/xmllist.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

void say(char const* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Met once standard input has closed.
class InputClosed : public Quarn::MsgCondition {
public:
    explicit InputClosed(std::atomic<bool> const& closed) : moClosed(closed) {}
    bool done() override { return mbDone = mbDone || moClosed; }

private:
    std::atomic<bool> const& moClosed;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: replay_helper <name> [<source> <path>]\n");
        return 2;
    }
    QString const name = QString::fromUtf8(argv[1]);
    QString const source = argc == 4 ? QString::fromUtf8(argv[2]) : QString();
    QString const path = argc == 4 ? QString::fromUtf8(argv[3]) : QString();
    bool const ran = Quarn::Context::run(
        [&] {
            Quarn::MsgHandlerPointer const handler(new Quarn::MsgHandlerFunction([&](Quarn::Msg const& msg) {
                say("asked");
                if (source.isEmpty())
                    return Quarn::eMsgResultHandled;
                Quarn::XmlList body;
                body.set(QStringLiteral("Source"), source, Quarn::XmlList::eSetModify);
                Quarn::XmlList point;
                point.set(QStringLiteral("Path"), path, Quarn::XmlList::eSetModify);
                point.set(QStringLiteral("Address"), Quarn::Context::address().toXml(), Quarn::XmlList::eSetModify);
                body.set(QStringLiteral("Point"), point, Quarn::XmlList::eSetCreate);
                msg.reply(QStringLiteral("ReplayEnumerateMirrorPointsReply"), body, Quarn::eMsgDoNotCompress, true);
                return Quarn::eMsgResultHandled;
            }));
            Quarn::Msg::addHandler(QStringLiteral("MirrorEnumerateMirrorPointsRequest"), handler);
            std::atomic<bool> closed{false};
            std::thread input([&closed] {
                std::string line;
                while (std::getline(std::cin, line)) {
                }
                closed = true;
            });
            say("attached");
            // Until the input closes, or the hub goes.
            InputClosed condition(closed);
            Quarn::MsgResult waited = Quarn::eMsgResultTimeout;
            while (!closed && (waited == Quarn::eMsgResultTimeout || waited == Quarn::eMsgResultOk))
                waited = Quarn::Msg::wait(condition, 1);
            input.join();
            Quarn::Msg::removeHandler(QStringLiteral("MirrorEnumerateMirrorPointsRequest"), handler);
        },
        Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay, QStringLiteral("Replay helper"),
        name, QStringLiteral("Replay"));
    return ran ? 0 : 1;
}
