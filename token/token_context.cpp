/*
 * Destroying a context unloads its module and clears its table pointers through
 * ReleaseTokenModule.
 */
#include "token/token_context.h"

#include "token/module_binding.h"

TokenContext::~TokenContext()
{
    ReleaseTokenModule(*this);
}
