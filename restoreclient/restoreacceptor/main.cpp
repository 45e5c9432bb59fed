// The restore acceptor: started by a restore director on the target machine
// of one restore job; writes the job's objects under its destination.

#include "restoreclient/restoreacceptor/restoreacceptor.h"

#include "replication/resync/fileiowindows.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"

#include <boost/make_shared.hpp>

namespace {

char const USAGE[] = "usage: restoreacceptor [--help]\n";

}

int main(int argc, char** argv)
{
    int code = 0;
    if (Quarn::CommandLine::answerHelpOnly(argc, argv, USAGE, code))
        return code;
    bool const ran = Quarn::Context::run(
        [] {
            boost::shared_ptr<FileIO> const fileIO = boost::make_shared<FileIOWindows>();
            RestoreAcceptor acceptor(Quarn::Context::parentAddress(), fileIO);
            acceptor();
        },
        Quarn::Context::eContextAttached, 0, RestoreAcceptor::TITLE);
    return ran ? 0 : 1;
}
