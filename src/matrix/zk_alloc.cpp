#include "zk_alloc.h"

#include <R_ext/Memory.h>

void *zk_transient_alloc(int bytes)
{
    return S_alloc(1, bytes);
}
