#include "baselibrary/lucenewait.h"

namespace Quarn {

LuceneWait::~LuceneWait() = default;

bool LuceneWait::done() { return false; }

bool LuceneWait::attached() const { return true; }

bool LuceneWait::select(TCPSocketSelect&) { return true; }

bool LuceneWait::pending(TCPSocketSelect const&) { return false; }

bool LuceneWait::handle() { return true; }

} // namespace Quarn
