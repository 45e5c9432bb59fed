#include "hub/hubmain.h"
#include "hub/hubmanagercontext.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

int main(int, char**)
{
    return 0;
}
