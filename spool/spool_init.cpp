// Registration of the spool's services with core.
#include "spool/spool_init.h"

#include "core/nodes.h"
#include "spool/hold_try.h"

namespace mavex::spool {

void spool_init() { core::node_set_poll_creator(create_poll); }

}  // namespace mavex::spool
