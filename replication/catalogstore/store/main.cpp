// The catalogue store: the hub starts it at start of day on a node that
// holds a repository, as the context "CatalogStore".

#include "replication/catalogstore/store/catalogstore.h"

#include "baselibrary/commandline.h"
#include "baselibrary/context.h"

#include <memory>

namespace {

char const USAGE[] = "usage: catalogstore [--help]\n"
                     "Runs the catalogue store of this node; the hub starts it at start of day.\n";

// Exit codes: 0 after an orderly end, 1 when the store could not run as a
// context of the hub or could not start (its system-log entry says why), 2
// for a bad command line.
int const EXIT_FAILED = 1;

} // namespace

int main(int argc, char** argv)
{
    int code = 0;
    if (Quarn::CommandLine::answerHelpOnly(argc, argv, USAGE, code))
        return code;
    bool started = false;
    bool const ran = Quarn::Context::run(
        [&started] {
            auto store = std::make_unique<CatalogStore>();
            started = store->run();
            QTRACE(Quarn::eTraceCatalogStore, TraceVerbose, << "CatalogStore exited");
            store.reset();
        },
        Quarn::Context::eContextAttached, CatalogStore::CONTEXT_FLAGS, CatalogStore::TITLE, CatalogStore::NAME,
        CatalogStore::NAME);
    return ran && started ? 0 : EXIT_FAILED;
}
