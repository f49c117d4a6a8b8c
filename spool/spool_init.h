// spool_init: hands the spool's services to the layer below it.
//
// core/ must not call into spool/, so the pieces of the spool that core
// needs are registered once at start-up, before the -P polls are made:
// spool_init() installs create_poll as the poll maker of node_poll.
// Calling it again does no harm.
#pragma once

namespace mavex::spool {

void spool_init();

}  // namespace mavex::spool
