// The restore acceptor: started by a restore director on the target machine
// of one restore job; writes the job's objects under its destination.

#include "restoreclient/restoreacceptor/restoreacceptor.h"

#include "replication/resync/fileiowindows.h"

#include "baselibrary/context.h"

#include <boost/make_shared.hpp>

#include <cstdio>
#include <cstring>

namespace {

char const USAGE[] = "usage: restoreacceptor [--help]\n";

}

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        std::fprintf(stderr, "Invalid argument: %s\n%s", argv[i], USAGE);
        return 2;
    }
    bool const ran = Quarn::Context::run(
        [] {
            boost::shared_ptr<FileIO> const fileIO = boost::make_shared<FileIOWindows>();
            RestoreAcceptor acceptor(Quarn::Context::parentAddress(), fileIO);
            acceptor();
        },
        Quarn::Context::eContextAttached, 0, RestoreAcceptor::TITLE);
    return ran ? 0 : 1;
}
