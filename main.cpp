// The mavex executable: fills the table of the start-up steps that live in
// the upper layers and hands the command line to the start-up. An entry
// left null is a step whose layer is not part of the program yet; the
// start-up ends with "<step>: not built yet" when it reaches one.
#include "core/config_dump.h"
#include "core/config_record.h"
#include "core/nodes.h"
#include "core/startup.h"
#include "net/clientmgr.h"
#include "net/exit_handler.h"
#include "net/servmgr.h"
#include "perl/perlhooks.h"
#include "protocol/session/session.h"
#include "service/service.h"
#include "service/tray.h"
#include "spool/spool_init.h"

namespace {

const mavex::core::startup_services services = {
    .run_as_service = mavex::service::run_as_service,
    .service_control = mavex::service::service_control,
    .start_tray_thread = mavex::service::start_tray_thread,
    .load_console_icons = mavex::service::load_console_icons,
    .config_read = mavex::core::config_read,
    .config_set_current = mavex::core::config_set_current,
    .dump_config = mavex::core::dump_config_stdout,
    .perl_start = mavex::perl::perl_start,
    .create_poll = mavex::core::node_poll,
    .inetd_session = mavex::protocol::inetd_session,
    .clientmgr = mavex::net::clientmgr,
    .servmgr = mavex::net::servmgr,
    .exitfunc = mavex::service::service_exitfunc,
};

}  // namespace

int main(int argc, char** argv)
{
    mavex::spool::spool_init();
    mavex::perl::perl_install();
    mavex::core::set_startup_services(&services);
    return mavex::core::program_entry(argc, argv);
}
